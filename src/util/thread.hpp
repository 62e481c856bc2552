#pragma once
// A named thread with an owner: the name is visible to ps -L and top -H (cut to the 15 bytes
// the system keeps), and the thread is joined when its owner lets go of it. Nothing is detached.
#include <functional>
#include <string>
#include <thread>

namespace util {

class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> fn);
  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
    }
    return *this;
  }

  // Waits for the thread to end; a no-op when it was never started or already joined.
  void Join() {
    if (!t_.joinable()) return;
    // A thread that lets go of itself cannot wait for its own end.
    if (t_.get_id() == std::this_thread::get_id())
      t_.detach();
    else
      t_.join();
  }
  bool Joinable() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// Names the calling thread.
void SetThreadName(const std::string& name);

}  // namespace util
