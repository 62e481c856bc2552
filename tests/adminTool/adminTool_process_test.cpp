// coffer-admin against a running coffer, anvil and the test database: the key and proof
// exchange, the answers and exit statuses, and where the callback key and the admin secret may
// come from.
#include "processFixture.hpp"
#include "toolRun.hpp"

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

using admintooltest::Admin;
using admintooltest::ToolRun;

// Starts a coffer process and a test database afresh for each test, then runs coffer-admin against
// them and checks exit status, output and callbacks. SetUp seeds the database, lets Adjust change
// the configuration and waits until the admin port answers; Tool then adds the server URLs and a
// key to each run. The derived fixtures override Adjust alone, so they test the same setup under
// another setting. The chain is shared by the suite, so deposits of other tests may be on it,
// while the process, its counters and its database belong to one test. Most tests are tables of
// cases run in order, and some cases rely on the ones before them.
class AdminTool : public Recording {
 protected:
  // The order is fixed: the rows must be stored before the process starts and reads them, and
  // Adjust must run before the configuration is written. A skip or a failed assertion here keeps
  // the test body from running, but TearDown still runs.
  void SetUp() override {
    if (!testdb::ServerAvailable()) GTEST_SKIP() << "COFFER_TEST_DB_* not set";
    database_ = std::make_unique<testdb::TestDatabase>();
    auto m = database_->Manager();
    ASSERT_TRUE(m);
    // Stores the endpoint and the contract directly, without a deployment, which is why the
    // payments query of a later test finds no costs.
    Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    process_ = std::make_unique<testsupport::CofferProcess>(COFFER_BINARY);
    auto cfg = Config("release", receiver_.Url(), database_->Settings());
    Adjust(cfg);
    process_->WriteConfig(cfg);
    process_->Start();
    ASSERT_TRUE(process_->WaitForOutput("ERC20 service OK!", 60s)) << process_->Stderr();
    ASSERT_TRUE(
        EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; }, 20s));
  }
  // Called from SetUp and not from a constructor, so the override of a derived fixture takes
  // effect.
  virtual void Adjust(json::object&) {}
  void TearDown() override {
    // The pointer is still null when SetUp skipped the test or failed before creating the process.
    if (process_) process_->Kill();
  }

  std::vector<std::string> Urls() const {
    return {"--admin-url", "http://127.0.0.1:" + std::to_string(adminPort), "--user-url",
            "http://127.0.0.1:" + std::to_string(userPort)};
  }
  // A caller's env replaces the default instead of adding to it. Admin passes on nothing else but
  // PATH, so an empty list means a run without any key.
  ToolRun Tool(std::vector<std::string> args,
               std::vector<std::string> env = {"COFFER_CALLBACK_KEY=" + kCallbackKey}) {
    auto all = Urls();
    all.insert(all.end(), args.begin(), args.end());
    return Admin(all, env);
  }

  // Members are destroyed in reverse order, so the process goes first, then the database it uses,
  // and the receiver it calls goes last.
  testsupport::CallbackReceiver receiver_;
  std::unique_ptr<testdb::TestDatabase> database_;
  std::unique_ptr<testsupport::CofferProcess> process_;
};

