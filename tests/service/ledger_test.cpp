// The ledger of outgoing transactions, end to end: a transfer whose receipt has not come when
// the process is killed or interrupted is paid once and recorded once, a repeated request
// sends nothing, a sending whose answer is lost is pending and pays once, and a transaction
// the chain never mined is marked dropped, then replaced.
#include "adminFixture.hpp"
#include "support/tcpProxy.hpp"

#include <gmock/gmock.h>

#include <future>

namespace admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    StartCoffer({}, "");
  }
  // The process with chain settings overridden, and one endpoint (the suite's node when
  // endpoint is empty).
  void StartCoffer(boost::json::object chain, const std::string& endpoint,
                   boost::json::object ledger = {}) {
    receiver_ = std::make_unique<ApplicationServer>();
    // Reconciled every second, so that a mined transaction is settled within the test.
    ledger["reconcile_interval"] = "1s";
    process_ = std::make_unique<Coffer>(receiver_->Url(), std::move(chain),
                                        boost::json::object{{"ledger", std::move(ledger)}});
    ASSERT_TRUE(process_->Start()) << "exit status " << process_->Wait(0ms) << "\n"
                                   << process_->AllOutput();
    auto added = endpoint.empty() ? process_->AddEndpoint()
                                  : process_->Admin("/addendpoint", {{"URL", endpoint}});
    ASSERT_EQ(added.status, 200) << added.body;
  }
  void TearDown() override {
    if (HasFailure() && process_) {
      const std::string out = process_->Stderr() + "\n" + process_->ServiceLog();
      std::cerr << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
    }
  }

  Coffer& P() { return *process_; }

  // A native transfer of 1000 wei from the checkout wallet, with a key when one is given.
  Reply Transfer(const Address& to, const std::string& key = {}) {
    boost::json::object body{{"ToAddress", to.Hex()}, {"Amount", "1000"}};
    if (!key.empty()) body["IdempotencyKey"] = key;
    return P().Admin("/transfer/native", body);
  }
  std::future<Reply> TransferInBackground(const Address& to, const std::string& key) {
    return std::async(std::launch::async, [this, to, key] { return Transfer(to, key); });
  }

  // The ledger's rows of native transfers: hash, status, nonce, gas fee, block.
  std::vector<std::vector<std::string>> LedgerRows() {
    return P().Rows("outgoing_transactions", "Txhash, Status, Nonce, GasFee, BlockNumber",
                    "Kind = 'transfer_native'");
  }
  std::string StatusOf(const std::string& hash) {
    auto rows = P().Rows("outgoing_transactions", "Status", "Txhash = '" + hash + "'");
    return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
  }
  bool EventuallyStatus(const std::string& hash, const std::string& status) {
    for (int i = 0; i < 150; ++i) {
      if (StatusOf(hash) == status) return true;
      std::this_thread::sleep_for(200ms);
    }
    return StatusOf(hash) == status;
  }

  std::unique_ptr<ApplicationServer> receiver_;
  std::unique_ptr<Coffer> process_;
};

TEST_F(Ledger, KilledWhileWaitingForTheReceiptThePaymentIsMadeAndRecordedOnce) {
  const Address payee = Fresh(7001);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  std::string hash;
  {
    ManualMining mining;
    auto waiting = TransferInBackground(payee, "ledger-kill-1");
    ASSERT_TRUE(ManualMining::WaitPending(1));
    // Stored before it was sent.
    auto rows = LedgerRows();
    ASSERT_EQ(rows.size(), 1u);
    hash = rows[0][0];
    EXPECT_EQ(rows[0][1], "pending");
    EXPECT_EQ(rows[0][2], std::to_string(nonce));

    // Another transfer without a key of its own is refused at once while this one is pending.
    auto second = Transfer(Fresh(7002));
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_THAT(second.body, HasSubstr(hash));

    P().Kill();
    EXPECT_EQ(waiting.get().status, 0);  // no answer: the process is gone
    ASSERT_TRUE(P().Start()) << P().Stderr();

    // The same key again: the ledger's row, pending, and nothing sent.
    auto again = Transfer(payee, "ledger-kill-1");
    EXPECT_EQ(again.status, 202) << again.body;
    EXPECT_EQ(Str(again.Json(), "Txhash"), hash);
    EXPECT_EQ(Str(again.Json(), "Status"), "pending");
    // Without a key: still refused.
    auto refused = Transfer(payee);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(ManualMining::Pending(), 1);
    EXPECT_EQ(Nonce(Dev(kCheckout)), nonce);
    EXPECT_EQ(StatusOf(hash), "pending");  // the node still has it: not dropped
  }                                        // mined here

  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  const Mined mined = Receipt(hash);
  ASSERT_TRUE(mined.ok);
  EXPECT_EQ(LedgerRows(), (std::vector<std::vector<std::string>>{{hash, "ok", std::to_string(nonce),
                                                                  eth::ToDecimal(mined.fee),
                                                                  std::to_string(mined.block)}}));
  // One payment on chain, one transfer row and one cost row, as the handler would have stored.
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
  EXPECT_EQ(P().Rows("transfers", "CallAddress, ToAddress, TokenType, Value, Status, GasFee",
                     "Txhash = '" + hash + "'"),
            (std::vector<std::vector<std::string>>{{Dev(kCheckout).Hex(), payee.Hex(), "ETH",
                                                    "1000", "ok", eth::ToDecimal(mined.fee)}}));
  EXPECT_EQ(
      P().Rows("costs", "Method, GasFee", "Txhash = '" + hash + "'"),
      (std::vector<std::vector<std::string>>{{"Transfer_Native", eth::ToDecimal(mined.fee)}}));

  // Once settled, the key answers with the outcome and still sends nothing.
  auto settled = Transfer(payee, "ledger-kill-1");
  EXPECT_EQ(settled.status, 200) << settled.body;
  EXPECT_EQ(Str(settled.Json(), "Status"), "ok");
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
}

TEST_F(Ledger, InterruptedWhileWaitingTheAnswerSaysPendingAndTheRowIsKept) {
  const Address payee = Fresh(7011);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  std::string hash;
  {
    ManualMining mining;
    auto waiting = TransferInBackground(payee, "ledger-interrupt-1");
    ASSERT_TRUE(ManualMining::WaitPending(1));
    P().Interrupt();
    Reply answer = waiting.get();
    ASSERT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(answer.contentType, kJSON);
    auto o = answer.Json();
    hash = Str(o.at("Tx").as_object(), "Hash");
    EXPECT_THAT(Str(o, "Status"), StartsWith("pending: transaction " + hash));
    EXPECT_EQ(Str(o, "ToAddress"), payee.Hex());
    EXPECT_EQ(P().Wait(30s), 0);
    EXPECT_EQ(StatusOf(hash), "pending");
    EXPECT_EQ(P().Rows("outgoing_transactions", "AnswerStatus", "Txhash = '" + hash + "'"),
              (std::vector<std::vector<std::string>>{{"202"}}));
    ASSERT_TRUE(P().Start()) << P().Stderr();
    // The same key gets the same answer again.
    auto again = Transfer(payee, "ledger-interrupt-1");
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.body, answer.body);
  }
  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "' AND Status = 'ok'"), 1);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
}

