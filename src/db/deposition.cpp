// depositions: one row per recorded deposit. A deposit is one deposited log: its contract,
// transaction hash and place among the contract's deposit logs in the transaction, unique
// together, are the final guard against recording it twice, wherever the transaction is mined
// again; the unique OrderId is what its callback names it by.
#include "db/schema.hpp"
#include "sql/cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace db {

namespace {

// The place of every deposit stored with its log index before places were kept: the rank of its
// log index among the logs stored for its transaction and contract, in both tables (a refused
// deposit names its contract in its event), so a refused deposit keeps the place it would have
// had. Only transactions with a row still without a place are ranked; a place another row holds
// already is left unset (IGNORE): that row is then still found by its log index.
std::vector<std::string> PlaceFills() {
  const std::string refusedHash = "CONVERT(`Txhash` USING utf8mb4)";
  const std::string refusedContract = "JSON_VALUE(CONVERT(`Event` USING utf8mb4), '$.To')";
  const std::string unplaced =
      "SELECT `Txhash` FROM `depositions` WHERE `PlaceInTx` IS NULL AND `LogIndex` IS NOT NULL "
      "UNION SELECT " +
      refusedHash + " FROM `refused_deposits` WHERE `PlaceInTx` IS NULL AND `LogIndex` IS NOT NULL";
  const std::string logs =
      "SELECT `Txhash`, `ContractAddress` AS `Contract`, `LogIndex` FROM `depositions` WHERE "
      "`LogIndex` IS NOT NULL AND `Txhash` IN (" +
      unplaced + ") UNION SELECT " + refusedHash + ", " + refusedContract +
      ", `LogIndex` FROM `refused_deposits` WHERE `LogIndex` IS NOT NULL AND " + refusedHash +
      " IN (" + unplaced + ")";
  const std::string ranked =
      "(SELECT `Txhash`, `Contract`, `LogIndex`, DENSE_RANK() OVER (PARTITION BY `Txhash`, "
      "`Contract` ORDER BY `LogIndex`) - 1 AS `Place` FROM (" +
      logs + ") AS `logs`) AS `p`";
  return {
      "UPDATE IGNORE `depositions` AS `d` JOIN " + ranked +
          " ON `d`.`Txhash` = `p`.`Txhash` AND `d`.`ContractAddress` = `p`.`Contract` AND "
          "`d`.`LogIndex` = `p`.`LogIndex` SET `d`.`PlaceInTx` = `p`.`Place` WHERE "
          "`d`.`PlaceInTx` IS NULL",
      "UPDATE IGNORE `refused_deposits` AS `r` JOIN " + ranked +
          " ON CONVERT(`r`.`Txhash` USING utf8mb4) = `p`.`Txhash` AND JSON_VALUE(CONVERT(`r`."
          "`Event` USING utf8mb4), '$.To') = `p`.`Contract` AND `r`.`LogIndex` = `p`.`LogIndex` "
          "SET `r`.`PlaceInTx` = `p`.`Place` WHERE `r`.`PlaceInTx` IS NULL",
  };
}

}  // namespace

const sql::Table& DepositionsTable() {
  static const sql::Table table = [] {
    sql::Table t = WithCommonColumns(
        "depositions",
        {
            {.name = "FromAddress", .type = "varchar(64)"},
            {.name = "UserAccount", .type = "mediumtext"},
            {.name = "TokenType", .type = "varchar(32)"},
            {.name = "Value", .type = "varchar(128)"},
            {.name = "Txhash", .type = "varchar(128)"},
            {.name = "ContractAddress", .type = "varchar(64)"},
            // Delivery of the deposit's callback. Rows stored before these columns existed were
            // called back once when they were stored: delivered.
            {.name = "CallbackDelivered",
             .type = "boolean",
             .nullable = false,
             .defaultValue = "1"},
            {.name = "CallbackAttempts", .type = "int", .nullable = false, .defaultValue = "0"},
            {.name = "CallbackNextAt", .type = "datetime(3)", .indexed = true},
            {.name = "CallbackError", .type = "varchar(255)"},
            // NULL for rows stored before deposits were told apart by their log.
            {.name = "LogIndex", .type = "bigint"},
            // Holds any Txhash with "-" and a log index after it. Rows stored before this column
            // existed are named by their hash.
            {.name = "OrderId", .type = "varchar(150)", .unique = true, .fillFrom = "Txhash"},
            // The block the deposit was found in, to tell after a reorganisation whether the
            // chain still has it (NULL: not known).
            {.name = "BlockNumber", .type = "bigint", .indexed = true},
            {.name = "BlockHash", .type = "varchar(66)"},
            // When the callback was delivered (NULL: not yet, or delivered before this was kept).
            {.name = "CallbackDeliveredAt", .type = "datetime(3)"},
            // The deposit's place among its contract's deposit logs in the transaction (see
            // Deposition); NULL for rows stored before their log index was kept.
            {.name = "PlaceInTx", .type = "bigint"},
            // Whether the chain still holds the deposit's block (kChainCheck*; NULL: nothing
            // to check). Kept here so a check left by a restart is taken up again.
            {.name = "ChainCheck", .type = "tinyint", .indexed = true},
        });
    // Txhash first: deposits are looked up by their hash alone too.
    t.indexes.push_back({.name = "uni_depositions_Txhash_ContractAddress_PlaceInTx",
                         .columns = {"Txhash", "ContractAddress", "PlaceInTx"},
                         .unique = true});
    // A log index changes when the transaction is mined again, so it identifies nothing.
    t.retiredIndexes.push_back("uni_depositions_Txhash_LogIndex");
    // One transaction may pay several deposits.
    t.noLongerUnique.push_back("Txhash");
    t.fills = PlaceFills();
    return t;
  }();
  return table;
}

std::string DerivedOrderId(std::string_view txhash, int64_t logIndex) {
  return fmt::format("{}-{}", txhash, logIndex);
}

