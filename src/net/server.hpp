#pragma once
// HTTP/1.1 server, one thread per connection, so a handler that blocks for a long time never
// stalls other requests. Plain HTTP, no time-outs. Request bodies over MaxBodyBytes are refused
// with 413 before they are read; malformed requests get 400. Graceful shutdown stops accepting,
// closes idle connections and waits for requests in flight up to a deadline.
#include "net/router.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

// "http: Server closed": what Serve returns once Shutdown (or Close) has been called.
extern const util::Error ErrServerClosed;

inline constexpr size_t kMaxBodyBytes = size_t(1) << 20;

// Gives each new connection its base context; every request context derives from it.
using BaseContextFunc = std::function<util::Context()>;

class Server {
 public:
  // addr is "host:port" or ":port" (all interfaces); port 0 picks a free port.
  Server(std::string addr, std::shared_ptr<Handler> handler, BaseContextFunc baseContext = {});
  // Closes the listener and every connection, then waits for the connection threads.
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
