#include "util/context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.SleepFor(1ms));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelParent();  // a second cancel changes nothing
  EXPECT_EQ(parent.Err(), ErrCanceled);
  cancelGrandchild();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled);
  cancelChild();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndInheritsTheEarlierOne) {
  const auto start = Clock::now();
  auto [early, cancelEarly] = WithTimeout(Context::Background(), 50ms);
  auto [late, cancelLate] = WithTimeout(early, 1h);
  ASSERT_TRUE(late.Deadline());
  EXPECT_EQ(*late.Deadline(), *early.Deadline());
  late.Wait();
  // Never before the deadline itself, however slow the set-up above was.
  EXPECT_GE(Clock::now(), *early.Deadline());
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(early.Err(), ErrDeadlineExceeded);
  cancelEarly();
  cancelLate();
}

TEST(Context, PastDeadlineIsAlreadyEnded) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(ctx.SleepFor(10s), ErrCanceled);
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

struct OtherKey {
  std::string v;
  operator std::string_view() const { return v; }
};

TEST(Context, ValuesAreFoundByTypedKeyAndShareCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  auto withValue = WithValue(base, ContextKey(OtherKey{"logger"}), 42);
  EXPECT_EQ(std::any_cast<int>(withValue.Value(ContextKey(OtherKey{"logger"}))), 42);
  // A plain text key with the same text is a different key.
  EXPECT_FALSE(withValue.Value(ContextKey(std::string("logger"))).has_value());
  auto [child, cancelChild] = WithCancel(withValue);
  EXPECT_EQ(std::any_cast<int>(child.Value(ContextKey(OtherKey{"logger"}))), 42);
  cancel();
  EXPECT_TRUE(withValue.Done());
  EXPECT_TRUE(child.Done());
  cancelChild();
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnsubscribe) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs = 0, dropped = 0;
  auto sub = ctx.OnDone([&] { ++runs; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended = 0;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, r = root] {
        for (int j = 0; j < 20; ++j) {
          auto [c, cc] = WithCancel(r);
          if (j == 19) {
            c.Wait();
            ++ended;
          }
          if (j % 2) cc();
        }
      });
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended, 4);
  }
}

// ---- the deadline thread ----

// Waits (up to 5 s) until the deadline thread sleeps until t or earlier: every wake-up owed to
// an earlier notification is behind it then.
bool TimerSleepsBy(Clock::time_point t) {
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    const auto s = detail::DeadlineTimerStats();
    if (s.sleepsUntil != Clock::time_point::min() && s.sleepsUntil <= t) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A context still waiting for its deadline when the process exits.
Context* waitingAtExit = nullptr;

bool DeadlineThreadRuns() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ctx-deadlines") return true;
  }
  return false;
}

// Registered before the timer exists, so it runs after the timer's owner has gone.
void CheckDeadlineThreadJoined() {
  if (DeadlineThreadRuns()) ::_exit(3);
  if (!waitingAtExit->Done() || waitingAtExit->Err() != ErrDeadlineExceeded) ::_exit(4);
  // A deadline set after that can no longer be watched: it ends at once, not never.
  auto [late, cancelLate] = WithTimeout(Context::Background(), 1h);
  if (!late.Done()) ::_exit(5);
  cancelLate();
}

// Exits with a context still waiting for its deadline (the thread had started for it).
void ExitWhileADeadlineWaits() {
  std::atexit(CheckDeadlineThreadJoined);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  if (!DeadlineThreadRuns()) ::_exit(2);
  waitingAtExit = new Context(ctx);
  std::exit(0);
}

TEST(ContextDeathTest, TheDeadlineThreadIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no timer before the test
  EXPECT_EXIT(ExitWhileADeadlineWaits(), testing::ExitedWithCode(0), "");
}

TEST(Context, LaterDeadlinesDoNotWakeTheTimer) {
  // As calls bound themselves: each deadline is later than the one the thread sleeps for, and
  // most calls end well before theirs.
  auto [first, cancelFirst] = WithTimeout(Context::Background(), 1h);
  ASSERT_TRUE(TimerSleepsBy(*first.Deadline()));
  const auto before = detail::DeadlineTimerStats();
  std::vector<CancelFunc> live;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2h + i * 1ms);
    if (i % 10 == 0)
      live.push_back(cancel);
    else
      cancel();
    std::this_thread::sleep_for(500us);  // room for a woken thread to run
  }
  const auto after = detail::DeadlineTimerStats();
  EXPECT_EQ(after.wakeUps, before.wakeUps);
  EXPECT_EQ(after.sleepsUntil, before.sleepsUntil);
  // Ended contexts leave the queue at once; live ones stay.
  EXPECT_EQ(after.queued, before.queued + live.size());
  for (auto& cancel : live) cancel();
  EXPECT_EQ(detail::DeadlineTimerStats().queued, before.queued);
  cancelFirst();
}

TEST(Context, EarlierDeadlinesAndCancelsStillEndAtOnce) {
  auto [far, cancelFar] = WithTimeout(Context::Background(), 1h);
  ASSERT_TRUE(TimerSleepsBy(*far.Deadline()));

  // Cancelled: ends at once, callbacks run, nothing waits for the timer.
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30min);
    bool ran = false;
    auto sub = ctx.OnDone([&] { ran = true; });
    cancel();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ctx.Err(), ErrCanceled);
  }

  // Earlier than what the thread sleeps for: it is woken and ends the context on time.
  {
    const auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    EXPECT_EQ(ctx.SleepFor(5s), ErrDeadlineExceeded);
    EXPECT_GE(Clock::now() - start, 50ms);
    cancel();
  }

  // The deadline the thread sleeps for is cancelled: the next one still ends on time.
  {
    auto [gone, cancelGone] = WithTimeout(Context::Background(), 100ms);
    ASSERT_TRUE(TimerSleepsBy(*gone.Deadline()));
    auto [next, cancelNext] = WithTimeout(Context::Background(), 200ms);
    cancelGone();
    EXPECT_EQ(next.SleepFor(5s), ErrDeadlineExceeded);
    EXPECT_GE(Clock::now(), *next.Deadline());
    EXPECT_FALSE(far.Done());
    cancelNext();
  }
  cancelFar();
}

}  // namespace
}  // namespace util