TEST_F(Ledger, AnInterruptedWithdrawalIsRecordedOnceWhenMinedAfterTheRestart) {
  const Address bank = P().NewService("ledger-withdrawal");
  TheChain().chain.DepositNative(bank, kDepositor, "frank", 1000);
  std::string hash;
  {
    ManualMining mining;
    auto waiting = std::async(std::launch::async, [this] {
      return P().Admin("/withdraw/native",
                       {{"ServiceName", "ledger-withdrawal"}, {"Amount", "1000"}});
    });
    ASSERT_TRUE(ManualMining::WaitPending(1));
    P().Interrupt();
    Reply answer = waiting.get();
    ASSERT_EQ(answer.status, 202) << answer.body;
    auto o = answer.Json();
    hash = Str(o.at("Tx").as_object(), "TxHash");
    EXPECT_EQ(Str(o, "ContractAddress"), bank.Hex());
    EXPECT_THAT(Str(o, "Status"), StartsWith("pending: transaction " + hash));
    EXPECT_EQ(P().Wait(30s), 0);
    ASSERT_TRUE(P().Start()) << P().Stderr();
    // Another withdrawal from the main wallet is refused while this one is pending.
    auto second =
        P().Admin("/withdraw/native", {{"ServiceName", "ledger-withdrawal"}, {"Amount", "1"}});
    EXPECT_EQ(second.status, 409) << second.body;
  }
  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  const Mined mined = Receipt(hash);
  ASSERT_TRUE(mined.ok);
  // The rows the handler would have stored, once.
  EXPECT_EQ(
      P().Rows("withdrawals",
               "CallAddress,ToAddress,TokenType,Value,ContractAddress,Status,GasFee,Successed",
               "Txhash = '" + hash + "'"),
      (std::vector<std::vector<std::string>>{{Dev(kMain).Hex(), Dev(kCheckout).Hex(), "ETH", "1000",
                                              bank.Hex(), "ok", eth::ToDecimal(mined.fee), "1"}}));
  EXPECT_EQ(
      P().Rows("costs", "Method, GasFee", "Txhash = '" + hash + "'"),
      (std::vector<std::vector<std::string>>{{"Withdraw_Native", eth::ToDecimal(mined.fee)}}));
}

TEST_F(Ledger, ATransactionTheChainDoesNotKnowIsDroppedThenReplacedWhenItsNonceIsUsed) {
  const Address payee = Fresh(7021);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  std::string hash;
  {
    ManualMining mining;
    auto waiting = TransferInBackground(payee, "");
    ASSERT_TRUE(ManualMining::WaitPending(1));
    auto rows = LedgerRows();
    ASSERT_FALSE(rows.empty());
    hash = rows.back()[0];
    P().Kill();
    waiting.get();
    // The node forgets it, as a pool does under pressure.
    TheChain().chain.Cast({"rpc", "anvil_dropTransaction", hash});
    ASSERT_EQ(ManualMining::Pending(), 0);
    ASSERT_TRUE(P().Start()) << P().Stderr();
    ASSERT_TRUE(EventuallyStatus(hash, "dropped")) << StatusOf(hash);
    // It may still come back: requests of its kind are held back as by a pending one.
    auto held = Transfer(Fresh(7023));
    EXPECT_EQ(held.status, 409) << held.body;
    EXPECT_THAT(held.body, HasSubstr(hash));
    EXPECT_EQ(ManualMining::Pending(), 0);
  }
  // Its nonce goes to another transaction of the wallet: it can never be mined any more, but
  // it counts as replaced only once enough blocks followed (ledger.replaced_after_blocks, 6).
  TheChain().chain.Cast({"send", "--private-key", std::string(testsupport::kDevKeys[kCheckout]),
                         "--nonce", std::to_string(nonce), Fresh(7022).Hex()});
  std::this_thread::sleep_for(3s);  // three passes of the reconciliation
  EXPECT_EQ(StatusOf(hash), "dropped");
  Mine(6);
  ASSERT_TRUE(EventuallyStatus(hash, "replaced")) << StatusOf(hash);
  EXPECT_EQ(NativeBalance(payee), paid);
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "'"), 0);
  EXPECT_EQ(P().Count("costs", "Txhash = '" + hash + "'"), 0);
  EXPECT_THAT(P().ServiceLog(),
              HasSubstr("outgoing transaction " + hash + " (transfer_native) replaced"));
}

