// The Banking operator's transactions on a private anvil node: deployment (address rule checked
// against the receipt and cast), token registration, both withdrawals, the contract's refusals
// as they come back from the sender, and the refusals made before anything is sent.
#include "onChainOperator/bankingOperator/bankingOperator.hpp"

#include "transactionSender/transactionSender.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "support/chainFixture.hpp"

namespace {

using chainfixture::Chain;
using chainfixture::LoggedContext;
using chainfixture::RecordingLogger;
using eth::Address;
using eth::BigInt;
namespace bo = onChainOperator::bankingOperator;

// SetERC20Contract needs this role: the refusal of a wallet without it quotes this hash.
const eth::Hash kAdminRole{};
// The identifier is the Keccak-256 hash of the role's name, computed here so that it can be
// compared with the hash the contract prints when it refuses a withdrawal.
const eth::Hash kWithdrawerRole = eth::Keccak256(std::string_view("WITHDRAWER_ROLE"));

// The index is the one given to Chain::Connect, so Dev(2) is the account whose wallet signs for
// Connect(2).
Address Dev(size_t i) {
  return Address::FromHex(testsupport::kDevAddresses[i]).value();
}

// "0x" and 64 digits make 66 characters, the length of a real hash, so a length check alone can't
// tell the two apart. A result carries this text when the sender was reached but sent nothing;
// arguments refused earlier leave TxHash empty instead.
std::string ZeroHash() {
  return "0x" + std::string(64, '0');
}

// Indices of the wanted lines in the log, which must all be there, in this order.
void ExpectInOrder(const RecordingLogger& log, const std::vector<std::string>& want) {
  // One forward pass: the position never moves back, and unrelated lines in between are skipped.
  // With a log of A, X, B, wanting A then B succeeds, while wanting B then A runs off the end
  // looking for A.
  const auto lines = log.Lines();
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
    // Stepping past the match makes a line that is wanted twice need two entries in the log.
    ++at;
  }
}

