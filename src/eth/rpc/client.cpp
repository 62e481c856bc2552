// The only translation unit of the package that sees Boost.Beast and Boost.Asio.
#include "eth/rpc/client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "util/channel.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/url.hpp"

namespace eth::rpc {

const util::Error ErrInvalidURL = util::NewError("rpc: invalid url");
const util::Error ErrDial = util::NewError("rpc: dial failed");
const util::Error ErrConnectionLost = util::NewError("rpc: connection lost");
const util::Error ErrClosed = util::NewError("rpc: client closed");
const util::Error ErrInvalidAnswer = util::NewError("rpc: invalid answer");
const util::Error ErrNode = util::NewError("rpc: node error");
const util::Error ErrUnsubscribed = util::NewError("rpc: unsubscribed");
const util::Error ErrSubscriptionOverflow = util::NewError("rpc: subscription queue overflow");
const util::Error ErrTimeout = util::NewError("rpc: no answer");
const util::Error ErrAnswerTooLarge = util::NewError("rpc: answer too large");
const util::Error ErrNotWritten = util::NewError("rpc: stopped before it was written");

namespace {
std::atomic<int64_t> defaultCallTimeoutMs{60'000};
}  // namespace

std::chrono::milliseconds DefaultCallTimeout() {
  return std::chrono::milliseconds(defaultCallTimeoutMs.load());
}
void SetDefaultCallTimeout(std::chrono::milliseconds limit) {
  if (limit.count() > 0) defaultCallTimeoutMs.store(limit.count());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;

namespace {

util::Error Wrapped(const util::Error& base, std::string_view detail) {
  return util::WrapError(fmt::format("{}: {}", base.Text(), detail), base);
}

// Messages from the node must be well formed JSON-RPC; what is wrong is kept in the text.
util::Error Invalid(std::string_view what) {
  return Wrapped(ErrInvalidAnswer, what);
}

}  // namespace

namespace detail {
struct Target {
  bool tls = false;
  std::string host;        // without IPv6 brackets
  std::string port;        // decimal
  std::string hostHeader;  // as sent in Host:
  std::string path;        // path and query, at least "/"
};
}  // namespace detail

namespace {

// Where a split URL points: ws or wss, host, port and request target.
util::Result<std::unique_ptr<detail::Target>> TargetOf(const util::URL& u) {
  auto bad = [&](std::string_view why) { return util::Fail(Wrapped(ErrInvalidURL, why)); };
  if (u.scheme.empty() || !u.hasAuthority) return bad("missing scheme");
  auto t = std::make_unique<detail::Target>();
  if (u.scheme == "wss") {
    t->tls = true;
  } else if (u.scheme != "ws") {
    return bad("scheme is not ws or wss");
  }
  if (u.userinfo) return bad("user info is not supported");
  const util::HostPort& hp = u.hostPort;
  if (hp.unclosed) return bad("unclosed IPv6 address");
  if (hp.bracketed && !hp.afterHost.empty() && !hp.Port()) return bad("garbage after IPv6 address");
  t->host = hp.host;
  const std::string_view portText = hp.Port().value_or("");
  if (t->host.empty()) return bad("missing host");
  for (unsigned char c : util::Octets(t->host)) {
    if (c <= ' ' || c == 0x7f) return bad("invalid host");
  }
  if (portText.empty()) {
    t->port = t->tls ? "443" : "80";
  } else {
    if (portText.size() > 5 ||
        !std::ranges::all_of(portText, [](char c) { return c >= '0' && c <= '9'; }))
      return bad("invalid port");
    int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return bad("invalid port");
    t->port = std::to_string(port);
  }
  bool v6 = t->host.find(':') != std::string::npos;
  t->hostHeader = v6 ? "[" + t->host + "]" : t->host;
  if (!portText.empty()) t->hostHeader += ":" + t->port;
  t->path = u.Target();
  for (unsigned char c : util::Octets(t->path)) {
    if (c <= ' ' || c == 0x7f) return bad("invalid path");
  }
  return t;
}

}  // namespace

namespace detail {

// Reads a message too long to keep, piece by piece, and keeps only what says whom it is for:
// the root's "id" and "method" and its "params"."subscription". Memory stays a few hundred
// bytes however long the message is.
class Skimmer {
 public:
  struct Found {
    std::optional<uint64_t> id;
    bool badId = false;  // an id that is not a request id
    bool rootIsObject = false;
    std::string method, subscription;
  };

  void Feed(std::string_view piece) {
    size_ += piece.size();
    if (ec_) return;
    const size_t used = parser_.write_some(true, piece.data(), piece.size(), ec_);
    if (!ec_ && used < piece.size()) Trailing(piece.substr(used));
  }
  // The message ended: what was found, or why it is no JSON.
  util::Result<Found> Finish() {
    if (!ec_ && !parser_.done()) parser_.write_some(false, nullptr, 0, ec_);
    if (ec_) return util::Fail(Invalid(fmt::format("not JSON ({})", ec_.message())));
    return parser_.handler().found;
  }
  uint64_t Size() const { return size_; }

 private:
  static constexpr size_t kKeep = 256;  // longest key or text kept; longer ones match nothing

  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec = boost::system::error_code;
    using sv = json::string_view;

    Found found;
    size_t depth = 0;
    bool inParams = false;  // depth 2 is the root's "params" object
    std::string rootKey, paramsKey;
    bool keyOpen = false, textOpen = false;

    std::string* Key() {
      if (depth == 1 && found.rootIsObject) return &rootKey;
      if (depth == 2 && inParams) return &paramsKey;
      return nullptr;
    }
    std::string* Text() {
      if (depth == 1 && found.rootIsObject && rootKey == "method") return &found.method;
      if (depth == 2 && inParams && paramsKey == "subscription") return &found.subscription;
      return nullptr;
    }
    bool AtId() const { return depth == 1 && found.rootIsObject && rootKey == "id"; }
    static void Append(std::string* to, bool& open, sv part) {
      if (!to) return;
      if (!open) to->clear();
      open = true;
      if (to->size() < kKeep) to->append(part.data(), std::min(part.size(), kKeep - to->size()));
    }
    void Enter(bool object) {
      if (depth == 0) found.rootIsObject = object;
      if (depth == 1 && object && found.rootIsObject && rootKey == "params") inParams = true;
      if (AtId()) found.badId = true;
      ++depth;
    }
    void Leave() {
      if (--depth == 1) inParams = false;
    }
    bool Scalar() {
      if (AtId()) found.badId = true;
      return true;
    }

    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return Enter(true), true; }
    bool on_object_end(std::size_t, ec&) { return Leave(), true; }
    bool on_array_begin(ec&) { return Enter(false), true; }
    bool on_array_end(std::size_t, ec&) { return Leave(), true; }
    bool on_key_part(sv s, std::size_t, ec&) { return Append(Key(), keyOpen, s), true; }
    bool on_key(sv s, std::size_t, ec&) {
      Append(Key(), keyOpen, s);
      keyOpen = false;
      return true;
    }
    bool on_string_part(sv s, std::size_t, ec&) {
      if (AtId()) found.badId = true;
      return Append(Text(), textOpen, s), true;
    }
    bool on_string(sv s, std::size_t, ec&) {
      if (AtId()) found.badId = true;
      Append(Text(), textOpen, s);
      textOpen = false;
      return true;
    }
    bool on_number_part(sv, ec&) { return true; }
    bool on_int64(int64_t i, sv, ec&) {
      if (!AtId()) return true;
      if (i >= 0)
        found.id = static_cast<uint64_t>(i);
      else
        found.badId = true;
      return true;
    }
    bool on_uint64(uint64_t u, sv, ec&) {
      if (AtId()) found.id = u;
      return true;
    }
    bool on_double(double, sv, ec&) { return Scalar(); }
    bool on_bool(bool, ec&) { return Scalar(); }
    bool on_null(ec&) { return true; }  // a null id: no answer to anyone
    bool on_comment_part(sv, ec&) { return true; }
    bool on_comment(sv, ec&) { return true; }
  };

  void Trailing(std::string_view rest) {
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) ec_ = json::error::extra_data;
  }

