// The client's throttling, configuration and asynchronous operations, against a chain client
// whose node calls are replaced by counters (so the tests can see which calls reached the
// node and when). The node itself is exercised in client_anvil_test.cpp.
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ethClientWithRateLimit;
using namespace std::chrono_literals;
using util::Clock;

// Tests compare against this one value with equality, so a client that wrapped or replaced a node
// error would be noticed.
const util::Error kNodeFailure = util::NewError("node failure");

// Stands in for a live subscription: it never reports an error by itself, and ending it only
// closes the error channel. The channel is shared, so whoever took it from Err can still hold it
// after the subscription object is gone.
class NullSubscription : public Subscription {
 public:
  std::shared_ptr<util::Channel<util::Error>> Err() const override { return err_; }
  void Unsubscribe() override { err_->Close(); }

 private:
  std::shared_ptr<util::Channel<util::Error>> err_ =
      std::make_shared<util::Channel<util::Error>>(1);
};

// Every operation counts as one node call and answers with a fixed value.
class CountingChain : public ChainClient {
 public:
  // The base gets no connection. The overrides below answer from constants and their arguments, so
  // they never need one.
  CountingChain() : ChainClient(nullptr) {}

  // The counter is atomic because the client may call in from several threads at once, as
  // ConcurrentCallersShareOneBudget does.
  int Calls() const { return calls_.load(); }
  // Returns a copy made under the lock, so a test can inspect it while another thread stores a
  // newer message.
  eth::CallMsg LastCallMsg() {
    std::lock_guard lock(mu_);
    return lastMsg_;
  }
  // A plain bool read without a lock: changing it while calls are running on other threads would
  // be a data race.
  bool fail = false;  // set before use: every operation then fails with kNodeFailure

  // Shared body of the operations that return a Result. T is spelled out where the literal has
  // another type: Answer(7) would deduce int and give a Result<int>, not the Result<uint64_t> the
  // override must return.
  template <class T>
  util::Result<T> Answer(T value) {
    // Counted before the failure check, so a call that fails at the node still counts as one that
    // reached it.
    ++calls_;
    if (fail) return util::Fail(kNodeFailure);
    return value;
  }