namespace {

// The columns of a Deposition, in its order; a row whose OrderId was never filled is named by
// its hash.
#define DEPOSITION_COLUMNS                                                                 \
  "`FromAddress`,`UserAccount`,`TokenType`,`Value`,`Txhash`,`ContractAddress`,`LogIndex`," \
  "COALESCE(`OrderId`,`Txhash`)"
constexpr size_t kDepositionColumns = 8;

// A new deposit's callback is due at once.
#define DEPOSITION_INSERT                                                                         \
  "INSERT INTO `depositions` (`created_at`,`updated_at`,`FromAddress`,`UserAccount`,`TokenType`," \
  "`Value`,`Txhash`,`ContractAddress`,`LogIndex`,`OrderId`,`CallbackDelivered`,`CallbackNextAt`," \
  "`BlockNumber`,`BlockHash`,`PlaceInTx`) VALUES "
#define DEPOSITION_VALUES "(?,?,?,?,?,?,?,?,?,?,0,?,?,?,?)"
constexpr std::string_view kInsert = DEPOSITION_INSERT DEPOSITION_VALUES;
// Followed by one DEPOSITION_VALUES per row, comma separated.
constexpr std::string_view kInsertMany = DEPOSITION_INSERT;
constexpr std::string_view kInsertRow = DEPOSITION_VALUES;
#undef DEPOSITION_INSERT
#undef DEPOSITION_VALUES
// The candidates of a window: its stored rows not marked yet (the caller keeps those whose
// transaction the window lacks), then marked by id, a bounded list at a time.
constexpr std::string_view kInWindow =
    "SELECT `id`,`Txhash`,`PlaceInTx` FROM `depositions` WHERE `ContractAddress` = ? AND "
    "`BlockNumber` BETWEEN "
    "? AND ? AND `BlockHash` IS NOT NULL AND `ChainCheck` IS NULL AND `deleted_at` IS NULL";
// Followed by "(?,...)", one mark per id.
constexpr std::string_view kMarkIds =
    "UPDATE `depositions` SET `ChainCheck` = 1, `updated_at` = ? WHERE `ChainCheck` IS NULL AND "
    "`id` IN ";
constexpr std::string_view kMarkTransaction =
    "UPDATE `depositions` SET `ChainCheck` = 1, `updated_at` = ? WHERE `ContractAddress` = ? AND "
    "`Txhash` = ? AND `BlockHash` IS NOT NULL AND `ChainCheck` IS NULL AND `deleted_at` IS NULL";
// Place: how many stored deposits of the same transaction and contract come before the row.
constexpr std::string_view kToCheck =
    "SELECT d.`id`,d.`Txhash`,d.`BlockNumber`,d.`BlockHash`,d.`LogIndex`,COALESCE(d.`PlaceInTx`, "
    "(SELECT COUNT(*) FROM `depositions` s WHERE s.`Txhash` = d.`Txhash` AND s.`ContractAddress` = "
    "d.`ContractAddress` AND s.`LogIndex` < d.`LogIndex` AND s.`deleted_at` IS NULL)),d.`Value`,"
    "d.`UserAccount` FROM "
    "`depositions` d WHERE "
    "d.`ContractAddress` = ? AND d.`ChainCheck` = 1 AND d.`id` > ? AND d.`deleted_at` IS NULL "
    "ORDER BY d.`id` LIMIT ?";
constexpr std::string_view kCheckDone =
    "UPDATE `depositions` SET `ChainCheck` = ?, `updated_at` = ? WHERE `id` = ? AND `ChainCheck` "
    "= 1";
constexpr std::string_view kMoved =
    "UPDATE `depositions` SET `ChainCheck` = NULL, `BlockNumber` = ?, `BlockHash` = ?, `LogIndex` "
    "= COALESCE(?, `LogIndex`), `updated_at` = ? WHERE `id` = ? AND `ChainCheck` = 1";
constexpr std::string_view kDueCallbacks =
    "SELECT " DEPOSITION_COLUMNS
    ",`CallbackAttempts`,`created_at` FROM `depositions` WHERE `CallbackDelivered` = 0 AND "
    "`CallbackNextAt` <= ? AND `deleted_at` IS NULL ORDER BY `CallbackNextAt`, `id` LIMIT ?";
// Followed by "(?,?,...)", one mark per order id.
constexpr std::string_view kDelivered =
    "UPDATE `depositions` SET `CallbackDelivered` = 1, `CallbackNextAt` = NULL, `CallbackError` = "
    "NULL, `CallbackAttempts` = `CallbackAttempts` + 1, `updated_at` = ?, `CallbackDeliveredAt` = "
    "? "
    "WHERE `OrderId` IN ";
constexpr std::string_view kFailed =
    "UPDATE `depositions` SET `CallbackAttempts` = `CallbackAttempts` + 1, `CallbackNextAt` = ?, "
    "`CallbackError` = ?, `updated_at` = ? WHERE `OrderId` = ? AND `CallbackDelivered` = 0";
constexpr std::string_view kUndelivered =
    "SELECT COUNT(*), COALESCE(SUM(`CallbackNextAt` IS NULL), 0) FROM `depositions` WHERE "
    "`CallbackDelivered` = 0 AND `deleted_at` IS NULL";
// The duplicate look-ups see rows marked deleted too: the unique indexes do, so a deleted row
// must count as stored or its deposit would be refused by them for ever. They read the row's
// id, place and block after its columns.
#define LOOKUP_COLUMNS \
  DEPOSITION_COLUMNS ",`id`,`PlaceInTx`,`BlockNumber`,`BlockHash`,COALESCE(`ChainCheck`, 0)"
constexpr size_t kIdColumn = kDepositionColumns;
constexpr size_t kPlaceColumn = kDepositionColumns + 1;
constexpr size_t kBlockNumberColumn = kDepositionColumns + 2;
constexpr size_t kBlockHashColumn = kDepositionColumns + 3;
constexpr size_t kChainCheckColumn = kDepositionColumns + 4;
constexpr size_t kLookupColumns = kDepositionColumns + 5;
constexpr std::string_view kByPlace =
    "SELECT " LOOKUP_COLUMNS
    " FROM `depositions` WHERE `Txhash` = ? AND `ContractAddress` = ? AND `PlaceInTx` = ? ORDER "
    "BY `id` LIMIT 1";
// A deposit whose place is not known is its log; one whose place is known may still be a row
// an older version stored with its log index alone.
constexpr std::string_view kByLog =
    "SELECT " LOOKUP_COLUMNS
    " FROM `depositions` WHERE `Txhash` = ? AND `LogIndex` = ? ORDER BY `id` LIMIT 1";
constexpr std::string_view kByLogUnplaced =
    "SELECT " LOOKUP_COLUMNS
    " FROM `depositions` WHERE `Txhash` = ? AND `LogIndex` = ? AND `PlaceInTx` IS NULL ORDER BY "
    "`id` LIMIT 1";
// Rows stored before log indexes were kept: the same deposit when the hash, contract, user
// account and amount agree. The texts are compared here, byte for byte: in SQL a user id that
// an older column's character set cannot hold would fail the look-up itself, and a collation
// would take "Alice" for "alice".
constexpr std::string_view kLegacy =
    "SELECT " LOOKUP_COLUMNS
    " FROM `depositions` WHERE `Txhash` = ? AND `LogIndex` IS NULL ORDER BY `id`";
// The legacy row is this deposit from now on, so a second equal deposit of the transaction is
// not taken for it as well.
constexpr std::string_view kClaim =
    "UPDATE `depositions` SET `LogIndex` = ?, `PlaceInTx` = ?, `BlockNumber` = COALESCE(?, "
    "`BlockNumber`), `BlockHash` = COALESCE(?, `BlockHash`), `updated_at` = ? WHERE `id` = ? AND "
    "`LogIndex` IS NULL";
// A stored deposit found again where it is now: mined again (another block, another log index),
// or found by its log index before its place was kept. Its OrderId stays. Found in a block, it
// is on the chain: a mark left by a reorganisation (to check, or dropped) no longer holds.
constexpr std::string_view kFoundAgain =
    "UPDATE `depositions` SET `LogIndex` = ?, `PlaceInTx` = COALESCE(`PlaceInTx`, ?), "
    "`ChainCheck` = IF(? IS NULL, `ChainCheck`, NULL), "
    "`BlockNumber` = COALESCE(?, `BlockNumber`), `BlockHash` = COALESCE(?, `BlockHash`), "
    "`updated_at` = ? WHERE `id` = ?";
// A stored deposit at the place of one that pays otherwise: the chain no longer holds it as it
// was stored and called back, so it is checked (and reported dropped) ...
constexpr std::string_view kPaidOtherwise =
    "UPDATE `depositions` SET `ChainCheck` = 1, `updated_at` = ? WHERE `id` = ? AND `ChainCheck` "
    "IS NULL";
// ... and once it is dropped, its place goes to the deposit that the transaction pays there now.
constexpr std::string_view kReleasePlace =
    "UPDATE `depositions` SET `PlaceInTx` = NULL, `updated_at` = ? WHERE `id` = ? AND "
    "`ChainCheck` = 2";
constexpr std::string_view kByTxhash =
    "SELECT " DEPOSITION_COLUMNS " FROM `depositions` WHERE `Txhash` = ? ORDER BY `id` LIMIT 1";
constexpr std::string_view kFirst =
    "SELECT " DEPOSITION_COLUMNS " FROM `depositions` ORDER BY `id` LIMIT 1";
constexpr std::string_view kOrderIdTaken =
    "SELECT `id` FROM `depositions` WHERE `OrderId` = ? LIMIT 1";

// The stored rows of a batch of deposits: followed by "(?,...) OR `OrderId` IN (?,...) ORDER BY
// `id`", the same hashes in both lists. The OrderId column itself comes last, to tell which
// order ids are taken.
constexpr std::string_view kBatchRows =
    "SELECT " LOOKUP_COLUMNS ",`OrderId` FROM `depositions` WHERE `Txhash` IN ";
constexpr size_t kOrderIdColumn = kLookupColumns;

#undef LOOKUP_COLUMNS
#undef DEPOSITION_COLUMNS

// Rows per look-up and per insert of a batch at most. Statements are prepared once per
// connection and kept, so a batch's statements come in power-of-two sizes up to this: a handful
// of shapes in all, whatever the batches' sizes. A statement also fits the server's packet
// (max_allowed_packet): one too large for it holds half the rows, down to one row, which the
// sql layer refuses as too large when even that cannot fit.
constexpr size_t kMostRowsPerStatement = 256;

// The next smaller power-of-two row count, for a statement of n rows that was too large.
size_t Halved(size_t n) {
  return std::bit_floor(n - 1);
}

bool Fits(size_t limit, std::string_view stmt, std::span<const sql::Value> args) {
  return limit == 0 || sql::StatementBytes(stmt, args) <= limit;
}

Deposition FromRow(const sql::Row& r) {
  return Deposition{.FromAddress = r.String(0),
                    .UserAccount = r.String(1),
                    .TokenType = r.String(2),
                    .Value = r.String(3),
                    .Txhash = r.String(4),
                    .ContractAddress = r.String(5),
                    .LogIndex = r.IsNull(6) ? std::nullopt : std::optional(r.Int(6)),
                    .OrderId = r.String(7)};
}

// A row of a look-up (LOOKUP_COLUMNS): with its place and block.
Deposition FromLookupRow(const sql::Row& r) {
  Deposition d = FromRow(r);
  if (!r.IsNull(kPlaceColumn)) d.PlaceInTx = r.Int(kPlaceColumn);
  if (!r.IsNull(kBlockNumberColumn)) d.BlockNumber = r.Int(kBlockNumberColumn);
  if (!r.IsNull(kBlockHashColumn)) d.BlockHash = r.String(kBlockHashColumn);
  return d;
}

// Whether the stored row of d says less or other than d about where d is: its log index, place
// or block. (What d does not know is left as stored.)
bool FoundElsewhere(const Deposition& stored, const Deposition& d) {
  return (d.LogIndex && stored.LogIndex != d.LogIndex) ||
         (d.PlaceInTx && stored.PlaceInTx != d.PlaceInTx) ||
         (d.BlockNumber && stored.BlockNumber != d.BlockNumber) ||
         (!d.BlockHash.empty() && stored.BlockHash != d.BlockHash);
}

// The stored row as it is once d's whereabouts are kept.
Deposition WhereFound(Deposition stored, const Deposition& d) {
  if (d.LogIndex) stored.LogIndex = d.LogIndex;
  if (!stored.PlaceInTx) stored.PlaceInTx = d.PlaceInTx;
  if (d.BlockNumber) stored.BlockNumber = d.BlockNumber;
  if (!d.BlockHash.empty()) stored.BlockHash = d.BlockHash;
  return stored;
}

// Whether d pays what the stored row at its place was stored (and called back) with. A
// transaction mined again runs again: a contract that deposits what it holds, or what depends
// on the block, may pay another amount or user at the same place this time.
bool SamePayment(const Deposition& stored, const Deposition& d) {
  return stored.Value == d.Value && stored.UserAccount == d.UserAccount;
}

// The deposit d, found at the place of a stored row that pays otherwise, waits aside until the
// stored one is known to be dropped (a refusal of the data keeps it aside and retries it).
util::Error PaidOtherwise(const Deposition& stored, const Deposition& d) {
  return util::WrapError(
      fmt::format("deposit at place {} of {} in transaction {} pays {}, not as the deposit "
                  "stored there (order id {}, {}{}): kept aside until that one is checked "
                  "against the chain",
                  d.PlaceInTx.value_or(-1), d.ContractAddress, d.Txhash, d.Value, OrderIdOf(stored),
                  stored.Value, stored.UserAccount == d.UserAccount ? "" : ", another user id"),
      ErrRefusedData);
}

// The order id of a new deposit that its hash does not name: "<hash>-<log index>", or, when a
// dropped deposit of the transaction had that log index, "<hash>-<log index>-<n>".
template <typename Taken>
util::Result<std::string> FurtherOrderId(std::string_view txhash, int64_t logIndex, Taken taken) {
  const std::string derived = DerivedOrderId(txhash, logIndex);
  std::string id = derived;
  for (int n = 1; n <= 1000; ++n) {
    auto t = taken(id);
    if (!t) return util::Fail(t.error());
    if (!*t) return id;
    id = fmt::format("{}-{}", derived, n);
  }
  return util::Fail(util::Errorf("no free order id for {}", derived));
}

std::string BlockText(const Deposition& d) {
  return fmt::format("block {} ({})", d.BlockNumber ? std::to_string(*d.BlockNumber) : "?",
                     d.BlockHash.empty() ? "?" : d.BlockHash);
}

// One line for the operator when a stored deposit turns up in another block or at another log.
void LogMinedAgain(const Deposition& stored, const Deposition& now) {
  if (!stored.LogIndex || !now.LogIndex) return;  // a place or log index learnt: not a move
  if (stored.LogIndex == now.LogIndex && stored.BlockHash == now.BlockHash &&
      stored.BlockNumber == now.BlockNumber)
    return;
  StdLogPrintln(
      fmt::format("deposit {} mined again: {} -> {}, log index {} -> {}; order id {} "
                  "kept, no second callback",
                  stored.Txhash, BlockText(stored), BlockText(now), *stored.LogIndex, *now.LogIndex,
                  OrderIdOf(stored)));
}

// One line for the operator when a deposit reported dropped by a reorganisation is found in a
// block again: its credit may have been reversed on that report, and no callback follows.
void LogBackAfterDrop(const Deposition& now) {
  StdLogPrintln(fmt::format(
      "deposit {} reported dropped by a reorganisation is on the chain again: {}, log index {}; "
      "order id {} stands, no new callback: credit it again if its credit was reversed",
      now.Txhash, BlockText(now), now.LogIndex ? std::to_string(*now.LogIndex) : "?",
      OrderIdOf(now)));
}

// The values of kFoundAgain (or, for a legacy row, kClaim) keeping `now` for the row `id`.
std::vector<sql::Value> FoundAgainValues(const Deposition& now, uint64_t id, sql::Time at,
                                         bool legacy) {
  auto optional = [](const std::optional<int64_t>& v) {
    return v ? sql::Value(*v) : sql::Value(nullptr);
  };
  const sql::Value hash =
      now.BlockHash.empty() ? sql::Value(nullptr) : sql::Value(std::string_view(now.BlockHash));
  std::vector<sql::Value> values{optional(now.LogIndex), optional(now.PlaceInTx)};
  if (!legacy) values.push_back(hash);  // kFoundAgain's ChainCheck
  values.insert(values.end(), {optional(now.BlockNumber), hash, at, id});
  return values;
}

// The row, none for no row, or the failure of the look-up.
util::Result<std::optional<sql::Row>> FirstOrNone(sql::Pool& db, std::string_view stmt,
                                                  std::span<const sql::Value> args) {
  auto row = db.First(stmt, args);
  if (row) return std::optional(std::move(*row));
  if (row.error() == sql::ErrRecordNotFound) return std::optional<sql::Row>();
  return util::Fail(row.error());
}

// The same for a look-up whose finding nothing is the usual case: not reported as a failure.
util::Result<std::optional<sql::Row>> QuietFirstOrNone(sql::Pool& db, std::string_view stmt,
                                                       std::span<const sql::Value> args) {
  auto rows = db.Query(stmt, args);
  if (!rows) return util::Fail(rows.error());
  if (rows->empty()) return std::optional<sql::Row>();
  return std::optional(std::move(rows->front()));
}

}  // namespace