  json::basic_parser<Handler> parser_{json::parse_options{.max_depth = 256}};
  boost::system::error_code ec_;
  uint64_t size_ = 0;
};

// A live subscription's inbox, fed by the connection's I/O thread.
struct SubState {
  std::string id;
  std::weak_ptr<Connection> conn;
  size_t maxQueued = 0;
  std::chrono::milliseconds unsubscribeTimeout{0};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<json::value> queue;
  util::Error end;  // why it ended; empty while live
  bool unsubscribed = false;

  // False when the subscriber has fallen too far behind (the caller ends the subscription).
  bool Push(json::value v) {
    std::lock_guard lock(mu);
    if (end) return true;  // ended: nothing more is delivered
    if (queue.size() >= maxQueued) return false;
    queue.push_back(std::move(v));
    cv.notify_all();
    return true;
  }
  void End(const util::Error& why) {
    std::lock_guard lock(mu);
    if (!end) end = why;
    cv.notify_all();
  }
  util::DoneSubscription WakeOnDone(const util::Context& ctx) const {
    return ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }
};

// One WebSocket connection with its own I/O thread. Everything that touches the stream runs
// on that thread; callers reach it by posting. The shared tables (state, pending calls,
// subscriptions) are guarded by mu_.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Connection(const detail::Target& target, const Options& options)
      : target_(target), options_(options) {}

