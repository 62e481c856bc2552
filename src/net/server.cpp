// The only translation unit that sees Boost.Beast and Boost.Asio.
#include "net/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace net {

const util::Error ErrServerClosed = util::NewError("http: Server closed");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct Conn {
  int fd = -1;
  bool idle = true;
};

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits an origin-form target into its decoded path and raw query; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string_view rawPath = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string path;
  path.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path += rawPath[i];
      continue;
    }
    if (i + 2 >= rawPath.size()) return std::nullopt;
    int hi = hexValue(rawPath[i + 1]), lo = hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += char(hi * 16 + lo);
    i += 2;
  }
  return std::make_pair(std::move(path), std::string(query));
}

void writeStatus(tcp::socket& sock, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, kContentTypeText);
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
}

// Closes after an error answer without resetting the connection: a reset could destroy the
// answer in the peer's receive queue while it is still sending its request.
void lingerClose(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    if (::recv(sock.native_handle(), scratch, sizeof scratch, 0) <= 0) break;
  }
}

}  // namespace

struct Server::Impl {
  std::string addr;
  std::shared_ptr<Handler> handler;
  BaseContextFunc baseContext;

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
  uint64_t nextConn = 1;
  std::map<uint64_t, Conn> conns;

  util::Error listenLocked();
  void serveConn(uint64_t id, tcp::socket sock);
  void handleRequests(uint64_t id, tcp::socket& sock);
  bool markIdle(uint64_t id, bool idle);
};

util::Error Server::Impl::listenLocked() {
  if (acceptor) return {};
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return util::Errorf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(portText, &used);
    if (used != portText.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return util::Errorf("listen tcp {}: unknown port", addr);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  beast::error_code ec;
  tcp::acceptor acc(ioc);
  tcp::endpoint ep;
  if (host.empty()) {
    // All interfaces: dual-stack IPv6 when the host has it, IPv4 otherwise.
    ep = tcp::endpoint(tcp::v6(), uint16_t(portNum));
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ec = {};
      if (acc.is_open()) acc.close(ec);
      ep = tcp::endpoint(tcp::v4(), uint16_t(portNum));
      acc.open(ep.protocol(), ec);
    }
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return util::Errorf("listen tcp {}: invalid address {}", addr, host);
    ep = tcp::endpoint(ip, uint16_t(portNum));
    acc.open(ep.protocol(), ec);
  }
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return util::Errorf("listen tcp {}: socket: {}", addr, ec.message());
  acc.bind(ep, ec);
  if (ec) return util::Errorf("listen tcp {}: bind: {}", addr, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("listen tcp {}: listen: {}", addr, ec.message());
  port = acc.local_endpoint().port();
  acceptor.emplace(std::move(acc));
  return {};
}

bool Server::Impl::markIdle(uint64_t id, bool idle) {
  std::lock_guard lock(mu);
  if (idle && closing) return false;
  conns[id].idle = idle;
  return true;
}

void Server::Impl::handleRequests(uint64_t id, tcp::socket& sock) {
  beast::error_code ec;
  const std::string remote = [&] {
    auto ep = sock.remote_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }();
  const util::Context base = baseContext ? baseContext() : util::Context::Background();
  beast::flat_buffer buffer;

  while (markIdle(id, true)) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read_header(sock, buffer, parser, ec);
    markIdle(id, false);
    if (ec == http::error::body_limit) {
      writeStatus(sock, http::status::payload_too_large, "413 Request Entity Too Large");
      return lingerClose(sock);
    }
    if (ec == http::error::header_limit) {
      writeStatus(sock, http::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large");
      return lingerClose(sock);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      return;
    }
    if (ec) {
      // A peer that went away mid-request gets no answer; garbage gets a 400.
      if (ec != http::error::partial_message)
        writeStatus(sock, http::status::bad_request, "400 Bad Request");
      return lingerClose(sock);
    }
    auto& hdr = parser.get();
    auto target = splitTarget(std::string_view(hdr.target().data(), hdr.target().size()));
    if (!target) {
      writeStatus(sock, http::status::bad_request, "400 Bad Request");
      return lingerClose(sock);
    }
    if (!parser.is_done()) {
      auto expect = hdr[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(sock, cont, ec);
        if (ec) return;
      }
      http::read(sock, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        writeStatus(sock, http::status::payload_too_large, "413 Request Entity Too Large");
        return lingerClose(sock);
      }
      if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        return;
      }
      if (ec) {
        writeStatus(sock, http::status::bad_request, "400 Bad Request");
        return lingerClose(sock);
      }
    }

    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddr = remote;
    bool keepAlive = msg.keep_alive();

    auto [reqCtx, cancel] = util::WithCancel(base);
    Context c(std::move(req), reqCtx);
    try {
      handler->ServeHTTP(c);
    } catch (const std::exception& e) {
      cancel();
      std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
      return;
    } catch (...) {
      cancel();
      std::fprintf(stderr, "http: panic serving %s: unknown exception\n", remote.c_str());
      return;
    }
    cancel();

    {
      std::lock_guard lock(mu);
      if (closing) keepAlive = false;
    }
    const auto& r = c.GetResponse();
    http::response<http::string_body> res{static_cast<http::status>(r.status), msg.version()};
    res.set(http::field::date, httpDate());
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (msg.method() == http::verb::head) {
      // The length of the body a GET would get, but no body.
      http::response_serializer<http::string_body> sr{res};
      http::write_header(sock, sr, ec);
    } else {
      http::write(sock, res, ec);
    }
    if (ec || !keepAlive) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

void Server::Impl::serveConn(uint64_t id, tcp::socket sock) {
  handleRequests(id, sock);
  {
    // Unregister before closing, so Shutdown never touches a descriptor that was reused.
    std::lock_guard lock(mu);
    conns.erase(id);
    beast::error_code ec;
    sock.close(ec);
    cv.notify_all();
  }
}

Server::Server(std::string addr, std::shared_ptr<Handler> handler, BaseContextFunc baseContext)
    : impl_(std::make_shared<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
  impl_->baseContext = std::move(baseContext);
}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() && !impl_->serving; });
}

