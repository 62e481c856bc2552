#include "service/delivery.hpp"

#include "service/service.hpp"

#include <algorithm>

namespace service {

using namespace std::chrono_literals;

namespace {

// How often the table is looked at when nothing wakes the dispatcher.
constexpr auto kPollInterval = 1s;
// After a failed read of the table.
constexpr auto kReadRetryPause = 5s;

}  // namespace

std::chrono::nanoseconds RedeliveryPause(const std::vector<std::chrono::nanoseconds>& pauses,
                                         int64_t attempts) {
  if (pauses.empty()) return 10s;
  const size_t i = static_cast<size_t>(std::clamp<int64_t>(attempts - 1, 0,
                                                           static_cast<int64_t>(pauses.size()) - 1));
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

void CallbackDelivery::dispatch() {
  auto wake = ctx_.OnDone([this] { Wake(); });
  while (!ctx_.Done()) {
    size_t busy;
    {
      std::lock_guard g(mu_);
      woken_ = false;
      busy = inFlight_.size();
    }
    // Enough rows to skip the ones already with a worker and still keep every worker busy.
    auto due = db_->DueCallbacks(std::chrono::system_clock::now(), busy + options_.workers);
    if (!due) {
      logger_->Println("ERROR: something wrong in callback delivery", due.error());
      if (ctx_.SleepFor(kReadRetryPause)) break;
      continue;
    }
    size_t handed = 0;
    for (auto& p : *due) {
      {
        std::lock_guard g(mu_);
        if (!inFlight_.insert(p.Row.Txhash).second) continue;
      }
      const std::string hash = p.Row.Txhash;
      if (queue_->Send(ctx_, std::move(p))) {
        std::lock_guard g(mu_);
        inFlight_.erase(hash);
        break;
      }
      ++handed;
    }
    // A full batch may mean more is due: look again at once. Otherwise wait for a new deposit,
    // a finished delivery or the next poll.
    if (handed > 0 && due->size() >= busy + options_.workers) continue;
    std::unique_lock g(mu_);
    cv_.wait_for(g, kPollInterval, [&] { return woken_ || ctx_.Done(); });
  }
  queue_->Close();
}

void CallbackDelivery::work() {
  while (auto p = queue_->Recv(ctx_)) {
    deliver(*p);
    {
      std::lock_guard g(mu_);
      inFlight_.erase(p->Row.Txhash);
    }
    Wake();  // a worker is free: more may be handed out
  }
}

void CallbackDelivery::deliver(const db::PendingCallback& p) {
  long status = 0;
  util::Error err = options_.send(p.Row, &status);
  if (!err && options_.requireSuccessStatus && (status < 200 || status > 299))
    err = util::NewError(fmt::format("the application server answered {}", status));
  if (!err) {
    if (auto e = db_->MarkCallbackDelivered(p.Row.Txhash))
      logger_->Println("ERROR: something wrong in callback delivery", e);
    return;
  }
  const int64_t attempts = p.Attempts + 1;
  const auto now = std::chrono::system_clock::now();
  const auto next =
      now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                RedeliveryPause(options_.pauses, attempts));
  const bool givenUp =
      next > p.CreatedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               options_.horizon);
  if (givenUp) {
    logger_->Println("ERROR: callback of deposit", p.Row.Txhash, "given up after", attempts,
                     "attempts, a recharge sends it:", err);
  } else {
    logger_->Println("ERROR: something wrong in sync deposition",
                     util::Join(ErrErrorInSyncDeposit, err));
  }
  if (auto e = db_->MarkCallbackFailed(p.Row.Txhash, givenUp ? std::nullopt : std::optional(next),
                                       err.Text()))
    logger_->Println("ERROR: something wrong in callback delivery", e);
}

}  // namespace service