std::string_view OrderIdOf(const Deposition& d) {
  return d.OrderId.empty() ? std::string_view(d.Txhash) : std::string_view(d.OrderId);
}

namespace {

// The values of kInsertRow for d, stored at `now`; they borrow d's texts.
void AppendInsertValues(std::vector<sql::Value>& args, const Deposition& d, sql::Time now) {
  args.insert(
      args.end(),
      {now, now, std::string_view(d.FromAddress), std::string_view(d.UserAccount),
       std::string_view(d.TokenType), std::string_view(d.Value), std::string_view(d.Txhash),
       std::string_view(d.ContractAddress),
       d.LogIndex ? sql::Value(*d.LogIndex) : sql::Value(nullptr), OrderIdOf(d), now,
       d.BlockNumber ? sql::Value(*d.BlockNumber) : sql::Value(nullptr),
       d.BlockHash.empty() ? sql::Value(nullptr) : sql::Value(std::string_view(d.BlockHash)),
       d.PlaceInTx ? sql::Value(*d.PlaceInTx) : sql::Value(nullptr)});
}

}  // namespace

util::Error DBManager::InsertDeposition(const Deposition& d) {
  std::vector<sql::Value> args;
  AppendInsertValues(args, d, std::chrono::system_clock::now());
  if (auto err = writeChecked(kInsert, args, nullptr))
    return util::Join(ErrCantCreateDeposition, err);
  return {};
}

