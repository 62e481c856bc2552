#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"
#include "monitoring/monitoring.hpp"
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "eth/rpc/client.hpp"
#include "ethClientWithRateLimit/rateLimiter.hpp"
#include "support/test_database.hpp"
#include "support/trackerFixture.hpp"

namespace {

using namespace trackerfixture;
using chainfixture::LoggedContext;
using depositListener::dataModel::DepositEvent;

TEST(Config, DefaultsAndOperations) {
  auto c = dto::DefaultConfig();
  EXPECT_FALSE(c.EthEventOn());
  EXPECT_FALSE(c.BlockNumberOn());
  EXPECT_FALSE(c.DepositCounterOn());
  EXPECT_FALSE(c.SyncedBlockNum());
  EXPECT_FALSE(c.SyncedDepositId());
  EXPECT_EQ(c.MaxBlocksPerSync(), 100);
  EXPECT_EQ(c.SyncDepositCounterTimeInterval(), 10s);
  EXPECT_EQ(c.RestartListenRetryInterval(), 60s);
  EXPECT_EQ(c.SyncBlockNumTimeInterval(), 10s);
  EXPECT_EQ(c.ScanProgressInterval(), 5s);
  EXPECT_EQ(c.ReorgDepth(), 128u);
  EXPECT_EQ(c.SyncedBlockHash(), "");
  EXPECT_FALSE(c.Stored());

  eth::BigInt n = 41;
  auto common = dto::CommonConfig(n);
  n = 7;  // the configuration keeps its own copy
  EXPECT_TRUE(common.EthEventOn());
  EXPECT_TRUE(common.BlockNumberOn());
  EXPECT_FALSE(common.DepositCounterOn());
  EXPECT_EQ(common.SyncedBlockNum(), eth::BigInt(41));

  auto clone = common.Clone();
  common.WithSyncedBlockNumber(99);
  EXPECT_EQ(clone.SyncedBlockNum(), eth::BigInt(41));
  EXPECT_FALSE(dto::CloneConfig(nullptr).EthEventOn());
}

// The width of the block road's log queries, driven through a script of query outcomes.
TEST(ScanWindow, NarrowsToOneBlockAndGrowsBack) {
  struct Step {
    char outcome;     // 'f': a query failed, 's': one succeeded
    uint64_t blocks;  // the blocks it spanned
    bool changed;
    uint64_t width;
  };
  struct Case {
    const char* name;
    uint64_t max;
    std::vector<Step> steps;
  };
  auto successes = [](size_t n, uint64_t blocks, uint64_t width) {
    std::vector<Step> out(n, Step{'s', blocks, false, width});
    return out;
  };
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"halves down to one block",
       100,
       {{'f', 100, true, 50},
        {'f', 50, true, 25},
        {'f', 25, true, 12},
        {'f', 12, true, 6},
        {'f', 6, true, 3},
        {'f', 3, true, 1},
        {'f', 1, false, 1},
        {'f', 1, false, 1}}},
      {"a window cut short by the head halves from its own size", 100, {{'f', 30, true, 15}}},
      {"zero counts as one block", 0, {{'f', 1, false, 1}, {'s', 1, false, 1}}},
      {"grows back after a run of full windows, up to the maximum", 100,
       join({{{'f', 100, true, 50}},
             successes(7, 50, 50),
             {{'s', 10, false, 50}},  // short: does not count
             {{'s', 50, true, 100}},
             successes(20, 100, 100)})},
      {"a success at an odd maximum caps the doubling", 7,
       join({{{'f', 7, true, 3}},
             successes(7, 3, 3),
             {{'s', 3, true, 6}},
             successes(7, 6, 6),
             {{'s', 6, true, 7}}})},
      {"a failed widening waits twice as long before the next", 12,
       join({{{'f', 12, true, 6}},
             successes(7, 6, 6),
             {{'s', 6, true, 12}},
             {{'f', 12, true, 6}},
             successes(15, 6, 6),
             {{'s', 6, true, 12}},
             {{'s', 12, false, 12}}})},
      {"a widening that holds brings the wait back to its start", 24,
       join({{{'f', 24, true, 12}},
             {{'f', 12, true, 6}},
             successes(7, 6, 6),
             {{'s', 6, true, 12}},
             {{'f', 12, true, 6}},
             successes(15, 6, 6),
             {{'s', 6, true, 12}},
             successes(7, 12, 12),
             {{'s', 12, true, 24}}})},
  };
  for (const auto& c : cases) {
    dto::ScanWindow w(c.max);
    EXPECT_EQ(w.Width(), std::max<uint64_t>(c.max, 1)) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      const bool changed = st.outcome == 'f' ? w.Narrow(st.blocks) : w.Succeeded(st.blocks);
      ASSERT_EQ(changed, st.changed) << c.name << ", step " << i;
      ASSERT_EQ(w.Width(), st.width) << c.name << ", step " << i;
    }
  }
}

// Ends a tracker's roads before the tracker goes, also when an assertion leaves early.
struct StopOnExit {
  util::CancelFunc stop;
  ~StopOnExit() { stop(); }
};

class Tracker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new Node(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static inline Node* node_ = nullptr;
};

TEST_F(Tracker, ConstructionTakesStartingPoints) {
  auto [bank, op] = node_->NewBank();
  auto plain = dto::New(op, dto::DefaultConfig());
  EXPECT_EQ(plain->SyncedBlockNumber(), -1);
  EXPECT_EQ(plain->SyncedDepositId(), -1);
  EXPECT_EQ(plain->TopDepositId(), 0);
  EXPECT_EQ(plain->ContractAddressText(), bank.Hex());

  auto cfg = dto::CommonConfig(12);
  cfg.WithSyncedDepositId(3);
  auto t = dto::New(op, cfg);
  EXPECT_EQ(t->SyncedBlockNumber(), 12);
  EXPECT_EQ(t->SyncedDepositId(), 3);
}

TEST_F(Tracker, ConversionAndTopDepositId) {
  auto [bank, op] = node_->NewBank();
  auto t = dto::New(op, dto::DefaultConfig());
  auto [ctx, log] = LoggedContext();
  ASSERT_FALSE(t->SyncTopDepositId(ctx));
  EXPECT_EQ(t->TopDepositId(), -1);  // no deposit yet
  node_->chain.DepositNative(bank, 1, "alice", 5);
  node_->chain.DepositNative(bank, 1, "bob", 6);
  ASSERT_FALSE(t->SyncTopDepositId(ctx));
  EXPECT_EQ(t->TopDepositId(), 1);

  bo::DepositRecord rec{std::string(testsupport::kDevAddresses[1]), "u",
                        "0x0000000000000000000000000000000000000000", std::nullopt};
  DepositEvent e = t->depositRecordToCommonTypeEvent(rec);
  EXPECT_EQ(e.Currency, depositListener::dataModel::CurrencyType_Native);
  EXPECT_EQ(e.ContractAddr, "");
  EXPECT_EQ(e.To, bank.Hex());
  EXPECT_EQ(e.Value, "<nil>");
  EXPECT_EQ(e.BlockNumber, 0);
  EXPECT_EQ(e.TxHash, "");
  rec.ContractAddress = bank.Hex();
  rec.Amount = 77;
  e = t->depositRecordToCommonTypeEvent(rec);
  EXPECT_EQ(e.Currency, depositListener::dataModel::CurrencyType_ERC20);
  EXPECT_EQ(e.ContractAddr, bank.Hex());
  EXPECT_EQ(e.Value, "77");
}

TEST_F(Tracker, DefaultConfigStartsNoRoad) {
  auto [bank, op] = node_->NewBank();
  auto t = dto::New(op, Fast());
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  node_->chain.DepositNative(bank, 1, "alice", 5);
  EXPECT_FALSE(RecvFor(*q->Events, 600ms).has_value());
  cancel();
  t->Wait();
  // No road, and nothing between the roads and the queue either: no thread at all.
  EXPECT_FALSE(log->Has("INFO : start sync with block number"));
  EXPECT_FALSE(log->Has("INFO : start listen with eth event"));
  EXPECT_FALSE(log->Has("INFO : start sync with deposit counter"));
  EXPECT_FALSE(log->Has("WARN : ctx.Done()"));
}

// The subscription and the block scan both find a deposit: it arrives twice with one hash.
// The block road starts after the configured block.
TEST_F(Tracker, EventAndBlockRoadsBothDeliver) {
  auto [bank, op] = node_->NewBank();
  const auto before = node_->chain.DepositNative(bank, 1, "early", 3);
  auto t = dto::New(op, Fast(dto::CommonConfig(before.blockNumber)));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  const auto m = node_->chain.DepositNative(bank, 1, "alice", 5);

  std::vector<DepositEvent> got;
  while (got.size() < 2) {
    auto e = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(e.has_value()) << "only " << got.size() << " events";
    got.push_back(*e);
  }
  for (const auto& e : got) {
    EXPECT_EQ(e.TxHash, m.txHash.Hex());  // never the deposit before the starting block
    EXPECT_EQ(e.BlockNumber, static_cast<int64_t>(m.blockNumber));
    EXPECT_EQ(e.UID, "alice");
    EXPECT_EQ(e.Value, "5");
    EXPECT_EQ(e.To, bank.Hex());
    EXPECT_EQ(e.From, testsupport::kDevAddresses[1]);
  }
  // The block road has moved past the deposit.
  for (int i = 0; i < 50 && t->SyncedBlockNumber() < m.blockNumber; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(t->SyncedBlockNumber(), m.blockNumber);
  EXPECT_FALSE(RecvFor(*q->Events, 500ms).has_value());  // no third copy
  cancel();
  t->Wait();
  EXPECT_TRUE(log->Has("INFO : start listen with eth event"));
  EXPECT_TRUE(log->Has("INFO : start sync with block number"));
  EXPECT_GE(log->Count("INFO : got 1 events"), 1u);
}

// Passes follow the node's new heads: with a long interval, a deposit that gets its
// confirmations is recorded as the blocks come, not an interval later; a node refusing new
// heads leaves the interval (first pass at once).
class NoHeadsTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;

 protected:
  util::Result<util::Stream<eth::Header>> SubscribeNewHeads(const util::Context&) const override {
    return util::Fail(util::NewError("no new heads here"));
  }
};

