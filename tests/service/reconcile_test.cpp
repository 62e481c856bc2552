// What the reconciliation makes of an open row from the node's answers: a transaction is called
// replaced only when its nonce was used enough blocks ago and its receipt, read after that, is
// still missing; a receipt that turns up between the reads makes it mined.
#include "service/ledger.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace service {
namespace {

namespace ecl = ethClientWithRateLimit;

const util::Error kUnused = util::NewError("not used by the reconciliation");
const util::Error kNodeDown = util::NewError("node down");

// A node stand-in answering from a script: receipts in turn (the last one repeats), the
// transaction, and the wallet's nonce at the latest block and at older ones.
class ScriptedNode : public ecl::TransactBackend {
 public:
  std::deque<util::Result<eth::Receipt>> receipts;
  util::Result<ecl::TransactionByHashRes> byHash = util::Fail(ecl::ErrNotFound);
  util::Result<uint64_t> latestNonce = 0;
  // The nonce at a block of this number or older; newer blocks have latestNonce.
  uint64_t oldNonce = 0;
  uint64_t oldUpTo = 0;
  util::Result<uint64_t> head = 100;
  std::vector<std::string> calls;

  util::Result<eth::Receipt> TransactionReceipt(const util::Context&, const eth::Hash&) override {
    calls.push_back("receipt");
    auto r = receipts.front();
    if (receipts.size() > 1) receipts.pop_front();
    return r;
  }
  util::Result<ecl::TransactionByHashRes> TransactionByHash(const util::Context&,
                                                            const eth::Hash&) override {
    calls.push_back("byHash");
    return byHash;
  }
  util::Result<uint64_t> NonceAt(const util::Context&, const eth::Address&,
                                 std::optional<uint64_t> n) override {
    calls.push_back(n ? "nonceAt " + std::to_string(*n) : "nonce");
    if (n && *n <= oldUpTo) return oldNonce;
    return latestNonce;
  }
  util::Result<uint64_t> Head(const util::Context&) {
    calls.push_back("head");
    return head;
  }

