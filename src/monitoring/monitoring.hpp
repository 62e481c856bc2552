#pragma once
// Health and metrics of the running process. The counters are one object of the process's owner,
// cheap to bump from any thread; the exposition (Prometheus text format 0.0.4) and the health
// answer are written by hand from the counters and from a snapshot of the service taken per
// request.
#include "monitoring/history.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// ---- counters ----
// The process's counters, made once by its owner (main) and handed to every part that counts.
// Cheap to bump from any thread.
class Counters {
 public:
  Counters();
  ~Counters();
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // A deposit stored for the first time; currency is its coin type ("ETH", "USDT", ...).
  void DepositRecorded(std::string_view currency);
  // A deposit the database refused for a reason of its data, kept aside to be tried again.
  void DepositRefused();
  // One callback attempt that ended: delivered (the application answered as required) or not,
  // and how long it took.
  void CallbackAttempt(bool delivered, double seconds);
  // Callbacks an administrator made due again (sent by the delivery workers as any other).
  void CallbacksRedelivered(uint64_t n);
  // One answered HTTP request: server "admin" or "user", the matched route pattern (empty when
  // none matched), and the answer's status.
  void HttpRequest(std::string_view server, std::string_view route, int status);
  // One admin operation (deploy, addendpoint, withdraw_native, ...) and its outcome ("ok",
  // "refused" for a failed key check, "error" otherwise).
  void AdminOperation(std::string_view kind, std::string_view outcome);

  // The block road found the chain reorganised under blocks it had scanned and scans them again.
  void ReorganisationDetected();
  // A stored deposit whose block a reorganisation dropped (its callback was already sent).
  void DepositDroppedByReorg();

  // One call that reached a node (endpoint: its URL; an empty name is not counted), and whether
  // it succeeded.
  void NodeCall(std::string_view endpoint, bool ok);
  // One wait for the endpoint's request budget and how long it took; a wait under a millisecond
  // did not block and only adds its time.
  void BudgetWait(std::string_view endpoint, double seconds);

  // Deposits stored for the first time since the start, every currency together.
  uint64_t DepositsRecordedTotal() const;

  // The recent errors the status page shows (node, database, callback); texts fit to show.
  ErrorList& Errors() { return errors_; }

  // The counters' part of the exposition.
  void Write(std::string& out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  ErrorList errors_;
};

// ---- snapshot of the service ----
struct EndpointState {
  std::string url;
  bool connected = false;  // the node answered its block number just now
  uint64_t head = 0;
  std::string error;
};
struct ContractState {
  std::string address;
  std::string endpoint;          // URL of the node it is tracked on
  uint64_t synced = 0;           // last block whose deposits are recorded
  std::optional<uint64_t> head;  // that node's head, when it answered
  bool subscribed = true;        // its live subscription runs (else new deposits wait for a scan)
  uint64_t confirmations = 0;    // blocks its tracker waits on top of a deposit's block
  // Blocks between the head less the confirmations (the highest block the tracker may sync)
  // and the synced block; 0 without a head.
  uint64_t Lag() const {
    if (!head || *head < confirmations) return 0;
    const uint64_t confirmed = *head - confirmations;
    return confirmed > synced ? confirmed - synced : 0;
  }
};
// A wallet that pays, its native balance and the balance under which it runs dry.
struct WalletState {
  std::string wallet;   // "main" or "checkout"
  std::string address;  // EIP-55
  uint64_t chainId = 0;
  std::string coin;                    // the native coin's symbol
  std::optional<std::string> balance;  // wei, decimal; none when no node answered
  std::string threshold = "0";         // wei, decimal; 0: never low
  bool Low() const;                    // the balance is known and under a threshold above 0
};
// "1234.5" for 1234500000000000000000 wei: the coin's units (18 decimals), trailing zeros left
// out.
std::string CoinUnits(const std::string& wei);

// The instance's part among instances that share one database and a lease; none for a single
// instance (ha.enabled off).
struct Role {
  bool active = false;
  std::string instance;  // this instance's name
  std::string holder;    // the lease's holder as last seen (this instance when active)
  int64_t term = 0;      // the term held (active) or last seen (standby)
  // Since the last renewal this instance made (active) or saw (standby); none before any.
  std::optional<double> leaseAgeSeconds;
};

struct Snapshot {
  std::optional<Role> role;
  bool databaseOk = false;
  std::string databaseError;
  std::vector<EndpointState> endpoints;
  std::vector<ContractState> contracts;
  int64_t refusedDeposits = 0;  // kept aside, still waiting for the database to take them
  // Read from the database; none when it did not answer.
  std::optional<int64_t> callbacksUndelivered;     // deposits whose callback is not delivered yet
  std::optional<int64_t> outgoingOpen;             // outgoing transactions pending or dropped
  std::optional<int64_t> outgoingAtCap;            // of them, those whose fees reached the cap
  std::optional<double> oldestOutgoingAgeSeconds;  // of the oldest open one; 0 when none is
  std::vector<WalletState> wallets;
};

struct Health {
  bool ok = false;
  std::string json;  // the answer's body
};
// Healthy when the database answers, every contract is at most maxLag blocks behind its
// node's head less its confirmations (ContractState::Lag; a contract whose node did not answer, or
// whose live subscription does not run, is unhealthy) and no refused deposit waits (one is not
// recorded nor called back until an operator mends its cause).
Health Evaluate(const Snapshot& s, uint64_t maxLag);
// A standby's answer: healthy, "standby", with who holds the lease under which term.
Health StandbyHealth(const Role& role);

// The whole exposition: the counters, the snapshot's gauges and the process's own figures. A
// standby's (role present, not active) has no service, so no database, node or contract gauges.
std::string Exposition(const Counters& counters, const Snapshot& s);

}  // namespace monitoring