  ~Connection() {
    FailState(ErrClosed);
    // Stop the I/O thread before touching anything it owns.
    ioc_.stop();
    thread_.Join();
    resolveThread_.Join();
  }

  // Starts dialling on a new I/O thread; WaitOpen tells how it went.
  util::Error Start() {
    if (target_.tls) {
      sslCtx_.emplace(ssl::context::tls_client);
      boost::system::error_code ec;
      sslCtx_->set_default_verify_paths(ec);
      if (!options_.caFile.empty()) {
        sslCtx_->load_verify_file(options_.caFile, ec);
        if (ec)
          return Wrapped(ErrDial, fmt::format("loading {}: {}", options_.caFile, ec.message()));
      }
      sslCtx_->set_verify_mode(ssl::verify_peer);
      tls_.emplace(ioc_, *sslCtx_);
    } else {
      plain_.emplace(ioc_);
    }
    WithWs([&](auto& ws) {
      // Beast's own limit can only end the connection; the answer limit is checked in DoRead.
      // This one is the far bound past which reading an answer through is not worth it.
      const size_t limit = options_.maxMessageBytes;
      ws.read_message_max(
          limit > SIZE_MAX / Options::kOversizeFactor ? 0 : limit * Options::kOversizeFactor);
      ws.auto_fragment(false);
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = options_.dialTimeout;
      opt.idle_timeout = options_.idleTimeout.count() > 0
                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   options_.idleTimeout)
                             : websocket::stream_base::none();
      opt.keep_alive_pings = options_.idleTimeout.count() > 0;
      ws.set_option(opt);
    });
    asio::post(ioc_, [this] { BeginDial(); });
    auto t = util::Thread::Start("rpc-io", [this] { ioc_.run(); });
    if (!t) return Wrapped(ErrDial, t.error().Text());
    thread_ = std::move(*t);
    return {};
  }

  util::Error WaitOpen(const util::Context& ctx) {
    auto sub = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::Connecting || ctx.Done(); });
    if (state_ == State::Open) return {};
    if (state_ == State::Failed) return err_;
    return ctx.Err();
  }

  bool Broken() const {
    std::lock_guard lock(mu_);
    return state_ == State::Failed;
  }

  // Sends one request and waits for its answer. For "eth_subscribe" (subOut set) a successful
  // answer comes with the subscription already registered, so no notification is missed.
  util::Result<Response> Call(const util::Context& ctx, std::string_view method, json::array params,
                              std::shared_ptr<SubState>* subOut = nullptr) {
    if (ctx.Done()) return util::Fail(ctx.Err());
    auto p = std::make_shared<Pending>();
    p->subscribe = subOut != nullptr;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Failed) return util::Fail(err_);
      id = ++nextID_;
      pending_.emplace(id, p);
    }
    Send(Encode(id, method, std::move(params)));
    auto r = p->ch.Recv(ctx);
    if (r) {
      if (subOut) *subOut = p->sub;
      return std::move(*r);
    }
    // The context ended first; a late answer must not be delivered to anyone.
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        if (p->subscribe)
          p->abandoned = true;  // the I/O thread drops the subscription should it succeed
        else
          pending_.erase(it);
      }
    }
    if (p->subscribe) {
      // The answer may have raced in: give back a subscription nobody will read. A failed give-back
      // costs only notifications that are dropped unread, until the connection closes.
      if (auto late = p->ch.TryRecv(); late && *late && p->sub)
        (void)Subscription(p->sub).Unsubscribe();
    }
    return util::Fail(ctx.Err());
  }

  // Drops the subscription from the routing table; false when it was no longer there (the
  // connection is gone, or it already ended on the I/O thread).
  bool RemoveSub(const std::string& id) {
    std::lock_guard lock(mu_);
    return subs_.erase(id) > 0;
  }

  // Fails everything now and closes the socket (from any thread).
  void Shutdown(const util::Error& why) {
    FailState(why);
    asio::post(ioc_, [this] { CloseSocket(); });
  }

  const Options& options() const { return options_; }

 private:
  enum class State { Connecting, Open, Failed };

  struct Pending {
    util::Channel<util::Result<Response>> ch{1};
    bool subscribe = false;
    bool abandoned = false;         // guarded by Connection::mu_
    std::shared_ptr<SubState> sub;  // set before the answer is handed over
  };

  template <class F>
  void WithWs(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(*plain_);
  }

  static std::string Encode(uint64_t id, std::string_view method, json::array params) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["method"] = method;
    o["params"] = std::move(params);
    return json::serialize(o);
  }

  void Send(std::string msg) {
    asio::post(ioc_, [this, m = std::move(msg)]() mutable {
      if (closed_) return;
      writeQueue_.push_back(std::move(m));
      if (writeQueue_.size() == 1) DoWrite();
    });
  }

  // Marks the connection failed and hands the error to every waiter and subscriber.
  void FailState(const util::Error& why) {
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
    std::unordered_map<std::string, std::shared_ptr<SubState>> subs;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Failed) return;
      state_ = State::Failed;
      err_ = why;
      pending.swap(pending_);
      subs.swap(subs_);
      cv_.notify_all();
    }
    for (auto& [id, p] : pending) (void)p->ch.Send(util::Context::Background(), util::Fail(why));
    for (auto& [id, s] : subs) s->End(why);
  }

  bool Failed() const {
    std::lock_guard lock(mu_);
    return state_ == State::Failed;
  }

  // I/O thread only.
  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    dialTimer_.cancel();
    boost::system::error_code ec;
    WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
    writeQueue_.clear();
    work_.reset();
  }

  void Fail(const util::Error& why) {
    FailState(why);
    CloseSocket();
  }

  void DialFailed(const boost::system::error_code& ec) {
    Fail(Wrapped(ErrDial, timedOut_ ? std::string("timed out") : ec.message()));
  }

  void BeginDial() {
    if (Failed()) return CloseSocket();
    dialTimer_.expires_after(options_.dialTimeout);
    dialTimer_.async_wait([this](boost::system::error_code ec) {
      if (ec || closed_) return;
      bool connecting;
      {
        std::lock_guard lock(mu_);
        connecting = state_ == State::Connecting;
      }
      if (!connecting) return;
      timedOut_ = true;
      Fail(Wrapped(ErrDial, "timed out"));
    });
    // An address needs no look-up. A name does, and getaddrinfo blocks: it runs on a thread of
    // its own that ends with the answer. Asio's asynchronous resolver would keep a thread (named
    // after this one) for as long as the connection lives.
    boost::system::error_code numericEc;
    auto numeric =
        resolver_.resolve(target_.host, target_.port,
                          tcp::resolver::numeric_host | tcp::resolver::numeric_service, numericEc);
    if (!numericEc) return Connect(numeric);
    auto t = util::Thread::Start("rpc-resolve", [this] {
      boost::system::error_code ec;
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(target_.host, target_.port, ec);
      asio::post(ioc_, [this, ec, results = std::move(results)] {
        resolveThread_.Join();
        if (closed_) return;
        if (ec) return DialFailed(ec);
        Connect(results);
      });
    });
    if (!t) return Fail(Wrapped(ErrDial, t.error().Text()));
    resolveThread_ = std::move(*t);
  }

  void Connect(const tcp::resolver::results_type& results) {
    WithWs([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          results, [this](boost::system::error_code ec, const tcp::endpoint&) {
            if (closed_) return;
            if (ec) return DialFailed(ec);
            OnConnected();
          });
    });
  }

  void OnConnected() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*this->AnyLowest()).socket().set_option(tcp::no_delay(true), ignored);
    if (!tls_) return WsHandshake();
    SSL* ssl = tls_->next_layer().native_handle();
    boost::system::error_code addrEc;
    asio::ip::make_address(target_.host, addrEc);
    if (addrEc) {
      // A name: send it as SNI and check the certificate against it.
      // SSL_set_tlsext_host_name without its macro's C cast.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(target_.host.c_str()));
      SSL_set1_host(ssl, target_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    }
    tls_->next_layer().async_handshake(ssl::stream_base::client,
                                       [this](boost::system::error_code ec) {
                                         if (closed_) return;
                                         if (ec) return DialFailed(ec);
                                         WsHandshake();
                                       });
  }

  // The lowest layer, whichever stream is in use.
  beast::tcp_stream* AnyLowest() {
    beast::tcp_stream* s = nullptr;
    WithWs([&](auto& ws) { s = &beast::get_lowest_layer(ws); });
    return s;
  }

  void WsHandshake() {
    WithWs([&](auto& ws) {
      ws.async_handshake(target_.hostHeader, target_.path, [this](boost::system::error_code ec) {
        if (closed_) return;
        if (ec) return DialFailed(ec);
        dialTimer_.cancel();
        {
          std::lock_guard lock(mu_);
          if (state_ != State::Connecting) return CloseSocket();
          state_ = State::Open;
          cv_.notify_all();
        }
        DoRead();
      });
    });
  }

  // Reads one message piece by piece. While it stays within Options::maxMessageBytes it is
  // gathered and handled whole. Past that, nothing more is kept: the rest is read through a
  // Skimmer that picks out whom the message is for, and only that call (or subscription) fails.
  // Ending the connection instead, as Beast's own limit would, fails every other call and the
  // live subscriptions that share it, and the same too-large answer would end it again on
  // the next try; reading through costs time but memory stays bounded by the limit.
  void DoRead() {
    WithWs([&](auto& ws) {
      ws.async_read_some(readBuf_, kReadPiece, [this](boost::system::error_code ec, size_t) {
        if (closed_) return;
        if (ec) return Fail(Wrapped(ErrConnectionLost, ec.message()));
        const size_t limit = options_.maxMessageBytes ? options_.maxMessageBytes : SIZE_MAX;
        if (!skimmer_ && readBuf_.size() > limit) skimmer_.emplace();
        if (skimmer_) {
          skimmer_->Feed(
              std::string_view(static_cast<const char*>(readBuf_.cdata().data()), readBuf_.size()));
          readBuf_.consume(readBuf_.size());
        }
        bool done = false;
        WithWs([&](auto& stream) { done = stream.is_message_done(); });
        if (!done) return DoRead();
        std::string_view text(static_cast<const char*>(readBuf_.cdata().data()), readBuf_.size());
        util::Error bad;
        try {
          bad = skimmer_ ? HandleOversized(*skimmer_) : HandleMessage(text);
        } catch (const std::exception& e) {
          bad = Invalid(e.what());
        }
        skimmer_.reset();
        readBuf_.consume(readBuf_.size());
        if (bad) return Fail(bad);
        if (readBuf_.capacity() > (1u << 20)) readBuf_.shrink_to_fit();  // after a huge batch
        DoRead();
      });
    });
  }

  // A message read through by a Skimmer. An answer fails its call with ErrAnswerTooLarge; a
  // notification ends its subscription with it (the node is asked to drop it, as on overflow).
  // One that is for nobody breaks the protocol like any unreadable message.
  util::Error HandleOversized(Skimmer& skimmed) {
    auto found = skimmed.Finish();
    if (!found) return found.error();
    const util::Error tooLarge = Wrapped(
        ErrAnswerTooLarge,
        fmt::format("{} bytes, over the limit of {}", skimmed.Size(), options_.maxMessageBytes));
    if (!found->rootIsObject) return Invalid("message is not an object");
    if (found->badId) return Invalid("answer id is not a request id");
    if (found->id) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(*found->id);
      if (it == pending_.end()) return {};  // its caller gave up long ago
      std::shared_ptr<Pending> p = std::move(it->second);
      pending_.erase(it);
      // Capacity 1 and one answer per call: never blocks.
      if (!p->abandoned) (void)p->ch.Send(util::Context::Background(), util::Fail(tooLarge));
      return {};
    }
    if (found->method == "eth_subscription") {
      std::shared_ptr<SubState> sub;
      {
        std::lock_guard lock(mu_);
        auto it = subs_.find(found->subscription);
        if (it == subs_.end()) return {};  // unsubscribed meanwhile, or not ours
        sub = it->second;
      }
      RemoveSub(sub->id);
      sub->End(tooLarge);
      SendUnsubscribe(sub->id);
      return {};
    }
    if (!found->method.empty()) return {};  // other notifications are of no interest
    return Invalid("message is neither an answer nor a notification");
  }

  void DoWrite() {
    WithWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(writeQueue_.front()),
                     [this](boost::system::error_code ec, size_t) {
                       if (closed_) return;
                       if (ec) return Fail(Wrapped(ErrConnectionLost, ec.message()));
                       writeQueue_.pop_front();
                       if (!writeQueue_.empty()) DoWrite();
                     });
    });
  }

  // Routes one message; an error means the node broke the protocol and the connection is
  // given up (every caller learns at once instead of waiting for an answer that can't be
  // matched).
  util::Error HandleMessage(std::string_view text) {
    boost::system::error_code ec;
    json::value msg = json::parse(text, ec);
    if (ec) return Invalid(fmt::format("not JSON ({})", ec.message()));
    auto* obj = msg.if_object();
    if (!obj) return Invalid("message is not an object");
    if (auto* id = obj->if_contains("id"); id && !id->is_null()) return HandleAnswer(*id, *obj);
    if (auto* method = obj->if_contains("method")) {
      if (method->is_string() && method->get_string() == "eth_subscription")
        return HandleNotification(*obj);
      return {};  // other notifications from the node are of no interest
    }
    if (auto* err = obj->if_contains("error"); err && err->is_object()) {
      // An answer without id: the node could not read a request at all.
      auto* m = err->as_object().if_contains("message");
      return Invalid(fmt::format("node error without id: {}",
                                 m && m->is_string() ? std::string_view(m->get_string()) : "?"));
    }
    return Invalid("message is neither an answer nor a notification");
  }

  util::Error HandleAnswer(const json::value& idValue, json::object& obj) {
    uint64_t id;
    if (auto* i = idValue.if_int64(); i && *i >= 0)
      id = static_cast<uint64_t>(*i);
    else if (auto* u = idValue.if_uint64())
      id = *u;
    else
      return Invalid("answer id is not a request id");
    util::Result<Response> r = ParseAnswer(obj);
    std::string dropSub;
    {
      // One critical section from taking the call to handing over its answer: a caller that
      // gives up and finds its call gone knows the answer is already in its channel.
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return {};  // its caller gave up long ago
      std::shared_ptr<Pending> p = std::move(it->second);
      pending_.erase(it);
      if (r && !r->error && p->subscribe) {
        auto* subID = r->result.if_string();
        if (!subID || subID->empty()) {
          r = util::Fail(Invalid("subscription id is not a string"));
        } else if (p->abandoned) {
          dropSub = std::string(*subID);
        } else {
          auto s = std::make_shared<SubState>();
          s->id = std::string(*subID);
          s->conn = weak_from_this();
          s->maxQueued = std::max<size_t>(options_.maxQueuedNotifications, 1);
          s->unsubscribeTimeout = options_.unsubscribeTimeout;
          if (subs_.emplace(s->id, s).second)
            p->sub = std::move(s);
          else
            r = util::Fail(Invalid("duplicate subscription id"));
        }
      }
      // Capacity 1 and one answer per call: never blocks.
      if (!p->abandoned) (void)p->ch.Send(util::Context::Background(), std::move(r));
    }
    if (!dropSub.empty()) SendUnsubscribe(dropSub);
    return {};
  }

  static util::Result<Response> ParseAnswer(json::object& obj) {
    Response out;
    if (auto* err = obj.if_contains("error"); err && !err->is_null()) {
      auto* eo = err->if_object();
      if (!eo) return util::Fail(Invalid("error member is not an object"));
      auto* code = eo->if_contains("code");
      auto* message = eo->if_contains("message");
      RpcError e;
      if (!code || !code->is_int64()) return util::Fail(Invalid("error code is not an integer"));
      if (!message || !message->is_string())
        return util::Fail(Invalid("error message is not a text"));
      e.code = code->get_int64();
      e.message = std::string(message->get_string());
      if (auto* data = eo->if_contains("data")) e.data = std::move(*data);
      out.error = std::move(e);
      return out;
    }
    auto* result = obj.if_contains("result");
    if (!result) return util::Fail(Invalid("answer has neither result nor error"));
    out.result = std::move(*result);
    return out;
  }

  util::Error HandleNotification(json::object& obj) {
    auto* params = obj.if_contains("params");
    auto* po = params ? params->if_object() : nullptr;
    if (!po) return Invalid("notification without params");
    auto* sub = po->if_contains("subscription");
    auto* result = po->if_contains("result");
    if (!sub || !sub->is_string() || !result) return Invalid("malformed subscription notification");
    std::shared_ptr<SubState> s;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(std::string(sub->get_string()));
      if (it == subs_.end()) return {};  // unsubscribed meanwhile
      s = it->second;
    }
    if (!s->Push(std::move(*result))) {
      RemoveSub(s->id);
      s->End(ErrSubscriptionOverflow);
      SendUnsubscribe(s->id);
    }
    return {};
  }

  // Fire and forget: nobody waits for this answer, whose id will find no caller.
  void SendUnsubscribe(const std::string& id) {
    uint64_t rid;
    {
      std::lock_guard lock(mu_);
      rid = ++nextID_;
    }
    Send(Encode(rid, "eth_unsubscribe", json::array{json::value(id)}));
  }

  const detail::Target target_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Connecting;
  util::Error err_;
  uint64_t nextID_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::string, std::shared_ptr<SubState>> subs_;

  // I/O thread only from here on.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<ssl::context> sslCtx_;
  std::optional<PlainWs> plain_;
  std::optional<TlsWs> tls_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer dialTimer_{ioc_};
  beast::flat_buffer readBuf_;
  // Bytes appended to readBuf_ by one read: the most it holds past the answer limit.
  static constexpr size_t kReadPiece = 64u << 10;
  std::optional<Skimmer> skimmer_;  // while reading through a message past the limit
  std::deque<std::string> writeQueue_;
  bool closed_ = false;
  bool timedOut_ = false;
  util::Thread thread_;
  util::Thread resolveThread_;  // while a name is looked up
};

}  // namespace detail

