#include "transactionSender/transactionSender.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/rpc/client.hpp"
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "ethClientWithRateLimit/rateLimiter.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>

namespace transactionSender {

const util::Error ErrFailedToEstimateGas = util::NewError("failed to estimate gas");
const util::Error ErrFailedToSuggestGasPrice = util::NewError("failed to suggest gas price");
const util::Error ErrFailedToGetNonce = util::NewError("failed to get nonce");
const util::Error ErrFailedFetchChainID = util::NewError("failed to fetch chain id");
const util::Error ErrFailedToSignTransaction = util::NewError("failed to sign transaction");
const util::Error ErrFailedToSendTransaction = util::NewError("failed to send transaction");
const util::Error ErrSendOutcomeUnknown =
    util::NewError("transaction sent, its acceptance unknown");
const util::Error ErrFailedWaitingTransactionPending =
    util::NewError("failed waiting transaction pending");
const util::Error ErrTransactionFailed = util::NewError("transaction failed");
const util::Error ErrFailedToGetTransactionReceipt =
    util::NewError("failed to get transaction receipt");
const util::Error ErrChainIDNotMatch = util::NewError("ChainID not match");
const util::Error ErrGasPriceAboveCap = util::NewError("gas price above chain.max_gas_price");
const util::Error ErrNoChainIDConfigured = util::NewError("no chain id configured");
const util::Error ErrFailedToRecordTransaction = util::NewError("failed to record transaction");
const util::Error ErrTransactionCancelled = util::NewError("transaction cancelled");

namespace {

// How the log lines print an absent value.
constexpr std::string_view kNil = "<nil>";

std::string OptDecimal(const std::optional<eth::BigInt>& v) {
  return v ? eth::ToDecimal(*v) : std::string(kNil);
}

// Bytes as a bracketed list of decimal byte values: "[1 2 255]".
std::string ByteList(const eth::Bytes& data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  out.push_back(']');
  return out;
}

// True when a failed eth_sendRawTransaction surely left nothing on its way: the node answered
// with an error that turns the transaction away before taking it (the texts nodes give for a
// transaction they cannot accept), or the client never contacted the node. Any other error
// object may come from a proxy that forwarded the transaction, or from a node that already holds
// it or saw it mined ("nonce too low" for a transaction mined through another backend): its
// outcome is unknown and the chain decides.
bool SendRefused(const util::Error& err) {
  if (err.Is(ethClientWithRateLimit::ErrBudgetSpent) ||
      err.Is(ethClientWithRateLimit::ErrNoRequestBudget) ||
      err.Is(ethClientWithRateLimit::ErrClientNotReady) || err.Is(eth::rpc::ErrNotWritten))
    return true;
  if (!err.Is(eth::rpc::ErrNode)) return false;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static constexpr std::string_view kRefusals[] = {"insufficient funds",
                                                   "intrinsic gas",
                                                   "underpriced",
                                                   "fee cap",
                                                   "exceeds block gas limit",
                                                   "invalid sender",
                                                   "nonce too high",
                                                   "gas limit reached",
                                                   "max fee per gas less than block base fee",
                                                   "exceeds the configured cap",
                                                   "oversized data",
                                                   "invalid chain id",
                                                   "only replay-protected"};
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](std::string_view r) { return text.find(r) != std::string::npos; });
}

// Linux keeps 15 characters of a thread's name: "sender:" and the first digits of the address.
std::string WorkerName(const std::string& walletAddress) {
  std::string name = "sender:" + walletAddress.substr(2);
  name.resize(std::min<size_t>(name.size(), 15));
  return name;
}

// A key type of its own: no other value of a context can stand for the hook.
struct BeforeSendKeyTy {
  std::string_view text;
  operator std::string_view() const { return text; }
};
constexpr BeforeSendKeyTy kBeforeSendKey{"beforeSend"};

