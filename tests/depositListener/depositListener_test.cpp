#include "depositListener/depositListener.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/trackerFixture.hpp"

namespace {

using namespace trackerfixture;
using chainfixture::LoggedContext;
using depositListener::Listener;
namespace dl = depositListener;

TEST(LenientHash, Table) {
  const std::string full = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0x" + full, "0x" + full},
      {full, "0x" + full},
      {"0X" + full, "0x" + full},
      {"0x1", "0x" + std::string(62, '0') + "01"},
      {"abc", "0x" + std::string(60, '0') + "0abc"},
      {"0x12zz34", "0x" + std::string(62, '0') + "12"},  // stops at the first non-hex pair
      {"ffff" + full, "0x" + full},                      // keeps the last 32 bytes
      {"", "0x" + std::string(64, '0')},
      {"0xAB", "0x" + std::string(62, '0') + "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::LenientHash(c.in).Hex(), c.want) << c.in;
}

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new Node(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static std::shared_ptr<dto::Operator> NewTracker(eth::Address* addr = nullptr) {
    auto [bank, op] = node_->NewBank();
    if (addr) *addr = bank;
    return dto::New(op, Fast(dto::DefaultConfig().WithBlockNumber()));
  }
  static inline Node* node_ = nullptr;
};

TEST_F(ListenerTest, RegistrationBeforeListening) {
  auto [bank, op] = node_->NewBank();
  auto first = dto::New(op, dto::DefaultConfig());
  // The same contract configured in upper case: one entry, the later tracker.
  auto cfg = std::make_shared<onChainOperator::Config>();
  std::string upper = eth::HexEncode(bank.bytes);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  cfg->WithContractAddress("0x" + upper);
  auto second =
      dto::New(bo::New(onChainOperator::New(node_->ec, cfg).value()).value(), dto::DefaultConfig());
  auto l = dl::NewWithDepositTrackingOperator({first, second}).value();
  EXPECT_EQ(l->Operator(bank.Hex()), second);
  EXPECT_EQ(l->Operator(eth::HexEncode(bank.bytes)), second);
  EXPECT_EQ(l->AddOperator(first), dl::ErrOperatorAlreadyExitst);
  EXPECT_EQ(l->Operator(bank.Hex()), second);

  auto stranger = NewTracker();
  EXPECT_EQ(l->JoinListening(stranger), dl::ErrUnknownContractAddress);
  EXPECT_EQ(l->JoinListening(second), dl::ErrListenerNotStarted);
  EXPECT_EQ(l->RemoveOperator(stranger->ContractAddressText()), dl::ErrUnknownContractAddress);
  EXPECT_EQ(l->RemoveOperator("not an address"), dl::ErrUnknownContractAddress);
  EXPECT_FALSE(l->RemoveOperator(eth::HexEncode(bank.bytes)));
  EXPECT_EQ(l->Operator(bank.Hex()), nullptr);
  EXPECT_FALSE(l->AddOperator(first));
}

TEST_F(ListenerTest, ListenAllFailsWhenOneCounterFails) {
  auto good = NewTracker();
  auto [bank, op] = node_->NewBank();
  auto bad = std::make_shared<ScriptedTracker>(op, Fast());
  bad->failCounterFrom = 1;
  auto l = dl::NewWithDepositTrackingOperator({good, bad}).value();
  auto [ctx, log] = LoggedContext();
  auto r = l->ListenALL(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(dto::ErrSyncDepositIdFailed));
  EXPECT_TRUE(log->Has("INFO : start listen all contracts"));
  EXPECT_FALSE(log->Has("INFO : all contract alive, start listen"));
  // Still in the created state: no serving loop.
  EXPECT_EQ(l->JoinListening(good), dl::ErrListenerNotStarted);
}

// The whole life: a failing join is skipped, events and errors are merged, joins at run time,
// duplicate joins, leave, and the close of the event queue after cancellation.
TEST_F(ListenerTest, ListeningLifecycle) {
  eth::Address goodBank;
  auto good = NewTracker(&goodBank);
  // Joins fail: its counter works for ListenALL's refresh but not for Listen's.
  auto [badBank, badOp] = node_->NewBank();
  auto failing =
      std::make_shared<ScriptedTracker>(badOp, Fast(dto::DefaultConfig().WithDepositCounter()));
  failing->failCounterFrom = 2;
  // Reports errors while listening (its record reads fail).
  auto [errBank, errOp] = node_->NewBank();
  auto noisy =
      std::make_shared<ScriptedTracker>(errOp, Fast(dto::DefaultConfig().WithDepositCounter()));
  noisy->counter = 1;
  noisy->failRecordAt = eth::BigInt(0);

  auto l = dl::NewWithDepositTrackingOperator({good, failing, noisy}).value();
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto r = l->ListenALL(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(l->ListenALL(ctx).error(), dl::ErrAlreadyListening);
  EXPECT_EQ(log->Count("ERROR: contract: " + badBank.Hex() + ", JoinListening error:"), 1u);

  const auto m = node_->chain.DepositNative(goodBank, 1, "alice", 5);
  auto ev = RecvFor(*r->Events, 5000ms);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->TxHash, m.txHash.Hex());
  EXPECT_EQ(ev->To, goodBank.Hex());

  auto err = RecvFor(*r->Errs, 5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ContractAddress, errBank.Hex());  // checksummed, though configured lower case
  EXPECT_TRUE(err->Err.Is(ScriptedTracker::ErrScripted));

  EXPECT_EQ(l->JoinListening(good), dl::ErrAlreadyListening);
  // The failing tracker was not recorded: it may be joined again (and fails again).
  EXPECT_TRUE(l->JoinListening(failing).Is(dto::ErrSyncDepositIdFailed));

  // A contract joined at run time.
  eth::Address lateBank;
  auto late = NewTracker(&lateBank);
  EXPECT_EQ(l->JoinListening(late), dl::ErrUnknownContractAddress);
  ASSERT_FALSE(l->AddOperator(late));
  ASSERT_FALSE(l->JoinListening(late));
  const auto m2 = node_->chain.DepositNative(lateBank, 2, "bob", 6);
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    // Keep the noisy tracker's errors flowing while waiting.
    (void)RecvFor(*r->Errs, 100ms);
    auto e = RecvFor(*r->Events, 500ms);
    seen = e && e->TxHash == m2.txHash.Hex();
  }
  EXPECT_TRUE(seen);

  // Leave: the noisy tracker stops reporting, and may join again.
  ASSERT_FALSE(l->RemoveOperator(errBank.Hex()));
  // The loop has taken the request; it logs right after.
  const std::string leaveLine = "INFO : contract " + errBank.Hex() + " leave listening";
  for (int i = 0; i < 50 && !log->Has(leaveLine); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log->Has(leaveLine));
  while (RecvFor(*r->Errs, 300ms)) {
  }
  EXPECT_FALSE(RecvFor(*r->Errs, 600ms).has_value());

  cancel();
  // Nobody reads; the event queue is closed once every forwarding task has ended.
  util::Result<depositListener::dataModel::DepositEvent> last;
  ASSERT_TRUE(EndsWithin(
      [&] {
        do last = r->Events->Recv(util::Context::Background());
        while (last);
      },
      5000ms));
  EXPECT_EQ(last.error(), util::ErrChannelClosed);
  EXPECT_FALSE(r->Errs->Closed());
  EXPECT_EQ(l->JoinListening(good), dl::ErrListenerStopped);
  EXPECT_TRUE(log->Has("INFO : ctx done, cancel all listening"));
  EXPECT_TRUE(log->Has("WARN : ctx done, stop forward event for contract: " + goodBank.Hex()));
}

// Contracts whose node refuses their first subscription, joined at start and at run time (as a
// deployment joins): neither join fails, each contract's deposits reach the merged queue through
// the block road at once, and the subscriptions come up a pause later.
TEST_F(ListenerTest, RefusedSubscriptionDoesNotLoseTheContract) {
  auto refusing = [](eth::Address* bank) {
    auto [addr, op] = node_->NewBank();
    *bank = addr;
    return std::make_shared<RefusingTracker>(
        op, Fast(dto::CommonConfig(node_->chain.BlockNumber())), 1);
  };
  eth::Address startBank, lateBank;
  auto atStart = refusing(&startBank);
  auto l = dl::NewWithDepositTrackingOperator({atStart}).value();
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto r = l->ListenALL(ctx);
  ASSERT_TRUE(r.has_value());
  auto late = refusing(&lateBank);
  ASSERT_FALSE(l->AddOperator(late));
  EXPECT_FALSE(l->JoinListening(late));
  EXPECT_EQ(log->Count("ERROR: contract: "), 0u) << "no join failed";

  const std::set<std::string> want = {
      node_->chain.DepositNative(startBank, 1, "start", 1).txHash.Hex(),
      node_->chain.DepositNative(lateBank, 1, "late", 2).txHash.Hex()};
  std::set<std::string> seen;
  size_t refusals = 0;
  for (int i = 0; i < 40 && seen != want; ++i) {
    refusals += RecvFor(*r->Errs, 100ms).has_value();
    if (auto e = RecvFor(*r->Events, 100ms)) seen.insert(e->TxHash);
  }
  EXPECT_EQ(seen, want);
  for (int i = 0; i < 50 && !(atStart->Subscribed() && late->Subscribed()); ++i)
    refusals += RecvFor(*r->Errs, 100ms).has_value();
  EXPECT_TRUE(atStart->Subscribed());
  EXPECT_TRUE(late->Subscribed());
  EXPECT_EQ(refusals, 2u);
  cancel();
}

TEST_F(ListenerTest, NoTrackersAndCancellationWithoutReaders) {
  auto l = dl::NewWithDepositTrackingOperator({}).value();
  auto [ctx, cancel] = util::WithCancel(LoggedContext().first);
  auto r = l->ListenALL(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(RecvFor(*r->Events, 300ms).has_value());
  // A busy tracker whose events nobody reads.
  eth::Address bank;
  auto t = NewTracker(&bank);
  node_->chain.DepositNative(bank, 1, "a", 1);
  node_->chain.DepositNative(bank, 1, "b", 1);
  ASSERT_FALSE(l->AddOperator(t));
  ASSERT_FALSE(l->JoinListening(t));
  std::this_thread::sleep_for(600ms);
  cancel();
  EXPECT_TRUE(EndsWithin([&] { t->Wait(); }, 5000ms));
  EXPECT_TRUE(EndsWithin([&] { l.reset(); }, 5000ms));
  EXPECT_TRUE(r->Events->Closed());
}

// The threads of this process by name, as the system shows them (/proc/self/task/*/comm).
std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

int Total(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

// An idle tracked contract (event and block roads on, as the service runs them: each on a
// connection of its own) costs at most three threads, whatever the number of contracts: nothing
// is merged or forwarded per contract. The connections dial a name, so a thread that looked it
// up and stayed would be counted.
TEST_F(ListenerTest, IdleContractCostsAtMostThreeThreads) {
  constexpr int kMore = 3;
  std::string byName = node_->chain.Url();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  auto tracker = [&] {
    auto [bank, op] = node_->NewBank(node_->chain.Connect(0, byName));
    return dto::New(op, Fast(dto::CommonConfig(node_->chain.BlockNumber())));
  };
  // Idle: subscribed, and the block road past its first pass and waiting.
  auto settle = [](const std::vector<std::shared_ptr<dto::Operator>>& ts) {
    for (int i = 0; i < 100; ++i) {
      bool all = true;
      for (const auto& t : ts) all = all && t->Subscribed() && t->SyncedBlockNumber() >= 0;
      if (all) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    return ThreadsByName();
  };
  std::vector<std::shared_ptr<dto::Operator>> ts = {tracker()};
  auto l = dl::NewWithDepositTrackingOperator(ts).value();
  auto [ctx, cancel] = util::WithCancel(LoggedContext().first);
  auto r = l->ListenALL(ctx);
  ASSERT_TRUE(r.has_value());
  const auto one = settle(ts);
  for (int i = 0; i < kMore; ++i) {
    ts.push_back(tracker());
    ASSERT_FALSE(l->AddOperator(ts.back()));
    ASSERT_FALSE(l->JoinListening(ts.back()));
  }
  const auto many = settle(ts);
  std::string shown;
  for (const auto& [name, count] : many) shown += fmt::format(" {}x{}", name, count);
  const int perContract = (Total(many) - Total(one)) / kMore;
  EXPECT_LE(Total(many) - Total(one), 3 * kMore) << "threads:" << shown;
  EXPECT_GE(perContract, 1) << "threads:" << shown;
  std::printf("threads per idle contract: %d (1 contract: %d, %d contracts: %d;%s)\n", perContract,
              Total(one), 1 + kMore, Total(many), shown.c_str());
  cancel();
  EXPECT_TRUE(EndsWithin([&] { l.reset(); }, 10000ms));
}

TEST_F(ListenerTest, QueryDepositByTxHash) {
  eth::Address bank;
  NewTracker(&bank);
  const auto m = node_->chain.DepositNative(bank, 1, "carol", 42);
  auto [ctx, log] = LoggedContext();
  auto& reader = *node_->ec->EthClient();
  // Upper-case digits without prefix read the same hash.
  std::string text = m.txHash.Hex().substr(2);
  for (auto& c : text) c = static_cast<char>(std::toupper(c));
  auto all = dl::QueryDepositByTxHash(ctx, reader, text);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  const auto* e = &all->front();
  EXPECT_EQ(e->LogIndex, 0);
  EXPECT_EQ(e->Currency, depositListener::dataModel::CurrencyType_Native);
  EXPECT_EQ(e->ContractAddr, "");
  EXPECT_EQ(e->To, bank.Hex());
  EXPECT_EQ(e->UID, "carol");
  EXPECT_EQ(e->Value, "42");
  EXPECT_EQ(e->TxHash, m.txHash.Hex());
  EXPECT_EQ(e->BlockNumber, static_cast<int64_t>(m.blockNumber));
  EXPECT_TRUE(log->Has("INFO : query:" + text));

  // A transaction without a deposited log.
  const auto plain = node_->chain.Send(0, {std::string(testsupport::kDevAddresses[2])}, "1");
  auto none = dl::QueryDepositByTxHash(ctx, reader, plain.txHash.Hex());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(onChainOperator::ErrEventLogNotFound));
  // An unknown transaction.
  auto unknown = dl::QueryDepositByTxHash(ctx, reader, "0x1234");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(onChainOperator::ErrQueryFailed));
}

}  // namespace