TEST_F(Tracker, ConfirmedDepositIsFoundOnTheNextHead) {
  struct Case {
    const char* name;
    bool heads;
  };
  for (const Case c : {Case{"new heads", true}, Case{"no new heads", false}}) {
    auto [bank, op] = node_->NewBank();
    const auto before = node_->chain.DepositNative(bank, 1, "early", 3);
    auto cfg = dto::CommonConfig(before.blockNumber - 1)
                   .WithConfirmations(2)
                   .WithSyncBlockNumTimeInterval(60s)
                   .WithRestartListenRetryInterval(1s);
    std::shared_ptr<dto::Operator> t =
        c.heads ? dto::New(op, cfg) : std::make_shared<NoHeadsTracker>(op, cfg);
    // Already confirmed at the start: the first pass finds it at once.
    node_->chain.Mine(2);
    auto [base, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(base);
    const StopOnExit stopOnExit{cancel};
    auto q = t->Listen(ctx);
    ASSERT_TRUE(q.has_value()) << c.name;
    auto first = RecvFor(*q->Events, 15000ms);
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_EQ(first->TxHash, before.txHash.Hex()) << c.name;
    if (!c.heads) {
      const std::string refused =
          "WARN : new heads subscription not made, passes every interval until it is: ";
      for (int i = 0; i < 100 && log->Count(refused) == 0; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_GE(log->Count(refused), 1u) << c.name;
      cancel();
      t->Wait();
      continue;
    }
    // Found live but not confirmed: nothing until two blocks are on top of it.
    const auto m = node_->chain.DepositNative(bank, 1, "alice", 5);
    EXPECT_FALSE(RecvFor(*q->Events, 300ms).has_value()) << c.name;
    node_->chain.Mine(2);
    auto e = RecvFor(*q->Events, 15000ms);
    ASSERT_TRUE(e.has_value()) << c.name << ": not found well within the 60 s interval";
    EXPECT_EQ(e->TxHash, m.txHash.Hex()) << c.name;
    cancel();
    t->Wait();
  }
}

// A node that never answers the new heads request (its answer lost, or held back until the
// connection carries something else) delays no pass: the scan still runs every interval.
class SilentHeadsTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;

 protected:
  util::Result<util::Stream<eth::Header>> SubscribeNewHeads(
      const util::Context& ctx) const override {
    ctx.Wait();
    return util::Fail(ctx.Err());
  }
};

TEST_F(Tracker, UnansweredNewHeadsRequestDelaysNoPass) {
  auto [bank, op] = node_->NewBank();
  const uint64_t from = node_->chain.BlockNumber();
  auto cfg = dto::DefaultConfig();
  cfg.WithBlockNumber().WithSyncedBlockNumber(from).WithSyncBlockNumTimeInterval(1s);
  auto t = std::make_shared<SilentHeadsTracker>(op, cfg);
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  // Made once the first pass has run and the tracker waits on its request.
  for (int i = 0; i < 100 && !log->Has("INFO : current block number"); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  const auto m = node_->chain.DepositNative(bank, 1, "alice", 5);
  auto e = RecvFor(*q->Events, 5000ms);
  ASSERT_TRUE(e.has_value()) << "no pass within five intervals";
  EXPECT_EQ(e->TxHash, m.txHash.Hex());
  cancel();
  t->Wait();
}

TEST_F(Tracker, BlockRoadWithoutStartScansFromZero) {
  auto [bank, op] = node_->NewBank();
  const auto m = node_->chain.DepositNative(bank, 2, "carol", 9);
  auto t = dto::New(op, Fast(dto::DefaultConfig().WithBlockNumber()));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  auto e = RecvFor(*q->Events, 5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->TxHash, m.txHash.Hex());
  EXPECT_TRUE(log->Has("INFO : current block number: 0, top block number: " +
                       std::to_string(node_->chain.BlockNumber())) ||
              log->Count("INFO : current block number: 0,") == 1u);
  cancel();
  t->Wait();
}

// A pass over many windows reports how far it is (done, total, left, rate), never more often
// than its interval allows; the last window ends the pass and needs no line.
TEST_F(Tracker, LongScanReportsProgressAtMostOncePerInterval) {
  struct Case {
    std::chrono::milliseconds interval;
    size_t lines;
  };
  for (const Case c : {Case{0ms, 5}, Case{1h, 0}}) {
    SCOPED_TRACE(c.interval.count());
    auto [bank, op] = node_->NewBank();
    const uint64_t from = node_->chain.BlockNumber();
    node_->chain.Cast({"rpc", "anvil_mine", "60"});
    auto t = dto::New(op, Fast(dto::DefaultConfig()
                                   .WithBlockNumber()
                                   .WithSyncedBlockNumber(from)
                                   .WithMaxBlocksPerSync(10)  // ten blocks a window
                                   .WithScanProgressInterval(c.interval)));
    auto [base, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(base);
    auto q = t->Listen(ctx);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < 100 && t->SyncedBlockNumber() < from + 60; ++i)
      std::this_thread::sleep_for(50ms);
    cancel();
    t->Wait();
    ASSERT_EQ(t->SyncedBlockNumber(), eth::BigInt(from + 60));
    EXPECT_EQ(log->Count("INFO : scan progress: "), c.lines);
    if (c.lines) {
      EXPECT_EQ(log->Count("INFO : scan progress: 10 of 60 blocks done, 50 left, "), 1u);
      EXPECT_EQ(log->Count("INFO : scan progress: 50 of 60 blocks done, 10 left, "), 1u);
    }
  }
}

// The counter road reads exactly the new records, stops at a failing read and keeps what it
// handed on.
TEST_F(Tracker, CounterRoadStopsAtFailingRead) {
  auto [bank, op] = node_->NewBank();
  auto t = std::make_shared<ScriptedTracker>(
      op, Fast(dto::DefaultConfig().WithDepositCounter().WithSyncedDepositId(2)));
  t->counter = 5;
  t->failRecordAt = eth::BigInt(4);
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(t->TopDepositId(), 4);
  auto e = RecvFor(*q->Events, 3000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->UID, "user-3");
  EXPECT_EQ(e->Value, "30");
  EXPECT_EQ(e->BlockNumber, 0);
  EXPECT_EQ(e->TxHash, "");
  auto err = RecvFor(*q->Errs, 3000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(dto::ErrSyncDepositIdFailed));
  EXPECT_TRUE(err->Is(ScriptedTracker::ErrScripted));
  for (int i = 0; i < 50 && t->SyncedDepositId() != 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t->SyncedDepositId(), 3);
  // The next pass tries 4 again, never 3.
  auto again = RecvFor(*q->Errs, 3000ms);
  ASSERT_TRUE(again.has_value());
  cancel();
  t->Wait();
  EXPECT_EQ(log->Count("INFO : getting deposit id: 3"), 1u);
  EXPECT_GE(log->Count("INFO : getting deposit id: 4"), 2u);
  EXPECT_TRUE(log->Has("INFO : update current synced deposit id to: 3"));
}

TEST_F(Tracker, CounterRoadReadsRealRecords) {
  auto [bank, op] = node_->NewBank();
  node_->chain.DepositNative(bank, 1, "a", 1);
  node_->chain.DepositNative(bank, 2, "b", 2);
  auto t = dto::New(op, Fast(dto::DefaultConfig().WithDepositCounter()));
  auto [ctx, cancel] = util::WithCancel(LoggedContext().first);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    auto e = RecvFor(*q->Events, 3000ms);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->TxHash, "");
    uids.insert(e->UID);
  }
  EXPECT_EQ(uids, (std::set<std::string>{"a", "b"}));
  cancel();
  t->Wait();
  EXPECT_EQ(t->SyncedDepositId(), 1);
}

TEST_F(Tracker, ListenFailsWhenFirstCounterRefreshFails) {
  auto [bank, op] = node_->NewBank();
  auto t = std::make_shared<ScriptedTracker>(op, Fast(dto::DefaultConfig().WithDepositCounter()));
  t->failCounterFrom = 1;
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Is(dto::ErrSyncDepositIdFailed));
  cancel();
  t->Wait();
}

// Ending the context stops every task even when nobody reads the queues.
TEST_F(Tracker, CancellationWithUnreadQueues) {
  auto [bank, op] = node_->NewBank();
  node_->chain.DepositNative(bank, 1, "a", 1);
  auto t = std::make_shared<ScriptedTracker>(op, Fast(dto::CommonConfig(0).WithDepositCounter()));
  t->counter = 3;
  t->failRecordAt = eth::BigInt(2);
  auto [ctx, cancel] = util::WithCancel(LoggedContext().first);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  node_->chain.DepositNative(bank, 1, "b", 2);
  std::this_thread::sleep_for(700ms);  // every road is now waiting on a hand-over
  cancel();
  EXPECT_TRUE(EndsWithin([&] { t->Wait(); }, 5000ms));
}

