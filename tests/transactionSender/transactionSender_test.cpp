#include "transactionSender/transactionSender.hpp"

#include "support/nodeControl.hpp"
#include "support/tcpProxy.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <future>
#include <limits>
#include <set>

namespace {

using namespace sendertest;
using transactionSender::TransactResult;
using namespace std::chrono_literals;
namespace ts = transactionSender;

// Takes address and key from the same index of the two tables, so they belong together. Tests that
// name the same index share that account and its nonce on the suite's node.
std::shared_ptr<wallet::memoryWallet::MemoryWallet> DevWallet(size_t i) {
  auto w = wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[i],
                                                 testsupport::kDevKeys[i]);
  if (!w) throw std::runtime_error(w.error().Text());
  return *w;
}

// A wallet of a fixed test key that the node does not fund by itself.
std::shared_ptr<wallet::memoryWallet::MemoryWallet> KeyWallet(uint8_t fill) {
  // The key is one byte repeated 32 times and the address is derived from it, so the two match. A
  // test that uses a fill of its own gets an account untouched by the other tests, starting at
  // nonce 0.
  auto key = eth::PrivateKey::FromBytes(eth::Bytes(32, fill));
  auto addr = eth::AddressOf(*key);
  auto w = wallet::memoryWallet::NewMemoryWallet(addr.Hex(), eth::HexEncode(eth::Bytes(32, fill)));
  if (!w) throw std::runtime_error(w.error().Text());
  return *w;
}

// The parse result is used without a check, so pass only well-formed address text.
eth::Address Addr(std::string_view text) {
  return *eth::Address::FromHex(text);
}

// The chain the senders of these tests sign for: the test node's.
constexpr uint64_t kChain = testsupport::kAnvilChainID;

// ---- the result record ----

TEST(TransactResult, JsonAndTextForms) {
  // A default record shows which fields can be absent: error, fee and block are written as null,
  // while hash and nonce appear with their zero values.
  TransactResult empty;
  EXPECT_EQ(
      ts::ToJsonText(empty),
      R"({"Err":null,"Hash":"0x0000000000000000000000000000000000000000000000000000000000000000","GasFee":null,"BlockNumber":null,"Nonce":0})");
  // The JSON value and the direct text are built by separate functions; for the same record they
  // must agree to the byte.
  EXPECT_EQ(boost::json::serialize(ts::ToJson(empty)), ts::ToJsonText(empty));
  EXPECT_EQ(fmt::format("{}", empty),
            "{Err:<nil> Hash:0x0000000000000000000000000000000000000000000000000000000000000000 "
            "GasFee:<nil> BlockNumber:<nil> Nonce:0}");

  TransactResult full;
  full.Err = util::Join(ts::ErrTransactionFailed);
  // The 62 zeros and "Ab" make the 64 digits of a 32-byte hash. The capital A checks that both
  // forms print lower case.
  full.Hash = *eth::Hash::FromHex("0x" + std::string(62, '0') + "Ab");
  // 42000 gas at 2000000000 wei each is 84000000000000 wei, the fee expected in both forms below.
  full.GasFee = eth::BigInt(42000) * eth::BigInt(2000000000);
  full.BlockNumber = eth::BigInt(7);
  full.Nonce = 3;
  // JSON shows a set error only as {}, without its message; the fmt form below carries the text
  // instead.
  const std::string want =
      R"({"Err":{},"Hash":"0x00000000000000000000000000000000000000000000000000000000000000ab","GasFee":84000000000000,"BlockNumber":7,"Nonce":3})";
  EXPECT_EQ(ts::ToJsonText(full), want);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(full)), want);
  EXPECT_EQ(
      fmt::format("{}", full),
      "{Err:transaction failed Hash:0x00000000000000000000000000000000000000000000000000000000"
      "000000ab GasFee:84000000000000 BlockNumber:7 Nonce:3}");

  // A fee beyond 64 bits stays an exact bare integer in the text form.
  full.GasFee = eth::BigInt(std::numeric_limits<uint64_t>::max()) + 1;
  // The largest 64-bit value is 18446744073709551615, so this fee is the first that needs more
  // than 64 bits. The search includes the comma after the digits, so a rounded or quoted number
  // would not match.
  EXPECT_NE(ts::ToJsonText(full).find(R"("GasFee":18446744073709551616,)"), std::string::npos);
}

