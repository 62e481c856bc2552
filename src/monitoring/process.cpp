#include "monitoring/process.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace monitoring {

namespace {

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// Clock ticks from boot to the start of this process: the 22nd field of /proc/self/stat. The
// second field (the command name) may hold spaces and parentheses, so fields are counted from
// the last ')'.
double StartTicks() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return 0;
  return std::stod(field);
}

}  // namespace

double ProcessStartTime() {
  const double boot = BootTime();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (boot <= 0 || ticksPerSecond <= 0) return 0;
  return boot + StartTicks() / static_cast<double>(ticksPerSecond);
}

}  // namespace monitoring
