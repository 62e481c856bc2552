#include "util/thread.hpp"

#include <pthread.h>

namespace util {

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(std::string name, std::function<void()> fn)
    : t_([name = std::move(name), fn = std::move(fn)] {
        SetThreadName(name);
        fn();
      }) {}

}  // namespace util
