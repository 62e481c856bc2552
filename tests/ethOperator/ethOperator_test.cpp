/*
 * Checks the operator first without a node, through its error texts, its settings record, URL
 * validation and hand-built operators, and then against a running anvil. The node tests call
 * Connect, which dials, reads the chain id, compares it with the configured one and logs the steps
 * that the tests match word for word. Transfer then goes through the sender named in the settings,
 * or through the process-wide one that the suite sets up beforehand. The node is shared by the
 * OperatorOnNode tests, so balances and nonces carry over from one to the next, and the test that
 * restarts it has to run last.
 */
#include "ethOperator/ethOperator.hpp"

#include "monitoring/monitoring.hpp"
#include "support/nodeControl.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace sendertest;
using ethOperator::Config;

// Each call builds a new wallet object from the same key, so tests compare wallets by address and
// not by pointer. A failure throws, which gtest reports as a failed test.
std::shared_ptr<wallet::memoryWallet::MemoryWallet> DevWallet(size_t i) {
  auto w = wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[i],
                                                 testsupport::kDevKeys[i]);
  if (!w) throw std::runtime_error(w.error().Text());
  return *w;
}

// These texts also appear inside the joined errors and log lines that later tests compare
// literally, so rewording one breaks those tests too.
TEST(OperatorErrors, Texts) {
  EXPECT_EQ(ethOperator::ErrURLInvalid.Text(), "URL is invalid");
  EXPECT_EQ(ethOperator::ErrURLNotWS.Text(), "URL is not websocket");
  EXPECT_EQ(ethOperator::ErrConnectFailed.Text(), "Connect failed");
  EXPECT_EQ(ethOperator::ErrChainIDNotMatch.Text(), "ChainID not match");
  EXPECT_EQ(ethOperator::ErrClientNotReady.Text(), "Client not ready");
  EXPECT_EQ(ethOperator::ErrOperatingWalletNotSet.Text(), "wallet not set");
  EXPECT_EQ(ethOperator::ErrInvalidArguments.Text(), "invalid arguments");
  EXPECT_EQ(ethOperator::ErrInvalidAddress.Text(), "invalid address");
  EXPECT_EQ(ethOperator::ErrInvalidHash.Text(), "invalid hash");
  // Same text as the client's, but its own value.
  EXPECT_FALSE(ethOperator::ErrClientNotReady.Is(ethClientWithRateLimit::ErrClientNotReady));
}

TEST(OperatorConfig, WithGettersAndClone) {
  Config c = Config::DefaultConfig();
  EXPECT_EQ(c.URL(), "");
  EXPECT_FALSE(c.ChainID().has_value());
  EXPECT_FALSE(c.ECConfig().RequestPerMinutes().has_value());

  auto ec = ethClientWithRateLimit::DefaultConfig();
  ec.WithRequestPerMinutes(60);
  // The setters return a reference to the record they change, so the whole chain works on c
  // itself. The address comparison below would fail if one of them returned a copy.
  Config& same =
      c.WithURL("ws://a").WithSpecifiedChainID(5).WithNativeTokenSymbol("ETH").WithECConfig(ec);
  EXPECT_EQ(&same, &c);
  ec.WithRequestPerMinutes(1);  // the record keeps its own copy
  EXPECT_EQ(c.ECConfig().RequestPerMinutes(), 60);

  // The clone is taken before c changes again, so it has to keep the first set of values,
  // including the budget of 60 in the nested client settings.
  Config copy = c.Clone();
  c.WithURL("ws://b").WithSpecifiedChainID(6).WithNativeTokenSymbol("BNB");
  c.ECConfig().WithRequestPerMinutes(2);  // a getter's copy changes nothing
  EXPECT_EQ(c.ECConfig().RequestPerMinutes(), 60);
  EXPECT_EQ(copy.URL(), "ws://a");
  EXPECT_EQ(copy.ChainID(), 5u);
  EXPECT_EQ(copy.NativeTokenSymbol(), "ETH");
  EXPECT_EQ(copy.ECConfig().RequestPerMinutes(), 60);
  // A null record is accepted and gives one with an empty URL.
  EXPECT_EQ(ethOperator::CloneConfig(nullptr).URL(), "");
}