TEST(TransactionSenderErrors, Texts) {
  // The sender puts these texts on the first line of its joined errors, and the tests below
  // compare that line literally, so rewording one changes the messages callers see.
  const std::vector<std::pair<util::Error, std::string>> cases = {
      {ts::ErrFailedToEstimateGas, "failed to estimate gas"},
      {ts::ErrFailedToSuggestGasPrice, "failed to suggest gas price"},
      {ts::ErrFailedToGetNonce, "failed to get nonce"},
      {ts::ErrFailedFetchChainID, "failed to fetch chain id"},
      {ts::ErrFailedToSignTransaction, "failed to sign transaction"},
      {ts::ErrFailedToSendTransaction, "failed to send transaction"},
      {ts::ErrFailedWaitingTransactionPending, "failed waiting transaction pending"},
      {ts::ErrTransactionFailed, "transaction failed"},
      {ts::ErrFailedToGetTransactionReceipt, "failed to get transaction receipt"},
      {ts::ErrChainIDNotMatch, "ChainID not match"},
      {ts::ErrGasPriceAboveCap, "gas price above chain.max_gas_price"},
      {ts::ErrNoChainIDConfigured, "no chain id configured"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.Text(), text);
}

// ---- a backend that records node calls and fails one of them on request ----

class RecordingBackend : public ts::TransactBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<ts::TransactBackend> real) : real_(std::move(real)) {}

  // Set this and failTimes before the request starts: Fail reads them under the lock, but a test
  // writes them without it.
  std::string failAt;  // operation name to fail
  // Only a positive count is used up. With 1 the first matching call fails, the count drops to 0
  // and later calls reach the node; -1 is never decremented.
  int failTimes = -1;  // how many of its calls fail; -1: every one
  // One error object per recorder, so a test can ask with Is() whether the sender's joined error
  // still carries this very fault.
  const util::Error injected = util::NewError("injected fault");

  std::vector<std::string> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // The last gas estimate and gas price the node gave, kept to compare with the transaction that
  // was sent. They are written without the lock, so read them after SendTx has returned.
  uint64_t estimate = 0;
  eth::BigInt gasPrice = 0;

  util::Result<eth::BigInt> BalanceAt(const util::Context& ctx, const eth::Address& a,
                                      std::optional<uint64_t> n) override {
    return real_->BalanceAt(ctx, a, n);
  }
  util::Result<eth::BigInt> ChainID(const util::Context& ctx) override {
    if (Fail("ChainID")) return util::Fail(injected);
    return real_->ChainID(ctx);
  }
  util::Result<eth::Bytes> CodeAt(const util::Context& ctx, const eth::Address& a,
                                  std::optional<uint64_t> n) override {
    return real_->CodeAt(ctx, a, n);
  }
  util::Result<uint64_t> EstimateGas(const util::Context& ctx, const eth::CallMsg& msg) override {
    if (Fail("EstimateGas")) return util::Fail(injected);
    auto r = real_->EstimateGas(ctx, msg);
    if (r) estimate = *r;
    return r;
  }
  util::Result<uint64_t> NonceAt(const util::Context& ctx, const eth::Address& a,
                                 std::optional<uint64_t> n) override {
    if (Fail("NonceAt")) return util::Fail(injected);
    EXPECT_FALSE(n.has_value());  // the latest block
    return real_->NonceAt(ctx, a, n);
  }
  util::Result<eth::Header> HeaderByNumber(const util::Context& ctx,
                                           std::optional<uint64_t> n) override {
    if (Fail("HeaderByNumber")) return util::Fail(injected);
    return real_->HeaderByNumber(ctx, n);
  }
  util::Result<uint64_t> PendingNonceAt(const util::Context& ctx, const eth::Address& a) override {
    if (Fail("PendingNonceAt")) return util::Fail(injected);
    return real_->PendingNonceAt(ctx, a);
  }
  util::Error SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx) override {
    if (Fail("SendTransaction")) return injected;
    return real_->SendTransaction(ctx, tx);
  }
  util::Error SendDynamicFeeTransaction(const util::Context& ctx,
                                        const eth::SignedDynamicFeeTx& tx) override {
    if (Fail("SendDynamicFeeTransaction")) return injected;
    return real_->SendDynamicFeeTransaction(ctx, tx);
  }
  util::Result<eth::BigInt> SuggestGasTipCap(const util::Context& ctx) override {
    if (Fail("SuggestGasTipCap")) return util::Fail(injected);
    return real_->SuggestGasTipCap(ctx);
  }
  util::Result<eth::Bytes> StorageAt(const util::Context& ctx, const eth::Address& a,
                                     const eth::Hash& k, std::optional<uint64_t> n) override {
    return real_->StorageAt(ctx, a, k, n);
  }
  util::Result<eth::BigInt> SuggestGasPrice(const util::Context& ctx) override {
    if (Fail("SuggestGasPrice")) return util::Fail(injected);
    auto r = real_->SuggestGasPrice(ctx);
    if (r) gasPrice = *r;
    return r;
  }
  util::Result<ecl::TransactionByHashRes> TransactionByHash(const util::Context& ctx,
                                                            const eth::Hash& h) override {
    if (Fail("TransactionByHash")) return util::Fail(injected);
    return real_->TransactionByHash(ctx, h);
  }
  util::Result<eth::Receipt> TransactionReceipt(const util::Context& ctx,
                                                const eth::Hash& h) override {
    if (Fail("TransactionReceipt")) return util::Fail(injected);
    return real_->TransactionReceipt(ctx, h);
  }
  util::Result<util::Stream<eth::Header>> StreamNewHeads(const util::Context& ctx) override {
    return real_->StreamNewHeads(ctx);
  }

 private:
  bool Fail(const std::string& op) {
    std::lock_guard g(mu_);
    // The call is noted before the decision, so a failing operation is in Calls() as well, and is
    // its last entry when the sender stops there.
    calls_.push_back(op);
    if (op != failAt || failTimes == 0) return false;
    if (failTimes > 0) --failTimes;
    return true;
  }
  std::shared_ptr<ts::TransactBackend> real_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A wallet whose transaction signing always fails.
class BrokenSigner : public wallet::Wallet {
 public:
  explicit BrokenSigner(std::shared_ptr<wallet::Wallet> inner) : inner_(std::move(inner)) {}
  const util::Error fault = util::NewError("hardware token unplugged");
  eth::Address Address() const override { return inner_->Address(); }
  util::Result<wallet::TransactOpts> GetTransactor(
      const std::optional<eth::BigInt>& id) const override {
    return inner_->GetTransactor(id);
  }
  util::Result<eth::Bytes> SignHash(const eth::Hash& h) const override {
    return inner_->SignHash(h);
  }
  util::Result<eth::SignedLegacyTx> SignTx(const eth::LegacyTx&,
                                           const eth::BigInt&) const override {
    return util::Fail(fault);
  }
  util::Result<eth::SignedDynamicFeeTx> SignDynamicFeeTx(const eth::DynamicFeeTx&,
                                                         const eth::BigInt&) const override {
    return util::Fail(fault);
  }

 private:
  std::shared_ptr<wallet::Wallet> inner_;
};

// ---- against an automining node ----

