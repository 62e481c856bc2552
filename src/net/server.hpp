#pragma once
// HTTP/1.1 server. Connections are accepted and read asynchronously on a small fixed set of
// I/O threads, so a connection that is only being read costs no thread; each complete request
// runs on a bounded pool of handler threads, where a handler may block as long as it needs
// without stalling reads or other requests. Open connections are bounded (beyond the bound a
// new connection is closed at once), and a request's header, its body, an idle keep-alive
// connection and the writing of an answer each have a time limit. Request bodies over
// the server's body limit are refused with 413 before they are read; malformed requests get 400.
// Requests beyond a client's limits (ServerOptions::perClient) are answered 429 without running
// a handler. A request whose client closes its connection while the request waits or runs has
// its context cancelled. Graceful shutdown stops accepting, closes idle connections and waits
// for requests in flight up to a deadline.
#include "net/clientLimit.hpp"
#include "net/router.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

// "http: Server closed": what Serve returns once Shutdown (or Close) has been called.
extern const util::Error ErrServerClosed;

inline constexpr size_t kMaxBodyBytes = size_t(1) << 20;
inline constexpr size_t kMaxHeaderBytes = size_t(64) << 10;

// Gives each new connection its base context; every request context derives from it.
using BaseContextFunc = std::function<util::Context()>;

struct ServerOptions {
  // Threads that accept, read and write; they never run a handler.
  size_t ioThreads = 2;
  // Most handlers running at once; further complete requests wait for a free handler thread.
  // Threads are started as requests need them, up to this many.
  size_t handlerThreads = 64;
  // Most open connections; one more is closed as soon as it is accepted.
  size_t maxConnections = 4096;
  // From the connection's start (or the first byte of a later request) to the end of the
  // request's header.
  std::chrono::milliseconds readHeaderTimeout{30'000};
  // From the end of the header to the end of the body.
  std::chrono::milliseconds readBodyTimeout{30'000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // Writing one answer.
  std::chrono::milliseconds writeTimeout{30'000};
  // Largest request body (413 beyond, before it is read) and request header (431 beyond).
  size_t maxBodyBytes = kMaxBodyBytes;
  size_t maxHeaderBytes = kMaxHeaderBytes;
  // Limits per client (peer address) on complete requests: a request counts as in progress
  // from the end of its reading until its handler returns. One refused is answered 429.
  ClientLimits perClient;
  // Where the server's own diagnostics go, one line each ("http: ..."): a request handler that
  // threw, a handler thread that would not start, a fault in an I/O step. The owner installs its
  // log here; absent: DefaultErrorWriter() (standard error unless the owner set another).
  Writer diagnostics;
};

class Server {
 public:
  // addr is "host:port" or ":port" (all interfaces); port 0 picks a free port.
  Server(std::string addr, std::shared_ptr<Handler> handler, BaseContextFunc baseContext = {},
         ServerOptions options = {});
  // Closes the listener and every connection, waits for the handlers in flight, then joins the
  // server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (once); a later Serve uses this listener.
  util::Error Listen();
  // Listens if needed and accepts connections until the server is shut down. Returns
  // ErrServerClosed after Shutdown or Close, any other error when it cannot serve.
  util::Error Serve();
  util::Error ListenAndServe() { return Serve(); }
  // The bound port after Listen, 0 before.
  uint16_t Port() const;

  // Stops accepting, closes idle connections and waits until every connection has finished
  // its request in flight, or until ctx ends (then returns ctx.Err()).
  util::Error Shutdown(const util::Context& ctx);
  // Stops accepting and closes every connection at once.
  void Close();

  // Open connections now (accepted and not yet closed).
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