util::Result<bool> DBManager::OrderIdTaken(std::string_view orderId) {
  sql::Value key[] = {orderId};
  auto row = QuietFirstOrNone(*db, kOrderIdTaken, key);
  if (!row) return util::Fail(row.error());
  return row->has_value();
}

util::Result<Deposition> DBManager::InsertNewDeposition(const Deposition& d) {
  Deposition row = d;
  // The first deposit of a transaction is named by the bare hash, as every deposit was before
  // a transaction could hold several; any further one by the hash and its log index.
  const bool mayDerive = row.OrderId.empty() && row.LogIndex && !row.Txhash.empty();
  if (row.OrderId.empty()) row.OrderId = row.Txhash;
  auto further = [&]() -> util::Result<std::string> {
    return FurtherOrderId(row.Txhash, *row.LogIndex,
                          [&](std::string_view id) { return OrderIdTaken(id); });
  };
  if (mayDerive) {
    auto taken = OrderIdTaken(row.OrderId);
    if (!taken) return util::Fail(util::Join(ErrCantCreateDeposition, taken.error()));
    if (*taken) {
      auto id = further();
      if (!id) return util::Fail(util::Join(ErrCantCreateDeposition, id.error()));
      row.OrderId = std::move(*id);
    }
  }
  auto err = InsertDeposition(row);
  if (err && mayDerive && row.OrderId == row.Txhash) {
    // Another store took the bare hash in between: the unique index refused this one.
    auto taken = OrderIdTaken(row.OrderId);
    if (taken && *taken) {
      if (auto id = further()) {
        row.OrderId = std::move(*id);
        err = InsertDeposition(row);
      }
    }
  }
  if (err) return util::Fail(err);
  return row;
}