// A key belongs to the request it came with: the same key asking for another payment is refused
// and sends nothing, and the same request gets its answer again.
TEST_F(Ledger, AKeySentWithAnotherPaymentIsRefused) {
  const Address payee = Fresh(7051);
  const BigInt paid = NativeBalance(payee);
  const std::string key = "ledger-key-body-1";
  auto first = Transfer(payee, key);
  ASSERT_EQ(first.status, 200) << first.body;
  const uint64_t nonce = Nonce(Dev(kCheckout));

  struct Case {
    std::string name;
    boost::json::object body;
    int status;
  };
  const std::vector<Case> cases = {
      {"another amount", {{"ToAddress", payee.Hex()}, {"Amount", "5000"}}, 409},
      {"another payee", {{"ToAddress", Fresh(7052).Hex()}, {"Amount", "1000"}}, 409},
      {"the same payment, the payee in other letters",
       {{"ToAddress", Lower(payee.Hex())}, {"Amount", "1000"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object body = c.body;
    body["IdempotencyKey"] = key;
    auto again = P().Admin("/transfer/native", body);
    EXPECT_EQ(again.status, c.status) << again.body;
    if (c.status == 409) {
      EXPECT_THAT(again.body, HasSubstr("this IdempotencyKey belongs to another request"));
    } else {
      EXPECT_EQ(again.body, first.body);
    }
  }
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(P().Count("outgoing_transactions", "IdempotencyKey = '" + key + "'"), 1);
}

// A key's answer rebuilt from a settled row says what became of the payment: 200 only when the
// chain carried it out, the route's failure status when it was reverted, replaced or refused,
// 202 while it is open.
TEST_F(Ledger, AKeysAnswerFromTheLedgerSaysWhatBecameOfThePayment) {
  const Address payee = Fresh(7061);
  struct Case {
    std::string kind;
    std::string route;
    std::string status;
    std::string storedAnswer;  // the answer kept with the row; empty: none was kept
    int want;
  };
  const std::vector<Case> cases = {
      {"transfer_native", "/transfer/native", "failed", "202", 503},
      {"transfer_native", "/transfer/native", "replaced", "202", 503},
      {"transfer_native", "/transfer/native", "replaced", "", 503},
      {"transfer_native", "/transfer/native", "refused", "", 503},
      {"transfer_erc20", "/transfer/erc20", "failed", "202", 400},
      {"transfer_erc20", "/transfer/erc20", "refused", "", 400},
      {"transfer_native", "/transfer/native", "ok", "202", 200},
      {"transfer_native", "/transfer/native", "dropped", "", 202},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("ledger-settled-{}", ++n);
    const std::string hash = fmt::format("0x{:064x}", 0x7061000 + n);
    const std::string token = c.kind == "transfer_erc20" ? "USDT" : "ETH";
    SCOPED_TRACE(c.kind + " " + c.status + " answer " + c.storedAnswer);
    ASSERT_FALSE(P().database.Pool().ExecText(fmt::format(
        "INSERT INTO outgoing_transactions (created_at, updated_at, Kind, FromAddress, "
        "ToAddress, TokenType, Amount, Nonce, Txhash, Status, IdempotencyKey, AnswerStatus, "
        "Answer) VALUES (NOW(), NOW(), '{}', '{}', '{}', '{}', '1000', 0, '{}', '{}', '{}', {}, "
        "{})",
        c.kind, Dev(kCheckout).Hex(), payee.Hex(), token, hash, c.status, key,
        c.storedAnswer.empty() ? "NULL" : c.storedAnswer,
        c.storedAnswer.empty() ? "NULL" : "'{\"Status\":\"pending\"}'")));
    boost::json::object body{
        {"ToAddress", payee.Hex()}, {"Amount", "1000"}, {"IdempotencyKey", key}};
    if (token == "USDT") body["TokenType"] = token;
    auto again = P().Admin(c.route, body);
    EXPECT_EQ(again.status, c.want) << again.body;
    EXPECT_EQ(Str(again.Json(), "Status"), c.status);
    EXPECT_EQ(Str(again.Json(), "Txhash"), hash);
  }
  EXPECT_EQ(P().Count("transfers"), 0);
}

// A deployment answered before its end (pending, or killed) stores no contract row: once its
// first transaction is mined, its key says the contract is not served, unless the operator has
// recorded that contract under the name since.
TEST_F(Ledger, ADeploymentsKeyAnsweredBeforeItsEndSaysItsContractIsNotServed) {
  const std::string key = "ledger-unserved-1";
  const std::string name = "ledger-unserved";
  const uint64_t nonce = 4242;
  const std::string address = eth::CreateAddress(Dev(kMain), nonce).Hex();
  ASSERT_FALSE(P().database.Pool().ExecText(fmt::format(
      "INSERT INTO outgoing_transactions (created_at, updated_at, Kind, Service, FromAddress, "
      "CostMethod, Nonce, Txhash, Status, IdempotencyKey, AnswerStatus, Answer) VALUES (NOW(), "
      "NOW(), 'deploy', '{}', '{}', 'Deploy', {}, '0x{:064x}', 'ok', '{}', 202, "
      "'{{\"Status\":\"pending\"}}')",
      name, Dev(kMain).Hex(), nonce, 0x4242, key)));
  auto recorded = [&](const std::string& contract) {
    auto err = P().database.Pool().ExecText(fmt::format(
        "REPLACE INTO contracts (id, created_at, updated_at, ContractAddress, "
        "ServiceName, Status, SyncedBlockNumber) VALUES (4242, NOW(), NOW(), '{}', '{}', "
        "'ok', '0')",
        contract, name));
    ASSERT_FALSE(err) << err.Text();
  };
  struct Case {
    std::string name;
    std::string contract;  // recorded under the name; empty: none
    int want;
  };
  const std::vector<Case> cases = {
      {"no contract row", "", 503},
      {"another contract under the name", Fresh(7081).Hex(), 503},
      {"its contract recorded by hand", address, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.contract.empty()) recorded(c.contract);
    auto again =
        P().Admin("/deploy", {{"ServiceName", name}, {"Description", ""}, {"IdempotencyKey", key}});
    EXPECT_EQ(again.status, c.want) << again.body;
    if (c.want == 503) {
      EXPECT_THAT(again.body, HasSubstr("contract " + address + " is deployed but not served"));
    } else {
      EXPECT_EQ(Str(again.Json(), "Status"), "ok");
    }
  }
  EXPECT_EQ(P().Count("outgoing_transactions", "Kind = 'deploy'"), 1);
}

// Requests wait 2 s for their receipts, then answer 202 and free their lock.
class LedgerShortWait : public Ledger {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    StartCoffer({}, "", {{"receipt_wait", "2s"}});
  }
};

// Payments of one wallet that overlap (a withdrawal and a deployment of the main wallet, two
// transfers of the checkout wallet with keys of their own) each take a nonce of their own: all
// are pending at once, and all are mined, each once, with one set of rows each.
TEST_F(LedgerShortWait, OverlappingPaymentsOfOneWalletEachTakeTheirOwnNonceAndAreAllMined) {
  const Address bank = P().NewService("ledger-overlap");
  TheChain().chain.DepositNative(bank, kDepositor, "olga", 1000);
  ASSERT_EQ(P().AddEndpoint().status, 200);  // an idle endpoint for the deployment
  const Address a = Fresh(7051), b = Fresh(7052);
  const BigInt paidA = NativeBalance(a), paidB = NativeBalance(b);
  const uint64_t mainNonce = Nonce(Dev(kMain)), checkoutNonce = Nonce(Dev(kCheckout));
  struct Sent {
    std::string kind, hash;
  };
  std::vector<Sent> sent;
  {
    ManualMining mining;
    auto withdrawal =
        P().Admin("/withdraw/native", {{"ServiceName", "ledger-overlap"}, {"Amount", "1000"}});
    ASSERT_EQ(withdrawal.status, 202) << withdrawal.body;
    sent.push_back({"withdraw_native", Str(withdrawal.Json().at("Tx").as_object(), "TxHash")});
    auto deployment = P().Admin(
        "/deploy", {{"ServiceName", "ledger-overlap-2"}, {"Description", "while one is pending"}});
    ASSERT_EQ(deployment.status, 202) << deployment.body;
    sent.push_back({"deploy", Str(deployment.Json().at("Tx").as_object(), "Hash")});
    for (const auto& [to, key] :
         {std::pair{a, "ledger-overlap-a"}, std::pair{b, "ledger-overlap-b"}}) {
      auto transfer = Transfer(to, key);
      ASSERT_EQ(transfer.status, 202) << transfer.body;
      sent.push_back({"transfer_native", Str(transfer.Json().at("Tx").as_object(), "Hash")});
    }
    EXPECT_EQ(ManualMining::Pending(), 4);
    std::vector<std::vector<std::string>> open;
    for (const auto& one : sent)
      for (auto& row : P().Rows("outgoing_transactions", "FromAddress, Nonce, Status",
                                "Txhash = '" + one.hash + "'"))
        open.push_back(row);
    EXPECT_EQ(open, (std::vector<std::vector<std::string>>{
                        {Dev(kMain).Hex(), std::to_string(mainNonce), "pending"},
                        {Dev(kMain).Hex(), std::to_string(mainNonce + 1), "pending"},
                        {Dev(kCheckout).Hex(), std::to_string(checkoutNonce), "pending"},
                        {Dev(kCheckout).Hex(), std::to_string(checkoutNonce + 1), "pending"}}));
  }  // mined here

  for (const auto& one : sent) {
    ASSERT_TRUE(EventuallyStatus(one.hash, "ok")) << one.kind << " " << StatusOf(one.hash);
    EXPECT_TRUE(Receipt(one.hash).ok) << one.kind;
    const std::string mine = "Txhash = '" + one.hash + "'";
    EXPECT_EQ(P().Count("costs", mine), 1) << one.kind;
    EXPECT_EQ(P().Count("withdrawals", mine), one.kind == "withdraw_native" ? 1 : 0);
    EXPECT_EQ(P().Count("transfers", mine), one.kind == "transfer_native" ? 1 : 0);
  }
  EXPECT_EQ(Nonce(Dev(kMain)), mainNonce + 2);
  EXPECT_EQ(Nonce(Dev(kCheckout)), checkoutNonce + 2);
  EXPECT_EQ(NativeBalance(a), paidA + 1000);
  EXPECT_EQ(NativeBalance(b), paidB + 1000);
  EXPECT_EQ(P().Count("outgoing_transactions", "Status <> 'ok' AND Service LIKE 'ledger-overlap%'"),
            0);
}

// What the node asks per unit of gas now.
BigInt GasPrice() {
  return eth::BigIntFromDecimal(TheChain().chain.Cast({"gas-price"})).value();
}
// Mines one block whose base fee is baseFee: a transaction that pays less is left in the pool.
void MineAtBaseFee(const BigInt& baseFee) {
  TheChain().chain.Cast(
      {"rpc", "anvil_setNextBlockBaseFeePerGas", eth::ToHexQuantity(*eth::ToU256(baseFee))});
  TheChain().chain.Cast({"rpc", "evm_mine"});
}

// A payment without a receipt is sent again with raised fees after two blocks; requests wait
// 2 s for their receipts. The cap of the gas price is the node's price now times capPercent
// (absent: the default cap).
class LedgerResend : public Ledger {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    price_ = GasPrice();
  }
  void Start(const std::string& feeMarket, std::optional<int> capPercent = std::nullopt,
             const std::string& receiptWait = "2s") {
    boost::json::object chain{{"fee_market", feeMarket}};
    if (capPercent) chain["max_gas_price"] = eth::ToDecimal(price_ * *capPercent / 100);
    StartCoffer(chain, "", {{"receipt_wait", receiptWait}, {"resend_after_blocks", 2}});
  }
  // The ledger's transactions of the row a key made: hash, price (or fee cap), priority fee,
  // purpose, refused.
  std::vector<std::vector<std::string>> HashesOf(const std::string& key) {
    return P().Rows(
        "outgoing_transaction_hashes",
        "Txhash, GasPrice, COALESCE(MaxPriorityFee, ''), Purpose, "
        "Refused",
        "OutgoingId = (SELECT id FROM outgoing_transactions WHERE IdempotencyKey = '" + key + "')");
  }
  std::vector<std::string> RowOf(const std::string& key, const std::string& columns) {
    auto rows = P().Rows("outgoing_transactions", columns, "IdempotencyKey = '" + key + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }
  // Mines blocks of this base fee until done says so (at most 40).
  template <class Done>
  bool MineUntil(const BigInt& baseFee, Done done) {
    for (int i = 0; i < 40; ++i) {
      if (done()) return true;
      MineAtBaseFee(baseFee);
      std::this_thread::sleep_for(700ms);
    }
    return done();
  }

  // A transfer priced below the base fee of the blocks that follow is sent again with the same
  // nonce and its fees raised by 12.5% at least, each time, until one pays that base fee; that
  // one alone is mined and recorded: the row names it, its rows are stored once, the others are
  // never recorded as payments.
  void ReplacedUntilMinedOnce(uint64_t n, bool feeMarket) {
    const Address payee = Fresh(n);
    const BigInt paid = NativeBalance(payee);
    const uint64_t nonce = Nonce(Dev(kCheckout));
    const std::string key = "ledger-resend-" + std::to_string(n);
    std::string first;
    {
      ManualMining mining;
      auto answer = Transfer(payee, key);
      ASSERT_EQ(answer.status, 202) << answer.body;
      first = Str(answer.Json().at("Tx").as_object(), "Hash");
      auto hashes = HashesOf(key);
      ASSERT_EQ(hashes.size(), 1u);
      EXPECT_EQ(hashes[0][0], first);
      EXPECT_EQ(hashes[0][2].empty(), !feeMarket);
      const BigInt offered = eth::BigIntFromDecimal(hashes[0][1]).value();
      ASSERT_TRUE(MineUntil(offered * 2, [&] {
        return RowOf(key, "Status") == std::vector<std::string>{"ok"};
      })) << P().ServiceLog();
    }
    hashes_ = HashesOf(key);
    ASSERT_GE(hashes_.size(), 2u);
    const std::string mined = RowOf(key, "Txhash")[0];
    EXPECT_EQ(mined, hashes_.back()[0]);
    for (size_t i = 1; i < hashes_.size(); ++i) {
      for (size_t fee : {size_t{1}, size_t{2}}) {
        if (hashes_[i][fee].empty()) continue;
        const BigInt before = eth::BigIntFromDecimal(hashes_[i - 1][fee]).value();
        const BigInt after = eth::BigIntFromDecimal(hashes_[i][fee]).value();
        EXPECT_GE(after * 8, before * 9) << i << " " << fee;  // 12.5% more at least
      }
      EXPECT_EQ(hashes_[i][3], "payment");
      EXPECT_THAT(P().ServiceLog(), HasSubstr(" (transfer_native) sent again as " + hashes_[i][0]));
    }
    const Mined receipt = Receipt(mined);
    ASSERT_TRUE(receipt.ok);
    EXPECT_EQ(NativeBalance(payee), paid + 1000);
    EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
    EXPECT_EQ(
        P().Rows("transfers", "Txhash, Value, GasFee", "ToAddress = '" + payee.Hex() + "'"),
        (std::vector<std::vector<std::string>>{{mined, "1000", eth::ToDecimal(receipt.fee)}}));
    for (const auto& h : hashes_)
      EXPECT_EQ(P().Count("costs", "Txhash = '" + h[0] + "'"), h[0] == mined ? 1 : 0);
    auto settled = Transfer(payee, key);
    EXPECT_EQ(settled.status, 200) << settled.body;
    EXPECT_EQ(Str(settled.Json(), "Txhash"), mined);
  }
  BigInt price_;
  std::vector<std::vector<std::string>> hashes_;
};

TEST_F(LedgerResend, ALegacyTransferPricedBelowTheBaseFeeIsSentAgainAndMinedOnce) {
  Start("legacy");
  ReplacedUntilMinedOnce(7061, false);
}

TEST_F(LedgerResend, AFeeMarketTransferPricedBelowTheBaseFeeIsSentAgainAndMinedOnce) {
  Start("auto");  // anvil's blocks carry a base fee
  ReplacedUntilMinedOnce(7062, true);
}

// At the cap the fees are raised no further: the row stays open, counted by the series the
// alert watches, and goes out again at the cap when the node lost it, until it is mined (here:
// once the base fee falls again).
TEST_F(LedgerResend, AtTheCapItStaysOpenAndIsCountedForTheAlert) {
  Start("legacy", 120);  // one raise reaches the cap, and the cap is below the blocks' base fee
  const Address payee = Fresh(7071);
  const BigInt paid = NativeBalance(payee);
  const BigInt cap = price_ * 120 / 100;
  const std::string key = "ledger-cap-1";
  {
    ManualMining mining;
    auto answer = Transfer(payee, key);
    ASSERT_EQ(answer.status, 202) << answer.body;
    ASSERT_TRUE(MineUntil(price_ * 2, [&] {
      return RowOf(key, "AtCap") == std::vector<std::string>{"1"};
    })) << P().ServiceLog();
    // Raised up to the cap, never above it.
    bool reached = false;
    for (const auto& h : HashesOf(key)) {
      const BigInt paysPerGas = eth::BigIntFromDecimal(h[1]).value();
      EXPECT_LE(paysPerGas, cap) << h[0];
      reached = reached || paysPerGas == cap;
    }
    EXPECT_TRUE(reached);
    EXPECT_THAT(RowOf(key, "Status")[0], ::testing::AnyOf("pending", "dropped"));
    auto metrics = Request(P().adminPort, "GET", "/metrics");
    EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_outgoing_at_fee_cap_transactions 1\n"));
    EXPECT_THAT(P().ServiceLog(), HasSubstr("the operator speeds it up or cancels it"));
    EXPECT_EQ(NativeBalance(payee), paid);
    // The ledger's listing shows it.
    auto listed = P().Admin("/outgoing", {{"Status", "open"}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    bool shown = false;
    const auto rows = listed.Json();
    for (const auto& o : rows.at("Outgoing").as_array()) {
      if (Str(o.as_object(), "IdempotencyKey") != key) continue;
      shown = true;
      EXPECT_EQ(o.as_object().at("AtCap"), true);
    }
    EXPECT_TRUE(shown);
  }
  // Blocks the cap pays for.
  ASSERT_TRUE(MineUntil(price_ / 4, [&] {
    return RowOf(key, "Status") == std::vector<std::string>{"ok"};
  })) << P().ServiceLog();
  const std::string mined = RowOf(key, "Txhash")[0];
  EXPECT_TRUE(Receipt(mined).ok);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(P().Rows("transfers", "Txhash", "ToAddress = '" + payee.Hex() + "'"),
            (std::vector<std::vector<std::string>>{{mined}}));
  auto metrics = Request(P().adminPort, "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_outgoing_at_fee_cap_transactions 0\n"));
}

// A request still waiting for its receipt sends its payment again itself when it is due, and
// waits on all of the row's transactions: it answers with the one mined.
TEST_F(LedgerResend, AWaitingRequestSendsAgainAndAnswersWithTheMinedOne) {
  Start("legacy", std::nullopt, "60s");
  const Address payee = Fresh(7091);
  const BigInt paid = NativeBalance(payee);
  const std::string key = "ledger-waiting-1";
  std::future<Reply> waiting;
  {
    ManualMining mining;
    waiting = TransferInBackground(payee, key);
    ASSERT_TRUE(ManualMining::WaitPending(1));
    const BigInt offered = eth::BigIntFromDecimal(RowOf(key, "GasPrice")[0]).value();
    ASSERT_TRUE(MineUntil(offered * 2, [&] {
      return RowOf(key, "Status") == std::vector<std::string>{"ok"};
    })) << P().ServiceLog();
  }
  const Reply answer = waiting.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto hashes = HashesOf(key);
  ASSERT_GE(hashes.size(), 2u);
  const std::string mined = RowOf(key, "Txhash")[0];
  EXPECT_EQ(Str(answer.Json().at("Tx").as_object(), "Hash"), mined);
  EXPECT_NE(mined, hashes[0][0]);
  EXPECT_EQ(P().Rows("transfers", "Txhash", "ToAddress = '" + payee.Hex() + "'"),
            (std::vector<std::vector<std::string>>{{mined}}));
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
}

// The operator cancels a stuck withdrawal: a transaction of no value from the main wallet to
// itself takes its nonce with raised fees; once mined the row is cancelled, nothing was paid,
// and only the cancellation's fee is kept, as a cost. A settled row is neither sped up nor
// cancelled.
TEST_F(LedgerResend, ACancelledWithdrawalIsNeverPaidAndEndsCancelled) {
  Start("legacy");
  const Address bank = P().NewService("ledger-cancel");
  TheChain().chain.DepositNative(bank, kDepositor, "cathy", 1000);
  const BigInt banked = NativeBalance(bank);
  const uint64_t nonce = Nonce(Dev(kMain));
  std::string withdrawal, cancellation, id;
  {
    ManualMining mining;
    auto answer =
        P().Admin("/withdraw/native", {{"ServiceName", "ledger-cancel"}, {"Amount", "1000"}});
    ASSERT_EQ(answer.status, 202) << answer.body;
    withdrawal = Str(answer.Json().at("Tx").as_object(), "TxHash");
    auto rows = P().Rows("outgoing_transactions", "id, GasPrice", "Txhash = '" + withdrawal + "'");
    ASSERT_EQ(rows.size(), 1u);
    id = rows[0][0];
    auto cancelled = P().Admin("/outgoing/cancel", {{"Id", std::stoll(id)}});
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    cancellation = Str(cancelled.Json(), "Txhash");
    EXPECT_NE(cancellation, withdrawal);
    EXPECT_EQ(Str(cancelled.Json(), "Status"), "pending");
    EXPECT_GE(eth::BigIntFromDecimal(Str(cancelled.Json(), "GasPrice")).value() * 8,
              eth::BigIntFromDecimal(rows[0][1]).value() * 9);
    EXPECT_EQ(ManualMining::Pending(), 1);  // in the withdrawal's place
    EXPECT_THAT(P().ServiceLog(), HasSubstr("outgoing transaction " + withdrawal +
                                            " (withdraw_native) cancelled by " + cancellation));
  }
  ASSERT_TRUE(EventuallyStatus(cancellation, "cancelled")) << StatusOf(cancellation);
  const Mined mined = Receipt(cancellation);
  EXPECT_TRUE(mined.ok);
  EXPECT_EQ(Lower(mined.to), Lower(Dev(kMain).Hex()));
  EXPECT_EQ(Nonce(Dev(kMain)), nonce + 1);
  EXPECT_EQ(NativeBalance(bank), banked);
  for (const auto& hash : {withdrawal, cancellation})
    EXPECT_EQ(P().Count("withdrawals", "Txhash = '" + hash + "'"), 0) << hash;
  EXPECT_EQ(
      P().Rows("costs", "Method, Txhash, GasFee",
               "Txhash IN ('" + withdrawal + "','" + cancellation + "')"),
      (std::vector<std::vector<std::string>>{{"Cancel", cancellation, eth::ToDecimal(mined.fee)}}));
  for (const char* route : {"/outgoing/cancel", "/outgoing/speedup"}) {
    auto late = P().Admin(route, {{"Id", std::stoll(id)}});
    EXPECT_EQ(late.status, 409) << route << " " << late.body;
    EXPECT_THAT(late.body, HasSubstr("is cancelled"));
  }
}

// The operator speeds up a stuck transfer, here above the cap for this one transaction: it is
// sent again at once with its nonce and payload, and only the faster one is paid and recorded.
TEST_F(LedgerResend, ASpedUpTransferIsPaidOnceAtTheRaisedPrice) {
  Start("legacy", 110);  // 12.5% more would be above the cap
  const Address payee = Fresh(7081);
  const BigInt paid = NativeBalance(payee);
  std::string first, faster;
  {
    ManualMining mining;
    auto answer = Transfer(payee, "ledger-speedup-1");
    ASSERT_EQ(answer.status, 202) << answer.body;
    first = Str(answer.Json().at("Tx").as_object(), "Hash");
    const std::string id = RowOf("ledger-speedup-1", "id")[0];
    const BigInt offered = eth::BigIntFromDecimal(RowOf("ledger-speedup-1", "GasPrice")[0]).value();
    struct Refusal {
      boost::json::object body;
      int status;
    };
    for (const auto& r : std::vector<Refusal>{
             {{{"Id", 999999}}, 400}, {{{"Id", std::stoll(id)}, {"MaxGasPrice", "1e9"}}, 400}}) {
      auto refused = P().Admin("/outgoing/speedup", r.body);
      EXPECT_EQ(refused.status, r.status) << refused.body;
    }
    EXPECT_EQ(P().AdminRaw("/outgoing/speedup", R"({"Id":1,"Key":"k","Value":"v"})").status, 404);
    const BigInt above = offered * 2;
    auto sped = P().Admin("/outgoing/speedup",
                          {{"Id", std::stoll(id)}, {"MaxGasPrice", eth::ToDecimal(above)}});
    ASSERT_EQ(sped.status, 200) << sped.body;
    faster = Str(sped.Json(), "Txhash");
    const BigInt price = eth::BigIntFromDecimal(Str(sped.Json(), "GasPrice")).value();
    EXPECT_GE(price * 8, offered * 9);
    EXPECT_LE(price, above);
    EXPECT_GT(price * 100, price_ * 110);  // above the configured cap
    EXPECT_EQ(ManualMining::Pending(), 1);
  }
  ASSERT_TRUE(EventuallyStatus(faster, "ok")) << StatusOf(faster);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(P().Rows("transfers", "Txhash", "ToAddress = '" + payee.Hex() + "'"),
            (std::vector<std::vector<std::string>>{{faster}}));
  EXPECT_EQ(P().Count("costs", "Txhash = '" + first + "'"), 0);
}

// A speed-up whose MaxGasPrice is no more than what the row pays already is refused; the row is
// not marked at the cap for it (the alert watches the configured cap, far above).
TEST_F(LedgerResend, ASpeedUpBelowItsOwnPriceIsRefusedAndMarksNothingAtTheCap) {
  Start("legacy");
  const std::string key = "ledger-speedup-low-1";
  ManualMining mining;
  auto answer = Transfer(Fresh(7121), key);
  ASSERT_EQ(answer.status, 202) << answer.body;
  const std::string id = RowOf(key, "id")[0], offered = RowOf(key, "GasPrice")[0];
  auto sped = P().Admin("/outgoing/speedup", {{"Id", std::stoll(id)}, {"MaxGasPrice", offered}});
  EXPECT_EQ(sped.status, 409) << sped.body;
  EXPECT_EQ(RowOf(key, "AtCap, GasPrice"), (std::vector<std::string>{"0", offered}));
  auto metrics = Request(P().adminPort, "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_outgoing_at_fee_cap_transactions 0\n"));
  EXPECT_THAT(P().ServiceLog(), Not(HasSubstr("its fees reached the cap")));
}

// A row at the cap that the node lost goes out again as it was: the same transaction, with the
// same hash. The node turning that copy away says nothing of the one sent before, which another
// node may still hold and mine: it is still looked for, and once mined it settles the row with
// its rows (never "replaced" by itself).
TEST_F(LedgerResend, ACopyTurnedAwayLeavesTheTransactionSentBeforeLookedFor) {
  // The blocks' base fee is above the first price and below the cap, and the node asks more
  // than the cap: the first raise goes to the cap and that one pays for the blocks.
  const BigInt cap = price_ * 115 / 100, above = price_ * 110 / 100;
  StartCoffer({{"fee_market", "legacy"}, {"max_gas_price", eth::ToDecimal(cap)}}, "",
              {{"receipt_wait", "2s"}, {"resend_after_blocks", 2}, {"replaced_after_blocks", 2}});
  const Address payee = Fresh(7111);
  const BigInt paid = NativeBalance(payee);
  const Address checkout = Dev(kCheckout);
  const std::string key = "ledger-copy-1";
  auto setBalance = [&](const BigInt& wei) {
    TheChain().chain.Cast(
        {"rpc", "anvil_setBalance", checkout.Hex(), eth::ToHexQuantity(*eth::ToU256(wei))});
  };
  auto notSentAgain = [&] {
    const std::string log = P().ServiceLog();
    size_t n = 0;
    for (size_t at = log.find("(transfer_native) not sent again"); at != std::string::npos;
         at = log.find("(transfer_native) not sent again", at + 1))
      ++n;
    return n;
  };
  // One block at a time, then a look for a few seconds, so that nothing sent meanwhile is mined
  // before it is seen.
  auto mineOneByOneUntil = [&](const BigInt& baseFee, auto done) {
    for (int i = 0; i < 12; ++i) {
      MineAtBaseFee(baseFee);
      for (int look = 0; look < 8; ++look) {
        if (done()) return true;
        std::this_thread::sleep_for(250ms);
      }
    }
    return done();
  };
  std::string atCap;
  {
    ManualMining mining;
    auto answer = Transfer(payee, key);
    ASSERT_EQ(answer.status, 202) << answer.body;
    ASSERT_TRUE(mineOneByOneUntil(above, [&] {
      return RowOf(key, "GasPrice") == std::vector<std::string>{eth::ToDecimal(cap)};
    })) << P().ServiceLog();
    atCap = RowOf(key, "Txhash")[0];
    ASSERT_EQ(HashesOf(key).size(), 2u);
    // Another node keeps the transaction at the cap; this one loses it, and the wallet has no
    // funds for the copy that goes out again.
    const std::string raw = boost::json::value_to<std::string>(
        boost::json::parse(TheChain().chain.Cast({"rpc", "eth_getRawTransactionByHash", atCap})));
    const BigInt funds = NativeBalance(checkout);
    const size_t refusedBefore = notSentAgain();
    setBalance(0);
    TheChain().chain.Cast({"rpc", "anvil_dropTransaction", atCap});
    const bool turnedAway =
        mineOneByOneUntil(price_ / 4, [&] { return notSentAgain() > refusedBefore; });
    setBalance(funds);
    ASSERT_TRUE(turnedAway) << P().ServiceLog();
    // The other node's copy reaches the chain.
    TheChain().chain.Cast({"publish", "--async", raw});
    MineAtBaseFee(price_ / 4);
    ASSERT_TRUE(Receipt(atCap).ok);
    ASSERT_TRUE(MineUntil(price_ / 4, [&] {
      const auto status = RowOf(key, "Status");
      return status != std::vector<std::string>{"pending"} &&
             status != std::vector<std::string>{"dropped"};
    })) << P().ServiceLog();
  }
  EXPECT_EQ(RowOf(key, "Status, Txhash"), (std::vector<std::string>{"ok", atCap}));
  EXPECT_EQ(P().Rows("transfers", "Txhash", "ToAddress = '" + payee.Hex() + "'"),
            (std::vector<std::vector<std::string>>{{atCap}}));
  EXPECT_EQ(P().Count("costs", "Txhash = '" + atCap + "'"), 1);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
}

// The node through a relay that can swallow the node's answers, and node calls bounded by 3 s.
class LedgerBehindRelay : public Ledger {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    relay_ = std::make_unique<testsupport::TcpProxy>(TheChain().chain.Node().Port());
    // Legacy transactions: the relay's answer to eth_gasPrice prices them.
    StartCoffer({{"rpc_timeout", "3s"}, {"fee_market", "legacy"}},
                fmt::format("ws://127.0.0.1:{}/?endpoint=relay", relay_->Port()));
  }
  std::unique_ptr<testsupport::TcpProxy> relay_;
};

// The node takes the transaction but its answer never comes back: the outcome is unknown, so
// the row stays pending and the answer is 202 with the transaction's hash, never a failure that
// invites a second payment.
TEST_F(LedgerBehindRelay, ASendingWithoutAnswerIsPendingAndPaysOnce) {
  const Address payee = Fresh(7031);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  const std::string key = "ledger-unanswered-1";
  std::string hash;
  Reply first;
  {
    ManualMining mining;
    relay_->SwallowAnswers("eth_sendRawTransaction", true);
    first = Transfer(payee, key);
    relay_->SwallowAnswers("eth_sendRawTransaction", false);
    ASSERT_EQ(first.status, 202) << first.body;
    auto o = first.Json();
    hash = Str(o.at("Tx").as_object(), "Hash");
    EXPECT_THAT(Str(o, "Status"), StartsWith("pending: transaction " + hash));
    EXPECT_EQ(relay_->Requests("eth_sendRawTransaction"), 1);
    EXPECT_EQ(ManualMining::Pending(), 1);  // the node has it
    EXPECT_EQ(StatusOf(hash), "pending");

    // Without a key: held back by the pending row.
    auto second = Transfer(payee);
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_THAT(second.body, HasSubstr(hash));
    // With the key: the same answer.
    auto again = Transfer(payee, key);
    EXPECT_EQ(again.status, 202) << again.body;
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(relay_->Requests("eth_sendRawTransaction"), 1);
  }  // mined here

  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  auto settled = Transfer(payee, key);
  EXPECT_EQ(settled.status, 200) << settled.body;
  EXPECT_EQ(Str(settled.Json(), "Status"), "ok");
  EXPECT_EQ(Str(settled.Json(), "Txhash"), hash);
  EXPECT_EQ(relay_->Requests("eth_sendRawTransaction"), 1);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "' AND Status = 'ok'"), 1);
  EXPECT_EQ(P().Count("costs", "Txhash = '" + hash + "'"), 1);
}

