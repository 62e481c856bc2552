#pragma once
// The ledger of outgoing transactions: every transaction a withdrawal, a transfer or a
// deployment signs is stored as pending before it is sent (nothing is sent when it cannot be),
// gets its outcome when its receipt arrives, and is reconciled with the chain at start and
// periodically when no receipt came in time (the wait's bound passed, the process stopped or
// was killed). A transaction without a receipt for a few blocks is sent again with its nonce and
// raised fees; every transaction of a row is kept with it and whichever is mined settles it.
// A request whose transaction is still pending answers 202 "pending"; another
// request of the same kind from the same wallet is refused while one is pending unless it
// carries a new idempotency key, and a key already used gets its request's answer again.
#include "db/db.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "net/router.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// Outgoing transactions (by hash) whose handler still waits for the receipt: the ledger's
// reconciliation leaves them to it.
class InFlight {
 public:
  void Mark(const std::string& txHash, bool on);
  bool Has(const std::string& txHash) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> hashes_;  // guarded by mu_
};

// Sends the open row's transaction again with raised fees when it has gone
// ledger.resend_after_blocks blocks without a receipt (through the node given).
using ResendIfDue = std::function<void(
    const util::Context&, const std::shared_ptr<ethClientWithRateLimit::TransactBackend>&,
    uint64_t rowId)>;

// What the ledger's helpers write to: the database, the service log and the transactions in
// flight (the service's, which outlives every request), and the service's resending.
struct LedgerStores {
  std::shared_ptr<db::DBManager> db;
  std::shared_ptr<serviceLogger::LineLogger> logger;
  InFlight* inFlight = nullptr;
  // Payout callbacks are on (callback.payout_path): an outcome is stored with its callback, and
  // the delivery is woken.
  bool payoutCallbacks = false;
  std::function<void()> payoutStored;
  ResendIfDue resendIfDue;  // none: a waiting request sends nothing again
};

// Kinds of outgoing transactions; the three transactions of a deployment share "deploy".
inline constexpr std::string_view kKindWithdrawNative = "withdraw_native";
inline constexpr std::string_view kKindWithdrawERC20 = "withdraw_erc20";
inline constexpr std::string_view kKindTransferNative = "transfer_native";
inline constexpr std::string_view kKindTransferERC20 = "transfer_erc20";
inline constexpr std::string_view kKindDeploy = "deploy";

// The HTTP status of an answer given before the receipt.
inline constexpr int kPendingStatus = 202;

// The Status text of such an answer.
std::string PendingText(std::string_view txHash);

// What a request asks for, as its ledger row keeps it; empty members are not compared.
struct Asked {
  std::string service;
  std::string contractAddress;  // letter case aside
  std::string toAddress;        // letter case aside
  std::string tokenType;
  std::string amount;  // decimal, as the row keeps it
};

// Before anything is sent. A request carrying a known idempotency key gets that request's
// answer again (its stored answer, or the ledger row: 202 while open, once settled 200 when
// the chain carried it out and the route's failure status otherwise), unless it asks for
// something else than that request did (409); a request without a key is refused (409) while a
// transaction of its kind signed by the same wallet is pending. True when the request may go
// on; otherwise the answer is written.
bool AdmitOutgoing(const LedgerStores& s, net::Context& c, std::string_view kind,
                   std::string_view from, const std::string& idempotencyKey,
                   const Asked& asked = {});

// What the chain operation's result says, once it has returned.
enum class Sent {
  NotSent,      // nothing is on its way (not recorded, or refused): answer the failure
  Pending,      // sent or maybe sent, no receipt: answer 202 pending
  Recorded,     // receipt read; the row is settled and its outcome's rows are stored
  NotRecorded,  // receipt read, but nothing could be stored: the reconciliation stores it
};

// One transaction of a request as the ledger stores it. Attach the record to the context of
// the chain operation; the transaction's row is stored by the sender's hook, before sending.
class OutgoingRecord {
 public:
  // row gives the kind, service, contract, payee, token, amount, cost method, signing wallet
  // and idempotency key; the rest comes from the signed transaction.
  OutgoingRecord(LedgerStores s, db::OutgoingTransaction row);
  ~OutgoingRecord();
  OutgoingRecord(const OutgoingRecord&) = delete;
  OutgoingRecord& operator=(const OutgoingRecord&) = delete;

  util::Context Attach(const util::Context& ctx);