util::Result<std::optional<Deposition>> DBManager::FindDeposition(const Deposition& d) {
  if (d.Txhash.empty()) {
    // No hash to tell deposits apart: any stored row counts.
    auto row = FirstOrNone(*db, kFirst, {});
    if (!row) return util::Fail(row.error());
    if (!*row) return std::optional<Deposition>();
    return std::optional(FromRow(**row));
  }
  if (!d.LogIndex && !d.PlaceInTx) {
    sql::Value key[] = {std::string_view(d.Txhash)};
    auto row = FirstOrNone(*db, kByTxhash, key);
    if (!row) return util::Fail(row.error());
    if (!*row) return std::optional<Deposition>();
    return std::optional(FromRow(**row));
  }
  std::optional<sql::Row> row;
  if (d.PlaceInTx) {
    sql::Value key[] = {std::string_view(d.Txhash), std::string_view(d.ContractAddress),
                        *d.PlaceInTx};
    auto byPlace = QuietFirstOrNone(*db, kByPlace, key);
    if (!byPlace) return util::Fail(byPlace.error());
    row = std::move(*byPlace);
    if (row && !SamePayment(FromLookupRow(*row), d)) {
      const bool dropped = row->Int(kChainCheckColumn) == kChainCheckDropped;
      sql::Value args[] = {std::chrono::system_clock::now(), row->Uint(kIdColumn)};
      if (auto res = db->Exec(dropped ? kReleasePlace : kPaidOtherwise, args); !res)
        return util::Fail(res.error());
      if (!dropped) return util::Fail(PaidOtherwise(FromLookupRow(*row), d));
      row.reset();  // a new deposit at the place of a dropped one
    }
  }
  if (!row && d.LogIndex) {
    sql::Value key[] = {std::string_view(d.Txhash), *d.LogIndex};
    auto byLog = FirstOrNone(*db, d.PlaceInTx ? kByLogUnplaced : kByLog, key);
    if (!byLog) return util::Fail(byLog.error());
    row = std::move(*byLog);
    if (row && d.PlaceInTx && !SamePayment(FromLookupRow(*row), d)) row.reset();
  }
  if (row) {
    const Deposition stored = FromLookupRow(*row);
    // Found in a block, a deposit reported dropped is on the chain again (also in its own block,
    // when the chain went back to that branch).
    const bool back = row->Int(kChainCheckColumn) == kChainCheckDropped && !d.BlockHash.empty();
    if (!back && !FoundElsewhere(stored, d)) return std::optional(stored);
    Deposition now = WhereFound(stored, d);
    auto values =
        FoundAgainValues(now, row->Uint(kIdColumn), std::chrono::system_clock::now(), false);
    if (auto err = writeChecked(kFoundAgain, values, nullptr)) return util::Fail(err);
    LogMinedAgain(stored, now);
    if (back) LogBackAfterDrop(now);
    return std::optional(std::move(now));
  }
  if (!d.LogIndex) return std::optional<Deposition>();
  sql::Value legacyKey[] = {std::string_view(d.Txhash)};
  auto legacy = db->Query(kLegacy, legacyKey);
  if (!legacy) return util::Fail(legacy.error());
  auto same = std::find_if(legacy->begin(), legacy->end(), [&](const sql::Row& r) {
    const Deposition stored = FromRow(r);
    return stored.ContractAddress == d.ContractAddress && stored.UserAccount == d.UserAccount &&
           stored.Value == d.Value;
  });
  if (same == legacy->end()) return std::optional<Deposition>();
  const Deposition found = FromLookupRow(*same);
  Deposition now = WhereFound(found, d);
  auto claim = FoundAgainValues(now, same->Uint(kIdColumn), std::chrono::system_clock::now(), true);
  // Best effort: unclaimed, the row is still found by the same look-up.
  if (!writeChecked(kClaim, claim, nullptr)) return std::optional(std::move(now));
  return std::optional(found);
}

util::Result<RecordedDeposit> DBManager::RecordDeposition(const Deposition& d) {
  auto found = FindDeposition(d);
  if (!found) return util::Fail(util::Join(ErrCantCreateDeposition, found.error()));
  if (*found) return RecordedDeposit{.Row = std::move(**found), .Created = false};
  auto row = InsertNewDeposition(d);
  if (!row) {
    // Stored by another writer in between: then it is stored.
    auto again = FindDeposition(d);
    if (again && *again) return RecordedDeposit{.Row = std::move(**again), .Created = false};
    return util::Fail(row.error());
  }
  return RecordedDeposit{.Row = std::move(*row), .Created = true};
}

util::Error DBManager::CreateDepositRecord(const Deposition& deposition) {
  std::unique_lock lk(lock);
  auto row = InsertNewDeposition(deposition);
  return row ? util::Error() : row.error();
}

util::Result<bool> DBManager::CheckDepositRecord(std::string_view txhash) {
  std::unique_lock lk(lock);
  auto found = FindDeposition(Deposition{.Txhash = std::string(txhash)});
  if (!found) return util::Fail(found.error());
  return found->has_value();
}

util::Result<std::optional<Deposition>> DBManager::FindDepositRecord(const Deposition& deposition) {
  std::unique_lock lk(lock);
  return FindDeposition(deposition);
}

util::Result<RecordedDeposit> DBManager::RecordDeposit(const Deposition& deposition) {
  std::unique_lock lk(lock);
  return RecordDeposition(deposition);
}

util::Error DBManager::CheckCreateDepositRecord(const Deposition& deposition) {
  auto recorded = RecordDeposit(deposition);
  return recorded ? util::Error() : recorded.error();
}

// ---- deposits recorded together ----