class AutomineSender : public ::testing::Test {
 protected:
  // One node serves the whole suite, so a test must not assume an untouched chain. It is deleted
  // in TearDownTestSuite rather than left to the end of the process.
  static void SetUpTestSuite() { node_ = new testsupport::Anvil(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    // Client and sender are new for each test, so queues and connections do not carry over;
    // accounts and blocks on the node do.
    client_ = NewClient(node_->WsUrl());
    sender_ = ts::New({.chainID = kChain});
  }
  static testsupport::Anvil* node_;
  std::shared_ptr<ecl::Client> client_;
  std::unique_ptr<ts::TransactionSender> sender_;
};
testsupport::Anvil* AutomineSender::node_ = nullptr;

TEST_F(AutomineSender, NativeTransferFollowsTheNodesNumbers) {
  auto w = DevWallet(0);
  const auto to = Addr(testsupport::kDevAddresses[1]);
  auto rec = std::make_shared<RecordingBackend>(client_);
  auto [ctx, log] = LoggedContext();
  const auto before = *client_->BalanceAt(ctx, to, std::nullopt);
  const auto nonceBefore = *client_->NonceAt(ctx, w->Address(), std::nullopt);

  TransactResult r = sender_->SendTx(ctx, rec, w, to, eth::BigInt(12345), {});
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_FALSE(r.Hash.IsZero());
  EXPECT_EQ(r.Nonce, nonceBefore);

  auto tx = client_->TransactionByHash(ctx, r.Hash);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->tx.type, 0u);  // legacy
  EXPECT_EQ(tx->tx.gas, 2 * rec->estimate);
  EXPECT_EQ(rec->estimate, 21000u);
  EXPECT_EQ(eth::BigInt(*tx->tx.gasPrice), rec->gasPrice);
  EXPECT_EQ(tx->tx.nonce, nonceBefore);
  EXPECT_EQ(*tx->tx.to, to);
  EXPECT_EQ(*tx->tx.chainId, testsupport::kAnvilChainID);
  auto receipt = client_->TransactionReceipt(ctx, r.Hash);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*r.GasFee, eth::BigInt(receipt->gasUsed) * rec->gasPrice);
  EXPECT_EQ(*r.BlockNumber, eth::BigInt(receipt->blockNumber));
  EXPECT_EQ(*client_->BalanceAt(ctx, to, std::nullopt), before + 12345);

  // The node calls in their order; the node may still report the transaction as pending at
  // the first look, so there is one look or more before the receipt.
  auto calls = rec->Calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"EstimateGas", "SuggestGasPrice", "ChainID", "PendingNonceAt",
                                      "SendTransaction"}));
  for (size_t i = 5; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "TransactionByHash");
  EXPECT_EQ(calls.back(), "TransactionReceipt");

  const std::string from = w->Address().Hex();
  const std::vector<std::string> want = {
      fmt::format("DEBUG: useWallet={} toAddress={}, value=12345, "
                  "dataHash=0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470, "
                  "dataLen=0",
                  from, to.Hex()),
      "DEBUG: estimated gas=21000",
      fmt::format("DEBUG: suggested gas price={}", eth::ToDecimal(rec->gasPrice)),
      fmt::format("DEBUG: pending tx count={}, nonce={}", nonceBefore, nonceBefore),
      fmt::format("DEBUG: wallet: {} sign tx at chainID=31337", from),
      fmt::format("DEBUG: send tx, hash={}", r.Hash.Hex()),
      "DEBUG: tx sent to network",
      fmt::format("DEBUG: tx is not pending anymore, hash={}", r.Hash.Hex()),
      "DEBUG: get transaction receipt",
      fmt::format("DEBUG: tx result: {{Err:<nil> Hash:{} GasFee:{} BlockNumber:{} Nonce:{}}}",
                  r.Hash.Hex(), eth::ToDecimal(*r.GasFee), eth::ToDecimal(*r.BlockNumber), r.Nonce),
      fmt::format("DEBUG: SendTx queued: {}, {}, 12345, []", from, to.Hex()),
  };
  for (const auto& line : want) EXPECT_TRUE(log->Has(line)) << line;

  // The next transaction of the wallet takes the next nonce.
  TransactResult r2 = sender_->SendTx(ctx, client_, w, to, std::nullopt, {0x01, 0xff});
  ASSERT_FALSE(r2.Err) << r2.Err.Text();
  EXPECT_EQ(r2.Nonce, nonceBefore + 1);
  EXPECT_EQ(client_->TransactionByHash(ctx, r2.Hash)->tx.value, 0);
  EXPECT_TRUE(
      log->Has(fmt::format("DEBUG: SendTx queued: {}, {}, <nil>, [1 255]", from, to.Hex())));
}

// Where the chain's blocks carry a base fee (or when told to), the sender sends fee-market
// transactions: the node's priority fee up to its bound, a fee cap of twice the latest base fee
// plus it, up to chain.max_gas_price; a base fee above the cap is refused before signing. The
// fee paid is what the receipt says a unit of gas cost.
TEST_F(AutomineSender, FeeMarketTransactionsWhereTheChainHasABaseFee) {
  const auto to = Addr(testsupport::kDevAddresses[2]);
  auto [ctx, log] = LoggedContext();
  auto head = client_->HeaderByNumber(ctx, std::nullopt);
  ASSERT_TRUE(head.has_value() && head->baseFee.has_value());
  const eth::BigInt tip = *client_->SuggestGasTipCap(ctx);
  ASSERT_GT(tip, 1);
  struct Case {
    std::string name;
    ts::FeeMarket market;
    std::optional<eth::BigInt> cap;  // absent: the default
    std::optional<eth::BigInt> priorityBound;
    uint64_t type;
    bool aboveCap = false;
  };
  const std::vector<Case> cases = {
      {"auto", ts::FeeMarket::Auto, std::nullopt, std::nullopt, 2},
      {"1559", ts::FeeMarket::Dynamic, std::nullopt, std::nullopt, 2},
      {"legacy", ts::FeeMarket::Legacy, std::nullopt, std::nullopt, 0},
      {"priority bounded", ts::FeeMarket::Auto, std::nullopt, tip - 1, 2},
      {"fee cap bounded", ts::FeeMarket::Auto, eth::BigInt(*head->baseFee) + 1, std::nullopt, 2},
      {"base fee above the cap", ts::FeeMarket::Auto, eth::BigInt(1), std::nullopt, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::Options options{.chainID = kChain, .feeMarket = c.market};
    if (c.cap) options.maxGasPrice = *c.cap;
    if (c.priorityBound) options.maxPriorityFee = *c.priorityBound;
    auto sender = ts::New(options);
    auto w = DevWallet(2);
    const auto base = eth::BigInt(*client_->HeaderByNumber(ctx, std::nullopt)->baseFee);
    TransactResult r = sender->SendTx(ctx, client_, w, to, eth::BigInt(7), {});
    if (c.aboveCap) {
      EXPECT_TRUE(r.Err.Is(ts::ErrGasPriceAboveCap)) << r.Err.Text();
      EXPECT_TRUE(r.Hash.IsZero());
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err.Text();
    auto tx = client_->TransactionByHash(ctx, r.Hash);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->tx.type, c.type);
    auto receipt = client_->TransactionReceipt(ctx, r.Hash);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(*r.GasFee, eth::BigInt(receipt->gasUsed) * eth::BigInt(*receipt->effectiveGasPrice));
    if (c.type != 2) continue;
    const eth::BigInt priority = std::min(tip, c.priorityBound.value_or(tip));
    const eth::BigInt cap =
        std::min(eth::BigInt(base * 2 + priority), c.cap.value_or(ts::kDefaultMaxGasPrice));
    EXPECT_EQ(eth::BigInt(*tx->tx.maxPriorityFeePerGas), std::min(priority, cap));
    EXPECT_EQ(eth::BigInt(*tx->tx.maxFeePerGas), cap);
  }
}

// A deployment returns no contract address in its record. The caller can work it out from the
// wallet's address and the returned nonce, so that nonce must be the one the transaction really
// used.
TEST_F(AutomineSender, DeploymentHasNoRecipientAndGivesTheNonce) {
  auto w = DevWallet(1);
  auto [ctx, log] = LoggedContext();
  // Creation code that deploys the one-byte runtime 0x00.
  const eth::Bytes code = *eth::HexDecode("0x6001600c60003960016000f300");
  const auto nonceBefore = *client_->NonceAt(ctx, w->Address(), std::nullopt);
  TransactResult r = sender_->DeployContract(ctx, client_, w, code);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Nonce, nonceBefore);
  auto tx = client_->TransactionByHash(ctx, r.Hash);
  ASSERT_TRUE(tx.has_value());
  EXPECT_FALSE(tx->tx.to.has_value());
  EXPECT_EQ(tx->tx.value, 0);
  EXPECT_EQ(tx->tx.input, code);
  // The address is computed from sender and nonce alone, then compared with the one in the node's
  // receipt. A nonce that was off by one would point to another address with no code.
  const auto created = eth::CreateAddress(w->Address(), r.Nonce);
  EXPECT_EQ(*client_->TransactionReceipt(ctx, r.Hash)->contractAddress, created);
  // The node keeps the one-byte runtime, not the 13 bytes of creation code that were sent as
  // input.
  EXPECT_EQ(*client_->CodeAt(ctx, created, std::nullopt), eth::Bytes{0x00});
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: DeployContract queued: {}, dataHash: {}",
                                   w->Address().Hex(), eth::Keccak256(eth::ByteView(code)).Hex())));
  // A deployment is logged with <nil> as recipient and value 0. The length counts bytes, so the 26
  // hex digits give dataLen=13.
  EXPECT_TRUE(
      log->Has(fmt::format("DEBUG: useWallet={} toAddress=<nil>, value=0, dataHash={}, dataLen=13",
                           w->Address().Hex(), eth::Keccak256(eth::ByteView(code)).Hex())));
}