TEST_F(AdminTool, BalanceAndRechargeAnswersAndExitStatuses) {
  const uint64_t wei = 123456789;
  const auto mined = S().chain.DepositNative(S().bank, 1, "alice", wei);
  ASSERT_TRUE(mined.ok);
  // The transaction hash also serves as the order id: recharge takes it as its argument, and the
  // receiver counts callbacks by it.
  const std::string hash = mined.txHash.Hex();
  // The balance is the contract's whole native balance: earlier tests of the suite may have
  // deposited too, so it is read back through the node.
  auto before = Tool({"--field", "Value", "balance", "svc0", "Native"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_THAT(before.out, ::testing::MatchesRegex("[0-9]+\n"));
  // stoull stops at the line end, so "123456789\n" reads as 123456789.
  EXPECT_GE(std::stoull(before.out), wei);
  // A transfer left pending in the ledger, as after a restart before its receipt.
  const std::string pendingHash = "0x" + std::string(64, 'a');
  // Declared outside the block because the speedup case needs the id, while the manager that
  // writes the row is released before the tool runs.
  std::string pendingId;
  {
    auto m = database_->Manager();
    ASSERT_TRUE(m);
    // The hash is made up and was never sent, so no receipt can settle the row and it is still
    // pending when the cases list it. No signed transaction is stored with it, which is what the
    // speedup case depends on.
    auto id = m->CreateOutgoing({.Kind = "transfer_native",
                                 .FromAddress = std::string(testsupport::kDevAddresses[1]),
                                 .ToAddress = std::string(testsupport::kDevAddresses[2]),
                                 .TokenType = "ETH",
                                 .Amount = "5",
                                 .Nonce = 9,
                                 .Txhash = pendingHash,
                                 .GasPrice = "1",
                                 .Status = "pending"});
    ASSERT_TRUE(id) << id.error().Text();
    pendingId = std::to_string(*id);
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> outHas, errHas;
  };
  // Status 1 covers refusals by the server and a --field that the answer lacks; 105 and 106 are
  // for a bad or missing argument. In the case with --contract the service name is "ignored",
  // which shows that the address alone selects the contract.
  const Case cases[] = {
      {"pretty balance",
       {"balance", "svc0"},
       0,
       {"{\n  \"ServiceName\": \"svc0\",\n  \"ContractAddress\": \"" + S().bank.Hex() + "\"",
        "\"Value\": \""},
       {}},
      {"token balance by contract address",
       {"--field", "ContractAddress", "balance", "ignored", "USDT", "--contract", S().bank.Hex()},
       0,
       {S().bank.Hex() + "\n"},
       {}},
      {"unknown service", {"balance", "nobody", "WETH"}, 1, {}, {"HTTP 400\n"}},
      {"missing member", {"--field", "Nothing", "balance", "svc0"}, 1, {}, {"no member Nothing"}},
      {"recharge", {"recharge", hash}, 0, {"Recharge is processing now"}, {}},
      {"recharge of no deposit", {"recharge", "0x" + std::string(64, '1')}, 1, {}, {"HTTP 400\n"}},
      {"usage error", {"balance", "svc0", "DOGE"}, 105, {}, {"DOGE not in"}},
      {"the ledger's open transactions",
       {"outgoing", "--open"},
       0,
       {"\"Txhash\": \"" + pendingHash + "\"", "\"Status\": \"pending\"", "\"Nonce\": 9"},
       {}},
      {"the ledger on the help page",
       {"--help"},
       0,
       {"outgoing", "pending (sent, no receipt yet)", "speedup", "cancel"},
       {}},
      // The row keeps nothing it could sign again (as one stored by an earlier version).
      {"speed up of a row without its transaction",
       {"speedup", "--id", pendingId, "--max-gas-price", "1000"},
       1,
       {},
       {"HTTP 503\n", "keeps no transaction to send again"}},
      {"cancel of no row", {"cancel", "--id", "999999"}, 1, {}, {"HTTP 400\n", "no outgoing"}},
      {"cancel without a row", {"cancel"}, 106, {}, {"--id is required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& s : c.outHas) EXPECT_THAT(r.out, HasSubstr(s));
    for (const auto& s : c.errHas) EXPECT_THAT(r.err, HasSubstr(s));
    // The two streams never mix: a success leaves standard error empty and a failure leaves
    // standard output empty, so a script that captures the output cannot take an error message for
    // an answer.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << "no waiting sign off a terminal";
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kCallbackKey)));
  }
  // The deposit was called back when it was recorded and once more for the recharge.
  EXPECT_TRUE(EventuallyTrue([&] { return receiver_.CountOrder(hash) >= 2; }, 30s))
      << receiver_.CountOrder(hash);
}

TEST_F(AdminTool, QueriesFindADepositAndRedeliverItsCallback) {
  // The user name is particular to this test, so filtering by it leaves out deposits that other
  // tests made on the shared chain.
  const auto mined = S().chain.DepositNative(S().bank, 1, "query-erin", 4321);
  ASSERT_TRUE(mined.ok);
  const std::string hash = mined.txHash.Hex();
  ASSERT_TRUE(EventuallyTrue([&] { return receiver_.CountOrder(hash) >= 1; }, 30s));
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        // The arrival at the receiver is not enough: the cases below need the delivered state to
        // be stored, or the query for undelivered callbacks could still list this deposit.
        auto r = Tool({"--field", "Deposits", "deposits", "--txhash", hash});
        return r.out.find("\"Callback\": \"delivered\"") != std::string::npos;
      },
      20s));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> outHas, errHas;
  };
  // The order of the cases counts. "Attempts": 1 and the empty callbacks list describe the state
  // before the redelivered case sends the callback again. A page limited to one row gives a cursor
  // starting with "deposits.", while the query by user fits on its page and ends with a null Next.
  const Case cases[] = {
      {"a deposit by its user",
       {"deposits", "--user", "query-erin", "--service", "svc0"},
       0,
       {"\"Txhash\": \"" + hash + "\"", "\"Value\": \"4321\"", "\"Attempts\": 1", "\"Next\": null"},
       {}},
      {"a page of one has the next page's cursor",
       {"--field", "Next", "deposits", "--limit", "1"},
       0,
       {"deposits."},
       {}},
      {"no undelivered callback",
       {"callbacks", "--user", "query-erin"},
       0,
       {"\"Deposits\": []"},
       {}},
      {"redelivered", {"redeliver", hash}, 0, {"\"Redelivered\": 1"}, {}},
      {"no given-up callback", {"redeliver", "--given-up"}, 0, {"\"Redelivered\": 0"}, {}},
      {"no costs: the contract was stored by the test, not deployed",
       {"payments", "--source", "costs", "--kind", "Deploy"},
       0,
       {"\"Payments\": []", "\"Next\": null"},
       {}},
      {"a refused time", {"deposits", "--since", "yesterday"}, 1, {}, {"HTTP 400\nERROR: Since"}},
      {"neither an order id nor --given-up", {"redeliver"}, 1, {}, {"name an order id"}},
      {"an unknown delivery state", {"callbacks", "--delivery", "lost"}, 105, {}, {"lost not in"}},
      // A deposit on the chain is in no check after a reorganisation: its Chain state is empty.
      {"no deposit in doubt after a reorganisation",
       {"deposits", "--chain", "checking", "--txhash", hash},
       0,
       {"\"Deposits\": []"},
       {}},
      {"no deposit dropped by a reorganisation",
       {"deposits", "--chain", "dropped"},
       0,
       {"\"Deposits\": []"},
       {}},
      {"the deposit's chain state",
       {"deposits", "--txhash", hash},
       0,
       {"\"Txhash\": \"" + hash + "\"", "\"Chain\": \"\""},
       {}},
      {"an unknown chain state", {"deposits", "--chain", "gone"}, 105, {}, {"gone not in"}},
      {"the queries on the help page",
       {"--help"},
       0,
       {"deposits", "callbacks", "redeliver", "payments", "payout-callbacks", "redeliver-payout"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& s : c.outHas) EXPECT_THAT(r.out, HasSubstr(s));
    for (const auto& s : c.errHas) EXPECT_THAT(r.err, HasSubstr(s));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kCallbackKey)));
  }
  // The redelivery reached the application server once more, with the same body.
  ASSERT_TRUE(EventuallyTrue([&] { return receiver_.CountOrder(hash) >= 2; }, 30s));
  // The receiver also collects callbacks of other orders, so the bodies are picked by order id
  // before they are counted.
  std::vector<std::string> bodies;
  for (const auto& cb : receiver_.Got())
    if (cb.body.find("\"order_id\":\"" + hash + "\"") != std::string::npos)
      bodies.push_back(cb.body);
  // Exactly two: the first delivery and the one redelivery. The redeliver runs with --given-up and
  // without an id must have sent nothing. Being fatal, the check also guards the indexing below.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(AdminTool, TheCallbackKeyComesFromAFileOrTheEnvironmentOnly) {
  // mkdtemp writes the directory's name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/coffer-admin-key.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // The line end is not part of the key: the cases that use this file must succeed, so the tool
  // has to drop it.
  const std::string good = write("good", kCallbackKey + "\n");
  const std::string wrong = write("wrong", "not-the-key\n");
  const std::string empty = write("empty", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string errHas;
  };
  // An empty env here means that no key variable is set at all. A key that is missing, unreadable,
  // empty or refused by the server gives status 1, while passing the key itself as an option is a
  // usage error with 109.
  const Case cases[] = {
      {"file by option", {"--callback-key-file", good}, {}, 0, ""},
      {"file by variable", {}, {"COFFER_CALLBACK_KEY_FILE=" + good}, 0, ""},
      {"the file wins over the variable",
       {"--callback-key-file", good},
       {"COFFER_CALLBACK_KEY=not-the-key"},
       0,
       ""},
      {"wrong key: the bare 404", {}, {"COFFER_CALLBACK_KEY=not-the-key"}, 1, "HTTP 404\n"},
      {"wrong key in a file", {"--callback-key-file", wrong}, {}, 1, "HTTP 404\n"},
      {"empty file", {"--callback-key-file", empty}, {}, 1, "is empty"},
      {"missing file", {"--callback-key-file", (dir / "none").string()}, {}, 1, "cannot read"},
      {"no key at all", {}, {}, 1, "no callback key"},
      {"no option takes the key itself", {"--callback-key", kCallbackKey}, {}, 109, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // The key options come first and the subcommand after them, as global options.
    args.insert(args.end(), {"balance", "svc0"});
    auto r = Tool(args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.errHas.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.errHas));
    }
    if (c.status == 0) {
      EXPECT_THAT(r.out, HasSubstr("\"Value\""));
    }
    // This matters most for the case that puts the key on the command line: the usage error must
    // not echo it.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kCallbackKey)));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(AdminTool, HealthAndMetricsOnTheAdminServerOnly) {
  // A refused key and a balance, so both outcomes are counted.
  ASSERT_EQ(Tool({"balance", "svc0"}, {"COFFER_CALLBACK_KEY=wrong"}).status, 1);
  // The process is new for this test, so one refused and one accepted balance leave both counters
  // at exactly 1 in the metrics below.
  ASSERT_EQ(Tool({"balance", "svc0"}).status, 0);

  // The sole request to /healthz on this port before the metrics are read, as SetUp probes "/"
  // instead; a second one would break the expected count of 1.
  auto health = nettest::Do(adminPort, "GET", "/healthz");
  ASSERT_EQ(health.status, 200) << health.body;
  auto body = json::parse(health.body).as_object();
  EXPECT_EQ(body.at("status").as_string(), "ok");
  EXPECT_TRUE(body.at("database").at("ok").as_bool());
  const auto& endpoint = body.at("endpoints").as_array().at(0).as_object();
  EXPECT_EQ(endpoint.at("url").as_string(), S().chain.Url());
  EXPECT_TRUE(endpoint.at("connected").as_bool());
  const auto& contract = body.at("contracts").as_array().at(0).as_object();
  EXPECT_EQ(contract.at("address").as_string(), S().bank.Hex());
  // An upper bound instead of zero, since the contract's synced block may trail the chain a little
  // at the moment of the request.
  EXPECT_LE(contract.at("lag").as_int64(), 20);

  auto metrics = nettest::Do(adminPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.head, HasSubstr("text/plain; version=0.0.4"));
  // Entries that end in a line break fix the value as well. Those that end in a space, such as the
  // synced block and the node calls, check only that the series is there, because their value
  // varies from run to run.
  for (const std::string& line : std::vector<std::string>{
           "coffer_admin_operations_total{kind=\"balance\",outcome=\"refused\"} 1\n",
           "coffer_admin_operations_total{kind=\"balance\",outcome=\"ok\"} 1\n",
           "coffer_http_requests_total{server=\"admin\",route=\"/healthz\",status=\"200\"} 1\n",
           "coffer_contract_synced_block{contract=\"" + S().bank.Hex() + "\"} ",
           "coffer_endpoint_up{endpoint=\"" + S().chain.Url() + "\"} 1\n",
           "coffer_node_calls_total{endpoint=\"" + S().chain.Url() + "\"} ",
           "coffer_database_up 1\n"})
    EXPECT_THAT(metrics.body, HasSubstr(line));
  // The figures read from the database and the process's start, as the alerting rules use them.
  for (const char* series : {"\ncoffer_callbacks_undelivered [0-9]+\n",
                             "\ncoffer_outgoing_pending_transactions [0-9]+\n",
                             "\ncoffer_outgoing_oldest_pending_age_seconds [0-9.e+]+\n",
                             "\nprocess_start_time_seconds [1-9][0-9.e+]+\n"})
    EXPECT_THAT(metrics.body, ::testing::ContainsRegex(series));
  const std::string file = process_->Dir() / "metrics.txt";
  std::ofstream(file) << metrics.body;
  // promtool has to be installed: the shell returns a non-zero status when it cannot find the
  // command, and the test then fails just as it does for malformed metrics.
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null").c_str()), 0)
      << metrics.body;

  // Neither is served on the user port.
  EXPECT_EQ(nettest::Do(userPort, "GET", "/healthz").status, 404);
  EXPECT_EQ(nettest::Do(userPort, "GET", "/metrics").status, 404);
}

