#include "util/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

namespace util {

namespace {

// A thread whose owner lets go of it on that very thread cannot join itself: it is handed here
// and joined by the reaper as soon as it has ended. The reaper is joined at exit.
class Reaper {
 public:
  Reaper() : t_([this] { Run(); }) {}
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void Adopt(std::thread t) {
    {
      std::lock_guard lock(mu_);
      ended_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    SetThreadName("thread-reaper");
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !ended_.empty(); });
      if (ended_.empty()) return;
      auto batch = std::move(ended_);
      ended_.clear();
      lock.unlock();
      for (auto& t : batch) t.join();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> ended_;
  bool stop_ = false;
  std::thread t_;  // last: starts once the members it uses exist
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(std::string name, std::function<void()> fn)
    : state_(std::make_shared<State>()), name_(std::move(name)) {
  t_ = std::thread([state = state_, fn = std::move(fn)] {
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
  // Named here rather than by the thread itself, so the name is visible once the constructor
  // returns (the thread holds its handle until it is joined, so it is still valid).
  pthread_setname_np(t_.native_handle(), name_.substr(0, 15).c_str());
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
  if (t_.get_id() == std::this_thread::get_id())
    TheReaper().Adopt(std::move(t_));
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