// The estimate is the first node call, so a refusal there must leave the hash zero, the nonce in
// the record 0 and the account's nonce on the node where it was.
TEST_F(AutomineSender, EstimateFailureSendsNothing) {
  auto w = DevWallet(2);
  auto [ctx, log] = LoggedContext();
  const auto nonceBefore = *client_->NonceAt(ctx, w->Address(), std::nullopt);
  // Creation code that reverts at once: the node refuses to estimate it.
  TransactResult r = sender_->DeployContract(ctx, client_, w, *eth::HexDecode("0x60006000fd"));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Is(ts::ErrFailedToEstimateGas));
  // The order of causes matters to callers that read only the first line: the package's error
  // leads and the node's own message follows after a newline.
  EXPECT_EQ(r.Err.Causes().front(), ts::ErrFailedToEstimateGas);  // the package's error first
  EXPECT_TRUE(r.Err.Text().starts_with("failed to estimate gas\n")) << r.Err.Text();
  EXPECT_TRUE(r.Hash.IsZero());
  EXPECT_EQ(r.Nonce, 0u);
  EXPECT_EQ(
      ts::ToJsonText(r),
      R"({"Err":{},"Hash":"0x0000000000000000000000000000000000000000000000000000000000000000","GasFee":null,"BlockNumber":null,"Nonce":0})");
  EXPECT_EQ(*client_->NonceAt(ctx, w->Address(), std::nullopt), nonceBefore);
  bool logged = false;
  // Only the start of the line is compared, because what follows is the node's wording.
  for (const auto& l : log->Lines()) logged |= l.starts_with("ERROR: failed to estimate gas: ");
  EXPECT_TRUE(logged);
}

// The caller's record is handed the signed transaction before it is sent: a record that fails
// stops the request with nothing sent; one that succeeds sees the hash and nonce it will carry.
TEST_F(AutomineSender, TheRecordBeforeSendingDecidesWhetherItIsSent) {
  auto w = DevWallet(2);
  const auto to = Addr(testsupport::kDevAddresses[1]);
  auto [ctx, log] = LoggedContext();
  const auto nonceBefore = *client_->NonceAt(ctx, w->Address(), std::nullopt);

  std::vector<ts::Outgoing> seen;
  // The callback travels in the context, so SendTx needs no extra parameter. It fills seen by
  // reference, which is read only after SendTx has returned.
  auto refusing = ts::WithBeforeSend(ctx, [&](const ts::Outgoing& o) {
    seen.push_back(o);
    return util::NewError("database gone");
  });
  TransactResult refused = sender_->SendTx(refusing, client_, w, to, eth::BigInt(7), {});
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(refused.Err.Is(ts::ErrFailedToRecordTransaction)) << refused.Err.Text();
  EXPECT_TRUE(refused.Hash.IsZero());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*client_->NonceAt(ctx, w->Address(), std::nullopt), nonceBefore);
  // The hash exists because the transaction was already signed when the callback ran, yet the node
  // does not know it.
  EXPECT_FALSE(client_->TransactionByHash(ctx, seen[0].Hash));  // never sent

  seen.clear();
  auto recording = ts::WithBeforeSend(ctx, [&](const ts::Outgoing& o) {
    seen.push_back(o);
    // An empty error means success and lets the transaction go out.
    return util::Error();
  });
  TransactResult r = sender_->SendTx(recording, client_, w, to, eth::BigInt(7), {});
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Hash, r.Hash);
  EXPECT_EQ(seen[0].Nonce, r.Nonce);
  // The refused request used up no nonce: this one, with the same wallet, recipient and value,
  // gets the number the first would have had.
  EXPECT_EQ(seen[0].Nonce, nonceBefore);
  EXPECT_EQ(seen[0].From, w->Address());
  EXPECT_EQ(seen[0].To, to);
  EXPECT_EQ(seen[0].Value, 7);
  EXPECT_GT(seen[0].GasPrice, 0);
}