// The node goes away: the subscription error and the failing block reads reach errChan, the
// subscription is restarted one retry interval later, and once the node is back the
// subscription comes up again.
// A node that swallows one answer of the block road: the pass ends at its own bound, the
// time-out is reported on the error queue like any node error, and the next pass delivers.
class SwallowingTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  mutable std::atomic<int> calls{0};

 protected:
  util::Result<uint64_t> ReadBlockNumber(const util::Context& ctx) const override {
    if (calls++ == 0) {
      ctx.Wait();  // no answer: only the context ends the wait
      return util::Fail(ctx.Err());
    }
    return dto::Operator::ReadBlockNumber(ctx);
  }
};

TEST_F(Tracker, BlockRoadSurvivesASwallowedAnswer) {
  auto [bank, op] = node_->NewBank();
  const auto m = node_->chain.DepositNative(bank, 2, "dave", 11);
  auto t = std::make_shared<SwallowingTracker>(
      op, Fast(dto::DefaultConfig().WithBlockNumber().WithSyncPassTimeout(500ms)));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  auto err = RecvFor(*q->Errs, 5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(dto::ErrSyncPassTimedOut)) << err->Text();
  EXPECT_EQ(err->Text(), "sync pass timed out\ncontext deadline exceeded");
  auto e = RecvFor(*q->Events, 5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->TxHash, m.txHash.Hex());
  EXPECT_GE(t->calls.load(), 2);
  cancel();
  t->Wait();
}

// A node that refuses any log query over kCap blocks, as providers that cap the block range
// do, and records the blocks of every query it answers.
class CappedTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  static constexpr uint64_t kCap = 10;
  inline static const util::Error ErrCapped =
      util::NewError("query exceeds the limit of 10 blocks per request");
  std::vector<std::pair<uint64_t, uint64_t>> Answered() const {
    std::lock_guard g(mu_);
    return answered_;
  }
  mutable std::atomic<int> refused{0};

 protected:
  util::Result<std::vector<bo::DepositEventRes>> ReadDepositEvents(const util::Context& ctx,
                                                                   uint64_t from,
                                                                   uint64_t to) const override {
    if (to - from + 1 > kCap) {
      ++refused;
      return util::Fail(ErrCapped);
    }
    auto r = dto::Operator::ReadDepositEvents(ctx, from, to);
    std::lock_guard g(mu_);
    if (r) answered_.emplace_back(from, to);
    return r;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint64_t, uint64_t>> answered_;
};

// Fifty blocks with deposits caught up at the default width of 100 through that node: the
// window narrows until the node answers, every deposit is found, the progress reaches the head
// and every block is in exactly one answered query.
TEST_F(Tracker, BlockRoadNarrowsAWindowTheNodeRefuses) {
  auto [bank, op] = node_->NewBank();
  const uint64_t start = node_->chain.BlockNumber();
  // Each deposit is mined into a block of its own as it arrives; nothing waits for receipts.
  std::set<std::string> deposited;
  for (int i = 0; i < 50; ++i) {
    const std::vector<eth::abi::Value> args{std::string("u" + std::to_string(i))};
    const auto data = chainfixture::BankingABI().Pack("depositWithGasToken", args).value();
    std::string hash = node_->chain.Cast({"send", "--async", "--private-key",
                                          std::string(testsupport::kDevKeys[1]), "--value", "1",
                                          bank.Hex(), eth::HexEncode0x(data)});
    while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
    deposited.insert(eth::Hash::FromHex(hash).value().Hex());
  }
  const uint64_t head = start + 50;
  for (int i = 0; i < 100 && node_->chain.BlockNumber() < head; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(node_->chain.BlockNumber(), head);
  auto t = std::make_shared<CappedTracker>(op, Fast(dto::DefaultConfig()
                                                        .WithBlockNumber()
                                                        .WithSyncedBlockNumber(start)
                                                        .WithScanProgressInterval(0ms)));
  ASSERT_EQ(t->GetConfig().MaxBlocksPerSync(), 100);
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> found;
  while (found.size() < deposited.size()) {
    auto e = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(e.has_value()) << "found " << found.size() << " of 50 deposits";
    found.insert(e->TxHash);
  }
  for (int i = 0; i < 100 && t->SyncedBlockNumber() < head; ++i) std::this_thread::sleep_for(50ms);
  cancel();
  t->Wait();
  EXPECT_EQ(found, deposited);
  EXPECT_EQ(t->SyncedBlockNumber(), eth::BigInt(head));
  uint64_t next = start + 1;
  for (const auto& [from, to] : t->Answered()) {
    EXPECT_EQ(from, next) << "a block queried twice or skipped";
    EXPECT_LE(to - from + 1, CappedTracker::kCap);
    next = to + 1;
  }
  EXPECT_EQ(next, head + 1);
  // 50 (cut short by the head), 25, 12 refused; one line per narrowing; nothing reported.
  EXPECT_EQ(t->refused.load(), 3);
  EXPECT_EQ(log->Count("WARN : scan window narrowed to "), 3u);
  for (const auto& [width, from, to] : {std::tuple{25, 1u, 50u}, {12, 1, 25}, {6, 1, 12}})
    EXPECT_EQ(log->Count(fmt::format("WARN : scan window narrowed to {} blocks, blocks {} to {} "
                                     "failed: query exceeds the limit of 10 blocks per request",
                                     width, start + from, start + to)),
              1u);
  EXPECT_EQ(log->Count("ERROR: DepositEventInBlockNumberInterval error:"), 0u);
  EXPECT_EQ(log->Count("INFO : scan progress: 48 of 50 blocks done, 2 left, "), 1u);
}

// A node behind a load balancer: the head comes from a backend ahead, while the log queries
// and block reads are answered by one that has seen blocks up to `seen` only: past it, logs
// are missing and blocks are not found. Log queries that reach block `failFrom` fail.
class LaggingTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  std::atomic<uint64_t> seen{kNever};
  std::atomic<uint64_t> failFrom{kNever};
  inline static const util::Error ErrQuery = util::NewError("log query failed");

  std::string ChainHash(uint64_t number) const {
    return dto::Operator::ReadBlockHash(util::Context::Background(), number).value();
  }

 protected:
  util::Result<std::vector<bo::DepositEventRes>> ReadDepositEvents(const util::Context& ctx,
                                                                   uint64_t from,
                                                                   uint64_t to) const override {
    if (to >= failFrom) return util::Fail(ErrQuery);
    const uint64_t upTo = seen;
    if (from > upTo) return std::vector<bo::DepositEventRes>{};
    return dto::Operator::ReadDepositEvents(ctx, from, std::min(to, upTo));
  }
  util::Result<std::string> ReadBlockHash(const util::Context& ctx,
                                          uint64_t number) const override {
    if (number > seen)
      return util::Fail(util::WrapError("header not found", ethClientWithRateLimit::ErrNotFound));
    return dto::Operator::ReadBlockHash(ctx, number);
  }
};

// Progress never moves past the blocks the answering node has seen, so no deposit in them is
// passed over; and every synced number keeps its block's hash, also when a pass ends early.
TEST_F(Tracker, LaggingNodeMovesNoProgressPastWhatItAnswered) {
  auto [bank, op] = node_->NewBank();
  const uint64_t start = node_->chain.BlockNumber();
  std::set<std::string> deposited;
  for (int i = 0; i < 3; ++i)
    deposited.insert(node_->chain.DepositNative(bank, 1, "u" + std::to_string(i), 5).txHash.Hex());
  ASSERT_EQ(node_->chain.BlockNumber(), start + 3);
  auto t = std::make_shared<LaggingTracker>(
      op,
      Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(start).WithMaxBlocksPerSync(
          2)));
  t->seen = start;
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  // Sampled all along: the synced number, read before the node's view that only grows.
  std::atomic<bool> watching{true};
  std::atomic<uint64_t> overtaken{0};
  util::Thread watcher("test-watch", [&] {
    while (watching) {
      const auto synced = t->SyncedBlockNumber();
      const uint64_t seen = t->seen;
      if (synced > seen) overtaken = static_cast<uint64_t>(synced);
      std::this_thread::sleep_for(2ms);
    }
  });
  // Stopped before it is joined, also when an assertion leaves early.
  struct StopWatching {
    std::atomic<bool>& on;
    ~StopWatching() { on = false; }
  } stopWatching{watching};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());

  // Behind by three blocks: several passes, nothing found, nothing moves.
  EXPECT_FALSE(RecvFor(*q->Events, 1500ms).has_value());
  EXPECT_EQ(t->SyncedBlockNumber(), eth::BigInt(start));
  EXPECT_TRUE(
      log->Has(fmt::format("INFO : block {} not on the node yet, the pass ends there", start + 3)));

  // Caught up, but the query of the last window fails: the first window's two deposits are
  // found and the pass that ends at the failure keeps that window's hash.
  t->failFrom = start + 3;
  t->seen = LaggingTracker::kNever;
  std::set<std::string> found;
  while (found.size() < 2) {
    auto e = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(e.has_value()) << "found " << found.size() << " deposits";
    found.insert(e->TxHash);
  }
  auto err = RecvFor(*q->Errs, 5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(LaggingTracker::ErrQuery)) << err->Text();
  auto synced = t->SyncedBlock();
  EXPECT_EQ(synced.Number, eth::BigInt(start + 2));
  EXPECT_EQ(synced.Hash, t->ChainHash(start + 2));

  t->failFrom = LaggingTracker::kNever;
  (void)RecvFor(*q->Errs, 300ms);  // a pass may have failed once more meanwhile
  while (found.size() < 3) {
    auto e = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(e.has_value()) << "found " << found.size() << " deposits";
    found.insert(e->TxHash);
  }
  for (int i = 0; i < 100 && t->SyncedBlockNumber() < start + 3; ++i)
    std::this_thread::sleep_for(20ms);
  synced = t->SyncedBlock();
  EXPECT_EQ(synced.Number, eth::BigInt(start + 3));
  EXPECT_EQ(synced.Hash, t->ChainHash(start + 3));
  EXPECT_EQ(found, deposited);
  watching = false;
  watcher.Join();
  EXPECT_EQ(overtaken.load(), 0u) << "the synced number passed the node's view";
  cancel();
  t->Wait();
}

