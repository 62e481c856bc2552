#pragma once
// Limits per client, the client being the peer's address: how many of its requests may be in
// progress at once, and how many may be admitted within a sliding window. An IPv6 peer is
// counted by its /64 network, which one host usually holds whole. The table forgets a client
// once nothing of it is in progress and its window is empty, and it never tracks more than a
// bound of idle clients, so its memory stays bounded whatever the peers do.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace net {

struct ClientLimits {
  // Requests of one client admitted and not done yet; 0: no limit.
  size_t maxInProgress = 0;
  // Requests of one client admitted within any window; 0: no limit.
  size_t maxPerWindow = 0;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);

  bool Any() const { return maxInProgress > 0 || maxPerWindow > 0; }
};

// The text a client is counted under: the address itself, or the /64 network of an IPv6
// address (IPv4-mapped IPv6 addresses count as the IPv4 address). A text that is no address is
// its own key.
std::string ClientKey(std::string_view address);

class ClientLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Refusal { None, InProgress, Window };
  struct Admission {
    Refusal refusal = Refusal::None;
    // When a refused client may expect room again (whole seconds, at least 1).
    std::chrono::seconds retryAfter{0};
    explicit operator bool() const { return refusal == Refusal::None; }
  };

  // maxIdle bounds the clients tracked with nothing in progress; beyond it the idle ones are
  // forgotten (their windows start again).
  explicit ClientLimiter(ClientLimits limits, size_t maxIdle = 65536);
  ClientLimiter(const ClientLimiter&) = delete;
  ClientLimiter& operator=(const ClientLimiter&) = delete;

  // Admits one request of the client at address, or tells which limit refuses it. An admitted
  // request is in progress until Done (when maxInProgress is set) and counts against the
  // window from now.
  Admission Admit(std::string_view address);
  // Ends one admitted request in progress.
  void Done(std::string_view address);
  // The client's latest admission no longer counts against its window (it used nothing).
  void TakeBack(std::string_view address);

  const ClientLimits& Limits() const { return limits_; }
  // Clients tracked now.
  size_t Tracked() const;

 private:
  struct Entry {
    size_t inProgress = 0;
    std::deque<Clock::time_point> admitted;  // oldest first, within the window
  };
  void expireLocked(Entry& e, Clock::time_point now) const;
  // Makes room for one more client: drops the clients with nothing left, then (over maxIdle)
  // every idle one.
  void sweepLocked(Clock::time_point now);

  const ClientLimits limits_;
  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> clients_;
  size_t nextSweep_ = 1024;
};

}  // namespace net
