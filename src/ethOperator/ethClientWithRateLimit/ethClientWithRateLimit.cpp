/*
 * Puts a request budget, a readiness check and call counting in front of a ChainClient. A call
 * first checks that a chain client is present; throttled operations then wait in waitRate for a
 * token, while the others skip that wait. The request goes to chainClient_, and reportCall passes
 * its outcome to the observer, if one is configured. Calls refused before they reach the chain
 * client are not counted. The Async methods run the same synchronous methods inside a task, so
 * they follow the same path and spend the same budget.
 */
#include "ethOperator/ethClientWithRateLimit/ethClientWithRateLimit.hpp"

#include <chrono>
#include <utility>

namespace ethOperator::ethClientWithRateLimit {

const util::Error ErrClientNotReady = util::NewError("Client not ready");
const util::Error ErrBudgetSpent = util::NewError("rate: no request token within the wait limit");
// Declared in backends.hpp and defined here, next to the default StreamNewHeads that returns it.
const util::Error ErrNoHeadSubscription = util::NewError("no new-head subscription");

// The default has a body instead of being pure, so a backend without head subscriptions compiles
// without overriding it. Client does override it.
util::Result<util::Stream<eth::Header>> TransactBackend::StreamNewHeads(const util::Context&) {
  return util::Fail(ErrNoHeadSubscription);
}

// Succeeds even with a null chainClient: the gap shows up later, when Validate refuses the
// individual calls. An absent config becomes the default one, which has no budget and so no
// throttling.
util::Result<std::shared_ptr<Client>> Client::New(
    std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
    const std::optional<ethClientWithRateLimit::Config>& config) {
  return std::shared_ptr<Client>(new Client(std::move(chainClient), CloneConfig(config)));
}

Client::Client(std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
               ethClientWithRateLimit::Config config)
    : chainClient_(std::move(chainClient)), config_(std::move(config)) {
  // Reads config_ and not the parameter, which has already been moved from. Any budget that is
  // present builds a limiter, even 0; only an absent one leaves rateLimiter_ null, which waitRate
  // takes as unlimited.
  if (auto rpm = config_.RequestPerMinutes()) rateLimiter_ = std::make_unique<TokenBucket>(*rpm);
}

util::Error Client::Validate() const {
  if (!chainClient_) return util::Errorf("{}", ErrClientNotReady);
  return {};
}

// Takes one token for one request, blocking until the limiter grants it or the wait fails. Without
// a limiter it returns at once and reports no budget wait.
util::Error Client::waitRate(const util::Context& ctx) {
  if (!rateLimiter_) return {};
  // The steady clock keeps the measured wait right when the system time is changed meanwhile.
  const auto start = std::chrono::steady_clock::now();
  util::Error err;
  if (const auto limit = config_.MaxWait()) {
    // The wait runs under a derived context, so the limit bounds only the wait for a token. The
    // node request that follows still uses the caller's ctx.
    auto [bounded, cancel] = util::WithTimeout(ctx, *limit);
    // The caller's own end (cancelled, or a deadline before the bound) is reported as it is;
    // only the bound's is the budget's.
    const bool boundFirst = !ctx.Deadline() || *ctx.Deadline() > *bounded.Deadline();
    err = rateLimiter_->Wait(bounded);
    cancel();
    // With a limit of 5 s and a caller deadline 30 s away, boundFirst is true and a timed-out wait
    // becomes ErrBudgetSpent. With a caller deadline 2 s away it is false and the error stays as
    // it is. The ctx.Done() test covers a caller that cancels during the wait.
    if (err && boundFirst && !ctx.Done())
      err = util::WrapError(ErrBudgetSpent.Text(), {ErrBudgetSpent, err});
  } else {
    err = rateLimiter_->Wait(ctx);
  }
  // Failed waits are reported too, as are waits that took almost no time, so the observer sees the
  // time spent on the budget whatever the outcome.
  if (config_.BudgetWaitsCounted() && config_.Observer())
    config_.Observer()->BudgetWait(config_.MetricsLabel(),
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                               .count());
  return err;
}

// Does nothing without an observer. It is called after the chain client has returned, so a refusal
// by Validate or waitRate does not appear as a failed node call.
void Client::reportCall(bool ok) const {
  if (config_.Observer()) config_.Observer()->NodeCall(config_.MetricsLabel(), ok);
}

namespace {

// A util::Error that tests true holds a failure, hence the negation. This overload serves
// SendTransaction, which has no value to return; the template below serves the operations that
// return a Result.
bool succeeded(const util::Error& e) { return !e; }
template <class T>
bool succeeded(const util::Result<T>& r) {
  return r.has_value();
}

}  // namespace

// Throttled operations: a client without a chain client fails before spending a token; a
// failed wait is returned as it is and the node is not contacted.
// Every call that reaches the node is counted, with its outcome, under the client's label.
#define THROTTLED(call)                                                \
  do {                                                                 \
    if (util::Error e_ = Validate(); e_) return util::Fail(e_);        \
    if (util::Error e_ = waitRate(ctx); e_) return util::Fail(e_);     \
    auto r_ = chainClient_->call;                                      \
    reportCall(succeeded(r_));                                         \
    return r_;                                                         \
  } while (0)

// The same steps without waitRate, so these calls never block on the budget and spend no token,
// but they are still counted. Both macros paste their argument after chainClient_->, so
// ChainID(ctx) calls the chain client's method and not this class's own.
#define PASS_THROUGH(call)                                             \
  do {                                                                 \
    if (util::Error e_ = Validate(); e_) return util::Fail(e_);        \
    auto r_ = chainClient_->call;                                      \
    reportCall(succeeded(r_));                                         \
    return r_;                                                         \
  } while (0)

util::Result<eth::BigInt> Client::ChainID(const util::Context& ctx) {
  THROTTLED(ChainID(ctx));
}

util::Result<uint64_t> Client::BlockNumber(const util::Context& ctx) {
  THROTTLED(BlockNumber(ctx));
}

// An absent number is forwarded as it is; the chain client takes it as the latest block. The same
// holds for the other methods here with an optional block number.
util::Result<eth::Block> Client::BlockByNumber(const util::Context& ctx,
                                               std::optional<uint64_t> number) {
  THROTTLED(BlockByNumber(ctx, number));
}

util::Result<eth::Block> Client::BlockByHash(const util::Context& ctx, const eth::Hash& hash) {
  THROTTLED(BlockByHash(ctx, hash));
}

util::Result<eth::Header> Client::HeaderByNumber(const util::Context& ctx,
                                                 std::optional<uint64_t> number) {
  THROTTLED(HeaderByNumber(ctx, number));
}

util::Result<eth::BigInt> Client::BalanceAt(const util::Context& ctx, const eth::Address& account,
                                            std::optional<uint64_t> number) {
  THROTTLED(BalanceAt(ctx, account, number));
}

util::Result<eth::Bytes> Client::StorageAt(const util::Context& ctx, const eth::Address& account,
                                           const eth::Hash& key, std::optional<uint64_t> number) {
  THROTTLED(StorageAt(ctx, account, key, number));
}

util::Result<eth::Bytes> Client::CodeAt(const util::Context& ctx, const eth::Address& account,
                                        std::optional<uint64_t> number) {
  THROTTLED(CodeAt(ctx, account, number));
}

util::Result<uint64_t> Client::NonceAt(const util::Context& ctx, const eth::Address& account,
                                       std::optional<uint64_t> number) {
  THROTTLED(NonceAt(ctx, account, number));
}

util::Result<eth::Bytes> Client::PendingCodeAt(const util::Context& ctx,
                                               const eth::Address& account) {
  THROTTLED(PendingCodeAt(ctx, account));
}

util::Result<uint64_t> Client::PendingNonceAt(const util::Context& ctx,
                                              const eth::Address& account) {
  THROTTLED(PendingNonceAt(ctx, account));
}

util::Result<eth::Bytes> Client::CallContract(const util::Context& ctx, const eth::CallMsg& msg,
                                              std::optional<uint64_t> number) {
  THROTTLED(CallContract(ctx, msg, number));
}

util::Result<eth::Bytes> Client::PendingCallContract(const util::Context& ctx,
                                                     const eth::CallMsg& msg) {
  THROTTLED(PendingCallContract(ctx, msg));
}

// The whole query costs one token, however wide its block range and however many logs come back.
util::Result<std::vector<eth::Log>> Client::FilterLogs(const util::Context& ctx,
                                                       const eth::FilterQuery& q) {
  THROTTLED(FilterLogs(ctx, q));
}

util::Result<uint64_t> Client::EstimateGas(const util::Context& ctx, const eth::CallMsg& msg) {
  THROTTLED(EstimateGas(ctx, msg));
}

util::Result<eth::BigInt> Client::SuggestGasPrice(const util::Context& ctx) {
  THROTTLED(SuggestGasPrice(ctx));
}

util::Result<eth::BigInt> Client::SuggestGasTipCap(const util::Context& ctx) {
  THROTTLED(SuggestGasTipCap(ctx));
}

// One token covers the request whatever blockCount is.
util::Result<FeeHistoryRes> Client::FeeHistory(const util::Context& ctx, uint64_t blockCount,
                                               std::optional<uint64_t> lastBlock,
                                               const std::vector<double>& rewardPercentiles) {
  THROTTLED(FeeHistory(ctx, blockCount, lastBlock, rewardPercentiles));
}

// Written out by hand because the macros return util::Fail and a Result, while this method returns
// a plain util::Error. The order must match THROTTLED: readiness, token, send, count.
util::Error Client::SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx) {
  if (util::Error e = Validate(); e) return e;
  if (util::Error e = waitRate(ctx); e) return e;
  util::Error err = chainClient_->SendTransaction(ctx, tx);
  reportCall(succeeded(err));
  return err;
}

