// The Banking operator's queries and deposit events against the contract on a private anvil
// node: deposits made with cast from the dev accounts, found by the live subscription, by the
// block-range scan (deposits placed at chosen heights) and by transaction lookup.
#include "onChainOperator/bankingOperator/bankingOperator.hpp"

#include "ethClientWithRateLimit/chainClient.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/chainFixture.hpp"

namespace {

namespace bo = onChainOperator::bankingOperator;
namespace oco = onChainOperator;
namespace ecl = ethClientWithRateLimit;
using chainfixture::Chain;
using chainfixture::LoggedContext;
using eth::Address;
using eth::Hash;
using namespace std::chrono_literals;

// Dev account 1 makes most of the deposits. The operator returns addresses as text, so they are
// compared as strings, including the case of the letters.
const std::string kUser = std::string(testsupport::kDevAddresses[1]);
// A deposit of the native coin has no token contract and is recorded with the zero address in its
// place.
const std::string kZero = "0x0000000000000000000000000000000000000000";

// The node, the two tokens and the endpoint are shared by the suite. Tests take a new bank from
// NewBank, so deposit ids and balances start at zero in each of them.
class BankingOperator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new Chain();
    usdt_ = chain_->DeployToken("USDT");
    weth_ = chain_->DeployToken("WETH");
    ec_ = chain_->Connect();
  }
  static void TearDownTestSuite() {
    // Released before the node that it is connected to.
    ec_.reset();
    delete chain_;
  }

  // A new Banking contract with both tokens registered, and its operator.
  static std::pair<Address, std::shared_ptr<bo::Operator>> NewBank() {
    const Address bank = chain_->DeployBanking();
    // Links a name to a token address inside the bank. Token balances are looked up by this name,
    // and a name that was not registered makes the query revert.
    chain_->Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
                 {std::string("USDT"), usdt_});
    chain_->Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
                 {std::string("WETH"), weth_});
    auto cfg = std::make_shared<oco::Config>();
    // The tests expect bank.Hex() in results and log lines, so this spelling also checks that the
    // operator normalises the configured address.
    cfg->WithContractAddress(eth::HexEncode(bank.bytes));  // lower case, no prefix
    auto base = oco::New(ec_, cfg).value();
    return {bank, bo::New(base).value()};
  }

  static inline Chain* chain_ = nullptr;
  static inline Address usdt_, weth_;
  static inline std::shared_ptr<ethOperator::Operator> ec_;
};

TEST(PackageState, DepositTopicAndABI) {
  // The first topic of a deposit log is the Keccak-256 hash of the event's signature. Scans and
  // parsing recognise deposits by it, so a changed event definition would make them miss every
  // deposit.
  EXPECT_EQ(bo::DepositEventSignature().Hex(),
            "0x93d002c156919895879a752f0b9641a8533c267bb82b0f8e8b374c9381df395d");
  EXPECT_EQ(bo::ContractABI().Methods().size(), 18u);
}

TEST(New, RefusesAnInvalidBase) {
  EXPECT_EQ(bo::New(nullptr).error(), oco::ErrEthClientNotSet);
  // The config is missing too, but the endpoint is the error that gets reported.
  oco::BaseOperator noEndpoint(nullptr, nullptr);
  auto r = bo::New(std::make_shared<oco::BaseOperator>(noEndpoint));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), oco::ErrEthClientNotSet);
}

TEST(ParseDeposited, NotADepositLog) {
  eth::Log roleGranted;
  roleGranted.topics = {
      Hash::FromHex("0x2f8788117e7eff1d82e926ec794901d17c78024a50270940304540a733656f0d").value(),
      Hash{}, Hash{}, Hash{}};
  // A log may carry no topics at all, so the parser has to check for that before it looks at the
  // first one.
  eth::Log noTopics;
  for (const auto& l : {roleGranted, noTopics}) {
    auto res = bo::ParseDeposited(l);
    EXPECT_EQ(res.Err, oco::ErrEventLogNotFound);  // the value itself, the cause dropped
    EXPECT_EQ(res.TxHash, "");
    // An absent optional keeps "not read" apart from a real id 0, which is the first deposit of a
    // bank.
    EXPECT_FALSE(res.DepositId.has_value());
    EXPECT_FALSE(res.Amount.has_value());
  }
}

