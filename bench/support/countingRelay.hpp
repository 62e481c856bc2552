#pragma once
// A TCP relay on 127.0.0.1 in front of a node that counts what a process asks of it: the
// connections it opens (open now, most at once, opened in all) and its JSON-RPC requests by
// method. Each connection is relayed by two blocking threads, one a direction, so a thousand
// connections add no queue of their own in front of the node. The node's answers pass through
// untouched; the client's WebSocket frames are read for the method of each text message.
#include "util/thread.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace benchsupport {

class CountingRelay {
 public:
  using Counts = std::map<std::string, long>;

  explicit CountingRelay(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog that takes a thousand connections opened at once without a refused one.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("counting relay: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = util::Thread("node-relay", [this] { Accept(); });
  }

  ~CountingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    acceptor_.Join();
    ::close(listener_);
    std::list<Link> links;
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    for (auto& l : links) l.Close();
    for (auto& l : links) {
      l.up.Join();
      l.down.Join();
    }
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int Port() const { return port_; }
  std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  long OpenConnections() const { return open_; }
  long MostConnections() const { return most_; }
  long ConnectionsOpened() const { return opened_; }
  // Requests by method since the start.
  Counts Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  static long Total(const Counts& c) {
    long n = 0;
    for (const auto& [m, k] : c) n += k;
    return n;
  }
  // What `later` holds beyond `earlier`, method by method.
  static Counts Since(const Counts& earlier, Counts later) {
    for (const auto& [m, k] : earlier) later[m] -= k;
    std::erase_if(later, [](const auto& e) { return e.second == 0; });
    return later;
  }

 private:
  struct Link {
    int client = -1, node = -1;
    util::Thread up, down;
    std::atomic<int> ended{0};
    void Close() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(node, SHUT_RDWR);
    }
  };

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  static int ConnectNode(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  void Accept() {
    for (int serial = 0; !stop_; ++serial) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      const int node = ConnectNode(upstream_);
      if (node < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      ReapEnded();
      auto& l = links_.emplace_back();
      l.client = client;
      l.node = node;
      ++opened_;
      most_ = std::max(most_.load(), ++open_);
      const std::string n = std::to_string(serial % 10000);
      l.up = util::Thread("relay-up-" + n, [this, &l] { ClientToNode(l); });
      l.down = util::Thread("relay-dn-" + n, [this, &l] { Pass(l, l.node, l.client); });
    }
  }

  // Joins and frees the links both of whose threads have ended. Caller holds mu_.
  void ReapEnded() {
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->ended == 2) {
        it->up.Join();
        it->down.Join();
        ::close(it->client);
        ::close(it->node);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One direction is done: the other is ended with it, as a closed connection ends both.
  void End(Link& l) {
    l.Close();
    if (++l.ended == 2) --open_;
  }

  void Pass(Link& l, int from, int to) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (n <= 0 || !WriteAll(to, std::string_view(chunk, static_cast<size_t>(n)))) break;
    }
    End(l);
  }

  // The client's side: the upgrade request, then whole frames; the start of each text message
  // (a text frame; continuation frames carry the rest) names its method.
  void ClientToNode(Link& l) {
    std::string buf;
    bool upgraded = false;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(l.client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      if (!upgraded) {
        const auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!WriteAll(l.node, std::string_view(buf).substr(0, end + 4))) break;
        buf.erase(0, end + 4);
        upgraded = true;
      }
      size_t at = 0;
      bool ok = true;
      while (const size_t size = FrameSize(std::string_view(buf).substr(at))) {
        const std::string_view frame = std::string_view(buf).substr(at, size);
        if ((frame[0] & 0x0f) == 1) Count(MethodOf(frame));
        ok = WriteAll(l.node, frame);
        if (!ok) break;
        at += size;
      }
      if (!ok) break;
      buf.erase(0, at);
    }
    End(l);
  }

  void Count(const std::string& method) {
    std::lock_guard lock(mu_);
    ++requests_[method.empty() ? "(no method)" : method];
  }

  // The size of the complete frame at the front of buf, or 0 while it is incomplete.
  static size_t FrameSize(std::string_view buf) {
    if (buf.size() < 2) return 0;
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(buf[i])); };
    uint64_t len = byte(1) & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (buf.size() < 4) return 0;
      len = byte(2) << 8 | byte(3);
      at = 4;
    } else if (len == 127) {
      if (buf.size() < 10) return 0;
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = len << 8 | byte(i);
      at = 10;
    }
    if (byte(1) & 0x80) at += 4;  // the client's masking key
    return buf.size() >= at + len ? at + len : 0;
  }

  // The "method" of the JSON-RPC text in this frame, read from its first bytes, unmasked.
  static std::string MethodOf(std::string_view frame) {
    const auto b1 = static_cast<unsigned char>(frame[1]);
    size_t at = (b1 & 0x7f) == 126 ? 4 : (b1 & 0x7f) == 127 ? 10 : 2;
    char key[4] = {0, 0, 0, 0};
    if (b1 & 0x80) {
      std::memcpy(key, frame.data() + at, 4);
      at += 4;
    }
    std::string text(frame.substr(at, 512));
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key[i % 4]);
    static constexpr std::string_view kMethod = "\"method\"";
    auto m = text.find(kMethod);
    if (m == std::string::npos) return {};
    auto open = text.find('"', text.find(':', m + kMethod.size()));
    if (open == std::string::npos) return {};
    auto close = text.find('"', open + 1);
    if (close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
  }

  const int upstream_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> open_{0}, most_{0}, opened_{0};
  mutable std::mutex mu_;
  Counts requests_;        // guarded by mu_
  std::list<Link> links_;  // guarded by mu_; a list, so a running thread's link stays put
  util::Thread acceptor_;
};

}  // namespace benchsupport