// A proxy passes the sending to the node but answers with a refusal (another backend's, one
// that lags behind): the node holds the transaction, so it is not refused; it is mined and
// recorded once, and its answer says so.
TEST_F(LedgerBehindRelay, ARefusalForATransactionTheNodeHoldsIsNoRefusal) {
  const Address payee = Fresh(7071);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  relay_->ReplaceAnswers(
      "eth_sendRawTransaction",
      R"({"code":-32000,"message":"insufficient funds for gas * price + value"})");
  auto answer = Transfer(payee, "ledger-false-refusal-1");
  relay_->ReplaceAnswers("eth_sendRawTransaction", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string hash = Str(answer.Json().at("Tx").as_object(), "Hash");
  EXPECT_EQ(StatusOf(hash), "ok");
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "' AND Status = 'ok'"), 1);
  EXPECT_EQ(P().Count("costs", "Txhash = '" + hash + "'"), 1);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 1);
}

// The same, and the look-up right after the refusal goes to a backend that does not know the
// transaction yet: the row is refused at first, and settled with its rows once its receipt
// turns up; its key then answers the payment made.
TEST_F(LedgerBehindRelay, ARefusedTransactionMinedAfterAllIsRecordedOnce) {
  const Address payee = Fresh(7091);
  const BigInt paid = NativeBalance(payee);
  const std::string key = "ledger-refused-mined-1";
  relay_->ReplaceAnswers(
      "eth_sendRawTransaction",
      R"({"code":-32000,"message":"insufficient funds for gas * price + value"})");
  relay_->AnswerMethod("eth_getTransactionByHash", "null");
  auto answer = Transfer(payee, key);
  relay_->AnswerMethod("eth_getTransactionByHash", "");
  relay_->ReplaceAnswers("eth_sendRawTransaction", "");
  EXPECT_EQ(answer.status, 503) << answer.body;
  auto rows = P().Rows("outgoing_transactions", "Txhash", "IdempotencyKey = '" + key + "'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string hash = rows[0][0];
  EXPECT_EQ(NativeBalance(payee), paid + 1000);  // the node took it all the same

  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "' AND Status = 'ok'"), 1);
  EXPECT_EQ(P().Count("costs", "Txhash = '" + hash + "'"), 1);
  auto again = Transfer(payee, key);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Str(again.Json(), "Status"), "ok");
  EXPECT_THAT(P().ServiceLog(), HasSubstr("outgoing transaction " + hash +
                                          " (transfer_native) was refused in answer but mined"));
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
}

