// outgoing_transactions: every transaction the system signs, stored before it is sent, with its
// outcome once the chain has decided it. A row that is open (pending, dropped) may still move
// money; settling it is a conditional update in one transaction with the rows that follow from
// the outcome, so they are written by whoever settled it, once.
#include "db/listing.hpp"
#include "db/schema.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "sql/cluster.hpp"

#include <fmt/format.h>

#include <mutex>

namespace db {

namespace {

// Carries a stored transaction from open to settled, with every hash signed for it kept in a
// second table. CreateOutgoing writes the row and its first hash, AddOutgoingHash adds the hash of
// a further send, and MarkOutgoingSent makes a hash the row's current one. Settling closes the row
// and stores its outcome rows; SettledWithoutRows finds settled rows that lack some, and
// RepairOutcomeRows adds them. The methods share little state in memory: what keeps them apart is
// the status condition in the statements, row locks and, in the transactions, CheckFence on the
// lease.
constexpr size_t kErrorChars = 255;

}  // namespace

// `Txhash` holds the row's current hash only and moves when the transaction is sent again or an
// earlier send is mined. All hashes of a row are in OutgoingHashesTable.
const sql::Table& OutgoingTransactionsTable() {
  static const sql::Table t = WithCommonColumns(
      "outgoing_transactions",
      {
          {.name = "Kind", .type = "varchar(32)", .nullable = false},
          {.name = "Service", .type = "varchar(128)"},
          {.name = "ContractAddress", .type = "varchar(64)"},
          {.name = "FromAddress", .type = "varchar(64)", .nullable = false},
          {.name = "ToAddress", .type = "varchar(64)"},
          {.name = "TokenType", .type = "varchar(32)"},
          {.name = "Amount", .type = "varchar(128)"},
          {.name = "CostMethod", .type = "varchar(64)"},
          {.name = "Nonce", .type = "bigint unsigned", .nullable = false},
          {.name = "Txhash", .type = "varchar(128)", .nullable = false, .indexed = true},
          {.name = "GasPrice", .type = "varchar(128)"},
          {.name = "Status", .type = "varchar(32)", .nullable = false, .indexed = true},
          {.name = "Error", .type = "varchar(255)"},
          {.name = "GasFee", .type = "varchar(128)"},
          {.name = "BlockNumber", .type = "bigint"},
          // NULL when the request carried none: NULLs never collide in a unique index.
          {.name = "IdempotencyKey", .type = "varchar(128)", .unique = true},
          {.name = "AnswerStatus", .type = "int"},
          {.name = "Answer", .type = "mediumtext"},
          // What was signed, to send it again with the same nonce and raised fees.
          {.name = "TxTo", .type = "varchar(64)"},
          {.name = "TxValue", .type = "varchar(128)"},
          {.name = "TxData", .type = "mediumtext"},
          {.name = "GasLimit", .type = "bigint unsigned"},
          {.name = "MaxPriorityFee", .type = "varchar(128)"},
          {.name = "SentBlock", .type = "bigint"},
          {.name = "AtCap", .type = "boolean", .nullable = false, .defaultValue = "0"},
          // The endpoint (its URL in the endpoints table) the row's transaction was sent
          // through, asked first about it; NULL in rows stored before it was kept.
          {.name = "Endpoint", .type = "varchar(512)"},
      });
  return t;
}

// One row per signed hash. Sends that share a nonce compete, and any of them may be the one mined,
// so the earlier hashes have to stay findable. The unique `Txhash` is what makes the ON DUPLICATE
// KEY part of kInsertHash take effect.
const sql::Table& OutgoingHashesTable() {
  static const sql::Table t = WithCommonColumns(
      "outgoing_transaction_hashes",
      {
          {.name = "OutgoingId", .type = "bigint unsigned", .nullable = false, .indexed = true},
          {.name = "Txhash", .type = "varchar(128)", .nullable = false, .unique = true},
          {.name = "GasPrice", .type = "varchar(128)"},
          {.name = "MaxPriorityFee", .type = "varchar(128)"},
          {.name = "Purpose", .type = "varchar(16)", .nullable = false},
          {.name = "Refused", .type = "boolean", .nullable = false, .defaultValue = "0"},
      });
  return t;
}

namespace {

// FromRow reads these by position, from `id` at 0 to `Endpoint` at 28. A column put in the middle
// shifts every index after it, so a new one goes at the end, together with its line in FromRow.
constexpr std::string_view kColumns =
    "`id`,`Kind`,`Service`,`ContractAddress`,`FromAddress`,`ToAddress`,`TokenType`,`Amount`,"
    "`CostMethod`,`Nonce`,`Txhash`,`GasPrice`,`Status`,`Error`,`GasFee`,`BlockNumber`,"
    "`IdempotencyKey`,`AnswerStatus`,`Answer`,`created_at`,`updated_at`,`TxTo`,`TxValue`,`TxData`,"
    "`GasLimit`,`MaxPriorityFee`,`SentBlock`,`AtCap`,`Endpoint`";
// The 22 placeholders are filled by position from the args of CreateOutgoing. `GasFee`,
// `BlockNumber` and `SentBlock` are left out and start as NULL, and `AtCap` starts at its default
// 0.
constexpr std::string_view kInsert =
    "INSERT INTO `outgoing_transactions` (`created_at`,`updated_at`,`Kind`,`Service`,"
    "`ContractAddress`,`FromAddress`,`ToAddress`,`TokenType`,`Amount`,`CostMethod`,`Nonce`,"
    "`Txhash`,`GasPrice`,`Status`,`Error`,`IdempotencyKey`,`TxTo`,`TxValue`,`TxData`,`GasLimit`,"
    "`MaxPriorityFee`,`Endpoint`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// A hash that is already stored gets no second row: the stored one keeps its OutgoingId and fees
// and only loses its refused mark, so OutgoingHashes lists it again.
constexpr std::string_view kInsertHash =
    "INSERT INTO `outgoing_transaction_hashes` (`created_at`,`updated_at`,`OutgoingId`,`Txhash`,"
    "`GasPrice`,`MaxPriorityFee`,`Purpose`) VALUES (?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE "
    "`Refused` = 0";
// The status condition is what lets a row be settled once: the first caller moves it out of
// pending or dropped, and a second one matches no row and sees 0 affected rows.
constexpr std::string_view kSettle =
    "UPDATE `outgoing_transactions` SET `Status` = ?, `Error` = ?, `GasFee` = ?, "
    "`BlockNumber` = ?, `updated_at` = ? WHERE `id` = ? AND `Status` IN ('pending','dropped')";
// A refused row whose transaction was mined after all: its kept answer (the refusal) is wrong
// and goes, so its key answers from the row.
constexpr std::string_view kSettleRefused =
    "UPDATE `outgoing_transactions` SET `Status` = ?, `Error` = ?, `GasFee` = ?, "
    "`BlockNumber` = ?, `updated_at` = ?, `AnswerStatus` = NULL, `Answer` = NULL WHERE `id` = ? "
    "AND `Status` = 'refused'";
// Only a row that is still open matches, so a late call can not bring a settled row back.
constexpr std::string_view kReopen =
    "UPDATE `outgoing_transactions` SET `Status` = ?, `Error` = ?, `updated_at` = ? WHERE "
    "`id` = ? AND `Status` IN ('pending','dropped')";
constexpr std::string_view kAnswer =
    "UPDATE `outgoing_transactions` SET `AnswerStatus` = ?, `Answer` = ?, `updated_at` = ? "
    "WHERE `id` = ?";

// A text shorter than the limit passes unchanged, as substr stops at its end. The callers cut to
// kErrorChars, the width of the `Error` column.
std::string Cut(std::string_view text, size_t chars) {
  return std::string(text.substr(0, chars));
}

// Matters most for IdempotencyKey: two empty strings would collide in its unique index, two NULLs
// do not. The value borrows the text, so the text has to outlive the statement it is bound to.
sql::Value TextOrNull(std::string_view text) {
  return text.empty() ? sql::Value(nullptr) : sql::Value(text);
}

// BlockNumber and SentBlock keep NULL apart from block 0 by staying empty. A NULL GasLimit becomes
// 0, and a missing time becomes a default sql::Time. The indexes follow kColumns.
OutgoingTransaction FromRow(const sql::Row& r) {
  return OutgoingTransaction{
      .Id = r.Uint(0),
      .Kind = r.String(1),
      .Service = r.String(2),
      .ContractAddress = r.String(3),
      .FromAddress = r.String(4),
      .ToAddress = r.String(5),
      .TokenType = r.String(6),
      .Amount = r.String(7),
      .CostMethod = r.String(8),
      .Nonce = r.Uint(9),
      .Txhash = r.String(10),
      .GasPrice = r.String(11),
      .Status = r.String(12),
      .Error = r.String(13),
      .GasFee = r.String(14),
      .BlockNumber = r.IsNull(15) ? std::nullopt : std::optional<int64_t>(r.Int(15)),
      .IdempotencyKey = r.String(16),
      .AnswerStatus = r.Int(17),
      .Answer = r.String(18),
      .CreatedAt = r.TimeAt(19).value_or(sql::Time{}),
      .UpdatedAt = r.TimeAt(20).value_or(sql::Time{}),
      .TxTo = r.String(21),
      .TxValue = r.String(22),
      .TxData = r.String(23),
      .GasLimit = r.IsNull(24) ? 0 : r.Uint(24),
      .MaxPriorityFee = r.String(25),
      .SentBlock = r.IsNull(26) ? std::nullopt : std::optional<int64_t>(r.Int(26)),
      .AtCap = r.Int(27) != 0,
      .Endpoint = r.String(28),
  };
}

}  // namespace

// Returns the id of the new row. An IdempotencyKey that another row already has breaks the unique
// index, so the call fails and stores neither the row nor its hash.
util::Result<uint64_t> DBManager::CreateOutgoing(const OutgoingTransaction& t) {
  const auto now = std::chrono::system_clock::now();
  const std::string error = Cut(t.Error, kErrorChars);
  sql::Value args[] = {now,
                       now,
                       std::string_view(t.Kind),
                       std::string_view(t.Service),
                       std::string_view(t.ContractAddress),
                       std::string_view(t.FromAddress),
                       std::string_view(t.ToAddress),
                       std::string_view(t.TokenType),
                       std::string_view(t.Amount),
                       std::string_view(t.CostMethod),
                       t.Nonce,
                       std::string_view(t.Txhash),
                       std::string_view(t.GasPrice),
                       std::string_view(t.Status),
                       std::string_view(error),
                       TextOrNull(t.IdempotencyKey),
                       TextOrNull(t.TxTo),
                       TextOrNull(t.TxValue),
                       TextOrNull(t.TxData),
                       t.GasLimit,
                       TextOrNull(t.MaxPriorityFee),
                       TextOrNull(t.Endpoint)};
  // Under the writer's lease: a transaction recorded here is sent, so an instance that no
  // longer holds the lease records and sends nothing.
  uint64_t id = 0;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    // With a term set, this updates the lease row and so keeps it locked until the commit: on one
    // server no take-over can come between the check and the insert. With term 0 nothing is
    // checked.
    if (auto fenced = CheckFence(tx)) return fenced;
    auto res = tx.Exec(kInsert, args);
    if (!res) return res.error();
    // The hash row refers to the ledger row by the id the database has just given it, so the
    // ledger row has to be inserted first.
    id = res->lastInsertId;
    sql::Value hashArgs[] = {now,
                             now,
                             id,
                             std::string_view(t.Txhash),
                             std::string_view(t.GasPrice),
                             TextOrNull(t.MaxPriorityFee),
                             kHashPayment};
    if (auto added = tx.Exec(kInsertHash, hashArgs); !added) return added.error();
    return util::Error();
  });
  if (err) return util::Fail(util::Join(ErrCantRecordOutgoing, err));
  return id;
}