namespace {

// A hash as the column's collation compares it: letter case and trailing spaces aside.
std::string Folded(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The depositions table as a batch sees it: the stored rows its look-up found, in id order, then
// the rows it stores, in order. Each deposit is found in it by the rules of FindDeposition, and
// a new one named by those of InsertNewDeposition, one deposit after the other.
class BatchView {
 public:
  struct Known {
    Deposition row;               // as FromLookupRow reads it
    std::string orderId;          // the OrderId column itself (empty when NULL)
    uint64_t id = 0;              // 0: stored by this batch
    Deposition* added = nullptr;  // the row this batch stores, when it does
    int64_t chainCheck = 0;       // ChainCheck (0: NULL)
  };
  // A stored row found again elsewhere, as it is to be kept.
  struct Update {
    uint64_t id = 0;
    Deposition before;
    Deposition now;
    bool legacy = false;   // a row without a log index: claimed only while it has none
    bool release = false;  // a dropped row giving its place to a deposit paid there now
    bool back = false;     // a row reported dropped, found in a block again
  };

  void AddStored(const sql::Row& r) {
    known_.push_back({.row = FromLookupRow(r),
                      .orderId = r.String(kOrderIdColumn),
                      .id = r.Uint(kIdColumn),
                      .chainCheck = r.Int(kChainCheckColumn)});
  }
  void SetFirstStored(std::optional<Deposition> first) { firstStored_ = std::move(first); }

  std::optional<Deposition> Find(const Deposition& d) {
    if (d.Txhash.empty()) {
      // No hash to tell deposits apart: any stored row counts.
      if (firstStored_) return firstStored_;
      if (!known_.empty()) return StoredForm(known_.front().row);
      return std::nullopt;
    }
    if (!d.LogIndex && !d.PlaceInTx) {
      for (const auto& k : known_)
        if (k.row.Txhash == d.Txhash) return StoredForm(k.row);
      return std::nullopt;
    }
    if (d.PlaceInTx)
      for (auto& k : known_) {
        if (k.row.Txhash != d.Txhash || k.row.ContractAddress != d.ContractAddress ||
            k.row.PlaceInTx != d.PlaceInTx)
          continue;
        if (SamePayment(k.row, d)) return FoundAgain(k, d, false);
        // Paid otherwise there: the batch is refused and its deposits are recorded one by one,
        // which marks the stored one to check and keeps d aside; unless that one is dropped
        // already, and d is a new deposit at its place.
        if (k.id == 0 || k.chainCheck != kChainCheckDropped) {
          paidOtherwise_ = PaidOtherwise(k.row, d);
          return std::nullopt;
        }
        k.row.PlaceInTx.reset();
        updates_.push_back({.id = k.id, .before = k.row, .now = k.row, .release = true});
        break;
      }
    if (d.LogIndex)
      for (auto& k : known_)
        if (k.row.Txhash == d.Txhash && k.row.LogIndex == d.LogIndex &&
            (!d.PlaceInTx || (!k.row.PlaceInTx && SamePayment(k.row, d))))
          return FoundAgain(k, d, false);
    if (!d.LogIndex) return std::nullopt;
    // A row of an earlier version: claimed by this deposit, so no second equal one takes it.
    for (auto& k : known_) {
      if (k.row.Txhash != d.Txhash || k.row.LogIndex) continue;
      if (k.row.ContractAddress != d.ContractAddress || k.row.UserAccount != d.UserAccount ||
          k.row.Value != d.Value)
        continue;
      return FoundAgain(k, d, true);
    }
    return std::nullopt;
  }

  // The row the deposit becomes, named as InsertNewDeposition names it. (Copied by the caller:
  // a later deposit may still claim it.)
  const Deposition& Add(const Deposition& d) {
    Deposition row = d;
    const bool mayDerive = row.OrderId.empty() && row.LogIndex && !row.Txhash.empty();
    if (row.OrderId.empty()) row.OrderId = row.Txhash;
    if (mayDerive && OrderIdTaken(row.OrderId)) {
      auto id = FurtherOrderId(row.Txhash, *row.LogIndex, [&](std::string_view orderId) {
        return util::Result<bool>(OrderIdTaken(orderId));
      });
      row.OrderId = id ? std::move(*id) : DerivedOrderId(row.Txhash, *row.LogIndex);
    }
    added_.push_back(row);
    known_.push_back(
        {.row = std::move(row), .orderId = added_.back().OrderId, .added = &added_.back()});
    return added_.back();
  }

  const std::vector<Update>& Updates() const { return updates_; }
  const std::deque<Deposition>& Added() const { return added_; }
  // Set when a deposit was found at a place where the row stored (or stored by this batch)
  // pays otherwise.
  const util::Error& PaidOtherwiseError() const { return paidOtherwise_; }

 private:
  // As the look-up by hash alone reads a row (FromRow): without its place and block.
  static Deposition StoredForm(Deposition row) {
    row.PlaceInTx.reset();
    row.BlockNumber.reset();
    row.BlockHash.clear();
    return row;
  }

  // k found for d: kept where d is now (a row this batch stores is stored so at once).
  Deposition FoundAgain(Known& k, const Deposition& d, bool legacy) {
    const bool back = k.chainCheck == kChainCheckDropped && !d.BlockHash.empty() && k.id != 0;
    if (!back && !FoundElsewhere(k.row, d)) return k.row;
    Deposition now = WhereFound(k.row, d);
    if (back) k.chainCheck = 0;  // cleared by the update below
    if (k.added) {
      Deposition& added = *k.added;
      added.LogIndex = now.LogIndex;
      added.PlaceInTx = now.PlaceInTx;
      added.BlockNumber = now.BlockNumber;
      added.BlockHash = now.BlockHash;
    } else {
      auto same = std::find_if(updates_.begin(), updates_.end(),
                               [&](const Update& u) { return u.id == k.id && !u.release; });
      if (same == updates_.end())
        updates_.push_back(
            {.id = k.id, .before = k.row, .now = now, .legacy = legacy, .back = back});
      else
        same->now = now;
    }
    k.row = now;
    return now;
  }

  bool OrderIdTaken(std::string_view orderId) const {
    return std::any_of(known_.begin(), known_.end(),
                       [&](const Known& k) { return k.orderId == orderId; });
  }

  std::vector<Known> known_;
  std::optional<Deposition> firstStored_;
  std::vector<Update> updates_;
  std::deque<Deposition> added_;  // a deque: the texts stay where they are while rows are added
  util::Error paidOtherwise_;
};

// "(?,?,...)" with n marks.
std::string Marks(size_t n) {
  std::string out = "(?";
  for (size_t i = 1; i < n; ++i) out += ",?";
  out += ")";
  return out;
}

// Made when needed: ErrRefusedData belongs to another file's initialisation.
util::Error BatchHashesDiffer() {
  return util::WrapError("hashes the depositions table takes for the same only by its collation",
                         ErrRefusedData);
}

}  // namespace

util::Result<std::vector<RecordedDeposit>> DBManager::RecordDepositionsIn(
    sql::Tx& tx, const std::vector<Deposition>& ds) {
  // The batch's hashes, each once.
  std::vector<std::string_view> hashes;
  std::map<std::string, std::string_view> folded;
  bool anyWithoutHash = false;
  for (const auto& d : ds) {
    if (d.Txhash.empty()) {
      anyWithoutHash = true;
      continue;
    }
    auto [at, fresh] = folded.emplace(Folded(d.Txhash), d.Txhash);
    if (fresh) {
      hashes.push_back(d.Txhash);
    } else if (at->second != d.Txhash) {
      return util::Fail(BatchHashesDiffer());
    }
  }

  BatchView view;
  std::vector<sql::Row> stored;
  std::set<uint64_t> seen;
  const size_t limit = tx.MaxStatementBytes();
  for (size_t i = 0, n = 0; i < hashes.size(); i += n) {
    std::string stmt;
    std::vector<sql::Value> args;
    for (n = std::min(kMostRowsPerStatement, hashes.size() - i);; n = Halved(n)) {
      const size_t marks = std::bit_ceil(n);  // the last hash repeated up to the statement's size
      stmt = kBatchRows;
      stmt += Marks(marks) + " OR `OrderId` IN " + Marks(marks) + " ORDER BY `id`";
      args.clear();
      for (int list = 0; list < 2; ++list)
        for (size_t k = 0; k < marks; ++k) args.push_back(hashes[i + std::min(k, n - 1)]);
      if (n == 1 || Fits(limit, stmt, args)) break;
    }
    auto rows = tx.Query(stmt, args);
    if (!rows) return util::Fail(rows.error());
    for (auto& r : *rows)
      if (seen.insert(r.Uint(kIdColumn)).second) stored.push_back(std::move(r));
  }
  std::sort(stored.begin(), stored.end(), [](const sql::Row& a, const sql::Row& b) {
    return a.Uint(kIdColumn) < b.Uint(kIdColumn);
  });
  for (const auto& r : stored) {
    // The rows are matched to the deposits here byte for byte; one the table matched only by
    // its collation ("0xAB" for "0xab") leaves the decision to the statements of one deposit.
    for (const std::string& text : {r.String(4), r.String(kOrderIdColumn)}) {
      auto at = folded.find(Folded(text));
      if (at != folded.end() && at->second != text) return util::Fail(BatchHashesDiffer());
    }
    view.AddStored(r);
  }
  if (anyWithoutHash) {
    auto first = tx.Query(kFirst);
    if (!first) return util::Fail(first.error());
    if (!first->empty()) view.SetFirstStored(FromRow(first->front()));
  }

  std::vector<RecordedDeposit> out;
  out.reserve(ds.size());
  for (const auto& d : ds) {
    auto found = view.Find(d);
    if (view.PaidOtherwiseError()) return util::Fail(view.PaidOtherwiseError());
    if (found)
      out.push_back({.Row = std::move(*found), .Created = false});
    else
      out.push_back({.Row = view.Add(d), .Created = true});
  }

  const auto now = std::chrono::system_clock::now();
  // Places given up first: the deposits paid there now are inserted below.
  for (const auto& u : view.Updates()) {
    if (!u.release) continue;
    sql::Value args[] = {now, u.id};
    if (auto res = tx.Exec(kReleasePlace, args); !res) return util::Fail(res.error());
  }
  for (const auto& u : view.Updates()) {
    if (u.release) continue;
    auto values = FoundAgainValues(u.now, u.id, now, u.legacy);
    if (auto res = tx.Exec(u.legacy ? kClaim : kFoundAgain, values); !res)
      return util::Fail(res.error());
    LogMinedAgain(u.before, u.now);
    if (u.back) LogBackAfterDrop(u.now);
  }
  const auto& added = view.Added();
  for (size_t i = 0, n = 0; i < added.size(); i += n) {
    std::string stmt;
    std::vector<sql::Value> args;
    for (n = std::min(kMostRowsPerStatement, std::bit_floor(added.size() - i));; n = Halved(n)) {
      stmt = kInsertMany;
      args.clear();
      args.reserve(n * 14);
      for (size_t k = 0; k < n; ++k) {
        if (k) stmt += ",";
        stmt += kInsertRow;
        AppendInsertValues(args, added[i + k], now);
      }
      if (n == 1 || Fits(limit, stmt, args)) break;
    }
    if (auto res = tx.Exec(stmt, args); !res) return util::Fail(res.error());
  }
  return out;
}

util::Result<std::vector<RecordedDeposit>> DBManager::RecordDeposits(
    const std::vector<Deposition>& deposits) {
  if (deposits.empty()) return std::vector<RecordedDeposit>();
  std::unique_lock lk(lock);
  // Run again after a conflict (another node stored some of the same deposits at the same
  // moment): the look-up then finds what the other stored.
  std::vector<RecordedDeposit> recorded;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    if (auto fenced = CheckFence(tx)) return fenced;
    auto rows = RecordDepositionsIn(tx, deposits);
    if (!rows) return rows.error();
    recorded = std::move(*rows);
    return util::Error();
  });
  if (err) return util::Fail(util::Join(ErrCantCreateDeposition, err));
  return recorded;
}

