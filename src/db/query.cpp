// The admin queries: deposits with the state of their callbacks, payments and costs, in pages
// of bounded size, newest first; and the redelivery of callbacks.
#include "db/listing.hpp"
#include "db/schema.hpp"

#include <fmt/format.h>

namespace db {

// An empty value adds no condition, so an unset filter leaves the listing as wide as it was. The
// column name is formatted into the SQL text itself and must be a fixed name from the code, while
// the value is bound to a placeholder.
Listing& Listing::Equal(std::string_view column, std::string_view value) {
  if (value.empty()) return *this;
  where_ += fmt::format(" AND `{}` = ?", column);
  // The argument is only a view, so the text is first copied into texts_; a view of the caller's
  // value could dangle before the query runs. It points into that element, so texts_ must keep its
  // strings in place as it grows.
  args_.push_back(std::string_view(texts_.emplace_back(value)));
  return *this;
}

// Matches the values that start with the given text, taken literally: "50%_x" becomes the pattern
// "50\%\_x%", where only the last % is a wildcard.
Listing& Listing::Prefix(std::string_view column, std::string_view value) {
  if (value.empty()) return *this;
  std::string pattern;
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  where_ += fmt::format(" AND `{}` LIKE ?", column);
  args_.push_back(std::string_view(texts_.emplace_back(std::move(pattern))));
  return *this;
}

// The condition is pasted in without an argument, so it must hold no placeholder: one would take
// the value meant for the next. A condition with OR needs its own parentheses, because AND binds
// tighter.
Listing& Listing::Where(std::string_view condition) {
  where_ += fmt::format(" AND {}", condition);
  return *this;
}

// The range is half open: a row stored exactly at since is in, one stored exactly at until is out.
// Adjacent ranges therefore share no row.
Listing& Listing::StoredBetween(const std::optional<sql::Time>& since,
                                const std::optional<sql::Time>& until) {
  if (since) {
    where_ += " AND `created_at` >= ?";
    args_.push_back(*since);
  }
  if (until) {
    where_ += " AND `created_at` < ?";
    args_.push_back(*until);
  }
  return *this;
}

// Placeholders are filled by position, so this must come after the last filter and before Args()
// is read. It copies where_ but appends to args_, hence one call per listing: a second would leave
// more arguments than placeholders.
std::string Listing::Statement(std::string_view columns, std::string_view table, const Page& page) {
  std::string where = where_;
  // Zero means the first page. For the next one the caller passes the smallest id it has seen:
  // after ids 90 to 81, Before = 81 continues with 80 and lower. Rows inserted meanwhile get
  // higher ids and do not shift the pages, as they would with an offset.
  if (page.Before > 0) {
    where += " AND `id` < ?";
    args_.push_back(page.Before);
  }
  args_.push_back(static_cast<uint64_t>(page.Limit));
  return fmt::format("SELECT {} FROM `{}` WHERE {} ORDER BY `id` DESC LIMIT ?", columns, table,
                     where);
}

namespace {

constexpr std::string_view kDepositColumns =
    "`id`,`created_at`,`FromAddress`,`UserAccount`,`TokenType`,`Value`,`Txhash`,"
    "`ContractAddress`,`LogIndex`,COALESCE(`OrderId`,`Txhash`),`BlockNumber`,`BlockHash`,"
    "`CallbackDelivered`,`CallbackAttempts`,`CallbackNextAt`,`CallbackError`,"
    "`CallbackDeliveredAt`,`ChainCheck`";

// Keeps NULL apart from 0, which is a real log index: the first log of a block.
std::optional<int64_t> OptionalInt(const sql::Row& r, size_t i) {
  return r.IsNull(i) ? std::nullopt : std::optional(r.Int(i));
}

DepositDelivery DepositFromRow(const sql::Row& r) {
  DepositDelivery d{.Id = r.Uint(0),
                    .Row = Deposition{.FromAddress = r.String(2),
                                      .UserAccount = r.String(3),
                                      .TokenType = r.String(4),
                                      .Value = r.String(5),
                                      .Txhash = r.String(6),
                                      .ContractAddress = r.String(7),
                                      .BlockNumber = OptionalInt(r, 10),
                                      .BlockHash = r.String(11),
                                      .LogIndex = OptionalInt(r, 8),
                                      .OrderId = r.String(9)},
                    .StoredAt = r.TimeAt(1).value_or(sql::Time{}),
                    .Delivered = r.Bool(12),
                    .Attempts = r.Int(13),
                    .NextAttempt = r.TimeAt(14),
                    .LastError = r.String(15),
                    .DeliveredAt = r.TimeAt(16),
                    .ChainCheck = OptionalInt(r, 17)};
  return d;
}

// Ten columns that withdrawals and transfers share, at positions 0 to 9 in ListPayments.
constexpr std::string_view kPaymentColumns =
    "`id`,`created_at`,`CallAddress`,`ToAddress`,`TokenType`,`Value`,`Txhash`,`ContractAddress`,"
    "`Status`,`GasFee`";

}  // namespace

util::Result<std::vector<DepositDelivery>> DBManager::ListDeposits(const DepositQuery& q) {
  Listing l;
  l.Equal("Txhash", q.Txhash)
      .Equal("UserAccount", q.UserAccount)
      .Equal("ContractAddress", q.ContractAddress)
      .StoredBetween(q.Since, q.Until);
  switch (q.Delivery) {
    case DeliveryState::Any:
      break;
    case DeliveryState::Undelivered:
      l.Where("`CallbackDelivered` = 0");
      break;
    case DeliveryState::Pending:
      l.Where("`CallbackDelivered` = 0 AND `CallbackNextAt` IS NOT NULL");
      break;
    case DeliveryState::GivenUp:
      l.Where("`CallbackDelivered` = 0 AND `CallbackNextAt` IS NULL");
      break;
    case DeliveryState::Delivered:
      l.Where("`CallbackDelivered` = 1");
      break;
  }
  switch (q.Chain) {
    case ChainState::Any:
      break;
    case ChainState::Checking:
      l.Where(fmt::format("`ChainCheck` = {}", kChainCheckPending));
      break;
    case ChainState::Dropped:
      l.Where(fmt::format("`ChainCheck` = {}", kChainCheckDropped));
      break;
  }
  const std::string stmt = l.Statement(kDepositColumns, "depositions", q.page);
  auto rows = db->Query(stmt, l.Args());
  if (!rows) return util::Fail(util::Join(ErrCantReadCallbacks, rows.error()));
  std::vector<DepositDelivery> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DepositFromRow(r));
  return out;
}