TEST_F(AutomineSender, EachFailingStepGivesItsJoinedError) {
  auto w = DevWallet(0);
  const auto to = Addr(testsupport::kDevAddresses[2]);
  struct Case {
    std::string op;
    util::Error want;
    std::string logLine;
    bool sent;  // hash and nonce kept
  };
  const std::vector<Case> cases = {
      {"EstimateGas", ts::ErrFailedToEstimateGas, "ERROR: failed to estimate gas: injected fault",
       false},
      {"SuggestGasPrice", ts::ErrFailedToSuggestGasPrice,
       "ERROR: failed to get gas price: injected fault", false},
      {"ChainID", ts::ErrFailedFetchChainID, "ERROR: failed to get chainID: injected fault", false},
      {"PendingNonceAt", ts::ErrFailedToGetNonce, "ERROR: failed to get nonce: injected fault",
       false},
      // No answer that refuses it: the node may hold it, so hash and nonce are kept.
      {"SendTransaction", ts::ErrSendOutcomeUnknown,
       "ERROR: tx sent, its acceptance unknown: injected fault", true},
      {"TransactionByHash", ts::ErrFailedWaitingTransactionPending,
       "ERROR: failed to get transaction: injected fault", true},
      {"TransactionReceipt", ts::ErrFailedToGetTransactionReceipt,
       "ERROR: failed to get transaction receipt: injected fault", true},
  };
  // Look-ups after sending are tried again until the wait's bound; here it is short, but long
  // enough for a loaded machine's node to mine the transaction before it (at 400 ms a busy CI
  // run once saw the wait end before the failing receipt read was reached).
  auto sender = ts::New({.pollInterval = 50ms, .receiptWait = 2s, .chainID = kChain});
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingBackend>(client_);
    rec->failAt = c.op;
    auto [ctx, log] = LoggedContext();
    const auto nonce = *client_->NonceAt(ctx, w->Address(), std::nullopt);
    TransactResult r = sender->SendTx(ctx, rec, w, to, eth::BigInt(1), {});
    ASSERT_TRUE(r.Err) << c.op;
    EXPECT_EQ(r.Err.Text(), c.want.Text() + "\ninjected fault") << c.op;
    EXPECT_TRUE(r.Err.Is(c.want) && r.Err.Is(rec->injected)) << c.op;
    EXPECT_EQ(!r.Hash.IsZero(), c.sent) << c.op;
    EXPECT_EQ(r.Nonce, c.sent ? nonce : 0u) << c.op;
    EXPECT_FALSE(r.GasFee.has_value());
    EXPECT_FALSE(r.BlockNumber.has_value());
    EXPECT_TRUE(log->Has(c.logLine)) << c.op;
    EXPECT_EQ(rec->Calls().back(), c.op);  // nothing after the failing call
  }

  auto broken = std::make_shared<BrokenSigner>(w);
  auto [ctx, log] = LoggedContext();
  TransactResult r = sender_->SendTx(ctx, client_, broken, to, eth::BigInt(1), {});
  EXPECT_EQ(r.Err.Text(), "failed to sign transaction\nhardware token unplugged");
  EXPECT_TRUE(r.Hash.IsZero());
  EXPECT_TRUE(log->Has("ERROR: failed to sign tx: hardware token unplugged"));

  // A value no transaction can carry fails where it is first needed.
  TransactResult neg = sender_->SendTx(ctx, client_, w, to, eth::BigInt(-1), {});
  EXPECT_TRUE(neg.Err.Is(ts::ErrFailedToEstimateGas));
  EXPECT_TRUE(neg.Hash.IsZero());
}