util::Error DBManager::writeChecked(std::string_view stmt, std::span<const sql::Value> args,
                                    uint64_t* affected) {
  if (fenceTerm_.load() == 0) {
    // Unfenced: the statement alone, which the pool runs again on a fresh session when an idle
    // one had died or began with a smaller packet limit than the server's now.
    auto res = db->Exec(stmt, args);
    if (!res) return res.error();
    if (affected) *affected = res->affectedRows;
    return {};
  }
  return sql::Transact(*db, [&](sql::Tx& tx) {
    if (auto fenced = CheckFence(tx)) return fenced;
    auto res = tx.Exec(stmt, args);
    if (!res) return res.error();
    if (affected) *affected = res->affectedRows;
    return util::Error();
  });
}

util::Result<uint64_t> DBManager::MarkDepositsAbsent(std::string_view contractAddress, int64_t from,
                                                     int64_t to,
                                                     const std::vector<DepositInRange>& present) {
  // The window's deposits stay here: a window of many deposits would not fit one statement. A
  // transaction mined again may pay fewer deposits than it did: its hash alone proves nothing of
  // a row with a place.
  std::set<std::string> found;
  std::set<std::pair<std::string, int64_t>> placed;
  for (const auto& d : present) {
    found.insert(Folded(d.Txhash));
    if (d.PlaceInTx) placed.emplace(Folded(d.Txhash), *d.PlaceInTx);
  }
  auto isPresent = [&](const sql::Row& r) {
    const std::string hash = Folded(r.String(1));
    if (r.IsNull(2)) return found.contains(hash);
    return placed.contains({hash, r.Int(2)});
  };
  // Ids per statement: a bounded statement, whatever the window holds.
  constexpr size_t kIdsPerStatement = 256;
  uint64_t marked = 0;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    marked = 0;
    if (auto fenced = CheckFence(tx)) return fenced;
    sql::Value args[] = {contractAddress, from, to};
    auto rows = tx.Query(kInWindow, args);
    if (!rows) return rows.error();
    std::vector<uint64_t> absent;
    for (const auto& r : *rows)
      if (!isPresent(r)) absent.push_back(r.Uint(0));
    for (size_t i = 0; i < absent.size(); i += kIdsPerStatement) {
      const size_t n = std::min(kIdsPerStatement, absent.size() - i);
      std::string stmt(kMarkIds);
      stmt += Marks(n);
      std::vector<sql::Value> ids;
      ids.reserve(n + 1);
      ids.emplace_back(std::chrono::system_clock::now());
      for (size_t k = 0; k < n; ++k) ids.emplace_back(absent[i + k]);
      auto res = tx.Exec(stmt, ids);
      if (!res) return res.error();
      marked += res->affectedRows;
    }
    return util::Error();
  });
  if (err) return util::Fail(err);
  return marked;
}

