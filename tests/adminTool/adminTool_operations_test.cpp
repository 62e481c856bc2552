// coffer-admin drives every admin operation end to end: an endpoint, a deployment, a deposit
// seen in the balance, a withdrawal to the checkout wallet and transfers from it.
#include "processFixture.hpp"
#include "toolRun.hpp"

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace json = boost::json;

// Runs one coffer process and one contract through a chain of steps that build on each other, so
// their order matters. The deploy answer supplies the address that gets the deposit, the deposit
// of 9000 pays for the withdrawal, and the withdrawal and transfers produce the payout callbacks
// that are listed and sent again at the end. Operations go through the tool lambda, while the
// deposit is made straight on the chain. Two receivers keep the payout callbacks apart from the
// deposit callbacks.
TEST_F(Recording, CofferAdminDeploysWithdrawsAndTransfers) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  testsupport::CallbackReceiver receiver;
  testsupport::CallbackReceiver payouts;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  // Without its own receiver here, the count of payouts further down would also take in the
  // callback of carol's deposit.
  cfg["callback"].as_object()["payout_path"] = payouts.Url();
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  // Any HTTP status will do, even a 404: the loop waits for the admin port to answer, which the
  // output line above does not prove.
  ASSERT_TRUE(EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; }, 20s));
  const std::vector<std::string> env = {"COFFER_CALLBACK_KEY=" + kCallbackKey};
  auto tool = [&](std::vector<std::string> args) {
    // The URL goes in front of the caller's arguments, so it stands before the subcommand as a
    // global option.
    args.insert(args.begin(), {"--admin-url", "http://127.0.0.1:" + std::to_string(adminPort)});
    auto r = admintooltest::Admin(args, env);
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(kCallbackKey)));
    return r;
  };

  // The added query gives the endpoint a text of its own while the request still reaches the
  // test's node.
  auto added = tool({"--field", "Status", "add-endpoint", S().chain.Url() + "/?tool=1"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "the end point is useable,everything is ok\n");

  auto deployed = tool({"deploy", "toolshop", "--description", "deployed by coffer-admin"});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_THAT(deployed.out,
              HasSubstr("\"Status\": \"the contract deploy succseed, everything is ok\""));
  const std::string address = *adminTool::JSONField(deployed.out, "ContractAddress");
  const auto bank = chainfixture::Address::FromHex(address).value();
  // The same name again is refused, and the refusal is a failure of the tool.
  auto again = tool({"deploy", "toolshop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("HTTP 400\nduplicate ServiceName"));

  // The deposit bypasses the tool, so the balance read next shows that coffer sees what happened
  // on the chain.
  ASSERT_TRUE(S().chain.DepositNative(bank, 1, "carol", 9000).ok);
  auto balance = tool({"--field", "Value", "balance", "toolshop", "Native"});
  ASSERT_EQ(balance.status, 0) << balance.err;
  EXPECT_EQ(balance.out, "9000\n");

  const std::string to(testsupport::kDevAddresses[2]);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string has;
  };
  // The statuses tell where a request stopped: 105 for an argument the tool refuses itself, 1 for
  // a refusal that came back from the server. An empty last member leaves the text unchecked.
  const Case cases[] = {
      {"withdraw native",
       {"withdraw", "native", "toolshop", "4000"},
       0,
       "\"Status\": \"succeed and everything is ok\""},
      {"transfer native",
       {"transfer", "native", to, "1234"},
       0,
       "\"Status\": \"succeed and everything is ok\""},
      {"amount checked before sending", {"transfer", "native", to, "1.5"}, 105, ""},
      {"token checked before sending", {"transfer", "erc20", to, "DOGE", "1"}, 105, ""},
      {"unknown service", {"withdraw", "native", "nobody", "1"}, 1, "HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.has.empty()) {
      // A success is looked for on standard output and a failure on standard error.
      EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.has));
    }
  }
  // 9000 deposited less 4000 withdrawn leaves 5000. The transfer of 1234 does not lower it, since
  // it is not paid from this contract.
  balance = tool({"--field", "Value", "balance", "toolshop", "Native"});
  EXPECT_EQ(balance.out, "5000\n");
  auto hash = tool({"--field", "Tx.Hash", "transfer", "native", to, "1"});
  ASSERT_EQ(hash.status, 0) << hash.err;
  EXPECT_THAT(hash.out, MatchesRegex("0x[0-9a-f]{64}\n"));

  // The outcomes of the withdrawal and the three transfers, called back, listed and sent again.
  ASSERT_TRUE(payouts.WaitFor([](const auto& got) { return got.size() >= 3; }, 30s));
  // Three bodies have arrived by now, for the withdrawal of 4000 and the transfers of 1234 and 1,
  // so front() has an element to return.
  const auto first = payouts.Got().front();
  // The callback carries the id as a JSON string, but the listing prints it as a bare number,
  // hence the search without quotes below.
  const std::string ledgerId(json::parse(first.body).as_object().at("ledger_id").as_string());
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        // Polled, because the receiver can hold the request before coffer has marked the row as
        // delivered.
        auto listed = tool({"payout-callbacks", "--delivery", "delivered"});
        return listed.status == 0 &&
               listed.out.find("\"LedgerId\": " + ledgerId) != std::string::npos;
      },
      10s));
  auto listed = tool({"payout-callbacks"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\"Callback\": \"delivered\""));
  EXPECT_THAT(listed.out, HasSubstr("\"kind\": \"withdraw_native\""));
  auto redelivered = tool({"redeliver-payout", ledgerId});
  ASSERT_EQ(redelivered.status, 0) << redelivered.err;
  EXPECT_THAT(redelivered.out, HasSubstr("\"Redelivered\": 1"));
  ASSERT_TRUE(payouts.WaitFor(
      [&](const auto& got) {
        // Counting equal bodies leaves the other payouts out: one match is the first delivery, the
        // second is the redelivery, which must repeat the body unchanged.
        return std::count_if(got.begin(), got.end(),
                             [&](const auto& cb) { return cb.body == first.body; }) == 2;
      },
      30s));
  auto neither = tool({"redeliver-payout"});
  EXPECT_EQ(neither.status, 1);
  EXPECT_THAT(neither.err, HasSubstr("name a ledger id"));
  auto unknown = tool({"redeliver-payout", "999999"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no payout callback has this LedgerId"));
}

}  // namespace