BeforeSend BeforeSendOf(const util::Context& ctx) {
  auto v = ctx.Value(util::ContextKey(kBeforeSendKey));
  if (auto* hook = std::any_cast<BeforeSend>(&v)) return *hook;
  return {};
}

constexpr BeforeSendKeyTy kSendRefusedKey{"sendRefused"};
constexpr BeforeSendKeyTy kWatchKey{"watch"};

WatchHook WatchOf(const util::Context& ctx) {
  auto v = ctx.Value(util::ContextKey(kWatchKey));
  if (auto* hook = std::any_cast<WatchHook>(&v)) return *hook;
  return {};
}

SendRefusedHook SendRefusedOf(const util::Context& ctx) {
  auto v = ctx.Value(util::ContextKey(kSendRefusedKey));
  if (auto* hook = std::any_cast<SendRefusedHook>(&v)) return *hook;
  return {};
}

// The node's new heads while the worker waits for a receipt: each block may be the one that
// includes the transaction, so the worker looks again as soon as one arrives instead of at the
// next poll. Without a subscription (the node offers none, or it ended) every wait is a poll.
class HeadWatch {
 public:
  HeadWatch(const util::Context& ctx, TransactBackend& node,
            std::shared_ptr<serviceLogger::Logger> log)
      : log_(std::move(log)) {
    auto heads = node.StreamNewHeads(ctx);
    if (heads) {
      heads_ = std::move(*heads);
    } else {
      log_->Debugf("no new heads from the node, polling: {}", heads.error());
    }
  }
  ~HeadWatch() {
    if (heads_) heads_->Close();  // unsubscribes
  }
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;

  // Returns at the next head, when the subscription ends, or after interval; ctx.Err() when
  // ctx ends first.
  util::Error Wait(const util::Context& ctx, util::Clock::duration interval) {
    if (!heads_) return ctx.SleepFor(interval);
    auto [waitCtx, cancel] = util::WithTimeout(ctx, interval);
    auto head = heads_->Recv(waitCtx);
    const bool pollDue = waitCtx.Done();
    cancel();
    if (head) return {};
    if (ctx.Done()) return ctx.Err();
    if (pollDue) return {};
    log_->Debugf("new heads ended, polling: {}",
                 head.Failed() ? head.Err().Text() : std::string("unsubscribed"));
    heads_->Close();
    heads_.reset();
    return {};
  }

 private:
  std::shared_ptr<serviceLogger::Logger> log_;
  std::optional<util::Stream<eth::Header>> heads_;
};

}  // namespace

util::Context WithBeforeSend(const util::Context& ctx, BeforeSend hook) {
  return util::WithValue(ctx, util::ContextKey(kBeforeSendKey), std::move(hook));
}

util::Context WithSendRefused(const util::Context& ctx, SendRefusedHook hook) {
  return util::WithValue(ctx, util::ContextKey(kSendRefusedKey), std::move(hook));
}

util::Context WithWatch(const util::Context& ctx, WatchHook hook) {
  return util::WithValue(ctx, util::ContextKey(kWatchKey), std::move(hook));
}

std::optional<FeeMarket> FeeMarketFromText(std::string_view text) {
  if (text == "auto") return FeeMarket::Auto;
  if (text == "legacy") return FeeMarket::Legacy;
  if (text == "1559") return FeeMarket::Dynamic;
  return std::nullopt;
}

// ---- JSON and text forms ----

std::string ToJsonText(const TransactResult& r) {
  std::string out = "{\"Err\":";
  out += r.Err ? "{}" : "null";
  out += ",\"Hash\":\"" + r.Hash.Hex() + "\"";
  out += ",\"GasFee\":" + (r.GasFee ? eth::ToDecimal(*r.GasFee) : std::string("null"));
  out +=
      ",\"BlockNumber\":" + (r.BlockNumber ? eth::ToDecimal(*r.BlockNumber) : std::string("null"));
  out += ",\"Nonce\":" + std::to_string(r.Nonce) + "}";
  return out;
}

