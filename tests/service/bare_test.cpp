// A process that starts with no chain endpoint at all and a WETH address setting that is no
// address: what its handlers answer before an endpoint is added, which endpoints it refuses,
// and a deployment that stops at the token registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adminFixture.hpp"

namespace admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class BareService : public ProcessSuite<BareService> {
 public:
  static boost::json::object ChainSettings() {
    return {{"weth_contract_address", "not-an-address"}};
  }
};

// Runs first: later tests add endpoints.
TEST_F(BareService, WithoutEndpointsNothingReachesTheChain) {
  const std::string noEndpoint = "ERROR:have no eops, please inform the administrator";
  const std::string to = Address::FromHex("0x00000000000000000000000000000000000bA5e0").value().Hex();
  struct Case {
    std::string name;
    std::string path;
    boost::json::object body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"native transfer", "/transfer/native", {{"ToAddress", to}, {"Amount", "1"}}, 400,
       noEndpoint},
      {"token transfer", "/transfer/erc20", {{"ToAddress", to}, {"Amount", "1"}, {"TokenType", "USDT"}},
       503, noEndpoint},
      {"deployment", "/deploy", {{"ServiceName", "first"}}, 503,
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
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Something wrong in service, please inform the administrator");
  EXPECT_EQ(P().TableCounts(), (std::map<std::string, int64_t>{{"contracts", 0},
                                                               {"costs", 0},
                                                               {"depositions", 0},
                                                               {"endpoints", 0},
                                                               {"transfers", 0},
                                                               {"withdrawals", 0}}));
}

TEST_F(BareService, EndpointsThatCannotServeAreRefused) {
  testsupport::Anvil otherChain({"--chain-id", "5"});
  const int closedPort = testsupport::FreePort();
  struct Case {
    std::string name;
    std::string url;
    std::string answer;  // a part of it
  };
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
  EXPECT_EQ(P().Count("endpoints"), 0);

  // A URL already in the table connects and serves, but its row is refused.
  const std::string url = TheChain().chain.Url();
  auto r = P().Admin("/addendpoint", {{"URL", url}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = P().Admin("/addendpoint", {{"URL", url}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("can not create endpoint\n"));
  EXPECT_THAT(r.body, HasSubstr("Duplicate entry"));
  EXPECT_EQ(P().Count("endpoints"), 1);
}

TEST_F(BareService, DeploymentStopsAtAWethAddressThatIsNoAddress) {
  ASSERT_EQ(P().AddEndpoint().status, 200);
  const uint64_t nonce = Nonce(Dev(kMain));
  auto r = P().Admin("/deploy", {{"ServiceName", "half"}, {"Description", "d"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"ServiceName":"half","Description":"d","ContractAddress":"",)"
                    R"("Status":"failed to set WETH contract addressinvalid arguments\ninvalid )"
                    R"(address","Tx":{"Err":null,"Hash":")" +
                        kZeroHash + R"(","GasFee":null,"BlockNumber":null,"Nonce":0}})");
  // The contract is on chain and its deployment's cost recorded; nothing else is.
  const std::string address = ComputeAddress(Dev(kMain), nonce);
  EXPECT_NE(TheChain().chain.Cast({"code", address}), "0x");
  EXPECT_EQ(Nonce(Dev(kMain)), nonce + 1);
  auto costs = P().Rows("costs", "Method,Txhash");
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs[0][0], "Deploy");
  EXPECT_EQ(Lower(TheChain().chain.Cast({"receipt", costs[0][1], "contractAddress"})),
            Lower(address));
  EXPECT_EQ(P().Count("contracts"), 0);
}

}  // namespace
}  // namespace admintest
