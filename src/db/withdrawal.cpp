// withdrawals: one row per withdrawal the system sent.
#include "db/schema.hpp"

#include <mutex>

namespace db {

// The first eight columns carry the same names as those of transfers. ListPayments selects them
// from both tables with one column list, so renaming one here alone breaks the listing of
// withdrawals. `Successed` is the extra column it reads for this table.
const sql::Table& WithdrawalsTable() {
  static const sql::Table t =
      WithCommonColumns("withdrawals", {
                                           {.name = "CallAddress", .type = "varchar(64)"},
                                           {.name = "ToAddress", .type = "varchar(64)"},
                                           {.name = "TokenType", .type = "varchar(32)"},
                                           {.name = "Value", .type = "varchar(128)"},
                                           {.name = "Txhash", .type = "varchar(128)"},
                                           {.name = "ContractAddress", .type = "varchar(64)"},
                                           {.name = "Status", .type = "varchar(128)"},
                                           {.name = "GasFee", .type = "varchar(128)"},
                                           {.name = "Pending", .type = "boolean"},
                                           {.name = "Successed", .type = "boolean"},
                                       });
  return t;
}

namespace {

// Twelve columns and twelve placeholders, matched by position with the arguments of
// CreateWithdrawRecord.
constexpr std::string_view kInsert =
    "INSERT INTO `withdrawals` "
    "(`created_at`,`updated_at`,`CallAddress`,`ToAddress`,`TokenType`,`Value`,"
    "`Txhash`,`ContractAddress`,`Status`,`GasFee`,`Pending`,`Successed`) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// Stores one finished record under the manager's lock. Nothing checks for an earlier row with the
// same hash, so a caller that repeats the call after a success stores the withdrawal twice.
util::Error DBManager::CreateWithdrawRecord(const Withdrawal& w) {
  std::unique_lock lk(lock);
  auto now = std::chrono::system_clock::now();
  // `Pending` is written as false for each row, while `Successed` comes from the caller and is the
  // outcome ListWithdrawals later reports. The texts are views into w and must outlive the Exec
  // call.
  sql::Value args[] = {now,
                       now,
                       std::string_view(w.CallAddress),
                       std::string_view(w.ToAddress),
                       std::string_view(w.TokenType),
                       std::string_view(w.Value),
                       std::string_view(w.Txhash),
                       std::string_view(w.ContractAddress),
                       std::string_view(w.Status),
                       std::string_view(w.GasFee),
                       false,
                       w.Successed};
  if (auto res = db->Exec(kInsert, args); !res)
    return util::Join(ErrCantCreateWithdrawal, res.error());
  return {};
}

}  // namespace db
