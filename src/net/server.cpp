// The only translation unit that sees Boost.Beast and Boost.Asio.
#include "net/server.hpp"

#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/url.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace net {

const util::Error ErrServerClosed = util::NewError("http: Server closed");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// While a request is handled its connection is read on, to see the client leave; what a
// client sends meanwhile (its next request) is kept up to this much, then no longer read.
constexpr size_t kWatchedBytes = size_t{16} * 1024;

asio::ip::address plainAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = plainAddress(ep);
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
    int hi = util::HexDigitValue(rawPath[i + 1]), lo = util::HexDigitValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += char(hi * 16 + lo);
    i += 2;
  }
  return std::make_pair(std::move(path), std::string(query));
}

}  // namespace

namespace {

// Handler threads, started as requests need them up to a bound and joined when the pool stops.
// Jobs beyond the running threads wait in order; each open connection has at most one request
// queued or running, so the open-connection bound also bounds the queue.
class HandlerPool {
 public:
  HandlerPool(size_t max, Writer diagnostics)
      : max_(std::max<size_t>(max, 1)), diagnostics_(std::move(diagnostics)) {}
  ~HandlerPool() { Stop(); }

  void SetName(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }

  // False when no thread can run the job: the pool is stopping, or it has no thread and the
  // system refused to start one.
  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_.size() < max_) {
      auto t = util::Thread::Start(name_, [this] { Work(); });
      if (t) {
        workers_.push_back(std::move(*t));
      } else if (workers_.empty()) {
        jobs_.pop_back();
        diagnostics_(fmt::format("http: {}\n", t.error().Text()));
        return false;
      }
      // Otherwise a running thread takes the job once it is free.
    }
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::vector<util::Thread> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      workers.swap(workers_);
    }
    for (auto& w : workers) w.Join();
  }

  size_t Threads() const {
    std::lock_guard lock(mu_);
    return workers_.size();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting again
      lock.lock();
    }
  }

  const size_t max_;
  const Writer diagnostics_;
  std::string name_ = "http-req";
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<util::Thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Session;

// One request's share of its client's in-progress limit, given back when the last holder (the
// queued or running handler job) lets go.
struct ClientSlot {
  ClientLimiter& limiter;
  std::string peer;
  ~ClientSlot() { limiter.Done(peer); }
};

// The answer to a request that a client limit refused.
std::string refusalText(const ClientLimiter::Admission& a, const ClientLimits& limits) {
  if (a.refusal == ClientLimiter::Refusal::InProgress)
    return fmt::format(
        "429 Too Many Requests: {} requests from your address are in progress already; wait for "
        "their answers",
        limits.maxInProgress);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.window).count();
  return fmt::format("429 Too Many Requests: more than {} requests from your address in {}",
                     limits.maxPerWindow,
                     secs == 60 ? std::string("a minute") : fmt::format("{} seconds", secs));
}

}  // namespace

namespace {

// The options with their diagnostics sink filled in.
ServerOptions withDiagnostics(ServerOptions o) {
  if (!o.diagnostics) o.diagnostics = DefaultErrorWriter();
  return o;
}

}  // namespace

struct Server::Impl {
  std::string addr;
  std::shared_ptr<Handler> handler;
  BaseContextFunc baseContext;
  ServerOptions opt;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer backoff{acceptStrand};
  std::chrono::milliseconds backoffDelay{0};
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
  bool accepting = false;
  uint64_t nextConn = 1;
  std::map<uint64_t, std::weak_ptr<Session>> conns;
  std::vector<util::Thread> ioThreads;
  HandlerPool pool;
  std::unique_ptr<ClientLimiter> limiter;  // only with client limits

  explicit Impl(const ServerOptions& o)
      : opt(withDiagnostics(o)),
        pool(opt.handlerThreads, opt.diagnostics),
        limiter(o.perClient.Any() ? std::make_unique<ClientLimiter>(o.perClient) : nullptr) {}

  util::Error listenLocked();
  util::Error startIoThreads();
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  void closeAcceptor();
  void stopAccepting();
  // Marks the server closing and closes its listener (on the accept strand once serving).
  void beginClosing();
  // Posts a close to every connection that is waiting for a request; with all, to every one.
  void closeConnections(bool all);
};

