// The whole process on a real chain and database: start-up pairing, admin keys, deposits
// recorded once and called back with a verifiable signature, and no deposit lost when the
// database or the node goes away, the application server is down or the process is
// interrupted.
#include "processFixture.hpp"

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

TEST_F(Recording, StartUpPairsContractsWithEndpointsAndModeDecidesOnFailures) {
  REQUIRE_TEST_DB();
  const std::string bad = "ws://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> endpoints;
    size_t contracts;
    int exitStatus;  // -1: keeps running
    std::string wantOut;
  };
  const Case cases[] = {
      {"empty tables", "debug", {}, 0, -1, "ERC20 service OK!"},
      {"failed endpoint, debug", "debug", {bad, S().chain.Url()}, 1, -1, "ERC20 service OK!"},
      {"failed endpoint, release", "release", {bad, S().chain.Url()}, 1, 1,
       "ERROR: catch error when init:"},
      {"fewer endpoints than contracts", "debug", {S().chain.Url()}, 2, 1,
       "ERROR:failed to init the ERC20 service insufficient of alive eth_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, c.endpoints, c.contracts);
    testsupport::CofferProcess p(COFFER_BINARY);
    p.WriteConfig(Config(c.mode, "http://127.0.0.1:1/cb", database.Settings()));
    p.Start();
    EXPECT_TRUE(p.WaitForOutput(c.wantOut, 60s)) << p.Stdout() << p.Stderr();
    if (c.exitStatus >= 0) {
      EXPECT_EQ(p.Wait(10s), c.exitStatus);
    } else {
      EXPECT_TRUE(p.Running());
    }
    if (!c.endpoints.empty() && c.endpoints.front() == bad) {
      auto row = database.Pool().First(
          "SELECT Status, Alive FROM endpoints WHERE URL = ?",
          std::vector<sql::Value>{std::string_view(bad)});
      ASSERT_TRUE(row);
      EXPECT_THAT(row->String(0), ::testing::StartsWith("error:"));
      EXPECT_EQ(row->Int(1), 0);
      EXPECT_THAT(p.Stdout(), HasSubstr("WARN:something wrong when init endpoint_" + bad + " ,"));
    }
    // Nothing but the two route groups is served.
    if (c.exitStatus < 0) {
      ASSERT_TRUE(EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; },
                                 20s));
      const struct {
        uint16_t port;
        const char* method;
        const char* path;
      } notFound[] = {{adminPort, "POST", "/api/admin/secret"},
                      {adminPort, "GET", "/api/admin/balance/Native"},
                      {adminPort, "POST", "/api/user/recharge"},
                      {userPort, "GET", "/api/admin/secret"},
                      {userPort, "GET", "/api/user/recharge"}};
      for (const auto& r : notFound)
        EXPECT_EQ(nettest::Do(r.port, r.method, r.path).status, 404) << r.method << r.path;
    }
    p.Kill();
  }
}

TEST_F(Recording, KeysPassOnceWithTheirExactProofAndAreLimited) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", "http://127.0.0.1:1/cb", database.Settings());
  cfg["security"] = json::object{{"concurrency", 3}, {"expiretime", "3s"}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(
      EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; }, 20s));
  // About one draw in a hundred is the empty key, answered like a refusal: ask again.
  auto key = [&] {
    nettest::Reply r;
    for (int i = 0; i < 3; ++i) {
      r = nettest::Do(adminPort, "GET", "/api/admin/secret");
      if (r.status == 200 && !r.body.empty()) return r;
    }
    return r;
  };
  auto first = key();
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.head, HasSubstr("text/plain; charset=utf-8"));
  const std::string k = first.body;
  auto balance = [&](const std::string& value) {
    json::object body{{"Key", k}, {"Value", value}, {"ServiceName", ""}, {"ContractAddress", ""}};
    return nettest::Do(adminPort, "POST", "/api/admin/balance/Native", json::serialize(body));
  };
  std::string proof = IndependentMD5(k + kCallbackKey);
  std::string upper = proof;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(balance(upper).status, 404);
  EXPECT_EQ(balance(upper).body, "");
  // The key passes: the request goes on to ask which contract is meant.
  auto ok = balance(proof);
  EXPECT_EQ(ok.status, 400);
  EXPECT_EQ(ok.body, "ERROR: ContractAddress or ServiceName is required");
  EXPECT_EQ(balance(proof).status, 404);  // used up
  // Four live entries at most (the used one included): then 429 until they expire.
  int refused = 0;
  for (int i = 0; i < 5; ++i)
    refused += nettest::Do(adminPort, "GET", "/api/admin/secret").status == 429;
  EXPECT_GE(refused, 1);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(key().status, 200);
  // The callback key never leaves the process.
  EXPECT_THAT(p.Stdout() + p.Stderr() + p.File("config.json"), Not(HasSubstr(kCallbackKey)));
}

