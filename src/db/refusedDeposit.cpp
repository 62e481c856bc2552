// refused_deposits: deposits the depositions table refused for a reason of their data, kept
// until it takes them. Every column takes whatever a deposit holds: the identity and the event
// are bytes, the reason is made ASCII and cut to its column before it is written.
#include "db/schema.hpp"

#include <mutex>

namespace db {

namespace {

// These two lengths must stay equal to the widths of `Txhash` and `Reason` in the table below.
constexpr size_t kTxhashBytes = 128;
constexpr size_t kReasonChars = 255;

}  // namespace

const sql::Table& RefusedDepositsTable() {
  static const sql::Table t = WithCommonColumns(
      "refused_deposits",
      {
          {.name = "Txhash", .type = "varbinary(128)", .indexed = true},
          {.name = "LogIndex", .type = "bigint"},
          {.name = "Event", .type = "longblob", .nullable = false},
          {.name = "Reason", .type = "varchar(255)"},
          {.name = "Attempts", .type = "int", .nullable = false, .defaultValue = "0"},
          {.name = "NextAttemptAt", .type = "datetime(3)", .indexed = true},
          {.name = "Resolved", .type = "boolean", .nullable = false, .defaultValue = "0"},
          {.name = "ResolvedAt", .type = "datetime(3)"},
          // As in depositions: the identity within the transaction, which a log index is not
          // once the transaction is mined again. Filled for older rows by the depositions table.
          {.name = "PlaceInTx", .type = "bigint"},
      });
  return t;
}

namespace {

// The same deposit: the same contract and place in the transaction when both know it (one
// transaction may pay two contracts, each its first deposit), else the same log.
constexpr std::string_view kWaitingWithIdentity =
    "SELECT `id` FROM `refused_deposits` WHERE `Txhash` = ? AND ((`PlaceInTx` = ? AND (? = '' OR "
    "JSON_VALUE(CONVERT(`Event` USING utf8mb4), '$.To') = ?)) OR ((`PlaceInTx` IS NULL OR ? IS "
    "NULL) AND `LogIndex` <=> ?)) AND `Resolved` = 0 AND `deleted_at` IS NULL ORDER BY `id` LIMIT "
    "1";
constexpr std::string_view kInsert =
    "INSERT INTO `refused_deposits` (`created_at`,`updated_at`,`Txhash`,`LogIndex`,`PlaceInTx`,"
    "`Event`,`Reason`,`Attempts`,`NextAttemptAt`,`Resolved`) VALUES (?,?,?,?,?,?,?,1,?,0)";
constexpr std::string_view kRefusedAgain =
    "UPDATE `refused_deposits` SET `Reason` = ?, `updated_at` = ? WHERE `id` = ?";
constexpr std::string_view kDue =
    "SELECT `id`,`Txhash`,`LogIndex`,`Event`,`Reason`,`Attempts`,`created_at`,`PlaceInTx` FROM "
    "`refused_deposits` WHERE `Resolved` = 0 AND `deleted_at` IS NULL AND `NextAttemptAt` <= ? "
    "AND `id` > ? ORDER BY `id` LIMIT ?";
// The condition on `Resolved` keeps a late report of a failed try from scheduling a row that has
// been resolved meanwhile.
constexpr std::string_view kTried =
    "UPDATE `refused_deposits` SET `Attempts` = `Attempts` + 1, `NextAttemptAt` = ?, `Reason` = "
    "?, `updated_at` = ? WHERE `id` = ? AND `Resolved` = 0";
constexpr std::string_view kResolved =
    "UPDATE `refused_deposits` SET `Resolved` = 1, `ResolvedAt` = ?, `NextAttemptAt` = NULL, "
    "`updated_at` = ? WHERE `id` = ?";
constexpr std::string_view kWaiting =
    "SELECT COUNT(*) FROM `refused_deposits` WHERE `Resolved` = 0 AND `deleted_at` IS NULL";

// Printable ASCII only (anything else becomes '?', line breaks "; "), at most the column's
// characters: a reason the column always takes, whatever the refused values were.
std::string AsciiReason(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= kReasonChars) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n')
      out += "; ";
    else if (c >= 0x20 && c < 0x7f)
      out.push_back(ch);
    else
      out.push_back('?');
  }
  // A line break adds two characters, so the loop can overshoot by one: at 254 characters it leads
  // to 256, cut here to 255.
  if (out.size() > kReasonChars) out.resize(kReasonChars);
  return out;
}

