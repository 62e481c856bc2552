/*
 * Builds the lease settings from the loaded configuration, falling back to the host's name and
 * then a fixed one.
 */
#include "config/config.hpp"
#include "ha/lease.hpp"

#include <unistd.h>

#include <climits>

namespace ha {

Settings Settings::FromConfig() {
  Settings s{.enabled = config::haEnabled(),
             .instance = config::haInstance(),
             .lease = std::chrono::duration_cast<std::chrono::milliseconds>(config::haLease())};
  if (s.instance.empty()) {
    // Zero-filled and one byte longer than offered, so a cut-off name stays terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) s.instance = host;
  }
  if (s.instance.empty()) s.instance = "coffer";
  return s;
}

}  // namespace ha
