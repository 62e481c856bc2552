#pragma once
// Wall-clock time as this machine's time zone shows it (log lines, stored local times).
#include <chrono>
#include <ctime>
#include <string>

namespace util {

// t broken down in the local time zone (tm_gmtoff says its offset from UTC).
std::tm LocalTime(std::chrono::system_clock::time_point t);
// t in the local time zone written with a strftime format ("%Y/%m/%d %H:%M:%S").
std::string LocalTimestamp(std::chrono::system_clock::time_point t, const char* format);

}  // namespace util