// The tests share one chain and one endpoint operator, so nonces and balances carry over from test
// to test. Each test therefore deploys its own contract, reads a nonce before the action it
// checks, and pays to a checkout address no other test uses.
class BankingTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new Chain();
    // Account 0 signs for this operator, which makes it the deployer and the holder of both roles
    // on contracts from Deploy().
    eo_ = chain_->Connect(0);
  }
  static void TearDownTestSuite() {
    // The shared connection is let go before the chain it was made from is deleted.
    eo_.reset();
    delete chain_;
    chain_ = nullptr;
  }

  static std::shared_ptr<bo::Operator> Deploy() {
    auto [ctx, log] = LoggedContext();
    auto r = bo::DeployBankingOperator(ctx, eo_);
    // A function that returns a value can't use ASSERT, so a failed deployment is thrown;
    // GoogleTest reports the exception as a failure of the calling test.
    if (r.Err || !r.Operator) throw std::runtime_error("deploy: " + r.Err.Text());
    return r.Operator;
  }

  // An operator on `bank` whose transactions the given endpoint operator's wallet signs.
  static std::shared_ptr<bo::Operator> OperatorOn(const Address& bank,
                                                  std::shared_ptr<ethOperator::Operator> eo) {
    // Nothing is deployed here: the contract must already exist at the address. The base operator
    // is built from the endpoint and the settings first, then wrapped by the Banking operator, and
    // an error from either step surfaces through value().
    auto config = std::make_shared<onChainOperator::Config>();
    config->WithContractAddress(bank.Hex());
    return bo::New(onChainOperator::New(std::move(eo), config).value()).value();
  }

  // The number of transactions the account has sent, which is also the nonce its next one takes.
  // An unchanged value across a refused call shows that no transaction went out.
  static uint64_t Nonce(const Address& who) {
    return eo_->EthClient()->NonceAt(util::Context::Background(), who, std::nullopt).value();
  }
  static BigInt Native(const Address& who) {
    return eo_->EthClient()->BalanceAt(util::Context::Background(), who, std::nullopt).value();
  }
  static BigInt TokenBalance(const Address& token, const Address& who) {
    // Cast may follow a large number with a bracketed short form, as in "1000000 [1e6]", so only
    // the text before the first space is parsed. Without a space find gives npos and substr keeps
    // the whole text, as for "200".
    auto v = chain_->Cast({"call", token.Hex(), "balanceOf(address)(uint256)", who.Hex()});
    return eth::BigIntFromDecimal(v.substr(0, v.find(' '))).value();
  }
  static bool HasRole(const Address& bank, const eth::Hash& role, const Address& who) {
    // The contract is asked through cast, so the answer does not depend on the operator under
    // test.
    return chain_->Cast({"call", bank.Hex(), "hasRole(bytes32,address)(bool)", role.Hex(),
                         who.Hex()}) == "true";
  }
  static eth::Receipt Receipt(const std::string& txHash) {
    return eo_->EthClient()
        ->TransactionReceipt(util::Context::Background(), eth::Hash::FromHex(txHash).value())
        .value();
  }
  // The outcome of a mined transaction: its hash and fee, as the receipt has them.
  static void ExpectMined(const onChainOperator::BaseTransactionRes& res, uint64_t status) {
    // These two checks come before the lookup, since an empty or zero hash has no receipt to fetch
    // and the test would end in an exception instead of a clear message.
    ASSERT_EQ(res.TxHash.size(), 66u);
    ASSERT_NE(res.TxHash, ZeroHash());
    auto receipt = Receipt(res.TxHash);
    // Status 1 is a success and 0 a revert. A reverted transaction has still paid for its gas, so
    // the fee is required in both cases.
    EXPECT_EQ(receipt.status, status);
    ASSERT_TRUE(res.GasFee.has_value());
    // Both factors are widened before the multiplication, so the product can't overflow 64 bits.
    // For example, 21000 gas at 1000000000 wei makes a fee of 21000000000000 wei.
    EXPECT_EQ(*res.GasFee, BigInt(receipt.gasUsed) * BigInt(*receipt.effectiveGasPrice));
    // The JSON form tells only whether there was an error, {} or null, and not its text; the fee
    // is a bare number without quotes.
    EXPECT_EQ(onChainOperator::ToJsonText(res),
              std::string(R"({"Err":)") + (res.Err ? "{}" : "null") + R"(,"TxHash":")" +
                  res.TxHash + R"(","GasFee":)" + eth::ToDecimal(*res.GasFee) + "}");
  }
  // A refusal of the contract, caught by the sender's gas estimate: nothing was sent.
  static void ExpectRefusedAtEstimate(const onChainOperator::BaseTransactionRes& res,
                                      const std::string& reason) {
    // Estimating gas runs the call on the node, so a revert shows up before there is a
    // transaction, and its reason is part of the error text.
    EXPECT_TRUE(res.Err.Is(transactionSender::ErrFailedToEstimateGas)) << res.Err.Text();
    EXPECT_NE(res.Err.Text().find(reason), std::string::npos) << res.Err.Text();
    // The hash is zero and not empty because the result comes from the sender, which was reached
    // but had nothing to send.
    EXPECT_EQ(res.TxHash, ZeroHash());
    EXPECT_FALSE(res.GasFee.has_value());
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid only while the
  // suite's tests run.
  static Chain* chain_;
  static std::shared_ptr<ethOperator::Operator> eo_;
};
Chain* BankingTransactions::chain_ = nullptr;
std::shared_ptr<ethOperator::Operator> BankingTransactions::eo_;

