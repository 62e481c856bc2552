#pragma once
// The one road of every transaction to the chain. What the node is asked before signing (gas
// estimate, price, chain id) is asked on the requesting thread; the choice of the nonce, the
// signing, the caller's record and the sending are strictly serial per wallet: one queue per
// wallet address (EIP-55 text), served by one worker thread. The nonce is the first one from
// the node's pending count of the wallet (or the caller's ledger's next one, when it is past the
// count) that no open transaction of the caller's ledger holds (SetHeldNonces), so requests of one
// wallet that overlap each get a nonce of their own and are all mined. The wait for the receipt
// runs on the requesting thread again, so it never holds the wallet's queue: the transaction is
// looked at on every new head of the node (and every five seconds, which is all it does when the
// node offers no new-head subscription) until it has left the pending state, then its receipt is
// read. Different wallets proceed in parallel. The node is not trusted with what it should not
// decide: a transaction is never signed for the chain id the node reports, and a gas price above
// the configured cap is refused before anything is signed. Once a transaction is sent, a failed
// look-up (of the transaction or of its receipt) is tried again at the next head or poll: a sent
// transaction is reported failed only when the wait's own bound has passed, never because of one
// lost or failed answer.
#include "eth/transaction.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"
#include "wallet/wallet.hpp"

#include <fmt/format.h>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace transactionSender {

// The node operations the sender needs; implemented by the rate-limited client.
using TransactBackend = ethClientWithRateLimit::TransactBackend;

extern const util::Error ErrFailedToEstimateGas;      // "failed to estimate gas"
extern const util::Error ErrFailedToSuggestGasPrice;  // "failed to suggest gas price"
extern const util::Error ErrFailedToGetNonce;         // "failed to get nonce"
extern const util::Error ErrFailedFetchChainID;       // "failed to fetch chain id"
extern const util::Error ErrFailedToSignTransaction;  // "failed to sign transaction"
// "failed to send transaction": the node refused the transaction (its error answer: invalid,
// insufficient funds, underpriced, ...) and, asked right after, does not hold it; or it was
// stopped before anything was written to the node. It is not on its way: its nonce is free.
extern const util::Error ErrFailedToSendTransaction;
// "transaction sent, its acceptance unknown": the sending failed after the request may have
// reached the node (no answer in time, connection lost, context ended). The result carries the
// hash and the nonce: the transaction may be mined like any sent one.
extern const util::Error ErrSendOutcomeUnknown;
extern const util::Error
    ErrFailedWaitingTransactionPending;                     // "failed waiting transaction pending"
extern const util::Error ErrTransactionFailed;              // "transaction failed"
extern const util::Error ErrFailedToGetTransactionReceipt;  // "failed to get transaction receipt"
// "ChainID not match": the node reports a chain other than the configured one (the error the
// operator's connect gives for the same fault; ethOperator::ErrChainIDNotMatch is this value).
extern const util::Error ErrChainIDNotMatch;
// "gas price above chain.max_gas_price": the node asks more than the configured cap.
extern const util::Error ErrGasPriceAboveCap;
// "no chain id configured": the sender was given no chain to sign for.
extern const util::Error ErrNoChainIDConfigured;