// Behind a load balancer each request may reach another backend: the block hashes come from one
// that has the blocks while the log query reaches one behind it, which answers empty for blocks
// it has not seen. The hashes agree, so only the contract's own count of its deposits shows that
// the answer lacks some; the window is not taken, and no deposit is passed over.
class LogsBehindTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  std::atomic<uint64_t> seen{LaggingTracker::kNever};
  // The node keeps the state of blocks from this one on only (a full node, not an archive).
  std::atomic<uint64_t> stateFrom{0};

 protected:
  util::Result<eth::BigInt> ReadDepositCounterAt(const util::Context& ctx,
                                                 uint64_t number) const override {
    if (number < stateFrom) return util::Fail(util::NewError("missing trie node"));
    return dto::Operator::ReadDepositCounterAt(ctx, number);
  }
  util::Result<std::vector<bo::DepositEventRes>> ReadDepositEvents(const util::Context& ctx,
                                                                   uint64_t from,
                                                                   uint64_t to) const override {
    const uint64_t upTo = seen;
    if (from > upTo) return std::vector<bo::DepositEventRes>{};
    return dto::Operator::ReadDepositEvents(ctx, from, std::min(to, upTo));
  }
};

TEST_F(Tracker, LogAnswersBehindTheBlockHashesPassNoDepositOver) {
  auto [bank, op] = node_->NewBank();
  const uint64_t start = node_->chain.BlockNumber();
  std::set<std::string> deposited;
  for (int i = 0; i < 3; ++i)
    deposited.insert(node_->chain.DepositNative(bank, 1, "b" + std::to_string(i), 5).txHash.Hex());
  node_->chain.Mine(2);
  auto t = std::make_shared<LogsBehindTracker>(op, Fast(dto::DefaultConfig()
                                                            .WithBlockNumber()
                                                            .WithSyncedBlockNumber(start)
                                                            .WithConfirmations(1)
                                                            .WithMaxBlocksPerSync(2)));
  t->seen = start + 1;
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> found;
  // Several passes while the log answers lag: no progress past the blocks they hold.
  const auto lagging = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < lagging)
    if (auto e = RecvFor(*q->Events, 100ms)) found.insert(e->TxHash);
  EXPECT_LE(t->SyncedBlockNumber(), eth::BigInt(start + 1)) << "passed blocks whose logs lagged";
  EXPECT_TRUE(log->Has(fmt::format(
      "WARN : blocks {} to {}: the log answer holds 1 of the 2 deposits the contract counted; the "
      "pass ends there",
      start + 1, start + 2)));
  t->seen = LaggingTracker::kNever;
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (found.size() < deposited.size() && std::chrono::steady_clock::now() < by)
    if (auto e = RecvFor(*q->Events, 100ms)) found.insert(e->TxHash);
  EXPECT_EQ(found, deposited);
  cancel();
  t->Wait();
}

// A new bank's deposit 150 blocks below the head and one at the head; with the block before the
// first (start) and the head.
template <class Node>
auto DeepAndRecentDeposits(Node& node) {
  auto [bank, op] = node.NewBank();
  const uint64_t start = node.chain.BlockNumber();
  const auto deep = node.chain.DepositNative(bank, 1, "deep", 5).txHash.Hex();
  node.chain.Mine(150);
  const auto recent = node.chain.DepositNative(bank, 1, "recent", 5).txHash.Hex();
  return std::tuple(op, start, deep, recent, node.chain.BlockNumber());
}

// A node that keeps no old state cannot read the deposit counter deep below the head: a catch-up
// over such blocks is taken on the hashes and gets to the head, where the counter is read again.
TEST_F(Tracker, DepositCounterWithoutOldStateHoldsNoCatchUpBack) {
  auto [op, start, deep, recent, head] = DeepAndRecentDeposits(*node_);
  auto t = std::make_shared<LogsBehindTracker>(
      op,
      Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(start).WithMaxBlocksPerSync(
          20)));
  t->stateFrom = head - 100;
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> found;
  const auto by = std::chrono::steady_clock::now() + 30s;
  while ((found.size() < 2 || t->SyncedBlockNumber() < eth::BigInt(head)) &&
         std::chrono::steady_clock::now() < by)
    if (auto e = RecvFor(*q->Events, 100ms)) found.insert(e->TxHash);
  EXPECT_EQ(found, (std::set<std::string>{deep, recent}));
  EXPECT_EQ(t->SyncedBlockNumber(), eth::BigInt(head));
  EXPECT_EQ(log->Count("INFO : the deposit counter cannot be read as of block"), 1u);
  cancel();
  t->Wait();
}

// A catch-up from deep below the head on a node that keeps no old state, behind a load balancer
// whose log answers lag near the head: the deep window, taken on its hashes alone, must not run on
// into the blocks near the head, where only the counter shows an answer lacks deposits.
TEST_F(Tracker, CatchUpFromDeepBelowPassesNoDepositNearTheHeadOver) {
  auto [op, start, deep, recent, head] = DeepAndRecentDeposits(*node_);
  auto t = std::make_shared<LogsBehindTracker>(
      op,
      Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(start).WithMaxBlocksPerSync(
          1000)));
  t->stateFrom = head - 100;
  t->seen = head - 3;
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> found;
  const auto lagging = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < lagging)
    if (auto e = RecvFor(*q->Events, 100ms)) found.insert(e->TxHash);
  EXPECT_LT(t->SyncedBlockNumber(), eth::BigInt(head)) << "passed blocks whose logs lagged";
  t->seen = LaggingTracker::kNever;
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (found.size() < 2 && std::chrono::steady_clock::now() < by)
    if (auto e = RecvFor(*q->Events, 100ms)) found.insert(e->TxHash);
  EXPECT_EQ(found, (std::set<std::string>{deep, recent}));
  cancel();
  t->Wait();
}

// Passes slower than the chain (each one's head read takes a quarter second) while heads come
// twenty a second for half a minute: every pass takes all the heads queued before it, so the
// subscription's inbox stays small instead of growing towards its limit.
class SlowPassTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  size_t QueuedHeads() const {
    std::lock_guard g(mu_);
    return heads_ ? heads_->Queued() : 0;
  }
  mutable std::atomic<int> passes{0};

 protected:
  util::Result<uint64_t> ReadBlockNumber(const util::Context& ctx) const override {
    ++passes;
    (void)ctx.SleepFor(250ms);
    return dto::Operator::ReadBlockNumber(ctx);
  }
  util::Result<util::Stream<eth::Header>> SubscribeNewHeads(
      const util::Context& ctx) const override {
    auto made = dto::Operator::SubscribeNewHeads(ctx);
    std::lock_guard g(mu_);
    if (made) heads_ = *made;
    return made;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<util::Stream<eth::Header>> heads_;
};

TEST_F(Tracker, HeadsFasterThanPassesDoNotPileUp) {
  auto [bank, op] = node_->NewBank();
  auto t = std::make_shared<SlowPassTracker>(
      op, Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(
              node_->chain.BlockNumber())));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  auto miner = eth::rpc::Client::Dial(ctx, node_->chain.Url());
  ASSERT_TRUE(miner.has_value()) << miner.error().Text();
  size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  int mined = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE((*miner)->Call(ctx, "evm_mine", {}).has_value());
    ++mined;
    most = std::max(most, t->QueuedHeads());
    std::this_thread::sleep_for(50ms);
  }
  const int passes = t->passes;
  cancel();
  t->Wait();
  EXPECT_LT(passes, mined / 2) << "the passes were not slower than the heads";
  EXPECT_LE(most, 40u) << mined << " heads, " << passes << " passes";
}

// A request budget with no token before the pass's deadline fails the query without asking the
// node: the window keeps its width (only a node refusing or failing a window narrows it).
class BudgetedTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  std::vector<uint64_t> Widths() const {
    std::lock_guard g(mu_);
    return widths_;
  }

 protected:
  util::Result<std::vector<bo::DepositEventRes>> ReadDepositEvents(const util::Context& ctx,
                                                                   uint64_t from,
                                                                   uint64_t to) const override {
    {
      std::lock_guard g(mu_);
      widths_.push_back(to - from + 1);
    }
    if (auto err = bucket_.Wait(ctx)) return util::Fail(err);
    return dto::Operator::ReadDepositEvents(ctx, from, to);
  }

 private:
  // Three queries at once, then one every 20 s: far past the pass's bound.
  mutable ethClientWithRateLimit::TokenBucket bucket_{3};
  mutable std::mutex mu_;
  mutable std::vector<uint64_t> widths_;
};