TEST_F(BankingTransactions, DeploymentGivesAnOperatorOnTheNewContract) {
  // Read before the deployment, because the new contract's address follows from the sender and the
  // nonce of the creating transaction.
  const uint64_t nonce = Nonce(Dev(0));
  auto [ctx, log] = LoggedContext();
  auto r = bo::DeployBankingOperator(ctx, eo_);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.Operator);
  ASSERT_TRUE(r.TxResult.has_value());
  EXPECT_FALSE(r.TxResult->Err);
  EXPECT_EQ(r.TxResult->Nonce, nonce);
  ASSERT_TRUE(r.TxResult->GasFee.has_value());

  const Address bank = r.Operator->ContractAddress();
  auto receipt = Receipt(r.TxResult->Hash.Hex());
  ASSERT_TRUE(receipt.contractAddress.has_value());
  EXPECT_EQ(bank, *receipt.contractAddress);
  EXPECT_EQ(chain_->Cast({"compute-address", "--nonce", std::to_string(nonce), Dev(0).Hex()}),
            "Computed Address: " + bank.Hex());
  // The base holds the checksummed text over the very endpoint operator it was deployed from.
  EXPECT_EQ(r.Operator->BaseOperator()->Config().ContractAddressText(), bank.Hex());
  // This compares pointers: the new operator must share the endpoint operator and not hold an
  // equal one.
  EXPECT_EQ(r.Operator->BaseOperator()->EthOperator(), eo_);
  EXPECT_TRUE(HasRole(bank, kAdminRole, Dev(0)));
  EXPECT_TRUE(HasRole(bank, kWithdrawerRole, Dev(0)));
  // The operator talks to the new contract.
  auto counter = r.Operator->DepositCounter(ctx);
  ASSERT_FALSE(counter.Err) << counter.Err.Text();
  EXPECT_EQ(counter.Current, 0);

  ExpectInOrder(*log, {
                          "INFO : DeployBankingOperator start",
                          "DEBUG: Pack constructor data",
                          "DEBUG: Deploy contract",
                          fmt::format("DEBUG: Deploy contract txResult: {}", *r.TxResult),
                          "INFO : Contract address: " + bank.Hex(),
                          "INFO : DeployBankingOperator success, contract address: " + bank.Hex(),
                      });
}

TEST_F(BankingTransactions, DeploymentAddressFollowsTheWalletNonce) {
  // A wallet with some history: its seventh transaction creates the contract.
  auto eo2 = chain_->Connect(2);
  auto w2 = eo2->OperatingWallet();
  // Nonces count from zero, so once the count is 7 the next transaction carries nonce 7. The loop
  // makes no assumption about where the count starts, as other tests may have used this account;
  // if it were already above 7, the ASSERT after the loop would stop the test.
  while (Nonce(Dev(2)) < 7) {
    auto t = eo2->Transfer(util::Context::Background(), w2, Dev(1).Hex(), BigInt(1));
    ASSERT_FALSE(t.Err) << t.Err.Text();
  }
  ASSERT_EQ(Nonce(Dev(2)), 7u);

  auto [ctx, log] = LoggedContext();
  auto r = bo::DeployBankingOperator(ctx, eo2);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.TxResult.has_value());
  EXPECT_EQ(r.TxResult->Nonce, 7u);
  const Address bank = r.Operator->ContractAddress();
  // The address depends on nothing but the sender and the nonce, so it can be computed without
  // asking the node.
  EXPECT_EQ(bank, eth::CreateAddress(Dev(2), 7));
  // The receipt's address is optional; an empty one compares unequal and fails the check.
  EXPECT_EQ(bank, Receipt(r.TxResult->Hash.Hex()).contractAddress);
  EXPECT_EQ(chain_->Cast({"compute-address", "--nonce", "7", Dev(2).Hex()}),
            "Computed Address: " + bank.Hex());
  EXPECT_TRUE(HasRole(bank, kWithdrawerRole, Dev(2)));
  // The roles go to the wallet that deployed, not to the suite's usual account.
  EXPECT_FALSE(HasRole(bank, kWithdrawerRole, Dev(0)));
}