struct Client::State {
  std::mutex mu;
  std::shared_ptr<detail::Connection> conn;
  bool closed = false;
};

Client::Client(std::string url, Options options, std::unique_ptr<detail::Target> target)
    : url_(std::move(url)),
      options_(std::move(options)),
      target_(std::move(target)),
      state_(std::make_unique<State>()) {}

Client::~Client() {
  Close();
}

util::Result<std::shared_ptr<Client>> Client::Dial(const util::Context& ctx, std::string url,
                                                   Options options) {
  const util::URL split = util::SplitURL(url);
  return Dial(ctx, std::move(url), split, std::move(options));
}

util::Result<std::shared_ptr<Client>> Client::Dial(const util::Context& ctx, std::string url,
                                                   const util::URL& split, Options options) {
  auto target = TargetOf(split);
  if (!target) return util::Fail(target.error());
  std::shared_ptr<Client> c(new Client(std::move(url), std::move(options), std::move(*target)));
  auto conn = c->Conn(ctx);
  if (!conn) return util::Fail(conn.error());
  return c;
}

util::Result<std::shared_ptr<detail::Connection>> Client::Conn(const util::Context& ctx) {
  if (ctx.Done()) return util::Fail(ctx.Err());
  std::shared_ptr<detail::Connection> c, old;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return util::Fail(ErrClosed);
    if (!state_->conn || state_->conn->Broken()) {
      // Dial again: the node may be back. The old connection's thread is joined outside
      // the lock, when its last user lets go of it.
      old = std::move(state_->conn);
      auto fresh = std::make_shared<detail::Connection>(*target_, options_);
      if (auto e = fresh->Start()) return util::Fail(e);
      state_->conn = std::move(fresh);
    }
    c = state_->conn;
  }
  old.reset();
  if (auto e = c->WaitOpen(ctx)) return util::Fail(e);
  return c;
}