util::Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) return ErrServerClosed;
  return impl_->listenLocked();
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

util::Error Server::Serve() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return ErrServerClosed;
    if (s.serving) return util::NewError("http: Server is already serving");
    if (auto err = s.listenLocked()) return err;
    s.serving = true;
  }
  auto done = [&](util::Error err) {
    std::lock_guard lock(s.mu);
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    s.serving = false;
    s.cv.notify_all();
    return err;
  };
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(s.ioc);
    beast::error_code ec;
    s.acceptor->accept(sock, ec);
    std::unique_lock lock(s.mu);
    if (s.closing) {
      lock.unlock();
      sock.close(ec);
      return done(ErrServerClosed);
    }
    if (ec) {
      // Running out of descriptors or a peer aborting early is temporary: back off and retry.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::interrupted) {
        lock.unlock();
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      lock.unlock();
      return done(util::Errorf("accept tcp {}: {}", s.addr, ec.message()));
    }
    backoff = std::chrono::milliseconds(0);
    const uint64_t id = s.nextConn++;
    s.conns[id] = Conn{sock.native_handle(), true};
    lock.unlock();
    std::thread([impl = impl_, id, sock = std::move(sock)]() mutable {
      pthread_setname_np(pthread_self(), fmt::format("http:{}", impl->port).c_str());
      impl->serveConn(id, std::move(sock));
    }).detach();
  }
}

util::Error Server::Shutdown(const util::Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    if (s.acceptor && s.acceptor->is_open()) {
      // Wakes a blocked accept(); Serve closes the listener on its way out.
      ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
      if (!s.serving) {
        beast::error_code ec;
        s.acceptor->close(ec);
      }
    }
    for (auto& [id, c] : s.conns)
      if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
  }
  auto sub = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  util::Error result;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (s.conns.empty() && !s.serving) || ctx.Done(); });
    if (!s.conns.empty() || s.serving) result = ctx.Err();
  }
  sub.Reset();
  return result;
}

void Server::Close() {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  s.closing = true;
  if (s.acceptor && s.acceptor->is_open()) {
    ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    if (!s.serving) {
      beast::error_code ec;
      s.acceptor->close(ec);
    }
  }
  for (auto& [id, c] : s.conns) ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace net