TEST_F(BankingTransactions, DeploymentFailures) {
  {
    auto [ctx, log] = LoggedContext();
    auto r = bo::DeployBankingOperator(ctx, nullptr);
    // A joined error puts each member on its own line: the deployment error first, then its cause.
    // There is no TxResult, as the sender was never reached.
    EXPECT_EQ(r.Err.Text(), "contract deploy failed\neth client not set");
    EXPECT_FALSE(r.Operator);
    EXPECT_FALSE(r.TxResult.has_value());
  }
  // A wallet without funds: the node refuses the signed transaction; the outcome comes back.
  const std::string key = "0x" + std::string(63, '0') + "1";
  // Cast derives the address from the key, which keeps the pair consistent.
  const std::string address = testsupport::RunCast({"wallet", "address", "--private-key", key});
  auto poor = wallet::memoryWallet::NewMemoryWallet(address, key).value();
  auto eoPoor = ethOperator::Connect(util::Context::Background(),
                                     ethOperator::DefaultConfig().WithURL(chain_->Url()), poor)
                    .value();
  auto [ctx, log] = LoggedContext();
  auto r = bo::DeployBankingOperator(ctx, eoPoor);
  EXPECT_FALSE(r.Operator);
  // Unlike the case without an endpoint, the sender was reached here, so its outcome is returned
  // beside the error even though there is no operator.
  ASSERT_TRUE(r.TxResult.has_value());
  EXPECT_TRUE(r.Err.Is(onChainOperator::ErrContractDeployFailed));
  // The joined error matches both the general deployment error and the sender's specific one, so a
  // caller can test for either.
  EXPECT_TRUE(r.Err.Is(transactionSender::ErrFailedToSendTransaction)) << r.Err.Text();
  EXPECT_NE(r.Err.Text().find("Insufficient funds"), std::string::npos) << r.Err.Text();
  EXPECT_EQ(r.Err.Text(), "contract deploy failed\n" + r.TxResult->Err.Text());
  EXPECT_EQ(r.TxResult->Hash, eth::kZeroHash);
  // A record quoted in a log line has its line breaks escaped (the error's text comes from the
  // node); the error itself keeps one member per line.
  EXPECT_TRUE(log->Has(fmt::format("ERROR: Deploy contract error:{}, txResult: {}", r.TxResult->Err,
                                   util::EscapeControl(fmt::format("{}", *r.TxResult)))));
  // The address is logged only for a deployment that succeeded.
  EXPECT_EQ(log->Count("INFO : Contract address"), 0u);
}

TEST_F(BankingTransactions, SetERC20ContractRegistersTokens) {
  auto op = Deploy();
  const Address bank = op->ContractAddress();
  const Address usdt = chain_->DeployToken("USDT");
  const Address weth = chain_->DeployToken("WETH");
  struct Case {
    std::string name, addressText;
    Address token;
  };
  const std::vector<Case> cases = {
      {"USDT", usdt.Hex(), usdt},
      {"WETH", weth.HexLower().substr(2), weth},  // lower case without prefix
  };
  for (const auto& c : cases) {
    auto [ctx, log] = LoggedContext();
    bo::SetERC20ContractRes res = op->SetERC20Contract(ctx, c.name, c.addressText);
    ASSERT_FALSE(res.Err) << res.Err.Text();
    ExpectMined(res, 1);
    // Cast prints the checksummed form, so both spellings of the input must have been decoded to
    // the right address. The log line checked below keeps the text as the caller wrote it.
    EXPECT_EQ(chain_->Cast({"call", bank.Hex(), "getERC20_Contract(string)(address)", c.name}),
              c.token.Hex());
    // The nonce is read after the transaction was mined and is then one too high: if the
    // transaction used 9, the count is now 10, hence the subtraction. The doubled braces are fmt's
    // escape for single ones.
    ExpectInOrder(*log, {"DEBUG: SetERC20Contract at contract: " + bank.Hex() +
                             ", erc20Name: " + c.name + ", addr: " + c.addressText,
                         fmt::format("DEBUG: SetERC20Contract txResult: {{Err:<nil> Hash:{} "
                                     "GasFee:{} BlockNumber:{} Nonce:{}}}",
                                     res.TxHash, eth::ToDecimal(*res.GasFee),
                                     Receipt(res.TxHash).blockNumber, Nonce(Dev(0)) - 1)});
  }
}

