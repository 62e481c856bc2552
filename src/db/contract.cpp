// contracts: one row per deployed Banking contract (serving contract).
#include "db/schema.hpp"
#include "sql/cluster.hpp"

#include <fmt/format.h>

#include <mutex>

namespace db {

// Defines the contracts table and the statements that store a deployed contract, look it up by
// service name, list the serving ones and save scan progress. The reads share one column list, and
// FromRow turns their rows into Contract records. Creation and progress saves are both held behind
// the lease: the first through writeChecked, the second through CheckFence inside its own
// transaction. Each operation joins its own error with the underlying cause, so callers see both.
const sql::Table& ContractsTable() {
  static const sql::Table t = WithCommonColumns(
      "contracts",
      {
          {.name = "ContractAddress", .type = "varchar(64)", .unique = true},
          {.name = "ServiceName",
           .type = fmt::format("varchar({})", kServiceNameChars),
           .unique = true},
          {.name = "Description", .type = fmt::format("varchar({})", kDescriptionChars)},
          {.name = "Creator", .type = "varchar(128)"},
          {.name = "Status", .type = "varchar(256)"},
          {.name = "SyncedBlockNumber", .type = "varchar(128)"},
          {.name = "ServiceAlive", .type = "boolean"},
          {.name = "SyncedBlockHash", .type = "varchar(66)"},
      });
  return t;
}

namespace {

// The nine placeholders are filled by position from args in CreateContract, so the two must change
// together. SyncedBlockHash is not among the columns, so a new row starts without a hash.
constexpr std::string_view kInsert =
    "INSERT INTO `contracts` (`created_at`,`updated_at`,`ContractAddress`,`ServiceName`,"
    "`Description`,`Creator`,`Status`,`SyncedBlockNumber`,`ServiceAlive`) "
    "VALUES (?,?,?,?,?,?,?,?,?)";
// FromRow reads these columns by index, from 0 for id to 6 for SyncedBlockHash; inserting or
// reordering one here shifts what it reads.
constexpr std::string_view kColumns =
    "SELECT `id`,`ContractAddress`,`ServiceName`,`Description`,`Status`,`SyncedBlockNumber`,"
    "`SyncedBlockHash` FROM `contracts` ";
// A key given as the empty text adds no condition: the first row of all is taken.
const std::string kByServiceName =
    std::string(kColumns) +
    "WHERE `ServiceName` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
const std::string kFirst =
    std::string(kColumns) + "WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
const std::string kServing =
    std::string(kColumns) + "WHERE `ServiceAlive` = ? AND `deleted_at` IS NULL";
// Selects just the id, since the save addresses the row by it; FOR UPDATE keeps the row locked
// until the transaction ends.
const std::string kByAddressForUpdate =
    "SELECT `id` FROM `contracts` WHERE `ContractAddress` = ? AND `deleted_at` IS NULL ORDER BY "
    "`id` "
    "LIMIT 1 FOR UPDATE";
const std::string kFirstForUpdate =
    "SELECT `id` FROM `contracts` WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1 FOR UPDATE";
constexpr std::string_view kSaveNumber =
    "UPDATE `contracts` SET `SyncedBlockNumber` = ?, `SyncedBlockHash` = ?, `updated_at` = ? "
    "WHERE `id` = ?";

util::Result<Contract> FromRow(const sql::Row& r) {
  auto num = ParseNumber(r.String(5));
  // A stored number that does not parse fails the whole row, instead of passing for a contract
  // without progress.
  if (!num) return util::Fail(util::Join(ErrNoServingContract, ErrSyncedBlockNumberNotBigint));
  return Contract{.Address = r.String(1),
                  .ServiceName = r.String(2),
                  .Description = r.String(3),
                  .Status = r.String(4),
                  .SyncedBlockNumber = std::move(num),
                  .SyncedBlockHash = r.IsNull(6) ? std::string() : r.String(6)};
}

}  // namespace

util::Error DBManager::CreateContract(const Contract& contract) {
  std::unique_lock lk(lock);
  auto now = std::chrono::system_clock::now();
  // Kept in a named local because args holds a view of its text, which must stay alive until the
  // write is done.
  std::string number = NumberText(contract.SyncedBlockNumber);
  sql::Value args[] = {now,
                       now,
                       std::string_view(contract.Address),
                       std::string_view(contract.ServiceName),
                       std::string_view(contract.Description),
                       std::string_view(mainWallet),
                       std::string_view(contract.Status),
                       std::string_view(number),
                       true};
  // A deployment's row: behind the lease like every write that the active instance alone makes.
  if (auto err = writeChecked(kInsert, args, nullptr))
    return util::Join(ErrCantCreateContract, err);
  return {};
}

util::Result<Contract> DBManager::GetContract(std::string_view serviceName) {
  std::shared_lock lk(lock);
  sql::Value args[] = {serviceName};
  // With live rows 3 and 7, an empty name returns row 3, whatever its service is called.
  auto row = serviceName.empty() ? db->First(kFirst) : db->First(kByServiceName, args);
  if (!row) return util::Fail(util::Join(ErrNoServingContract, row.error()));
  return FromRow(*row);
}

util::Result<std::vector<Contract>> DBManager::DumpServingContract() {
  sql::Value args[] = {true};
  auto rows = db->Query(kServing, args);
  if (!rows) return util::Fail(util::Join(ErrCantDumpServingContract, rows.error()));
  std::vector<Contract> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto c = FromRow(r);
    // One unreadable row fails the whole dump, and the contracts collected so far are discarded.
    if (!c) return util::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

util::Error DBManager::UpdateServingContractBlockNum(std::string_view address,
                                                     const std::optional<BigInt>& num,
                                                     std::string_view hash) {
  // No manager lock: the lookup and the save share one transaction, with the row locked
  // in between, so a concurrent writer cannot slip in (on a cluster, a writer on another node
  // makes the commit fail with a conflict instead, and it runs again).
  std::string number = NumberText(num);
  // An empty hash overwrites the column with NULL, so the hash of an earlier block cannot remain
  // beside the new number. FromRow reads NULL back as empty.
  const sql::Value hashValue = hash.empty() ? sql::Value(nullptr) : sql::Value(hash);
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    // Checked first and in the same transaction as the save, so an instance that lost the lease
    // changes nothing.
    if (auto fenced = CheckFence(tx)) return fenced;
    sql::Value key[] = {address};
    auto row = address.empty() ? tx.First(kFirstForUpdate) : tx.First(kByAddressForUpdate, key);
    // No matching row is an error that ends the transaction, not a silent update of zero rows.
    if (!row) return row.error();
    sql::Value args[] = {std::string_view(number), hashValue, std::chrono::system_clock::now(),
                         row->Uint(0)};
    auto res = tx.Exec(kSaveNumber, args);
    return res ? util::Error() : res.error();
  });
  if (err) return util::Join(ErrCantUpdateServingContract, err);
  return {};
}

}  // namespace db