  util::Result<eth::BigInt> BalanceAt(const util::Context&, const eth::Address&,
                                      std::optional<uint64_t>) override {
    return util::Fail(kUnused);
  }
  util::Result<eth::BigInt> ChainID(const util::Context&) override { return util::Fail(kUnused); }
  util::Result<eth::Bytes> CodeAt(const util::Context&, const eth::Address&,
                                  std::optional<uint64_t>) override {
    return util::Fail(kUnused);
  }
  util::Result<uint64_t> EstimateGas(const util::Context&, const eth::CallMsg&) override {
    return util::Fail(kUnused);
  }
  util::Result<eth::Header> HeaderByNumber(const util::Context&, std::optional<uint64_t>) override {
    return util::Fail(kUnused);
  }
  util::Result<uint64_t> PendingNonceAt(const util::Context&, const eth::Address&) override {
    return util::Fail(kUnused);
  }
  util::Error SendTransaction(const util::Context&, const eth::SignedLegacyTx&) override {
    return kUnused;
  }
  util::Error SendDynamicFeeTransaction(const util::Context&,
                                        const eth::SignedDynamicFeeTx&) override {
    return kUnused;
  }
  util::Result<eth::BigInt> SuggestGasTipCap(const util::Context&) override {
    return util::Fail(kUnused);
  }
  util::Result<eth::Bytes> StorageAt(const util::Context&, const eth::Address&, const eth::Hash&,
                                     std::optional<uint64_t>) override {
    return util::Fail(kUnused);
  }
  util::Result<eth::BigInt> SuggestGasPrice(const util::Context&) override {
    return util::Fail(kUnused);
  }
};

eth::Receipt MinedIn(uint64_t block) {
  eth::Receipt r;
  r.status = 1;
  r.gasUsed = 21000;
  r.blockNumber = block;
  return r;
}

TEST(Reconcile, ReplacedOnlyOnceTheNonceIsUsedDeepEnoughAndTheReceiptIsStillMissing) {
  const db::OutgoingTransaction row{.Kind = "transfer_native",
                                    .FromAddress = "0x" + std::string(40, '1'),
                                    .Nonce = 7,
                                    .Txhash = "0x" + std::string(64, 'a'),
                                    .GasPrice = "2",
                                    .Status = "pending"};
  const util::Result<eth::Receipt> none = util::Fail(ecl::ErrNotFound);
  struct Case {
    std::string name;
    std::deque<util::Result<eth::Receipt>> receipts;
    uint64_t latestNonce;
    uint64_t oldNonce;  // at block 94 (head 100, 6 blocks) and older
    Reconciliation::Verdict want;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"nonce not used: dropped",
       {none},
       7,
       7,
       Reconciliation::kDropped,
       {"receipt", "byHash", "nonce"}},
      {"nonce used in the last blocks: still dropped",
       {none},
       8,
       7,
       Reconciliation::kDropped,
       {"receipt", "byHash", "nonce", "head", "nonceAt 94"}},
      // The node's reads disagree: the transaction was mined between them.
      {"the receipt comes after the nonce: mined",
       {none, MinedIn(93)},
       8,
       8,
       Reconciliation::kMined,
       {"receipt", "byHash", "nonce", "head", "nonceAt 94", "receipt"}},
      {"nonce used deep enough and no receipt: replaced",
       {none},
       8,
       8,
       Reconciliation::kReplaced,
       {"receipt", "byHash", "nonce", "head", "nonceAt 94", "receipt"}},
      {"the second receipt read fails: unknown",
       {none, util::Fail(kNodeDown)},
       8,
       8,
       Reconciliation::kUnknown,
       {"receipt", "byHash", "nonce", "head", "nonceAt 94", "receipt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node;
    node.receipts = c.receipts;
    node.latestNonce = c.latestNonce;
    node.oldNonce = c.oldNonce;
    node.oldUpTo = 94;
    const Reconciliation r = ReconcileOutgoing(
        util::Context::Background(), node, [&](const util::Context& ctx) { return node.Head(ctx); },
        row, 6);
    EXPECT_EQ(r.verdict, c.want) << r.err.Text();
    EXPECT_EQ(node.calls, c.calls);
    if (c.want == Reconciliation::kMined) {
      EXPECT_TRUE(r.succeeded);
      EXPECT_EQ(r.gasFee, 42000);
      EXPECT_EQ(r.blockNumber, 93);
    }
  }
}

// A row sent more than once: whichever of its transactions has a receipt settles it, at that
// one's price (what the receipt says for a fee-market one); one still known to the node keeps it
// pending.
TEST(Reconcile, TheRowsTransactionThatWasMinedSettlesIt) {
  const db::OutgoingTransaction row{.Kind = "transfer_native",
                                    .FromAddress = "0x" + std::string(40, '1'),
                                    .Nonce = 7,
                                    .Txhash = "0x" + std::string(64, 'c'),
                                    .GasPrice = "4",
                                    .Status = "pending"};
  const std::vector<db::OutgoingHash> hashes = {
      {.Txhash = "0x" + std::string(64, 'a'), .GasPrice = "2", .Purpose = "payment"},
      {.Txhash = "0x" + std::string(64, 'b'),
       .GasPrice = "3",
       .MaxPriorityFee = "1",
       .Purpose = "payment"},
      {.Txhash = "0x" + std::string(64, 'c'), .GasPrice = "4", .Purpose = "cancel"},
  };
  const util::Result<eth::Receipt> none = util::Fail(ecl::ErrNotFound);
  eth::Receipt feeMarket = MinedIn(95);
  feeMarket.effectiveGasPrice = eth::U256(5);
  struct Case {
    std::string name;
    std::deque<util::Result<eth::Receipt>> receipts;
    bool knownPending;
    Reconciliation::Verdict want;
    std::string mined;  // which hash
    eth::BigInt fee;
  };
  const std::vector<Case> cases = {
      {"the first", {MinedIn(95)}, false, Reconciliation::kMined, hashes[0].Txhash, 42000},
      {"a fee-market replacement",
       {none, feeMarket},
       false,
       Reconciliation::kMined,
       hashes[1].Txhash,
       105000},
      {"the cancellation",
       {none, none, MinedIn(95)},
       false,
       Reconciliation::kMined,
       hashes[2].Txhash,
       84000},
      {"none, one pending", {none}, true, Reconciliation::kPending, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node;
    node.receipts = c.receipts;
    if (c.knownPending) node.byHash = ecl::TransactionByHashRes{.isPending = true};
    node.latestNonce = 7;
    const Reconciliation r = ReconcileOutgoing(
        util::Context::Background(), node, [&](const util::Context& ctx) { return node.Head(ctx); },
        row, 6, hashes);
    EXPECT_EQ(r.verdict, c.want) << r.err.Text();
    if (c.want != Reconciliation::kMined) continue;
    EXPECT_EQ(r.mined.Txhash, c.mined);
    EXPECT_EQ(r.gasFee, c.fee);
    EXPECT_EQ(r.blockNumber, 95);
  }
}

// A row is asked of the endpoint its transaction was sent through while that one is live and has
// a client: another may not know the transaction yet, or lag behind and call it replaced. Any
// other row goes to the drawn endpoint, or the next usable one after it.
TEST(Reconcile, TheEndpointThatSentTheTransactionIsAskedFirst) {
  const std::string a = "ws://node-a:8546", b = "ws://node-b:8546", c = "ws://node-c:8546";
  struct Case {
    std::string name;
    std::vector<LiveEndpoint> live;
    std::string sentThrough;
    size_t drawn;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"sender live, another drawn", {{a, true}, {b, true}}, b, 0, 1},
      {"sender live and drawn", {{a, true}, {b, true}}, a, 0, 0},
      {"sender last of three", {{a, true}, {b, true}, {c, true}}, c, 1, 2},
      {"sender without a client", {{a, true}, {b, false}}, b, 0, 0},
      {"sender gone", {{a, true}, {c, true}}, b, 1, 1},
      {"sender unknown (older row)", {{a, true}, {b, true}}, "", 1, 1},
      {"drawn one without a client", {{a, false}, {b, true}}, "", 0, 1},
      {"wraps round the list", {{a, true}, {b, false}}, "", 1, 0},
      {"only the sender's text differs", {{a, true}, {b, true}}, b + "/", 0, 0},
      {"none usable", {{a, false}, {b, false}}, a, 0, std::nullopt},
      {"none live", {}, a, 0, std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(EndpointFor(tc.live, tc.sentThrough, tc.drawn), tc.want) << tc.name;
}

// A replacement raises each fee by 12.5% at least (rounded up, at least one wei), to what the
// node asks when that is more, never above the cap; at the cap there is nothing to raise.
TEST(RaiseFees, TwelveAndAHalfPercentUpToTheCap) {
  struct Case {
    std::string name;
    eth::BigInt price;
    std::optional<eth::BigInt> priority;
    eth::BigInt asks, cap;
    std::optional<RaisedFees> want;
  };
  const std::vector<Case> cases = {
      {"legacy", 100, std::nullopt, 0, 1000, RaisedFees{.price = 113}},
      {"one wei", 1, std::nullopt, 0, 1000, RaisedFees{.price = 2}},
      {"the node asks more", 100, std::nullopt, 300, 1000, RaisedFees{.price = 300}},
      {"bounded by the cap", 100, std::nullopt, 0, 110, RaisedFees{.price = 110, .atCap = true}},
      {"at the cap", 110, std::nullopt, 0, 110, std::nullopt},
      {"both fees", 800, 16, 0, 10000, RaisedFees{.price = 900, .priority = 18}},
      {"the priority fee within the fee cap", 10, 10, 0, 11,
       RaisedFees{.price = 11, .priority = 11, .atCap = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RaiseFees(c.price, c.priority, c.asks, c.cap);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->price, c.want->price);
    EXPECT_EQ(got->priority, c.want->priority);
    EXPECT_EQ(got->atCap, c.want->atCap);
  }
}

}  // namespace
}  // namespace service