  util::Result<eth::BigInt> ChainID(const util::Context&) override {
    return Answer<eth::BigInt>(31337);
  }
  util::Result<uint64_t> BlockNumber(const util::Context&) override { return Answer<uint64_t>(7); }
  util::Result<eth::Block> BlockByNumber(const util::Context&, std::optional<uint64_t>) override {
    return Answer(eth::Block{});
  }
  util::Result<eth::Block> BlockByHash(const util::Context&, const eth::Hash&) override {
    return Answer(eth::Block{});
  }
  util::Result<eth::Header> HeaderByNumber(const util::Context&, std::optional<uint64_t>) override {
    return Answer(eth::Header{});
  }
  util::Result<eth::Header> HeaderByHash(const util::Context&, const eth::Hash&) override {
    return Answer(eth::Header{});
  }
  // Asking for block 5 answers 5 and asking without a number answers -1, so a test can tell
  // "latest" from a block number, including block 0.
  util::Result<eth::BigInt> BalanceAt(const util::Context&, const eth::Address&,
                                      std::optional<uint64_t> number) override {
    // The block number comes back in the balance so that callers can see what was asked.
    return Answer<eth::BigInt>(number ? eth::BigInt(*number) : eth::BigInt(-1));
  }
  util::Result<eth::Bytes> StorageAt(const util::Context&, const eth::Address&, const eth::Hash&,
                                     std::optional<uint64_t>) override {
    return Answer(eth::Bytes{});
  }
  util::Result<eth::Bytes> CodeAt(const util::Context&, const eth::Address&,
                                  std::optional<uint64_t>) override {
    return Answer(eth::Bytes{});
  }
  util::Result<uint64_t> NonceAt(const util::Context&, const eth::Address&,
                                 std::optional<uint64_t>) override {
    return Answer<uint64_t>(3);
  }
  util::Result<eth::BigInt> PendingBalanceAt(const util::Context&, const eth::Address&) override {
    return Answer<eth::BigInt>(0);
  }
  util::Result<eth::Bytes> PendingStorageAt(const util::Context&, const eth::Address&,
                                            const eth::Hash&) override {
    return Answer(eth::Bytes{});
  }
  util::Result<eth::Bytes> PendingCodeAt(const util::Context&, const eth::Address&) override {
    return Answer(eth::Bytes{});
  }
  util::Result<uint64_t> PendingNonceAt(const util::Context&, const eth::Address&) override {
    return Answer<uint64_t>(0);
  }
  util::Result<uint64_t> PendingTransactionCount(const util::Context&) override {
    return Answer<uint64_t>(0);
  }
  util::Result<eth::Bytes> CallContract(const util::Context&, const eth::CallMsg&,
                                        std::optional<uint64_t>) override {
    return Answer(eth::Bytes{});
  }
  util::Result<eth::Bytes> PendingCallContract(const util::Context&, const eth::CallMsg&) override {
    return Answer(eth::Bytes{});
  }
  util::Result<eth::Bytes> CallContractAtHash(const util::Context&, const eth::CallMsg&,
                                              const eth::Hash&) override {
    return Answer(eth::Bytes{});
  }
  // The one operation that keeps its argument. The message is stored even when the call is set to
  // fail, and LastCallMsg hands it to the tests that check how a call message is built.
  util::Result<uint64_t> EstimateGas(const util::Context&, const eth::CallMsg& msg) override {
    {
      // The inner scope ends the lock before Answer runs; the mutex guards only lastMsg_, while
      // the counter needs no lock.
      std::lock_guard lock(mu_);
      lastMsg_ = msg;
    }
    return Answer<uint64_t>(21000);
  }
  util::Result<eth::BigInt> SuggestGasPrice(const util::Context&) override {
    return Answer<eth::BigInt>(2'000'000'000);
  }
  util::Result<eth::BigInt> SuggestGasTipCap(const util::Context&) override {
    return Answer<eth::BigInt>(1);
  }
  util::Result<FeeHistoryRes> FeeHistory(const util::Context&, uint64_t, std::optional<uint64_t>,
                                         const std::vector<double>&) override {
    return Answer(FeeHistoryRes{});
  }
  // The send operations return a bare Error instead of a Result, so they cannot go through Answer
  // and repeat its steps: count first, then fail or return the empty error that means success.
  util::Error SendTransaction(const util::Context&, const eth::SignedLegacyTx&) override {
    ++calls_;
    return fail ? kNodeFailure : util::Error{};
  }
  util::Error SendDynamicFeeTransaction(const util::Context&,
                                        const eth::SignedDynamicFeeTx&) override {
    ++calls_;
    return fail ? kNodeFailure : util::Error{};
  }
  util::Result<TransactionByHashRes> TransactionByHash(const util::Context&,
                                                       const eth::Hash&) override {
    return Answer(TransactionByHashRes{});
  }
  util::Result<eth::Receipt> TransactionReceipt(const util::Context&, const eth::Hash&) override {
    return Answer(eth::Receipt{});
  }
  util::Result<uint64_t> TransactionCount(const util::Context&, const eth::Hash&) override {
    return Answer<uint64_t>(0);
  }
  util::Result<eth::Transaction> TransactionInBlock(const util::Context&, const eth::Hash&,
                                                    uint64_t) override {
    return Answer(eth::Transaction{});
  }
  util::Result<eth::Address> TransactionSender(const util::Context&, const eth::Transaction&,
                                               const eth::Hash&, uint64_t) override {
    return Answer(eth::Address{});
  }
  util::Result<std::vector<eth::Log>> FilterLogs(const util::Context&,
                                                 const eth::FilterQuery&) override {
    return Answer(std::vector<eth::Log>{});
  }
  // The channel is ignored, so no log ever arrives on it. The explicit conversion to
  // shared_ptr<Subscription> makes Answer deduce the base pointer type that the return type needs.
  util::Result<std::shared_ptr<Subscription>> SubscribeFilterLogs(
      const util::Context&, const eth::FilterQuery&,
      std::shared_ptr<util::Channel<eth::Log>>) override {
    return Answer(std::shared_ptr<Subscription>(std::make_shared<NullSubscription>()));
  }
  util::Result<std::shared_ptr<Subscription>> SubscribeNewHead(
      const util::Context&, std::shared_ptr<util::Channel<eth::Header>>) override {
    return Answer(std::shared_ptr<Subscription>(std::make_shared<NullSubscription>()));
  }
  util::Result<eth::BigInt> NetworkID(const util::Context&) override {
    return Answer<eth::BigInt>(1);
  }
  util::Result<uint64_t> PeerCount(const util::Context&) override { return Answer<uint64_t>(0); }
  // An empty optional is a successful answer here, distinct from a failed Result.
  util::Result<std::optional<SyncProgressRes>> SyncProgress(const util::Context&) override {
    return Answer(std::optional<SyncProgressRes>{});
  }

 private:
  std::atomic<int> calls_{0};
  // Guards lastMsg_, which is written by whichever thread runs EstimateGas and read by the test
  // thread.
  std::mutex mu_;
  eth::CallMsg lastMsg_;
};

// One node operation through the client; returns its error (empty on success).
using Op = std::function<util::Error(Client&, const util::Context&)>;

// Drops the value and keeps only the outcome, so that operations with different result types fit
// the single Op signature.
template <class R>
util::Error ErrOf(const util::Result<R>& r) {
  return r ? util::Error{} : r.error();
}

// The name labels failure messages and is also matched against kNodeCalls in
// CallTableLimitsAreTheOnesTried, so it must be spelled exactly as in that table.
struct NamedOp {
  std::string name;
  Op op;
};

// The operations that take a token, one entry each.
std::vector<NamedOp> ThrottledOps() {
  // The lambdas capture these by copy because the returned list outlives this function.
  const eth::Address a{};
  const eth::Hash h{};
  // A new entry also changes the expected size of 22 in
  // EveryThrottledOperationTakesExactlyOneToken and must have a Throttled row in the call table.
  // Operations that return an Error directly are not wrapped in ErrOf.
  return {
      {"ChainID", [](Client& c, const util::Context& x) { return ErrOf(c.ChainID(x)); }},
      {"BlockNumber", [](Client& c, const util::Context& x) { return ErrOf(c.BlockNumber(x)); }},
      {"BlockByNumber",
       [](Client& c, const util::Context& x) { return ErrOf(c.BlockByNumber(x, 1)); }},
      {"BlockByHash",
       [h](Client& c, const util::Context& x) { return ErrOf(c.BlockByHash(x, h)); }},
      {"HeaderByNumber",
       [](Client& c, const util::Context& x) { return ErrOf(c.HeaderByNumber(x, std::nullopt)); }},
      {"BalanceAt",
       [a](Client& c, const util::Context& x) { return ErrOf(c.BalanceAt(x, a, std::nullopt)); }},
      {"StorageAt",
       [a, h](Client& c, const util::Context& x) { return ErrOf(c.StorageAt(x, a, h, 1)); }},
      {"CodeAt", [a](Client& c, const util::Context& x) { return ErrOf(c.CodeAt(x, a, 1)); }},
      {"NonceAt", [a](Client& c, const util::Context& x) { return ErrOf(c.NonceAt(x, a, 1)); }},
      {"PendingCodeAt",
       [a](Client& c, const util::Context& x) { return ErrOf(c.PendingCodeAt(x, a)); }},
      {"PendingNonceAt",
       [a](Client& c, const util::Context& x) { return ErrOf(c.PendingNonceAt(x, a)); }},
      {"CallContract",
       [](Client& c, const util::Context& x) { return ErrOf(c.CallContract(x, {}, 1)); }},
      {"PendingCallContract",
       [](Client& c, const util::Context& x) { return ErrOf(c.PendingCallContract(x, {})); }},
      {"FilterLogs", [](Client& c, const util::Context& x) { return ErrOf(c.FilterLogs(x, {})); }},
      {"EstimateGas",
       [](Client& c, const util::Context& x) { return ErrOf(c.EstimateGas(x, {})); }},
      {"SuggestGasPrice",
       [](Client& c, const util::Context& x) { return ErrOf(c.SuggestGasPrice(x)); }},
      {"SuggestGasTipCap",
       [](Client& c, const util::Context& x) { return ErrOf(c.SuggestGasTipCap(x)); }},
      {"FeeHistory",
       [](Client& c, const util::Context& x) { return ErrOf(c.FeeHistory(x, 1, 1, {50})); }},
      {"SendTransaction",
       [](Client& c, const util::Context& x) { return c.SendTransaction(x, {}); }},
      {"SendDynamicFeeTransaction",
       [](Client& c, const util::Context& x) { return c.SendDynamicFeeTransaction(x, {}); }},
      {"TransactionByHash",
       [h](Client& c, const util::Context& x) { return ErrOf(c.TransactionByHash(x, h)); }},
      {"TransactionReceipt",
       [h](Client& c, const util::Context& x) { return ErrOf(c.TransactionReceipt(x, h)); }},
  };
}

// The operations that never take a token.
std::vector<NamedOp> UnthrottledOps() {
  const eth::Address a{};
  const eth::Hash h{};
  // Run against an empty bucket, these show that no token is asked for. Moving an operation
  // between the two lists must go together with a change of its limit in kNodeCalls.
  return {
      {"SubscribeFilterLogs",
       [](Client& c, const util::Context& x) {
         return ErrOf(c.SubscribeFilterLogs(x, {}, std::make_shared<util::Channel<eth::Log>>()));
       }},
      {"SubscribeNewHead",
       [](Client& c, const util::Context& x) {
         return ErrOf(c.SubscribeNewHead(x, std::make_shared<util::Channel<eth::Header>>()));
       }},
      {"HeaderByHash",
       [h](Client& c, const util::Context& x) { return ErrOf(c.HeaderByHash(x, h)); }},
      {"TransactionCount",
       [h](Client& c, const util::Context& x) { return ErrOf(c.TransactionCount(x, h)); }},
      {"TransactionInBlock",
       [h](Client& c, const util::Context& x) { return ErrOf(c.TransactionInBlock(x, h, 0)); }},
      {"TransactionSender",
       [h](Client& c, const util::Context& x) { return ErrOf(c.TransactionSender(x, {}, h, 0)); }},
      {"PendingBalanceAt",
       [a](Client& c, const util::Context& x) { return ErrOf(c.PendingBalanceAt(x, a)); }},
      {"PendingStorageAt",
       [a, h](Client& c, const util::Context& x) { return ErrOf(c.PendingStorageAt(x, a, h)); }},
      {"PendingTransactionCount",
       [](Client& c, const util::Context& x) { return ErrOf(c.PendingTransactionCount(x)); }},
      {"CallContractAtHash",
       [h](Client& c, const util::Context& x) { return ErrOf(c.CallContractAtHash(x, {}, h)); }},
      {"NetworkID", [](Client& c, const util::Context& x) { return ErrOf(c.NetworkID(x)); }},
      {"PeerCount", [](Client& c, const util::Context& x) { return ErrOf(c.PeerCount(x)); }},
      {"SyncProgress", [](Client& c, const util::Context& x) { return ErrOf(c.SyncProgress(x)); }},
  };
}

// Callers keep their own pointer to the chain so they can read its counter after handing it to the
// client. EXPECT is used because the ASSERT macros return without a value and so compile only in
// void functions.
std::shared_ptr<Client> MakeClient(std::shared_ptr<ChainClient> chain,
                                   const std::optional<Config>& config) {
  auto c = New(std::move(chain), config);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Returns a copy of a fresh default configuration with only the budget set, so callers can chain
// further settings on it, as the MaxWait test does.
Config Rpm(int64_t rpm) {
  return DefaultConfig().WithRequestPerMinutes(rpm);
}

// Takes every token of a fresh bucket of rpm tokens.
void Drain(Client& c, int64_t rpm) {
  // The bucket is left empty only if the loop ends before a refill: at 60 per minute a new token
  // comes after 1 s. A failed ASSERT here leaves Drain but not the test that called it.
  for (int64_t i = 0; i < rpm; ++i) ASSERT_FALSE(ErrOf(c.ChainID(util::Context::Background())));
}

// Gives fractional seconds, so 500 ms becomes 0.5 and can be compared with the bounds in the
// tests.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(RateLimitedClient, WithoutBudgetEveryCallGoesToTheNodeAtOnce) {
  // An absent configuration and a default one must behave alike: neither sets a budget, and no
  // budget means no limit, unlike a budget of 0, which refuses throttled calls.
  for (const std::optional<Config>& config :
       {std::optional<Config>{}, std::optional(DefaultConfig())}) {
    auto chain = std::make_shared<CountingChain>();
    auto c = MakeClient(chain, config);
    const auto start = Clock::now();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(c->ChainID(util::Context::Background()));
    EXPECT_EQ(chain->Calls(), 500);
    // A loose bound that still rules out throttling at ordinary rates: at 60 per minute, the 440
    // calls beyond the burst would need over seven minutes.
    EXPECT_LT(Seconds(Clock::now() - start), 5.0);
    EXPECT_FALSE(c->Config().RequestPerMinutes().has_value());
  }
}

TEST(RateLimitedClient, SixtyPerMinuteLetsABurstOfSixtyThroughThenOnePerSecond) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60));
  // Taken before the burst because the bucket begins to refill when its first token is spent, so
  // the 61st token is due about 1 s after this point, not after the burst ends.
  const auto start = Clock::now();
  Drain(*c, 60);
  const double burst = Seconds(Clock::now() - start);
  EXPECT_LT(burst, 0.5) << "the first 60 calls must not wait";
  EXPECT_EQ(chain->Calls(), 60);

  ASSERT_TRUE(c->ChainID(util::Context::Background()));
  const double total = Seconds(Clock::now() - start);
  // The lower bound sits slightly under the 1 s interval to absorb timing differences; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(total, 0.9) << "the 61st call must wait for the next token";
  EXPECT_LT(total, 3.0);
  EXPECT_EQ(chain->Calls(), 61);
}