namespace {
boost::json::value BigToJson(const std::optional<eth::BigInt>& v) {
  if (!v) return nullptr;
  if (*v >= 0 && *v <= std::numeric_limits<uint64_t>::max()) {
    return boost::json::value(v->convert_to<uint64_t>());
  }
  return boost::json::value(eth::ToDecimal(*v));
}
}  // namespace

boost::json::value ToJson(const TransactResult& r) {
  boost::json::object o;
  if (r.Err) {
    o["Err"] = boost::json::object();
  } else {
    o["Err"] = nullptr;
  }
  o["Hash"] = r.Hash.Hex();
  o["GasFee"] = BigToJson(r.GasFee);
  o["BlockNumber"] = BigToJson(r.BlockNumber);
  o["Nonce"] = r.Nonce;
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const TransactResult& r) {
  jv = ToJson(r);
}

// ---- the sender ----

std::unique_ptr<TransactionSender> New(Options options) {
  return std::make_unique<TransactionSender>(options);
}

namespace {
struct DefaultSender {
  std::mutex mu;
  Options options;
  TransactionSender* sender = nullptr;  // never destroyed: its workers run until the process ends
};
DefaultSender& TheDefault() {
  static DefaultSender* d = new DefaultSender();
  return *d;
}
}  // namespace

TransactionSender& Default() {
  auto& d = TheDefault();
  std::lock_guard guard(d.mu);
  if (!d.sender) d.sender = new TransactionSender(d.options);
  return *d.sender;
}

util::Error SetDefaultOptions(Options options) {
  auto& d = TheDefault();
  std::lock_guard guard(d.mu);
  if (d.sender && !(d.options == options))
    return util::NewError("the transaction sender is already in use with other options");
  d.options = std::move(options);
  return {};
}

TransactionSender::~TransactionSender() {
  std::vector<util::Thread> workers;
  {
    std::unique_lock guard(lock);
    for (auto& [address, q] : queue) q->Close();
    workers.swap(workers_);
  }
  for (auto& w : workers) w.Join();
}

util::Result<std::shared_ptr<TransactionSender::transactionQueue>>
TransactionSender::getQueueByWalletAddress(const std::string& walletAddress) {
  std::unique_lock guard(lock);
  auto it = queue.find(walletAddress);
  if (it != queue.end()) return it->second;
  auto q = std::make_shared<transactionQueue>(TRANSACTION_QUEUE_SIZE);
  auto worker = util::Thread::Start(WorkerName(walletAddress), [this, q] { serve(q); });
  if (!worker) return util::Fail(worker.error());
  workers_.push_back(std::move(*worker));
  queue.emplace(walletAddress, q);
  return q;
}

TransactResult TransactionSender::SendTx(const util::Context& ctx,
                                         std::shared_ptr<TransactBackend> ec,
                                         std::shared_ptr<const wallet::Wallet> useWallet,
                                         const eth::Address& toAddress,
                                         std::optional<eth::BigInt> value, eth::Bytes data) {
  auto log = contextWithLogger::GetLogger(ctx);
  const std::string key = useWallet->Address().Hex();
  const std::string valueText = OptDecimal(value);
  const std::string dataText = ByteList(data);
  log->Debugf("SendTx queued: {}, {}, {}, {}", key, toAddress.Hex(), valueText, dataText);
  return transact(ctx, TransactArgs{std::move(ec), std::move(useWallet), toAddress,
                                    std::move(value), std::move(data)});
}

TransactResult TransactionSender::DeployContract(const util::Context& ctx,
                                                 std::shared_ptr<TransactBackend> ec,
                                                 std::shared_ptr<const wallet::Wallet> useWallet,
                                                 eth::Bytes data) {
  auto log = contextWithLogger::GetLogger(ctx);
  const std::string key = useWallet->Address().Hex();
  const std::string dataHash = eth::Keccak256(eth::ByteView(data)).Hex();
  log->Debugf("DeployContract queued: {}, dataHash: {}", key, dataHash);
  return transact(ctx, TransactArgs{std::move(ec), std::move(useWallet), std::nullopt,
                                    eth::BigInt(0), std::move(data)});
}