TEST_F(BankingOperator, Queries) {
  auto [bank, op] = NewBank();
  auto [ctx, log] = LoggedContext();
  // The native deposits add up to 1500 + 500 = 2000, and the token deposit counts towards USDT
  // alone. The three get the ids 0, 1 and 2.
  chain_->DepositNative(bank, 1, "alice", 1500);
  chain_->DepositNative(bank, 1, "alice", 500);
  chain_->DepositToken(bank, usdt_, "USDT", 1, "bob", 300);

  auto native = op->BalanceAtNative(ctx);
  EXPECT_FALSE(native.Err);
  EXPECT_EQ(native.Balance, eth::BigInt(2000));
  EXPECT_TRUE(log->Has("DEBUG: BalanceAtNative at contract: " + bank.Hex()));
  EXPECT_TRUE(log->Has("DEBUG: BalanceAtNative: 2000"));

  auto usdt = op->BalanceAtERC20Contract(ctx, "USDT");
  EXPECT_FALSE(usdt.Err);
  EXPECT_EQ(usdt.Balance, eth::BigInt(300));
  // A registered token without deposits has a balance of 0, which is not an error. An unregistered
  // name is one, as RefusedQueries shows.
  EXPECT_EQ(op->BalanceAtERC20Contract(ctx, "WETH").Balance, eth::BigInt(0));
  EXPECT_TRUE(log->Has("DEBUG: BalanceAtERC20Contract: 300"));

  // The counter is the id that the next deposit will get: after three deposits it is 3, and the
  // last valid id is 2.
  auto counter = op->DepositCounter(ctx);
  EXPECT_EQ(counter.Current, eth::BigInt(3));
  EXPECT_TRUE(log->Has("DEBUG: DepositCounter: 3"));

  auto first = op->DepositRecord(ctx, 0);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(first.From, kUser);
  EXPECT_EQ(first.UID, "alice");
  EXPECT_EQ(first.ContractAddress, kZero);
  EXPECT_EQ(first.Amount, eth::BigInt(1500));
  auto token = op->DepositRecord(ctx, 2);
  EXPECT_EQ(token.ContractAddress, usdt_.Hex());
  EXPECT_EQ(token.Amount, eth::BigInt(300));
  EXPECT_TRUE(log->Has("DEBUG: DepositRecord at contract: " + bank.Hex() + ", depositId: 2"));
  EXPECT_TRUE(log->Has("DEBUG: DepositRecord: {BaseCallRes:{Err:<nil>} DepositRecord:{From:" +
                       kUser + " UID:bob ContractAddress:" + usdt_.Hex() + " Amount:300}}"));
}