// Deposits of every kind are stored once and called back once, though both roads report them.
TEST_F(Recording, EachDepositIsStoredAndCalledBackOnceWithAValidSignature) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  const uint64_t start = S().chain.BlockNumber();
  Seed(*m, {S().chain.Url()}, 1, start);
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const std::string longId(200, 'u');
  const std::string badUtf8 = "bad\xff\xfe id";
  struct Deposit {
    std::string uid;
    std::string want;  // user_account as called back
    bool token;
    uint64_t amount;
    std::string hash;
  };
  std::vector<Deposit> deposits = {
      {"a b&c", "a b&c", false, 5, {}},
      {"alice", "alice", true, 1000, {}},
      {longId, longId, false, 7, {}},
      {badUtf8, "bad\xef\xbf\xbd\xef\xbf\xbd id", false, 9, {}},
  };
  receiver.SetStatus(500);  // an error status still counts as delivered
  for (auto& d : deposits) {
    auto mined = d.token
                     ? S().chain.DepositToken(S().bank, S().usdt, "USDT", 2, d.uid, d.amount)
                     : S().chain.DepositNative(S().bank, 1, d.uid, d.amount);
    d.hash = mined.txHash.Hex();
  }
  ASSERT_TRUE(receiver.WaitFor([&](const auto& got) { return got.size() >= deposits.size(); },
                               30s))
      << p.Stdout();
  // Long enough for the block road to report every deposit a second time.
  std::this_thread::sleep_for(13s);
  for (const auto& d : deposits) {
    SCOPED_TRACE(d.want.substr(0, 20));
    EXPECT_EQ(Count(database.Pool(), d.hash), 1);
    EXPECT_EQ(receiver.CountOrder(d.hash), 1u);
    for (const auto& cb : receiver.Got()) {
      auto o = json::parse(cb.body).as_object();
      if (o.at("order_id").as_string() != d.hash) continue;
      EXPECT_TRUE(SignatureValid(cb.body)) << cb.body;
      EXPECT_EQ(o.at("user_account").as_string(), d.want);
      EXPECT_EQ(o.at("cointype").as_string(), d.token ? "USDT" : "ETH");
      EXPECT_EQ(o.at("amount").as_string(), std::to_string(d.amount));
      EXPECT_EQ(o.at("contract").as_string(), S().bank.Hex());
      EXPECT_EQ(cb.contentType, "application/json");
    }
    sql::Value args[] = {std::string_view(d.hash)};
    auto row = database.Pool().First("SELECT UserAccount FROM depositions WHERE Txhash = ?", args);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->String(0), d.want);
  }
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("ERROR: something wrong in sync deposition")));
  // The saver writes the progress of the block road, which has passed every deposit.
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        auto c = m->GetContract("svc0");
        return c && c->SyncedBlockNumber && *c->SyncedBlockNumber >= start + 5;
      },
      30s));
  EXPECT_THAT(p.Stdout() + p.Stderr(), Not(HasSubstr(kCallbackKey)));
}

TEST_F(Recording, UnreachableApplicationLeavesTheRowAndLogsOnce) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  const std::string url =
      "http://user:pa55word@127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/cb";
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", url, database.Settings());
  // No second attempt within the test: every failure line below comes from a report.
  cfg["callback"].as_object()["redelivery_pauses"] = "1h";
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  const std::string hash = S().chain.DepositNative(S().bank, 1, "bob", 3).txHash.Hex();
  ASSERT_TRUE(p.WaitForOutput("ERROR:In onTxGetCallback:", 30s)) << p.Stdout();
  std::this_thread::sleep_for(13s);  // the block road reports it again
  EXPECT_EQ(Count(database.Pool(), hash), 1);
  const std::string out = p.Stdout();
  EXPECT_THAT(out, HasSubstr("ERROR: something wrong in sync deposition error to sync deposit\n"));
  size_t failures = 0;
  for (auto pos = out.find("ERROR:In onTxGetCallback:"); pos != std::string::npos;
       pos = out.find("ERROR:In onTxGetCallback:", pos + 1))
    ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_THAT(out, Not(HasSubstr("pa55word")));
}

// The database stops for 30 s while deposits arrive: each is stored once it is back.
TEST_F(Recording, DepositsDuringADatabaseOutageAreStoredWhenItReturns) {
  testdb::PrivateServer server("coffer");
  ASSERT_TRUE(server.Ok());
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  Seed(**m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  (*m)->Close();
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), server.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  std::vector<std::string> hashes;
  hashes.push_back(S().chain.DepositNative(S().bank, 1, "before", 1).txHash.Hex());
  ASSERT_TRUE(receiver.WaitFor([](const auto& got) { return got.size() == 1; }, 30s));
  ASSERT_TRUE(server.Stop());
  for (int i = 0; i < 3; ++i)
    hashes.push_back(S().chain.DepositNative(S().bank, 1, "during-" + std::to_string(i), 2).txHash.Hex());
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(server.Start());
  hashes.push_back(S().chain.DepositNative(S().bank, 1, "after", 3).txHash.Hex());

  ASSERT_TRUE(receiver.WaitForOrders(hashes, 90s)) << p.Stdout();
  auto pool = sql::Pool::Open(sql::Options{.network = "tcp",
                                           .address = server.Address(),
                                           .user = "coffer",
                                           .password = server.Settings().password,
                                           .database = "coffer"});
  ASSERT_TRUE(pool);
  for (const auto& h : hashes) EXPECT_EQ(Count(**pool, h), 1) << h;
  EXPECT_EQ(StoredHashes(**pool).size(), hashes.size());
  (*pool)->Close();
}