// True goes to the one caller that closed the row. False, without an error, means that it was no
// longer open or does not exist, and that nothing was stored for it.
util::Result<bool> DBManager::SettleOutgoing(uint64_t id, std::string_view status,
                                             std::string_view error, std::string_view gasFee,
                                             std::optional<int64_t> blockNumber,
                                             const OutcomeRows& rows,
                                             const std::optional<OutgoingHash>& mined) {
  return settleOutgoing(kSettle, id, status, error, gasFee, blockNumber, rows, mined);
}

// Passes no mined hash: the statement that moves the hash matches open rows only and would leave a
// refused one as it is.
util::Result<bool> DBManager::SettleRefusedOutgoing(uint64_t id, std::string_view status,
                                                    std::string_view error, std::string_view gasFee,
                                                    int64_t blockNumber, const OutcomeRows& rows) {
  return settleOutgoing(kSettleRefused, id, status, error, gasFee, blockNumber, rows, std::nullopt);
}

// The common path of both settle methods; the statement passed in decides from which status a row
// may be closed. Its placeholders have to be in the order of args: status, error, gas fee, block,
// time, id.
util::Result<bool> DBManager::settleOutgoing(std::string_view settle, uint64_t id,
                                             std::string_view status, std::string_view error,
                                             std::string_view gasFee,
                                             std::optional<int64_t> blockNumber,
                                             const OutcomeRows& rows,
                                             const std::optional<OutgoingHash>& mined) {
  constexpr std::string_view kMinedIs =
      "UPDATE `outgoing_transactions` SET `Txhash` = ?, `GasPrice` = ?, `MaxPriorityFee` = ? "
      "WHERE `id` = ? AND `Status` IN ('pending','dropped')";
  // Kept in a local of its own because args holds only a view of it, which has to stay valid until
  // the transaction is over.
  const std::string cut = Cut(error, kErrorChars);
  sql::Value args[] = {status,
                       std::string_view(cut),
                       TextOrNull(gasFee),
                       blockNumber ? sql::Value(*blockNumber) : sql::Value(nullptr),
                       std::chrono::system_clock::now(),
                       id};
  // The row and its outcome's rows together: a crash between them would leave a settled row
  // that nothing stores the rows of, a failed store one whose rows a later pass stores twice.
  bool settled = false;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    // Set again inside the body, so that if the body is run more than once, no result of an undone
    // run is left.
    settled = false;
    if (auto fenced = CheckFence(tx)) return fenced;
    // Has to come before the settle statement, which ends the open status that kMinedIs asks for.
    // Example: hash A is sent, then B with higher fees, and A is mined. The row holds B, and this
    // puts A and its fees back, so the later lookups of outcome rows by `Txhash` use the hash that
    // is on the chain.
    if (mined) {
      sql::Value minedArgs[] = {std::string_view(mined->Txhash), std::string_view(mined->GasPrice),
                                TextOrNull(mined->MaxPriorityFee), id};
      if (auto moved = tx.Exec(kMinedIs, minedArgs); !moved) return moved.error();
    }
    auto res = tx.Exec(settle, args);
    if (!res) return res.error();
    // Somebody else settled the row first. This is no error: the transaction ends normally,
    // settled stays false, and the outcome rows are left to whoever closed the row.
    if (res->affectedRows != 1) return util::Error();
    // Runs when the row is closed but its outcome rows are not yet stored, so an error returned
    // here undoes the settling as well.
    if (settleHook_) {
      if (auto hooked = settleHook_()) return hooked;
    }
    if (auto stored = StoreOutcomeRowsIn(tx, rows)) return stored;
    settled = true;
    return util::Error();
  });
  if (err) return util::Fail(util::Join(ErrCantRecordOutgoing, err));
  return settled;
}