TransactResult TransactionSender::transact(const util::Context& ctx, TransactArgs args) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf("useWallet={} toAddress={}, value={}, dataHash={}, dataLen={}",
              args.useWallet->Address().Hex(),
              args.toAddress ? args.toAddress->Hex() : std::string(kNil), OptDecimal(args.value),
              eth::Keccak256(eth::ByteView(args.data)).Hex(), args.data.size());
  TransactResult result;
  auto prepared = prepare(ctx, args, result);
  if (!prepared) return result;
  auto d = dispatch(ctx, args, *prepared, std::nullopt);
  if (!d) return TransactResult{.Err = util::Join(d.error())};
  if (!d->sent) return std::move(d->result);
  return awaitReceipt(ctx, args, *prepared, std::move(d->result));
}

util::Result<TransactionSender::Dispatched> TransactionSender::dispatch(
    const util::Context& ctx, const TransactArgs& args, const Prepared& p,
    std::optional<uint64_t> fixedNonce) {
  auto found = getQueueByWalletAddress(args.useWallet->Address().Hex());
  if (!found) return util::Fail(found.error());
  const auto& q = *found;
  auto res = std::make_shared<util::Channel<Dispatched>>(0);
  // Queueing does not watch the caller's context: a request whose context has ended still
  // reaches the worker, whose first node call then fails on that context.
  if (auto err = q->Send(util::Context::Background(), transactReq{args, p, fixedNonce, ctx, res})) {
    return util::Fail(err);  // only while the sender is destroyed
  }
  return std::move(*res->Recv(util::Context::Background()));
}

TransactResult TransactionSender::Replace(const util::Context& ctx,
                                          std::shared_ptr<TransactBackend> ec,
                                          std::shared_ptr<const wallet::Wallet> useWallet,
                                          const Replacement& r) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf("Replace queued: {}, nonce {}, fees {} wei per gas", useWallet->Address().Hex(),
              r.nonce, eth::ToDecimal(r.fees.Most()));
  if (!options_.chainID) {
    log->Error("failed to sign tx: ", ErrNoChainIDConfigured);
    return TransactResult{.Err = util::Join(ErrFailedToSignTransaction, ErrNoChainIDConfigured)};
  }
  auto value = eth::ToU256(r.value);
  if (!value) return TransactResult{.Err = util::Join(ErrFailedToSignTransaction, value.error())};
  TransactArgs args{std::move(ec), std::move(useWallet), r.to, r.value, r.data};
  const Prepared p{.gas = r.gas, .value = *value, .fees = r.fees};
  auto d = dispatch(ctx, args, p, r.nonce);
  if (!d) return TransactResult{.Err = util::Join(d.error())};
  return std::move(d->result);
}

void TransactionSender::serve(std::shared_ptr<transactionQueue> q) const {
  for (;;) {
    auto req = q->Recv(util::Context::Background());
    if (!req) return;  // closed and drained: the sender is being destroyed
    Dispatched d = signAndSend(req->ctx, req->args, req->prepared, req->nonce);
    // The caller waits for its result without a deadline, so this hand-over always completes.
    (void)req->res->Send(util::Context::Background(), std::move(d));
  }
}