TEST(OperatorConfig, ValidateUrls) {
  // Joined errors are separated by a newline, with the specific cause first and the general error
  // last.
  const std::string notWS = "URL is not websocket\nURL is invalid";
  struct Case {
    std::string url;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8545", ""},
      {"wss://node.example.com/v3/0123abcd?x=1#top", ""},
      {"WS://NODE.EXAMPLE:8546", ""},
      {"wSs://node.example", ""},
      {"ws://[::1]:8545/", ""},
      {"ws://user:pw@host:1", ""},
      {"http://127.0.0.1:8545", notWS},
      {"https://node.example", notWS},
      {"localhost:8545", notWS},  // "localhost" is the scheme here
      {"", notWS},
      {"/just/a/path", notWS},
      {"ws://host:abc",
       "parse \"ws://host:abc\": invalid port \":abc\" after host\nURL is invalid"},
      {"ws://ho st", "parse \"ws://ho st\": invalid character \" \" in host name\nURL is invalid"},
      {":8545", "parse \":8545\": missing protocol scheme\nURL is invalid"},
      {"127.0.0.1:8545",
       "parse \"127.0.0.1:8545\": first path segment in URL cannot contain colon\nURL is invalid"},
      {"ws://[::1:8545", "parse \"ws://[::1:8545\": missing ']' in host\nURL is invalid"},
      {"ws://a/%zz", "parse \"ws://a/%zz\": invalid URL escape \"%zz\"\nURL is invalid"},
      {"ws://a\nb", "parse \"ws://a\\x0ab\": invalid control character in URL\nURL is invalid"},
      {"ws://", "parse \"ws://\": missing host\nURL is invalid"},
      {"wss:///path", "parse \"wss:///path\": missing host\nURL is invalid"},
  };
  for (const auto& c : cases) {
    util::Error err = Config::DefaultConfig().WithURL(c.url).Validate();
    // An empty error prints as "<nil>", which is what a valid URL must give.
    EXPECT_EQ(err.Text(), c.want.empty() ? "<nil>" : c.want) << c.url;
    if (!c.want.empty()) {
      EXPECT_TRUE(err.Is(ethOperator::ErrURLInvalid)) << c.url;
      // Each bad URL matches ErrURLInvalid and exactly one of ErrURLNotWS and ErrURLSyntax, so a
      // caller can tell the two kinds apart without reading the text.
      EXPECT_EQ(err.Is(ethOperator::ErrURLNotWS), c.want == notWS) << c.url;
      EXPECT_EQ(err.Is(ethOperator::ErrURLSyntax), c.want != notWS) << c.url;
    }
  }
}

TEST(OperatorValidate, MissingPartsInOrder) {
  auto w = DevWallet(0);
  // Plain auto copies the record out of the reference the setter returns. With auto& the name
  // would refer to a temporary that is gone after this line.
  auto cfg = Config::DefaultConfig().WithURL("ws://127.0.0.1:1");
  EXPECT_EQ(ethOperator::Operator(nullptr, nullptr, cfg, w).Validate(),
            ethOperator::ErrClientNotReady);
  // A client object with no chain connection behind it. It is enough for Validate, which looks at
  // whether the parts are present and at the settings, and does not need a node to answer.
  auto client = *ethClientWithRateLimit::New(nullptr, std::nullopt);
  EXPECT_EQ(ethOperator::Operator(nullptr, client, cfg, nullptr).Validate(),
            ethOperator::ErrOperatingWalletNotSet);
  EXPECT_FALSE(ethOperator::Operator(nullptr, client, cfg, w).Validate());
  // Client and wallet are both present now, so the URL is the only thing left to reject.
  auto bad = Config::DefaultConfig().WithURL("http://x");
  EXPECT_TRUE(
      ethOperator::Operator(nullptr, client, bad, w).Validate().Is(ethOperator::ErrURLNotWS));
}

