#pragma once
// Cancellation context: cancellation that children inherit, an optional deadline, and carried
// values (the request's logger). Every blocking wait in the program takes a Context and
// returns early with ctx.Err() once it ends; nothing polls a flag in a sleep loop.
#include "util/error.hpp"

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace util {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;

// A value key: its C++ type and its text. Two keys with the same text but different types
// never collide, so a plain text key cannot shadow a typed one.
class ContextKey {
 public:
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view>
  explicit ContextKey(const K& key) : type_(typeid(K)), name_(std::string_view(key)) {}
  bool operator==(const ContextKey&) const = default;

 private:
  std::type_index type_;
  std::string name_;
};

namespace detail {
struct CancelState;
struct ContextNode;

// The deadline thread's counters, for tests: how often it woke up, how many deadlines it
// holds, and what it sleeps until (min() while awake, max() while it holds none).
struct TimerStats {
  uint64_t wakeUps = 0;
  size_t queued = 0;
  Clock::time_point sleepsUntil;
};
TimerStats DeadlineTimerStats();
}  // namespace detail

class Context;

// Unregisters an OnDone callback when destroyed; waits for the callback if it is running on
// another thread at that moment, so the callback never outlives the objects it refers to.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(DoneSubscription&& o) noexcept { swap(o); }
  DoneSubscription& operator=(DoneSubscription&& o) noexcept {
    DoneSubscription(std::move(o)).swap(*this);
    return *this;
  }
  ~DoneSubscription() { Reset(); }
  void Reset();

 private:
  friend class Context;
  DoneSubscription(std::shared_ptr<detail::CancelState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  void swap(DoneSubscription& o) noexcept {
    std::swap(state_, o.state_);
    std::swap(id_, o.id_);
  }
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The empty root: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by this context or its nearest ancestor; empty when none.
  std::any Value(const ContextKey& key) const;

  // Sleeps for d; returns Err() at once when the context ends first, none after a full sleep.
  Error SleepFor(Clock::duration d) const;
  Error SleepUntil(Clock::time_point t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends: on the cancelling thread, or at once on this thread
  // when it has already ended. Keep the subscription for as long as fn may run.
  [[nodiscard]] DoneSubscription OnDone(std::function<void()> fn) const;

  Context() : Context(Background()) {}

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  static std::pair<Context, std::function<void()>> Derive(
      const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<const detail::ContextNode> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, ContextKey, std::any);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded at t (or earlier, with the parent).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}
Context WithValue(const Context& parent, ContextKey key, std::any value);

}  // namespace util