namespace {

// Serves both payment tables. The keepsOutcome flag must be true only for a table with a
// `Successed` column, since it decides whether that column is selected and read.
util::Result<std::vector<StoredPayment>> ListPayments(sql::Pool& db, std::string_view table,
                                                      bool keepsOutcome, const PaymentQuery& q) {
  Listing l;
  l.Equal("Txhash", q.Txhash)
      .Equal("ContractAddress", q.ContractAddress)
      .StoredBetween(q.Since, q.Until);
  std::string columns(kPaymentColumns);
  // Appended last, so it lands at position 10 and the shared ten keep theirs. Without the flag
  // position 10 does not exist, and the && below keeps it from being touched; a NULL there also
  // gives no outcome rather than false.
  if (keepsOutcome) columns += ",`Successed`";
  const std::string stmt = l.Statement(columns, table, q.page);
  auto rows = db.Query(stmt, l.Args());
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<StoredPayment> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(StoredPayment{
        .Id = r.Uint(0),
        .StoredAt = r.TimeAt(1).value_or(sql::Time{}),
        .Row = Transfer{.CallAddress = r.String(2),
                        .ToAddress = r.String(3),
                        .TokenType = r.String(4),
                        .Value = r.String(5),
                        .Txhash = r.String(6),
                        .ContractAddress = r.String(7),
                        .Status = r.String(8),
                        .GasFee = r.String(9)},
        .Successed = keepsOutcome && !r.IsNull(10) ? std::optional(r.Bool(10)) : std::nullopt});
  }
  return out;
}

}  // namespace

util::Result<std::vector<StoredPayment>> DBManager::ListWithdrawals(const PaymentQuery& q) {
  return ListPayments(*db, "withdrawals", true, q);
}

util::Result<std::vector<StoredPayment>> DBManager::ListTransfers(const PaymentQuery& q) {
  return ListPayments(*db, "transfers", false, q);
}

// Kind is matched as a prefix of `Method`, so one kind can cover several methods that begin alike.
// The hash must match in full.
util::Result<std::vector<StoredCost>> DBManager::ListCosts(const PaymentQuery& q) {
  Listing l;
  l.Prefix("Method", q.Kind).Equal("Txhash", q.Txhash).StoredBetween(q.Since, q.Until);
  const std::string stmt =
      l.Statement("`id`,`created_at`,`Method`,`Txhash`,`GasFee`", "costs", q.page);
  auto rows = db->Query(stmt, l.Args());
  if (!rows) return util::Fail(util::Join(ErrCantReadOutgoing, rows.error()));
  std::vector<StoredCost> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(StoredCost{
        .Id = r.Uint(0),
        .StoredAt = r.TimeAt(1).value_or(sql::Time{}),
        .Row = Cost{.Method = r.String(2), .Txhash = r.String(3), .GasFee = r.String(4)}});
  return out;
}

util::Result<bool> DBManager::RedeliverCallback(std::string_view orderId, sql::Time now) {
  // Every row has its order id: the table's update fills it from the hash.
  constexpr std::string_view kAgain =
      "UPDATE `depositions` SET `CallbackDelivered` = 0, `CallbackNextAt` = ?, `updated_at` = ? "
      "WHERE `OrderId` = ? AND `deleted_at` IS NULL LIMIT 1";
  sql::Value args[] = {now, now, orderId};
  uint64_t moved = 0;
  if (auto err = writeChecked(kAgain, args, &moved))
    return util::Fail(util::Join(ErrCantUpdateCallback, err));
  if (moved > 0) return true;
  // Due already (the same values again change nothing): found all the same.
  constexpr std::string_view kKnown =
      "SELECT `id` FROM `depositions` WHERE `OrderId` = ? AND `deleted_at` IS NULL LIMIT 1";
  sql::Value key[] = {orderId};
  auto rows = db->Query(kKnown, key);
  if (!rows) return util::Fail(util::Join(ErrCantReadCallbacks, rows.error()));
  return !rows->empty();
}

util::Result<int64_t> DBManager::RedeliverGivenUp(sql::Time now, size_t limit) {
  constexpr std::string_view kAgain =
      "UPDATE `depositions` SET `CallbackNextAt` = ?, `updated_at` = ? WHERE "
      "`CallbackDelivered` = 0 AND `CallbackNextAt` IS NULL AND `deleted_at` IS NULL ORDER BY "
      "`id` LIMIT ?";
  sql::Value args[] = {now, now, static_cast<uint64_t>(limit)};
  uint64_t moved = 0;
  if (auto err = writeChecked(kAgain, args, &moved))
    return util::Fail(util::Join(ErrCantUpdateCallback, err));
  return static_cast<int64_t>(moved);
}

}  // namespace db