// For a row that is settled but lacks outcome rows, as SettledWithoutRows lists them. Returns true
// only when this call added at least one row; a repeated call adds nothing and returns false.
util::Result<bool> DBManager::RepairOutcomeRows(uint64_t id, const OutcomeRows& rows) {
  constexpr std::string_view kLockRow =
      "SELECT `Txhash`, `Status` FROM `outgoing_transactions` WHERE `id` = ? FOR UPDATE";
  bool stored = false;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    stored = false;
    if (auto fenced = CheckFence(tx)) return fenced;
    sql::Value idArg[] = {id};
    // Locked: two repairs of one row take turns, and the second finds the rows stored.
    auto row = tx.First(kLockRow, idArg);
    if (!row) return row.error();
    const std::string status = row->String(1);
    // Only these two statuses have outcome rows. For any other status, open ones included, the
    // call ends without an error and returns false.
    if (status != kOutgoingOk && status != kOutgoingFailed) return util::Error();
    int count = 0;
    if (auto e = StoreOutcomeRowsIn(tx, rows, &count)) return e;
    stored = count > 0;
    return util::Error();
  });
  if (err) return util::Fail(util::Join(ErrCantRecordOutgoing, err));
  return stored;
}

// The hashes come in the order they were stored, without those marked refused. An id without
// hashes gives an empty list, not an error.
util::Result<std::vector<OutgoingHash>> DBManager::OutgoingHashes(uint64_t id) {
  constexpr std::string_view kHashes =
      "SELECT `Txhash`, `GasPrice`, `MaxPriorityFee`, `Purpose` FROM "
      "`outgoing_transaction_hashes` WHERE `OutgoingId` = ? AND `Refused` = 0 ORDER BY `id`";
  sql::Value args[] = {id};
  auto rows = db->Query(kHashes, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<OutgoingHash> out;
  for (const auto& r : *rows)
    out.push_back({.Txhash = r.String(0),
                   .GasPrice = r.String(1),
                   .MaxPriorityFee = r.String(2),
                   .Purpose = r.String(3)});
  return out;
}

// The open row is read with FOR UPDATE, so a settle of the same row waits until the hash is
// committed, and a row settled before gets no further hash.
util::Error DBManager::AddOutgoingHash(uint64_t id, const OutgoingHash& h) {
  constexpr std::string_view kLockOpen =
      "SELECT `Status` FROM `outgoing_transactions` WHERE `id` = ? AND `Status` IN "
      "('pending','dropped') FOR UPDATE";
  const auto now = std::chrono::system_clock::now();
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    if (auto fenced = CheckFence(tx)) return fenced;
    sql::Value idArg[] = {id};
    auto open = tx.Query(kLockOpen, idArg);
    if (!open) return open.error();
    // The error carries ErrRecordNotFound inside ErrCantRecordOutgoing, so a caller can tell a row
    // that has been settled meanwhile from a failed write.
    if (open->empty()) return util::Join(ErrRecordNotFound, util::Errorf("row {} is not open", id));
    sql::Value args[] = {now,
                         now,
                         id,
                         std::string_view(h.Txhash),
                         std::string_view(h.GasPrice),
                         TextOrNull(h.MaxPriorityFee),
                         std::string_view(h.Purpose)};
    if (auto added = tx.Exec(kInsertHash, args); !added) return added.error();
    return util::Error();
  });
  if (err) return util::Join(ErrCantRecordOutgoing, err);
  return {};
}

