// The Banking binding: log decoding against hand-built logs, the subscription pump against a
// scripted underlying subscription (to inject decode failures, node failures and slow readers),
// and the typed calls and a live subscription against the contract on a private anvil node.
#include "contractABI/Banking/banking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "support/chainFixture.hpp"

namespace {

namespace bk = contractABI::Banking;
namespace ecl = ethClientWithRateLimit;
using chainfixture::Chain;
using eth::Address;
using eth::Hash;
using eth::U256;
using namespace std::chrono_literals;

// The first topic of a Deposited log. The hand-built logs carry it, and the watch filter must ask
// for it.
const Hash kDepositedTopic =
    Hash::FromHex("0x93d002c156919895879a752f0b9641a8533c267bb82b0f8e8b374c9381df395d").value();
const Hash kRoleGrantedTopic =
    Hash::FromHex("0x2f8788117e7eff1d82e926ec794901d17c78024a50270940304540a733656f0d").value();

Hash Word(uint64_t v) {
  Hash h;
  h.bytes = eth::ToBytes32(U256(v));
  return h;
}
Hash Word(const Address& a) {
  Hash h;
  // An address has 20 bytes and sits at the end of its 32-byte word, so it starts at offset 12.
  std::copy(a.bytes.begin(), a.bytes.end(), h.bytes.begin() + 12);
  return h;
}

const Address kUser = Address::FromHex(testsupport::kDevAddresses[1]).value();
const Address kToken = Address::FromHex("0x00000000000000000000000000000000000000aa").value();

// Builds a valid log: id, sender and amount travel as topics after the event's own topic, while
// uid and token are ABI-encoded in the data. Block number, transaction hash and index are
// arbitrary marks that let a test see whether Raw was kept.
eth::Log DepositedLog(uint64_t id, const std::string& uid, uint64_t amount,
                      const Address& token = kToken) {
  eth::Log l;
  l.address = Address::FromHex("0x5FbDB2315678afecb367f032d93F642f64180aa3").value();
  l.topics = {kDepositedTopic, Word(id), Word(kUser), Word(amount)};
  const eth::abi::Type types[] = {eth::abi::Type::StringT(), eth::abi::Type::AddressT()};
  const eth::abi::Value values[] = {uid, token};
  l.data = eth::abi::Encode(types, values).value();
  l.blockNumber = 9;
  l.txHash.bytes[0] = 0x11;
  l.logIndex = 2;
  return l;
}

// Decoding needs only the log itself, so a zero address and no backend are enough.
bk::BankingFilterer Decoder() {
  return bk::NewBankingFilterer(Address{}, nullptr).value();
}

TEST(ParseDeposited, DecodesEveryField) {
  const eth::Log l = DepositedLog(7, "user-7", 1234);
  auto d = Decoder().ParseDeposited(l);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ((*d)->DepositId, eth::BigInt(7));
  EXPECT_EQ((*d)->From, kUser);
  EXPECT_EQ((*d)->Amount, eth::BigInt(1234));
  EXPECT_EQ((*d)->Uid, "user-7");
  EXPECT_EQ((*d)->ContractAddress, kToken);
  EXPECT_EQ((*d)->Raw, l);  // emitter, block, hash, index kept as delivered
}

TEST(ParseDeposited, EdgeForms) {
  // Full-width amounts survive; an empty uid and empty data decode; the emitter plays no part.
  eth::Log big = DepositedLog(0, "", 0);
  // All 32 bytes set give 2^256 - 1, so any narrowing on the way to Amount would show.
  big.topics[3].bytes.fill(0xff);
  big.address = Address{};
  auto d = Decoder().ParseDeposited(big);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Amount, eth::BigInt(std::numeric_limits<U256>::max()));
  EXPECT_EQ((*d)->Uid, "");

  eth::Log noData = DepositedLog(1, "x", 1);
  // Entirely empty data decodes to default fields, unlike the cut-off data in the next test, which
  // is an error.
  noData.data.clear();
  d = Decoder().ParseDeposited(noData);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Uid, "");
  EXPECT_TRUE((*d)->ContractAddress.IsZero());
}

