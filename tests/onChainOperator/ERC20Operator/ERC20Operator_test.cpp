// Token transfers from a wallet of the system on a private anvil node: the call data against
// cast, where the transaction goes, what comes back on refusals before and after sending, and
// the log lines.
#include "onChainOperator/ERC20Operator/ERC20Operator.hpp"

#include "transactionSender/transactionSender.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "support/chainFixture.hpp"

namespace {

using chainfixture::Chain;
using chainfixture::LoggedContext;
using eth::Address;
using eth::BigInt;
namespace erc = onChainOperator::ERC20Operator;

// Dev(i) and DevWallet(i) take the same index, so Dev(i) is the sender of whatever DevWallet(i)
// signs. The index must lie within kDevAddresses.
Address Dev(size_t i) {
  return Address::FromHex(testsupport::kDevAddresses[i]).value();
}

std::shared_ptr<const wallet::Wallet> DevWallet(size_t i) {
  return wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[i],
                                               testsupport::kDevKeys[i])
      .value();
}

// Has 66 characters, "0x" plus 64 digits, just like a real hash, so a length check alone can't
// tell the two apart.
std::string ZeroHash() {
  return "0x" + std::string(64, '0');
}

TEST(TransferCallData, MatchesCast) {
  const Address to = Dev(2);
  // An ordinary amount and both ends of the uint256 range: 0 and 2^256 - 1.
  for (const BigInt& amount : {BigInt(1), BigInt(0), (BigInt(1) << 256) - 1}) {
    auto data = erc::PackTransfer(to, amount);
    ASSERT_TRUE(data.has_value()) << data.error().Text();
    // 4 bytes of selector plus two 32-byte words, the address and the amount: 4 + 64 = 68.
    ASSERT_EQ(data->size(), 68u);
    EXPECT_EQ(eth::HexEncode0x(*data),
              testsupport::RunCast(
                  {"calldata", "transfer(address,uint256)", to.Hex(), eth::ToDecimal(amount)}));
  }
  auto one = erc::PackTransfer(to, 1).value();
  EXPECT_EQ(eth::HexEncode(eth::ByteView(one).first(4)), "a9059cbb");
  // The amount is the last word and is big-endian, so 1 ends up in the very last byte.
  EXPECT_EQ(one.back(), 1);
  // Not a uint256: refused, never wrapped.
  EXPECT_FALSE(erc::PackTransfer(to, -1).has_value());
  // 2^256 is one past the largest uint256. Wrapping would turn it into 0, and would turn -1 above
  // into 2^256 - 1, the whole range.
  EXPECT_FALSE(erc::PackTransfer(to, BigInt(1) << 256).has_value());
}

TEST(TransferResJson, IsTheBaseRecord) {
  erc::TransferRes r;
  EXPECT_EQ(erc::ToJsonText(r), R"({"Err":null,"TxHash":"","GasFee":null})");
  // A set error becomes an empty object in the JSON, so its text is lost there; only the fmt form
  // below carries "transaction failed". The fee is a bare JSON number: 21000 * 10^9 =
  // 21000000000000.
  r.Err = transactionSender::ErrTransactionFailed;
  r.TxHash = ZeroHash();
  r.GasFee = BigInt(21000) * 1000000000;
  const std::string want = R"({"Err":{},"TxHash":")" + ZeroHash() + R"(","GasFee":21000000000000})";
  EXPECT_EQ(erc::ToJsonText(r), want);
  // Serializing through value_from must give the same bytes as ToJsonText, key order included.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(r)), want);
  EXPECT_EQ(fmt::format("{}", r),
            "{Err:transaction failed TxHash:" + ZeroHash() + " GasFee:21000000000000}");
}