TEST_F(BankingOperator, RefusedQueries) {
  auto [bank, op] = NewBank();
  auto [ctx, log] = LoggedContext();
  // One deposit makes 0 the sole valid id, so 1, equal to the counter, is the first invalid one.
  chain_->DepositNative(bank, 1, "alice", 1);

  // The queries run while the array is being filled, so all three have written their log lines
  // before the loop starts. Just the base part with the error is kept from each result. The id
  // 2^200 fits in a uint256 but not in 64 bits, so it has to reach the contract unshortened.
  struct Case {
    const char* name;
    oco::BaseCallRes res;
    std::string errorLine;
    std::string nodeText;
  } cases[] = {
      {"record at the counter", op->DepositRecord(ctx, 1),
       "ERROR: DepositRecord error:", "invalid depositId"},
      {"record far above", op->DepositRecord(ctx, eth::BigInt(1) << 200),
       "ERROR: DepositRecord error:", "invalid depositId"},
      {"unknown token", op->BalanceAtERC20Contract(ctx, "DAI"),
       "ERROR: BalanceAtERC20Contract error:", "invalid contract name"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.res.Err) << c.name;
    EXPECT_TRUE(c.res.Err.Is(oco::ErrContractViewFuncFailed)) << c.name;
    EXPECT_TRUE(c.res.Err.Is(oco::ErrQueryFailed)) << c.name;
    // The error has two direct causes, first the marker for a failed view call and then the
    // failure beneath it, which holds the contract's revert text.
    ASSERT_EQ(c.res.Err.Causes().size(), 2u);
    EXPECT_EQ(c.res.Err.Causes()[0], oco::ErrContractViewFuncFailed);
    EXPECT_NE(c.res.Err.Text().find(c.nodeText), std::string::npos) << c.res.Err.Text();
    // All cases share one log: the two refused records give two DepositRecord lines, the unknown
    // token gives one of its own.
    EXPECT_EQ(log->Count(c.errorLine), c.name == std::string("unknown token") ? 1u : 2u);
  }
  auto refused = op->DepositRecord(ctx, 5);
  // A refused query leaves its fields unset, so callers must look at Err before they use the rest.
  EXPECT_EQ(refused.From, "");
  EXPECT_FALSE(refused.Amount.has_value());

  // A cancelled context fails every query the same way.
  auto [dead, cancel] = util::WithCancel(ctx);
  // The context is cancelled before the calls start. The two checks look for different parts of
  // the error, the cancellation itself and the marker for a failed view call.
  cancel();
  EXPECT_TRUE(op->BalanceAtNative(dead).Err.Is(util::ErrCanceled));
  EXPECT_TRUE(op->DepositCounter(dead).Err.Is(oco::ErrContractViewFuncFailed));
}

