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

  void Cancel(const Error& e) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = e;
    cv.notify_all();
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

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }
  void Add(Clock::time_point t, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(t, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_("ctx-deadlines", [this] { Run(); }) {}
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      lock.unlock();
      s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  util::Thread thread_;  // last: starts once the queue exists; the timer is never destroyed
};

}  // namespace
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

Error Context::SleepFor(Clock::duration d) const { return SleepUntil(Clock::now() + d); }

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
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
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
      detail::DeadlineTimer::Get().Add(*deadline, state);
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