TEST(ParseDeposited, RejectsOtherLogs) {
  // Each entry damages one aspect of an otherwise valid log. Cutting the data to 64 bytes keeps
  // the two head words, the string's offset and the token, but loses the string's length and
  // content; 32 bytes do not even hold both head words.
  struct Case {
    const char* name;
    std::function<void(eth::Log&)> spoil;
  } cases[] = {
      {"no topics", [](eth::Log& l) { l.topics.clear(); }},
      {"RoleGranted topic", [](eth::Log& l) { l.topics[0] = kRoleGrantedTopic; }},
      {"missing indexed argument", [](eth::Log& l) { l.topics.pop_back(); }},
      {"extra topic", [](eth::Log& l) { l.topics.push_back(Word(1)); }},
      {"truncated data", [](eth::Log& l) { l.data.resize(64); }},
      {"data of another shape", [](eth::Log& l) { l.data.assign(32, 0); }},
  };
  for (const auto& c : cases) {
    eth::Log l = DepositedLog(3, "u", 5);
    c.spoil(l);
    auto d = Decoder().ParseDeposited(l);
    EXPECT_FALSE(d.has_value()) << c.name;
  }
}

TEST(Binding, AbsentBackends) {
  // Building the binding without a backend succeeds; the missing backend is reported when a call
  // or a watch first needs it.
  auto bank = bk::NewBanking(Address{}, nullptr).value();
  auto r = bank.BalanceAtGasToken(bk::CallOpts{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), bk::ErrNoCaller);
  auto sink = std::make_shared<util::Channel<std::shared_ptr<bk::BankingDeposited>>>(0);
  auto s = bank.WatchDeposited(bk::WatchOpts{}, sink, {}, {}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), bk::ErrNoFilterer);
}

// ---- the pump, over a scripted underlying subscription ----

// A node subscription as the binding reads it: a stream the test feeds.
class ScriptedSubscription {
 public:
  // Delivers like a node subscription: each hand-over waits for the pump.
  util::Error Deliver(const eth::Log& l) {
    // The deadline turns a pump that no longer reads into a failed test instead of a hang.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
    return stream_.Send(ctx, l);
  }
  void Fail(util::Error e) { stream_.Fail(std::move(e)); }
  // Ends it from the node's side, with no error.
  void Unsubscribe() { stream_.Close(); }
  // True once the stream was closed or ended (by the pump or the node).
  bool unsubscribed() const { return stream_.Closed(); }
  util::Stream<eth::Log> stream_{0};
};

// Stands in for the node: it records the query so tests can inspect it, and keeps the subscription
// it hands out so they can feed, fail or end it.
class ScriptedFilterer : public ecl::ContractFilterer {
 public:
  util::Result<std::vector<eth::Log>> FilterLogs(const util::Context&,
                                                 const eth::FilterQuery&) override {
    return std::vector<eth::Log>{};
  }
  util::Result<std::shared_ptr<ecl::Subscription>> SubscribeFilterLogs(
      const util::Context&, const eth::FilterQuery&,
      std::shared_ptr<util::Channel<eth::Log>>) override {
    // The channel-based call returns an error, so a binding that used it could not start a watch
    // in these tests.
    return util::Fail(util::NewError("the binding reads streams"));
  }
  util::Result<util::Stream<eth::Log>> StreamFilterLogs(const util::Context&,
                                                        const eth::FilterQuery& q) override {
    query = q;
    sub = std::make_shared<ScriptedSubscription>();
    // The stream is returned by value while the test goes on feeding the one in sub, so copies
    // must share their state.
    return sub->stream_;
  }
  eth::FilterQuery query;
  std::shared_ptr<ScriptedSubscription> sub;
};

// A running watch over a ScriptedFilterer, with a sink of capacity 0: the pump cannot get rid of a
// record until a test reads it.
struct Pump {
  Address bank = Address::FromHex("0x5FbDB2315678afecb367f032d93F642f64180aa3").value();
  std::shared_ptr<ScriptedFilterer> filterer = std::make_shared<ScriptedFilterer>();
  std::shared_ptr<util::Channel<std::shared_ptr<bk::BankingDeposited>>> sink =
      std::make_shared<util::Channel<std::shared_ptr<bk::BankingDeposited>>>(0);
  std::shared_ptr<ecl::Subscription> sub;

  Pump() {
    // The filterer binding is local and gone when the constructor returns, so the subscription
    // must be able to run on without it.
    auto f = bk::NewBankingFilterer(bank, filterer).value();
    sub = f.WatchDeposited(bk::WatchOpts{}, sink, {}, {}, {}).value();
  }
  // The pump's verdict: the error it reported, or none when the queue closed empty.
  util::Error Verdict() {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
    auto e = sub->Err()->Recv(ctx);
    // A received value is the pump's error. Otherwise the queue must have been closed; running
    // into the deadline gives a different error and fails the check.
    if (e) return *e;
    EXPECT_EQ(e.error(), util::ErrChannelClosed);
    return {};
  }
};

