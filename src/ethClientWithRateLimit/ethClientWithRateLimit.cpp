/*
 * Every row of the node call table becomes a Client method that hands its call to forward, which
 * checks the chain client, waits in waitRate if the row is Throttled, calls the node and reports
 * the outcome. All threads sharing a Client draw on the one bucket in rateLimiter_, which exists
 * only when the configuration carries a request budget. The asynchronous methods run the
 * synchronous ones inside a task, so they meet the same checks, waits and counting. Close goes
 * directly to the chain client and takes no token.
 */
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

namespace ethClientWithRateLimit {

const util::Error ErrClientNotReady = util::NewError("Client not ready");
const util::Error ErrBudgetSpent = util::NewError("rate: no request token within the wait limit");
const util::Error ErrNoHeadSubscription = util::NewError("no new-head subscription");

// The base answer for a backend without a head stream: it fails at once and leaves the context
// unread.
util::Result<util::Stream<eth::Header>> TransactBackend::StreamNewHeads(const util::Context&) {
  return util::Fail(ErrNoHeadSubscription);
}

util::Result<std::shared_ptr<Client>> Client::New(
    std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
    const std::optional<ethClientWithRateLimit::Config>& config) {
  // The constructor is private, so std::make_shared could not call it. The shared_ptr made here is
  // also what lets shared_from_this work in the asynchronous methods.
  return std::shared_ptr<Client>(new Client(std::move(chainClient), CloneConfig(config)));
}

Client::Client(std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
               ethClientWithRateLimit::Config config)
    : chainClient_(std::move(chainClient)), config_(std::move(config)) {
  // Reads config_, because the parameter config has already been moved from. The bucket is made in
  // the body since rateLimiter_ is declared before config_ and would be initialised ahead of it. A
  // budget of 0 would still make a bucket, one that refuses every wait.
  if (auto rpm = config_.RequestPerMinutes()) rateLimiter_ = std::make_unique<TokenBucket>(*rpm);
}

util::Error Client::Validate() const {
  if (!chainClient_) return util::Errorf("{}", ErrClientNotReady);
  return {};
}

util::Error Client::waitRate(const util::Context& ctx) {
  if (!rateLimiter_) return {};
  // Taken before the wait, so the reported time covers failed waits as well as successful ones.
  const auto start = std::chrono::steady_clock::now();
  util::Error err;
  if (const auto limit = config_.MaxWait()) {
    // With 60 requests per minute a token takes 1 s to refill. If the bucket is empty and MaxWait
    // is 500 ms, the token is due after the bound, so Wait fails at once without sleeping.
    auto [bounded, cancel] = util::WithTimeout(ctx, *limit);
    // The caller's own end (cancelled, or a deadline before the bound) is reported as it is;
    // only the bound's is the budget's.
    const bool boundFirst = !ctx.Deadline() || *ctx.Deadline() > *bounded.Deadline();
    err = rateLimiter_->Wait(bounded);
    cancel();
    // Both errors are wrapped, so a caller can match ErrBudgetSpent or the bucket's own error.
    // With MaxWait 2 s, a caller deadline 5 s away gives the budget error, while one 1 s away
    // keeps the error as Wait returned it. The Done check does the same for a caller that ended
    // during the wait.
    if (err && boundFirst && !ctx.Done())
      err = util::WrapError(ErrBudgetSpent.Text(), {ErrBudgetSpent, err});
  } else {
    err = rateLimiter_->Wait(ctx);
  }
  if (config_.BudgetWaitsCounted() && config_.Observer())
    config_.Observer()->BudgetWait(
        config_.MetricsLabel(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return err;
}

void Client::reportCall(bool ok) const {
  if (config_.Observer()) config_.Observer()->NodeCall(config_.MetricsLabel(), ok);
}

namespace {

// Serves calls that return a bare util::Error, such as SendTransaction, where an empty error means
// success. The template below serves those that return a Result.
bool succeeded(const util::Error& e) {
  return !e;
}
template <class T>
bool succeeded(const util::Result<T>& r) {
  return r.has_value();
}

template <class T>
T Failed(const util::Error& e) {
  // The branch is chosen at compile time, so one forward body can return an early failure both for
  // calls yielding util::Error and for calls yielding a Result.
  if constexpr (std::is_same_v<T, util::Error>)
    return e;
  else
    return util::Fail(e);
}

}  // namespace

// A client without a chain client fails before spending a token; a failed wait is returned as
// it is and the node is not contacted. Every call that reaches the node is counted, with its
// outcome, under the client's label.
template <class Result, class Call>
Result Client::forward(const util::Context& ctx, NodeCallLimit limit, Call&& call) {
  if (util::Error e = Validate(); e) return Failed<Result>(e);
  if (limit == NodeCallLimit::Throttled)
    if (util::Error e = waitRate(ctx); e) return Failed<Result>(e);
  // Kept in a local so that the outcome can be counted before it is handed back. Failures before
  // this point are not reported as node calls.
  Result r = call();
  reportCall(succeeded(r));
  return r;
}

// Each row must name its context ctx, since the body passes that name to forward. The lambda may
// capture by reference because forward runs it before returning. Arguments such as std::move(sink)
// are evaluated only inside the lambda, so nothing is moved on when the check or the wait fails.
#define COFFER_CLIENT_FORWARD(name, result, params, args, limit)                 \
  result Client::name params {                                                   \
    return forward<result>(ctx, NodeCallLimit::limit,                            \
                           [&]() -> result { return chainClient_->name args; }); \
  }
COFFER_NODE_CALLS(COFFER_CLIENT_FORWARD)
#undef COFFER_CLIENT_FORWARD

void Client::Close() {
  // Does nothing for a client built with a null chain client.
  if (chainClient_) chainClient_->Close();
}

util::Result<eth::BigInt> Client::BalanceAtLatest(const util::Context& ctx,
                                                  const eth::Address& account) {
  return BalanceAt(ctx, account, std::nullopt);
}

namespace {

// Takes the result by value so that the balance can be moved out of it.
BalanceAtRes ToBalanceAtRes(util::Result<eth::BigInt> r) {
  if (!r) return BalanceAtRes{std::nullopt, r.error()};
  return BalanceAtRes{std::move(*r), {}};
}

EstimateGasRes ToEstimateGasRes(const util::Result<uint64_t>& r) {
  // Gas is 0 on failure, so Err has to be tested before the number is used.
  if (!r) return EstimateGasRes{0, r.error()};
  return EstimateGasRes{*r, {}};
}

}  // namespace

async::Task<BalanceAtRes> Client::BalanceAtAsync(const util::Context& ctx,
                                                 const eth::Address& account,
                                                 std::optional<uint64_t> number) {
  // The arguments are captured by copy because the caller's references may be gone when the task
  // runs, and self keeps the client alive until then. shared_from_this requires that a shared_ptr
  // already owns the client.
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

async::Task<EstimateGasRes> Client::EstimateGasWithTransactOptAsync(const util::Context& ctx,
                                                                    const TransactOpts& opts,
                                                                    const eth::LegacyTx& tx) {
  // Only the destination, data and value come from tx; the sender and both fee caps come from
  // opts. The message is a local, which is fine because EstimateGasAsync copies it into its task.
  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = tx.to;
  msg.data = tx.data;
  msg.value = tx.value;
  msg.gasFeeCap = opts.GasFeeCap;
  msg.gasTipCap = opts.GasTipCap;
  return EstimateGasAsync(ctx, msg);
}

async::Task<util::Error> Client::SendTransactionAsync(const util::Context& ctx,
                                                      const eth::SignedLegacyTx& tx) {
  // The signed transaction is copied into the task, so the caller may drop its own once this
  // returns.
  return async::Func(
      [self = shared_from_this(), ctx, tx] { return self->SendTransaction(ctx, tx); });
}

}  // namespace ethClientWithRateLimit
