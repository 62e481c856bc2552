// leases: the one row that says which instance may write. The active instance renews it; a
// standby takes it over with a compare-and-set on its term and version, so of two standbys at
// most one wins, on one server by the row lock, on a Galera cluster by certification. The
// fenced writes first move the row's write count under the writer's term: a term taken over
// since matches no row, and on a cluster the touched row puts the write in conflict with a
// concurrent take-over on another node, so one of the two is undone.
#include "db/schema.hpp"
#include "sql/cluster.hpp"

#include <chrono>

namespace db {

const util::Error ErrFenced =
    util::NewError("the lease is held under a newer term: this instance may no longer write");
const util::Error ErrCantUseLease = util::NewError("can not read or write the lease");

namespace {

constexpr std::string_view kEnsure =
    "INSERT IGNORE INTO `leases` (`id`,`created_at`,`updated_at`,`Holder`,`Term`,`Version`,"
    "`FencedWrites`) VALUES (1,?,?,'',0,0,0)";
constexpr std::string_view kRead = "SELECT `Holder`,`Term`,`Version` FROM `leases` WHERE `id` = 1";
constexpr std::string_view kTake =
    "UPDATE `leases` SET `Holder` = ?, `Term` = `Term` + 1, `Version` = `Version` + 1, "
    "`updated_at` = ? WHERE `id` = 1 AND `Term` = ? AND `Version` = ?";
constexpr std::string_view kRenew =
    "UPDATE `leases` SET `Version` = `Version` + 1, `updated_at` = ? "
    "WHERE `id` = 1 AND `Term` = ? AND `Holder` = ?";
constexpr std::string_view kRelease =
    "UPDATE `leases` SET `Holder` = '', `Version` = `Version` + 1, `updated_at` = ? "
    "WHERE `id` = 1 AND `Term` = ? AND `Holder` = ?";
constexpr std::string_view kFence =
    "UPDATE `leases` SET `FencedWrites` = `FencedWrites` + 1 WHERE `id` = 1 AND `Term` = ?";
constexpr std::string_view kConfirm =
    "UPDATE `leases` SET `FencedWrites` = `FencedWrites` + 1 WHERE `id` = 1 AND `Term` = ? AND "
    "`Holder` = ?";

}  // namespace

const sql::Table& LeasesTable() {
  static const sql::Table t =
      WithCommonColumns("leases", {
                                      {.name = "Holder", .type = "varchar(255)", .nullable = false},
                                      {.name = "Term", .type = "bigint", .nullable = false},
                                      {.name = "Version", .type = "bigint", .nullable = false},
                                      {.name = "FencedWrites", .type = "bigint", .nullable = false},
                                  });
  return t;
}

util::Result<LeaseRecord> DBManager::ReadLease() {
  for (int attempt = 0;; ++attempt) {
    // On a cluster, the read waits until this node has applied what the others committed, so a
    // standby that has just moved to another node does not see an older holder.
    auto tx = db->Begin();
    if (!tx) return util::Fail(util::Join(ErrCantUseLease, tx.error()));
    if (causalReads_.load()) {
      if (auto res = tx->Exec("SET SESSION wsrep_sync_wait = 1"); !res) causalReads_ = false;
    }
    auto rows = tx->Query(kRead);
    if (!rows) return util::Fail(util::Join(ErrCantUseLease, rows.error()));
    // Only this read waits: the connection goes back to the pool as it came.
    if (causalReads_.load()) (void)tx->Exec("SET SESSION wsrep_sync_wait = 0");
    (void)tx->Commit();
    if (!rows->empty()) {
      const sql::Row& row = rows->front();
      return LeaseRecord{.Holder = row.String(0), .Term = row.Int(1), .Version = row.Int(2)};
    }
    if (attempt > 0) return util::Fail(util::Join(ErrCantUseLease, sql::ErrRecordNotFound));
    // The first instance on a new database makes the row; of two at once, one does.
    const auto now = std::chrono::system_clock::now();
    sql::Value args[] = {now, now};
    if (auto res = db->Exec(kEnsure, args); !res)
      return util::Fail(util::Join(ErrCantUseLease, res.error()));
  }
}

util::Result<bool> DBManager::TakeLease(const LeaseRecord& seen, std::string_view holder) {
  sql::Value args[] = {holder, std::chrono::system_clock::now(), seen.Term, seen.Version};
  auto res = db->Exec(kTake, args);
  // Another instance moved the row first, here or on another node of the cluster.
  if (!res && res.error().Is(sql::ErrConflict)) return false;
  if (!res) return util::Fail(util::Join(ErrCantUseLease, res.error()));
  return res->affectedRows == 1;
}

util::Result<bool> DBManager::RenewLease(int64_t term, std::string_view holder) {
  sql::Value args[] = {std::chrono::system_clock::now(), term, holder};
  auto res = db->Exec(kRenew, args);
  if (!res) return util::Fail(util::Join(ErrCantUseLease, res.error()));
  return res->affectedRows == 1;
}

util::Error DBManager::ReleaseLease(int64_t term, std::string_view holder) {
  sql::Value args[] = {std::chrono::system_clock::now(), term, holder};
  if (auto res = db->Exec(kRelease, args); !res) return util::Join(ErrCantUseLease, res.error());
  return {};
}

util::Error DBManager::ConfirmLease(int64_t term, std::string_view holder) {
  bool held = false;
  auto err = sql::Transact(*db, [&](sql::Tx& tx) {
    sql::Value args[] = {term, holder};
    auto res = tx.Exec(kConfirm, args);
    if (!res) return res.error();
    held = res->affectedRows == 1;
    return util::Error();
  });
  // A take-over certified first on another node of a cluster undoes this one: not held.
  if (err && err.Is(sql::ErrConflict)) return ErrFenced;
  if (err) return util::Join(ErrCantUseLease, err);
  return held ? util::Error() : ErrFenced;
}

void DBManager::Fence(int64_t term) {
  fenceTerm_ = term;
}

util::Error DBManager::CheckFence(sql::Tx& tx) const {
  const int64_t term = fenceTerm_.load();
  if (term == 0) return {};
  sql::Value args[] = {term};
  auto res = tx.Exec(kFence, args);
  if (!res) return res.error();
  if (res->affectedRows != 1) return ErrFenced;
  return {};
}

}  // namespace db
