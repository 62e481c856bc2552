// endpoints: one row per chain node endpoint.
#include "db/schema.hpp"

#include <mutex>

namespace db {

// Keeps the node endpoints in one table: a URL is inserted as alive, the alive ones are read out
// as a list, and a Status and Alive flag are written back to the row of a URL. The three methods
// hold the same lock for their whole body, so on one DBManager the read of a dump and its updates
// row by row do not mix with a create or an update. The lookups skip rows with `deleted_at` set,
// and saves go by the id they found.
const sql::Table& EndpointsTable() {
  static const sql::Table t =
      WithCommonColumns("endpoints", {
                                         {.name = "URL", .type = "varchar(512)", .unique = true},
                                         {.name = "Status", .type = "varchar(256)"},
                                         {.name = "Alive", .type = "boolean"},
                                         {.name = "Occupied", .type = "boolean"},
                                     });
  return t;
}

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO `endpoints` (`created_at`,`updated_at`,`URL`,`Status`,`Alive`,`Occupied`) "
    "VALUES (?,?,?,?,?,?)";
constexpr std::string_view kAlive =
    "SELECT `id`,`URL`,`Status` FROM `endpoints` WHERE `Alive` = ? AND `deleted_at` IS NULL";
constexpr std::string_view kByURL =
    "SELECT `id` FROM `endpoints` WHERE `URL` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
constexpr std::string_view kFirst =
    "SELECT `id` FROM `endpoints` WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
constexpr std::string_view kSave =
    "UPDATE `endpoints` SET `Status` = ?, `Alive` = ?, `updated_at` = ? WHERE `id` = ?";
constexpr std::string_view kInitialization = "Initialization";

}  // namespace

util::Error DBManager::CreateEthEndpoint(const EthEndpoint& ethEndpoint) {
  std::unique_lock lk(lock);
  auto now = std::chrono::system_clock::now();
  // Alive and Occupied are fixed here, whatever the argument holds.
  sql::Value args[] = {
      now,  now,  std::string_view(ethEndpoint.URL), std::string_view(ethEndpoint.Status),
      true, false};
  if (auto err = writeChecked(kInsert, args, nullptr))
    return util::Join(ErrCantCreateEndpoint, err);
  return {};
}

util::Result<std::vector<EthEndpoint>> DBManager::DumpEthEndpoint() {
  std::unique_lock lk(lock);
  sql::Value alive[] = {true};
  auto rows = db->Query(kAlive, alive);
  if (!rows) return util::Fail(util::Join(ErrCantDumpEndpoint, rows.error()));
  std::vector<EthEndpoint> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The caller gets the Status as it was read; the save below resets the stored one.
    out.push_back(
        EthEndpoint{.URL = r.String(1), .Status = r.String(2), .Alive = true, .Occupied = false});
    sql::Value args[] = {kInitialization, true, std::chrono::system_clock::now(), r.Uint(0)};
    // A failed save is only logged: the endpoint stays in the list.
    if (writeChecked(kSave, args, nullptr)) StdLogPrintln("ERROR:cannot save endpoint status");
  }
  return out;
}

util::Error DBManager::UpdateEthEndpoint(const EthEndpoint& endpoint) {
  std::unique_lock lk(lock);
  sql::Value key[] = {std::string_view(endpoint.URL)};
  // An empty URL selects the row with the lowest id.
  auto row = endpoint.URL.empty() ? db->First(kFirst) : db->First(kByURL, key);
  if (!row) return util::Join(ErrCantUpdateEndpoint, row.error());
  sql::Value args[] = {std::string_view(endpoint.Status), endpoint.Alive,
                       std::chrono::system_clock::now(), row->Uint(0)};
  if (auto err = writeChecked(kSave, args, nullptr)) return util::Join(ErrCantUpdateEndpoint, err);
  return {};
}

}  // namespace db