class AdminToolWithoutMonitoring : public AdminTool {
 protected:
  // Replaces the whole monitoring section, so no other setting in it survives from Config.
  void Adjust(json::object& cfg) override { cfg["monitoring"] = json::object{{"enabled", false}}; }
};

TEST_F(AdminToolWithoutMonitoring, TheSettingTurnsHealthAndMetricsOff) {
  // A 404 and not a failed connection: the admin server still listens, just without these routes,
  // and the balance below shows that its operations go on working.
  EXPECT_EQ(nettest::Do(adminPort, "GET", "/healthz").status, 404);
  EXPECT_EQ(nettest::Do(adminPort, "GET", "/metrics").status, 404);
  EXPECT_EQ(Tool({"balance", "svc0"}).status, 0);
}

// With an admin secret set, admin proofs are made with it: the application server's callback key
// no longer authorises anything, and coffer-admin takes the secret from a file or the
// environment.
const std::string kAdminSecret = "admin-secret-of-the-tool-tests-7c41";

class AdminToolWithAdminSecret : public AdminTool {
 protected:
  // SetUp calls this before the first start, so the secret is already in config.json when the
  // process first reads it.
  void Adjust(json::object& cfg) override {
    cfg["security"] = json::object{{"admin_secret", kAdminSecret}};
  }
};