struct Client::Bounded {
  util::Context ctx;
  util::CancelFunc cancel;
  bool ours = false;  // the call's limit comes before the caller's deadline
  std::chrono::milliseconds limit{0};
  ~Bounded() {
    if (cancel) cancel();
  }
};

Client::Bounded Client::Bound(const util::Context& ctx) const {
  Bounded b;
  b.limit = options_.callTimeout.count() > 0 ? options_.callTimeout : DefaultCallTimeout();
  const auto end = util::Clock::now() + b.limit;
  auto dl = ctx.Deadline();
  if (dl && *dl <= end) {
    b.ctx = ctx;
    return b;
  }
  std::tie(b.ctx, b.cancel) = util::WithDeadline(ctx, end);
  b.ours = true;
  return b;
}

util::Error Client::TimedOut(const Bounded& b, const util::Context& ctx, std::string_view method,
                             const util::Error& err) const {
  if (!b.ours || err != util::ErrDeadlineExceeded || ctx.Done()) return err;
  const auto ms = b.limit.count();
  const std::string limit =
      ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return util::WrapError(fmt::format("{} to {} within {}", ErrTimeout.Text(), method, limit),
                         ErrTimeout);
}

namespace {
// A key type of its own: no other value of a context can stand for the gate.
struct WriteGateKeyTy {
  std::string_view text;
  operator std::string_view() const { return text; }
};
constexpr WriteGateKeyTy kWriteGateKey{"writeGate"};
}  // namespace

