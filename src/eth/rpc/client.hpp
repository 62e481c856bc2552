#pragma once
// JSON-RPC 2.0 over one WebSocket connection (ws:// or wss://) shared by many threads.
// Requests are multiplexed by numeric id and answers matched back; "eth_subscribe"
// notifications reach their Subscription in order. Every blocking call honours its Context:
// when it ends the call returns ctx.Err() at once and a late answer is dropped. When the
// connection drops, calls in flight and live subscriptions fail at once with
// ErrConnectionLost, and the next call dials again, so a client recovers when its node does.
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace eth::rpc {

// "rpc: invalid url"
extern const util::Error ErrInvalidURL;
// "rpc: dial failed" (wrapped with the cause, e.g. "rpc: dial failed: Connection refused")
extern const util::Error ErrDial;
// "rpc: connection lost" (wrapped with the cause)
extern const util::Error ErrConnectionLost;
// "rpc: client closed"
extern const util::Error ErrClosed;
// "rpc: invalid answer" (wrapped with what was wrong with it)
extern const util::Error ErrInvalidAnswer;
// Matched by every error made from a node's error object; its text is the node's message.
extern const util::Error ErrNode;
// "rpc: unsubscribed": a Subscription's end after Unsubscribe.
extern const util::Error ErrUnsubscribed;
// "rpc: subscription queue overflow": the subscriber fell too far behind.
extern const util::Error ErrSubscriptionOverflow;
// "rpc: answer too large" (wrapped with its size and the limit): the answer to this call was
// longer than Options::maxMessageBytes. Only this call (or the subscription a notification was
// for) fails; the connection and everything else on it go on.
extern const util::Error ErrAnswerTooLarge;
// "rpc: no answer" (wrapped with the method and the limit): the call's own time limit passed
// before the node answered, while the caller's context was still running.
extern const util::Error ErrTimeout;
// "rpc: stopped before it was written" (joined with the gate's error): the write gate of the
// call's context refused it; nothing of it reached the connection.
extern const util::Error ErrNotWritten;

// Asked right before a request is handed to the connection's writer: after the connection is
// open (a dial included), so nothing that can wait for long comes between the answer and the
// write. An error stops the request unwritten.
using WriteGate = std::function<util::Error()>;
// A child of ctx whose calls (Call, Request) each ask gate first.
util::Context WithWriteGate(const util::Context& ctx, WriteGate gate);

// The time limit of every call whose context has no earlier deadline, for clients whose
// Options leave callTimeout at zero: 60 s unless the process sets another at start-up.
std::chrono::milliseconds DefaultCallTimeout();
void SetDefaultCallTimeout(std::chrono::milliseconds limit);

// A node's error object {code, message, data}.
struct RpcError {
  int64_t code = 0;
  std::string message;
  boost::json::value data;  // null when absent
};

// The node's answer to one request: its result, or its error object.
struct Response {
  boost::json::value result;
  std::optional<RpcError> error;
};

struct Options {
  // Bound on dialling: resolve, connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds dialTimeout{10'000};
  // With no frame from the node for half of this, a ping is sent; with none for all of it the
  // connection counts as lost. Zero turns keep-alive off.
  std::chrono::milliseconds idleTimeout{60'000};
  // Largest accepted message; big log batches need room. A longer answer fails its own call
  // with ErrAnswerTooLarge (it is read through without being kept); one more than
  // kOversizeFactor times this drops the connection. Zero: no limit.
  size_t maxMessageBytes = 64u << 20;
  static constexpr size_t kOversizeFactor = 16;
  // Notifications one subscription may hold unread before it fails with
  // ErrSubscriptionOverflow (a subscriber that stops reading must not exhaust memory).
  size_t maxQueuedNotifications = 100'000;
  // How long Unsubscribe (and so a Subscription's destructor) waits for the node's answer.
  std::chrono::milliseconds unsubscribeTimeout{5'000};
  // Extra PEM file of trusted certificates for wss://, beside the system's (private nodes).
  std::string caFile;
  // Time limit of one call (Call, Request, Subscribe) from its start to the node's answer,
  // applied unless the caller's context ends earlier; a node that loses an answer while the
  // connection stays up costs the caller this long, then ErrTimeout. Zero: DefaultCallTimeout().
  std::chrono::milliseconds callTimeout{0};
};

class Subscription;

namespace detail {
class Connection;
struct SubState;
struct Target;
}  // namespace detail

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Parses url (ws:// or wss://, optional port, path and query) and dials it; the error is
  // ErrInvalidURL, a dial failure (Is(ErrDial)) or ctx.Err().
  static util::Result<std::shared_ptr<Client>> Dial(const util::Context& ctx, std::string url,
                                                    Options options = {});
  // The same for a URL its caller has split already (split is util::SplitURL(url)).
  static util::Result<std::shared_ptr<Client>> Dial(const util::Context& ctx, std::string url,
                                                    const util::URL& split, Options options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer. The node's error object becomes an error
  // whose text is the node's message and which Is(ErrNode); transport and protocol failures
  // are ErrConnectionLost, ErrDial, ErrInvalidAnswer, ErrClosed, ErrTimeout or ctx.Err().
  util::Result<boost::json::value> Call(const util::Context& ctx, std::string_view method,
                                        boost::json::array params);
  // As Call, but a node's error object is returned as data (code and data kept).
  util::Result<Response> Request(const util::Context& ctx, std::string_view method,
                                 boost::json::array params);

  // "eth_subscribe" with params (e.g. ["newHeads"] or ["logs", filter]).
  util::Result<std::unique_ptr<Subscription>> Subscribe(const util::Context& ctx,
                                                        boost::json::array params);

  // Closes the connection: calls in flight and subscriptions fail with ErrClosed, and so does
  // every later call. Idempotent.
  void Close();

  const std::string& URL() const { return url_; }

 private:
  Client(std::string url, Options options, std::unique_ptr<detail::Target> target);
  util::Result<std::shared_ptr<detail::Connection>> Conn(const util::Context& ctx);
  // ctx bounded by the call time limit, and whether that limit is the earlier deadline.
  struct Bounded;
  Bounded Bound(const util::Context& ctx) const;
  util::Error TimedOut(const Bounded& b, const util::Context& ctx, std::string_view method,
                       const util::Error& err) const;

  std::string url_;
  Options options_;
  std::unique_ptr<detail::Target> target_;
  struct State;
  std::unique_ptr<State> state_;
};

// One live "eth_subscribe" subscription. Notifications arrive in the node's order; once the
// subscription ends (connection lost, overflow, Unsubscribe) Recv hands out what was
// already received and then the ending error.
class Subscription {
 public:
  ~Subscription();  // unsubscribes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The node's subscription id.
  const std::string& ID() const;
  // The next notification's "result"; the ending error once the subscription has ended and
  // everything received before has been taken; or ctx.Err().
  util::Result<boost::json::value> Recv(const util::Context& ctx);
  // The next notification when one is ready now.
  std::optional<boost::json::value> TryRecv();
  // Notifications received and not yet taken (at most Options::maxQueuedNotifications).
  size_t Queued() const;
  // Empty while the subscription lives; then the error that ended it (ErrConnectionLost,
  // ErrClosed, ErrSubscriptionOverflow or ErrUnsubscribed).
  util::Error Err() const;
  // Blocks until the subscription ends and returns why, or ctx.Err().
  util::Error Wait(const util::Context& ctx) const;
  // Ends the subscription and asks the node to drop it ("eth_unsubscribe", waiting up to
  // Options::unsubscribeTimeout for the answer). Idempotent; returns the node's error if any.
  util::Error Unsubscribe();

 private:
  friend class Client;
  friend class detail::Connection;
  explicit Subscription(std::shared_ptr<detail::SubState> state);
  std::shared_ptr<detail::SubState> state_;
};

}  // namespace eth::rpc