TEST_F(BankingOperator, LookupByTransaction) {
  auto [bank, op] = NewBank();
  auto [ctx, log] = LoggedContext();
  // The lookup is a free function on the client and takes no bank address, so it returns deposits
  // into any bank contract that the transaction paid.
  auto& client = *ec_->EthClient();

  auto token = chain_->DepositToken(bank, weth_, "WETH", 1, "carol", 42);
  auto found = bo::GetDepositEventByTxHash(ctx, client, token.txHash);
  ASSERT_TRUE(found) << found.error().Text();  // the token's Transfer log comes first
  ASSERT_EQ(found->size(), 1u);
  auto res = found->front();
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.UID, "carol");
  EXPECT_EQ(res.From, kUser);
  EXPECT_EQ(res.ContractAddress, weth_.Hex());
  EXPECT_EQ(res.Amount, eth::BigInt(42));
  // Ids are counted per bank, so the first deposit into a new bank is 0.
  EXPECT_EQ(res.DepositId, eth::BigInt(0));
  EXPECT_EQ(res.TxHash, token.txHash.Hex());
  EXPECT_EQ(res.BlockNumber, eth::BigInt(token.blockNumber));
  EXPECT_EQ(res.ToBankingContractAddress, bank.Hex());
  EXPECT_GT(res.LogIndex, 0);  // after the token's own logs
  EXPECT_TRUE(log->Has("DEBUG: DepositEvent found at txHash: " + token.txHash.Hex()));

  auto native = chain_->DepositNative(bank, 2, "dave", 9);
  found = bo::GetDepositEventByTxHash(ctx, client, native.txHash);
  ASSERT_TRUE(found && found->size() == 1u);
  res = found->front();
  EXPECT_EQ(res.UID, "dave");
  EXPECT_EQ(res.From, std::string(testsupport::kDevAddresses[2]));
  EXPECT_EQ(res.ContractAddress, kZero);
  EXPECT_EQ(res.DepositId, eth::BigInt(1));
  // A native deposit involves no token, so the deposit is the first log of its block.
  EXPECT_EQ(res.LogIndex, 0);

  // Every deposit of a transaction that pays two, in receipt order, into this contract and
  // into another.
  auto [second, secondOp] = NewBank();
  const Address depositor = chain_->DeployDoubleDepositor();
  // Sent by dev account 2 through the depositor contract: 3 for erin into the first bank, then 4
  // for faythe into the second.
  auto both = chain_->DepositTwice(depositor, 2, bank, "erin", 3, second, "faythe", 4);
  found = bo::GetDepositEventByTxHash(ctx, client, both.txHash);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].UID, "erin");
  EXPECT_EQ((*found)[0].ToBankingContractAddress, bank.Hex());
  // The bank sees its direct caller, so From is the depositor contract and not the account that
  // signed the transaction.
  EXPECT_EQ((*found)[0].From, depositor.Hex());
  EXPECT_EQ((*found)[1].UID, "faythe");
  EXPECT_EQ((*found)[1].ToBankingContractAddress, second.Hex());
  EXPECT_EQ((*found)[1].Amount, eth::BigInt(4));
  // Deposits of one transaction share their TxHash, and LogIndex tells them apart. Code that
  // identifies a deposit needs both.
  EXPECT_LT((*found)[0].LogIndex, (*found)[1].LogIndex);
  EXPECT_EQ((*found)[0].TxHash, (*found)[1].TxHash);

  // A transaction without a deposit (the registration) and one the node does not know.
  auto other = chain_->Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
                            {std::string("DAI"), usdt_});
  found = bo::GetDepositEventByTxHash(ctx, client, other.txHash);
  ASSERT_FALSE(found);
  // The transaction exists but holds no deposit: the plain error comes back without a cause and
  // the log gets a warning, not an error line.
  EXPECT_TRUE(found.error().Is(oco::ErrEventLogNotFound));
  EXPECT_EQ(found.error().Text(), "event log not found");
  EXPECT_TRUE(log->Has("WARN : DepositEvent not found at txHash: " + other.txHash.Hex()));

  Hash unknown;
  unknown.bytes.fill(0xee);
  found = bo::GetDepositEventByTxHash(ctx, client, unknown);
  ASSERT_FALSE(found);
  // An unknown transaction fails differently: a failed query caused by the client's ErrNotFound.
  // Callers can thus tell "no such transaction" from "no deposit in it".
  ASSERT_EQ(found.error().Causes().size(), 2u);
  EXPECT_EQ(found.error().Causes()[0], oco::ErrQueryFailed);
  EXPECT_TRUE(found.error().Is(ecl::ErrNotFound)) << found.error().Text();
  EXPECT_EQ(log->Count("ERROR: TransactionReceipt error:"), 1u);
}

TEST_F(BankingOperator, BlockRangeScanQueriesEachBlockOnce) {
  auto [bank, op] = NewBank();
  auto [other, otherOp] = NewBank();
  // Starting 5 blocks above the head leaves room to place the first deposit at an exact height.
  const uint64_t s = chain_->BlockNumber() + 5;
  // Deposits on both sides of each window boundary and in the short last window; one of
  // another contract in between.
  std::vector<std::pair<uint64_t, std::string>> placed = {{s, "at-s"},         {s + 99, "at-99"},
                                                          {s + 100, "at-100"}, {s + 199, "at-199"},
                                                          {s + 200, "at-200"}, {s + 202, "at-202"}};
  for (const auto& [height, uid] : placed) {
    // Puts the next transaction into the block at this height. The heights must ascend, because a
    // chain cannot add a block below its head.
    chain_->NextTxAt(height);
    auto m = chain_->DepositNative(bank, 1, uid, 1);
    ASSERT_EQ(m.blockNumber, height);
    // Follows directly after the deposit at s + 100, so it lands at s + 101, inside the second
    // window, and has to be kept out by the contract address.
    if (height == s + 100) chain_->DepositNative(other, 1, "elsewhere", 1);
  }

  auto [ctx, log] = LoggedContext();
  auto events = op->DepositEventInBlockNumberInterval(ctx, s, s + 202, 100);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  std::vector<std::string> uids;
  for (const auto& e : *events) {
    uids.push_back(e.UID);
    EXPECT_EQ(e.ToBankingContractAddress, bank.Hex());
    EXPECT_FALSE(e.Err);
  }
  // Comparing the whole list catches a boundary block that was skipped, one that was queried
  // twice, and results out of block order.
  EXPECT_EQ(uids,
            (std::vector<std::string>{"at-s", "at-99", "at-100", "at-199", "at-200", "at-202"}));
  EXPECT_EQ((*events)[0].BlockNumber, eth::BigInt(s));
  EXPECT_TRUE(
      log->Has(fmt::format("DEBUG: DepositEventInBlockNumberInterval from {} to {} "
                           "increment 100",
                           s, s + 202)));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: Query from {} to {}", s, s + 99)));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: Query from {} to {}", s + 100, s + 199)));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: Query from {} to {}", s + 200, s + 202)));
  EXPECT_EQ(log->Count("DEBUG: Query from"), 3u);
  // Counted before parsing, so 6 and not 7 means that the other bank's deposit was already
  // excluded by the query filter.
  EXPECT_TRUE(log->Has("DEBUG: Got 6 logs"));
  EXPECT_TRUE(log->Has("DEBUG: Got 6 valid logs"));
}

