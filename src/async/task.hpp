#pragma once
// A one-shot result of an operation run on a background thread. Func starts the operation at
// once; Await blocks for its result and may be called once per task.
#include "util/channel.hpp"
#include "util/thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>

namespace async {

template <class T>
class Task {
 public:
  // A second Await on the same task is a programming fault: the process ends with
  // "Task has already been awaited".
  T Await() {
    if (state_->awaited.exchange(true)) {
      std::fputs("Task has already been awaited\n", stderr);
      std::abort();
    }
    if (state_->ready) return std::move(*state_->ready);
    // The background context never ends and the channel is closed only once the last copy
    // of the task is gone, so this only returns with the worker's result.
    T out = std::move(*state_->ch->Recv(util::Context::Background()));
    state_->worker.Join();
    return out;
  }

 private:
  template <class F>
  friend auto Func(F&& fn) -> Task<std::invoke_result_t<F>>;

  // Owns the worker: when the last copy of a task that was never awaited goes, the result
  // queue is closed so the worker's hand-over fails, and the worker is joined.
  struct State {
    std::shared_ptr<util::Channel<T>> ch = std::make_shared<util::Channel<T>>(0);
    std::atomic<bool> awaited{false};
    std::optional<T> ready;  // the result, when no thread could be started and fn ran here
    util::Thread worker;
    ~State() {
      ch->Close();
      worker.Join();
    }
  };

  Task() = default;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs fn on a new thread; the worker hands its result over when it is awaited (the result
// queue has no buffer, so a task that is never awaited keeps its worker waiting until the
// task is dropped). When no thread can be started, fn runs on the caller's thread instead.
template <class F>
auto Func(F&& fn) -> Task<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  Task<T> task;
  auto run = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  auto t = util::Thread::Start("async-task", [ch = task.state_->ch, run] {
    (void)ch->Send(util::Context::Background(), (*run)());
  });
  if (t)
    task.state_->worker = std::move(*t);
  else
    task.state_->ready.emplace((*run)());
  return task;
}

}  // namespace async