// The default cap of the gas price: 1000 gwei.
inline const eth::BigInt kDefaultMaxGasPrice = eth::BigInt(1000) * eth::BigInt(1'000'000'000);
// The caller's record of a signed transaction could not be stored: nothing was sent.
extern const util::Error ErrFailedToRecordTransaction;  // "failed to record transaction"

inline constexpr size_t TRANSACTION_QUEUE_SIZE = 4096;
// The longest a worker waits between two looks at a pending transaction; a new head of the
// node ends the wait earlier.
inline constexpr std::chrono::seconds kPendingPollInterval{5};
// How long a request looks for its sent transaction's receipt before it answers without it
// (ledger.receipt_wait).
inline constexpr std::chrono::minutes kReceiptWaitLimit{2};

// Which transactions are sent: fee-market ones (EIP-1559, type 2) where the chain's latest block
// carries a base fee (Auto), always legacy ones, or always fee-market ones (chain.fee_market).
enum class FeeMarket { Auto, Legacy, Dynamic };
// "auto", "legacy", "1559"; nullopt for any other text.
std::optional<FeeMarket> FeeMarketFromText(std::string_view text);

// The default bound of the priority fee: 2 gwei.
inline const eth::BigInt kDefaultMaxPriorityFee = eth::BigInt(2) * eth::BigInt(1'000'000'000);

struct Options {
  std::chrono::milliseconds pollInterval = kPendingPollInterval;
  // Bounds the wait from the sending to the receipt (the caller's context may end it
  // earlier). Past it the request ends with ErrFailedWaitingTransactionPending (or
  // ErrFailedToGetTransactionReceipt when the receipt was what failed last) and the cause,
  // with the hash and the nonce; the transaction may still be included later.
  std::chrono::milliseconds receiptWait = kReceiptWaitLimit;
  // The chain every transaction is signed for (chain.chainid). The node's chain id is read
  // before signing and must be this one; it is never what is signed. Absent: nothing is
  // signed (ErrNoChainIDConfigured).
  std::optional<uint64_t> chainID;
  // The highest gas price in wei a transaction may pay (chain.max_gas_price). Transactions are
  // legacy, so this is also the most a unit of gas can cost. A higher price from the node ends
  // the request with ErrGasPriceAboveCap before anything is signed or sent.
  eth::BigInt maxGasPrice = kDefaultMaxGasPrice;
  // Legacy unless told otherwise: a fee-market transaction pays the node's priority fee, at
  // most maxPriorityFee, and offers as fee cap twice the latest base fee plus it, at most
  // maxGasPrice. A base fee above maxGasPrice ends the request with ErrGasPriceAboveCap.
  FeeMarket feeMarket = FeeMarket::Legacy;
  eth::BigInt maxPriorityFee = kDefaultMaxPriorityFee;  // chain.max_priority_fee

  bool operator==(const Options&) const = default;
};

// The outcome of one request.
struct TransactResult {
  util::Error Err;  // none on success; set on any failure
  eth::Hash Hash;   // zero when nothing was sent (ErrFailedToSendTransaction and before)
  std::optional<eth::BigInt> GasFee;       // gas used x gas price, once a receipt was read
  std::optional<eth::BigInt> BlockNumber;  // the including block, once a receipt was read
  uint64_t Nonce = 0;                      // 0 when the request failed before sending
};

// JSON form, keys in this order: "Err" ({} when set, null when not), "Hash" ("0x" + 64
// lower-case hex digits), "GasFee" and "BlockNumber" (bare integers or null), "Nonce".
// ToJsonText always writes exact bare integers. In the Boost.JSON value a GasFee beyond
// 2^64-1 (more than 18 ether of fee) cannot be a JSON number and is kept as its decimal text.
std::string ToJsonText(const TransactResult& r);
boost::json::value ToJson(const TransactResult& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const TransactResult& r);

// What one transaction offers to pay per unit of gas: a legacy price, or the fee cap and the
// priority fee of a fee-market transaction.
struct Fees {
  std::optional<eth::BigInt> gasPrice;
  std::optional<eth::BigInt> maxFeePerGas;
  std::optional<eth::BigInt> maxPriorityFeePerGas;

  // The most a unit of gas may cost: the price, or the fee cap.
  eth::BigInt Most() const { return gasPrice ? *gasPrice : maxFeePerGas.value_or(0); }
  bool operator==(const Fees&) const = default;
};

// A signed transaction about to be sent, as the caller's record of it needs it.
struct Outgoing {
  eth::Hash Hash;
  uint64_t Nonce = 0;
  eth::Address From;
  std::optional<eth::Address> To;  // absent: contract creation
  eth::BigInt Value;
  eth::BigInt GasPrice;  // the most a unit of gas may cost (Fees::Most)
  uint64_t Gas = 0;      // the gas limit
  eth::Bytes Data;       // call data or creation code
  Fees Offered;
};

// Called by the worker after signing and before sending. An error stops the request: nothing
// is sent, and the result's Err is ErrFailedToRecordTransaction with it.
using BeforeSend = std::function<util::Error(const Outgoing&)>;

// A child of ctx whose transactions are handed to hook before they are sent. A request carries
// the hook of the context it was made with; a context without one sends unrecorded.
util::Context WithBeforeSend(const util::Context& ctx, BeforeSend hook);

// Called by the worker when the node refused a recorded transaction (or the gate stopped it),
// before the worker chooses the next nonce: the caller's record frees the nonce at once.
using SendRefusedHook = std::function<void(const Outgoing&, const util::Error&)>;
util::Context WithSendRefused(const util::Context& ctx, SendRefusedHook hook);

// One transaction the wait for a receipt looks for: the request's own, or one sent in its place
// with the same nonce (raised fees, or a cancellation).
struct Watched {
  eth::Hash hash;
  eth::BigInt price;       // what a unit of gas costs a legacy transaction
  bool feeMarket = false;  // its fee is what the receipt says a unit of gas cost
  bool cancel = false;     // mined, it ends the request with ErrTransactionCancelled
};
// Asked before every look while a request waits for its receipt: every transaction of the
// request's record (the caller may send replacements meanwhile). Empty: the request's own.
using WatchHook = std::function<std::vector<Watched>(const util::Context&,
                                                     const std::shared_ptr<TransactBackend>&)>;
util::Context WithWatch(const util::Context& ctx, WatchHook hook);
// "transaction cancelled": the cancellation sent with the request's nonce was mined instead.
extern const util::Error ErrTransactionCancelled;

// A transaction sent in place of an open one: its nonce, what it signed, and new fees.
struct Replacement {
  uint64_t nonce = 0;
  std::optional<eth::Address> to;  // absent: contract creation
  eth::BigInt value;
  eth::Bytes data;
  uint64_t gas = 0;
  Fees fees;
};

// What the caller's record says of the wallet's nonces: those its open transactions hold (sent,
// or maybe sent, and not decided yet), and the first one past every nonce it saw used (mined, or
// passed by the wallet's nonce). A backend that lags behind the chain counts fewer: its count
// would hand out a nonce that is used already.
struct LedgerNonces {
  std::set<uint64_t> held;
  uint64_t next = 0;
};
// An error stops the request before anything is signed (ErrFailedToGetNonce).
using HeldNonces =
    std::function<util::Result<LedgerNonces>(const util::Context&, const eth::Address&)>;

// What a request asks for.
struct TransactArgs {
  std::shared_ptr<TransactBackend> ec;              // the endpoint's node client
  std::shared_ptr<const wallet::Wallet> useWallet;  // signs; its address selects the queue
  std::optional<eth::Address> toAddress;            // absent: contract creation
  std::optional<eth::BigInt> value;                 // absent: sent as zero
  eth::Bytes data;                                  // call data or creation code
};

class TransactionSender {
 public:
  explicit TransactionSender(Options options = {}) : options_(std::move(options)) {}
  // Closes every queue; each worker finishes the requests already queued and is joined. The
  // process-wide sender is never destroyed: its workers end with the process.
  ~TransactionSender();
  TransactionSender(const TransactionSender&) = delete;
  TransactionSender& operator=(const TransactionSender&) = delete;

  // Sends value (absent: zero) and data to toAddress, signed by useWallet, and blocks until
  // the request is finished. The wait for the result does not watch ctx: the caller always
  // gets what the worker produced; ctx bounds the worker's node calls and polling instead.
  TransactResult SendTx(const util::Context& ctx, std::shared_ptr<TransactBackend> ec,
                        std::shared_ptr<const wallet::Wallet> useWallet,
                        const eth::Address& toAddress, std::optional<eth::BigInt> value,
                        eth::Bytes data);
  // A contract-creation transaction with value zero and data as creation code. The result's
  // Nonce gives the contract address (eth::CreateAddress).
  TransactResult DeployContract(const util::Context& ctx, std::shared_ptr<TransactBackend> ec,
                                std::shared_ptr<const wallet::Wallet> useWallet, eth::Bytes data);

  // Signs the replacement and sends it through the wallet's queue (the context's record hook
  // first, as for any transaction), and returns once it is sent: no wait for a receipt. Its
  // fees are the caller's: they are not held to the cap.
  TransactResult Replace(const util::Context& ctx, std::shared_ptr<TransactBackend> ec,
                         std::shared_ptr<const wallet::Wallet> useWallet, const Replacement& r);

  // Asked right before each transaction is written to the node (after it is recorded, after the
  // request budget's wait and the connection; see eth::rpc::WithWriteGate): an error stops it
  // unsent (ErrFailedToSendTransaction with the error). Set before anything is sent; none:
  // always sent.
  using SendGate = std::function<util::Error()>;
  void SetSendGate(SendGate gate) { gate_ = std::move(gate); }
  // The nonces a new transaction of a wallet must not take. Set before anything is sent; none:
  // the node's pending count alone decides.
  void SetHeldNonces(HeldNonces held) { held_ = std::move(held); }

 private:
  // What the requesting thread asked the node before queueing.
  struct Prepared {
    uint64_t gas = 0;  // the gas limit
    eth::U256 value;
    Fees fees;
  };
  // What the worker did: the result so far, and whether the transaction is on its way.
  struct Dispatched {
    TransactResult result;
    bool sent = false;
  };
  struct transactReq {
    TransactArgs args;
    Prepared prepared;
    std::optional<uint64_t> nonce;  // a replacement's: not chosen
    util::Context ctx;
    std::shared_ptr<util::Channel<Dispatched>> res;  // capacity 0
  };
  using transactionQueue = util::Channel<transactReq>;

  // The wallet's queue; an error only when no worker thread could be started for it.
  util::Result<std::shared_ptr<transactionQueue>> getQueueByWalletAddress(
      const std::string& walletAddress);
  void serve(std::shared_ptr<transactionQueue> queue) const;
  // The whole request: prepare, the worker's turn, the wait for the receipt.
  TransactResult transact(const util::Context& ctx, TransactArgs args);
  // Gas, price and chain id, on the requesting thread; a failure ends the request in result.
  std::optional<Prepared> prepare(const util::Context& ctx, const TransactArgs& a,
                                  TransactResult& result) const;
  // The worker's turn: nonce, sign, record, send.
  Dispatched signAndSend(const util::Context& ctx, const TransactArgs& a, const Prepared& p,
                         std::optional<uint64_t> fixedNonce) const;
  // The worker's turn of a request, and its outcome.
  util::Result<Dispatched> dispatch(const util::Context& ctx, const TransactArgs& args,
                                    const Prepared& p, std::optional<uint64_t> fixedNonce);
  TransactResult awaitReceipt(const util::Context& ctx, const TransactArgs& a, const Prepared& p,
                              TransactResult result) const;

  const Options options_;
  SendGate gate_;
  HeldNonces held_;
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<transactionQueue>> queue;
  std::vector<util::Thread> workers_;  // guarded by lock
};

// A new sender with no queues.
std::unique_ptr<TransactionSender> New(Options options = {});

// The process-wide sender of the operators made without one (tests and tools; the coffer
// process hands its own to every operator). Created on first use, never destroyed.
TransactionSender& Default();
// The options the process-wide sender is created with; set before anything sends through it.
// Once the sender exists, other options are refused with an error.
util::Error SetDefaultOptions(Options options);

}  // namespace transactionSender

// "{Err:<nil> Hash:0x.. GasFee:<nil> BlockNumber:<nil> Nonce:0}": the record with its field
// names, as the sender's and the operator's log lines print it.
template <>
struct fmt::formatter<transactionSender::TransactResult> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const transactionSender::TransactResult& r,
                                       fmt::format_context& ctx) const;
};