std::optional<TransactionSender::Prepared> TransactionSender::prepare(
    const util::Context& ctx, const TransactArgs& a, TransactResult& result) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const eth::Address from = a.useWallet->Address();

  // 1. gas estimate
  eth::CallMsg msg;
  msg.from = from;
  msg.to = a.toAddress;
  msg.data = a.data;
  util::Result<uint64_t> gas = 0;
  if (a.value) {
    // A value outside 0..2^256-1 cannot be put into a call or a transaction: it fails where
    // the node would first have to read it.
    auto v = eth::ToU256(*a.value);
    if (v) {
      msg.value = *v;
    } else {
      gas = util::Fail(v.error());
    }
  }
  if (gas) gas = a.ec->EstimateGas(ctx, msg);
  if (!gas) {
    log->Errorf("failed to estimate gas: {}", gas.error());
    result.Err = util::Join(ErrFailedToEstimateGas, gas.error());
    return std::nullopt;
  }
  log->Debugf("estimated gas={}", *gas);

  // 3. chain id from configuration; a node on another chain is refused, as at connect. Then
  // twice the estimate as the gas limit.
  auto withChain = [&](Prepared p) -> std::optional<Prepared> {
    if (!options_.chainID) {
      log->Error("failed to sign tx: ", ErrNoChainIDConfigured);
      result.Err = util::Join(ErrFailedToSignTransaction, ErrNoChainIDConfigured);
      return std::nullopt;
    }
    const eth::BigInt chainID(*options_.chainID);
    auto nodeChainID = a.ec->ChainID(ctx);
    if (!nodeChainID) {
      log->Errorf("failed to get chainID: {}", nodeChainID.error());
      result.Err = util::Join(ErrFailedFetchChainID, nodeChainID.error());
      return std::nullopt;
    }
    if (*nodeChainID != chainID) {
      log->Errorf("chainID not match: the node reports {}, the configured chain is {}",
                  eth::ToDecimal(*nodeChainID), eth::ToDecimal(chainID));
      result.Err = util::Join(ErrChainIDNotMatch,
                              util::Errorf("the node reports chain id {}, the configured one is {}",
                                           eth::ToDecimal(*nodeChainID), eth::ToDecimal(chainID)));
      return std::nullopt;
    }
    p.gas = *gas > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                            : *gas * 2;
    p.value = msg.value.value_or(0);
    return p;
  };

  // 2. fees: a fee-market pair where the chain has a base fee (or is told to), else the gas
  // price as the node suggests it, up to the configured cap
  std::optional<eth::U256> baseFee;
  if (options_.feeMarket != FeeMarket::Legacy) {
    auto head = a.ec->HeaderByNumber(ctx, std::nullopt);
    if (!head) {
      log->Errorf("failed to get gas price: {}", head.error());
      result.Err = util::Join(ErrFailedToSuggestGasPrice, head.error());
      return std::nullopt;
    }
    baseFee = head->baseFee;
    if (!baseFee && options_.feeMarket == FeeMarket::Dynamic) baseFee = eth::U256(0);
  }
  if (baseFee) {
    auto tip = a.ec->SuggestGasTipCap(ctx);
    if (!tip) {
      log->Errorf("failed to get gas price: {}", tip.error());
      result.Err = util::Join(ErrFailedToSuggestGasPrice, tip.error());
      return std::nullopt;
    }
    const eth::BigInt base(*baseFee);
    if (base > options_.maxGasPrice) {
      auto why = util::Errorf("the base fee is {} wei per gas, the cap is {} wei",
                              eth::ToDecimal(base), eth::ToDecimal(options_.maxGasPrice));
      log->Errorf("gas price refused: {}", why);
      result.Err = util::Join(ErrGasPriceAboveCap, why);
      return std::nullopt;
    }
    const eth::BigInt priority = std::min(std::max(*tip, eth::BigInt(0)), options_.maxPriorityFee);
    const eth::BigInt feeCap = std::min(eth::BigInt(base * 2 + priority), options_.maxGasPrice);
    log->Debugf("base fee={}, priority fee={}, fee cap={}", eth::ToDecimal(base),
                eth::ToDecimal(priority), eth::ToDecimal(feeCap));
    Prepared p;
    p.fees.maxFeePerGas = feeCap;
    p.fees.maxPriorityFeePerGas = std::min(priority, feeCap);
    return withChain(std::move(p));
  }
  auto suggested = a.ec->SuggestGasPrice(ctx);
  util::Result<eth::U256> gasPrice =
      suggested ? eth::ToU256(*suggested) : util::Result<eth::U256>(util::Fail(suggested.error()));
  if (!gasPrice) {
    log->Errorf("failed to get gas price: {}", gasPrice.error());
    result.Err = util::Join(ErrFailedToSuggestGasPrice, gasPrice.error());
    return std::nullopt;
  }
  log->Debugf("suggested gas price={}", eth::ToDecimal(*gasPrice));
  if (eth::BigInt(*gasPrice) > options_.maxGasPrice) {
    auto why = util::Errorf("the node asks {} wei per gas, the cap is {} wei",
                            eth::ToDecimal(*gasPrice), eth::ToDecimal(options_.maxGasPrice));
    log->Errorf("gas price refused: {}", why);
    result.Err = util::Join(ErrGasPriceAboveCap, why);
    return std::nullopt;
  }

  Prepared p;
  p.fees.gasPrice = eth::BigInt(*gasPrice);
  return withChain(std::move(p));
}

