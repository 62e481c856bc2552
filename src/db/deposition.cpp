// depositions: one row per recorded deposit. A deposit is one deposited log: its transaction
// hash and log index, unique together, are the final guard against recording it twice; the
// unique OrderId is what its callback names it by.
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
            // Whether the chain still holds the deposit's block (kChainCheck*; NULL: nothing
            // to check). Kept here so a check left by a restart is taken up again.
            {.name = "ChainCheck", .type = "tinyint", .indexed = true},
        });
    t.indexes.push_back({.name = "uni_depositions_Txhash_LogIndex",
                         .columns = {"Txhash", "LogIndex"},
                         .unique = true});
    // One transaction may pay several deposits.
    t.noLongerUnique.push_back("Txhash");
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
  "`BlockNumber`,`BlockHash`) VALUES "
#define DEPOSITION_VALUES "(?,?,?,?,?,?,?,?,?,?,0,?,?,?)"
constexpr std::string_view kInsert = DEPOSITION_INSERT DEPOSITION_VALUES;
// Followed by one DEPOSITION_VALUES per row, comma separated.
constexpr std::string_view kInsertMany = DEPOSITION_INSERT;
constexpr std::string_view kInsertRow = DEPOSITION_VALUES;
#undef DEPOSITION_INSERT
#undef DEPOSITION_VALUES
// The second argument is the comma-separated hashes of the transactions found again: one
// statement of one shape, whatever their number.
constexpr std::string_view kMarkAbsent =
    "UPDATE `depositions` SET `ChainCheck` = 1, `updated_at` = ? WHERE `ContractAddress` = ? AND "
    "`BlockNumber` BETWEEN ? AND ? AND `BlockHash` IS NOT NULL AND `ChainCheck` IS NULL AND "
    "`deleted_at` IS NULL AND FIND_IN_SET(`Txhash`, ?) = 0";
constexpr std::string_view kMarkTransaction =
    "UPDATE `depositions` SET `ChainCheck` = 1, `updated_at` = ? WHERE `ContractAddress` = ? AND "
    "`Txhash` = ? AND `BlockHash` IS NOT NULL AND `ChainCheck` IS NULL AND `deleted_at` IS NULL";
// Place: how many stored deposits of the same transaction and contract come before the row.
constexpr std::string_view kToCheck =
    "SELECT d.`id`,d.`Txhash`,d.`BlockNumber`,d.`BlockHash`,d.`LogIndex`,(SELECT COUNT(*) FROM "
    "`depositions` s WHERE s.`Txhash` = d.`Txhash` AND s.`ContractAddress` = d.`ContractAddress` "
    "AND s.`LogIndex` < d.`LogIndex` AND s.`deleted_at` IS NULL) FROM `depositions` d WHERE "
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
// must count as stored or its deposit would be refused by them for ever.
constexpr std::string_view kByLog =
    "SELECT " DEPOSITION_COLUMNS
    " FROM `depositions` WHERE `Txhash` = ? AND `LogIndex` = ? ORDER BY `id` LIMIT 1";
// Rows stored before log indexes were kept: the same deposit when the hash, contract, user
// account and amount agree. The texts are compared here, byte for byte: in SQL a user id that
// an older column's character set cannot hold would fail the look-up itself, and a collation
// would take "Alice" for "alice".
constexpr std::string_view kLegacy =
    "SELECT " DEPOSITION_COLUMNS
    ",`id` FROM `depositions` WHERE `Txhash` = ? AND `LogIndex` IS NULL ORDER BY `id`";
// The legacy row is this deposit from now on, so a second equal deposit of the transaction is
// not taken for it as well.
constexpr std::string_view kClaim =
    "UPDATE `depositions` SET `LogIndex` = ? WHERE `id` = ? AND `LogIndex` IS NULL";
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
    "SELECT " DEPOSITION_COLUMNS ",`id`,`OrderId` FROM `depositions` WHERE `Txhash` IN ";

#undef DEPOSITION_COLUMNS

// Rows per look-up and per insert of a batch at most. Statements are prepared once per
// connection and kept, so a batch's statements come in power-of-two sizes up to this: a handful
// of shapes in all, whatever the batches' sizes.
constexpr size_t kMostRowsPerStatement = 256;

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
       d.BlockHash.empty() ? sql::Value(nullptr) : sql::Value(std::string_view(d.BlockHash))});
}

}  // namespace