// ErrNotFound comes back as a Result without a value, so looking up an unknown hash is counted as
// a failed call although the node did answer.
util::Result<TransactionByHashRes> Client::TransactionByHash(const util::Context& ctx,
                                                             const eth::Hash& hash) {
  THROTTLED(TransactionByHash(ctx, hash));
}

// Polling for a receipt spends a token on each attempt, and each ErrNotFound while the transaction
// is pending is counted as a failed call.
util::Result<eth::Receipt> Client::TransactionReceipt(const util::Context& ctx,
                                                      const eth::Hash& txHash) {
  THROTTLED(TransactionReceipt(ctx, txHash));
}

// The count covers only the setting up of the subscription; a later loss shows up on its Err()
// channel and not in reportCall.
util::Result<std::shared_ptr<Subscription>> Client::SubscribeFilterLogs(
    const util::Context& ctx, const eth::FilterQuery& q,
    std::shared_ptr<util::Channel<eth::Log>> sink) {
  // The sink is moved only after Validate has passed. When the client is not ready the sink is
  // neither handed over nor closed here, so a caller must check the result before it blocks on the
  // sink.
  PASS_THROUGH(SubscribeFilterLogs(ctx, q, std::move(sink)));
}

util::Result<util::Stream<eth::Log>> Client::StreamFilterLogs(const util::Context& ctx,
                                                              const eth::FilterQuery& q) {
  PASS_THROUGH(StreamFilterLogs(ctx, q));
}