// One node serves every test of the suite, so account nonces and mined blocks carry over from test
// to test. Each test therefore deploys its own token and compares nonces with a value it read
// itself.
class ERC20OperatorOnNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new Chain();
    eo_ = chain_->Connect(0);
  }
  static void TearDownTestSuite() {
    // The operator is connected to the node that chain_ owns, so it is released before the node
    // goes away.
    eo_.reset();
    delete chain_;
    chain_ = nullptr;
  }

  // A new token with `minted` units in dev account 0, and an operator on it.
  static std::pair<Address, std::shared_ptr<erc::Operator>> NewToken(const BigInt& minted) {
    const Address token = chain_->DeployToken("USDT");
    // With 0 the mint is skipped and the token starts with no balance in account 0. Otherwise the
    // mint spends a nonce of account 0, so a baseline nonce has to be read after NewToken.
    if (minted > 0)
      chain_->Call(0, token, chainfixture::TokenABI(), "mint",
                   {Dev(0), eth::ToU256(minted).value()});
    auto config = std::make_shared<onChainOperator::Config>();
    config->WithContractAddress(token.Hex());
    auto base = onChainOperator::New(eo_, config).value();
    return {token, erc::New(base).value()};
  }

  static BigInt TokenBalance(const Address& token, const Address& who) {
    auto v = chain_->Cast({"call", token.Hex(), "balanceOf(address)(uint256)", who.Hex()});
    // For large numbers cast appends a note after a space, as in "1000000 [1e6]", so only the part
    // before the space is parsed. Without a space, find gives npos and substr keeps the whole
    // string.
    return eth::BigIntFromDecimal(v.substr(0, v.find(' '))).value();
  }

  static uint64_t Nonce(const Address& who) {
    return eo_->EthClient()->NonceAt(util::Context::Background(), who, std::nullopt).value();
  }

  static Chain* chain_;
  static std::shared_ptr<ethOperator::Operator> eo_;
};
Chain* ERC20OperatorOnNode::chain_ = nullptr;
std::shared_ptr<ethOperator::Operator> ERC20OperatorOnNode::eo_;

TEST_F(ERC20OperatorOnNode, NewRefusesAnInvalidBase) {
  EXPECT_EQ(erc::New(nullptr).error(), onChainOperator::ErrEthClientNotSet);
  auto good = std::make_shared<onChainOperator::Config>();
  good->WithContractAddress(std::string(testsupport::kDevAddresses[2]));
  // The config is valid here, so the missing client is the only thing left to refuse.
  EXPECT_EQ(erc::New(std::make_shared<onChainOperator::BaseOperator>(nullptr, good)).error(),
            onChainOperator::ErrEthClientNotSet);
  auto bad = std::make_shared<onChainOperator::Config>();
  // 39 hex digits, one short of the 40 that make a 20-byte address.
  bad->WithContractAddress("0x" + std::string(39, 'a'));
  EXPECT_EQ(erc::New(std::make_shared<onChainOperator::BaseOperator>(eo_, bad)).error(),
            onChainOperator::ErrContractAddressInvalid);

  auto [token, op] = NewToken(0);
  EXPECT_FALSE(op->Validate());
  // The binding is made at the base's contract address with the endpoint's client.
  EXPECT_EQ(op->Contract()
                .Caller.Symbol(contractABI::ERC20::CallOpts{.Context = util::Context::Background()})
                .value(),
            "USDT");
}