util::Result<uint64_t> DBManager::MarkTransactionToCheck(std::string_view contractAddress,
                                                         std::string_view txhash) {
  sql::Value args[] = {std::chrono::system_clock::now(), contractAddress, txhash};
  uint64_t marked = 0;
  if (auto err = writeChecked(kMarkTransaction, args, &marked)) return util::Fail(err);
  return marked;
}

util::Result<std::vector<DepositToCheck>> DBManager::DepositsToCheck(
    std::string_view contractAddress, int64_t afterId, size_t limit) {
  sql::Value args[] = {contractAddress, afterId, static_cast<uint64_t>(limit)};
  auto rows = db->Query(kToCheck, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<DepositToCheck> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(
        DepositToCheck{.Id = r.Int(0),
                       .Txhash = r.String(1),
                       .BlockNumber = r.Int(2),
                       .BlockHash = r.String(3),
                       .LogIndex = r.IsNull(4) ? std::nullopt : std::optional<int64_t>(r.Int(4)),
                       .Place = r.Int(5),
                       .Value = r.String(6),
                       .UserAccount = r.String(7)});
  return out;
}

util::Error DBManager::FinishDepositCheck(int64_t id, bool dropped) {
  sql::Value args[] = {dropped ? sql::Value(int64_t{kChainCheckDropped}) : sql::Value(nullptr),
                       std::chrono::system_clock::now(), id};
  return writeChecked(kCheckDone, args, nullptr);
}

util::Error DBManager::MoveCheckedDeposit(int64_t id, int64_t blockNumber,
                                          std::string_view blockHash,
                                          std::optional<int64_t> logIndex) {
  sql::Value args[] = {blockNumber, blockHash,
                       logIndex ? sql::Value(*logIndex) : sql::Value(nullptr),
                       std::chrono::system_clock::now(), id};
  return writeChecked(kMoved, args, nullptr);
}

// The delivery state is kept by one statement at a time on the delivery columns only, so these
// do not take the manager's lock: they never wait behind the recording of deposits.
util::Result<std::vector<PendingCallback>> DBManager::DueCallbacks(sql::Time now, size_t limit) {
  sql::Value args[] = {now, static_cast<uint64_t>(limit)};
  auto rows = db->Query(kDueCallbacks, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadCallbacks, rows.error()));
  std::vector<PendingCallback> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(PendingCallback{.Row = FromRow(r),
                                  .Attempts = r.Int(kDepositionColumns),
                                  .CreatedAt = r.TimeAt(kDepositionColumns + 1).value_or(now)});
  }
  return out;
}

util::Error DBManager::MarkCallbacksDelivered(const std::vector<std::string>& orderIds) {
  // Bounded batches keep the number of distinct prepared statements small.
  constexpr size_t kBatch = 32;
  for (size_t i = 0; i < orderIds.size(); i += kBatch) {
    const size_t n = std::min(kBatch, orderIds.size() - i);
    std::string stmt(kDelivered);
    stmt += "(?";
    for (size_t k = 1; k < n; ++k) stmt += ",?";
    stmt += ")";
    std::vector<sql::Value> args;
    args.reserve(n + 2);
    const auto now = std::chrono::system_clock::now();
    args.push_back(now);
    args.push_back(now);
    for (size_t k = 0; k < n; ++k) args.push_back(std::string_view(orderIds[i + k]));
    if (auto err = writeChecked(stmt, args, nullptr)) return util::Join(ErrCantUpdateCallback, err);
  }
  return {};
}

util::Error DBManager::MarkCallbackDelivered(std::string_view orderId) {
  return MarkCallbacksDelivered({std::string(orderId)});
}

util::Error DBManager::MarkCallbackFailed(std::string_view orderId,
                                          std::optional<sql::Time> nextAttempt,
                                          std::string_view error) {
  const std::string_view cut = error.substr(0, 255);
  sql::Value next = nextAttempt ? sql::Value(*nextAttempt) : sql::Value(nullptr);
  sql::Value args[] = {next, cut, std::chrono::system_clock::now(), orderId};
  if (auto err = writeChecked(kFailed, args, nullptr))
    return util::Join(ErrCantUpdateCallback, err);
  return {};
}

util::Result<UndeliveredCallbacks> DBManager::CountUndeliveredCallbacks() {
  auto row = db->First(kUndelivered);
  if (!row) return util::Fail(util::Join(ErrCantReadCallbacks, row.error()));
  return UndeliveredCallbacks{.Pending = row->Int(0) - row->Int(1), .GivenUp = row->Int(1)};
}

}  // namespace db
