// costs: one row per transaction whose gas the system paid.
#include "db/schema.hpp"

#include <mutex>

namespace db {

const sql::Table& CostsTable() {
  static const sql::Table t =
      WithCommonColumns("costs", {
                                     {.name = "Method", .type = "varchar(64)"},
                                     {.name = "Txhash", .type = "varchar(128)"},
                                     {.name = "GasFee", .type = "varchar(128)"},
                                 });
  return t;
}

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO `costs` (`created_at`,`updated_at`,`Method`,`Txhash`,`GasFee`) VALUES (?,?,?,?,?)";

}  // namespace

util::Error DBManager::CreateCostRecord(const Cost& c) {
  std::unique_lock lk(lock);
  auto now = std::chrono::system_clock::now();
  sql::Value args[] = {now, now, std::string_view(c.Method), std::string_view(c.Txhash),
                       std::string_view(c.GasFee)};
  // Costs have no error value of their own; they share the deposit one.
  if (auto err = writeChecked(kInsert, args, nullptr))
    return util::Join(ErrCantCreateDeposition, err);
  return {};
}

}  // namespace db