TEST_F(BankingOperator, BlockRangeScanEdges) {
  auto [bank, op] = NewBank();
  auto m = chain_->DepositNative(bank, 1, "one", 1);
  const uint64_t b = m.blockNumber;
  // An increment of 0 acts like 1: from b - 3 to b that makes four queries of one block each,
  // where adding 0 would not move forward. With from above to there is no query, and the result is
  // an empty list instead of an error.
  struct Case {
    const char* name;
    uint64_t from, to, increment;
    size_t queries, found;
  } cases[] = {
      {"from above to", b + 1, b, 100, 0, 0},
      {"single block", b, b, 100, 1, 1},
      {"ends on the deposit", b - 3, b, 3, 2, 1},  // windows [b-3,b-1] and [b,b]
      {"zero increment", b - 3, b, 0, 4, 1},
  };
  for (const auto& c : cases) {
    // A new log for each case, so that the query count covers a single scan.
    auto [ctx, log] = LoggedContext();
    auto events = op->DepositEventInBlockNumberInterval(ctx, c.from, c.to, c.increment);
    ASSERT_TRUE(events.has_value()) << c.name << ": " << events.error().Text();
    EXPECT_EQ(log->Count("DEBUG: Query from"), c.queries) << c.name;
    EXPECT_EQ(events->size(), c.found) << c.name;
    if (c.queries == 0) {
      EXPECT_TRUE(log->Has("DEBUG: Got 0 logs"));
      EXPECT_TRUE(log->Has("DEBUG: Got 0 valid logs"));
    }
  }
  // A failing query ends the scan with its error.
  auto [ctx, log] = LoggedContext();
  // This context is dead before the scan starts, so its first query fails.
  auto [dead, cancel] = util::WithCancel(ctx);
  cancel();
  auto failed = op->DepositEventInBlockNumberInterval(dead, b, b, 100);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(util::ErrCanceled)) << failed.error().Text();
  EXPECT_EQ(log->Count("ERROR: FilterLogs error:"), 1u);
}