// Replaces TransactBackend's refusal with the chain client's real stream.
util::Result<util::Stream<eth::Header>> Client::StreamNewHeads(const util::Context& ctx) {
  PASS_THROUGH(StreamNewHeads(ctx));
}

util::Result<std::shared_ptr<Subscription>> Client::SubscribeNewHead(
    const util::Context& ctx, std::shared_ptr<util::Channel<eth::Header>> sink) {
  PASS_THROUGH(SubscribeNewHead(ctx, std::move(sink)));
}

// Spends no token, unlike HeaderByNumber. Switching a caller between the two changes how much of
// the budget it uses.
util::Result<eth::Header> Client::HeaderByHash(const util::Context& ctx, const eth::Hash& hash) {
  PASS_THROUGH(HeaderByHash(ctx, hash));
}

util::Result<uint64_t> Client::TransactionCount(const util::Context& ctx,
                                                const eth::Hash& blockHash) {
  PASS_THROUGH(TransactionCount(ctx, blockHash));
}

util::Result<eth::Transaction> Client::TransactionInBlock(const util::Context& ctx,
                                                          const eth::Hash& blockHash,
                                                          uint64_t index) {
  PASS_THROUGH(TransactionInBlock(ctx, blockHash, index));
}

// Counted as one call even when the chain client can answer from tx.from without asking the node.
util::Result<eth::Address> Client::TransactionSender(const util::Context& ctx,
                                                     const eth::Transaction& tx,
                                                     const eth::Hash& blockHash, uint64_t index) {
  PASS_THROUGH(TransactionSender(ctx, tx, blockHash, index));
}

util::Result<eth::BigInt> Client::PendingBalanceAt(const util::Context& ctx,
                                                   const eth::Address& account) {
  PASS_THROUGH(PendingBalanceAt(ctx, account));
}

util::Result<eth::Bytes> Client::PendingStorageAt(const util::Context& ctx,
                                                  const eth::Address& account,
                                                  const eth::Hash& key) {
  PASS_THROUGH(PendingStorageAt(ctx, account, key));
}

