#include "util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace util
