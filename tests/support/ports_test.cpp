// Ports handed to test servers: a server that binds its port seconds after the pick still finds
// it free while other suites open connections and bind to port 0 beside it.
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

TEST(Ports, PicksLieBelowTheEphemeralRangeAndNeverRepeat) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int ephemeralLow = 0;
  range >> ephemeralLow;
  ASSERT_GT(ephemeralLow, 0);
  std::set<uint16_t> seen;
  for (int i = 0; i < 300; ++i) {
    const uint16_t port = testsupport::FreeListenPort();
    EXPECT_LT(port, ephemeralLow) << "the kernel may give this port to another socket";
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
  }
}

}  // namespace