TEST_F(BankingTransactions, WithdrawNativeToTheCheckoutAddress) {
  auto op = Deploy();
  const Address bank = op->ContractAddress();
  chain_->DepositNative(bank, 1, "user-1", 1000);
  const Address checkout = Address::FromHex("0x000000000000000000000000000000000000c0c0").value();
  // The check below is on the difference, so it holds whatever the address owned before.
  const BigInt before = Native(checkout);

  auto [ctx, log] = LoggedContext();
  // The address goes in as lower-case digits without "0x", a form the operator must accept.
  bo::WithdrawNativeRes res = op->WithdrawNative(ctx, checkout.HexLower().substr(2), 400);
  ASSERT_FALSE(res.Err) << res.Err.Text();
  ExpectMined(res, 1);
  EXPECT_EQ(Native(checkout), before + 400);
  EXPECT_EQ(op->BalanceAtNative(ctx).Balance, 600);
  EXPECT_TRUE(log->Has("DEBUG: WithdrawNative at contract: " + bank.Hex() +
                       ", to: " + checkout.HexLower().substr(2) + ", amount: 400"));
  // Only the start of the line is given, because the fee, block and nonce after the hash vary from
  // run to run.
  EXPECT_EQ(log->Count("DEBUG: WithdrawNative txResult: {Err:<nil> Hash:" + res.TxHash), 1u);

  // More than the contract holds: the contract refuses, the sender's outcome says so.
  const uint64_t nonce = Nonce(Dev(0));
  // After 1000 - 400 the contract holds 600, so 601 is the smallest amount it must refuse.
  auto over = op->WithdrawNative(ctx, checkout.Hex(), 601);
  ExpectRefusedAtEstimate(over, "execution reverted");
  EXPECT_EQ(Nonce(Dev(0)), nonce);
  EXPECT_EQ(op->BalanceAtNative(ctx).Balance, 600);
}

TEST_F(BankingTransactions, WithdrawERC20ToTheCheckoutAddress) {
  auto op = Deploy();
  const Address bank = op->ContractAddress();
  const Address usdt = chain_->DeployToken("USDT");
  auto [ctx, log] = LoggedContext();
  // The contract finds tokens by their registered name, so this must come before the withdrawal;
  // the unregistered "DAI" below shows what happens otherwise.
  ASSERT_FALSE(op->SetERC20Contract(ctx, "USDT", usdt.Hex()).Err);
  chain_->DepositToken(bank, usdt, "USDT", 1, "user-1", 500);
  const Address checkout = Address::FromHex("0x000000000000000000000000000000000000c0c1").value();

  bo::WithdrawERC20Res res = op->WithdrawERC20(ctx, "USDT", checkout.Hex(), 200);
  ASSERT_FALSE(res.Err) << res.Err.Text();
  ExpectMined(res, 1);
  EXPECT_EQ(TokenBalance(usdt, checkout), 200);
  EXPECT_EQ(TokenBalance(usdt, bank), 300);
  EXPECT_TRUE(log->Has("DEBUG: WithdrawERC20 at contract: " + bank.Hex() +
                       ", erc20: USDT, to: " + checkout.Hex() + ", amount: 200"));
  EXPECT_EQ(log->Count("DEBUG: WithdrawERC20 txResult: {Err:<nil> Hash:" + res.TxHash), 1u);

  // 500 - 200 leaves 300, so 301 is one too many. The reason is the token contract's own text,
  // which must come through the Banking contract unchanged.
  ExpectRefusedAtEstimate(op->WithdrawERC20(ctx, "USDT", checkout.Hex(), 301),
                          "ERC20: transfer amount exceeds balance");
  ExpectRefusedAtEstimate(op->WithdrawERC20(ctx, "DAI", checkout.Hex(), 1),
                          "invalid contract name");
  EXPECT_EQ(TokenBalance(usdt, bank), 300);
}

