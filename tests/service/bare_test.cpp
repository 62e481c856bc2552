// A process that starts with no chain endpoint at all and a WETH address setting that is no
// address: what its handlers answer before an endpoint is added, which endpoints it refuses,
// and a deployment that stops at the token registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adminFixture.hpp"

namespace admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class BareService : public ProcessSuite<BareService> {
 public:
  // The process starts with this setting all the same. The bad address only shows when a
  // deployment reaches the step that sets the WETH contract address, which the last test relies
  // on.
  static boost::json::object ChainSettings() {
    return {{"weth_contract_address", "not-an-address"}};
  }
};

// Runs first: later tests add endpoints.
TEST_F(BareService, WithoutEndpointsNothingReachesTheChain) {
  const std::string noEndpoint = "ERROR:have no eops, please inform the administrator";
  const std::string to =
      Address::FromHex("0x00000000000000000000000000000000000bA5e0").value().Hex();
  struct Case {
    std::string name;
    std::string path;
    boost::json::object body;
    int status;
    std::string answer;
  };
  // The same missing endpoint gives 400 for a native transfer and 503 for a token transfer, with
  // the same text. A deployment answers with its whole JSON record instead: the reason stands in
  // Status, and the zero hash and Nonce 0 show that no transaction was made.
  const std::vector<Case> cases = {
      {"native transfer",
       "/transfer/native",
       {{"ToAddress", to}, {"Amount", "1"}},
       400,
       noEndpoint},
      {"token transfer",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1"}, {"TokenType", "USDT"}},
       503,
       noEndpoint},
      {"deployment",
       "/deploy",
       {{"ServiceName", "first"}},
       503,
       R"({"ServiceName":"first","Description":"","ContractAddress":"","Status":"insufficient of alive eth_endpoint","Tx":{"Err":null,"Hash":")" +
           kZeroHash + R"(","GasFee":null,"BlockNumber":null,"Nonce":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = P().Admin(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  auto r = P().Recharge("0x" + std::string(64, '1'));
  // Here the answer is a general text with status 500, not the endpoint message that the transfers
  // above give.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Something wrong in service, please inform the administrator");
  // The whole map is compared, so a row left in one of these tables by a refused request fails the
  // test.
  EXPECT_EQ(P().TableCounts(), (std::map<std::string, int64_t>{{"contracts", 0},
                                                               {"costs", 0},
                                                               {"depositions", 0},
                                                               {"endpoints", 0},
                                                               {"transfers", 0},
                                                               {"withdrawals", 0}}));
}

TEST_F(BareService, EndpointsThatCannotServeAreRefused) {
  testsupport::Anvil otherChain({"--chain-id", "5"});
  // Asked for once the other node has been started, so that node does not end up on the port meant
  // to be closed.
  const int closedPort = testsupport::FreeListenPort();
  struct Case {
    std::string name;
    std::string url;
    std::string answer;  // a part of it
  };
  // Each URL is free of the faults of those above it: the first has the wrong scheme, the second
  // the right scheme but a space in its host, the third is well formed but nobody answers, and the
  // last connects but reports chain 5.
  const std::vector<Case> cases = {
      {"not a WebSocket URL", "http://127.0.0.1:1", "URL is not websocket"},
      {"not a URL", "ws://exa mple", "URL is invalid"},
      {"nobody listening", fmt::format("ws://127.0.0.1:{}", closedPort), "Connect failed"},
      {"another chain", otherChain.WsUrl(), "ChainID not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = P().Admin("/addendpoint", {{"URL", c.url}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, kText);
    EXPECT_THAT(r.body, HasSubstr(c.answer));
  }
  // Checked before the first accepted URL, so that the count of 1 at the end can only come from
  // that one.
  EXPECT_EQ(P().Count("endpoints"), 0);

  // A URL already in the table connects and serves, but its row is refused.
  const std::string url = TheChain().chain.Url();
  auto r = P().Admin("/addendpoint", {{"URL", url}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = P().Admin("/addendpoint", {{"URL", url}});
  EXPECT_EQ(r.status, 500);
  // The fixed first line is followed by the database's own error, here MySQL's text for a broken
  // unique key.
  EXPECT_THAT(r.body, StartsWith("can not create endpoint\n"));
  EXPECT_THAT(r.body, HasSubstr("Duplicate entry"));
  EXPECT_EQ(P().Count("endpoints"), 1);
}

// A node URL may carry an API key or a password: answers, /healthz, /metrics and the logs show
// it without them (the endpoints row keeps the URL as given).
TEST_F(BareService, NodeCredentialsShowNowhere) {
  const std::string node = TheChain().chain.Url();  // ws://127.0.0.1:<port>
  const std::string withKey = node + "/?apikey=topsecretkey1";
  auto r = P().Admin("/addendpoint", {{"URL", withKey}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.Json(), "URL"), node + "/?***");
  // The refused row's database error quotes the URL.
  r = P().Admin("/addendpoint", {{"URL", withKey}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("Duplicate entry '" + node + "/?***'"));
  // Searching for the unmasked URL proves that masking touches only what is shown, and the count
  // of 1 that the second request added no row.
  EXPECT_EQ(P().Count("endpoints", "URL = '" + withKey + "'"), 1);

  struct Case {
    std::string url;
    std::string secret;
  };
  // The secrets sit in the user part, the path and the query. The second URL has a space in its
  // host and cannot be parsed, so masking has to work on text that is no valid URL too.
  const std::vector<Case> refused = {
      {"ws://alice:pw5678@127.0.0.1:1/", "pw5678"},
      {"ws://bob:pw9012@exa mple/v3/key345678", "pw9012"},
      {"ws://127.0.0.1:1/v3/key901234?token=tok5678", "key901234"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    r = P().Admin("/addendpoint", {{"URL", c.url}});
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, Not(HasSubstr(c.secret)));
  }

  auto health = Request(P().adminPort, "GET", "/healthz");
  EXPECT_THAT(health.body, HasSubstr(R"("url":")" + node + R"(/?***")"));
  auto metrics = Request(P().adminPort, "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("endpoint=\"" + node + "/?***\""));
  // Gathered after all the requests, so that the output also covers the refused ones. The list
  // below adds key345678 and tok5678, which the loop above does not look for.
  const std::string shown = health.body + metrics.body + P().AllOutput();
  for (const char* secret :
       {"topsecretkey1", "pw5678", "pw9012", "key345678", "key901234", "tok5678"})
    EXPECT_THAT(shown, Not(HasSubstr(secret))) << secret;
}

TEST_F(BareService, DeploymentStopsAtAWethAddressThatIsNoAddress) {
  ASSERT_EQ(P().AddEndpoint().status, 200);
  // Read before the deployment, because a contract's address follows from its sender and the
  // sender's nonce at that moment.
  const uint64_t nonce = Nonce(Dev(kMain));
  auto r = P().Admin("/deploy", {{"ServiceName", "half"}, {"Description", "d"}});
  EXPECT_EQ(r.status, 503);
  // The raw string holds a backslash and an n, which is how JSON writes the line break inside the
  // error. Hash and ContractAddress stay empty of the mined deployment, so the checks below find
  // it through the nonce and the cost row.
  EXPECT_EQ(r.body, R"({"ServiceName":"half","Description":"d","ContractAddress":"",)"
                    R"("Status":"failed to set WETH contract addressinvalid arguments\ninvalid )"
                    R"(address","Tx":{"Err":null,"Hash":")" +
                        kZeroHash + R"(","GasFee":null,"BlockNumber":null,"Nonce":0}})");
  // The contract is on chain and its deployment's cost recorded; nothing else is.
  const std::string address = ComputeAddress(Dev(kMain), nonce);
  // A node answers 0x for an address that holds no code.
  EXPECT_NE(TheChain().chain.Cast({"code", address}), "0x");
  // One step of the nonce means one transaction: the WETH step failed before it sent anything.
  EXPECT_EQ(Nonce(Dev(kMain)), nonce + 1);
  auto costs = P().Rows("costs", "Method,Txhash");
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs[0][0], "Deploy");
  // The receipt ties the cost row to this very contract. Both sides are lowered because the letter
  // case of a hex address carries only a checksum.
  EXPECT_EQ(Lower(TheChain().chain.Cast({"receipt", costs[0][1], "contractAddress"})),
            Lower(address));
  EXPECT_EQ(P().Count("contracts"), 0);
}

}  // namespace
}  // namespace admintest