util::Context WithWriteGate(const util::Context& ctx, WriteGate gate) {
  return util::WithValue(ctx, util::ContextKey(kWriteGateKey), std::move(gate));
}

util::Result<Response> Client::Request(const util::Context& ctx, std::string_view method,
                                       json::array params) {
  Bounded b = Bound(ctx);
  auto c = Conn(b.ctx);
  if (!c) return util::Fail(TimedOut(b, ctx, method, c.error()));
  auto gate = ctx.Value(util::ContextKey(kWriteGateKey));
  if (auto* asked = std::any_cast<WriteGate>(&gate); asked && *asked) {
    if (auto err = (*asked)()) return util::Fail(util::Join(ErrNotWritten, err));
  }
  auto r = (*c)->Call(b.ctx, method, std::move(params));
  if (!r) return util::Fail(TimedOut(b, ctx, method, r.error()));
  return r;
}

namespace {
util::Error NodeError(const RpcError& e) {
  return util::WrapError(e.message.empty() ? fmt::format("rpc: node error {}", e.code) : e.message,
                         ErrNode);
}
}  // namespace

util::Result<json::value> Client::Call(const util::Context& ctx, std::string_view method,
                                       json::array params) {
  auto r = Request(ctx, method, std::move(params));
  if (!r) return util::Fail(r.error());
  if (r->error) return util::Fail(NodeError(*r->error));
  return std::move(r->result);
}

