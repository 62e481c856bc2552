#pragma once
// Test fixture: a TCP relay on 127.0.0.1 in front of a server (a node, a database), so a test
// can take the server away from the process under test and give it back without touching the
// server itself. Cut closes every relayed connection and the listening port (new connections
// are refused, as when the server is down); Restore listens on the same port again.
// In front of a node it can also refuse subscriptions: a connection that starts with a
// WebSocket upgrade is relayed frame by frame, and while refusing, every "eth_subscribe" request
// is answered with a JSON-RPC error instead of reaching the node; and it can answer chosen
// methods itself (a node that lies about its chain id or its gas price) and count requests.
#include "util/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace testsupport {

class TcpProxy {
 public:
  // Relays connections to 127.0.0.1:upstreamPort from a free port of its own; throws
  // std::runtime_error when it cannot listen.
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Returns once every relayed connection and the listening port are closed.
  void Cut();
  void Restore();
  // While on, eth_subscribe requests are answered with an error; Refused counts them.
  void RefuseSubscriptions(bool on) { refuse_ = on; }
  int Refused() const { return refused_; }
  // While set, requests of this method are answered here with this result (JSON text) instead
  // of reaching the node; an empty result relays them again.
  void AnswerMethod(const std::string& method, const std::string& resultJson);
  // While on, requests of this method reach the node but its answers to them never come back
  // (a connection that dies after the request went out, as seen from the client).
  void SwallowAnswers(const std::string& method, bool on);
  // While set, requests of this method reach the node but the client gets this error object
  // (JSON text) in place of the node's answer (a proxy that passed the request to one backend
  // and answers with another's error); an empty error relays the answers again.
  void ReplaceAnswers(const std::string& method, const std::string& errorJson);
  // Requests of this method the client sent since the start (relayed or answered here).
  int Requests(const std::string& method) const;

 private:
  struct Link;
  void Run();
  int Listen() const;
  bool FromClient(Link& link);
  bool FromUpstream(Link& link);

  const int upstream_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable dropped_;
  int listener_ = -1;     // guarded by mu_; -1 while cut
  bool dropAll_ = false;  // guarded by mu_: the relay closes its connections at its next turn
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex methodsMu_;
  std::map<std::string, std::string> answers_;   // guarded by methodsMu_
  std::map<std::string, int> requests_;          // guarded by methodsMu_
  std::set<std::string> swallowed_;              // guarded by methodsMu_: methods
  std::map<std::string, std::string> replaced_;  // guarded by methodsMu_: method -> error
  util::Thread thread_;
};

}  // namespace testsupport