// Makes h the row's current hash and fees. A dropped row becomes pending again and loses its error
// text. A settled row does not match and stays as it is, and the call still returns no error.
util::Error DBManager::MarkOutgoingSent(uint64_t id, const OutgoingHash& h, int64_t sentBlock) {
  constexpr std::string_view kSent =
      "UPDATE `outgoing_transactions` SET `Txhash` = ?, `GasPrice` = ?, `MaxPriorityFee` = ?, "
      "`SentBlock` = ?, `Status` = 'pending', `Error` = '', `updated_at` = ? WHERE `id` = ? AND "
      "`Status` IN ('pending','dropped')";
  sql::Value args[] = {std::string_view(h.Txhash),       std::string_view(h.GasPrice),
                       TextOrNull(h.MaxPriorityFee),     sentBlock,
                       std::chrono::system_clock::now(), id};
  if (auto res = db->Exec(kSent, args); !res) return util::Join(ErrCantRecordOutgoing, res.error());
  return {};
}

// The hash row is kept and only marked, which takes it out of OutgoingHashes. Adding the same hash
// again clears the mark through kInsertHash.
util::Error DBManager::MarkOutgoingHashRefused(std::string_view txhash) {
  constexpr std::string_view kRefused =
      "UPDATE `outgoing_transaction_hashes` SET `Refused` = 1, `updated_at` = ? WHERE `Txhash` = ?";
  sql::Value args[] = {std::chrono::system_clock::now(), txhash};
  if (auto res = db->Exec(kRefused, args); !res)
    return util::Join(ErrCantRecordOutgoing, res.error());
  return {};
}