// The node refuses the transaction: nothing is on its way, so the row is refused (not open),
// the request fails, and the next request without a key goes out.
TEST_F(LedgerBehindRelay, ATransactionTheNodeRefusesIsRefusedAndHoldsNothingBack) {
  const Address payee = Fresh(7041);
  const BigInt paid = NativeBalance(payee);
  ASSERT_EQ(Transfer(payee).status, 200);  // the wallet's nonce is past 0 now
  // A gas price of 1 wei from the relay: the node turns the transaction away, below its base
  // fee. ("nonce too low" is no such answer: a transaction mined through another backend gets it
  // too, so its outcome is left to the chain.)
  relay_->AnswerMethod("eth_gasPrice", R"("0x1")");
  auto refused = Transfer(payee, "ledger-refused-1");
  relay_->AnswerMethod("eth_gasPrice", "");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("failed to send transaction"));
  auto rows = P().Rows("outgoing_transactions", "Status", "IdempotencyKey = 'ledger-refused-1'");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"refused"}}));
  auto next = Transfer(payee);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(NativeBalance(payee), paid + 2000);
}

// Two endpoints reaching the same node, each through a relay of its own.
class LedgerBehindTwoRelays : public Ledger {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    for (auto& r : relays_)
      r = std::make_unique<testsupport::TcpProxy>(TheChain().chain.Node().Port());
    StartCoffer({}, Url(0));
    auto added = P().Admin("/addendpoint", {{"URL", Url(1)}});
    ASSERT_EQ(added.status, 200) << added.body;
  }
  std::string Url(size_t i) const {
    return fmt::format("ws://127.0.0.1:{}/?endpoint=relay{}", relays_[i]->Port(), i);
  }
  std::unique_ptr<testsupport::TcpProxy> relays_[2];
};