TEST(RateLimitedClient, EveryThrottledOperationTakesExactlyOneToken) {
  const auto ops = ThrottledOps();
  ASSERT_EQ(ops.size(), 22u);
  auto chain = std::make_shared<CountingChain>();
  // A budget of exactly one token per throttled operation (next token in about 2.9 s).
  auto c = MakeClient(chain, Rpm(static_cast<int64_t>(ops.size())));
  for (const auto& [name, op] : ops) {
    // Compared as a difference, so each operation is checked by itself and a failure names the one
    // responsible.
    const int before = chain->Calls();
    EXPECT_FALSE(op(*c, util::Context::Background())) << name;
    EXPECT_EQ(chain->Calls(), before + 1) << name << " must reach the node once";
  }
  // The bucket is now empty: a call that cannot wait long enough fails without the node.
  for (const auto& [name, op] : ops) {
    // The wait allowed is far shorter than the time to the next token, so an operation that needs
    // a token has to be refused.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 500ms);
    const int before = chain->Calls();
    // The refusal has to be immediate. If each of the 22 calls slept its full 500 ms, the loop
    // would take 11 s, new tokens would arrive, and later entries could succeed.
    const util::Error e = op(*c, ctx);
    EXPECT_TRUE(e.Is(ErrWaitExceedsDeadline)) << name << ": " << e.Text();
    EXPECT_EQ(chain->Calls(), before) << name;
    cancel();
  }
  // Operations outside the budget still pass at once.
  for (const auto& [name, op] : UnthrottledOps()) {
    // The same short deadline as above: an operation that wrongly asked for a token would be
    // refused here and leave the counter unchanged.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 500ms);
    const int before = chain->Calls();
    EXPECT_FALSE(op(*c, ctx)) << name;
    EXPECT_EQ(chain->Calls(), before + 1) << name;
    cancel();
  }
}