TEST_F(Tracker, BudgetWaitPastThePassDeadlineKeepsTheWindow) {
  auto [bank, op] = node_->NewBank();
  const uint64_t start = node_->chain.BlockNumber();
  node_->chain.Mine(20);
  auto t = std::make_shared<BudgetedTracker>(op, Fast(dto::DefaultConfig()
                                                          .WithBlockNumber()
                                                          .WithSyncedBlockNumber(start)
                                                          .WithMaxBlocksPerSync(4)
                                                          .WithSyncPassTimeout(2s)));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  const StopOnExit stopOnExit{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  auto err = RecvFor(*q->Errs, 5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ethClientWithRateLimit::ErrWaitExceedsDeadline)) << err->Text();
  (void)RecvFor(*q->Errs, 500ms);  // the next pass's attempt
  cancel();
  t->Wait();
  EXPECT_EQ(t->SyncedBlockNumber(), eth::BigInt(start + 12));
  const auto widths = t->Widths();
  ASSERT_GE(widths.size(), 4u);
  for (size_t i = 0; i < widths.size(); ++i) EXPECT_EQ(widths[i], 4u) << "query " << i;
  EXPECT_EQ(log->Count("WARN : scan window narrowed to "), 0u);
}

// A user id is chain data anyone can choose: the deposit keeps it byte for byte, while every
// log line that quotes it has its control bytes escaped, so it cannot start a forged line.
TEST_F(Tracker, HostileUserIdIsKeptButLoggedEscaped) {
  auto [bank, op] = node_->NewBank();
  const std::string uid =
      std::string("eve\n2024/01/01 00:00:00 INFO : forged\r\x1b[2J") + '\0' + "end";
  const std::string shown = "eve\\n2024/01/01 00:00:00 INFO : forged\\r\\x1b[2J\\x00end";
  auto t = dto::New(op, Fast(dto::DefaultConfig().WithEthEvent().WithBlockNumber()));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  const auto m = node_->chain.DepositNative(bank, 2, uid, 13);
  for (int road = 0; road < 2; ++road) {  // the event road and the block road both find it
    auto e = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->TxHash, m.txHash.Hex());
    EXPECT_EQ(e->UID, uid);
  }
  cancel();
  t->Wait();
  size_t quoting = 0;
  for (const auto& line : log->Lines()) {
    for (char c : line) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
    if (line.find(shown) != std::string::npos) ++quoting;
  }
  EXPECT_GE(quoting, 2u) << "the events' log lines quote the escaped id";
}

// A node that refuses the first two subscriptions: Listen succeeds, the block road delivers at
// once, every refusal is reported, and the subscription is made with growing pauses (1 s, then
// 2 s up to the 4 s ceiling), after which it delivers too.
TEST_F(Tracker, RefusedSubscriptionIsMadeAgainWhileTheBlockRoadRuns) {
  auto [bank, op] = node_->NewBank();
  auto t = std::make_shared<RefusingTracker>(
      op, Fast(dto::CommonConfig(node_->chain.BlockNumber())).WithRestartListenRetryInterval(4s),
      2);
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_FALSE(t->Subscribed());

  // Mined before any subscription exists: only the block road can find it.
  const auto early = node_->chain.DepositNative(bank, 1, "early", 3);
  auto e = RecvFor(*q->Events, 5000ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->TxHash, early.txHash.Hex());
  EXPECT_FALSE(t->Subscribed());

  for (int i = 0; i < 2; ++i) {
    auto err = RecvFor(*q->Errs, 5000ms);
    ASSERT_TRUE(err.has_value()) << "refusal " << i;
    EXPECT_TRUE(err->Is(RefusingTracker::ErrRefused)) << err->Text();
  }
  for (int i = 0; i < 100 && !t->Subscribed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(t->Subscribed());
  const auto attempts = t->Attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_GE(attempts[1] - attempts[0], 1s);
  EXPECT_GE(attempts[2] - attempts[1], 2s);

  // Both roads deliver a deposit mined now.
  const auto late = node_->chain.DepositNative(bank, 1, "late", 4);
  for (int road = 0; road < 2; ++road) {
    auto got = RecvFor(*q->Events, 5000ms);
    ASSERT_TRUE(got.has_value()) << "road " << road;
    EXPECT_EQ(got->TxHash, late.txHash.Hex());
  }
  cancel();
  t->Wait();
  EXPECT_FALSE(t->Subscribed());
  EXPECT_EQ(log->Count("ERROR: listenWithEthEvent error:"), 1u);
  EXPECT_EQ(log->Count("ERROR: restartListen: ListenDepositEvent error: "), 1u);
  EXPECT_EQ(log->Count("INFO : restartListen: success"), 1u);
}

// Makes a reorganisation once, from the tracker's own thread, at one point of a pass: just
// before it reads the head; just after it has read the chain's hash at the synced height; or
// with the blocks taken back before that read (it finds none there) and the new branch built
// after it.
class ReorganisedMidPass : public dto::Operator {
 public:
  // BeforeHashRead: the whole reorganisation just before a hash read of the armed block.
  enum class At { HeadRead, SyncedHashRead, AroundSyncedHashRead, BeforeHashRead };
  struct Steps {
    std::function<void()> takeBack, rebuild;
  };
  using dto::Operator::Operator;

  void Arm(At at, uint64_t synced, Steps steps) {
    std::lock_guard g(mu_);
    at_ = at;
    synced_ = synced;
    steps_ = std::move(steps);
  }
  bool Fired() const {
    std::lock_guard g(mu_);
    return fired_;
  }

 protected:
  util::Result<uint64_t> ReadBlockNumber(const util::Context& ctx) const override {
    if (auto steps = take(At::HeadRead, 0)) {
      steps->takeBack();
      steps->rebuild();
      fired();
    }
    return dto::Operator::ReadBlockNumber(ctx);
  }
  util::Result<std::string> ReadBlockHash(const util::Context& ctx,
                                          uint64_t number) const override {
    if (auto steps = take(At::BeforeHashRead, number)) {
      steps->takeBack();
      steps->rebuild();
      fired();
    }
    auto around = take(At::AroundSyncedHashRead, number);
    auto after = take(At::SyncedHashRead, number);
    if (around) around->takeBack();
    auto hash = dto::Operator::ReadBlockHash(ctx, number);
    if (after) after->takeBack();
    for (const auto* steps : {&around, &after}) {
      if (!*steps) continue;
      (*steps)->rebuild();
      fired();
    }
    return hash;
  }

 private:
  std::optional<Steps> take(At at, uint64_t number) const {
    std::lock_guard g(mu_);
    if (!steps_ || at != at_ || (at != At::HeadRead && number != synced_)) return std::nullopt;
    return std::exchange(steps_, std::nullopt);
  }
  void fired() const {
    std::lock_guard g(mu_);
    fired_ = true;
  }

  mutable std::mutex mu_;
  mutable std::optional<Steps> steps_;
  At at_ = At::HeadRead;
  uint64_t synced_ = 0;
  mutable bool fired_ = false;
};

// What the service keeps: the deposits a tracker hands on, recorded in a throw-away database,
// and the tracker's marks of those to check against the chain.
struct Store {
  testdb::TestDatabase database;
  std::shared_ptr<db::DBManager> dbm = database.Manager();
  std::shared_ptr<dto::StoredDeposits> marks = service::StoredDepositsOf(dbm);

  // True when the deposit was stored now (its callback would be made), false when found stored.
  bool Record(const DepositEvent& e) {
    auto recorded = dbm->RecordDeposits({service::DepositRow(e)});
    EXPECT_TRUE(recorded) << recorded.error().Text();
    return recorded && recorded->front().Created;
  }
  int64_t InCheckState(const std::string& state) {
    return database.Count("depositions", "`ChainCheck` " + state);
  }
};

// A tracker on a node whose head the test holds back (the block road sees no block above it)
// and whose block hash reads take a while.
class HeldTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  void HoldHeadAt(uint64_t n) { held_ = n; }
  void Release() { held_ = kNone; }
  void SlowHashReads(std::chrono::milliseconds d) { hashDelay_ = d.count(); }
  // Every receipt read says the transaction was mined, in a block of the node's own, and
  // reverted there (so it logged nothing): a transaction mined again that failed this time.
  void RevertReceipts() { reverted_ = true; }

 protected:
  util::Result<eth::Receipt> ReadReceipt(const util::Context& ctx,
                                         const std::string& txHash) const override {
    if (!reverted_) return dto::Operator::ReadReceipt(ctx, txHash);
    auto head = dto::Operator::ReadBlockNumber(ctx);
    if (!head) return util::Fail(head.error());
    eth::Receipt r;
    r.status = 0;
    r.txHash = eth::Hash::FromHex(txHash).value();
    r.blockNumber = *head;
    r.blockHash = eth::Hash::FromHex(fmt::format("0x{:064x}", 0xdead)).value();
    return r;
  }
  util::Result<uint64_t> ReadBlockNumber(const util::Context& ctx) const override {
    auto n = dto::Operator::ReadBlockNumber(ctx);
    if (n && *n > held_) return held_.load();
    return n;
  }
  util::Result<std::string> ReadBlockHash(const util::Context& ctx,
                                          uint64_t number) const override {
    if (ctx.SleepFor(std::chrono::milliseconds(hashDelay_.load()))) return util::Fail(ctx.Err());
    return dto::Operator::ReadBlockHash(ctx, number);
  }

 private:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::atomic<uint64_t> held_{kNone};
  std::atomic<int64_t> hashDelay_{0};
  std::atomic<bool> reverted_{false};
};