// A row whose transaction the other endpoint does not know (a node that has not seen it yet, or
// lags behind) is asked of the endpoint that sent it: it stays pending while it waits, and is
// settled once mined, never called dropped or replaced from the other endpoint's answers.
TEST_F(LedgerBehindTwoRelays, ARowIsAskedOfTheEndpointThatSentIt) {
  const Address payee = Fresh(7111);
  const BigInt paid = NativeBalance(payee);
  std::string hash;
  testsupport::TcpProxy* other = nullptr;
  {
    ManualMining mining;
    auto waiting = TransferInBackground(payee, "");
    ASSERT_TRUE(ManualMining::WaitPending(1));
    auto rows = P().Rows("outgoing_transactions", "Txhash, Endpoint", "Kind = 'transfer_native'");
    ASSERT_FALSE(rows.empty());
    hash = rows.back()[0];
    const std::string sender = rows.back()[1];
    ASSERT_TRUE(sender == Url(0) || sender == Url(1)) << sender;
    // The other endpoint knows neither the transaction nor its receipt.
    other = relays_[sender == Url(0) ? 1 : 0].get();
    other->AnswerMethod("eth_getTransactionReceipt", "null");
    other->AnswerMethod("eth_getTransactionByHash", "null");
    // Restarted, the process has no request waiting for it: the reconciliation alone decides.
    P().Kill();
    waiting.get();
    ASSERT_TRUE(P().Start()) << P().Stderr();
    // Drawn at random, the other endpoint would be asked in about half of these passes.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(StatusOf(hash), "pending");
    EXPECT_EQ(ManualMining::Pending(), 1);
  }  // mined here
  // Enough blocks for a nonce used long enough ago to call a missing receipt replaced.
  Mine(6);
  ASSERT_TRUE(EventuallyStatus(hash, "ok")) << StatusOf(hash);
  EXPECT_EQ(NativeBalance(payee), paid + 1000);
  EXPECT_EQ(P().Count("transfers", "Txhash = '" + hash + "' AND Status = 'ok'"), 1);
  EXPECT_EQ(other->Requests("eth_getTransactionReceipt"), 0);
  EXPECT_THAT(P().ServiceLog(),
              Not(HasSubstr("outgoing transaction " + hash + " (transfer_native) dropped")));
}

