// transfers and withdrawals: one row per payment the system sent, from the checkout wallet (a
// transfer) or from a Banking contract (a withdrawal). The two tables share their columns; a
// withdrawal's row also keeps whether the chain carried it out.
#include "db/schema.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace db {

namespace {

// The columns a payment row of either table fills, after created_at and updated_at.
sql::Table PaymentTable(std::string name, bool keepsOutcome) {
  std::vector<sql::Column> own = {
      {.name = "CallAddress", .type = "varchar(64)"},
      {.name = "ToAddress", .type = "varchar(64)"},
      {.name = "TokenType", .type = "varchar(32)"},
      {.name = "Value", .type = "varchar(128)"},
      {.name = "Txhash", .type = "varchar(128)"},
      {.name = "ContractAddress", .type = "varchar(64)"},
      {.name = "Status", .type = "varchar(128)"},
      {.name = "GasFee", .type = "varchar(128)"},
  };
  if (keepsOutcome) {
    // Pending is never set: a row is stored once the chain has answered.
    own.push_back({.name = "Pending", .type = "boolean"});
    own.push_back({.name = "Successed", .type = "boolean"});
  }
  return WithCommonColumns(std::move(name), std::move(own));
}

// INSERT of every column of the table but id and deleted_at, in the table's order.
std::string InsertStatement(const sql::Table& table) {
  std::string names;
  std::string marks;
  for (const auto& c : table.columns) {
    if (c.name == "id" || c.name == "deleted_at") continue;
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += "`" + c.name + "`";
    marks += '?';
  }
  return "INSERT INTO `" + table.name + "` (" + names + ") VALUES (" + marks + ")";
}

}  // namespace

const sql::Table& TransfersTable() {
  static const sql::Table t = PaymentTable("transfers", false);
  return t;
}

const sql::Table& WithdrawalsTable() {
  static const sql::Table t = PaymentTable("withdrawals", true);
  return t;
}

namespace {

// The values of InsertStatement for the row, stored at now.
template <bool KeepsOutcome>
std::vector<sql::Value> PaymentArgs(const PaymentRow<KeepsOutcome>& row) {
  auto now = std::chrono::system_clock::now();
  std::vector<sql::Value> args = {now,
                                  now,
                                  std::string_view(row.CallAddress),
                                  std::string_view(row.ToAddress),
                                  std::string_view(row.TokenType),
                                  std::string_view(row.Value),
                                  std::string_view(row.Txhash),
                                  std::string_view(row.ContractAddress),
                                  std::string_view(row.Status),
                                  std::string_view(row.GasFee)};
  if constexpr (KeepsOutcome) {
    args.emplace_back(false);  // Pending
    args.emplace_back(row.Successed);
  }
  return args;
}

}  // namespace

template <bool KeepsOutcome>
util::Error DBManager::InsertPayment(const sql::Table& table, const PaymentRow<KeepsOutcome>& row) {
  const std::string insert = InsertStatement(table);
  std::unique_lock lk(lock);
  const std::vector<sql::Value> args = PaymentArgs(row);
  // Transfers have no error value of their own; they share the withdrawal one.
  if (auto err = writeChecked(insert, args, nullptr))
    return util::Join(ErrCantCreateWithdrawal, err);
  return {};
}

util::Error DBManager::StoreOutcomeRowsIn(sql::Tx& tx, const OutcomeRows& rows, int* stored) {
  // A row of the transaction a table holds already (stored apart by an earlier version, which
  // may have stopped between two of them) is kept; only the missing ones are stored.
  auto missing = [&](std::string_view table, std::string_view hash) -> util::Result<bool> {
    sql::Value args[] = {hash};
    auto found =
        tx.Query("SELECT 1 FROM " + sql::QuoteIdent(table) + " WHERE `Txhash` = ? LIMIT 1", args);
    if (!found) return util::Fail(found.error());
    return found->empty();
  };
  auto count = [&] {
    if (stored) ++*stored;
  };
  if (rows.withdrawal) {
    auto need = missing("withdrawals", rows.withdrawal->Txhash);
    if (!need) return util::Join(ErrCantCreateWithdrawal, need.error());
    if (*need) {
      if (auto res = tx.Exec(InsertStatement(WithdrawalsTable()), PaymentArgs(*rows.withdrawal));
          !res)
        return util::Join(ErrCantCreateWithdrawal, res.error());
      count();
    }
  }
  if (rows.transfer) {
    auto need = missing("transfers", rows.transfer->Txhash);
    if (!need) return util::Join(ErrCantCreateWithdrawal, need.error());
    if (*need) {
      if (auto res = tx.Exec(InsertStatement(TransfersTable()), PaymentArgs(*rows.transfer)); !res)
        return util::Join(ErrCantCreateWithdrawal, res.error());
      count();
    }
  }
  if (rows.cost) {
    auto need = missing("costs", rows.cost->Txhash);
    if (!need) return util::Join(ErrCantCreateDeposition, need.error());
    if (*need) {
      auto now = std::chrono::system_clock::now();
      sql::Value args[] = {now, now, std::string_view(rows.cost->Method),
                           std::string_view(rows.cost->Txhash),
                           std::string_view(rows.cost->GasFee)};
      if (auto res = tx.Exec(
              "INSERT INTO `costs` (`created_at`,`updated_at`,`Method`,`Txhash`,`GasFee`) VALUES "
              "(?,?,?,?,?)",
              args);
          !res)
        return util::Join(ErrCantCreateDeposition, res.error());
      count();
    }
  }
  if (rows.payout) {
    // One per ledger row: a second settling of the same row (none is possible while settling is
    // conditional) would leave the first.
    auto now = std::chrono::system_clock::now();
    sql::Value args[] = {now, now, rows.payout->OutgoingId, std::string_view(rows.payout->Members),
                         now};
    if (auto res =
            tx.Exec("INSERT IGNORE INTO `payout_callbacks` (`created_at`,`updated_at`,`OutgoingId`,"
                    "`Members`,`Delivered`,`Attempts`,`NextAttempt`) VALUES (?,?,?,?,0,0,?)",
                    args);
        !res)
      return util::Join(ErrCantUpdateCallback, res.error());
  }
  return {};
}

util::Error DBManager::CreateTransferRecord(const Transfer& transfer) {
  return InsertPayment(TransfersTable(), transfer);
}

util::Error DBManager::CreateWithdrawRecord(const Withdrawal& withdrawal) {
  return InsertPayment(WithdrawalsTable(), withdrawal);
}

}  // namespace db
