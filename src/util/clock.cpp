/*
 * Breaks system-clock times into local calendar fields and formats them.
 */
#include "util/clock.hpp"

namespace util {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's tm, so threads share no static buffer.
  localtime_r(&secs, &tm);
  return tm;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point t, const char* format) {
  const std::tm tm = LocalTime(t);
  char buf[128];
  // n is 0 when the text exceeds 127 bytes, giving an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace util
