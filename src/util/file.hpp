#pragma once
// Writing to file descriptors.
#include <string_view>

namespace util {

// Writes all of data to fd, going on after a short write or an interrupted call (EINTR). 0 when
// everything is out; otherwise the errno of the write that failed (EIO for one that wrote
// nothing), with what came before it written.
int WriteAll(int fd, std::string_view data);

}  // namespace util