namespace {

// One connection: read a request, run its handler on the pool, write the answer, and again
// while the connection is kept alive. Every step but the handler runs on the connection's
// strand. The connection leaves the server's table when the last reference goes, so an empty
// table means no connection object is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& s, uint64_t id, tcp::socket sock, util::Context base)
      : s_(s), id_(id), stream_(std::move(sock)), base_(std::move(base)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(ep);
      peer_ = plainAddress(ep).to_string();
    }
  }
  ~Session() {
    std::lock_guard lock(s_.mu);
    s_.conns.erase(id_);
    s_.cv.notify_all();
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->nextRequest(); });
  }

  // Closes the connection when it is waiting for a request (or all is set).
  void CloseFromServer(bool all) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), all] {
      if (all || self->waiting_) self->closeSocket();
    });
  }

 private:
  void nextRequest() {
    {
      std::lock_guard lock(s_.mu);
      if (s_.closing) return closeSocket();
    }
    waiting_ = true;
    parser_.emplace();
    // beast's limit is 32 bits wide: a larger setting means no limit it could reach.
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(s_.opt.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(s_.opt.maxBodyBytes);
    if (!first_ && buffer_.size() == 0) {
      // A kept-alive connection: idle until the next request's first byte.
      stream_.expires_after(s_.opt.idleTimeout);
      stream_.async_read_some(buffer_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->closeSocket();
                                self->buffer_.commit(n);
                                self->readHeader();
                              });
      return;
    }
    readHeader();
  }

  void readHeader() {
    stream_.expires_after(s_.opt.readHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // Errors that end the connection without an answer: the peer left, or took too long.
  static bool peerGone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
           ec == http::error::partial_message;
  }

  void onHeader(beast::error_code ec) {
    waiting_ = false;
    if (ec == http::error::body_limit)
      return writeError(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == http::error::header_limit)
      return writeError(http::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
    if (ec == http::error::partial_message) return lingerClose();
    if (peerGone(ec)) return closeSocket();
    if (ec) return writeError(http::status::bad_request, "400 Bad Request");
    auto& hdr = parser_->get();
    target_ = splitTarget(std::string_view(hdr.target().data(), hdr.target().size()));
    if (!target_) return writeError(http::status::bad_request, "400 Bad Request");
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(s_.opt.readBodyTimeout);
    if (beast::iequals(hdr[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code writeEc, size_t) {
                          if (writeEc) return self->closeSocket();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit)
                         return self->writeError(http::status::payload_too_large,
                                                 "413 Request Entity Too Large");
                       if (self->peerGone(ec)) return self->closeSocket();
                       if (ec)
                         return self->writeError(http::status::bad_request, "400 Bad Request");
                       self->dispatch();
                     });
  }

  void dispatch() {
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    std::shared_ptr<ClientSlot> slot;
    if (!admit(slot)) return;
    Request req;
    req.method = std::string(msg.method_string());
    req.path = std::move(target_->first);
    req.rawQuery = std::move(target_->second);
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddr = remote_;
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();
    auto [reqCtx, cancel] = util::WithCancel(base_);
    cancelRequest_ = cancel;
    auto job = [self = shared_from_this(), req = std::move(req), reqCtx, cancel,
                slot = std::move(slot)]() mutable {
      self->runHandler(std::move(req), reqCtx, cancel);
    };
    if (!s_.pool.Submit(std::move(job))) {
      cancel();
      return writeError(http::status::service_unavailable, "503 Service Unavailable");
    }
    watchPeer();
  }

  // Counts the request against its client's limits. False when a limit refuses it: it is
  // answered 429 here. slot holds the request's share of the in-progress limit.
  bool admit(std::shared_ptr<ClientSlot>& slot) {
    if (!s_.limiter) return true;
    const auto a = s_.limiter->Admit(peer_);
    if (!a) {
      writeError(http::status::too_many_requests, refusalText(a, s_.limiter->Limits()),
                 std::to_string(a.retryAfter.count()));
      return false;
    }
    if (s_.limiter->Limits().maxInProgress > 0)
      slot = std::make_shared<ClientSlot>(*s_.limiter, peer_);
    return true;
  }

  // While the request waits for a handler thread or runs, a read watches the connection: the
  // client closing or resetting it ends the request's context, so a handler waiting for a node
  // or the application server stops and a queued one never starts.
  void watchPeer() {
    if (buffer_.size() >= kWatchedBytes) return;
    watching_ = true;
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);  // the start of a pipelined request, kept for its turn
      if (!answering_) return watchPeer();
    } else if (!(answering_ && ec == asio::error::operation_aborted)) {
      peerGone_ = true;
      keepAlive_ = false;
      if (cancelRequest_) cancelRequest_();
    }
    if (resumeAfterWatch_) {
      // The answer is written: the connection goes on now that the watch has ended.
      resumeAfterWatch_ = false;
      answering_ = false;
      if (peerGone_) return closeSocket();
      nextRequest();
    }
  }

  // On a handler thread.
  void runHandler(Request req, const util::Context& reqCtx, const util::CancelFunc& cancel) {
    if (peerGone_) {
      // The client left while its request waited for a thread: nobody is there to answer.
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
      return;
    }
    Context c(std::move(req), reqCtx);
    std::string panic;
    try {
      s_.handler->ServeHTTP(c);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    cancel();
    if (!panic.empty()) {
      // The message may quote the request: control bytes stay escaped.
      s_.opt.diagnostics(
          fmt::format("http: panic serving {}: {}\n", remote_, util::EscapeControl(panic)));
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
      return;
    }
    const auto& r = c.GetResponse();
    res_ = http::response<http::string_body>{static_cast<http::status>(r.status), version_};
    res_.set(http::field::date, httpDate());
    for (const auto& [k, v] : r.headers) res_.insert(k, v);
    res_.body() = r.body;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->writeResponse(); });
  }

  void writeResponse() {
    answering_ = true;
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    {
      std::lock_guard lock(s_.mu);
      if (s_.closing) keepAlive_ = false;
    }
    res_.keep_alive(keepAlive_);
    res_.prepare_payload();
    stream_.expires_after(s_.opt.writeTimeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      self->serializer_.reset();
      if (ec || !self->keepAlive_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->closeSocket();
      }
      self->first_ = false;
      // A read must not start while the watch's is still on its way back.
      if (self->watching_) {
        self->resumeAfterWatch_ = true;
        return;
      }
      self->answering_ = false;
      self->nextRequest();
    };
    if (head_) {
      // The length of the body a GET would get, but no body.
      serializer_.emplace(res_);
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, res_, std::move(done));
    }
  }

  void writeError(http::status status, std::string_view text, std::string_view retryAfter = {}) {
    waiting_ = false;
    res_ = http::response<http::string_body>{status, 11};
    res_.set(http::field::content_type, kContentTypeText);
    res_.set(http::field::connection, "close");
    if (!retryAfter.empty()) res_.set(http::field::retry_after, retryAfter);
    res_.body() = std::string(text);
    res_.prepare_payload();
    stream_.expires_after(s_.opt.writeTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->closeSocket();
      self->lingerClose();
    });
  }

  // Closes after an error answer without resetting the connection: a reset could destroy the
  // answer in the peer's receive queue while it is still sending its request. What the peer
  // still sends within half a second is read and dropped.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::milliseconds(500));
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->closeSocket();
                              self->drain();
                            });
  }

  void closeSocket() {
    waiting_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Server::Impl& s_;
  const uint64_t id_;
  beast::tcp_stream stream_;
  const util::Context base_;
  std::string remote_;
  std::string peer_;                   // the peer's address: what client limits count by
  util::CancelFunc cancelRequest_;     // ends the context of the request being handled
  std::atomic<bool> peerGone_{false};  // the client left while its request was handled
  bool watching_ = false;              // the watch's read is pending
  bool answering_ = false;             // the answer is being written: the watch is being stopped
  bool resumeAfterWatch_ = false;      // the next request waits for the stopped watch
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::pair<std::string, std::string>> target_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool first_ = true;
  bool waiting_ = false;  // between requests: what a graceful shutdown closes
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  char scratch_[16 * 1024];
};

}  // namespace

