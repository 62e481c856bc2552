#pragma once
// A one-shot result of an operation run on a background thread. Func starts the operation at
// once; Await blocks for its result and may be called once per task.
#include "util/channel.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>

namespace async {

template <class T>
class Task {
 public:
  // A second Await on the same task is a programming fault: the process ends with
  // "Task has already been awaited".
  T Await() {
    if (awaited_->exchange(true)) {
      std::fputs("Task has already been awaited\n", stderr);
      std::abort();
    }
    // The background context never ends and the channel is never closed, so this only
    // returns with the worker's result.
    return std::move(*ch_->Recv(util::Context::Background()));
  }

 private:
  template <class F>
  friend auto Func(F&& fn) -> Task<std::invoke_result_t<F>>;
  Task() = default;
  std::shared_ptr<util::Channel<T>> ch_ = std::make_shared<util::Channel<T>>(0);
  std::shared_ptr<std::atomic<bool>> awaited_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs fn on a new thread; the worker hands its result over when it is awaited (the result
// queue has no buffer, so a task that is never awaited keeps its worker waiting).
template <class F>
auto Func(F&& fn) -> Task<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  Task<T> task;
  std::thread([ch = task.ch_, fn = std::forward<F>(fn)]() mutable {
    (void)ch->Send(util::Context::Background(), fn());
  }).detach();
  return task;
}

}  // namespace async