// The same relay, and requests that wait 2 s for their receipts.
class LedgerBehindRelayShortWait : public LedgerBehindRelay {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    TheChain();
    relay_ = std::make_unique<testsupport::TcpProxy>(TheChain().chain.Node().Port());
    StartCoffer({{"rpc_timeout", "3s"}, {"fee_market", "legacy"}},
                fmt::format("ws://127.0.0.1:{}/?endpoint=relay", relay_->Port()),
                {{"receipt_wait", "2s"}});
  }
};

// The wallet's pending count comes from a backend a block behind the chain: the nonce the ledger
// saw mined is not signed again (the node would turn it away as used, and the payment, answered
// as pending, could never be mined); the next one is, and the payment is made once.
TEST_F(LedgerBehindRelayShortWait, ACountBehindTheLedgerNeverGivesAUsedNonce) {
  const Address payee = Fresh(7101);
  const BigInt paid = NativeBalance(payee);
  const uint64_t nonce = Nonce(Dev(kCheckout));
  ASSERT_EQ(Transfer(payee).status, 200);  // mined with nonce
  relay_->AnswerMethod("eth_getTransactionCount", fmt::format("\"0x{:x}\"", nonce));
  auto next = Transfer(payee, "ledger-behind-1");
  relay_->AnswerMethod("eth_getTransactionCount", "");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(
      P().Rows("outgoing_transactions", "Nonce, Status", "IdempotencyKey = 'ledger-behind-1'"),
      (std::vector<std::vector<std::string>>{{std::to_string(nonce + 1), "ok"}}));
  EXPECT_EQ(NativeBalance(payee), paid + 2000);
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce + 2);
}

}  // namespace
}  // namespace admintest