// Every call of the node-call table has the limit the lists above expect of it, and the lists
// name every call but the two streams (their subscription is tried on anvil with an empty
// bucket), so the tests above try each call's limit.
TEST(RateLimitedClient, CallTableLimitsAreTheOnesTried) {
  // Maps a call name to whether it takes a token. Comparing whole maps at the end catches a
  // missing call, an extra call and a changed limit in one check.
  std::map<std::string, bool> expectedThrottled;
  for (const auto& op : ThrottledOps()) expectedThrottled[op.name] = true;
  for (const auto& op : UnthrottledOps()) expectedThrottled[op.name] = false;
  expectedThrottled["StreamFilterLogs"] = false;
  expectedThrottled["StreamNewHeads"] = false;
  std::map<std::string, bool> tableThrottled;
  for (const auto& call : kNodeCalls) {
    // emplace does not overwrite: its second member is false when the name is already present,
    // which is how a duplicate row shows up. Assigning through [] would hide it.
    EXPECT_TRUE(
        tableThrottled.emplace(std::string(call.name), call.limit == NodeCallLimit::Throttled)
            .second)
        << call.name << " is listed twice";
  }
  EXPECT_EQ(tableThrottled, expectedThrottled);
}

TEST(RateLimitedClient, CancelledContextFailsWithoutContactingTheNode) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60));  // full bucket: only the context stops the calls
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  // Cancelled before the first call, so each operation sees an ended context from the start, even
  // though tokens are available.
  cancel();
  for (const auto& [name, op] : ThrottledOps()) {
    const util::Error e = op(*c, ctx);
    EXPECT_EQ(e, util::ErrCanceled) << name << ": " << e.Text();
  }
  EXPECT_EQ(chain->Calls(), 0);
  // No token was spent by the refused calls.
  Drain(*c, 60);
}

