#include "service/delivery.hpp"

#include "service/callback.hpp"

#include "monitoring/history.hpp"
#include "monitoring/monitoring.hpp"

#include <algorithm>

namespace service {

using namespace std::chrono_literals;

namespace {

// How often the table is looked at when nothing wakes the dispatcher.
constexpr auto kPollInterval = 1s;
// After a failed read of the table.
constexpr auto kReadRetryPause = 5s;
// Deposits waiting in memory for a free worker. Beyond that they are left to the table, where
// each is due already.
constexpr size_t kMaxFresh = 4096;
// The table is looked at while fresh deposits wait only this often, so redeliveries are not
// starved by a steady stream of new deposits.
constexpr auto kLookWhileBusy = 10s;

}  // namespace

std::chrono::nanoseconds RedeliveryPause(const std::vector<std::chrono::nanoseconds>& pauses,
                                         int64_t attempts) {
  if (pauses.empty()) return 10s;
  const size_t i = static_cast<size_t>(
      std::clamp<int64_t>(attempts - 1, 0, static_cast<int64_t>(pauses.size()) - 1));
  return pauses[i];
}

CallbackDelivery::CallbackDelivery(util::Context ctx, std::shared_ptr<db::DBManager> db,
                                   std::shared_ptr<serviceLogger::LineLogger> logger,
                                   Options options)
    : ctx_(std::move(ctx)),
      db_(std::move(db)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      queue_(std::make_shared<util::Channel<db::PendingCallback>>(0)) {
  options_.workers = std::max<size_t>(1, options_.workers);
  if (auto n = db_->CountUndeliveredCallbacks(); n && (n->Pending > 0 || n->GivenUp > 0)) {
    logger_->Println(fmt::format(
        "WARN: {} deposit callbacks not delivered yet, {} given up (a recharge sends those)",
        n->Pending, n->GivenUp));
  }
  threads_.emplace_back("callback-dispatch", [this] { dispatch(); });
  for (size_t i = 0; i < options_.workers; ++i)
    threads_.emplace_back("callback-" + std::to_string(i), [this] { work(); });
}

CallbackDelivery::~CallbackDelivery() {
  threads_.clear();
}

void CallbackDelivery::Wake() {
  {
    std::lock_guard g(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void CallbackDelivery::Hand(const db::Deposition& row) {
  Hand(std::vector<db::Deposition>{row});
}

void CallbackDelivery::Hand(const std::vector<db::Deposition>& rows) {
  if (rows.empty()) return;
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard g(mu_);
    for (const auto& row : rows) {
      if (fresh_.size() >= kMaxFresh) fresh_.clear();
      fresh_.push_back(db::PendingCallback{.Row = row, .Attempts = 0, .CreatedAt = now});
    }
    woken_ = true;
  }
  cv_.notify_all();
}

bool CallbackDelivery::Hold(const std::string& orderId) {
  std::lock_guard g(mu_);
  return inFlight_.insert(orderId).second;
}

void CallbackDelivery::Release(const std::string& orderId, bool held, bool delivered) {
  bool markHere = false;
  {
    std::lock_guard g(mu_);
    if (delivered && drained_)
      markHere = true;  // the dispatcher has made its last marks
    else if (delivered)
      delivered_.push_back(orderId);  // leaves the in-flight set once marked
    else if (held)
      inFlight_.erase(orderId);
    woken_ = true;
  }
  cv_.notify_all();
  if (markHere) {
    if (auto e = db_->MarkCallbackDelivered(orderId))
      logger_->Println("ERROR: something wrong in callback delivery", e);
  }
}

bool CallbackDelivery::WaitDrained(const util::Context& bound) {
  bool drained;
  {
    auto wake = bound.OnDone([this] { Wake(); });
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return drained_ || bound.Done(); });
    drained = drained_;
    // The database closes now: later answers are left to the restart, one warning for all.
    abandoned_ = !drained;
    woken_ = true;
  }
  cv_.notify_all();
  return drained;
}

bool CallbackDelivery::handOut(db::PendingCallback p) {
  const std::string orderId(db::OrderIdOf(p.Row));
  {
    std::lock_guard g(mu_);
    if (!inFlight_.insert(orderId).second) return true;
    ++busy_;
  }
  if (queue_->Send(ctx_, std::move(p))) {
    std::lock_guard g(mu_);
    inFlight_.erase(orderId);
    --busy_;
    return false;
  }
  return true;
}

void CallbackDelivery::flushDelivered() {
  std::vector<std::string> batch;
  {
    std::lock_guard g(mu_);
    batch.swap(delivered_);
  }
  if (batch.empty()) return;
  if (auto e = db_->MarkCallbacksDelivered(batch))
    logger_->Println("ERROR: something wrong in callback delivery", e);
  // Marked (or, after a failure, left due to be sent once more): the table decides from now on.
  std::lock_guard g(mu_);
  for (const auto& h : batch) inFlight_.erase(h);
}

void CallbackDelivery::dispatch() {
  auto wake = ctx_.OnDone([this] { Wake(); });
  auto nextLook = std::chrono::steady_clock::now();
  auto lastLook = nextLook;
  while (!ctx_.Done()) {
    {
      std::lock_guard g(mu_);
      woken_ = false;
    }
    flushDelivered();
    // Fresh deposits first, straight from the consumer.
    for (;;) {
      std::optional<db::PendingCallback> p;
      {
        std::lock_guard g(mu_);
        if (!fresh_.empty()) {
          p = std::move(fresh_.front());
          fresh_.pop_front();
        }
      }
      if (!p || !handOut(std::move(*p))) break;
    }
    // The table: redeliveries that fell due, and whatever an earlier run left undelivered. Fresh
    // deposits are in it too, so it is read once they have all been handed out (a deposit then
    // is not sent twice), or now and then under a steady stream.
    bool freshWaiting;
    {
      std::lock_guard g(mu_);
      freshWaiting = !fresh_.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextLook && (!freshWaiting || now - lastLook >= kLookWhileBusy)) {
      lastLook = now;
      size_t busy;
      {
        std::lock_guard g(mu_);
        busy = inFlight_.size();
      }
      // Enough rows to skip the ones already taken and still keep every worker busy.
      const size_t want = busy + options_.workers;
      auto due = db_->DueCallbacks(std::chrono::system_clock::now(), want);
      if (!due) {
        logger_->Println("ERROR: something wrong in callback delivery", due.error());
        nextLook = std::chrono::steady_clock::now() + kReadRetryPause;
      } else {
        size_t handed = 0;
        for (auto& p : *due) {
          if (!handOut(std::move(p))) break;
          ++handed;
        }
        // A full batch may mean more is due: look again at once.
        const bool more = due->size() >= want && handed > 0;
        nextLook = std::chrono::steady_clock::now() + (more ? 0s : kPollInterval);
      }
    }
    std::unique_lock g(mu_);
    cv_.wait_until(g, nextLook, [&] { return woken_ || ctx_.Done(); });
  }
  // Idle workers end; the busy ones finish their exchange (each bounded by the client
  // time-out). An answer that comes now is a delivery like any other: marked here, or the
  // restart would send that callback once more.
  queue_->Close();
  for (;;) {
    flushDelivered();
    std::unique_lock g(mu_);
    if ((busy_ == 0 && delivered_.empty()) || abandoned_) {
      drained_ = true;
      break;
    }
    cv_.wait(g, [&] { return woken_; });
    woken_ = false;
  }
  cv_.notify_all();
}

void CallbackDelivery::work() {
  while (auto p = queue_->Recv(ctx_)) {
    const bool delivered = deliver(*p);
    {
      std::lock_guard g(mu_);
      const std::string orderId(db::OrderIdOf(p->Row));
      if (delivered)
        delivered_.push_back(orderId);
      else
        inFlight_.erase(orderId);
      --busy_;
    }
    Wake();  // a worker is free, and a delivery waits to be marked
  }
}

bool CallbackDelivery::deliver(const db::PendingCallback& p) {
  long status = 0;
  const auto started = std::chrono::steady_clock::now();
  util::Error err = options_.send(p.Row, &status);
  if (!err && !CountsAsDelivered(status, options_.requireSuccessStatus))
    err = util::NewError(fmt::format("the application server answered {}", status));
  if (options_.counters)
    options_.counters->CallbackAttempt(
        !err, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (!err) return true;
  if (options_.counters) options_.counters->Errors().Note("callback", err.Text());
  const int64_t attempts = p.Attempts + 1;
  const auto now = std::chrono::system_clock::now();
  const auto next = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              RedeliveryPause(options_.pauses, attempts));
  const bool givenUp =
      next > p.CreatedAt +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.horizon);
  if (givenUp) {
    logger_->Println("ERROR: callback of deposit", db::OrderIdOf(p.Row), "given up after", attempts,
                     "attempts, a recharge sends it:", err);
  } else {
    logger_->Println("ERROR: something wrong in sync deposition",
                     util::Join(ErrErrorInSyncDeposit, err));
  }
  if (auto e = db_->MarkCallbackFailed(db::OrderIdOf(p.Row),
                                       givenUp ? std::nullopt : std::optional(next), err.Text()))
    logger_->Println("ERROR: something wrong in callback delivery", e);
  return false;
}

}  // namespace service