sql::Value OptionalInt(const std::optional<int64_t>& v) {
  return v ? sql::Value(*v) : sql::Value(nullptr);
}

}  // namespace

util::Result<bool> DBManager::KeepRefusedDeposit(const RefusedDeposit& d, sql::Time nextAttempt) {
  std::unique_lock lk(lock);
  const auto now = std::chrono::system_clock::now();
  const std::string_view hash = std::string_view(d.Txhash).substr(0, kTxhashBytes);
  const std::string reason = AsciiReason(d.Reason);
  if (!hash.empty()) {
    sql::Value key[] = {hash,
                        OptionalInt(d.PlaceInTx),
                        std::string_view(d.ContractAddress),
                        std::string_view(d.ContractAddress),
                        OptionalInt(d.PlaceInTx),
                        OptionalInt(d.LogIndex)};
    auto rows = db->Query(kWaitingWithIdentity, key);
    if (!rows) return util::Fail(util::Join(ErrCantKeepRefusedDeposit, rows.error()));
    if (!rows->empty()) {
      sql::Value args[] = {std::string_view(reason), now, rows->front().Uint(0)};
      if (auto err = writeChecked(kRefusedAgain, args, nullptr))
        return util::Fail(util::Join(ErrCantKeepRefusedDeposit, err));
      return false;
    }
  }
  sql::Value args[] = {now,
                       now,
                       hash,
                       OptionalInt(d.LogIndex),
                       OptionalInt(d.PlaceInTx),
                       std::string_view(d.Event),
                       std::string_view(reason),
                       nextAttempt};
  if (auto err = writeChecked(kInsert, args, nullptr))
    return util::Fail(util::Join(ErrCantKeepRefusedDeposit, err));
  return true;
}

util::Result<std::vector<RefusedDeposit>> DBManager::RefusedDepositsDue(sql::Time until,
                                                                        uint64_t afterId,
                                                                        size_t limit) {
  sql::Value args[] = {until, afterId, static_cast<uint64_t>(limit)};
  auto rows = db->Query(kDue, args);
  if (!rows) return util::Fail(util::Join(ErrCantReadRefusedDeposits, rows.error()));
  std::vector<RefusedDeposit> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(
        RefusedDeposit{.Id = r.Uint(0),
                       .Txhash = r.String(1),
                       .LogIndex = r.IsNull(2) ? std::nullopt : std::optional<int64_t>(r.Int(2)),
                       .PlaceInTx = r.IsNull(7) ? std::nullopt : std::optional<int64_t>(r.Int(7)),
                       .Event = r.String(3),
                       .Reason = r.String(4),
                       .Attempts = r.Int(5),
                       .CreatedAt = r.TimeAt(6).value_or(std::chrono::system_clock::now())});
  }
  return out;
}

util::Error DBManager::MarkRefusedDepositTried(uint64_t id, sql::Time nextAttempt,
                                               std::string_view reason) {
  const std::string ascii = AsciiReason(reason);
  sql::Value args[] = {nextAttempt, std::string_view(ascii), std::chrono::system_clock::now(), id};
  if (auto err = writeChecked(kTried, args, nullptr))
    return util::Join(ErrCantKeepRefusedDeposit, err);
  return {};
}

util::Error DBManager::MarkRefusedDepositResolved(uint64_t id) {
  const auto now = std::chrono::system_clock::now();
  sql::Value args[] = {now, now, id};
  if (auto err = writeChecked(kResolved, args, nullptr))
    return util::Join(ErrCantKeepRefusedDeposit, err);
  return {};
}

util::Result<int64_t> DBManager::CountRefusedDeposits() {
  // COUNT without grouping yields one row even for an empty table, so a missing row is not a case
  // of its own.
  auto row = db->First(kWaiting);
  if (!row) return util::Fail(util::Join(ErrCantReadRefusedDeposits, row.error()));
  return row->Int(0);
}

}  // namespace db