// With onlyIfUnset the first block stored wins, otherwise the latest. Example: the row holds 100
// and the call brings 105; with true it stays 100, with false it becomes 105.
util::Error DBManager::SetOutgoingSentBlock(uint64_t id, int64_t sentBlock, bool onlyIfUnset) {
  constexpr std::string_view kSentBlock =
      "UPDATE `outgoing_transactions` SET `SentBlock` = ? WHERE `id` = ? AND `SentBlock` IS NULL";
  constexpr std::string_view kTried =
      "UPDATE `outgoing_transactions` SET `SentBlock` = ? WHERE `id` = ?";
  sql::Value args[] = {sentBlock, id};
  if (auto res = db->Exec(onlyIfUnset ? kSentBlock : kTried, args); !res)
    return util::Join(ErrCantRecordOutgoing, res.error());
  return {};
}

// The flag is summed up over the open rows by SummariseOpenOutgoing. `updated_at` is not moved by
// this.
util::Error DBManager::SetOutgoingAtCap(uint64_t id, bool atCap) {
  constexpr std::string_view kAtCap =
      "UPDATE `outgoing_transactions` SET `AtCap` = ? WHERE `id` = ?";
  sql::Value args[] = {atCap, id};
  if (auto res = db->Exec(kAtCap, args); !res)
    return util::Join(ErrCantRecordOutgoing, res.error());
  return {};
}

