#pragma once
// A named thread with an owner: the name is visible to ps -L and top -H (cut to the 15 bytes
// the system keeps), and the thread is joined when its owner lets go of it. Nothing is detached.
// Every thread of the process is started through this class.
#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace util {

class Thread {
 public:
  Thread() = default;
  // Starts fn on a new thread called name. Throws std::system_error when the system cannot
  // start a thread; use Start where that must not end the caller.
  Thread(std::string name, std::function<void()> fn);
  // As the constructor, but a failure to start is returned as an error.
  static Result<Thread> Start(std::string name, std::function<void()> fn);

  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
      state_ = std::move(o.state_);
      name_ = std::move(o.name_);
    }
    return *this;
  }

  // Waits for the thread to end; a no-op when it was never started or already joined. Called
  // on the thread itself (its owner let go of it there), it hands the thread to a reaper that
  // joins it once it has ended.
  void Join();
  // Waits until the thread has ended or the time t has come. Joins it and returns true when it
  // ended; false leaves it running and still owned.
  bool JoinUntil(std::chrono::steady_clock::time_point t);
  bool Joinable() const { return t_.joinable(); }
  // True once the thread's function has returned.
  bool Done() const;
  const std::string& Name() const { return name_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::thread t_;
  std::shared_ptr<State> state_;
  std::string name_;
};

// Names the calling thread.
void SetThreadName(const std::string& name);

}  // namespace util