// The node is static and lives for the whole suite. Tests that check balances therefore need
// recipients that no other test pays.
class OperatorOnNode : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The sender's options have to be in place before
  // a transfer uses the process-wide sender.
  static void SetUpTestSuite() {
    // Transfers go through the process-wide sender, which signs for the configured chain.
    ASSERT_FALSE(transactionSender::SetDefaultOptions({.chainID = testsupport::kAnvilChainID}));
    node_ = new testsupport::Anvil();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // Reads the URL from node_, so it can be called only between suite setup and teardown. It
  // returns a copy that each test can extend without affecting the others.
  static Config NodeConfig() {
    auto ec = ethClientWithRateLimit::DefaultConfig();
    // 600 requests a minute is ten a second. The first Connect test reads this number back from
    // the client, so change both together.
    ec.WithRequestPerMinutes(600);
    return Config::DefaultConfig().WithURL(node_->WsUrl()).WithECConfig(ec);
  }
  static testsupport::Anvil* node_;
};
testsupport::Anvil* OperatorOnNode::node_ = nullptr;

TEST_F(OperatorOnNode, ConnectWithoutChainIdTakesTheNodes) {
  auto [ctx, log] = LoggedContext();
  Config cfg = NodeConfig();
  auto op = ethOperator::Connect(ctx, cfg, DevWallet(0));
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  EXPECT_FALSE(cfg.ChainID().has_value());  // the caller's record is left alone
  // No chain id was configured, so the operator's own copy of the settings is filled in with the
  // one the node reported.
  EXPECT_EQ((*op)->Config().ChainID(), testsupport::kAnvilChainID);
  EXPECT_EQ((*op)->Config().URL(), node_->WsUrl());
  EXPECT_EQ((*op)->EthClient()->Config().RequestPerMinutes(), 600);
  EXPECT_EQ((*op)->OperatingWallet()->Address(), DevWallet(0)->Address());
  EXPECT_FALSE((*op)->Occupied.load());
  EXPECT_FALSE((*op)->Validate());
  // The complete log in order, not a selection: a line added to Connect or reworded there has to
  // be changed here as well.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "DEBUG: connecting to ethereum node and start operator",
                              "DEBUG: connecting to ethereum node: " + node_->WsUrl(),
                              "DEBUG: testing connection with eth.chainId",
                              "DEBUG: chainID: 31337",
                              "WARN : NativeTokenSymbol not set",
                              "DEBUG: connected to ethereum node",
                          }));
  (*op)->Close();
  // The context is still live, so the call fails because of Close and not because of a cancelled
  // context.
  EXPECT_FALSE((*op)->EthClient()->ChainID(ctx).has_value());
}

// The operator wires its client to the counters its settings name: the client itself knows
// nothing of them, so an operator that forgot would leave /metrics without its node.
TEST_F(OperatorOnNode, ClientCallsAndBudgetWaitsReachTheCounters) {
  auto counters = std::make_shared<monitoring::Counters>();
  auto [ctx, log] = LoggedContext();
  auto op = ethOperator::Connect(ctx, NodeConfig().WithCounters(counters), DevWallet(0));
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  ASSERT_TRUE((*op)->EthClient()->BlockNumber(ctx).has_value());
  const std::string metrics = monitoring::Exposition(*counters, {});
  // The label ends with a space, so the value follows directly. The newline after the expected "2"
  // keeps it from matching a larger number such as 20.
  const std::string label = "{endpoint=\"" + node_->WsUrl() + "\"} ";
  // The chain id read by Connect and the block number.
  EXPECT_THAT(metrics, ::testing::HasSubstr("coffer_node_calls_total" + label + "2\n"));
  EXPECT_THAT(metrics, ::testing::HasSubstr("coffer_node_errors_total" + label + "0\n"));
  // Only the presence of this counter is checked; its value is left open.
  EXPECT_THAT(metrics, ::testing::HasSubstr("coffer_node_budget_waits_total" + label));
  (*op)->Close();
}

TEST_F(OperatorOnNode, ConnectChecksTheConfiguredChainId) {
  {
    // The inner block ends the first operator and its log before the mismatch case, which declares
    // the same names again.
    auto [ctx, log] = LoggedContext();
    auto op = ethOperator::Connect(
        ctx, NodeConfig().WithSpecifiedChainID(31337).WithNativeTokenSymbol("ETH"), DevWallet(0));
    ASSERT_TRUE(op.has_value()) << op.error().Text();
    EXPECT_FALSE(log->Has("WARN : NativeTokenSymbol not set"));
    EXPECT_EQ((*op)->Config().NativeTokenSymbol(), "ETH");
  }
  auto [ctx, log] = LoggedContext();
  // The node is reachable and answers 31337, so only the comparison with 1 can fail. The error is
  // the plain mismatch, without "Connect failed" joined to it.
  auto op = ethOperator::Connect(ctx, NodeConfig().WithSpecifiedChainID(1), DevWallet(0));
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error(), ethOperator::ErrChainIDNotMatch);
  EXPECT_EQ(op.error().Text(), "ChainID not match");
  EXPECT_TRUE(log->Has("ERROR: chainID not match"));
  EXPECT_TRUE(log->Has("DEBUG: chainID: 31337"));
}