TEST_F(BankingTransactions, AWalletWithoutTheRoleIsRefused) {
  const Address bank = Deploy()->ContractAddress();
  const Address usdt = chain_->DeployToken("USDT");
  chain_->DepositNative(bank, 1, "user-1", 1000);
  // The same contract, operated by a second endpoint operator whose wallet holds no role.
  auto other = OperatorOn(bank, chain_->Connect(1));
  auto [ctx, log] = LoggedContext();
  // The contract prints the account in lower case, hence HexLower. The text ends in a space
  // because the hash of the missing role is appended in each check.
  const std::string missing = "AccessControl: account " + Dev(1).HexLower() + " is missing role ";

  // The node's own words for the same call, read with a plain eth_call.
  auto viaCall =
      testsupport::Cast({"call", "--rpc-url", chain_->Node().HttpUrl(), "--from", Dev(1).Hex(),
                         bank.Hex(), "withdrawWithGasToken(address,uint256)", Dev(2).Hex(), "1"});
  // The call has to fail: its error gives the node's wording, which shows that the text expected
  // from the sender is the real one.
  ASSERT_FALSE(viaCall.has_value());
  EXPECT_NE(viaCall.error().Text().find(missing + kWithdrawerRole.Hex()), std::string::npos)
      << viaCall.error().Text();

  ExpectRefusedAtEstimate(other->WithdrawNative(ctx, Dev(2).Hex(), 1),
                          missing + kWithdrawerRole.Hex());
  // "USDT" is not registered on this contract, yet the missing role is what is reported, so the
  // contract checks the role before it looks up the name.
  ExpectRefusedAtEstimate(other->WithdrawERC20(ctx, "USDT", Dev(2).Hex(), 1),
                          missing + kWithdrawerRole.Hex());
  // Registering a token needs the admin role, not the withdrawer role, so a different hash is
  // expected.
  ExpectRefusedAtEstimate(other->SetERC20Contract(ctx, "USDT", usdt.Hex()),
                          missing + kAdminRole.Hex());
  EXPECT_EQ(Native(bank), 1000);
}

