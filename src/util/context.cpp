#include "util/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/thread.hpp"

namespace util {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

// Takes a context's entry out of the deadline timer once the context has ended otherwise.
void ForgetDeadline(Clock::time_point t, uint64_t id);

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;  // signalled when done; and when a callback finishes
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runner;
  // Registration of this state on its parent, removed when this one ends first.
  std::shared_ptr<CancelState> parent;
  uint64_t parentId = 0;
  uint64_t timerId = 0;  // its entry in the deadline timer; 0: none (or already taken out)

  void Cancel(const Error& e) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = e;
    cv.notify_all();
    if (timerId) {
      // A context that ends before its deadline leaves the timer's queue at once: the queue
      // holds only live deadlines, however many short calls come and go.
      const auto id = std::exchange(timerId, 0);
      const auto t = *deadline;
      lock.unlock();
      ForgetDeadline(t, id);
      lock.lock();
    }
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      runner = std::this_thread::get_id();
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
    auto p = std::move(parent);
    auto pid = parentId;
    lock.unlock();
    if (p) p->Unregister(pid);
  }

  // 0 when already done: the caller runs fn itself.
  uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    auto id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id)) return;
    cv.wait(lock, [&] { return runningId != id || runner == std::this_thread::get_id(); });
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self); null: never
  std::optional<std::pair<ContextKey, std::any>> value;
};

namespace {

// One thread ends every context whose deadline passes. It sleeps until the earliest deadline
// in its queue and is woken only for a deadline earlier than that: a context with a later
// deadline (every call bounded by a limit from now on) costs a queue entry, not a wake-up.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // The timer itself is never destroyed, so a context that reaches it late in the exit still
    // finds a queue; its thread is owned by stopAtExit, which stops and joins it at exit, after
    // whatever was made later than the timer has gone.
    static DeadlineTimer* timer = new DeadlineTimer();
    static const StopAtExit stopAtExit(*timer);
    return *timer;
  }
  // The entry's id, for Forget; 0 once the thread has been joined at exit: nobody is left to
  // watch the deadline, so the caller ends the context at once rather than let it wait unbounded.
  uint64_t Add(Clock::time_point t, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    const uint64_t id = nextId_++;
    queue_.emplace(Entry{t, id}, std::move(s));
    // While the thread is not sleeping it reads the queue again before it does.
    if (t < wakeAt_) cv_.notify_one();
    return id;
  }
  // No wake-up: should this entry be the one the thread sleeps for, the thread finds it gone
  // then and sleeps on until the next one.
  void Forget(Clock::time_point t, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(Entry{t, id});
  }
  TimerStats Stats() {
    std::lock_guard lock(mu_);
    return {wakeUps_, queue_.size(), wakeAt_};
  }

 private:
  using Entry = std::pair<Clock::time_point, uint64_t>;  // deadline, id: ordered by deadline

  struct StopAtExit {
    DeadlineTimer& timer;
    explicit StopAtExit(DeadlineTimer& t) : timer(t) {}
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;
    ~StopAtExit() { timer.Stop(); }
  };

  DeadlineTimer() : thread_("ctx-deadlines", [this] { Run(); }) {}
  // The process is ending: the contexts still waiting for a deadline end now, as none will be
  // watched any longer, and the thread is joined.
  void Stop() {
    std::map<Entry, std::weak_ptr<CancelState>> left;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      left.swap(queue_);
    }
    cv_.notify_all();
    thread_.Join();
    for (auto& [entry, weak] : left)
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (!queue_.empty() && queue_.begin()->first.first <= Clock::now()) {
        auto s = queue_.begin()->second.lock();
        queue_.erase(queue_.begin());
        if (!s) continue;
        lock.unlock();
        s->Cancel(ErrDeadlineExceeded);
        lock.lock();
        continue;
      }
      const auto until = queue_.empty() ? Clock::time_point::max() : queue_.begin()->first.first;
      wakeAt_ = until;
      if (queue_.empty())
        cv_.wait(lock);  // until a deadline comes in, or the exit stops the thread
      else
        cv_.wait_until(lock, until);
      wakeAt_ = Clock::time_point::min();
      ++wakeUps_;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Entry, std::weak_ptr<CancelState>> queue_;
  uint64_t nextId_ = 1;
  // What the thread sleeps until; min() while it is awake (it reads the queue before sleeping).
  Clock::time_point wakeAt_ = Clock::time_point::min();
  uint64_t wakeUps_ = 0;
  bool stopped_ = false;  // the thread is joined, or being joined, at exit
  util::Thread thread_;   // last: starts once the queue exists
};

}  // namespace

