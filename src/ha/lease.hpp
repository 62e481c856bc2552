#pragma once
// One active instance among several that share a database. The active one holds the lease (a
// row of the database with holder, term and version) and renews it; the others stand by, watch
// the row and take it over once it has not moved for a whole lease. Only the holder writes: the
// database refuses the fenced writes of a term taken over since (db::DBManager::Fence), and the
// holder's watchdog ends its writers before a standby may take over, as it counts the lease
// from the start of its last renewal, which a standby can only have seen later.
#include "db/db.hpp"
#include "monitoring/monitoring.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ha {

using namespace std::chrono_literals;

struct Settings {
  bool enabled = false;  // ha.enabled: off, the instance writes without a lease
  std::string instance;  // ha.instance: its name in the lease, unique among the instances
  std::chrono::milliseconds lease{10s};  // ha.lease: how long a lease lasts without a renewal

  // The holder renews five times a lease and stops writing a fifth of a lease before a standby
  // may take over; a standby looks at the row every second (less for a short lease).
  std::chrono::milliseconds RenewEvery() const { return lease / 5; }
  std::chrono::milliseconds Margin() const { return lease / 5; }
  std::chrono::milliseconds PollEvery() const {
    return std::min<std::chrono::milliseconds>(1s, lease / 5);
  }

  // The values of the loaded settings; an empty ha.instance is the host's name.
  static Settings FromConfig();
};

// Why a holder may no longer write.
extern const util::Error ErrNotHolder;  // "this instance does not hold the lease"

using LogFunc = std::function<void(std::string_view line)>;

class Lease {
 public:
  // store: a database connection of the lease's own, so a busy service cannot delay a renewal.
  Lease(std::shared_ptr<db::DBManager> store, Settings settings, LogFunc log);
  // Stops renewing (the lease is kept until it runs out, unless Release gave it up) and joins
  // the lease's threads.
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Stands by until this instance takes the lease, or ctx ends (none). The lease is free to
  // take when nobody holds it, when this instance's name holds it (a previous run of it), or
  // when its row has not moved for a whole lease.
  std::optional<int64_t> Acquire(const util::Context& ctx);

  // Keeps the lease Acquire took: renews it on a thread of its own. lost is called once, on the
  // watchdog's thread, when a renewal finds the lease taken over or none has succeeded in time;
  // it must stop every writer at once (the process's owner ends the process).
  void Hold(std::function<void(const std::string& why)> lost);

  // Gives the lease up on an orderly stop, so a standby takes it over at once; from here on
  // Check fails.
  void Release();

  // None while this instance holds the lease and its time has not run out.
  util::Error Check() const;

  // The gate of a send, asked right before the transaction is written to the node: Check, then
  // the lease row in the database (it must still name this instance under its term), then
  // Check again, as the look at the database may itself have taken long. ErrNotHolder, joined
  // with the database's answer when that is what refused.
  util::Error Confirm() const;

  // What /healthz and /metrics show.
  monitoring::Role Now() const;

  struct State;

 private:
  std::shared_ptr<db::DBManager> store_;
  const Settings settings_;
  LogFunc log_;
  std::shared_ptr<State> state_;
  util::Context life_;
  util::CancelFunc end_;
  util::Thread renewer_;
  util::Thread watchdog_;
};

}  // namespace ha