TEST_F(BankingTransactions, MalformedArgumentsAreRefusedBeforeSending) {
  auto op = Deploy();
  // One digit short of the 40 an address needs.
  const std::string bad = "0x" + std::string(39, 'a');
  const uint64_t nonce = Nonce(Dev(0));
  struct Case {
    std::string name;
    // The result types of the three calls all convert to BaseTransactionRes, which lets one table
    // drive them.
    std::function<onChainOperator::BaseTransactionRes(const util::Context&)> call;
    std::string logLine;  // the start of the ERROR line
    std::string errText;  // the start of the error text
  };
  // The error text has a line break between its members, while the log lines in the table show a
  // space in its place.
  const std::string invalid = "invalid arguments\ninvalid address";
  const std::vector<Case> cases = {
      {"SetERC20Contract 39 digits",
       [&](const util::Context& ctx) { return op->SetERC20Contract(ctx, "USDT", bad); },
       "ERROR: SetERC20Contract error:invalid arguments invalid address", invalid},
      {"WithdrawNative 39 digits",
       [&](const util::Context& ctx) { return op->WithdrawNative(ctx, bad, 1); },
       "ERROR: WithdrawNative error:invalid arguments invalid address", invalid},
      {"WithdrawERC20 39 digits",
       [&](const util::Context& ctx) { return op->WithdrawERC20(ctx, "USDT", bad, 1); },
       "ERROR: WithdrawERC20 error:invalid arguments invalid address", invalid},
      {"WithdrawNative empty",
       [&](const util::Context& ctx) { return op->WithdrawNative(ctx, "", 1); },
       "ERROR: WithdrawNative error:invalid arguments invalid address", invalid},
      {"WithdrawNative negative amount",
       [&](const util::Context& ctx) { return op->WithdrawNative(ctx, Dev(2).Hex(), -1); },
       "ERROR: WithdrawNative error:pack tx data failed ", "pack tx data failed\n"},
      {"WithdrawERC20 amount of 2^256",
       [&](const util::Context& ctx) {
         // An amount of 2^256 is one more than a uint256 can hold. The shift is done on a BigInt,
         // so the value is exact and the packing step has to reject it.
         return op->WithdrawERC20(ctx, "USDT", Dev(2).Hex(), BigInt(1) << 256);
       },
       "ERROR: WithdrawERC20 error:pack tx data failed ", "pack tx data failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, log] = LoggedContext();
    auto res = c.call(ctx);
    EXPECT_TRUE(res.Err.Text().starts_with(c.errText)) << res.Err.Text();
    // An address error has a fixed text and is compared whole. A packing error goes on with
    // details after its first line, so only the start of the text and of the log line is checked.
    if (c.errText == invalid) {
      EXPECT_EQ(res.Err.Text(), invalid);
      EXPECT_TRUE(res.Err.Is(onChainOperator::ErrInvalidArguments));
      EXPECT_TRUE(res.Err.Is(onChainOperator::ErrInvalidAddress));
      EXPECT_TRUE(log->Has(c.logLine));
    } else {
      EXPECT_TRUE(res.Err.Is(onChainOperator::ErrPackTxDataFailed));
      EXPECT_EQ(log->Count(c.logLine), 1u);
    }
    // Empty and not the zero hash, because the call ended before the sender was involved.
    EXPECT_EQ(res.TxHash, "");
    EXPECT_FALSE(res.GasFee.has_value());
    EXPECT_EQ(onChainOperator::ToJsonText(res), R"({"Err":{},"TxHash":"","GasFee":null})");
    EXPECT_EQ(log->Count("DEBUG: SendTx queued"), 0u);
  }
  // Read once after all the cases: none of them may have used up a nonce.
  EXPECT_EQ(Nonce(Dev(0)), nonce);
}

// Turns anvil's automatic mining off for one test and always back on.
class ManualMining {
 public:
  explicit ManualMining(Chain& chain) : chain_(chain) {
    chain_.Cast({"rpc", "evm_setAutomine", "false"});
  }
  ~ManualMining() {
    try {
      chain_.Cast({"rpc", "evm_setAutomine", "true"});
    } catch (...) {
      // A destructor must not throw; the tests after this one would wait on blocks never mined.
      ADD_FAILURE() << "automine was not switched back on";
    }
  }

 private:
  Chain& chain_;
};

int PendingCount(Chain& chain) {
  // The node gives its counts as hex quantities such as "0x2", so the text is parsed as one and
  // not as a decimal.
  auto status = boost::json::parse(chain.Cast({"rpc", "txpool_status"})).as_object();
  return int(eth::ParseQuantityUint64(std::string(status.at("pending").as_string())).value());
}

TEST_F(BankingTransactions, ARevertedWithdrawalReportsTransactionFailed) {
  // The estimate passes, but another withdrawer empties the contract first in the same block,
  // so the mined transaction reverts.
  auto op = Deploy();
  const Address bank = op->ContractAddress();
  chain_->DepositNative(bank, 1, "user-1", 1000);
  chain_->Call(0, bank, chainfixture::BankingABI(), "grantRole",
               {eth::abi::FixedBytesValue(kWithdrawerRole), Dev(2)});
  const Address checkout = Address::FromHex("0x000000000000000000000000000000000000c0c2").value();

  ManualMining manual(*chain_);
  auto [ctx, log] = LoggedContext();
  auto pending = std::async(std::launch::async, [&, withdrawCtx = ctx] {
    return op->WithdrawNative(withdrawCtx, checkout.Hex(), 1000);
  });
  for (int i = 0; i < 100 && PendingCount(*chain_) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(PendingCount(*chain_), 1);
  const auto data =
      chainfixture::BankingABI()
          .Pack("withdrawWithGasToken", std::vector<eth::abi::Value>{Dev(2), eth::U256(1000)})
          .value();
  chain_->Cast({"send", "--async", "--private-key", std::string(testsupport::kDevKeys[2]),
                "--gas-price", "100gwei", "--gas-limit", "100000", bank.Hex(),
                eth::HexEncode0x(data)});
  ASSERT_EQ(PendingCount(*chain_), 2);
  chain_->Cast({"rpc", "evm_mine"});

  bo::WithdrawNativeRes res = pending.get();
  EXPECT_TRUE(res.Err.Is(transactionSender::ErrTransactionFailed));
  EXPECT_EQ(res.Err.Text(), "transaction failed");
  ExpectMined(res, 0);
  EXPECT_EQ(Native(checkout), 0);
  EXPECT_EQ(
      log->Count("DEBUG: WithdrawNative txResult: {Err:transaction failed Hash:" + res.TxHash), 1u);
}

}  // namespace
