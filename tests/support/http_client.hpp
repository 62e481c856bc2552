#pragma once
// A deliberately dumb HTTP client over a plain socket, so tests can send exactly the bytes
// they want (garbage, partial bodies, oversized headers) and read exactly what comes back.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nettest {

class RawConn {
 public:
  // from: the loopback address to connect from (any of 127.0.0.0/8), so that a test can be
  // several clients; empty: the system's choice.
  explicit RawConn(uint16_t port, int recvTimeoutSec = 20, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{recvTimeoutSec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      // A connection from another address than asked would test something else.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("cannot bind to ") + from);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  // Everything until the peer closes (or the receive time-out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  // One response with a Content-Length body (none when answering HEAD), leaving the connection
  // open.
  std::string ReadResponse(bool headOnly = false) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return out;
      out += c;
    }
    size_t len = 0;
    if (headOnly) return out;
    auto pos = out.find("Content-Length: ");
    if (pos != std::string::npos) len = std::strtoul(out.c_str() + pos + 16, nullptr, 10);
    while (len > 0) {
      char buf[4096];
      auto n = ::recv(fd_, buf, std::min(len, sizeof buf), 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      len -= size_t(n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

inline Reply ParseReply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// An IPv4 address of this machine other than loopback, or empty when it has none.
inline std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// Whether a TCP connection to ip:port is accepted.
inline bool CanConnect(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The bytes of one request that asks the server to close after answering, naming host in its
// Host header.
inline std::string RequestText(std::string_view method, std::string_view target,
                               std::string_view body = {}, std::string_view extraHeaders = {},
                               std::string_view host = "127.0.0.1") {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n" +
                    std::string(extraHeaders);
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

// One request on a fresh connection that the server closes after answering, naming the server
// as host in its Host header.
inline Reply DoAs(std::string_view host, uint16_t port, std::string_view method,
                  std::string_view target, std::string_view body = {},
                  std::string_view extraHeaders = {}) {
  RawConn conn(port);
  if (!conn.Connected()) return {};
  conn.Send(RequestText(method, target, body, extraHeaders, host));
  return ParseReply(conn.ReadAll());
}

// One request from a chosen loopback address, waiting at most recvTimeoutSec for the answer.
inline Reply DoFrom(const char* from, uint16_t port, std::string_view method,
                    std::string_view target, std::string_view body = {}, int recvTimeoutSec = 20) {
  RawConn conn(port, recvTimeoutSec, from);
  if (!conn.Connected()) return {};
  conn.Send(RequestText(method, target, body));
  return ParseReply(conn.ReadAll());
}

// The same, naming the server by its address, as an administrator's client does.
inline Reply Do(uint16_t port, std::string_view method, std::string_view target,
                std::string_view body = {}, std::string_view extraHeaders = {}) {
  return DoAs("127.0.0.1:" + std::to_string(port), port, method, target, body, extraHeaders);
}

}  // namespace nettest