// A node that lies about what it must not decide, through a relay that answers eth_chainId or
// eth_gasPrice itself: the transaction is refused before it is signed, and nothing reaches the
// node. A price at the cap is still paid.
TEST_F(AutomineSender, NodeIsNotTrustedWithTheChainOrTheGasPrice) {
  // Only the sender under test talks through the relay. The fixture's client stays connected
  // directly, so the nonce and transaction checks see the node's real state.
  testsupport::TcpProxy relay(node_->Port());
  auto client = NewClient(fmt::format("ws://127.0.0.1:{}", relay.Port()));
  const eth::BigInt cap = eth::BigInt(100) * 1'000'000'000;  // 100 gwei
  auto w = DevWallet(0);
  const auto to = Addr(testsupport::kDevAddresses[1]);
  struct Case {
    std::string name;
    ts::Options options;
    std::string method, answer;  // answered by the relay instead of the node
    util::Error want;            // none: the transaction goes out
    std::string text;
  };
  // With the cap at 100000000000 wei, 0x174876e800 is exactly the cap and is paid, while
  // 0x174876e801 is one wei more and is refused. The row without maxGasPrice checks the default
  // cap in the same way, at 1000000000001 against 1000000000000.
  const std::vector<Case> cases = {
      {"another chain",
       {.chainID = kChain, .maxGasPrice = cap},
       "eth_chainId",
       R"("0x1")",
       ts::ErrChainIDNotMatch,
       "ChainID not match\nthe node reports chain id 1, the configured one is 31337"},
      {"absurd gas price",
       {.chainID = kChain, .maxGasPrice = cap},
       "eth_gasPrice",
       R"("0x3635c9adc5dea00000")",
       ts::ErrGasPriceAboveCap,
       "gas price above chain.max_gas_price\nthe node asks 1000000000000000000000 wei per gas, "
       "the cap is 100000000000 wei"},
      {"one wei over the cap",
       {.chainID = kChain, .maxGasPrice = cap},
       "eth_gasPrice",
       R"("0x174876e801")",
       ts::ErrGasPriceAboveCap,
       "gas price above chain.max_gas_price\nthe node asks 100000000001 wei per gas, the cap is "
       "100000000000 wei"},
      {"default cap",
       {.chainID = kChain},
       "eth_gasPrice",
       R"("0xe8d4a51001")",
       ts::ErrGasPriceAboveCap,
       "gas price above chain.max_gas_price\nthe node asks 1000000000001 wei per gas, the cap is "
       "1000000000000 wei"},
      {"no chain configured",
       {},
       "",
       "",
       ts::ErrNoChainIDConfigured,
       "failed to sign transaction\nno chain id configured"},
      {"at the cap",
       {.chainID = kChain, .maxGasPrice = cap},
       "eth_gasPrice",
       R"("0x174876e800")",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without a configured chain id has no method to answer, so the relay passes
    // everything on and the refusal comes from the sender's own options.
    if (!c.method.empty()) relay.AnswerMethod(c.method, c.answer);
    // A short wait: a transaction that went out wrongly must not hold the test for long.
    ts::Options options = c.options;
    options.pollInterval = 100ms;
    options.receiptWait = 10s;
    auto sender = ts::New(options);
    auto [ctx, log] = LoggedContext();
    // The relay's count grows over all rows, so only the difference across one request says
    // whether a signed transaction passed through.
    const int sentBefore = relay.Requests("eth_sendRawTransaction");
    const auto nonceBefore = *client_->NonceAt(ctx, w->Address(), std::nullopt);
    TransactResult r = sender->SendTx(ctx, client, w, to, eth::BigInt(1), {});
    // Taken back before the checks, because the relay is shared by all rows and a left-over answer
    // would also apply to the next one.
    if (!c.method.empty()) relay.AnswerMethod(c.method, "");
    if (!c.want) {
      ASSERT_FALSE(r.Err) << r.Err.Text();
      // The price in the mined transaction equals the cap to the wei, so the limit is inclusive
      // and the price is not lowered.
      EXPECT_EQ(eth::BigInt(*client_->TransactionByHash(ctx, r.Hash)->tx.gasPrice), cap);
      EXPECT_EQ(relay.Requests("eth_sendRawTransaction"), sentBefore + 1);
      continue;
    }
    EXPECT_TRUE(r.Err.Is(c.want)) << r.Err.Text();
    EXPECT_EQ(r.Err.Text(), c.text);
    EXPECT_TRUE(r.Hash.IsZero());
    // Unchanged count and nonce together show that nothing was sent: the first covers what left
    // the sender, the second what the node mined.
    EXPECT_EQ(relay.Requests("eth_sendRawTransaction"), sentBefore);
    EXPECT_EQ(*client_->NonceAt(ctx, w->Address(), std::nullopt), nonceBefore);
  }
}

TEST_F(AutomineSender, OneFailedLookUpAfterSendingIsTriedAgain) {
  // A node that loses (or fails) one answer after the transaction went out: the sender keeps
  // looking within its bound and reports the mined transaction, not a failure.
  auto w = DevWallet(0);
  const auto to = Addr(testsupport::kDevAddresses[2]);
  auto sender = ts::New({.pollInterval = 50ms, .receiptWait = 30s, .chainID = kChain});
  for (const std::string op : {"TransactionByHash", "TransactionReceipt"}) {
    auto rec = std::make_shared<RecordingBackend>(client_);
    rec->failAt = op;
    // The first matching look-up fails and the second reaches the node. Polling every 50 ms within
    // a 30 s bound leaves ample room for that second attempt.
    rec->failTimes = 1;
    auto [ctx, log] = LoggedContext();
    TransactResult r = sender->SendTx(ctx, rec, w, to, eth::BigInt(1), {});
    EXPECT_FALSE(r.Err) << op << ": " << r.Err.Text();
    EXPECT_FALSE(r.Hash.IsZero()) << op;
    EXPECT_TRUE(r.GasFee.has_value()) << op;
    EXPECT_TRUE(r.BlockNumber.has_value()) << op;
    // Whichever look-up failed, a completed request ends with a receipt that was fetched.
    EXPECT_EQ(rec->Calls().back(), "TransactionReceipt") << op;
  }
}

TEST_F(AutomineSender, CancelledRequestFailsAtTheEstimate) {
  auto w = DevWallet(0);
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  // Cancelled before the request begins, so the first node call reports it. The context error is
  // therefore joined under the estimate error, unlike a cancel during the wait, which is returned
  // alone.
  cancel();
  TransactResult r =
      sender_->SendTx(ctx, client_, w, Addr(testsupport::kDevAddresses[1]), eth::BigInt(1), {});
  EXPECT_EQ(r.Err.Text(), "failed to estimate gas\ncontext canceled");
  EXPECT_TRUE(r.Err.Is(util::ErrCanceled));
  EXPECT_TRUE(r.Hash.IsZero());
}

TEST_F(AutomineSender, AddressCaseDoesNotSplitTheQueue) {
  // Two wallet objects for one account share a queue (keyed by the checksummed address); the
  // nonces prove the second request saw the first one mined.
  auto a = DevWallet(1);
  std::string lower = std::string(testsupport::kDevAddresses[1]);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto b = *wallet::memoryWallet::NewMemoryWallet(lower, testsupport::kDevKeys[1]);
  auto ctx = util::Context::Background();
  const auto to = Addr(testsupport::kDevAddresses[0]);
  // Both requests run at once. With a queue for each spelling of the address, both could read the
  // same nonce before either transaction was mined.
  auto fa =
      std::async(std::launch::async, [&] { return sender_->SendTx(ctx, client_, a, to, 1, {}); });
  auto fb =
      std::async(std::launch::async, [&] { return sender_->SendTx(ctx, client_, b, to, 1, {}); });
  TransactResult ra = fa.get(), rb = fb.get();
  ASSERT_FALSE(ra.Err) << ra.Err.Text();
  ASSERT_FALSE(rb.Err) << rb.Err.Text();
  // Which request goes first is not fixed, so the larger nonce is compared with the smaller one
  // plus one.
  EXPECT_EQ(std::max(ra.Nonce, rb.Nonce), std::min(ra.Nonce, rb.Nonce) + 1);
}

// ---- against a node that mines only when told to ----

class ManualMiningSender : public ::testing::Test {
 protected:
  // Without mining, a sent transaction stays in the pool until a test calls Mine(), which lets the
  // tests stop a request while it waits.
  static void SetUpTestSuite() { node_ = new testsupport::Anvil({"--no-mining"}); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    control_ = std::make_unique<NodeControl>(node_->WsUrl());
    // The tests wait for exact pool counts, so a transaction left by an earlier test would spoil
    // them; a failed assertion here skips the test body.
    ASSERT_EQ(control_->Pending(), 0);
    client_ = NewClient(node_->WsUrl());
    sender_ = ts::New({.chainID = kChain});
  }
  // Runs even when the test body stopped at a failed assertion, so a stranded transaction does not
  // reach the next SetUp.
  void TearDown() override {
    // Leave an empty pool to the next test.
    if (control_->Pending() > 0) control_->Mine();
  }
  std::future<TransactResult> SendAsync(const util::Context& ctx,
                                        std::shared_ptr<ecl::Client> client,
                                        std::shared_ptr<const wallet::Wallet> w,
                                        eth::Bytes data = {},
                                        std::optional<eth::Address> to = std::nullopt) {
    // Client, wallet, context and data are copied into the task, but the fixture is used through
    // this. A future from std::async waits in its destructor, so the task cannot outlive the test
    // body that holds it.
    return std::async(std::launch::async, [=, this] {
      // Without a recipient the data is creation code and the request is a deployment; with one it
      // is a transfer of 1 wei.
      if (!to) return sender_->DeployContract(ctx, client, w, data);
      return sender_->SendTx(ctx, client, w, *to, eth::BigInt(1), data);
    });
  }
  static testsupport::Anvil* node_;
  std::unique_ptr<NodeControl> control_;
  std::shared_ptr<ecl::Client> client_;
  std::unique_ptr<ts::TransactionSender> sender_;
};
testsupport::Anvil* ManualMiningSender::node_ = nullptr;

TEST_F(ManualMiningSender, MinedWithFailureStatusKeepsFeeAndBlock) {
  // Creation code that reverts once address X holds a balance: it estimates fine, and then X is
  // funded while the transaction waits in the pool.
  const auto x = Addr("0x00000000000000000000000000000000000a11ce");
  eth::Bytes code = {0x73};
  code.insert(code.end(), x.bytes.begin(), x.bytes.end());
  code.insert(code.end(), {0x31, 0x15, 0x60, 0x1f, 0x57, 0x60, 0x00, 0x60, 0x00, 0xfd, 0x5b, 0x00});
  auto w = DevWallet(0);
  auto [ctx, log] = LoggedContext();
  auto f = SendAsync(ctx, client_, w, code);
  // A transaction in the pool has already passed its estimate, so only now may the balance be set.
  // Funding X earlier would make the estimate fail and nothing would be sent.
  ASSERT_TRUE(control_->WaitPending(1));
  control_->SetBalance(x, 1);
  control_->Mine();
  TransactResult r = f.get();
  ASSERT_TRUE(r.Err);
  // The text has no second line: no call failed, the node only reported a failure status, so there
  // is no cause to join.
  EXPECT_EQ(r.Err.Text(), "transaction failed");
  EXPECT_TRUE(r.Err.Is(ts::ErrTransactionFailed));
  EXPECT_FALSE(r.Hash.IsZero());
  ASSERT_TRUE(r.GasFee.has_value());
  ASSERT_TRUE(r.BlockNumber.has_value());
  auto receipt = client_->TransactionReceipt(ctx, r.Hash);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->status, 0u);
  EXPECT_EQ(*r.BlockNumber, eth::BigInt(receipt->blockNumber));
  auto tx = client_->TransactionByHash(ctx, r.Hash);
  // A reverted transaction still pays for the gas it used, so the fee must be there next to the
  // error.
  EXPECT_EQ(*r.GasFee, eth::BigInt(receipt->gasUsed) * eth::BigInt(*tx->tx.gasPrice));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: tx is still pending, hash={}", r.Hash.Hex())));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: tx result: {}", r)));
  // "{Err:" is 5 characters and "transaction failed" 18, together the 23 compared here.
  EXPECT_EQ(fmt::format("{}", r).substr(0, 23), "{Err:transaction failed");
}