TransactionSender::Dispatched TransactionSender::signAndSend(
    const util::Context& ctx, const TransactArgs& a, const Prepared& p,
    std::optional<uint64_t> fixedNonce) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const eth::Address from = a.useWallet->Address();
  const std::string fromText = from.Hex();
  Dispatched d;
  TransactResult& result = d.result;

  // 4. nonce: a replacement's own, or the node's pending count (never below the first nonce past
  // those the caller saw used) past every nonce an open transaction of the caller holds (the
  // node's pool may have lost one that can still come back or be sent again)
  uint64_t nonce = 0;
  if (fixedNonce) {
    nonce = *fixedNonce;
    log->Debugf("replacing nonce={}", nonce);
  } else {
    auto pendingCount = a.ec->PendingNonceAt(ctx, from);
    if (!pendingCount) {
      log->Errorf("failed to get nonce: {}", pendingCount.error());
      result.Err = util::Join(ErrFailedToGetNonce, pendingCount.error());
      return d;
    }
    nonce = *pendingCount;
    if (held_) {
      auto known = held_(ctx, from);
      if (!known) {
        log->Errorf("failed to get nonce: {}", known.error());
        result.Err = util::Join(ErrFailedToGetNonce, known.error());
        return d;
      }
      nonce = std::max(nonce, known->next);
      while (known->held.count(nonce)) ++nonce;
    }
    log->Debugf("pending tx count={}, nonce={}", *pendingCount, nonce);
  }

  // 5. a fee-market transaction when the fees are a pair, else a legacy one
  const bool dynamic = p.fees.maxFeePerGas.has_value();
  auto fee = [](const std::optional<eth::BigInt>& v) {
    return eth::ToU256(v.value_or(0)).value_or(eth::U256(0));
  };
  eth::LegacyTx tx;
  tx.nonce = nonce;
  tx.gasPrice = fee(dynamic ? p.fees.maxFeePerGas : p.fees.gasPrice);
  tx.gas = p.gas;
  tx.to = a.toAddress;
  tx.value = p.value;
  tx.data = a.data;
  const eth::DynamicFeeTx dtx{.nonce = nonce,
                              .maxPriorityFeePerGas = fee(p.fees.maxPriorityFeePerGas),
                              .maxFeePerGas = fee(p.fees.maxFeePerGas),
                              .gas = p.gas,
                              .to = a.toAddress,
                              .value = p.value,
                              .data = a.data};
  const eth::BigInt chainID(*options_.chainID);
  log->Debugf("wallet: {} sign tx at chainID={}", fromText, eth::ToDecimal(chainID));

  // 6. sign
  std::optional<eth::SignedLegacyTx> signedLegacy;
  std::optional<eth::SignedDynamicFeeTx> signedDynamic;
  util::Error signErr;
  if (dynamic) {
    auto signedTx = a.useWallet->SignDynamicFeeTx(dtx, chainID);
    if (signedTx) {
      signedDynamic = std::move(*signedTx);
    } else {
      signErr = signedTx.error();
    }
  } else {
    auto signedTx = a.useWallet->SignTx(tx, chainID);
    if (signedTx) {
      signedLegacy = std::move(*signedTx);
    } else {
      signErr = signedTx.error();
    }
  }
  if (signErr) {
    log->Errorf("failed to sign tx: {}", signErr);
    result.Err = util::Join(ErrFailedToSignTransaction, signErr);
    return d;
  }
  const eth::Hash hash = dynamic ? signedDynamic->TxHash() : signedLegacy->TxHash();
  log->Debugf("send tx, hash={}", hash.Hex());
  Outgoing out{.Hash = hash,
               .Nonce = tx.nonce,
               .From = from,
               .To = a.toAddress,
               .Value = eth::BigInt(tx.value),
               .GasPrice = eth::BigInt(tx.gasPrice),
               .Gas = tx.gas,
               .Data = tx.data,
               .Offered = p.fees};
  if (auto hook = BeforeSendOf(ctx)) {
    if (auto err = hook(out)) {
      log->Errorf("failed to record tx before sending: {}", err);
      result.Err = util::Join(ErrFailedToRecordTransaction, err);
      return d;
    }
  }
  auto refused = [&](const util::Error& err) {
    result.Err = util::Join(ErrFailedToSendTransaction, err);
    if (auto hook = SendRefusedOf(ctx)) hook(out, result.Err);
    return d;
  };

  // 7. send; the gate is asked after the request budget's wait, right before the write
  const util::Context sendCtx = gate_ ? eth::rpc::WithWriteGate(ctx, gate_) : ctx;
  util::Error sendErr = dynamic ? a.ec->SendDynamicFeeTransaction(sendCtx, *signedDynamic)
                                : a.ec->SendTransaction(sendCtx, *signedLegacy);
  bool turnedAway = sendErr && SendRefused(sendErr);
  if (turnedAway && sendErr.Is(eth::rpc::ErrNode)) {
    // A refusal may come from a proxy that passed the transaction to a backend which took it
    // and answers with another backend's error: refused only when the node does not hold it.
    auto held = a.ec->TransactionByHash(ctx, hash);
    if (held) {
      turnedAway = false;
      log->Errorf("tx refused by the answer, yet the node holds it: {}", sendErr);
    } else if (!held.error().Is(ethClientWithRateLimit::ErrNotFound)) {
      turnedAway = false;
      sendErr = util::WrapError(fmt::format("{}; whether the node holds it is unknown: {}",
                                            sendErr.Text(), held.error().Text()),
                                held.error());
    }
  }
  if (turnedAway) {
    log->Errorf("failed to send tx: {}", sendErr);
    return refused(sendErr);
  }
  result.Hash = hash;
  result.Nonce = tx.nonce;
  if (sendErr && !sendErr.Is(eth::rpc::ErrNode)) {
    // The node may hold it: the caller keeps it as pending, it is not a failure.
    log->Errorf("tx sent, its acceptance unknown: {}", sendErr);
    result.Err = util::Join(ErrSendOutcomeUnknown, sendErr);
    return d;
  }
  if (sendErr) log->Infof("tx already known to the node: {}", sendErr);
  log->Debug("tx sent to network");
  d.sent = true;
  return d;
}

