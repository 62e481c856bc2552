// The ERC-20 binding against a test token on a private anvil node: typed reads, Transfer log
// decoding, and what a binding without a backend does.
#include "contractABI/ERC20/erc20.hpp"

#include <gtest/gtest.h>

#include "support/chainFixture.hpp"

namespace {

using chainfixture::Chain;
using contractABI::ERC20::CallOpts;
using eth::Address;
using eth::BigInt;

// The same index names an account here and a sender in chain_->Call: approve sent as account 1 is
// later read back as an allowance owned by Dev(1). The index must lie within kDevAddresses, as it
// is not checked here.
Address Dev(size_t i) {
  return Address::FromHex(testsupport::kDevAddresses[i]).value();
}

TEST(ERC20Binding, BindsTheEmbeddedInterface) {
  auto token = contractABI::ERC20::NewERC20(Dev(0), nullptr);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto bound = contractABI::ERC20::bindERC20(Dev(0), nullptr, nullptr, nullptr).value();
  EXPECT_EQ(bound->Address(), Dev(0));
  auto transfer = bound->ABI().MethodByName("transfer");
  ASSERT_TRUE(transfer.has_value());
  // The selector is the first four bytes of the Keccak-256 hash of transfer(address,uint256), so a
  // match shows that both the name and the parameter types came through the embedded ABI intact.
  EXPECT_EQ(eth::abi::SelectorHex((*transfer)->selector), "0xa9059cbb");
  // Without a backend nothing reaches a node.
  auto balance = token->BalanceOf(CallOpts{.Context = util::Context::Background()}, Dev(1));
  ASSERT_FALSE(balance.has_value());
  EXPECT_EQ(balance.error(), contractABI::ERC20::ErrNoCaller);
}

TEST(ERC20Binding, ParseTransferRejectsOtherLogs) {
  auto token = contractABI::ERC20::NewERC20(Dev(0), nullptr).value();
  eth::Log empty;
  EXPECT_FALSE(token.ParseTransfer(empty).has_value());
  eth::Log approval;
  // Shaped like a Transfer log, with a signature topic, two indexed topics and 32 data bytes, so
  // the mismatch can only come from the first topic.
  approval.topics = {eth::abi::EventTopic("Approval(address,address,uint256)"), eth::Hash{},
                     eth::Hash{}};
  approval.data.assign(32, 0);
  EXPECT_TRUE(token.ParseTransfer(approval).error().Is(eth::abi::ErrEventMismatch));
}

class ERC20OnNode : public ::testing::Test {
 protected:
  // Starting a node is slow, so the tests of this suite share one Chain. State left by one test is
  // visible to the next, which is why the reading test deploys its own token.
  static void SetUpTestSuite() { chain_ = new Chain(); }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }
  static Chain* chain_;
};
Chain* ERC20OnNode::chain_ = nullptr;

TEST_F(ERC20OnNode, ReadsAndDecodesATransfer) {
  const Address token = chain_->DeployToken("USDT");
  auto eo = chain_->Connect(0);
  auto erc20 = contractABI::ERC20::NewERC20(token, eo->EthClient()).value();
  const CallOpts opts{.Context = util::Context::Background()};

  // The single argument of DeployToken serves as both name and symbol.
  EXPECT_EQ(erc20.Caller.Name(opts).value(), "USDT");
  EXPECT_EQ(erc20.Caller.Symbol(opts).value(), "USDT");
  EXPECT_EQ(erc20.Caller.Decimals(opts).value(), 18);
  EXPECT_EQ(erc20.Caller.TotalSupply(opts).value(), 0);

  // 2^200 still fits a uint256, so ToU256 succeeds, while a path through a 64-bit integer would
  // lose the value.
  const BigInt big = BigInt(1) << 200;  // beyond 64 bits, to catch a narrowing conversion
  auto minted =
      chain_->Call(0, token, chainfixture::TokenABI(), "mint", {Dev(1), eth::ToU256(big).value()});
  EXPECT_EQ(erc20.BalanceOf(opts, Dev(1)).value(), big);
  EXPECT_EQ(erc20.BalanceOf(opts, Dev(2)).value(), 0);
  EXPECT_EQ(erc20.Caller.TotalSupply(opts).value(), big);
  chain_->Call(1, token, chainfixture::TokenABI(), "approve", {Dev(2), eth::U256(7)});
  EXPECT_EQ(erc20.Caller.Allowance(opts, Dev(1), Dev(2)).value(), 7);

  auto receipt = eo->EthClient()->TransactionReceipt(opts.Context, minted.txHash).value();
  // Guards the indexing below, since an empty list would make logs[0] undefined.
  ASSERT_EQ(receipt.logs.size(), 1u);
  auto t = erc20.ParseTransfer(receipt.logs[0]).value();
  // A mint is logged as a transfer from the zero address.
  EXPECT_EQ(t.From, Address{});
  EXPECT_EQ(t.To, Dev(1));
  EXPECT_EQ(t.Value, big);
  // The decoded event keeps the log it was read from, unchanged.
  EXPECT_EQ(t.Raw, receipt.logs[0]);
}

TEST_F(ERC20OnNode, ACallToAnAddressWithoutCodeFails) {
  auto eo = chain_->Connect(0);
  // No contract there: the node answers with empty data, which does not decode as a uint256.
  auto erc20 = contractABI::ERC20::NewERC20(Dev(2), eo->EthClient()).value();
  auto balance = erc20.BalanceOf(CallOpts{.Context = util::Context::Background()}, Dev(1));
  ASSERT_FALSE(balance.has_value());
  EXPECT_TRUE(balance.error().Is(eth::abi::ErrShortData)) << balance.error().Text();
}

}  // namespace