TEST_F(OperatorOnNode, ConnectFailures) {
  {
    auto [ctx, log] = LoggedContext();
    auto op = ethOperator::Connect(ctx, NodeConfig(), nullptr);
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error(), ethOperator::ErrOperatingWalletNotSet);
    EXPECT_TRUE(log->Has("ERROR: operatingWallet is nil"));
  }
  {
    auto [ctx, log] = LoggedContext();
    // The settings are checked before dialling, so the error is the validation text alone and does
    // not mention a failed connection.
    auto op = ethOperator::Connect(ctx, Config::DefaultConfig().WithURL("http://x"), DevWallet(0));
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().Text(), "URL is not websocket\nURL is invalid");
    EXPECT_TRUE(log->Has("ERROR: config.Validate error:URL is not websocket\nURL is invalid"));
  }
  {
    // Nothing listens there.
    auto [ctx, log] = LoggedContext();
    // The port is picked as a free one, so the dial is refused locally and the test depends on no
    // outside host.
    const std::string url = fmt::format("ws://127.0.0.1:{}", testsupport::FreeListenPort());
    auto op = ethOperator::Connect(ctx, Config::DefaultConfig().WithURL(url), DevWallet(0));
    ASSERT_FALSE(op.has_value());
    EXPECT_TRUE(op.error().Is(ethOperator::ErrConnectFailed));
    EXPECT_TRUE(op.error().Is(eth::rpc::ErrDial));
    // The dial error comes first and "Connect failed" last. Both remain findable with Is, as the
    // two checks above show.
    EXPECT_TRUE(op.error().Text().ends_with("\nConnect failed")) << op.error().Text();
    bool logged = false;
    // Only the start of the line is compared, since the rest is the text of the dial error.
    for (const auto& l : log->Lines()) logged |= l.starts_with("ERROR: rpc.Dial error: ");
    EXPECT_TRUE(logged);
  }
  {
    // The chain id query is bound to the caller's context (the dial is not).
    auto [base, log] = LoggedContext();
    auto [ctx, cancel] = util::WithCancel(base);
    // Cancelled before Connect is called: the dial still goes through, and the chain id query is
    // the first step to notice.
    cancel();
    auto op = ethOperator::Connect(ctx, NodeConfig(), DevWallet(0));
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().Text(), "context canceled\nConnect failed");
    EXPECT_TRUE(log->Has("DEBUG: testing connection with eth.chainId"));
    // The three lines are the first three of a successful Connect: the start, the URL and the
    // chain id test.
    EXPECT_EQ(log->Lines().size(), 3u);  // no line of its own for this failure
  }
}

TEST_F(OperatorOnNode, TransferToMalformedAddressQueuesNothing) {
  auto [ctx, log] = LoggedContext();
  auto op = *ethOperator::Connect(ctx, NodeConfig(), DevWallet(0));
  auto w = DevWallet(1);
  // Taken before the attempts and compared at the end, to show that none of them reached the
  // chain.
  const auto nonce = *op->EthClient()->NonceAt(ctx, w->Address(), std::nullopt);
  // The first address is one digit short, with 39 hex digits instead of 40.
  for (std::string to : {"0x70997970C51812dc3A010C7d01b50e0d17dc79C", "", "0x", "not an address"}) {
    auto r = op->Transfer(ctx, w, to, eth::BigInt(5));
    EXPECT_EQ(r.Err.Text(), "invalid arguments\ninvalid address") << to;
    EXPECT_TRUE(r.Hash.IsZero());
    EXPECT_EQ(r.Nonce, 0u);
    EXPECT_FALSE(r.GasFee.has_value() || r.BlockNumber.has_value());
  }
  // The log puts the joined error on one line, with a space where the error text has a newline.
  EXPECT_TRUE(log->Has("ERROR: Transfer error:invalid arguments invalid address"));
  for (const auto& l : log->Lines()) EXPECT_FALSE(l.find("queued") != std::string::npos) << l;
  EXPECT_EQ(*op->EthClient()->NonceAt(ctx, w->Address(), std::nullopt), nonce);
}