// The node goes away for 20 s (every connection to it dropped, new ones refused) while
// deposits are mined: once it is back, each is stored and called back exactly once.
TEST_F(Recording, DepositsDuringANodeOutageAreStoredOnceWhenItReturns) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  testsupport::TcpProxy node(S().chain.Node().Port());
  Seed(*m, {"ws://127.0.0.1:" + std::to_string(node.Port())}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  std::vector<std::string> hashes;
  hashes.push_back(S().chain.DepositNative(S().bank, 1, "before", 1).txHash.Hex());
  ASSERT_TRUE(receiver.WaitFor([](const auto& got) { return got.size() == 1; }, 30s));
  node.Cut();
  for (int i = 0; i < 3; ++i)
    hashes.push_back(
        S().chain.DepositNative(S().bank, 1, "during-" + std::to_string(i), 2).txHash.Hex());
  // A recharge meanwhile is told the node failed, not that the request was wrong.
  const auto started = std::chrono::steady_clock::now();
  auto recharge = nettest::Do(userPort, "POST", "/api/user/recharge",
                              json::serialize(json::object{{"Txhash", hashes.back()}}));
  EXPECT_EQ(recharge.status, 503) << recharge.body;
  EXPECT_THAT(recharge.body, ::testing::StartsWith("query failed"));
  std::this_thread::sleep_until(started + 20s);
  EXPECT_EQ(receiver.Got().size(), 1u) << "nothing can be found while the node is away";
  node.Restore();
  hashes.push_back(S().chain.DepositNative(S().bank, 1, "after", 3).txHash.Hex());

  ASSERT_TRUE(receiver.WaitForOrders(hashes, 120s)) << p.Stdout();
  // Long enough for the block road to pass over every deposit once more.
  std::this_thread::sleep_for(12s);
  for (const auto& h : hashes) {
    EXPECT_EQ(Count(database.Pool(), h), 1) << h;
    EXPECT_EQ(receiver.CountOrder(h), 1u) << h;
  }
  EXPECT_EQ(StoredHashes(database.Pool()).size(), hashes.size());
}

// An interrupt while a slow application server holds a backlog of callbacks, then a restart:
// every deposit ends up stored exactly once and called back.
TEST_F(Recording, InterruptWithABacklogLosesNothingAcrossARestart) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  receiver.SetDelay(3s);
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  std::vector<std::string> hashes;
  for (int i = 0; i < 5; ++i)
    hashes.push_back(S().chain.DepositNative(S().bank, 1, "queued-" + std::to_string(i), 4).txHash.Hex());
  ASSERT_TRUE(receiver.WaitFor([](const auto& got) { return !got.empty(); }, 30s));
  p.Interrupt();
  EXPECT_EQ(p.Wait(15s), 0);
  auto undelivered = database.Pool().First(
      "SELECT COUNT(*) FROM depositions WHERE CallbackDelivered = 0");
  ASSERT_TRUE(undelivered);
  EXPECT_GT(undelivered->Int(0), 0) << "no backlog was left";
  // Shutdown in order: the servers finish before the database closes; the service's tasks say
  // they stopped and its log gets the stop banner.
  const std::string err = p.Stderr(), out = p.Stdout();
  const auto closed = err.find("INFO:close database connection");
  ASSERT_NE(closed, std::string::npos) << err;
  EXPECT_LT(err.find("get close signal, admin service is closing..."), closed);
  EXPECT_LT(err.find("get close signal, user service is closing..."), closed);
  EXPECT_THAT(out, HasSubstr("INFO: stop sync contract block num to DB"));
  EXPECT_THAT(out, HasSubstr("INFO: stop listening"));
  EXPECT_THAT(p.File("service.log"), ::testing::MatchesRegex(
                                         "(.|\n)*----------------Stop At:[-0-9T:+Z]+ with "
                                         "mode:release----------------\n$"));

  receiver.SetDelay(0ms);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(EventuallyTrue(
      [&] { return StoredHashes(database.Pool()).size() == hashes.size(); }, 40s))
      << p.Stdout();
  for (const auto& h : hashes) EXPECT_EQ(Count(database.Pool(), h), 1) << h;
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s));
}

}  // namespace