TEST(WatchDeposited, FilterAndDelivery) {
  Pump p;
  ASSERT_EQ(p.filterer->query.addresses, std::vector<Address>{p.bank});
  // The three empty match lists at the end add no positions to the filter, so only the event topic
  // remains.
  ASSERT_EQ(p.filterer->query.topics.size(), 1u);
  EXPECT_EQ(p.filterer->query.topics[0], std::vector<Hash>{kDepositedTopic});

  std::thread node([&] { EXPECT_FALSE(p.filterer->sub->Deliver(DepositedLog(1, "a", 10))); });
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
  auto got = p.sink->Recv(ctx);
  // Joined before the assertion, since leaving the test with a joinable thread would terminate the
  // whole program.
  node.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Uid, "a");

  p.sub->Unsubscribe();
  // Unsubscribing is the caller's own wish, so the error queue closes without reporting anything.
  EXPECT_FALSE(p.Verdict());
  EXPECT_TRUE(p.filterer->sub->unsubscribed());
  EXPECT_FALSE(p.sink->Closed());  // the sink belongs to the caller
}

TEST(WatchDeposited, MatchListsBecomeTopics) {
  auto filterer = std::make_shared<ScriptedFilterer>();
  auto f = bk::NewBankingFilterer(Address{}, filterer).value();
  auto sink = std::make_shared<util::Channel<std::shared_ptr<bk::BankingDeposited>>>(0);
  auto sub = f.WatchDeposited(bk::WatchOpts{}, sink, {eth::BigInt(1), eth::BigInt(2)}, {},
                              {eth::BigInt(3)})
                 .value();
  // Position decides meaning: event, ids 1 or 2, sender, amount 3. The empty sender list matches
  // any sender and has to stay in the middle, or the amount would be compared with the sender's
  // topic.
  const std::vector<std::vector<Hash>> want = {
      {kDepositedTopic}, {Word(1), Word(2)}, {}, {Word(3)}};
  EXPECT_EQ(filterer->query.topics, want);
  sub->Unsubscribe();
}

TEST(WatchDeposited, DecodeFailureIsReportedAndEndsThePump) {
  Pump p;
  eth::Log bad = DepositedLog(1, "a", 10);
  // Removes the amount, leaving three topics where the event needs four.
  bad.topics.pop_back();
  // Delivery itself succeeds, because the pump takes the log before it tries to decode it.
  EXPECT_FALSE(p.filterer->sub->Deliver(bad));
  util::Error e = p.Verdict();
  EXPECT_TRUE(e.Is(eth::abi::ErrTopicCount)) << e.Text();
  EXPECT_TRUE(p.filterer->sub->unsubscribed());
  EXPECT_FALSE(p.sink->TryRecv().has_value());  // nothing partial was delivered
}

TEST(WatchDeposited, UnderlyingFailureWhileWaitingForTheReaderKeepsTheRecord) {
  Pump p;
  EXPECT_FALSE(p.filterer->sub->Deliver(DepositedLog(1, "a", 10)));
  // The pump now waits for the sink, which nobody reads yet.
  const util::Error lost = util::NewError("connection lost");
  p.filterer->sub->Fail(lost);
  // The record read before the failure still reaches the reader, then the failure.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
  auto got = p.sink->Recv(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Uid, "a");
  EXPECT_EQ(p.Verdict(), lost);
  EXPECT_TRUE(p.filterer->sub->unsubscribed());
  EXPECT_FALSE(p.sink->TryRecv().has_value());
}

TEST(WatchDeposited, UnderlyingFailureWhileIdle) {
  Pump p;
  const util::Error lost = util::NewError("connection lost");
  p.filterer->sub->Fail(lost);
  EXPECT_EQ(p.Verdict(), lost);
}

TEST(WatchDeposited, QuietEndOfTheUnderlyingSubscriptionIsReported) {
  Pump p;
  p.filterer->sub->Unsubscribe();  // ends it from the node's side, with no error
  // A close without an error from the node's side is turned into an error of its own, so the
  // caller can tell it from the silent close after its own Unsubscribe.
  EXPECT_EQ(p.Verdict(), bk::ErrSubscriptionEnded);
}

TEST(WatchDeposited, UnsubscribeWhileWaitingForTheReaderDropsThePendingRecord) {
  Pump p;
  EXPECT_FALSE(p.filterer->sub->Deliver(DepositedLog(1, "a", 10)));
  // Gives the pump time to decode the record and block on the sink, which is the state this test
  // is about.
  std::this_thread::sleep_for(20ms);
  // Must release a pump that is blocked on a sink nobody reads. Unlike after a node failure, the
  // record it holds is dropped.
  p.sub->Unsubscribe();
  EXPECT_FALSE(p.Verdict());
  EXPECT_TRUE(p.filterer->sub->unsubscribed());
  EXPECT_FALSE(p.sink->TryRecv().has_value());
  p.sub->Unsubscribe();  // idempotent
}

