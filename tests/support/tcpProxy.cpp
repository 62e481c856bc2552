#include "support/tcpProxy.hpp"

#include "support/anvil.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Moves what is readable on from to to; false when either side is done.
bool Relay(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstream_(upstreamPort), port_(FreeListenPort()) {
  listener_ = Listen();
  if (listener_ < 0) throw std::runtime_error("tcp proxy: cannot listen");
  thread_ = util::Thread("tcp-proxy", [this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  thread_.Join();
  if (listener_ >= 0) ::close(listener_);
}

int TcpProxy::Listen() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TcpProxy::Cut() {
  std::unique_lock lock(mu_);
  dropAll_ = true;
  dropped_.wait(lock, [&] { return !dropAll_; });
}

void TcpProxy::Restore() {
  std::lock_guard lock(mu_);
  if (listener_ < 0) listener_ = Listen();
  if (listener_ < 0) throw std::runtime_error("tcp proxy: cannot listen again");
}

void TcpProxy::Run() {
  std::vector<std::pair<int, int>> pairs;  // client, upstream
  auto closePair = [](std::pair<int, int> p) {
    ::close(p.first);
    ::close(p.second);
  };
  while (!stop_) {
    int listener;
    {
      std::lock_guard lock(mu_);
      if (dropAll_) {
        for (auto p : pairs) closePair(p);
        pairs.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        dropAll_ = false;
        dropped_.notify_all();
      }
      listener = listener_;
    }
    std::vector<pollfd> fds;
    for (auto [a, b] : pairs) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // A short turn, so Cut, Restore and the destructor take effect at once.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    std::vector<std::pair<int, int>> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& a = fds[2 * i];
      const auto& b = fds[2 * i + 1];
      bool ok = true;
      if (a.revents) ok = Relay(pairs[i].first, pairs[i].second);
      if (ok && b.revents) ok = Relay(pairs[i].second, pairs[i].first);
      if (ok)
        kept.push_back(pairs[i]);
      else
        closePair(pairs[i]);
    }
    pairs = std::move(kept);
    if (listener >= 0 && fds.back().revents) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int up = ConnectLoopback(upstream_);
        if (up >= 0)
          pairs.emplace_back(client, up);
        else
          ::close(client);
      }
    }
  }
  for (auto p : pairs) closePair(p);
}

}  // namespace testsupport
