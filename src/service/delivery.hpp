#pragma once
// Callback delivery with its state in the database: every stored deposit's callback is due at
// once; a small pool of workers sends due callbacks, so recording never waits for the
// application server; a failed exchange is tried again after 10 s, 1 min, 5 min and then every
// 10 min, until it is delivered or the redelivery horizon has passed. A restart finds every
// undelivered deposit in the table and sends it. At a stop the exchanges in flight are finished
// and their answers marked: an answered callback is not sent again after the restart.
#include "db/db.hpp"
#include "monitoring/monitoring.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace service {

// "error to sync deposit": joined before the cause of a delivery that will be tried again. The
// service owns it (service.cpp) and joins it to its own recording errors as well.
extern const util::Error ErrErrorInSyncDeposit;

// The pause before attempt `attempts` + 1, after `attempts` failed ones: pauses[attempts - 1],
// the last one repeating.
std::chrono::nanoseconds RedeliveryPause(const std::vector<std::chrono::nanoseconds>& pauses,
                                         int64_t attempts);

class CallbackDelivery {
 public:
  struct Options {
    size_t workers = 8;
    std::chrono::nanoseconds horizon = std::chrono::hours(72);
    bool requireSuccessStatus = false;
    std::vector<std::chrono::nanoseconds> pauses = {
        std::chrono::seconds(10), std::chrono::minutes(1), std::chrono::minutes(5),
        std::chrono::minutes(10)};
    // Where every attempt is counted (none: not counted).
    std::shared_ptr<monitoring::Counters> counters;
    // Sends one callback: an error for an exchange that did not complete; *status receives the
    // answer's status otherwise.
    std::function<util::Error(const db::Deposition&, long* status)> send;
  };

  // Starts the dispatcher and the workers under ctx; they end with it.
  CallbackDelivery(util::Context ctx, std::shared_ptr<db::DBManager> db,
                   std::shared_ptr<serviceLogger::LineLogger> logger, Options options);
  // Waits for the dispatcher and the workers: end ctx first.
  ~CallbackDelivery();
  // Once ctx has ended: waits until the exchanges in flight have finished and the delivered
  // ones are marked in the table, or until bound ends; true when they have. The database must
  // stay open until then.
  bool WaitDrained(const util::Context& bound);
  CallbackDelivery(const CallbackDelivery&) = delete;
  CallbackDelivery& operator=(const CallbackDelivery&) = delete;

  // A deposit was just stored (its callback is due in the table): send it without waiting
  // for the next look at the table.
  void Hand(const db::Deposition& row);
  // The same for deposits stored together.
  void Hand(const std::vector<db::Deposition>& rows);
  void Wake();

  // A callback sent outside the workers (a recharge): Hold keeps the table look from handing
  // the same deposit out meanwhile (true when this call took it); Release ends that and, when
  // the exchange delivered it, has it marked so.
  // Deposits are named by their order id (db::OrderIdOf).
  bool Hold(const std::string& orderId);
  void Release(const std::string& orderId, bool held, bool delivered);

 private:
  void dispatch();
  // Hands one callback to a free worker unless one is on it already; false when ctx ended.
  bool handOut(db::PendingCallback p);
  void flushDelivered();
  void work();
  // True when the callback was delivered.
  bool deliver(const db::PendingCallback& p);

  util::Context ctx_;
  std::shared_ptr<db::DBManager> db_;
  std::shared_ptr<serviceLogger::LineLogger> logger_;
  Options options_;
  std::shared_ptr<util::Channel<db::PendingCallback>> queue_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::deque<db::PendingCallback> fresh_;  // just stored, not yet handed out
  // Order ids with a worker, or delivered and not yet marked so in the table: a look at the table
  // must not hand them out again.
  std::set<std::string> inFlight_;
  std::vector<std::string> delivered_;  // to be marked in the table
  size_t busy_ = 0;                     // callbacks handed to a worker whose exchange has not ended
  bool drained_ = false;                // stopped, and every delivery marked: Release marks its own
  bool abandoned_ = false;              // the stop's wait for the exchanges in flight is over

  std::vector<util::Thread> threads_;
};

}  // namespace service