  // Settles the row from the operation's result (err, the fee and block of a receipt read, and
  // the hash of the transaction mined: the row's own or one sent in its place).
  Sent Conclude(const util::Error& err, const std::optional<eth::BigInt>& gasFee,
                const std::optional<eth::BigInt>& blockNumber, std::string_view minedHash = {});

  // The stored row, once the hook has stored it.
  std::optional<db::OutgoingTransaction> Row() const;
  // The hash a pending answer names: the stored row's (also when the sending was stopped and
  // the result carries none), else sent.
  std::string PendingHash(std::string_view sent) const;
  // Keeps the answer written to c with the row (replayed for its idempotency key).
  void RememberAnswer(const net::Context& c);

 private:
  struct State {
    mutable std::mutex mu;
    db::OutgoingTransaction row;
    bool stored = false;
    // The outcome could not be stored: the row stays open, so the answer is not kept (the
    // key then answers from the row, which the reconciliation settles).
    bool outcomeLost = false;
  };
  const LedgerStores s_;
  std::shared_ptr<State> state_;
};

// Keeps the answer with the record when the handler returns, whichever answer it wrote.
struct RememberAnswerAtExit {
  OutgoingRecord& record;
  const net::Context& c;
  ~RememberAnswerAtExit() { record.RememberAnswer(c); }
};

// What the chain says of an open row.
struct Reconciliation {
  enum Verdict { kUnknown, kPending, kMined, kReplaced, kDropped } verdict = kUnknown;
  bool succeeded = false;  // kMined: the receipt's status
  eth::BigInt gasFee;      // kMined: gas used x the mined transaction's gas price
  int64_t blockNumber = 0;
  db::OutgoingHash mined;    // kMined: which of the row's transactions
  bool noncePassed = false;  // kDropped: the wallet's nonce is past the row's
  util::Error err;           // kUnknown: the node's error
};

// The number of the node's latest block.
using LatestBlock = std::function<util::Result<uint64_t>(const util::Context&)>;

// Looks the row's transactions up (hashes: all that were sent for it with its nonce; none: the
// row's own): a receipt of one of them (mined), one of them known (pending), else the wallet's
// mined nonce: not past the row's nonce, dropped; past it already replacedAfterBlocks blocks
// ago and the receipts, read again after that, still missing, replaced (before that: dropped,
// looked at again next time).
Reconciliation ReconcileOutgoing(const util::Context& ctx,
                                 ethClientWithRateLimit::TransactBackend& node,
                                 const LatestBlock& latestBlock, const db::OutgoingTransaction& row,
                                 uint64_t replacedAfterBlocks,
                                 const std::vector<db::OutgoingHash>& hashes = {});

// One live endpoint as the reconciliation sees it: its URL and whether it has a node client.
struct LiveEndpoint {
  std::string_view url;
  bool usable = false;
};

// The endpoint asked about a row: the one its transaction was sent through (sentThrough, empty
// when unknown) when it is live and usable, since another may not know the transaction yet or
// lag behind; else the one at fallback (drawn at random by the caller). None when there is no
// usable one.
std::optional<size_t> EndpointFor(const std::vector<LiveEndpoint>& live,
                                  std::string_view sentThrough, size_t fallback);

// The fees of a transaction sent again in place of one that paid `price` (and `priority`, for
// a fee-market one): at least 12.5% more each (nodes take a replacement only when both are
// raised that much), at least what the node asks now, at most the cap. Absent: the old price
// is at the cap already and nothing can be raised.
struct RaisedFees {
  eth::BigInt price;
  std::optional<eth::BigInt> priority;
  bool atCap = false;  // the cap bounded it
};
std::optional<RaisedFees> RaiseFees(const eth::BigInt& price,
                                    const std::optional<eth::BigInt>& priority,
                                    const eth::BigInt& nodeAsks, const eth::BigInt& cap);

// The rows an outcome leads to, as the handler answers them: the withdrawal or the transfer
// (failed ones too), and the cost of a transaction that succeeded.
db::OutcomeRows OutcomeRowsOf(const db::OutgoingTransaction& row, bool succeeded,
                              const std::string& gasFee);

// The rows a mined cancellation leads to: its cost.
db::OutcomeRows CancelRowsOf(const db::OutgoingTransaction& row, const std::string& gasFee);

// The JSON form of a ledger row (the admin route's members).
std::string OutgoingJson(const db::OutgoingTransaction& row);

}  // namespace service