// ---- against the contract on a node ----

class BankingOnNode : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one chain and its deposits add up. They must
  // not assume a fresh counter or balance.
  static void SetUpTestSuite() {
    chain_ = new Chain();
    bank_ = chain_->DeployBanking();
    usdt_ = chain_->DeployToken("USDT");
    // Registers the token under the name "USDT", which the token deposit and the balance query
    // below refer to.
    chain_->Call(0, bank_, chainfixture::BankingABI(), "setERC20_Contract",
                 {std::string("USDT"), usdt_});
    ec_ = chain_->Connect();
  }
  static void TearDownTestSuite() {
    // The suite lets go of its client before the node it talks to is destroyed.
    ec_.reset();
    delete chain_;
  }
  static inline Chain* chain_ = nullptr;
  static inline Address bank_, usdt_;
  static inline std::shared_ptr<ethOperator::Operator> ec_;
};

TEST_F(BankingOnNode, TypedCalls) {
  auto bank = bk::NewBanking(bank_, ec_->EthClient()).value();
  const bk::CallOpts opts{.Context = util::Context::Background()};
  // The counter is also the id the next deposit will get. If it reads 4, the two deposits below
  // become records 4 and 5, the counter ends at 6, and asking for record 6 is refused.
  const eth::BigInt before = bank.DepositIdCounter(opts).value();
  chain_->DepositNative(bank_, 1, "native-user", 1000);
  chain_->DepositToken(bank_, usdt_, "USDT", 1, "token-user", 250);

  EXPECT_EQ(bank.DepositIdCounter(opts).value(), before + 2);
  // Only a lower bound, because other tests in the suite may already have paid into the same
  // contract.
  EXPECT_GE(bank.BalanceAtGasToken(opts).value(), eth::BigInt(1000));
  EXPECT_GE(bank.BalanceAtERC20Contract(opts, "USDT").value(), eth::BigInt(250));

  auto native = bank.DepositRecord(opts, before).value();
  EXPECT_EQ(native.From, kUser);
  EXPECT_EQ(native.Uid, "native-user");
  // A deposit of the chain's own coin has no token contract, which the record shows as the zero
  // address.
  EXPECT_TRUE(native.ContractAddress.IsZero());
  EXPECT_EQ(native.Amount, eth::BigInt(1000));
  auto token = bank.DepositRecord(opts, before + 1).value();
  EXPECT_EQ(token.ContractAddress, usdt_);
  EXPECT_EQ(token.Amount, eth::BigInt(250));

  // Refusals come back as the node's error.
  auto missing = bank.DepositRecord(opts, before + 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("invalid depositId"), std::string::npos)
      << missing.error().Text();
  // The suite registers only "USDT", so this name is unknown to the contract.
  auto unknown = bank.BalanceAtERC20Contract(opts, "DAI");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("invalid contract name"), std::string::npos);
}

TEST_F(BankingOnNode, LiveSubscriptionDeliversNewDeposits) {
  auto bank = bk::NewBanking(bank_, ec_->EthClient()).value();
  auto sink = std::make_shared<util::Channel<std::shared_ptr<bk::BankingDeposited>>>(0);
  // The watch has to be in place before the deposit is made, since this test relies on the log
  // arriving live.
  auto sub =
      bank.WatchDeposited(bk::WatchOpts{.Context = util::Context::Background()}, sink, {}, {}, {})
          .value();
  auto m = chain_->DepositNative(bank_, 2, "live", 77);
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 20s);
  auto got = sink->Recv(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)->Uid, "live");
  EXPECT_EQ((*got)->Amount, eth::BigInt(77));
  // Compares the delivered log with the mined transaction, which proves that it belongs to this
  // deposit and not to an earlier one.
  EXPECT_EQ((*got)->Raw.txHash, m.txHash);
  EXPECT_EQ((*got)->Raw.blockNumber, m.blockNumber);
  EXPECT_EQ((*got)->Raw.address, bank_);
  sub->Unsubscribe();
  // A fresh deadline, independent of how much of the first one the wait for the deposit used up.
  auto [c2, cancel2] = util::WithTimeout(util::Context::Background(), 5s);
  EXPECT_EQ(sub->Err()->Recv(c2).error(), util::ErrChannelClosed);
}

}  // namespace