TEST_F(OperatorOnNode, TransferPaysFromTheGivenWallet) {
  auto [ctx, log] = LoggedContext();
  auto op = *ethOperator::Connect(ctx, NodeConfig(), DevWallet(0));
  // Dev account 2 pays while the operator was connected with account 0, so a transfer that fell
  // back to the operating wallet would show the wrong sender below.
  auto payer = DevWallet(2);  // not the operating wallet
  const std::string to = "0x000000000000000000000000000000000000bEEF";
  auto r = op->Transfer(ctx, payer, to, eth::BigInt(777));
  ASSERT_FALSE(r.Err) << r.Err.Text();
  auto tx = op->EthClient()->TransactionByHash(ctx, r.Hash);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->tx.from, payer->Address());
  // Exactly 777 wei, which holds because no other test in this suite pays this address. The
  // balance is read right after Transfer, so the transfer has to be mined by the time it returns.
  EXPECT_EQ(*op->EthClient()->BalanceAt(ctx, *eth::Address::FromHex(to), std::nullopt), 777);
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: Transfer Native from: {}, to: {}, amount: 777",
                                   payer->Address().Hex(), to)));
  EXPECT_TRUE(log->Has(fmt::format("DEBUG: Transfer txResult: {}", r)));
}

// An operator given a sender sends through it, with that sender's settings, never through the
// process-wide one (whose settings sign for this node).
TEST_F(OperatorOnNode, TransferGoesThroughTheGivenSender) {
  auto [ctx, log] = LoggedContext();
  // Chain id 1 does not match the node's 31337. The resulting error can come only from this
  // sender, since the process-wide one is set to the node's chain and would have succeeded.
  auto other =
      std::shared_ptr<transactionSender::TransactionSender>(transactionSender::New({.chainID = 1}));
  auto op = *ethOperator::Connect(ctx, NodeConfig().WithSender(other), DevWallet(0));
  EXPECT_EQ(&op->Sender(), other.get());
  auto r =
      op->Transfer(ctx, DevWallet(2), "0x000000000000000000000000000000000000bEE1", eth::BigInt(1));
  EXPECT_TRUE(r.Err.Is(transactionSender::ErrChainIDNotMatch)) << r.Err.Text();
  op->Close();
  // Without one, the process-wide sender.
  auto plain = *ethOperator::Connect(ctx, NodeConfig(), DevWallet(0));
  // Addresses are compared, so this must be the very same object and not an equal one.
  EXPECT_EQ(&plain->Sender(), &transactionSender::Default());
  plain->Close();
}

// Kept last: it restarts the suite's node.
TEST_F(OperatorOnNode, NodeOutageFailsFastAndRecovers) {
  auto ctx = util::Context::Background();
  // Connected before the outage and used again after it without a new Connect, so the recovery has
  // to happen inside the operator's client.
  auto op = *ethOperator::Connect(ctx, NodeConfig(), DevWallet(0));
  const std::string to = "0x000000000000000000000000000000000000dEaD";
  node_->Stop();
  const auto start = std::chrono::steady_clock::now();
  auto down = op->Transfer(ctx, DevWallet(1), to, eth::BigInt(1));
  // The limit of five seconds tells a prompt failure from one that waits for the node to return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Estimating gas is the step reported as failed, and the zero hash shows that no transaction
  // came out of it.
  EXPECT_TRUE(down.Err.Is(transactionSender::ErrFailedToEstimateGas)) << down.Err.Text();
  EXPECT_TRUE(down.Hash.IsZero());

  // Start returns an error, so false means the node is running again. The operator still holds the
  // old URL, so the node has to come back at the same address.
  ASSERT_FALSE(node_->Start());
  auto up = op->Transfer(ctx, DevWallet(1), to, eth::BigInt(1));
  ASSERT_FALSE(up.Err) << up.Err.Text();
  EXPECT_EQ(up.Nonce, 0u);  // a fresh chain
  EXPECT_EQ(*op->EthClient()->ChainID(ctx), testsupport::kAnvilChainID);
}

}  // namespace