util::Error Server::Impl::listenLocked() {
  if (acceptor) return {};
  const util::HostPort hp = util::SplitHostPort(addr);
  if (hp.unclosed) return util::Errorf("listen tcp {}: missing ']' in address", addr);
  if (!hp.Port()) return util::Errorf("listen tcp {}: missing port in address", addr);
  const std::string& host = hp.host;
  const std::string portText(*hp.Port());
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(portText, &used);
    if (used != portText.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return util::Errorf("listen tcp {}: unknown port", addr);
  }

  beast::error_code ec;
  tcp::acceptor acc(acceptStrand);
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
  // A process started from this one (a child of a test, a helper) must not keep the port.
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  acc.bind(ep, ec);
  if (ec) return util::Errorf("listen tcp {}: bind: {}", addr, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("listen tcp {}: listen: {}", addr, ec.message());
  port = acc.local_endpoint().port();
  acceptor.emplace(std::move(acc));
  pool.SetName(fmt::format("http-req:{}", port));
  return {};
}

util::Error Server::Impl::startIoThreads() {
  std::lock_guard lock(mu);
  if (!ioThreads.empty()) return {};
  work.emplace(asio::make_work_guard(ioc));
  util::Error lastErr;
  const size_t n = std::max<size_t>(opt.ioThreads, 1);
  for (size_t i = 0; i < n; ++i) {
    auto t = util::Thread::Start(fmt::format("http-io:{}", port), [this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // A fault in one connection's step must not take the server down.
          opt.diagnostics(fmt::format("http: {}\n", util::EscapeControl(e.what())));
        }
      }
    });
    if (t)
      ioThreads.push_back(std::move(*t));
    else
      lastErr = t.error();
  }
  // Fewer threads than asked for still serve; none cannot.
  if (ioThreads.empty()) {
    work.reset();
    beast::error_code ec;
    if (acceptor && acceptor->is_open()) acceptor->close(ec);
    return lastErr;
  }
  return {};
}

