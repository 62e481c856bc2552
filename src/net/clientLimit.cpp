/*
 * Applies two limits per client, requests in progress and admissions within a sliding window, in
 * one table guarded by one mutex. Admit checks both limits and records the request; Done and
 * TakeBack each undo one half of that record and drop the entry once it is empty. They find the
 * client through ClientKey again, so they need the address Admit was given.
 */
#include "net/clientLimit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace net {

std::string ClientKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {};
  // This comes before the /64 masking, which would zero the embedded IPv4 address and merge all
  // mapped clients into one key. The dotted form makes a client count the same whether it arrives
  // mapped or as plain IPv4.
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  // One host usually holds a whole /64: its other addresses are the same client.
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

ClientLimiter::ClientLimiter(ClientLimits limits, size_t maxIdle)
    : limits_(limits), maxIdle_(std::max<size_t>(maxIdle, 1)) {}

void ClientLimiter::expireLocked(Entry& e, Clock::time_point now) const {
  while (!e.admitted.empty() && e.admitted.front() + limits_.window <= now) e.admitted.pop_front();
}

void ClientLimiter::sweepLocked(Clock::time_point now) {
  size_t idle = 0;
  for (auto it = clients_.begin(); it != clients_.end();) {
    expireLocked(it->second, now);
    if (it->second.inProgress == 0 && it->second.admitted.empty()) {
      it = clients_.erase(it);
      continue;
    }
    idle += it->second.inProgress == 0;
    ++it;
  }
  if (idle > maxIdle_) {
    // More distinct peers than the table keeps: their windows are forgotten, never their
    // requests in progress.
    std::erase_if(clients_, [](const auto& kv) { return kv.second.inProgress == 0; });
  }
  // The threshold grows with the table, so a full scan is spread over many insertions: 400 clients
  // left give 1024, and 10000 left with a maxIdle of 65536 give 20000.
  nextSweep_ = std::max<size_t>(1024, std::min(2 * clients_.size(), clients_.size() + maxIdle_));
}

ClientLimiter::Admission ClientLimiter::Admit(std::string_view address) {
  if (!limits_.Any()) return {};
  const auto now = Clock::now();
  std::string key = ClientKey(address);
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    // The sweep has to precede the insertion, because it would erase the new, still empty entry.
    if (clients_.size() >= nextSweep_) sweepLocked(now);
    it = clients_.emplace(std::move(key), Entry{}).first;
  }
  Entry& e = it->second;
  expireLocked(e, now);
  // A refused request is not recorded, so retrying does not prolong the refusal.
  if (limits_.maxInProgress > 0 && e.inProgress >= limits_.maxInProgress)
    return {Refusal::InProgress, std::chrono::seconds(1)};
  if (limits_.maxPerWindow > 0 && e.admitted.size() >= limits_.maxPerWindow) {
    // Room appears when the oldest admission leaves the window: admitted 42.5 s ago in a window of
    // 60 s, it leaves 17.5 s to wait, rounded up to 18 so the client does not return too early.
    const auto wait = e.admitted.front() + limits_.window - now;
    const auto secs = std::chrono::ceil<std::chrono::seconds>(wait);
    return {Refusal::Window, std::max(secs, std::chrono::seconds(1))};
  }
  if (limits_.maxInProgress > 0) ++e.inProgress;
  if (limits_.maxPerWindow > 0) e.admitted.push_back(now);
  return {};
}

void ClientLimiter::Done(std::string_view address) {
  if (limits_.maxInProgress == 0) return;
  std::lock_guard lock(mu_);
  auto it = clients_.find(ClientKey(address));
  // A surplus call is ignored, since decrementing 0 would wrap the unsigned count and block the
  // client.
  if (it == clients_.end() || it->second.inProgress == 0) return;
  --it->second.inProgress;
  if (it->second.inProgress == 0 && it->second.admitted.empty()) clients_.erase(it);
}

void ClientLimiter::TakeBack(std::string_view address) {
  if (limits_.maxPerWindow == 0) return;
  std::lock_guard lock(mu_);
  auto it = clients_.find(ClientKey(address));
  if (it == clients_.end() || it->second.admitted.empty()) return;
  it->second.admitted.pop_back();
  if (it->second.inProgress == 0 && it->second.admitted.empty()) clients_.erase(it);
}

size_t ClientLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace net
