/*
 * Loops over write(2), dropping the accepted bytes from the view until none remain.
 */
#include "util/file.hpp"

#include <unistd.h>

#include <cerrno>

namespace util {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Zero sets no errno, and retrying without progress could spin forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace util