util::Result<uint64_t> Client::PendingTransactionCount(const util::Context& ctx) {
  PASS_THROUGH(PendingTransactionCount(ctx));
}

util::Result<eth::Bytes> Client::CallContractAtHash(const util::Context& ctx,
                                                    const eth::CallMsg& msg,
                                                    const eth::Hash& blockHash) {
  PASS_THROUGH(CallContractAtHash(ctx, msg, blockHash));
}

util::Result<eth::BigInt> Client::NetworkID(const util::Context& ctx) {
  PASS_THROUGH(NetworkID(ctx));
}

util::Result<uint64_t> Client::PeerCount(const util::Context& ctx) {
  PASS_THROUGH(PeerCount(ctx));
}

// A node that is not syncing gives a Result holding an absent optional. That has a value, so it is
// counted as a success; callers must test both layers.
util::Result<std::optional<SyncProgressRes>> Client::SyncProgress(const util::Context& ctx) {
  PASS_THROUGH(SyncProgress(ctx));
}

#undef THROTTLED
#undef PASS_THROUGH

// Tests the pointer itself instead of calling Validate, so closing a client without a chain client
// does nothing. It neither waits for a token nor is counted.
void Client::Close() {
  if (chainClient_) chainClient_->Close();
}

// Goes through BalanceAt, so it is throttled and counted once.
util::Result<eth::BigInt> Client::BalanceAtLatest(const util::Context& ctx,
                                                  const eth::Address& account) {
  return BalanceAt(ctx, account, std::nullopt);
}

namespace {

// Takes the Result by value so that the big number can be moved out. On failure the balance is
// absent, which keeps it apart from a real balance of zero.
BalanceAtRes ToBalanceAtRes(util::Result<eth::BigInt> r) {
  if (!r) return BalanceAtRes{std::nullopt, r.error()};
  return BalanceAtRes{std::move(*r), {}};
}

// On failure the gas is 0, so readers must look at the error before using the number.
EstimateGasRes ToEstimateGasRes(const util::Result<uint64_t>& r) {
  if (!r) return EstimateGasRes{0, r.error()};
  return EstimateGasRes{*r, {}};
}

}  // namespace

async::Task<BalanceAtRes> Client::BalanceAtAsync(const util::Context& ctx,
                                                 const eth::Address& account,
                                                 std::optional<uint64_t> number) {
  // The task owns a reference to the client and copies of the arguments, so it stays valid after
  // the caller has dropped its own. shared_from_this needs a client held by a shared_ptr, as New
  // returns it.
  return async::Func([self = shared_from_this(), ctx, account, number] {
    return ToBalanceAtRes(self->BalanceAt(ctx, account, number));
  });
}

async::Task<BalanceAtRes> Client::BalanceAtLatestAsync(const util::Context& ctx,
                                                       const eth::Address& account) {
  return BalanceAtAsync(ctx, account, std::nullopt);
}

async::Task<EstimateGasRes> Client::EstimateGasAsync(const util::Context& ctx,
                                                     const eth::CallMsg& msg) {
  return async::Func([self = shared_from_this(), ctx, msg] {
    return ToEstimateGasRes(self->EstimateGas(ctx, msg));
  });
}

// Builds the call message from two sources: the sender and fee caps come from opts, the recipient,
// data and value from tx. Fields not set here keep CallMsg's defaults.
async::Task<EstimateGasRes> Client::EstimateGasWithTransactOptAsync(const util::Context& ctx,
                                                                    const TransactOpts& opts,
                                                                    const eth::LegacyTx& tx) {
  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = tx.to;
  msg.data = tx.data;
  msg.value = tx.value;
  msg.gasFeeCap = opts.GasFeeCap;
  msg.gasTipCap = opts.GasTipCap;
  // msg ends with this function, which is fine because EstimateGasAsync copies it into its task.
  return EstimateGasAsync(ctx, msg);
}

// The signed transaction is copied into the task. The task's result is the send error itself,
// empty on success, so it has to be read to notice a refused send.
async::Task<util::Error> Client::SendTransactionAsync(const util::Context& ctx,
                                                      const eth::SignedLegacyTx& tx) {
  return async::Func(
      [self = shared_from_this(), ctx, tx] { return self->SendTransaction(ctx, tx); });
}

}  // namespace ethOperator::ethClientWithRateLimit