std::string DroppedCounterLine(const monitoring::Counters& counters) {
  const auto text = monitoring::Exposition(counters, {});
  const auto at = text.find("\ncoffer_deposits_dropped_by_reorg_total ");
  return at == std::string::npos ? std::string()
                                 : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// With no confirmations the event road stores a deposit from a block above the block road's
// synced block; a reorganisation replaces that block before the block road gets there. A deposit
// the new branch lacks is reported dropped (log line, counter, its row's state) once the block
// road has scanned that height; one the new branch mines again in another block is neither
// reported nor stored a second time, unless it reverted there: then the money never arrived.
TEST_F(Tracker, ReorganisedLiveDepositAboveTheSyncedBlockIsChecked) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    bool minedAgain;
    bool reverted;  // the node says mined again, but reverted there
  };
  for (const Case& c :
       {Case{"dropped", false, false}, Case{"mined again in the new branch", true, false},
        Case{"mined again and reverted", false, true}}) {
    SCOPED_TRACE(c.name);
    Store store;
    ASSERT_TRUE(store.dbm);
    auto [bank, op] = node_->NewBank();
    auto& chain = node_->chain;
    const uint64_t base = chain.BlockNumber();
    auto counters = std::make_shared<monitoring::Counters>();
    auto cfg = Fast(dto::CommonConfig(base));
    cfg.WithStoredDeposits(store.marks).WithCounters(counters);
    auto t = std::make_shared<HeldTracker>(op, cfg);
    t->HoldHeadAt(base);
    if (c.reverted) t->RevertReceipts();
    auto [logged, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(logged);
    const StopOnExit stop{cancel};
    auto q = t->Listen(ctx);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < 200 && !t->Subscribed(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(t->Subscribed());

    const std::string snapshot = chain.Snapshot();
    const auto a = chain.DepositNative(bank, 1, "live", 5);
    auto live = RecvFor(*q->Events, 10000ms);
    ASSERT_TRUE(live.has_value());
    ASSERT_EQ(live->TxHash, a.txHash.Hex());
    ASSERT_TRUE(store.Record(*live));
    std::string raw;
    if (c.minedAgain) {
      raw = chain.Cast({"rpc", "eth_getRawTransactionByHash", a.txHash.Hex()});
      std::erase_if(
          raw, [](char ch) { return ch == '"' || std::isspace(static_cast<unsigned char>(ch)); });
    }
    chain.Revert(snapshot);
    chain.Mine(2);
    if (c.minedAgain) (void)chain.Cast({"publish", raw});
    chain.Mine(2);
    const uint64_t top = chain.BlockNumber();
    ASSERT_GT(top, a.blockNumber);
    t->Release();

    const std::string dropped =
        "WARN : deposit dropped by reorganisation: tx " + a.txHash.Hex() + " in block " +
        std::to_string(a.blockNumber) + " (" + live->BlockHash + ") " +
        (c.reverted ? "was mined again and reverted" : "is no longer on the chain");
    const bool reported = !c.minedAgain || c.reverted;
    int created = 0;
    // A bound, not a speed: the block road's pass follows the next head or interval.
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < by) {
      if (auto e = RecvFor(*q->Events, 200ms); e && store.Record(*e)) ++created;
      const bool settled = t->SyncedBlockNumber() >= top && store.InCheckState("= 1") == 0;
      if (settled && (!reported || log->Count(dropped) > 0)) break;
    }
    if (!reported) {
      while (auto e = RecvFor(*q->Events, 1000ms))
        if (store.Record(*e)) ++created;
      EXPECT_EQ(log->Count("WARN : deposit dropped by reorganisation"), 0u);
      EXPECT_EQ(created, 0) << "the deposit mined again is the one stored";
      EXPECT_EQ(store.InCheckState("IS NOT NULL"), 0);
      EXPECT_EQ(DroppedCounterLine(*counters), "coffer_deposits_dropped_by_reorg_total 0");
    } else {
      EXPECT_EQ(log->Count(dropped), 1u);
      EXPECT_EQ(DroppedCounterLine(*counters), "coffer_deposits_dropped_by_reorg_total 1");
      EXPECT_EQ(store.InCheckState("= 2"), 1);
      EXPECT_EQ(created, 0);
    }
    cancel();
    t->Wait();
  }
}

// A tracker whose live subscription is a stream the test feeds.
class FedEventsTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  util::Stream<bo::DepositEventRes> feed{4};

 protected:
  util::Result<util::Stream<bo::DepositEventRes>> Subscribe(const util::Context&) const override {
    return feed;
  }
};

