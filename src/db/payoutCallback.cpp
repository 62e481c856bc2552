// payout_callbacks: the callbacks of withdrawals' and transfers' outcomes. A row is stored in the
// transaction that settles its ledger row (StoreOutcomeRowsIn), so an outcome is called back once
// whoever settles it, and its delivery state lives here rather than in the ledger.
#include "db/schema.hpp"
#include "sql/cluster.hpp"

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

namespace db {

const sql::Table& PayoutCallbacksTable() {
  static const sql::Table t = WithCommonColumns(
      "payout_callbacks",
      {
          {.name = "OutgoingId", .type = "bigint unsigned", .nullable = false, .unique = true},
          {.name = "Members", .type = "mediumtext", .nullable = false},
          {.name = "Delivered",
           .type = "boolean",
           .nullable = false,
           .indexed = true,
           .defaultValue = "0"},
          {.name = "Attempts", .type = "bigint", .nullable = false, .defaultValue = "0"},
          {.name = "NextAttempt", .type = "datetime(3)", .indexed = true},
          {.name = "LastError", .type = "varchar(255)"},
          {.name = "DeliveredAt", .type = "datetime(3)"},
      });
  return t;
}

namespace {

constexpr std::string_view kColumns =
    "`id`,`OutgoingId`,`Members`,`Delivered`,`Attempts`,`NextAttempt`,`LastError`,"
    "`DeliveredAt`,`created_at`";

PayoutCallback FromRow(const sql::Row& r) {
  return PayoutCallback{.Id = r.Uint(0),
                        .OutgoingId = r.Uint(1),
                        .Members = r.String(2),
                        .Delivered = r.Int(3) != 0,
                        .Attempts = r.Int(4),
                        .NextAttempt = r.TimeAt(5),
                        .LastError = r.String(6),
                        .DeliveredAt = r.TimeAt(7),
                        .StoredAt = r.TimeAt(8).value_or(sql::Time{})};
}

util::Result<std::vector<PayoutCallback>> Rows(sql::Pool& db, std::string_view stmt,
                                               std::span<const sql::Value> args) {
  auto rows = db.Query(stmt, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadCallbacks, rows.error()));
  std::vector<PayoutCallback> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace

util::Result<std::vector<PayoutCallback>> DBManager::DuePayoutCallbacks(sql::Time now,
                                                                        size_t limit) {
  const std::string stmt = fmt::format(
      "SELECT {} FROM `payout_callbacks` WHERE `Delivered` = 0 AND `NextAttempt` <= ? "
      "ORDER BY `NextAttempt`, `id` LIMIT ?",
      kColumns);
  sql::Value args[] = {now, static_cast<uint64_t>(limit)};
  return Rows(*db, stmt, args);
}

util::Error DBManager::MarkPayoutCallback(uint64_t id, bool delivered,
                                          std::optional<sql::Time> nextAttempt,
                                          std::string_view error) {
  const auto now = std::chrono::system_clock::now();
  if (delivered) {
    sql::Value args[] = {now, now, id};
    if (auto err = writeChecked(
            "UPDATE `payout_callbacks` SET `Delivered` = 1, `NextAttempt` = NULL, `LastError` = "
            "NULL, `Attempts` = `Attempts` + 1, `updated_at` = ?, `DeliveredAt` = ? WHERE `id` = ?",
            args, nullptr))
      return util::Join(ErrCantUpdateCallback, err);
    return {};
  }
  sql::Value args[] = {nextAttempt ? sql::Value(*nextAttempt) : sql::Value(nullptr),
                       error.substr(0, 255), now, id};
  if (auto err = writeChecked(
          "UPDATE `payout_callbacks` SET `Attempts` = `Attempts` + 1, `NextAttempt` = ?, "
          "`LastError` = ?, `updated_at` = ? WHERE `id` = ? AND `Delivered` = 0",
          args, nullptr))
    return util::Join(ErrCantUpdateCallback, err);
  return {};
}

util::Result<std::vector<PayoutCallback>> DBManager::ListPayoutCallbacks(DeliveryState delivery,
                                                                         const Page& page) {
  std::string where = "1=1";
  switch (delivery) {
    case DeliveryState::Any:
      break;
    case DeliveryState::Undelivered:
      where = "`Delivered` = 0";
      break;
    case DeliveryState::Pending:
      where = "`Delivered` = 0 AND `NextAttempt` IS NOT NULL";
      break;
    case DeliveryState::GivenUp:
      where = "`Delivered` = 0 AND `NextAttempt` IS NULL";
      break;
    case DeliveryState::Delivered:
      where = "`Delivered` = 1";
      break;
  }
  std::vector<sql::Value> args;
  if (page.Before > 0) {
    where += " AND `id` < ?";
    args.push_back(page.Before);
  }
  args.push_back(static_cast<uint64_t>(page.Limit));
  const std::string stmt = fmt::format(
      "SELECT {} FROM `payout_callbacks` WHERE {} ORDER BY `id` DESC LIMIT ?", kColumns, where);
  return Rows(*db, stmt, args);
}

util::Result<bool> DBManager::RedeliverPayoutCallback(uint64_t outgoingId, sql::Time now) {
  sql::Value args[] = {now, now, outgoingId};
  uint64_t changed = 0;
  if (auto err = writeChecked(
          "UPDATE `payout_callbacks` SET `Delivered` = 0, `NextAttempt` = ?, `updated_at` = ? "
          "WHERE `OutgoingId` = ?",
          args, &changed))
    return util::Fail(util::Join(ErrCantUpdateCallback, err));
  if (changed > 0) return true;
  // Affected rows count changes only: a row already due now is found, too.
  sql::Value idArg[] = {outgoingId};
  auto found = db->First("SELECT COUNT(*) FROM `payout_callbacks` WHERE `OutgoingId` = ?", idArg);
  if (!found) return util::Fail(util::Join(ErrCantReadCallbacks, found.error()));
  return found->Int(0) > 0;
}

util::Result<int64_t> DBManager::RedeliverGivenUpPayouts(sql::Time now, size_t limit) {
  sql::Value args[] = {now, now, static_cast<uint64_t>(limit)};
  uint64_t changed = 0;
  if (auto err = writeChecked(
          "UPDATE `payout_callbacks` SET `NextAttempt` = ?, `updated_at` = ? WHERE `Delivered` = "
          "0 AND `NextAttempt` IS NULL ORDER BY `id` LIMIT ?",
          args, &changed))
    return util::Fail(util::Join(ErrCantUpdateCallback, err));
  return static_cast<int64_t>(changed);
}

util::Result<UndeliveredCallbacks> DBManager::CountUndeliveredPayoutCallbacks() {
  auto row = db->First(
      "SELECT COUNT(*), COALESCE(SUM(`NextAttempt` IS NULL), 0) FROM `payout_callbacks` WHERE "
      "`Delivered` = 0");
  if (!row) return util::Fail(util::Join(ErrCantReadCallbacks, row.error()));
  return UndeliveredCallbacks{.Pending = row->Int(0) - row->Int(1), .GivenUp = row->Int(1)};
}

}  // namespace db
