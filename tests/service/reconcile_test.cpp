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

}  // namespace
}  // namespace service