TransactResult TransactionSender::awaitReceipt(const util::Context& ctx, const TransactArgs& a,
                                               const Prepared& p, TransactResult result) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const Watched own{.hash = result.Hash,
                    .price = p.fees.Most(),
                    .feeMarket = p.fees.maxPriorityFeePerGas.has_value()};
  const WatchHook watch = WatchOf(ctx);
  // 8. wait until the transaction has left the pending state, then read its receipt: looked at
  // on every new head, and at least every poll interval. A failed look-up is tried again at the
  // next head or poll until the wait's bound: one lost answer must not turn a transaction that
  // is on its way into a reported failure. The subscription comes before the first look, so a
  // block mined meanwhile is either seen by that look or announced by a head.
  const auto waitEnd = util::Clock::now() + options_.receiptWait;
  auto [lookCtx, cancelLook] = util::WithDeadline(ctx, waitEnd);
  struct CancelOnExit {
    util::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancelLook};
  HeadWatch heads(lookCtx, *a.ec, log);
  util::Error lastErr;
  util::Error lastStep = ErrFailedWaitingTransactionPending;
  for (;;) {
    if (ctx.Done()) {
      log->Errorf("context is done: {}", ctx.Err());
      result.Err = util::Join(ctx.Err());
      return result;
    }
    if (util::Clock::now() >= waitEnd) {
      if (!lastErr) {
        lastErr = util::Errorf("no receipt within {}s",
                               std::chrono::duration<double>(options_.receiptWait).count());
        log->Errorf("failed to get transaction: {}", lastErr);
      }
      result.Err = util::Join(lastStep, lastErr);
      return result;
    }
    std::vector<Watched> watched;
    if (watch) watched = watch(lookCtx, a.ec);
    if (watched.empty()) watched.push_back(own);
    bool anyPending = false;
    util::Error lookErr;
    util::Error lookStep = ErrFailedWaitingTransactionPending;
    for (const Watched& w : watched) {
      auto byHash = a.ec->TransactionByHash(lookCtx, w.hash);
      if (!byHash) {
        // One replaced by another is unknown to the node: only the last error counts.
        log->Errorf("failed to get transaction: {}", byHash.error());
        lookErr = byHash.error();
        lookStep = ErrFailedWaitingTransactionPending;
        continue;
      }
      if (byHash->isPending) {
        log->Debugf("tx is still pending, hash={}", w.hash.Hex());
        anyPending = true;
        continue;
      }
      log->Debugf("tx is not pending anymore, hash={}", w.hash.Hex());
      log->Debug("get transaction receipt");
      auto receipt = a.ec->TransactionReceipt(lookCtx, w.hash);
      if (receipt) {
        const eth::BigInt unit = w.feeMarket && receipt->effectiveGasPrice
                                     ? eth::BigInt(*receipt->effectiveGasPrice)
                                     : w.price;
        result.Hash = w.hash;
        result.GasFee = eth::BigInt(receipt->gasUsed) * unit;
        result.BlockNumber = eth::BigInt(receipt->blockNumber);
        if (w.cancel) {
          result.Err = util::Join(ErrTransactionCancelled);
        } else if (receipt->status != 1) {
          result.Err = util::Join(ErrTransactionFailed);
        }
        log->Debugf("tx result: {}", result);
        return result;
      }
      log->Errorf("failed to get transaction receipt: {}", receipt.error());
      lookErr = receipt.error();
      lookStep = ErrFailedToGetTransactionReceipt;
    }
    if (anyPending) {
      lastErr = {};
      lastStep = ErrFailedWaitingTransactionPending;
    } else {
      lastErr = lookErr;
      lastStep = lookStep;
    }
    if (heads.Wait(lookCtx, options_.pollInterval) && ctx.Done())
      log->Errorf("context is done: {}", ctx.Err());
  }
}

}  // namespace transactionSender

fmt::format_context::iterator fmt::formatter<transactionSender::TransactResult>::format(
    const transactionSender::TransactResult& r, fmt::format_context& ctx) const {
  const std::string text =
      fmt::format("{{Err:{} Hash:{} GasFee:{} BlockNumber:{} Nonce:{}}}", r.Err.Text(),
                  r.Hash.Hex(), transactionSender::OptDecimal(r.GasFee),
                  transactionSender::OptDecimal(r.BlockNumber), r.Nonce);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