// The status has to be pending or dropped: the statement checks the row's old status, not the new
// one, and any other value would take the row out of the open set without its outcome rows being
// stored.
util::Error DBManager::MarkOutgoingOpen(uint64_t id, std::string_view status,
                                        std::string_view error) {
  const std::string cut = Cut(error, kErrorChars);
  sql::Value args[] = {status, std::string_view(cut), std::chrono::system_clock::now(), id};
  if (auto err = writeChecked(kReopen, args, nullptr))
    return util::Join(ErrCantRecordOutgoing, err);
  return {};
}

// Has no condition on the row's status, so a later answer replaces an earlier one. kSettleRefused
// sets both columns back to NULL when a refused transaction turns out to be mined.
util::Error DBManager::SetOutgoingAnswer(uint64_t id, int64_t status, std::string_view body) {
  sql::Value args[] = {status, body, std::chrono::system_clock::now(), id};
  if (auto err = writeChecked(kAnswer, args, nullptr))
    return util::Join(ErrCantRecordOutgoing, err);
  return {};
}

// Rows with `deleted_at` set are found as well, in line with the unique index, which covers them
// too. No match is an empty optional, kept apart from a failed read.
util::Result<std::optional<OutgoingTransaction>> DBManager::OutgoingByKey(std::string_view key) {
  const std::string stmt = "SELECT " + std::string(kColumns) +
                           " FROM `outgoing_transactions` WHERE `IdempotencyKey` = ? LIMIT 1";
  sql::Value args[] = {key};
  auto rows = db->Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  if (rows->empty()) return std::optional<OutgoingTransaction>();
  return std::optional(FromRow(rows->front()));
}

util::Result<std::optional<OutgoingTransaction>> DBManager::OutgoingById(uint64_t id) {
  const std::string stmt =
      "SELECT " + std::string(kColumns) + " FROM `outgoing_transactions` WHERE `id` = ? LIMIT 1";
  sql::Value args[] = {id};
  auto rows = db->Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  if (rows->empty()) return std::optional<OutgoingTransaction>();
  return std::optional(FromRow(rows->front()));
}

// Returns the oldest open row of this kind and sender. The kind has to match in full here, while
// FindOutgoing takes it as a prefix.
util::Result<std::optional<OutgoingTransaction>> DBManager::PendingOutgoing(std::string_view kind,
                                                                            std::string_view from) {
  const std::string stmt =
      "SELECT " + std::string(kColumns) +
      " FROM `outgoing_transactions` WHERE `Kind` = ? AND `FromAddress` = ? "
      "AND `Status` IN ('pending','dropped') AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  sql::Value args[] = {kind, from};
  auto rows = db->Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  if (rows->empty()) return std::optional<OutgoingTransaction>();
  return std::optional(FromRow(rows->front()));
}