TEST_F(BankingOperator, LiveSubscription) {
  auto [bank, op] = NewBank();
  auto [logged, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(logged);
  // The subscription has to exist before the deposits are made, since it delivers new events and
  // does not look back.
  auto queue = op->ListenDepositEvent(ctx);
  ASSERT_TRUE(queue.has_value()) << queue.error().Text();
  EXPECT_TRUE(log->Has("DEBUG: ListenDepositEvent at contract: " + bank.Hex()));

  auto native = chain_->DepositNative(bank, 1, "live-native", 5);
  auto token = chain_->DepositToken(bank, usdt_, "USDT", 2, "live-token", 6);
  // Receiving uses its own context with a timeout. With ctx, a Recv after cancel() could report
  // the cancellation instead of the closed queue.
  auto [wait, stopWaiting] = util::WithTimeout(util::Context::Background(), 20s);
  // Results arrive in the order in which the deposits were mined, so the native one comes first.
  auto first = (*queue)->Recv(wait);
  auto second = (*queue)->Recv(wait);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->UID, "live-native");
  EXPECT_EQ(first->TxHash, native.txHash.Hex());
  EXPECT_EQ(first->ContractAddress, kZero);
  EXPECT_EQ(second->UID, "live-token");
  EXPECT_EQ(second->ContractAddress, usdt_.Hex());
  EXPECT_EQ(second->From, std::string(testsupport::kDevAddresses[2]));
  EXPECT_EQ(second->BlockNumber, eth::BigInt(token.blockNumber));
  EXPECT_EQ(second->ToBankingContractAddress, bank.Hex());
  EXPECT_EQ(log->Count("DEBUG: got event: "), 2u);

  // Cancelling closes the queue without an error result.
  cancel();
  auto end = (*queue)->Recv(wait);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), util::ErrChannelClosed);
  EXPECT_TRUE(log->Has("WARN : ctx.Done()"));
  // The listener may still be finishing when the closed queue is seen, so its last log line is
  // awaited for up to 100 * 10 ms = 1 s.
  for (int i = 0; i < 100 && !log->Has("DEBUG: ListenDepositEvent exit"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log->Has("DEBUG: ListenDepositEvent exit"));
}

// The window arithmetic, over a chain client that records the log queries and fails one on
// request (the node refuses ranges past its head, so the edges of uint64 need this).
class RecordingChainClient : public ecl::ChainClient {
 public:
  // There is no connection behind the base class. The scan gets its logs through FilterLogs, which
  // is overridden here.
  RecordingChainClient() : ecl::ChainClient(nullptr) {}
  util::Result<std::vector<eth::Log>> FilterLogs(const util::Context&,
                                                 const eth::FilterQuery& q) override {
    // value() throws if a bound is missing, so the scan must set both ends of each window. Both
    // ends are inclusive.
    windows.emplace_back(q.fromBlock.value(), q.toBlock.value());
    addresses = q.addresses;
    topics = q.topics;
    // Checked after the window is recorded, so the failing window is counted too. The size is at
    // least 1 by now, which makes failAt = 0 mean that no query fails.
    if (windows.size() == failAt) return util::Fail(failure);
    eth::Log l;  // one log per window that is not a deposit: dropped after gathering
    l.topics = {Hash{}};
    return std::vector<eth::Log>{l};
  }
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  std::vector<Address> addresses;
  std::vector<std::vector<Hash>> topics;
  size_t failAt = 0;
  // Kept as a member so that a test can check that the scan hands back this very error.
  util::Error failure = util::NewError("node refused");
};