void Server::Impl::stopAccepting() {
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

void Server::Impl::doAccept() {
  {
    std::lock_guard lock(mu);
    if (closing) {
      accepting = false;
      cv.notify_all();
      return;
    }
  }
  acceptor->async_accept(
      asio::make_strand(ioc),
      asio::bind_executor(acceptStrand, [this](beast::error_code ec, tcp::socket sock) {
        onAccept(ec, std::move(sock));
      }));
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard lock(mu);
      if (closing) {
        accepting = false;
        cv.notify_all();
        return;
      }
    }
    // Running out of descriptors or memory, or a peer that gave up early: back off and try
    // again; the listener stays open and nothing else is affected.
    backoffDelay = backoffDelay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(backoffDelay * 2, std::chrono::milliseconds(1000));
    backoff.expires_after(backoffDelay);
    backoff.async_wait([this](beast::error_code) { doAccept(); });
    return;
  }
  backoffDelay = std::chrono::milliseconds(0);
  bool admit;
  {
    std::lock_guard lock(mu);
    admit = !closing && conns.size() < opt.maxConnections;
  }
  if (!admit) {
    // Over the bound (or shutting down): closed at once, costing nothing further.
    beast::error_code ignored;
    sock.close(ignored);
    doAccept();
    return;
  }
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  // Only this strand adds connections, so the room found above is still there.
  util::Context base = baseContext ? baseContext() : util::Context::Background();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    const uint64_t id = nextConn++;
    session = std::make_shared<Session>(*this, id, std::move(sock), std::move(base));
    conns[id] = session;
  }
  session->Start();
  doAccept();
}

void Server::Impl::closeAcceptor() {
  beast::error_code ec;
  if (acceptor && acceptor->is_open()) acceptor->close(ec);
  backoff.cancel();
}

void Server::Impl::beginClosing() {
  bool started;
  {
    std::lock_guard lock(mu);
    closing = true;
    started = !ioThreads.empty();
    // Never served: nothing else touches the listener.
    if (!started) closeAcceptor();
    cv.notify_all();
  }
  if (started) asio::post(acceptStrand, [this] { closeAcceptor(); });
}

void Server::Impl::closeConnections(bool all) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns)
      if (auto sp = w.lock()) live.push_back(std::move(sp));
  }
  for (auto& sp : live) sp->CloseFromServer(all);
  // live is released here, outside the lock: a last reference ends the session, which takes
  // the lock to leave the table.
}

Server::Server(std::string addr, std::shared_ptr<Handler> handler, BaseContextFunc baseContext,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(options)) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
  impl_->baseContext = std::move(baseContext);
}

Server::~Server() {
  auto& s = *impl_;
  Close();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.conns.empty() && !s.serving; });
  }
  s.pool.Stop();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.Join();
  s.closeAcceptor();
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

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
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
    s.serving = false;
    s.cv.notify_all();
    return err;
  };
  if (auto err = s.startIoThreads()) return done(util::Errorf("http: no I/O thread: {}", err));
  {
    std::lock_guard lock(s.mu);
    s.accepting = true;
  }
  asio::post(s.acceptStrand, [&s] { s.doAccept(); });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.closing && !s.accepting; });
  s.serving = false;
  s.cv.notify_all();
  return ErrServerClosed;
}

util::Error Server::Shutdown(const util::Context& ctx) {
  auto& s = *impl_;
  s.beginClosing();
  s.closeConnections(false);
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
  s.beginClosing();
  s.closeConnections(true);
}

}  // namespace net