// Whether a line starting with prefix was logged within 10 seconds.
bool Logged(const RecordingLogger& log, std::string_view prefix) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Each pass loops over a fresh copy of the lines, so the worker can go on logging meanwhile.
    for (const auto& line : log.Lines())
      if (line.starts_with(prefix)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The worker looks again when the node announces a block, not at its next poll: with a poll
// interval longer than the whole wait, the mined transaction is still found, with one receipt
// request. A node that refuses the subscription, or whose subscription ends (the connection is
// cut while the worker waits), is polled instead.
TEST_F(ManualMiningSender, ReceiptIsLookedForOnEachNewHeadOrPolled) {
  testsupport::TcpProxy relay(node_->Port());
  auto client = NewClient(fmt::format("ws://127.0.0.1:{}", relay.Port()));
  auto w = KeyWallet(0x33);
  control_->SetBalance(w->Address(), eth::U256("1000000000000000000"));
  const auto to = Addr(testsupport::kDevAddresses[0]);
  struct Case {
    std::string name;
    bool refuse, cut;
    std::chrono::milliseconds poll;
    std::string polling;  // the log line's start that tells why it polls; empty: it does not
  };
  const std::vector<Case> cases = {
      {"new heads", false, false, 60s, ""},
      {"no subscription", true, false, 100ms, "DEBUG: no new heads from the node, polling: "},
      {"subscription ends", false, true, 100ms, "DEBUG: new heads ended, polling: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.RefuseSubscriptions(c.refuse);
    auto sender = ts::New({.pollInterval = c.poll, .receiptWait = 20s, .chainID = kChain});
    const int receiptsBefore = relay.Requests("eth_getTransactionReceipt");
    const int refusedBefore = relay.Refused();
    auto [ctx, log] = LoggedContext();
    auto f = std::async(std::launch::async, [&, sendCtx = ctx] {
      return sender->SendTx(sendCtx, client, w, to, 1, {});
    });
    ASSERT_TRUE(control_->WaitPending(1));
    if (c.cut) {
      // Once the worker waits on its subscription.
      ASSERT_TRUE(Logged(*log, "DEBUG: tx is still pending"));
      relay.Cut();
      relay.Restore();
      ASSERT_TRUE(Logged(*log, c.polling));
    }
    control_->Mine();
    TransactResult r = f.get();  // bounded by the 20 s wait
    ASSERT_FALSE(r.Err) << r.Err.Text();
    ASSERT_TRUE(r.BlockNumber.has_value());
    EXPECT_EQ(relay.Requests("eth_getTransactionReceipt") - receiptsBefore, 1);
    EXPECT_EQ(relay.Refused() - refusedBefore, c.refuse ? 1 : 0);
    const bool polled = std::ranges::any_of(
        log->Lines(), [](const std::string& l) { return l.find(", polling: ") != l.npos; });
    EXPECT_EQ(polled, !c.polling.empty());
    if (!c.polling.empty()) {
      EXPECT_TRUE(Logged(*log, c.polling));
    }
  }
}

// Queues are kept per wallet, so requests of different wallets must not hold each other up.
TEST_F(ManualMiningSender, TwoWalletsOverlap) {
  auto a = DevWallet(1);
  auto b = DevWallet(2);
  const auto to = Addr(testsupport::kDevAddresses[0]);
  auto ctx = util::Context::Background();
  auto fa = SendAsync(ctx, client_, a, {}, to);
  auto fb = SendAsync(ctx, client_, b, {}, to);
  // Both are in the pool at once: neither waited for the other.
  ASSERT_TRUE(control_->WaitPending(2));
  control_->Mine();
  TransactResult ra = fa.get(), rb = fb.get();
  ASSERT_FALSE(ra.Err) << ra.Err.Text();
  ASSERT_FALSE(rb.Err) << rb.Err.Text();
  // A single Mine() took both transactions, so they share a block.
  EXPECT_EQ(*ra.BlockNumber, *rb.BlockNumber);
}

// Requests of one wallet overlap: only the choice of the nonce, the signing and the sending
// take turns, so the second is sent while the first still waits for its receipt, with the next
// nonce, whatever endpoint it uses, and both are mined.
TEST_F(ManualMiningSender, OneWalletTakesTurnsOnlyToSendAndEachGetsItsOwnNonce) {
  auto w = DevWallet(0);
  auto second = NewClient(node_->WsUrl());  // another endpoint object on the same node
  const auto to = Addr(testsupport::kDevAddresses[1]);
  auto ctx = util::Context::Background();
  auto f1 = SendAsync(ctx, client_, w, {}, to);
  auto f2 = SendAsync(ctx, second, w, {}, to);
  ASSERT_TRUE(control_->WaitPending(2));
  control_->Mine();
  TransactResult r1 = f1.get(), r2 = f2.get();
  ASSERT_FALSE(r1.Err) << r1.Err.Text();
  ASSERT_FALSE(r2.Err) << r2.Err.Text();
  EXPECT_EQ(std::max(r1.Nonce, r2.Nonce), std::min(r1.Nonce, r2.Nonce) + 1);
  EXPECT_EQ(*r1.BlockNumber, *r2.BlockNumber);
}

// The nonce is the node's pending count moved past every nonce the caller's open transactions
// hold (one the node's pool lost may still come back), and never below the first nonce past
// those the caller saw used (a backend behind the chain counts fewer); when they cannot be read,
// nothing is signed.
TEST_F(ManualMiningSender, NoncesTheCallerHoldsAreNeverTaken) {
  auto w = KeyWallet(0x44);
  control_->SetBalance(w->Address(), eth::U256("1000000000000000000"));
  const auto to = Addr(testsupport::kDevAddresses[0]);
  const util::Error unreadable = util::NewError("ledger unreadable");
  struct Case {
    std::string name;
    util::Result<ts::LedgerNonces> held;
    uint64_t nonce;  // taken; 0 with err: none
    util::Error err;
  };
  const std::vector<Case> cases = {
      {"nothing held", ts::LedgerNonces{}, 0, ts::ErrFailedWaitingTransactionPending},
      {"the pending count and the next held", ts::LedgerNonces{.held = {1, 2, 4}}, 3,
       ts::ErrFailedWaitingTransactionPending},
      {"the caller saw nonces used past the node's count", ts::LedgerNonces{.held = {6}, .next = 5},
       5, ts::ErrFailedWaitingTransactionPending},
      {"unreadable", util::Fail(unreadable), 0, ts::ErrFailedToGetNonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = ts::New({.pollInterval = 50ms, .receiptWait = 300ms, .chainID = kChain});
    std::vector<eth::Address> asked;
    sender->SetHeldNonces([&](const util::Context&, const eth::Address& from) {
      asked.push_back(from);
      return c.held;
    });
    auto [ctx, log] = LoggedContext();
    TransactResult r = sender->SendTx(ctx, client_, w, to, 1, {});
    EXPECT_TRUE(r.Err.Is(c.err)) << r.Err.Text();
    EXPECT_EQ(r.Nonce, c.nonce);
    EXPECT_EQ(r.Hash.IsZero(), c.err.Is(ts::ErrFailedToGetNonce));
    EXPECT_EQ(asked, std::vector<eth::Address>{w->Address()});
    if (!r.Hash.IsZero()) {
      auto tx = client_->TransactionByHash(ctx, r.Hash);
      ASSERT_TRUE(tx.has_value());
      EXPECT_EQ(tx->tx.nonce, c.nonce);
    }
  }
  control_->Mine();
}

TEST_F(ManualMiningSender, CancelWhilePendingReturnsTheContextError) {
  // A fresh account, so the nonce checked below is known to be 0.
  auto w = KeyWallet(0x11);
  control_->SetBalance(w->Address(), eth::U256("1000000000000000000"));
  auto [base, log] = LoggedContext();
  auto [ctx, cancel] = util::WithCancel(base);
  auto f = SendAsync(ctx, client_, w, {}, Addr(testsupport::kDevAddresses[0]));
  ASSERT_TRUE(control_->WaitPending(1));
  // Let the worker reach its 5-second wait, then end the context inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  // The wait has a limit of its own, so a cancel that goes unnoticed is reported here and not by a
  // blocked f.get().
  ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(3));
  TransactResult r = f.get();
  // The context error stands alone, without a package error in front, and the hash is kept because
  // the transaction was already sent.
  EXPECT_EQ(r.Err.Text(), "context canceled");
  EXPECT_TRUE(r.Err.Is(util::ErrCanceled));
  EXPECT_FALSE(r.Hash.IsZero());
  // Here 0 is the real nonce, the same value a request that was never sent leaves; the non-zero
  // hash tells the two apart.
  EXPECT_EQ(r.Nonce, 0u);  // the fresh account's first transaction
  EXPECT_FALSE(r.GasFee.has_value());
  EXPECT_TRUE(log->Has("ERROR: context is done: context canceled"));
  // The transaction stays with the node and is still mined.
  control_->Mine();
  // Uses a new background context, because the cancelled one would fail this call too.
  auto receipt = client_->TransactionReceipt(util::Context::Background(), r.Hash);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
  EXPECT_EQ(receipt->status, 1u);
}

TEST_F(ManualMiningSender, DeadlineEndsThePollingWait) {
  auto w = KeyWallet(0x22);
  control_->SetBalance(w->Address(), eth::U256("1000000000000000000"));
  // Nothing mines in this test, so the 2 s deadline is what ends the request. The limit of 4.5 s
  // below leaves slack over it and still lies under one 5 s poll.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  TransactResult r = sender_->SendTx(ctx, client_, w, Addr(testsupport::kDevAddresses[0]), 1, {});
  // Well before the 5-second poll would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(r.Err.Text(), "context deadline exceeded");
  // The transaction is still in the pool at this point, so the caller keeps its hash; TearDown
  // mines it for the next test.
  EXPECT_FALSE(r.Hash.IsZero());
  cancel();
}

}  // namespace