TEST(RateLimitedClient, DeadlineBeforeTheNextTokenFailsAtOnce) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60));
  Drain(*c, 60);
  // The next token is due about 1 s after the burst, beyond this 600 ms deadline, so waiting could
  // not succeed.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 600ms);
  const auto start = Clock::now();
  auto r = c->SuggestGasPrice(ctx);
  const double took = Seconds(Clock::now() - start);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWaitExceedsDeadline));
  // The same error matches both values, so a caller that checks only for an expired deadline also
  // recognises this early refusal.
  EXPECT_TRUE(r.error().Is(util::ErrDeadlineExceeded));
  // Shows that the refusal came from comparing times in advance: a call that had slept until its
  // deadline would find the context done.
  EXPECT_FALSE(ctx.Done()) << "the call must fail before the deadline, without sleeping";
  EXPECT_LT(took, 0.5);
  EXPECT_EQ(chain->Calls(), 60);
  cancel();
}

TEST(RateLimitedClient, ContextEndingDuringTheWaitGivesTheTokenBack) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60));
  const auto start = Clock::now();
  Drain(*c, 60);

  // A caller that gives up while waiting for the next token.
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  // The cancel function is captured under a new name because C++17 lambdas cannot capture a
  // structured binding directly. The 200 ms delay falls well before the token due at 1 s, so the
  // call ends while it is waiting.
  std::thread canceller([giveUp = cancel] {
    std::this_thread::sleep_for(200ms);
    giveUp();
  });
  const util::Error e = ErrOf(c->ChainID(ctx));
  canceller.join();
  EXPECT_EQ(e, util::ErrCanceled);
  EXPECT_EQ(chain->Calls(), 60);

  // The next caller gets the token the cancelled one had reserved (due 1 s after the burst),
  // not the one after it (2 s).
  ASSERT_TRUE(c->ChainID(util::Context::Background()));
  // The upper bound separates the two outcomes: about 1 s if the reservation was returned, about 2
  // s if it was lost.
  const double total = Seconds(Clock::now() - start);
  EXPECT_GE(total, 0.9);
  EXPECT_LT(total, 1.7);
}

