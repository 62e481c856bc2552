/*
 * Checks that Func runs its callable on another thread, that Await hands back the result, and that
 * each result can be awaited once only.
 */
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace async {
namespace {

TEST(Task, AwaitReturnsTheResultOfTheBackgroundRun) {
  auto caller = std::this_thread::get_id();
  auto task = Func([caller] {
    return std::this_thread::get_id() != caller ? std::string("elsewhere") : std::string("here");
  });
  EXPECT_EQ(task.Await(), "elsewhere");
}

TEST(Task, ManyTasksCompleteIndependently) {
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(Func([i] { return i * i; }));
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].Await(), static_cast<int>(i * i));
}

TEST(TaskDeathTest, SecondAwaitIsFatal) {
  auto task = Func([] { return 1; });
  // The copy shares its state with the original, so awaiting the original uses up the copy as
  // well.
  auto copy = task;
  EXPECT_EQ(task.Await(), 1);
  EXPECT_DEATH(copy.Await(), "Task has already been awaited");
}

}  // namespace
}  // namespace async