void ForgetDeadline(Clock::time_point t, uint64_t id) {
  DeadlineTimer::Get().Forget(t, id);
}

// Puts a running context with a deadline into the timer's queue.
void Track(const std::shared_ptr<CancelState>& state, Clock::time_point t) {
  const uint64_t id = DeadlineTimer::Get().Add(t, state);
  if (id == 0) {
    state->Cancel(ErrDeadlineExceeded);
    return;
  }
  std::unique_lock lock(state->mu);
  if (!state->done) {
    state->timerId = id;
    return;
  }
  lock.unlock();
  ForgetDeadline(t, id);  // cancelled meanwhile: Cancel did not know the entry yet
}

TimerStats DeadlineTimerStats() {
  return DeadlineTimer::Get().Stats();
}

}  // namespace detail

void DoneSubscription::Reset() {
  if (state_ && id_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<const detail::ContextNode>();
  return Context(root);
}

bool Context::Done() const {
  auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Error Context::Err() const {
  auto& c = node_->cancel;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

std::any Context::Value(const ContextKey& key) const {
  for (auto n = node_.get(); n; n = n->parent.get())
    if (n->value && n->value->first == key) return n->value->second;
  return {};
}

Error Context::SleepUntil(Clock::time_point t) const {
  auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return {};
  }
  std::unique_lock lock(c->mu);
  c->cv.wait_until(lock, t, [&] { return c->done; });
  return c->err;
}

Error Context::SleepFor(Clock::duration d) const {
  return SleepUntil(Clock::now() + d);
}

void Context::Wait() const {
  auto& c = node_->cancel;
  if (!c) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

DoneSubscription Context::OnDone(std::function<void()> fn) const {
  auto& c = node_->cancel;
  if (!c) return {};
  auto id = c->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneSubscription(c, id);
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parentCtx,
                                               std::optional<Clock::time_point> deadline) {
  using detail::CancelState;
  auto state = std::make_shared<CancelState>();
  const auto& parent = parentCtx.node_->cancel;
  if (parent) {
    std::lock_guard lock(parent->mu);
    if (parent->deadline && (!deadline || *parent->deadline < *deadline))
      deadline = parent->deadline;
  }
  state->deadline = deadline;
  auto node = std::make_shared<const detail::ContextNode>(
      detail::ContextNode{parentCtx.node_, state, std::nullopt});
  if (parent) {
    std::weak_ptr<CancelState> weak = state;
    auto id = parent->Register([weak, p = parent.get()] {
      if (auto s = weak.lock()) s->Cancel(p->err);  // p->err is fixed once p is done
    });
    if (id == 0) {
      state->Cancel(parent->err);
    } else {
      std::lock_guard lock(state->mu);
      state->parent = parent;
      state->parentId = id;
    }
  }
  if (deadline) {
    if (*deadline <= Clock::now())
      state->Cancel(ErrDeadlineExceeded);
    else
      detail::Track(state, *deadline);
  }
  return {Context(node), [state] { state->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  return Context::Derive(parent, t);
}

Context WithValue(const Context& parent, ContextKey key, std::any value) {
  return Context(std::make_shared<const detail::ContextNode>(detail::ContextNode{
      parent.node_, parent.node_->cancel, std::make_pair(std::move(key), std::move(value))}));
}

}  // namespace util