// A budget with a longest wait: a call whose token is due within it waits; one whose token
// would come later fails at once with ErrBudgetSpent; the caller's own end stays its own.
TEST(RateLimitedClient, MaxWaitBoundsTheWaitForAToken) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60).WithMaxWait(500ms));
  Drain(*c, 60);
  auto start = Clock::now();
  // Due in 1 s, past the bound: refused without sleeping or reaching the node.
  auto r = c->ChainID(util::Context::Background());
  ASSERT_FALSE(r);
  // The caller set no deadline here, so the refusal can only come from the configured bound and
  // carries its own error.
  EXPECT_TRUE(r.error().Is(ErrBudgetSpent)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "rate: no request token within the wait limit");
  EXPECT_LT(Seconds(Clock::now() - start), 0.4);
  EXPECT_EQ(chain->Calls(), 60);
  // About 0.7 s after the burst the next token is some 0.3 s away, inside the 500 ms bound. This
  // also shows that the refused call reserved nothing: otherwise the next free token would be due
  // at 2 s, 1.3 s away, and this call would be refused too.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(c->ChainID(util::Context::Background()));  // due within the bound: waited for
  EXPECT_EQ(chain->Calls(), 61);

  // The token after that is again about 1 s away, beyond both the 300 ms deadline and the 500 ms
  // bound. The earlier limit decides which error is returned.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 300ms);
  r = c->ChainID(ctx);  // the caller's deadline comes before the bound
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrBudgetSpent)) << r.error().Text();
  EXPECT_TRUE(r.error().Is(util::ErrDeadlineExceeded));
  cancel();
  // With an already cancelled context the answer is the cancellation, although the wait for a
  // token would also exceed the bound.
  auto [gone, leave] = util::WithCancel(util::Context::Background());
  leave();
  EXPECT_EQ(ErrOf(c->ChainID(gone)), util::ErrCanceled);
}

TEST(RateLimitedClient, SubscriptionDoesNotWaitForAnEmptyBucket) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(1));
  // At one request per minute the bucket holds a single token, and the next one is due after 60 s.
  ASSERT_TRUE(c->ChainID(util::Context::Background()));  // the only token for a minute
  // Should the subscription wrongly ask for a token, this deadline makes the test fail quickly
  // instead of waiting out the minute.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 2s);
  const auto start = Clock::now();
  auto sub = c->SubscribeFilterLogs(ctx, {}, std::make_shared<util::Channel<eth::Log>>());
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_LT(Seconds(Clock::now() - start), 0.5);
  (*sub)->Unsubscribe();
  cancel();
}

TEST(RateLimitedClient, BudgetBelowOneRefusesThrottledCalls) {
  // Zero and negative budgets are treated alike: a budget is set but can never give a token, so
  // the call is refused instead of waiting forever.
  for (int64_t rpm : {0, -5}) {
    auto chain = std::make_shared<CountingChain>();
    auto c = MakeClient(chain, Rpm(rpm));
    auto r = c->ChainID(util::Context::Background());
    ASSERT_FALSE(r) << rpm;
    EXPECT_EQ(r.error(), ErrNoRequestBudget);
    EXPECT_TRUE(c->PeerCount(util::Context::Background())) << "pass-through calls still work";
    // The one counted call is PeerCount; the refused ChainID never got to the node.
    EXPECT_EQ(chain->Calls(), 1);
  }
}

TEST(RateLimitedClient, NodeErrorsComeBackUnchanged) {
  auto chain = std::make_shared<CountingChain>();
  // Set before the client exists, so no call can read the flag while it changes. The budget of 60
  // covers all the throttled operations, which leaves the node as the only source of errors.
  chain->fail = true;
  auto c = MakeClient(chain, Rpm(60));
  for (const auto& [name, op] : ThrottledOps())
    EXPECT_EQ(op(*c, util::Context::Background()), kNodeFailure) << name;
  for (const auto& [name, op] : UnthrottledOps())
    EXPECT_EQ(op(*c, util::Context::Background()), kNodeFailure) << name;
}