TEST_F(AdminToolWithAdminSecret, ProofsUseTheAdminSecretNotTheCallbackKey) {
  char tmpl[] = "/tmp/coffer-admin-secret.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string good = (dir / "secret").string();
  // Ends in a line break like the key file of the earlier test, so the tool must drop it here too.
  std::ofstream(good, std::ios::binary) << kAdminSecret << "\n";
  const std::string callbackKey = "COFFER_CALLBACK_KEY=" + kCallbackKey;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string errHas;
  };
  // Where both are given, the admin secret is used and the run succeeds, although the callback key
  // alone gets a 404. The last case shows there is no falling back: a secret file that cannot be
  // read ends the run even though a callback key is at hand.
  const Case cases[] = {
      {"the callback key is refused", {}, {callbackKey}, 1, "HTTP 404\n"},
      {"secret by variable", {}, {"COFFER_ADMIN_SECRET=" + kAdminSecret, callbackKey}, 0, ""},
      {"secret file by variable", {}, {"COFFER_ADMIN_SECRET_FILE=" + good}, 0, ""},
      {"secret file by option", {"--admin-secret-file", good}, {callbackKey}, 0, ""},
      {"missing secret file",
       {"--admin-secret-file", (dir / "none").string()},
       {callbackKey},
       1,
       "cannot read the admin secret file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"balance", "svc0"});
    auto r = Tool(args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.errHas.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.errHas));
    }
    // Both values are checked in all cases, since some runs are given the two at once.
    for (const std::string& secret : {kCallbackKey, kAdminSecret})
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
  // Imported from config.json and sealed: it is no longer there, nor in any output.
  EXPECT_THAT(process_->File("config.json") + process_->Stdout() + process_->Stderr(),
              Not(HasSubstr(kAdminSecret)));
  // Checks that the file exists, not what it holds; the search above has already shown that the
  // secret is gone from config.json.
  EXPECT_TRUE(std::filesystem::exists(process_->Dir() / "Admin.dat"));
  std::filesystem::remove_all(dir);
}

}  // namespace