// Returns the nonces held by open rows, and as next the one after the highest that a settled row
// used. Example: 5 is ok, 6 cancelled, 7 pending and 8 refused: open is {7} and next is 6 + 1 = 7.
// So next may itself be held, and a caller has to look at both. Without settled rows next is 0.
util::Result<WalletNonces> DBManager::OpenNonces(std::string_view from) {
  constexpr std::string_view kHeld =
      "SELECT DISTINCT `Nonce` FROM `outgoing_transactions` WHERE `FromAddress` = ? AND "
      "`Status` IN ('pending','dropped') AND `deleted_at` IS NULL";
  // A refused row's nonce was never used; every other settled row's was.
  constexpr std::string_view kUsed =
      "SELECT COALESCE(MAX(`Nonce`) + 1, 0) FROM `outgoing_transactions` WHERE `FromAddress` = ? "
      "AND `Status` IN ('ok','failed','cancelled','replaced')";
  sql::Value args[] = {from};
  auto rows = db->Query(kHeld, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  WalletNonces out;
  for (const auto& r : *rows) out.open.insert(r.Uint(0));
  // Read after the open nonces on purpose of order: a row that is settled between the two reads is
  // then already in open. The other way round, it could be missing from both.
  auto used = db->Query(kUsed, args);
  if (!used) return util::Fail(util::Join(ErrCantReadOutgoing, used.error()));
  if (!used->empty()) out.next = used->front().Uint(0);
  return out;
}

// The rows of a statement over the ledger whose one argument is its limit.
static util::Result<std::vector<OutgoingTransaction>> QueryOutgoing(sql::Pool& db,
                                                                    const std::string& stmt,
                                                                    size_t limit) {
  sql::Value args[] = {static_cast<uint64_t>(limit)};
  auto rows = db.Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<OutgoingTransaction> out;
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

// Oldest first, so when there are more open rows than limit, the ones left out are the newest.
util::Result<std::vector<OutgoingTransaction>> DBManager::OpenOutgoing(size_t limit) {
  const std::string stmt = "SELECT " + std::string(kColumns) +
                           " FROM `outgoing_transactions` WHERE `Status` IN ('pending','dropped') "
                           "AND `deleted_at` IS NULL ORDER BY `id` LIMIT ?";
  return QueryOutgoing(*db, stmt, limit);
}

// The time is compared with `created_at`, when the row was stored, not when it was refused, and a
// row stored exactly at since is included. Having two arguments, the statement can not go through
// QueryOutgoing.
util::Result<std::vector<OutgoingTransaction>> DBManager::RefusedOutgoingSince(
    std::chrono::system_clock::time_point since, size_t limit) {
  const std::string stmt = "SELECT " + std::string(kColumns) +
                           " FROM `outgoing_transactions` WHERE `Status` = 'refused' AND "
                           "`created_at` >= ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT ?";
  sql::Value args[] = {since, static_cast<uint64_t>(limit)};
  auto rows = db->Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<OutgoingTransaction> out;
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

// One row in any of the three tables is enough for true, so this does not say that the set is
// complete: a withdrawal stored without its cost gives 1 + 0 and true. SettledWithoutRows looks at
// each table by itself.
util::Result<bool> DBManager::OutcomeRowsStored(std::string_view txhash) {
  constexpr std::string_view kStored =
      "SELECT (SELECT COUNT(*) FROM `transfers` WHERE `Txhash` = ?) + (SELECT COUNT(*) FROM "
      "`withdrawals` WHERE `Txhash` = ?) + (SELECT COUNT(*) FROM `costs` WHERE `Txhash` = ?)";
  sql::Value args[] = {txhash, txhash, txhash};
  auto row = db->First(kStored, args);
  if (!row) return util::Fail(util::Join(ErrCantReadOutgoing, row.error()));
  return row->Int(0) > 0;
}

util::Result<std::vector<OutgoingTransaction>> DBManager::SettledWithoutRows(size_t limit) {
  // The rows OutcomeRowsOf makes: a withdrawal or a transfer, failed ones too, and the cost of
  // one that succeeded (a reverted deployment has none).
  const std::string stmt =
      "SELECT " + std::string(kColumns) +
      " FROM `outgoing_transactions` o WHERE `Status` IN ('ok','failed') AND `deleted_at` IS NULL "
      "AND ((`Kind` LIKE 'withdraw%' AND NOT EXISTS (SELECT 1 FROM `withdrawals` w WHERE "
      "w.`Txhash` = o.`Txhash`)) "
      "OR (`Kind` LIKE 'transfer%' AND NOT EXISTS (SELECT 1 FROM `transfers` t WHERE t.`Txhash` "
      "= o.`Txhash`)) "
      "OR (`Status` = 'ok' AND `CostMethod` IS NOT NULL AND `CostMethod` <> '' AND NOT EXISTS "
      "(SELECT 1 FROM `costs` c WHERE c.`Txhash` = o.`Txhash`))) "
      "ORDER BY `id` LIMIT ?";
  return QueryOutgoing(*db, stmt, limit);
}

// Gives each of the three outcome tables a unique index on `Txhash`, named for example
// uni_transfers_Txhash. An index that is there is skipped, so the call can be repeated. The first
// failed statement ends it, and indexes made before that stay.
util::Error DBManager::MakeOutcomeKeys() {
  for (const char* table : {"transfers", "withdrawals", "costs"}) {
    const std::string name = "uni_" + std::string(table) + "_Txhash";
    auto have = db->Query(
        "SELECT 1 FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? AND INDEX_NAME = ?",
        std::vector<sql::Value>{std::string_view(table), std::string_view(name)});
    if (!have) return have.error();
    if (!have->empty()) continue;
    // Looked up beforehand because CREATE UNIQUE INDEX fails on a table that holds duplicates, and
    // that error would keep the tables after it from getting theirs.
    auto twice = db->Query("SELECT `Txhash`, COUNT(*) FROM " + sql::QuoteIdent(table) +
                           " GROUP BY `Txhash` HAVING COUNT(*) > 1 LIMIT 1");
    if (!twice) return twice.error();
    if (!twice->empty()) {
      // Rows of money moved are never deleted or moved here: the operator sorts them out.
      serviceLogger::StdLog().Println(
          fmt::format("WARN: {} holds {} rows of transaction {}; it gets no unique index on "
                      "Txhash until only one is left",
                      table, twice->front().Int(1), twice->front().String(0)));
      // The remaining tables are still handled, and a later call tries this one again once the
      // duplicates are gone.
      continue;
    }
    if (auto err = db->ExecText("CREATE UNIQUE INDEX " + sql::QuoteIdent(name) + " ON " +
                                sql::QuoteIdent(table) + " (`Txhash`)"))
      return err;
  }
  return {};
}

// Newest first, unlike OpenOutgoing, so the limit cuts off the oldest rows. openOnly only chooses
// between fixed texts; no value from the caller gets into the statement.
util::Result<std::vector<OutgoingTransaction>> DBManager::ListOutgoing(bool openOnly,
                                                                       size_t limit) {
  const std::string stmt = "SELECT " + std::string(kColumns) +
                           " FROM `outgoing_transactions` WHERE " +
                           (openOnly ? "`Status` IN ('pending','dropped') AND " : "") +
                           "`deleted_at` IS NULL ORDER BY `id` DESC LIMIT ?";
  return QueryOutgoing(*db, stmt, limit);
}

// Without open rows this still gets one row: the count is 0, the MIN is NULL and leaves
// OldestCreatedAt empty, and COALESCE turns the NULL sum of `AtCap` into 0.
util::Result<OpenOutgoingSummary> DBManager::SummariseOpenOutgoing() {
  constexpr std::string_view kOpen =
      "SELECT COUNT(*), MIN(`created_at`), COALESCE(SUM(`AtCap`), 0) FROM "
      "`outgoing_transactions` WHERE `Status` IN ('pending','dropped') AND `deleted_at` IS NULL";
  auto row = db->First(kOpen);
  if (!row) return util::Fail(util::Join(ErrCantReadOutgoing, row.error()));
  return OpenOutgoingSummary{
      .Count = row->Int(0), .AtCap = row->Int(2), .OldestCreatedAt = row->TimeAt(1)};
}

util::Result<std::vector<OutgoingTransaction>> DBManager::FindOutgoing(const PaymentQuery& q) {
  Listing l;
  l.Prefix("Kind", q.Kind)
      .Equal("Service", q.Service)
      .Equal("Txhash", q.Txhash)
      .Equal("ContractAddress", q.ContractAddress)
      .StoredBetween(q.Since, q.Until);
  // "open" is not a stored status but stands for the two open ones. Any other text is compared as
  // it is, and an empty one adds no condition, so rows of every status are listed.
  if (q.Status == "open")
    l.Where("`Status` IN ('pending','dropped')");
  else
    l.Equal("Status", q.Status);
  // Has to be built before Args is read, since the page's limit is a bound value too. The values
  // borrow texts held by l, which therefore has to live until the query has run.
  const std::string stmt = l.Statement(kColumns, "outgoing_transactions", q.page);
  auto rows = db->Query(stmt, l.Args());
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<OutgoingTransaction> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace db