TEST_F(ERC20OperatorOnNode, TransfersReachTheRecipient) {
  // 2^100 doesn't fit in 64 bits, so an amount cut down anywhere on the way would show in the
  // balance. The mint of 2^100 + 1000 covers the three transfers, 1 + 250 + 2^100.
  const BigInt big = BigInt(1) << 100;
  auto [token, op] = NewToken(big + 1000);
  struct Case {
    std::string to;  // as the caller writes it
    Address recipient;
    BigInt amount;
  };
  const Address fresh = Address::FromHex("0x00000000000000000000000000000000000c0ffe").value();
  const std::vector<Case> cases = {
      {Dev(2).Hex(), Dev(2), 1},
      {fresh.HexLower().substr(2), fresh, 250},  // lower case, no prefix
      {"0X" + Dev(1).HexLower().substr(2), Dev(1), big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const BigInt before = TokenBalance(token, c.recipient);
    auto [ctx, log] = LoggedContext();
    erc::TransferRes res = op->Transfer(ctx, DevWallet(0), c.to, c.amount);
    ASSERT_FALSE(res.Err) << res.Err.Text();
    EXPECT_EQ(TokenBalance(token, c.recipient), before + c.amount);

    // The transaction goes to the token contract, carries no value, and its input is the
    // transfer call as cast encodes it.
    ASSERT_EQ(res.TxHash.size(), 66u);
    auto tx = boost::json::parse(chain_->Cast({"tx", "--json", res.TxHash})).as_object();
    EXPECT_EQ(Address::FromHex(std::string(tx.at("to").as_string())).value(), token);
    EXPECT_EQ(Address::FromHex(std::string(tx.at("from").as_string())).value(), Dev(0));
    EXPECT_EQ(eth::U256FromHex(std::string(tx.at("value").as_string())).value(), 0);
    EXPECT_EQ(std::string(tx.at("input").as_string()),
              testsupport::RunCast({"calldata", "transfer(address,uint256)", c.recipient.Hex(),
                                    eth::ToDecimal(c.amount)}));

    auto receipt =
        eo_->EthClient()->TransactionReceipt(ctx, eth::Hash::FromHex(res.TxHash).value()).value();
    EXPECT_EQ(receipt.status, 1u);
    ASSERT_TRUE(res.GasFee.has_value());
    // The fee is gas used times the price actually paid per unit. Both factors are widened to
    // BigInt first so that the product can't overflow.
    EXPECT_EQ(*res.GasFee, BigInt(receipt.gasUsed) * BigInt(*receipt.effectiveGasPrice));
    EXPECT_EQ(erc::ToJsonText(res), R"({"Err":null,"TxHash":")" + res.TxHash + R"(","GasFee":)" +
                                        eth::ToDecimal(*res.GasFee) + "}");

    // The recipient is logged as the caller wrote it, not normalized, while the contract and the
    // sender appear in their Hex() form.
    EXPECT_TRUE(log->Has("DEBUG: Transfer at ERC20 contract: " + token.Hex() + ", from: " +
                         Dev(0).Hex() + ", to: " + c.to + ", amount: " + eth::ToDecimal(c.amount)));
    // The text stops at "BlockNumber:" because the test doesn't pin the number that follows.
    EXPECT_EQ(log->Count("DEBUG: Transfer txResult: {Err:<nil> Hash:" + res.TxHash +
                         " GasFee:" + eth::ToDecimal(*res.GasFee) + " BlockNumber:"),
              1u);
  }
}

TEST_F(ERC20OperatorOnNode, RefusedBeforeSendingNothingIsQueued) {
  auto [token, op] = NewToken(100);
  // The error's Text() joins its two parts with a newline, but the log line shows a space there,
  // so the two expectations differ.
  const std::string refusedAddress = "ERROR: Transfer error:invalid arguments invalid address";
  struct Case {
    std::string to;
    BigInt amount;
    std::string logLine;  // the ERROR line, or its start for a packing failure
    util::Error is;
  };
  // Addresses one digit short, one digit long, empty, and of the right length but with non-hex
  // digits; then amounts just outside the uint256 range on either side.
  const std::vector<Case> cases = {
      {"0x" + std::string(39, 'a'), 1, refusedAddress, onChainOperator::ErrInvalidAddress},
      {"0x" + std::string(41, 'a'), 1, refusedAddress, onChainOperator::ErrInvalidAddress},
      {"", 1, refusedAddress, onChainOperator::ErrInvalidAddress},
      {"0x" + std::string(38, 'a') + "zz", 1, refusedAddress, onChainOperator::ErrInvalidAddress},
      {Dev(2).Hex(), -1, "ERROR: Transfer error:pack tx data failed ",
       onChainOperator::ErrPackTxDataFailed},
      {Dev(2).Hex(), BigInt(1) << 256, "ERROR: Transfer error:pack tx data failed ",
       onChainOperator::ErrPackTxDataFailed},
  };
  const uint64_t nonce = Nonce(Dev(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + eth::ToDecimal(c.amount));
    auto [ctx, log] = LoggedContext();
    erc::TransferRes res = op->Transfer(ctx, DevWallet(0), c.to, c.amount);
    EXPECT_TRUE(res.Err.Is(c.is)) << res.Err.Text();
    if (c.is == onChainOperator::ErrInvalidAddress) {
      EXPECT_EQ(res.Err.Text(), "invalid arguments\ninvalid address");
      EXPECT_TRUE(res.Err.Is(onChainOperator::ErrInvalidArguments));
      EXPECT_TRUE(log->Has(c.logLine));
    } else {
      EXPECT_TRUE(res.Err.Text().starts_with("pack tx data failed\n")) << res.Err.Text();
      EXPECT_EQ(log->Count(c.logLine), 1u);
    }
    // The hash is empty here, not zeroed: these refusals come before anything is handed over for
    // sending. A failed gas estimate, by contrast, reports the zero hash.
    EXPECT_EQ(res.TxHash, "");
    EXPECT_FALSE(res.GasFee.has_value());
    EXPECT_EQ(erc::ToJsonText(res), R"({"Err":{},"TxHash":"","GasFee":null})");
    EXPECT_EQ(log->Count("DEBUG: SendTx queued"), 0u);
    EXPECT_EQ(log->Count("DEBUG: Transfer txResult"), 0u);
  }
  // Checked once after the loop, so it covers all the cases together: no transaction from account
  // 0 and no token moved.
  EXPECT_EQ(Nonce(Dev(0)), nonce);
  EXPECT_EQ(TokenBalance(token, Dev(0)), 100);

  // No wallet to sign with: refused the same way, with the reason.
  auto [ctx, log] = LoggedContext();
  // Recipient and amount are both valid, which leaves the null wallet as the only cause.
  erc::TransferRes res = op->Transfer(ctx, nullptr, Dev(2).Hex(), 1);
  EXPECT_EQ(res.Err.Text(), "invalid arguments\nwallet not set");
  EXPECT_EQ(res.TxHash, "");
}

TEST_F(ERC20OperatorOnNode, MoreThanTheWalletHoldsFailsAtTheGasEstimate) {
  auto [token, op] = NewToken(10);
  const uint64_t nonce = Nonce(Dev(0));
  auto [ctx, log] = LoggedContext();
  // 11 units against a balance of 10. Packing can't notice this, since 11 is a valid uint256; the
  // refusal comes from the token itself when the node simulates the call for the estimate.
  erc::TransferRes res = op->Transfer(ctx, DevWallet(0), Dev(2).Hex(), 11);
  EXPECT_TRUE(res.Err.Is(transactionSender::ErrFailedToEstimateGas)) << res.Err.Text();
  EXPECT_NE(res.Err.Text().find("ERC20: transfer amount exceeds balance"), std::string::npos)
      << res.Err.Text();
  EXPECT_EQ(res.TxHash, ZeroHash());
  EXPECT_FALSE(res.GasFee.has_value());
  EXPECT_EQ(erc::ToJsonText(res), R"({"Err":{},"TxHash":")" + ZeroHash() + R"(","GasFee":null})");
  // Unlike the refusals before sending, this failure does reach the txResult log line.
  EXPECT_EQ(log->Count("DEBUG: Transfer txResult: {Err:failed to estimate gas"), 1u);
  EXPECT_EQ(Nonce(Dev(0)), nonce);
  EXPECT_EQ(TokenBalance(token, Dev(0)), 10);
}

// Turns anvil's automatic mining off for one test and always back on.
class ManualMining {
 public:
  // Keeps only a reference, so the chain must outlive this object.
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
  auto status = boost::json::parse(chain.Cast({"rpc", "txpool_status"})).as_object();
  // The node reports the count as a hex quantity string such as "0x1", not as a JSON number.
  return int(eth::ParseQuantityUint64(std::string(status.at("pending").as_string())).value());
}

TEST_F(ERC20OperatorOnNode, ARevertedTransferReportsTransactionFailed) {
  // The estimate passes, but a spender the wallet approved takes its tokens first in the same
  // block, so the mined transfer reverts.
  auto [token, op] = NewToken(50);
  // Has to come before automatic mining is switched off, so that the allowance is already mined
  // when account 1 uses it.
  chain_->Call(0, token, chainfixture::TokenABI(), "approve", {Dev(1), eth::U256(50)});

  ManualMining manual(*chain_);
  auto [ctx, log] = LoggedContext();
  // Transfer reports the mined outcome, so it can't finish until the block is made further down on
  // this thread; called directly, it would block the test. The init-capture gives the task its own
  // copy of the context.
  auto pending = std::async(std::launch::async, [&, transferCtx = ctx] {
    return op->Transfer(transferCtx, DevWallet(0), Dev(2).Hex(), 50);
  });
  // Waits at most about 5 seconds (100 * 50 ms). Once the transfer is in the pool its gas estimate
  // has already passed, which must happen before the competing transaction is sent.
  for (int i = 0; i < 100 && PendingCount(*chain_) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(PendingCount(*chain_), 1);
  const auto data =
      chainfixture::TokenABI()
          .Pack("transferFrom", std::vector<eth::abi::Value>{Dev(0), Dev(1), eth::U256(50)})
          .value();
  // The high gas price is there to place this transaction ahead of the transfer in the block.
  // --async returns without waiting for a receipt, which couldn't arrive yet, and the fixed gas
  // limit spares cast an estimate.
  chain_->Cast({"send", "--async", "--private-key", std::string(testsupport::kDevKeys[1]),
                "--gas-price", "100gwei", "--gas-limit", "100000", token.Hex(),
                eth::HexEncode0x(data)});
  ASSERT_EQ(PendingCount(*chain_), 2);
  // Both transactions go into this one block: transferFrom takes all 50 units, then the transfer
  // of 50 finds a balance of 0 and reverts.
  chain_->Cast({"rpc", "evm_mine"});

  erc::TransferRes res = pending.get();
  EXPECT_TRUE(res.Err.Is(transactionSender::ErrTransactionFailed)) << res.Err.Text();
  EXPECT_EQ(res.Err.Text(), "transaction failed");
  ASSERT_EQ(res.TxHash.size(), 66u);
  // The transaction really was sent, so its hash is a real one, unlike after a failed estimate.
  EXPECT_NE(res.TxHash, ZeroHash());
  auto receipt =
      eo_->EthClient()->TransactionReceipt(ctx, eth::Hash::FromHex(res.TxHash).value()).value();
  EXPECT_EQ(receipt.status, 0u);
  ASSERT_TRUE(res.GasFee.has_value());
  // A reverted transaction still pays for its gas, so GasFee is filled in alongside the error.
  EXPECT_EQ(*res.GasFee, BigInt(receipt.gasUsed) * BigInt(*receipt.effectiveGasPrice));
  EXPECT_EQ(erc::ToJsonText(res), R"({"Err":{},"TxHash":")" + res.TxHash + R"(","GasFee":)" +
                                      eth::ToDecimal(*res.GasFee) + "}");
  // Account 1 holding all 50 units confirms that transferFrom ran first.
  EXPECT_EQ(TokenBalance(token, Dev(1)), 50);
  EXPECT_EQ(TokenBalance(token, Dev(2)), 0);
}

}  // namespace