TEST(RateLimitedClient, ConcurrentCallersShareOneBudget) {
  // 6000 per minute: a burst of 6000, then one token every 10 ms.
  auto chain = std::make_shared<CountingChain>();
  // With 4 x 1515 = 6060 calls against 6000 tokens, the last 60 depend on refills at 100 per
  // second, hence about 0.6 s at the least.
  auto c = MakeClient(chain, Rpm(6000));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1515;  // 60 calls beyond the burst: at least 0.6 s of waiting
  std::atomic<int> failures{0};
  std::atomic<int> cancelled{0};
  auto [stopCtx, stop] = util::WithCancel(util::Context::Background());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing by reference is sound because these threads are joined before the locals they use
    // go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        if (!c->NonceAt(util::Context::Background(), {}, std::nullopt)) ++failures;
    });
  }
  // Waiters that give up while waiting (their tokens go back) must not disturb the others.
  threads.emplace_back([&, stopped = stopCtx] {
    // Each round gives up after 3 ms while tokens come every 10 ms, so once the burst is used up
    // many of these calls end while waiting. Rounds that do get a token reach the node as well.
    while (!stopped.Done()) {
      auto [ctx, cancel] = util::WithCancel(stopped);
      std::thread canceller([giveUp = cancel] {
        std::this_thread::sleep_for(3ms);
        giveUp();
      });
      if (ErrOf(c->BlockNumber(ctx)) == util::ErrCanceled) ++cancelled;
      canceller.join();
    }
  });
  // Joins only the four counting threads. The thread that gives up repeatedly is last in the
  // vector and runs until stop is called, so joining it here would block forever.
  for (size_t t = 0; t < kThreads; ++t) threads[t].join();
  // Read before the last thread is stopped, so its shutdown does not add to the measured time.
  const double took = Seconds(Clock::now() - start);
  stop();
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
  // A lower bound, not an exact count, because successful BlockNumber calls from the extra thread
  // are counted too.
  EXPECT_GE(chain->Calls(), kThreads * kPerThread);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 60.0);
}

TEST(RateLimitedClient, ConfigIsCopiedInAndOut) {
  Config cfg = Rpm(60);
  auto c = MakeClient(std::make_shared<CountingChain>(), cfg);
  // Changes the caller's record after the client was built; the client must keep reporting 60.
  cfg.WithRequestPerMinutes(1);
  EXPECT_EQ(c->Config().RequestPerMinutes(), 60);
  Config out = c->Config();
  out.WithRequestPerMinutes(5);
  EXPECT_EQ(c->Config().RequestPerMinutes(), 60);
  // The getter's optional is a copy as well, so writing through it must not reach the client's
  // configuration.
  auto rpm = c->Config().RequestPerMinutes();
  *rpm = 7;
  EXPECT_EQ(c->Config().RequestPerMinutes(), 60);

  // The bucket follows the configuration given at construction, not later edits.
  Drain(*c, 60);
  // The bucket is empty with the next token about 1 s away, so a 300 ms deadline is refused. This
  // confirms that the budget is still the original 60.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 300ms);
  EXPECT_TRUE(ErrOf(c->ChainID(ctx)).Is(ErrWaitExceedsDeadline));
  cancel();

  // Both a null pointer and an empty optional clone to a configuration without a budget, which is
  // the unlimited case.
  EXPECT_FALSE(CloneConfig(nullptr).RequestPerMinutes().has_value());
  EXPECT_FALSE(CloneConfig(std::optional<Config>{}).RequestPerMinutes().has_value());
  Config chained = DefaultConfig();
  EXPECT_EQ(&chained.WithRequestPerMinutes(3), &chained) << "With... returns the same record";
  Config clone = chained.Clone();
  chained.WithRequestPerMinutes(4);
  // The clone keeps 3 although its source has since been set to 4, so the two share no state.
  EXPECT_EQ(clone.RequestPerMinutes(), 3);
  EXPECT_FALSE(chained.Validate());
}

TEST(RateLimitedClient, ClientWithoutChainClientIsNotReady) {
  // Construction accepts a missing chain client; the problem is reported later, by Validate and by
  // each operation.
  auto made = New(nullptr, Rpm(60));
  ASSERT_TRUE(made) << "New never fails";
  // The first dereference opens the Result, the second the shared pointer. The reference stays
  // valid as long as made does.
  auto& c = **made;
  const util::Error e = c.Validate();
  EXPECT_TRUE(e.Is(ErrClientNotReady));
  EXPECT_EQ(e.Text(), "Client not ready");
  // Operations report the same instead of crashing.
  for (const auto& ops : {ThrottledOps(), UnthrottledOps()})
    for (const auto& [name, op] : ops)
      EXPECT_TRUE(op(c, util::Context::Background()).Is(ErrClientNotReady)) << name;
  // Close must also cope with having no chain client behind it.
  c.Close();

  // The opposite case: with a chain client present, Validate returns an empty error even without a
  // configuration.
  EXPECT_FALSE(MakeClient(std::make_shared<CountingChain>(), std::nullopt)->Validate());
}

