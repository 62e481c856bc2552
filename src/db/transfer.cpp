// transfers: one row per transfer paid from the checkout wallet.
#include "db/schema.hpp"

#include <mutex>

namespace db {

// Built on the first call and shared afterwards. `Value` and `GasFee` are text, so no numeric
// column's range or rounding alters an amount. There is no outcome column, which is why
// ListTransfers passes false for keepsOutcome.
const sql::Table& TransfersTable() {
  static const sql::Table t =
      WithCommonColumns("transfers", {
                                         {.name = "CallAddress", .type = "varchar(64)"},
                                         {.name = "ToAddress", .type = "varchar(64)"},
                                         {.name = "TokenType", .type = "varchar(32)"},
                                         {.name = "Value", .type = "varchar(128)"},
                                         {.name = "Txhash", .type = "varchar(128)"},
                                         {.name = "ContractAddress", .type = "varchar(64)"},
                                         {.name = "Status", .type = "varchar(128)"},
                                         {.name = "GasFee", .type = "varchar(128)"},
                                     });
  return t;
}

namespace {

// Ten columns and ten placeholders; the arguments in CreateTransferRecord follow this order and
// must change with it.
constexpr std::string_view kInsert =
    "INSERT INTO `transfers` "
    "(`created_at`,`updated_at`,`CallAddress`,`ToAddress`,`TokenType`,`Value`,"
    "`Txhash`,`ContractAddress`,`Status`,`GasFee`) VALUES (?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// Adds a row on each call: `Txhash` is not declared unique and is not looked up first, so
// recording the same transfer twice gives two rows.
util::Error DBManager::CreateTransferRecord(const Transfer& t) {
  std::unique_lock lk(lock);
  // Read once, so both time columns of a new row hold the same moment.
  auto now = std::chrono::system_clock::now();
  // The text arguments are views into t, which has to stay unchanged until Exec returns.
  sql::Value args[] = {now,
                       now,
                       std::string_view(t.CallAddress),
                       std::string_view(t.ToAddress),
                       std::string_view(t.TokenType),
                       std::string_view(t.Value),
                       std::string_view(t.Txhash),
                       std::string_view(t.ContractAddress),
                       std::string_view(t.Status),
                       std::string_view(t.GasFee)};
  // Transfers have no error value of their own; they share the withdrawal one.
  if (auto res = db->Exec(kInsert, args); !res)
    return util::Join(ErrCantCreateWithdrawal, res.error());
  return {};
}

}  // namespace db
