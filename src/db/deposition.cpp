// depositions: one row per recorded deposit; the unique Txhash is the final guard against
// recording one deposit twice.
#include "db/schema.hpp"

#include <algorithm>
#include <mutex>

namespace db {

const sql::Table& DepositionsTable() {
  static const sql::Table t = WithCommonColumns(
      "depositions", {
                         {.name = "FromAddress", .type = "varchar(64)"},
                         {.name = "UserAccount", .type = "mediumtext"},
                         {.name = "TokenType", .type = "varchar(32)"},
                         {.name = "Value", .type = "varchar(128)"},
                         {.name = "Txhash", .type = "varchar(128)", .unique = true},
                         {.name = "ContractAddress", .type = "varchar(64)"},
                         // Delivery of the deposit's callback. Rows stored before these columns
                         // existed were called back once when they were stored: delivered.
                         {.name = "CallbackDelivered",
                          .type = "boolean",
                          .nullable = false,
                          .defaultValue = "1"},
                         {.name = "CallbackAttempts",
                          .type = "int",
                          .nullable = false,
                          .defaultValue = "0"},
                         {.name = "CallbackNextAt", .type = "datetime(3)", .indexed = true},
                         {.name = "CallbackError", .type = "varchar(255)"},
                         // The block the deposit was found in, to tell after a reorganisation
                         // whether the chain still has it (NULL: not known).
                         {.name = "BlockNumber", .type = "bigint", .indexed = true},
                         {.name = "BlockHash", .type = "varchar(66)"},
                     });
  return t;
}

namespace {

// A new deposit's callback is due at once.
constexpr std::string_view kInsert =
    "INSERT INTO `depositions` (`created_at`,`updated_at`,`FromAddress`,`UserAccount`,`TokenType`,"
    "`Value`,`Txhash`,`ContractAddress`,`CallbackDelivered`,`CallbackNextAt`,`BlockNumber`,"
    "`BlockHash`) VALUES (?,?,?,?,?,?,?,?,0,?,?,?)";
constexpr std::string_view kInBlocks =
    "SELECT `FromAddress`,`UserAccount`,`TokenType`,`Value`,`Txhash`,`ContractAddress`,"
    "`BlockNumber`,`BlockHash` FROM `depositions` WHERE `ContractAddress` = ? AND `BlockNumber` "
    "BETWEEN ? AND ? AND `BlockHash` IS NOT NULL AND `deleted_at` IS NULL ORDER BY `BlockNumber`, "
    "`id` LIMIT ?";
constexpr std::string_view kDueCallbacks =
    "SELECT `FromAddress`,`UserAccount`,`TokenType`,`Value`,`Txhash`,`ContractAddress`,"
    "`CallbackAttempts`,`created_at` FROM `depositions` WHERE `CallbackDelivered` = 0 AND "
    "`CallbackNextAt` <= ? AND `deleted_at` IS NULL ORDER BY `CallbackNextAt`, `id` LIMIT ?";
// Followed by "(?,?,...)", one mark per hash.
constexpr std::string_view kDelivered =
    "UPDATE `depositions` SET `CallbackDelivered` = 1, `CallbackNextAt` = NULL, `CallbackError` = "
    "NULL, `CallbackAttempts` = `CallbackAttempts` + 1, `updated_at` = ? WHERE `Txhash` IN ";
constexpr std::string_view kFailed =
    "UPDATE `depositions` SET `CallbackAttempts` = `CallbackAttempts` + 1, `CallbackNextAt` = ?, "
    "`CallbackError` = ?, `updated_at` = ? WHERE `Txhash` = ? AND `CallbackDelivered` = 0";
constexpr std::string_view kUndelivered =
    "SELECT COUNT(*), COALESCE(SUM(`CallbackNextAt` IS NULL), 0) FROM `depositions` WHERE "
    "`CallbackDelivered` = 0 AND `deleted_at` IS NULL";
constexpr std::string_view kByTxhash =
    "SELECT `id` FROM `depositions` WHERE `Txhash` = ? AND `deleted_at` IS NULL ORDER BY `id` "
    "LIMIT 1";
constexpr std::string_view kFirst =
    "SELECT `id` FROM `depositions` WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1";

}  // namespace

util::Error DBManager::InsertDeposition(const Deposition& d) {
  auto now = std::chrono::system_clock::now();
  sql::Value args[] = {now,
                       now,
                       std::string_view(d.FromAddress),
                       std::string_view(d.UserAccount),
                       std::string_view(d.TokenType),
                       std::string_view(d.Value),
                       std::string_view(d.Txhash),
                       std::string_view(d.ContractAddress),
                       now,
                       d.BlockNumber ? sql::Value(*d.BlockNumber) : sql::Value(nullptr),
                       d.BlockHash.empty() ? sql::Value(nullptr)
                                           : sql::Value(std::string_view(d.BlockHash))};
  if (auto res = db->Exec(kInsert, args); !res)
    return util::Join(ErrCantCreateDeposition, res.error());
  return {};
}

// true: found; false: no row; error: the lookup failed.
util::Result<bool> DBManager::FindDeposition(std::string_view txhash) {
  sql::Value key[] = {txhash};
  auto row = txhash.empty() ? db->First(kFirst) : db->First(kByTxhash, key);
  if (row) return true;
  if (row.error() == sql::ErrRecordNotFound) return false;
  return util::Fail(row.error());
}

util::Error DBManager::CreateDepositRecord(const Deposition& deposition) {
  std::unique_lock lk(lock);
  return InsertDeposition(deposition);
}

util::Result<bool> DBManager::CheckDepositRecord(std::string_view txhash) {
  std::unique_lock lk(lock);
  return FindDeposition(txhash);
}

util::Error DBManager::CheckCreateDepositRecord(const Deposition& deposition) {
  std::unique_lock lk(lock);
  auto found = FindDeposition(deposition.Txhash);
  if (!found) return util::Join(ErrCantCreateDeposition, found.error());
  if (*found) return {};
  return InsertDeposition(deposition);
}

util::Result<std::vector<Deposition>> DBManager::DepositsInBlocks(std::string_view contractAddress,
                                                                  int64_t from, int64_t to,
                                                                  size_t limit) {
  sql::Value args[] = {contractAddress, from, to, static_cast<uint64_t>(limit)};
  auto rows = db->Query(kInBlocks, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<Deposition> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(Deposition{.FromAddress = r.String(0),
                             .UserAccount = r.String(1),
                             .TokenType = r.String(2),
                             .Value = r.String(3),
                             .Txhash = r.String(4),
                             .ContractAddress = r.String(5),
                             .BlockNumber = r.Int(6),
                             .BlockHash = r.String(7)});
  return out;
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
    out.push_back(PendingCallback{.Row = {.FromAddress = r.String(0),
                                          .UserAccount = r.String(1),
                                          .TokenType = r.String(2),
                                          .Value = r.String(3),
                                          .Txhash = r.String(4),
                                          .ContractAddress = r.String(5)},
                                  .Attempts = r.Int(6),
                                  .CreatedAt = r.TimeAt(7).value_or(now)});
  }
  return out;
}

util::Error DBManager::MarkCallbacksDelivered(const std::vector<std::string>& txhashes) {
  // Bounded batches keep the number of distinct prepared statements small.
  constexpr size_t kBatch = 32;
  for (size_t i = 0; i < txhashes.size(); i += kBatch) {
    const size_t n = std::min(kBatch, txhashes.size() - i);
    std::string stmt(kDelivered);
    stmt += "(?";
    for (size_t k = 1; k < n; ++k) stmt += ",?";
    stmt += ")";
    std::vector<sql::Value> args;
    args.reserve(n + 1);
    args.push_back(std::chrono::system_clock::now());
    for (size_t k = 0; k < n; ++k) args.push_back(std::string_view(txhashes[i + k]));
    if (auto res = db->Exec(stmt, args); !res)
      return util::Join(ErrCantUpdateCallback, res.error());
  }
  return {};
}

util::Error DBManager::MarkCallbackDelivered(std::string_view txhash) {
  return MarkCallbacksDelivered({std::string(txhash)});
}

util::Error DBManager::MarkCallbackFailed(std::string_view txhash,
                                          std::optional<sql::Time> nextAttempt,
                                          std::string_view error) {
  const std::string_view cut = error.substr(0, 255);
  sql::Value next = nextAttempt ? sql::Value(*nextAttempt) : sql::Value(nullptr);
  sql::Value args[] = {next, cut, std::chrono::system_clock::now(), txhash};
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