TEST(BlockRangeWindows, Arithmetic) {
  using W = std::vector<std::pair<uint64_t, uint64_t>>;
  constexpr uint64_t kMax = UINT64_MAX;
  // Each window ends at start + increment - 1 or at `to`, whichever is lower. Near the top that
  // sum overflows: the window from kMax - 50 would end at kMax + 49 and has to be cut to kMax.
  // Stepping past kMax would wrap to 0 and start the scan over, so it must stop after the window
  // that ends there.
  struct Case {
    const char* name;
    uint64_t from, to, increment;
    W want;
  } cases[] = {
      {"each block once", 1, 250, 100, W{{1, 100}, {101, 200}, {201, 250}}},
      {"short last window", 1, 203, 100, W{{1, 100}, {101, 200}, {201, 203}}},
      {"exact fit", 1, 200, 100, W{{1, 100}, {101, 200}}},
      {"from equals to", 7, 7, 100, W{{7, 7}}},
      {"from above to", 8, 7, 100, W{}},
      {"zero increment", 5, 7, 0, W{{5, 5}, {6, 6}, {7, 7}}},
      {"top of the range", kMax - 150, kMax, 100, W{{kMax - 150, kMax - 51}, {kMax - 50, kMax}}},
      {"one block at the top", kMax - 1, kMax, 1, W{{kMax - 1, kMax - 1}, {kMax, kMax}}},
      {"increment past the top", kMax - 1, kMax, kMax, W{{kMax - 1, kMax}}},
  };
  const Address bank = Address::FromHex("0x5FbDB2315678afecb367f032d93F642f64180aa3").value();
  for (const auto& c : cases) {
    // The test keeps its own pointer to the recording client, so it can read the windows after the
    // operator has used them.
    auto chain = std::make_shared<RecordingChainClient>();
    auto client = ecl::New(chain, std::nullopt).value();
    auto cfg = ethOperator::DefaultConfig();
    cfg.WithURL("ws://127.0.0.1:1");
    auto ec = std::make_shared<ethOperator::Operator>(
        nullptr, client, cfg,
        wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                              testsupport::kDevKeys[0])
            .value());
    auto occ = std::make_shared<oco::Config>();
    occ->WithContractAddress(bank.Hex());
    auto op = bo::New(oco::New(ec, occ).value()).value();

    auto [ctx, log] = LoggedContext();
    auto events = op->DepositEventInBlockNumberInterval(ctx, c.from, c.to, c.increment);
    ASSERT_TRUE(events.has_value()) << c.name;
    EXPECT_TRUE(events->empty()) << c.name;
    EXPECT_EQ(chain->windows, c.want) << c.name;
    // The recording client returns one log per window, so the number of gathered logs equals the
    // number of windows.
    EXPECT_TRUE(log->Has(fmt::format("DEBUG: Got {} logs", c.want.size()))) << c.name;
    EXPECT_TRUE(log->Has("DEBUG: Got 0 valid logs")) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(chain->addresses, std::vector<Address>{bank});
      // One topic position with one allowed value: the first topic must be the deposit signature,
      // and later topics are left open.
      EXPECT_EQ(chain->topics, (std::vector<std::vector<Hash>>{{bo::DepositEventSignature()}}));
    }

    if (c.want.size() >= 2) {
      // A failing later window drops what earlier windows gathered.
      chain->windows.clear();
      chain->failAt = 2;
      auto failed = op->DepositEventInBlockNumberInterval(ctx, c.from, c.to, c.increment);
      ASSERT_FALSE(failed.has_value());
      // Plain equality, not Is: the client's error comes back as it was, without a wrapper.
      EXPECT_EQ(failed.error(), chain->failure);
      // The scan ends at the failing window, so the case with three windows does not query its
      // third.
      EXPECT_EQ(chain->windows.size(), 2u);
    }
  }
}

// A node that goes away: one error result, then the close.
TEST(BankingOperatorOutage, SubscriptionFailureEndsTheQueueWithOneError) {
  // A node of its own, because it gets stopped and the shared one is still needed by other tests.
  Chain chain;
  const Address bank = chain.DeployBanking();
  auto ec = chain.Connect();
  auto cfg = std::make_shared<oco::Config>();
  cfg->WithContractAddress(bank.Hex());
  auto op = bo::New(oco::New(ec, cfg).value()).value();
  auto [ctx, log] = LoggedContext();
  auto queue = op->ListenDepositEvent(ctx).value();

  chain.Node().Stop();
  auto [wait, stopWaiting] = util::WithTimeout(util::Context::Background(), 20s);
  auto res = queue->Recv(wait);
  // The outage arrives as an ordinary queue item with Err set and no transaction hash, so readers
  // have to check Err on each item as well as the outcome of Recv.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->Err);
  EXPECT_EQ(res->TxHash, "");
  auto end = queue->Recv(wait);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), util::ErrChannelClosed);
  // One line for the one failure: closing the queue afterwards adds no second error.
  EXPECT_EQ(log->Count("ERROR: subscription error:"), 1u);

  // Without a node the subscription cannot be made at all.
  auto refused = op->ListenDepositEvent(ctx);
  // The same operator can be asked again, but with the node gone the failure is returned by the
  // call itself and there is no queue to read from.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(log->Count("ERROR: WatchDeposited error:"), 1u);
}

}  // namespace