util::Result<std::unique_ptr<Subscription>> Client::Subscribe(const util::Context& ctx,
                                                              json::array params) {
  Bounded b = Bound(ctx);
  auto c = Conn(b.ctx);
  if (!c) return util::Fail(TimedOut(b, ctx, "eth_subscribe", c.error()));
  std::shared_ptr<detail::SubState> sub;
  auto r = (*c)->Call(b.ctx, "eth_subscribe", std::move(params), &sub);
  if (!r) return util::Fail(TimedOut(b, ctx, "eth_subscribe", r.error()));
  if (r->error) return util::Fail(NodeError(*r->error));
  return std::unique_ptr<Subscription>(new Subscription(std::move(sub)));
}

void Client::Close() {
  std::shared_ptr<detail::Connection> c;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    c = std::move(state_->conn);
  }
  if (c) c->Shutdown(ErrClosed);
}

Subscription::Subscription(std::shared_ptr<detail::SubState> state) : state_(std::move(state)) {}

Subscription::~Subscription() {
  (void)Unsubscribe();
}

const std::string& Subscription::ID() const {
  return state_->id;
}

util::Result<json::value> Subscription::Recv(const util::Context& ctx) {
  auto& s = *state_;
  auto wake = s.WakeOnDone(ctx);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.queue.empty() || s.end || ctx.Done(); });
  if (ctx.Done()) return util::Fail(ctx.Err());
  if (!s.queue.empty()) {
    json::value v = std::move(s.queue.front());
    s.queue.pop_front();
    return v;
  }
  return util::Fail(s.end);
}

std::optional<json::value> Subscription::TryRecv() {
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  json::value v = std::move(state_->queue.front());
  state_->queue.pop_front();
  return v;
}

size_t Subscription::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

util::Error Subscription::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->end;
}

util::Error Subscription::Wait(const util::Context& ctx) const {
  auto& s = *state_;
  auto wake = s.WakeOnDone(ctx);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.end || ctx.Done(); });
  if (s.end) return s.end;
  return ctx.Err();
}

util::Error Subscription::Unsubscribe() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.unsubscribed) return {};
    s.unsubscribed = true;
    if (!s.end) s.end = ErrUnsubscribed;
    s.cv.notify_all();
  }
  auto conn = s.conn.lock();
  // Gone from the table: the connection failed or the subscription already ended; either
  // way the node holds nothing to drop on this connection (an overflow sent its own request).
  if (!conn || !conn->RemoveSub(s.id)) return {};
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), s.unsubscribeTimeout);
  auto r = conn->Call(ctx, "eth_unsubscribe", json::array{json::value(s.id)});
  cancel();
  if (!r) return r.error();
  if (r->error) return NodeError(*r->error);
  return {};
}

}  // namespace eth::rpc
