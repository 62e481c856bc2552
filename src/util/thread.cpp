#include "util/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace util {

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(std::string name, std::function<void()> fn)
    : state_(std::make_shared<State>()), name_(std::move(name)) {
  t_ = std::thread([name = name_, state = state_, fn = std::move(fn)] {
    SetThreadName(name);
    // Marks the end even when fn throws (the exception then ends the process as usual).
    struct MarkDone {
      State& s;
      ~MarkDone() {
        std::lock_guard lock(s.mu);
        s.done = true;
        s.cv.notify_all();
      }
    } mark{*state};
    fn();
  });
}

Result<Thread> Thread::Start(std::string name, std::function<void()> fn) {
  std::string shown = name;
  try {
    return Thread(std::move(name), std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("can't start thread {}: {}", shown, e.what()));
  }
}

void Thread::Join() {
  if (!t_.joinable()) return;
  // A thread that lets go of itself cannot wait for its own end.
  if (t_.get_id() == std::this_thread::get_id())
    t_.detach();
  else
    t_.join();
}

bool Thread::JoinUntil(std::chrono::steady_clock::time_point t) {
  if (!t_.joinable()) return true;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, t, [&] { return state_->done; })) return false;
  }
  Join();
  return true;
}

bool Thread::Done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

}  // namespace util