util::Error DBManager::InsertDeposition(const Deposition& d) {
  std::vector<sql::Value> args;
  AppendInsertValues(args, d, std::chrono::system_clock::now());
  if (auto res = db->Exec(kInsert, args); !res)
    return util::Join(ErrCantCreateDeposition, res.error());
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
  if (mayDerive) {
    auto taken = OrderIdTaken(row.OrderId);
    if (!taken) return util::Fail(util::Join(ErrCantCreateDeposition, taken.error()));
    if (*taken) row.OrderId = DerivedOrderId(row.Txhash, *row.LogIndex);
  }
  auto err = InsertDeposition(row);
  if (err && mayDerive && row.OrderId == row.Txhash) {
    // Another store took the bare hash in between: the unique index refused this one.
    auto taken = OrderIdTaken(row.OrderId);
    if (taken && *taken) {
      row.OrderId = DerivedOrderId(row.Txhash, *row.LogIndex);
      err = InsertDeposition(row);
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
  if (!d.LogIndex) {
    sql::Value key[] = {std::string_view(d.Txhash)};
    auto row = FirstOrNone(*db, kByTxhash, key);
    if (!row) return util::Fail(row.error());
    if (!*row) return std::optional<Deposition>();
    return std::optional(FromRow(**row));
  }
  sql::Value key[] = {std::string_view(d.Txhash), *d.LogIndex};
  auto row = FirstOrNone(*db, kByLog, key);
  if (!row) return util::Fail(row.error());
  if (*row) return std::optional(FromRow(**row));
  sql::Value legacyKey[] = {std::string_view(d.Txhash)};
  auto legacy = db->Query(kLegacy, legacyKey);
  if (!legacy) return util::Fail(legacy.error());
  auto same = std::find_if(legacy->begin(), legacy->end(), [&](const sql::Row& r) {
    const Deposition stored = FromRow(r);
    return stored.ContractAddress == d.ContractAddress && stored.UserAccount == d.UserAccount &&
           stored.Value == d.Value;
  });
  if (same == legacy->end()) return std::optional<Deposition>();
  Deposition found = FromRow(*same);
  sql::Value claim[] = {*d.LogIndex, same->Uint(kDepositionColumns)};
  // Best effort: unclaimed, the row is still found by the same look-up.
  if (db->Exec(kClaim, claim)) found.LogIndex = d.LogIndex;
  return std::optional(std::move(found));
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
    Deposition row;               // as FromRow reads it
    std::string orderId;          // the OrderId column itself (empty when NULL)
    uint64_t id = 0;              // 0: stored by this batch
    Deposition* added = nullptr;  // the row this batch stores, when it does
  };

  void AddStored(const sql::Row& r) {
    known_.push_back({.row = FromRow(r),
                      .orderId = r.String(kDepositionColumns + 1),
                      .id = r.Uint(kDepositionColumns)});
  }
  void SetFirstStored(std::optional<Deposition> first) { firstStored_ = std::move(first); }

  std::optional<Deposition> Find(const Deposition& d) {
    if (d.Txhash.empty()) {
      // No hash to tell deposits apart: any stored row counts.
      if (firstStored_) return firstStored_;
      if (!known_.empty()) return known_.front().row;
      return std::nullopt;
    }
    for (const auto& k : known_)
      if (k.row.Txhash == d.Txhash && (!d.LogIndex || k.row.LogIndex == d.LogIndex)) return k.row;
    if (!d.LogIndex) return std::nullopt;
    // A row of an earlier version: claimed by this deposit, so no second equal one takes it.
    for (auto& k : known_) {
      if (k.row.Txhash != d.Txhash || k.row.LogIndex) continue;
      if (k.row.ContractAddress != d.ContractAddress || k.row.UserAccount != d.UserAccount ||
          k.row.Value != d.Value)
        continue;
      k.row.LogIndex = d.LogIndex;
      if (k.added)
        k.added->LogIndex = d.LogIndex;
      else
        claims_.push_back({k.id, *d.LogIndex});
      return k.row;
    }
    return std::nullopt;
  }

  // The row the deposit becomes, named as InsertNewDeposition names it. (Copied by the caller:
  // a later deposit may still claim it.)
  const Deposition& Add(const Deposition& d) {
    Deposition row = d;
    const bool mayDerive = row.OrderId.empty() && row.LogIndex && !row.Txhash.empty();
    if (row.OrderId.empty()) row.OrderId = row.Txhash;
    if (mayDerive && OrderIdTaken(row.OrderId))
      row.OrderId = DerivedOrderId(row.Txhash, *row.LogIndex);
    added_.push_back(row);
    // Found again, it reads as a stored row does: without its block.
    row.BlockNumber.reset();
    row.BlockHash.clear();
    known_.push_back(
        {.row = std::move(row), .orderId = added_.back().OrderId, .added = &added_.back()});
    return added_.back();
  }

  // Stored rows given a log index: (id, log index).
  const std::vector<std::pair<uint64_t, int64_t>>& Claims() const { return claims_; }
  const std::deque<Deposition>& Added() const { return added_; }

 private:
  bool OrderIdTaken(std::string_view orderId) const {
    return std::any_of(known_.begin(), known_.end(),
                       [&](const Known& k) { return k.orderId == orderId; });
  }

  std::vector<Known> known_;
  std::optional<Deposition> firstStored_;
  std::vector<std::pair<uint64_t, int64_t>> claims_;
  std::deque<Deposition> added_;  // a deque: the texts stay where they are while rows are added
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
  for (size_t i = 0; i < hashes.size(); i += kMostRowsPerStatement) {
    const size_t n = std::min(kMostRowsPerStatement, hashes.size() - i);
    const size_t marks = std::bit_ceil(n);  // the last hash repeated up to the statement's size
    std::string stmt(kBatchRows);
    stmt += Marks(marks) + " OR `OrderId` IN " + Marks(marks) + " ORDER BY `id`";
    std::vector<sql::Value> args;
    args.reserve(2 * marks);
    for (int list = 0; list < 2; ++list)
      for (size_t k = 0; k < marks; ++k) args.push_back(hashes[i + std::min(k, n - 1)]);
    auto rows = tx.Query(stmt, args);
    if (!rows) return util::Fail(rows.error());
    for (auto& r : *rows)
      if (seen.insert(r.Uint(kDepositionColumns)).second) stored.push_back(std::move(r));
  }
  std::sort(stored.begin(), stored.end(), [](const sql::Row& a, const sql::Row& b) {
    return a.Uint(kDepositionColumns) < b.Uint(kDepositionColumns);
  });
  for (const auto& r : stored) {
    // The rows are matched to the deposits here byte for byte; one the table matched only by
    // its collation ("0xAB" for "0xab") leaves the decision to the statements of one deposit.
    for (const std::string& text : {r.String(4), r.String(kDepositionColumns + 1)}) {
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
    if (auto found = view.Find(d))
      out.push_back({.Row = std::move(*found), .Created = false});
    else
      out.push_back({.Row = view.Add(d), .Created = true});
  }

  for (const auto& [id, logIndex] : view.Claims()) {
    sql::Value claim[] = {logIndex, id};
    if (auto res = tx.Exec(kClaim, claim); !res) return util::Fail(res.error());
  }
  const auto now = std::chrono::system_clock::now();
  const auto& added = view.Added();
  for (size_t i = 0; i < added.size();) {
    const size_t n = std::min(kMostRowsPerStatement, std::bit_floor(added.size() - i));
    std::string stmt(kInsertMany);
    std::vector<sql::Value> args;
    args.reserve(n * 13);
    for (size_t k = 0; k < n; ++k) {
      if (k) stmt += ",";
      stmt += kInsertRow;
      AppendInsertValues(args, added[i + k], now);
    }
    if (auto res = tx.Exec(stmt, args); !res) return util::Fail(res.error());
    i += n;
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
                                                     const std::vector<std::string>& present) {
  std::string list;
  for (const auto& h : present) {
    if (!list.empty()) list += ',';
    list += h;
  }
  sql::Value args[] = {std::chrono::system_clock::now(), contractAddress, from, to,
                       std::string_view(list)};
  uint64_t marked = 0;
  if (auto err = writeChecked(kMarkAbsent, args, &marked)) return util::Fail(err);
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
                       .Place = r.Int(5)});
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
    if (auto res = db->Exec(stmt, args); !res)
      return util::Join(ErrCantUpdateCallback, res.error());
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
  if (auto res = db->Exec(kFailed, args); !res)
    return util::Join(ErrCantUpdateCallback, res.error());
  return {};
}

util::Result<UndeliveredCallbacks> DBManager::CountUndeliveredCallbacks() {
  auto row = db->First(kUndelivered);
  if (!row) return util::Fail(util::Join(ErrCantReadCallbacks, row.error()));
  return UndeliveredCallbacks{.Pending = row->Int(0) - row->Int(1), .GivenUp = row->Int(1)};
}

}  // namespace db
