#pragma once
// A TCP port for a test server to listen on.
//
// The port is drawn below the kernel's ephemeral range. A port in that range can be handed to any
// process's socket bound to port 0 or to an outgoing connection in the seconds between the pick
// and the server's own bind (a coffer process binds its ports only after start-up), and the
// server then fails with "address already in use". Below the range only another test's pick can
// land on it, and the draw is random over some twenty thousand ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace testsupport {

namespace portsdetail {

inline bool Bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // conflicts with a bind to any address
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

}  // namespace portsdetail

// A port nobody listens on or is bound to now, never handed out before by this process.
inline uint16_t FreeListenPort() {
  static std::mutex mu;
  static std::set<uint16_t> given;
  static std::mt19937 draw{std::random_device{}()};
  static const int high = portsdetail::EphemeralLow() - 1;
  constexpr int kLow = 10000;
  if (high - kLow < 1000) throw std::runtime_error("the ephemeral port range leaves no room");
  std::uniform_int_distribution<int> pick(kLow, high);
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(draw));
    if (given.contains(port) || !portsdetail::Bindable(port)) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace testsupport