TEST(RateLimitedClient, AsyncOperationsPackTheirResults) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(60));
  const auto bg = util::Context::Background();

  BalanceAtRes at = c->BalanceAtAsync(bg, {}, 5).Await();
  ASSERT_FALSE(at.Err);
  EXPECT_EQ(at.Balance, eth::BigInt(5));
  BalanceAtRes latest = c->BalanceAtLatestAsync(bg, {}).Await();
  EXPECT_EQ(latest.Balance, eth::BigInt(-1)) << "latest is asked as an absent block number";
  // The fallback of 0 differs from the expected -1, so a failed call shows up as a mismatch.
  EXPECT_EQ(c->BalanceAtLatest(bg, {}).value_or(0), eth::BigInt(-1));

  EstimateGasRes gas = c->EstimateGasAsync(bg, {}).Await();
  EXPECT_FALSE(gas.Err);
  EXPECT_EQ(gas.Gas, 21000u);
  EXPECT_FALSE(c->SendTransactionAsync(bg, {}).Await());

  // Transactor options and a transaction make the call message.
  TransactOpts opts;
  opts.From = *eth::Address::FromHex("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  opts.GasFeeCap = eth::U256(100);
  opts.GasTipCap = eth::U256(2);
  opts.GasPrice = eth::U256(9);  // not part of an estimate
  eth::LegacyTx tx;
  tx.to = *eth::Address::FromHex("0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  tx.value = 12345;
  tx.data = {1, 2, 3};
  // Gas and gas price get non-zero values on purpose: the checks below that the message carries
  // neither would prove nothing if they were unset here.
  tx.gas = 99;
  tx.gasPrice = 7;
  ASSERT_FALSE(c->EstimateGasWithTransactOptAsync(bg, opts, tx).Await().Err);
  // Read after Await has returned, so the message stored is the one from this call.
  eth::CallMsg msg = chain->LastCallMsg();
  EXPECT_EQ(msg.from, opts.From);
  EXPECT_EQ(msg.to, tx.to);
  EXPECT_EQ(msg.data, tx.data);
  EXPECT_EQ(msg.value, eth::U256(12345));
  EXPECT_EQ(msg.gasFeeCap, eth::U256(100));
  EXPECT_EQ(msg.gasTipCap, eth::U256(2));
  EXPECT_FALSE(msg.gas.has_value());
  EXPECT_FALSE(msg.gasPrice.has_value());
  // The message must carry an absent recipient, not a zero address, which would be an ordinary
  // call to that address.
  tx.to.reset();  // contract creation: no recipient
  ASSERT_FALSE(c->EstimateGasWithTransactOptAsync(bg, opts, tx).Await().Err);
  EXPECT_FALSE(chain->LastCallMsg().to.has_value());

  // Failures land in Err, and the wait for the bucket happens on the worker.
  auto [cancelled, cancel] = util::WithCancel(bg);
  cancel();
  const int before = chain->Calls();
  // On failure only Err is filled and the balance stays empty, so a caller must check Err before
  // reading the value.
  BalanceAtRes failed = c->BalanceAtAsync(cancelled, {}, std::nullopt).Await();
  EXPECT_EQ(failed.Err, util::ErrCanceled);
  EXPECT_FALSE(failed.Balance.has_value());
  EXPECT_EQ(c->EstimateGasAsync(cancelled, {}).Await().Err, util::ErrCanceled);
  EXPECT_EQ(c->SendTransactionAsync(cancelled, {}).Await(), util::ErrCanceled);
  EXPECT_EQ(chain->Calls(), before);
}

TEST(RateLimitedClient, AsyncTaskKeepsItsClientAlive) {
  auto chain = std::make_shared<CountingChain>();
  auto c = MakeClient(chain, Rpm(1));
  // Spends the only token, so the asynchronous call below has to wait.
  ASSERT_TRUE(c->ChainID(util::Context::Background()));
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  auto task = c->EstimateGasAsync(ctx, {});  // waits about a minute for a token
  // Drops the test's only reference while the task is still pending. If the task did not hold its
  // own, its worker would go on using a destroyed client.
  c.reset();
  // Ends the wait early; without it Await would block for about a minute until the next token.
  cancel();
  EXPECT_EQ(task.Await().Err, util::ErrCanceled);
}

}  // namespace
