#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The names of this process's threads, as ps -L shows them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  if (d) ::closedir(d);
  return names;
}

size_t CountNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& t : ThreadNames()) n += t == name;
  return n;
}

TEST(Thread, NamedVisiblyAndJoinedByItsOwner) {
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    util::Thread t("a-very-long-thread-name", [released] { released.wait(); });
    EXPECT_EQ(t.Name(), "a-very-long-thread-name");
    EXPECT_EQ(CountNamed("a-very-long-thr"), 1u) << "cut to the 15 bytes the system keeps";
    EXPECT_FALSE(t.JoinUntil(std::chrono::steady_clock::now() + 50ms));
    EXPECT_TRUE(t.Joinable()) << "still running and still owned";
    EXPECT_FALSE(t.Done());
    release.set_value();
    EXPECT_TRUE(t.JoinUntil(std::chrono::steady_clock::now() + 5s));
    EXPECT_FALSE(t.Joinable());
    EXPECT_TRUE(t.Done());
  }
  // The kernel wakes the joiner a moment before it drops the ended task from /proc.
  auto gone = std::chrono::steady_clock::now() + 2s;
  while (CountNamed("a-very-long-thr") != 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CountNamed("a-very-long-thr"), 0u);
}

TEST(Thread, StartReportsAndMovesLikeTheConstructor) {
  std::atomic<int> ran{0};
  auto t = util::Thread::Start("started", [&] { ++ran; });
  ASSERT_TRUE(t.has_value());
  util::Thread owner = std::move(*t);
  owner.Join();
  EXPECT_EQ(ran.load(), 1);
  owner = util::Thread("second", [&] { ++ran; });  // the moved-to thread is joined first
  owner.Join();
  EXPECT_EQ(ran.load(), 2);
}

// An owner that lets go of its thread on that thread (the last reference dropped there) must
// neither block nor crash, and the thread still ends and is joined.
TEST(Thread, OwnerReleasedOnItsOwnThreadIsReaped) {
  for (int i = 0; i < 20; ++i) {
    auto holder = std::make_shared<std::unique_ptr<util::Thread>>();
    std::promise<void> set;
    auto isSet = set.get_future().share();
    std::promise<void> released;
    auto done = released.get_future();
    *holder = std::make_unique<util::Thread>("self-released", [holder, isSet, &released] {
      isSet.wait();
      holder->reset();  // the Thread object is destroyed here, on its own thread
      released.set_value();
    });
    set.set_value();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (CountNamed("self-released") > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CountNamed("self-released"), 0u);
  EXPECT_EQ(CountNamed("thread-reaper"), 1u);
}

}  // namespace
