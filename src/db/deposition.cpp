// depositions: one row per recorded deposit; the unique Txhash is the final guard against
// recording one deposit twice.
#include "db/schema.hpp"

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
                     });
  return t;
}

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO `depositions` (`created_at`,`updated_at`,`FromAddress`,`UserAccount`,`TokenType`,"
    "`Value`,`Txhash`,`ContractAddress`) VALUES (?,?,?,?,?,?,?,?)";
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
                       std::string_view(d.ContractAddress)};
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

}  // namespace db