// The node takes back a live log (a reorganisation replaced its block): the deposit stored from
// it is checked against the chain and, in no block any more, reported dropped; a taken-back log
// of a deposit never stored leaves nothing to check.
TEST_F(Tracker, RemovedLiveLogOfAStoredDepositIsChecked) {
  REQUIRE_TEST_DB();
  Store store;
  ASSERT_TRUE(store.dbm);
  auto [bank, op] = node_->NewBank();
  const std::string stored = fmt::format("0x{:064x}", 0x5eed01);
  const std::string never = fmt::format("0x{:064x}", 0x5eed02);
  const std::string goneBlock = fmt::format("0x{:064x}", 0xb10c);
  DepositEvent e;
  e.TxHash = stored;
  e.To = bank.Hex();
  e.UID = "taken-back";
  e.Value = "1";
  e.BlockNumber = 1;
  e.BlockHash = goneBlock;
  e.LogIndex = 0;
  ASSERT_TRUE(store.Record(e));
  auto counters = std::make_shared<monitoring::Counters>();
  auto cfg = Fast(dto::DefaultConfig().WithEthEvent());
  cfg.WithStoredDeposits(store.marks).WithCounters(counters);
  auto t = std::make_shared<FedEventsTracker>(op, cfg);
  auto [logged, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(logged);
  const StopOnExit stop{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  for (const auto& hash : {never, stored}) {
    bo::DepositEventRes removed;
    removed.TxHash = hash;
    removed.BlockNumber = 1;
    removed.BlockHash = goneBlock;
    removed.LogIndex = 0;
    removed.Removed = true;
    ASSERT_FALSE(t->feed.Send(ctx, removed));
  }
  const std::string dropped = "WARN : deposit dropped by reorganisation: tx " + stored +
                              " in block 1 (" + goneBlock + ") is no longer on the chain";
  for (int i = 0; i < 200 && log->Count(dropped) == 0; ++i)
    EXPECT_FALSE(RecvFor(*q->Events, 100ms).has_value()) << "a removed log is no deposit";
  EXPECT_EQ(log->Count(dropped), 1u);
  EXPECT_EQ(log->Count("WARN : deposit dropped by reorganisation"), 1u);
  EXPECT_EQ(DroppedCounterLine(*counters), "coffer_deposits_dropped_by_reorg_total 1");
  EXPECT_EQ(store.InCheckState("= 2"), 1);
  cancel();
  t->Wait();
}

// A stored deposit whose transaction the chain holds in another block now, at the same place: a
// transaction mined again runs again, and what it pays there may differ (a depositing contract
// that pays what it holds, or what depends on the block). Only a deposit paying what was stored
// and called back is moved; one paying less, or to another user, is reported dropped: the money
// that was credited never arrived.
TEST_F(Tracker, StoredDepositMinedAgainPayingOtherwiseIsReportedDropped) {
  REQUIRE_TEST_DB();
  auto [bank, op] = node_->NewBank();
  const auto a = node_->chain.DepositNative(bank, 1, "paid-now", 5);
  const std::string oldBlock = fmt::format("0x{:064x}", 0xb10c);
  struct Case {
    const char* name;
    std::string value, user;
    bool dropped;
  };
  for (const Case& c : {Case{"pays what was stored", "5", "paid-now", false},
                        Case{"pays less", "5000", "paid-now", true},
                        Case{"pays another user", "5", "paid-before", true}}) {
    SCOPED_TRACE(c.name);
    Store store;
    ASSERT_TRUE(store.dbm);
    ASSERT_TRUE(store.dbm->RecordDeposits(
        {db::Deposition{.FromAddress = std::string(testsupport::kDevAddresses[1]),
                        .UserAccount = c.user,
                        .TokenType = "ETH",
                        .Value = c.value,
                        .Txhash = a.txHash.Hex(),
                        .ContractAddress = bank.Hex(),
                        .BlockNumber = static_cast<int64_t>(a.blockNumber),
                        .BlockHash = oldBlock,
                        .LogIndex = 3,
                        .PlaceInTx = 0}}));
    auto marked = store.marks->MarkTransaction(bank.Hex(), a.txHash.Hex());
    ASSERT_TRUE(marked);
    ASSERT_EQ(*marked, 1u);
    auto counters = std::make_shared<monitoring::Counters>();
    auto cfg = Fast(dto::DefaultConfig().WithEthEvent());
    cfg.WithStoredDeposits(store.marks).WithCounters(counters);
    auto t = std::make_shared<FedEventsTracker>(op, cfg);
    auto [logged, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(logged);
    const StopOnExit stop{cancel};
    auto q = t->Listen(ctx);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < 300 && store.InCheckState("= 1") > 0; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(store.InCheckState("= 1"), 0);
    const std::string dropped = "WARN : deposit dropped by reorganisation: tx " + a.txHash.Hex() +
                                " in block " + std::to_string(a.blockNumber) + " (" + oldBlock +
                                ") was mined again paying otherwise";
    EXPECT_EQ(log->Count(dropped), c.dropped ? 1u : 0u);
    EXPECT_EQ(store.InCheckState("= 2"), c.dropped ? 1 : 0);
    EXPECT_EQ(DroppedCounterLine(*counters),
              fmt::format("coffer_deposits_dropped_by_reorg_total {}", c.dropped ? 1 : 0));
    EXPECT_EQ(store.database.Count("depositions", "BlockHash = '" + oldBlock + "'"),
              c.dropped ? 1 : 0)
        << "a deposit the chain pays as stored follows its block";
    cancel();
    t->Wait();
  }
}

// A transaction stored with two deposits into the contract is mined again paying only the first
// (a depositing contract whose second payment depends on the block). The block road's window
// holds the transaction, so its hash proves nothing of the second deposit: that one is checked
// and reported dropped, the first is moved to where it is now.
TEST_F(Tracker, TransactionMinedAgainWithFewerDepositsHasTheOneItLacksReported) {
  REQUIRE_TEST_DB();
  auto [bank, op] = node_->NewBank();
  const auto a = node_->chain.DepositNative(bank, 1, "kept", 5);
  const std::string oldBlock = fmt::format("0x{:064x}", 0xb10c);
  Store store;
  ASSERT_TRUE(store.dbm);
  auto stored = [&](int64_t place, std::string user, std::string value) {
    return db::Deposition{.FromAddress = std::string(testsupport::kDevAddresses[1]),
                          .UserAccount = std::move(user),
                          .TokenType = "ETH",
                          .Value = std::move(value),
                          .Txhash = a.txHash.Hex(),
                          .ContractAddress = bank.Hex(),
                          .BlockNumber = static_cast<int64_t>(a.blockNumber),
                          .BlockHash = oldBlock,
                          .LogIndex = 3 + place,
                          .PlaceInTx = place};
  };
  ASSERT_TRUE(store.dbm->RecordDeposits({stored(0, "kept", "5"), stored(1, "gone", "7")}));
  auto counters = std::make_shared<monitoring::Counters>();
  auto cfg = Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(a.blockNumber - 1));
  cfg.WithStoredDeposits(store.marks).WithCounters(counters);
  auto t = dto::New(op, cfg);
  auto [logged, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(logged);
  const StopOnExit stop{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  const std::string dropped = "WARN : deposit dropped by reorganisation: tx " + a.txHash.Hex() +
                              " in block " + std::to_string(a.blockNumber) + " (" + oldBlock +
                              ") was mined again without this deposit";
  int created = 0;
  // A bound, not a speed.
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < by && log->Count(dropped) == 0)
    if (auto e = RecvFor(*q->Events, 200ms); e && store.Record(*e)) ++created;
  EXPECT_EQ(log->Count(dropped), 1u);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(DroppedCounterLine(*counters), "coffer_deposits_dropped_by_reorg_total 1");
  EXPECT_EQ(store.database.Count("depositions", "PlaceInTx = 1 AND ChainCheck = 2"), 1);
  EXPECT_EQ(store.database.Count("depositions",
                                 "PlaceInTx = 0 AND ChainCheck IS NULL AND "
                                 "BlockHash <> '" +
                                     oldBlock + "'"),
            1);
  cancel();
  t->Wait();
}

// After a long outage a reorganisation is found under the synced block with a thousand and more
// stored deposits in the rescanned range, every one from a branch the chain no longer has, on a
// node slow to give block hashes. The block road gets back to the head while they are checked;
// the check goes on after a restart (a new tracker on the same database) and reports each of them
// once.
TEST_F(Tracker, CheckOfManyStoredDepositsHoldsNothingBackAndResumesAfterARestart) {
  REQUIRE_TEST_DB();
  Store store;
  ASSERT_TRUE(store.dbm);
  auto [bank, op] = node_->NewBank();
  auto& chain = node_->chain;
  constexpr int64_t kDeposits = 1200;
  const uint64_t first = chain.BlockNumber() + 1;
  chain.Mine(kDeposits);
  const uint64_t top = chain.BlockNumber();
  std::vector<db::Deposition> gone;
  gone.reserve(kDeposits);
  for (int64_t i = 0; i < kDeposits; ++i)
    gone.push_back(db::Deposition{.FromAddress = std::string(testsupport::kDevAddresses[1]),
                                  .UserAccount = "gone-" + std::to_string(i),
                                  .TokenType = "ETH",
                                  .Value = "1",
                                  .Txhash = fmt::format("0x{:064x}", 0xdead0000 + i),
                                  .ContractAddress = bank.Hex(),
                                  .BlockNumber = static_cast<int64_t>(first) + i,
                                  .BlockHash = fmt::format("0x{:064x}", 0xbeef0000 + i),
                                  .LogIndex = 0});
  ASSERT_TRUE(store.dbm->RecordDeposits(gone));

  auto counters = std::make_shared<monitoring::Counters>();
  auto cfg = Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(top));
  cfg.WithSyncedBlockHash(fmt::format("0x{:064x}", 1))
      .WithReorgDepth(kDeposits + 10)
      .WithMaxBlocksPerSync(500)
      .WithSyncPassTimeout(3s)
      .WithStoredDeposits(store.marks)
      .WithCounters(counters);
  const std::string dropped = "WARN : deposit dropped by reorganisation: tx 0x";
  auto run = [&](const dto::Config& config, const std::function<bool()>& until) {
    auto t = std::make_shared<HeldTracker>(op, config);
    t->SlowHashReads(5ms);
    auto [logged, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(logged);
    const StopOnExit stop{cancel};
    auto q = t->Listen(ctx);
    EXPECT_TRUE(q.has_value());
    // Bounds, not speeds: the machine may be loaded.
    const auto by = std::chrono::steady_clock::now() + 240s;
    bool back = false;
    while (!until() && std::chrono::steady_clock::now() < by) {
      EXPECT_FALSE(RecvFor(*q->Events, 100ms).has_value()) << "no deposit is on the chain";
      back = back || t->SyncedBlockNumber() >= top;
    }
    EXPECT_TRUE(back || t->SyncedBlockNumber() >= top) << "the block road got back to the head";
    cancel();
    t->Wait();
    return std::make_pair(t->SyncedBlock(), log->Count(dropped));
  };
  const auto [synced, firstReports] = run(cfg, [&] { return store.InCheckState("= 2") >= 200; });
  ASSERT_EQ(synced.Number, top);
  const int64_t droppedFirst = store.InCheckState("= 2");
  EXPECT_EQ(static_cast<int64_t>(firstReports), droppedFirst);
  ASSERT_LT(droppedFirst, kDeposits) << "stopped before the check was over";

  auto again = cfg.Clone();
  again.WithSyncedBlockNumber(synced.Number).WithSyncedBlockHash(synced.Hash);
  const auto [_, laterReports] = run(again, [&] { return store.InCheckState("= 2") == kDeposits; });
  EXPECT_EQ(store.InCheckState("= 2"), kDeposits);
  EXPECT_EQ(store.InCheckState("= 1"), 0);
  EXPECT_EQ(static_cast<int64_t>(firstReports + laterReports), kDeposits);
  EXPECT_EQ(DroppedCounterLine(*counters),
            "coffer_deposits_dropped_by_reorg_total " + std::to_string(kDeposits));
}

// The check of stored deposits from a dropped branch takes longer than a pass's bound (hundreds of
// rows, slow block hash reads): the block road follows the blocks mined while it runs, and each
// deposit is still reported once.
TEST_F(Tracker, SlowCheckOfStoredDepositsLetsTheBlockRoadFollowTheHead) {
  REQUIRE_TEST_DB();
  Store store;
  ASSERT_TRUE(store.dbm);
  auto [bank, op] = node_->NewBank();
  auto& chain = node_->chain;
  constexpr int64_t kDeposits = 400;
  const uint64_t first = chain.BlockNumber() + 1;
  chain.Mine(kDeposits);
  const uint64_t top = chain.BlockNumber();
  std::vector<db::Deposition> gone;
  gone.reserve(kDeposits);
  for (int64_t i = 0; i < kDeposits; ++i)
    gone.push_back(db::Deposition{.FromAddress = std::string(testsupport::kDevAddresses[1]),
                                  .UserAccount = "slow-" + std::to_string(i),
                                  .TokenType = "ETH",
                                  .Value = "1",
                                  .Txhash = fmt::format("0x{:064x}", 0x5100000 + i),
                                  .ContractAddress = bank.Hex(),
                                  .BlockNumber = static_cast<int64_t>(first) + i,
                                  .BlockHash = fmt::format("0x{:064x}", 0xb5100000 + i),
                                  .LogIndex = 0});
  ASSERT_TRUE(store.dbm->RecordDeposits(gone));

  auto counters = std::make_shared<monitoring::Counters>();
  auto cfg = Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(top));
  cfg.WithSyncedBlockHash(fmt::format("0x{:064x}", 1))
      .WithReorgDepth(kDeposits + 10)
      .WithMaxBlocksPerSync(500)
      .WithSyncPassTimeout(1s)
      .WithStoredDeposits(store.marks)
      .WithCounters(counters);
  auto t = std::make_shared<HeldTracker>(op, cfg);
  t->SlowHashReads(5ms);
  auto [logged, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(logged);
  const StopOnExit stop{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  // Bounds, not speeds: the machine may be loaded.
  auto syncedTo = [&](uint64_t n) {
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (t->SyncedBlockNumber() < n && std::chrono::steady_clock::now() < by)
      EXPECT_FALSE(RecvFor(*q->Events, 100ms).has_value()) << "no deposit is on the chain";
    return t->SyncedBlockNumber() >= n;
  };
  ASSERT_TRUE(syncedTo(top)) << "the rescan got back to the old head";
  chain.Mine(5);
  EXPECT_TRUE(syncedTo(top + 5)) << "the block road followed the head while the check ran";
  const auto by = std::chrono::steady_clock::now() + 120s;
  while (store.InCheckState("= 2") < kDeposits && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store.InCheckState("= 2"), kDeposits);
  EXPECT_EQ(log->Count("WARN : deposit dropped by reorganisation: tx 0x"),
            static_cast<size_t>(kDeposits));
  EXPECT_EQ(DroppedCounterLine(*counters),
            "coffer_deposits_dropped_by_reorg_total " + std::to_string(kDeposits));
  cancel();
  t->Wait();
}

// A reorganisation between two windows of one pass replaces the block the first window scanned;
// the second window's own hashes, all of the new branch, agree with each other. The pass must
// not save the second window on top of the first: the next pass finds the reorganisation and
// the deposit moved into the first window's block is recorded.
TEST_F(Tracker, ReorganisationBetweenTwoWindowsOfAPassIsRescanned) {
  REQUIRE_TEST_DB();
  auto [bank, op] = node_->NewBank();
  auto& chain = node_->chain;
  const uint64_t base = chain.BlockNumber();
  const std::string snapshot = chain.Snapshot();
  const auto a = chain.DepositNative(bank, 1, "dropped", 5);  // block base + 1
  chain.Mine(3);
  chainfixture::Mined b;  // made by the reorganisation

  Store store;
  ASSERT_TRUE(store.dbm);
  auto cfg = Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(base));
  cfg.WithMaxBlocksPerSync(1).WithReorgDepth(16).WithStoredDeposits(store.marks);
  auto t = std::make_shared<ReorganisedMidPass>(op, cfg);
  t->Arm(ReorganisedMidPass::At::BeforeHashRead, base + 2,
         {.takeBack = [&] { chain.Revert(snapshot); },
          .rebuild =
              [&] {
                b = chain.DepositNative(bank, 2, "moved-in", 7);  // block base + 1 again
                chain.Mine(5);
              }});
  auto [logged, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(logged);
  const StopOnExit stop{cancel};
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::set<std::string> found;
  std::string moved;  // b's hash: b is made on the tracker's thread, read once it has fired
  // A bound, not a speed: the next pass follows the next interval.
  const auto by = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < by && !(!moved.empty() && found.contains(moved))) {
    if (moved.empty() && t->Fired()) moved = b.txHash.Hex();
    if (auto e = RecvFor(*q->Events, 200ms)) {
      store.Record(*e);
      found.insert(e->TxHash);
    }
  }
  ASSERT_TRUE(t->Fired());
  EXPECT_TRUE(found.contains(a.txHash.Hex()));
  EXPECT_TRUE(found.contains(b.txHash.Hex()))
      << "the deposit moved into the first window's block is found";
  cancel();
  t->Wait();
}

// A reorganisation replaces blocks the block road has scanned: deposit A (stored) is dropped and
// deposit B lands at a height already scanned. Whether the tracker keeps running or starts
// again from the saved (number, hash), and wherever in a pass the chain changes, the chain's
// block at the synced height differs, the road goes back and scans again: B is found, and A is
// reported as dropped once the rescan is past.
TEST_F(Tracker, ReorganisationBelowTheSyncedBlockIsRescanned) {
  REQUIRE_TEST_DB();
  using At = ReorganisedMidPass::At;
  struct Case {
    const char* name;
    bool restart;
    std::optional<At> midPass;  // made by the test's thread when empty
  };
  for (const Case& c :
       {Case{"while running", false, std::nullopt}, Case{"across a restart", true, std::nullopt},
        Case{"just before a pass reads the head", false, At::HeadRead},
        Case{"just after a pass compares the synced block", false, At::SyncedHashRead},
        Case{"around the comparison, finding the chain shorter", false,
             At::AroundSyncedHashRead}}) {
    SCOPED_TRACE(c.name);
    auto [bank, op] = node_->NewBank();
    auto& chain = node_->chain;
    const uint64_t base = chain.BlockNumber();
    const std::string snapshot = chain.Snapshot();
    const auto a = chain.DepositNative(bank, 1, "dropped", 5);
    chain.Mine(3);
    const uint64_t scanned = chain.BlockNumber();
    chainfixture::Mined b;  // made by the reorganisation; outlives the tracker that may make it

    Store store;
    ASSERT_TRUE(store.dbm);
    auto cfg = Fast(dto::DefaultConfig().WithBlockNumber().WithSyncedBlockNumber(base));
    cfg.WithReorgDepth(16).WithStoredDeposits(store.marks);
    auto [base1, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(base1);
    auto t = std::make_shared<ReorganisedMidPass>(op, cfg);
    auto q = t->Listen(ctx);
    const StopOnExit stopFirst{cancel};
    ASSERT_TRUE(q.has_value());
    auto drain = [&, events = q->Events](std::chrono::milliseconds d) {
      std::vector<DepositEvent> got;
      while (auto e = RecvFor(*events, d)) {
        store.Record(*e);
        got.push_back(*e);
      }
      return got;
    };
    auto first = drain(1500ms);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].TxHash, a.txHash.Hex());
    EXPECT_EQ(first[0].BlockHash.size(), 66u);
    for (int i = 0; i < 50 && t->SyncedBlockNumber() < scanned; ++i)
      std::this_thread::sleep_for(50ms);
    const auto synced = t->SyncedBlock();
    ASSERT_EQ(synced.Number, scanned);
    ASSERT_EQ(synced.Hash.size(), 66u) << "the pass pins the hash of its last block";

    std::shared_ptr<dto::Operator> current = t;
    std::shared_ptr<util::Channel<DepositEvent>> events = q->Events;
    util::CancelFunc stop = cancel;
    const StopOnExit stopCurrent{[&stop] { stop(); }};
    auto restarted = LoggedContext();
    if (c.restart) {
      cancel();
      t->Wait();
    }
    const ReorganisedMidPass::Steps reorganisation{.takeBack = [&] { chain.Revert(snapshot); },
                                                   .rebuild =
                                                       [&] {
                                                         b = chain.DepositNative(bank, 2,
                                                                                 "moved-in", 7);
                                                         chain.Mine(5);
                                                       }};
    if (c.midPass) {
      t->Arm(*c.midPass, scanned, reorganisation);
      for (int i = 0; i < 300 && !t->Fired(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(t->Fired()) << "no pass reached the point of the reorganisation";
    } else {
      reorganisation.takeBack();
      reorganisation.rebuild();
    }
    ASSERT_LE(b.blockNumber, scanned) << "B lands at a height already scanned";
    if (c.restart) {
      auto again = cfg.Clone();
      again.WithSyncedBlockNumber(synced.Number).WithSyncedBlockHash(synced.Hash);
      auto [ctx2, cancel2] = util::WithCancel(restarted.first);
      current = dto::New(op, again);
      auto q2 = current->Listen(ctx2);
      ASSERT_TRUE(q2.has_value());
      events = q2->Events;
      stop = cancel2;
      log = restarted.second;
    }
    std::vector<DepositEvent> found;
    // A bound, not a speed: the rescan follows the next head, later on a loaded machine.
    const auto foundBy = std::chrono::steady_clock::now() + 60s;
    while (found.empty() && std::chrono::steady_clock::now() < foundBy) {
      auto e = RecvFor(*events, 200ms);
      if (!e) continue;
      store.Record(*e);
      found.push_back(*e);
    }
    ASSERT_EQ(found.size(), 1u) << "the deposit moved below the synced block is found";
    EXPECT_EQ(found[0].TxHash, b.txHash.Hex());
    EXPECT_EQ(log->Count("WARN : reorganisation detected at block " + std::to_string(scanned) +
                         ": scanned hash " + synced.Hash + ", chain hash 0x"),
              1u);
    const std::string dropped = "WARN : deposit dropped by reorganisation: tx " + a.txHash.Hex() +
                                " in block " + std::to_string(a.blockNumber) + " (" +
                                first[0].BlockHash + ") is no longer on the chain";
    bool reported = false;
    for (int i = 0; i < 100 && !reported; ++i) {
      (void)RecvFor(*events, 100ms);
      reported = log->Count(dropped) == 1;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(log->Count("WARN : deposit dropped by reorganisation: tx " + b.txHash.Hex()), 0u);
    stop();
    current->Wait();
    t->Wait();
  }
}

TEST(TrackerOutage, ErrorsAndSubscriptionRestart) {
  Node node;
  auto [bank, op] = node.NewBank();
  auto t = dto::New(op, Fast(dto::CommonConfig(node.chain.BlockNumber())));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto q = t->Listen(ctx);
  ASSERT_TRUE(q.has_value());
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  node.chain.Node().Stop();
  auto err = RecvFor(*q->Errs, 5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err);
  // Keep draining errors while the restart attempts run.
  bool restarted = false;
  while (std::chrono::steady_clock::now() - stopped < 4s) {
    (void)RecvFor(*q->Errs, 200ms);
    if (log->Count("INFO : restartListen: start listen") > 0) restarted = true;
  }
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(log->Has("INFO : restartListen started"));
  EXPECT_GE(log->Count("ERROR: EthClient.BlockNumber error:"), 1u);
  ASSERT_FALSE(node.chain.Node().Start());
  bool back = false;
  for (int i = 0; i < 40 && !back; ++i) {
    (void)RecvFor(*q->Errs, 200ms);
    back = log->Count("INFO : restartListen: success") > 0;
  }
  EXPECT_TRUE(back);
  cancel();
  t->Wait();
}

}  // namespace
