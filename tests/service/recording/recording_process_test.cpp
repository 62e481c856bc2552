// The whole process on a real chain and database: start-up pairing, admin keys, deposits
// recorded once and called back with a verifiable signature, and no deposit lost when the
// database or the node goes away, the application server is down or the process is
// interrupted.
#include "processFixture.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

TEST_F(Recording, StartUpPairsContractsWithEndpointsAndModeDecidesOnFailures) {
  REQUIRE_TEST_DB();
  const std::string bad = "ws://127.0.0.1:" + std::to_string(testsupport::FreeListenPort());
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
      {"failed endpoint, release",
       "release",
       {bad, S().chain.Url()},
       1,
       1,
       "ERROR: catch error when init:"},
      {"fewer endpoints than contracts",
       "debug",
       {S().chain.Url()},
       2,
       1,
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
      auto row = database.Pool().First("SELECT Status, Alive FROM endpoints WHERE URL = ?",
                                       std::vector<sql::Value>{std::string_view(bad)});
      ASSERT_TRUE(row);
      EXPECT_THAT(row->String(0), ::testing::StartsWith("error:"));
      EXPECT_EQ(row->Int(1), 0);
      EXPECT_THAT(p.Stdout(), HasSubstr("WARN:something wrong when init endpoint_" + bad + " ,"));
    }
    // Nothing but the two route groups is served.
    if (c.exitStatus < 0) {
      ASSERT_TRUE(
          EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; }, 20s));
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
  ASSERT_TRUE(EventuallyTrue([&] { return nettest::Do(adminPort, "GET", "/").status != 0; }, 20s));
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
// A standby started against an empty database makes the leases table it needs and nothing
// else while another instance holds the lease; once it takes the lease it makes the rest.
TEST_F(Recording, AStandbyMakesOnlyTheLeasesTableUntilItTakesTheLease) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto tables = [&] {
    auto n = database.Pool().First(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    return n ? n->Int(0) : -1;
  };
  // Another instance holds the lease and renews it.
  auto other = db::NewLeaseStore(database.Settings());
  ASSERT_TRUE(other) << other.error().Text();
  auto seen = (*other)->ReadLease();
  ASSERT_TRUE(seen);
  ASSERT_TRUE((*other)->TakeLease(*seen, "other").value_or(false));
  const int64_t term = seen->Term + 1;
  std::atomic<bool> renewing{true};
  std::thread renewer([&] {
    while (renewing) {
      (void)(*other)->RenewLease(term, "other");
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Join {
    std::atomic<bool>& on;
    std::thread& t;
    ~Join() {
      on = false;
      if (t.joinable()) t.join();
    }
  } join{renewing, renewer};

  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", "http://127.0.0.1:1/cb", database.Settings());
  cfg["ha"] = json::object{{"enabled", true}, {"instance", "b"}, {"lease", "2s"}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ha: standby b: the lease is held by other", 60s)) << p.Stderr();
  // Looked at the lease a few times, and still only its table; the other ten once it holds it.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(tables(), 1);
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("took the lease")));

  renewing = false;
  renewer.join();
  ASSERT_FALSE((*other)->ReleaseLease(term, "other"));
  ASSERT_TRUE(p.WaitForOutput("ha: b took the lease, term 2", 30s)) << p.Stdout();
  EXPECT_TRUE(EventuallyTrue([&] { return tables() == 11; }, 30s)) << tables();
  p.Kill();
}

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
  receiver.SetStatus(404);  // an answer that is not a server error counts as delivered
  for (auto& d : deposits) {
    auto mined = d.token ? S().chain.DepositToken(S().bank, S().usdt, "USDT", 2, d.uid, d.amount)
                         : S().chain.DepositNative(S().bank, 1, d.uid, d.amount);
    d.hash = mined.txHash.Hex();
  }
  ASSERT_TRUE(receiver.WaitFor([&](const auto& got) { return got.size() >= deposits.size(); }, 30s))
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
      "http://user:pa55word@127.0.0.1:" + std::to_string(testsupport::FreeListenPort()) + "/cb";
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

// A deposit the depositions table refuses for a reason of its data (a user id an older latin1
// column cannot hold) holds no other back: it is kept aside, the next deposit is stored and
// called back at once, and once the column takes it (mended by hand, or by the migration of a
// restart) the kept one is stored and called back with its exact user id.
TEST_F(Recording, ARefusedDepositIsKeptAsideAndStoredOnceTheColumnTakesIt) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    bool restart;  // else the column is restored by hand while the process runs
    const char* pauses;
  };
  const Case cases[] = {{"restored by hand, tried on the pauses", false, "1s"},
                        {"restored by the migration, tried at start", true, "1h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    testsupport::CallbackReceiver receiver;
    testsupport::CofferProcess p(COFFER_BINARY);
    auto cfg = Config("release", receiver.Url(), database.Settings());
    cfg["callback"].as_object()["redelivery_pauses"] = c.pauses;
    p.WriteConfig(cfg);
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    // The process brought the table up to date at start: the older column is put back here.
    ASSERT_FALSE(database.Pool().ExecText(
        "ALTER TABLE depositions MODIFY UserAccount varchar(64) CHARACTER SET latin1"));

    const std::string fox = "fox \xF0\x9F\xA6\x8A";
    const std::string refused = S().chain.DepositNative(S().bank, 1, fox, 6).txHash.Hex();
    const std::string plain = S().chain.DepositNative(S().bank, 1, "plain", 7).txHash.Hex();
    ASSERT_TRUE(receiver.WaitForOrders({plain}, 30s)) << p.Stdout();
    EXPECT_EQ(Count(database.Pool(), plain), 1);
    EXPECT_EQ(Count(database.Pool(), refused), 0);
    EXPECT_THAT(p.Stdout(),
                HasSubstr("ERROR: deposit refused by the database, kept aside: " + refused +
                          " log index 0 reason: error to sync deposit; can not "
                          "create deposit "
                          "record; Error 1366 (22007): Incorrect string value:"));
    auto health = nettest::Do(adminPort, "GET", "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(json::parse(health.body).at("refused_deposits").as_int64(), 1) << health.body;
    const std::string metrics = nettest::Do(adminPort, "GET", "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr("\ncoffer_deposits_refused_total 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\ncoffer_refused_deposits_waiting 1\n"));

    if (c.restart) {
      p.Interrupt();
      ASSERT_EQ(p.Wait(15s), 0);
      p.Start();
      ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    } else {
      // Tried again on the pauses while the column still cannot hold it.
      EXPECT_TRUE(p.WaitForOutput("ERROR: refused deposit still not stored: " + refused, 10s))
          << p.Stdout();
      ASSERT_FALSE(database.Pool().ExecText(
          "ALTER TABLE depositions MODIFY UserAccount mediumtext CHARACTER SET utf8mb4"));
    }
    ASSERT_TRUE(receiver.WaitForOrders({refused}, 30s)) << p.Stdout();
    for (const auto& cb : receiver.Got()) {
      auto o = json::parse(cb.body).as_object();
      if (o.at("order_id").as_string() != refused) continue;
      EXPECT_EQ(o.at("user_account").as_string(), fox);
      EXPECT_EQ(o.at("amount").as_string(), "6");
      EXPECT_TRUE(SignatureValid(cb.body)) << cb.body;
    }
    sql::Value args[] = {std::string_view(refused)};
    auto row = database.Pool().First("SELECT UserAccount FROM depositions WHERE Txhash = ?", args);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->String(0), fox);
    ASSERT_TRUE(EventuallyTrue(
        [&] { return database.Count("refused_deposits", "Resolved = 1") == 1; }, 10s));
    EXPECT_EQ(database.Count("refused_deposits"), 1);
    health = nettest::Do(adminPort, "GET", "/healthz");
    EXPECT_EQ(json::parse(health.body).at("refused_deposits").as_int64(), 0) << health.body;
    EXPECT_EQ(receiver.CountOrder(refused), 1u);
    EXPECT_EQ(receiver.CountOrder(plain), 1u);
  }
}

// A deposit kept aside because the table refused it is read again from the chain before it is
// stored: a reorganisation that dropped its transaction meanwhile leaves nothing to store or call
// back, however the table takes it now.
TEST_F(Recording, AKeptDepositWhoseTransactionWasDroppedIsNeverCalledBack) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  auto& chain = S().chain;
  Seed(*m, {chain.Url()}, 1, chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  cfg["callback"].as_object()["redelivery_pauses"] = "1s";
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_FALSE(database.Pool().ExecText(
      "ALTER TABLE depositions MODIFY UserAccount varchar(64) CHARACTER SET latin1"));

  const std::string snapshot = chain.Snapshot();
  const std::string dropped =
      chain.DepositNative(S().bank, 1, "fox \xF0\x9F\xA6\x8A", 6).txHash.Hex();
  ASSERT_TRUE(
      p.WaitForOutput("ERROR: deposit refused by the database, kept aside: " + dropped, 30s))
      << p.Stdout();
  chain.Revert(snapshot);
  chain.Mine(3);
  const std::string plain = chain.DepositNative(S().bank, 1, "plain", 7).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({plain}, 30s)) << p.Stdout();
  ASSERT_FALSE(database.Pool().ExecText(
      "ALTER TABLE depositions MODIFY UserAccount mediumtext CHARACTER SET utf8mb4"));
  auto retries = [&] {
    const std::string out = p.Stdout();
    const std::string line = "ERROR: refused deposit still not stored: " + dropped;
    size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  // Tried again on the pauses with the column mended: still kept, never stored.
  const size_t before = retries();
  EXPECT_TRUE(EventuallyTrue([&] { return retries() >= before + 3; }, 30s)) << p.Stdout();
  EXPECT_EQ(Count(database.Pool(), dropped), 0);
  EXPECT_EQ(receiver.CountOrder(dropped), 0u);
  EXPECT_EQ(database.Count("refused_deposits", "Resolved = 0"), 1);
  EXPECT_EQ(receiver.CountOrder(plain), 1u);
}

// Deposits that wait in the queue together are recorded in one transaction. When the database
// refuses one of them (a user id an older latin1 column cannot hold), the batch is recorded one by
// one: the others are stored and called back, and only that one is kept aside. Two contracts, so
// that two deposits wait at once: the consumer is held on a first one by a lock on the table
// meanwhile.
TEST_F(Recording, ARefusedDepositInABatchHoldsNoOtherBack) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  const Address other = S().DeployBank().contractAddress;
  testsupport::TcpProxy secondEndpoint(S().chain.Node().Port());
  const uint64_t start = S().chain.BlockNumber();
  for (const auto& url :
       {S().chain.Url(), "ws://127.0.0.1:" + std::to_string(secondEndpoint.Port())})
    ASSERT_FALSE(m->CreateEthEndpoint({.URL = url, .Status = "ok", .Alive = true}));
  for (const auto& [address, name] : {std::pair{S().bank, "svc0"}, std::pair{other, "svc1"}})
    ASSERT_FALSE(m->CreateContract({.Address = address.Hex(),
                                    .ServiceName = name,
                                    .Status = "ok",
                                    .SyncedBlockNumber = db::BigInt(start)}));
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_FALSE(database.Pool().ExecText(
      "ALTER TABLE depositions MODIFY UserAccount varchar(64) CHARACTER SET latin1"));

  auto locker = sql::Pool::Open(testdb::ServerOptions(database.Name()));
  ASSERT_TRUE(locker) << locker.error().Text();
  auto lock = (*locker)->Begin();
  ASSERT_TRUE(lock) << lock.error().Text();
  ASSERT_TRUE(lock->Exec("LOCK TABLES depositions WRITE"));
  const std::string held = S().chain.DepositNative(other, 1, "held", 5).txHash.Hex();
  ASSERT_TRUE(p.WaitForOutput("INFO: catch the deposit event", 20s)) << p.Stdout();
  const std::string fox = "fox \xF0\x9F\xA6\x8A";
  const std::string refused = S().chain.DepositNative(S().bank, 1, fox, 6).txHash.Hex();
  const std::string plain = S().chain.DepositNative(other, 1, "plain", 7).txHash.Hex();
  // Each contract's tracker has its deposit and offers it (or, for the second contract, the held
  // one once more, found by its block scan): a moment for the hand-over to the queue.
  ASSERT_TRUE(p.WaitForOutput("TxHash:" + refused, 20s)) << p.Stdout();
  ASSERT_TRUE(p.WaitForOutput("TxHash:" + plain, 20s)) << p.Stdout();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(lock->Exec("UNLOCK TABLES"));
  ASSERT_FALSE(lock->Commit());
  (*locker)->Close();

  ASSERT_TRUE(receiver.WaitForOrders({held, plain}, 30s)) << p.Stdout();
  ASSERT_TRUE(
      p.WaitForOutput("ERROR: deposit refused by the database, kept aside: " + refused, 10s))
      << p.Stdout();
  // How many were ready together depends on the roads' timing (the held one comes by both).
  EXPECT_THAT(p.Stdout(),
              ContainsRegex("INFO: [2-9] deposits refused together, recorded one by one:"));
  EXPECT_EQ(Count(database.Pool(), held), 1);
  EXPECT_EQ(Count(database.Pool(), plain), 1);
  EXPECT_EQ(Count(database.Pool(), refused), 0);
  EXPECT_EQ(database.Count("refused_deposits"), 1);
  EXPECT_EQ(receiver.CountOrder(refused), 0u);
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
    hashes.push_back(
        S().chain.DepositNative(S().bank, 1, "during-" + std::to_string(i), 2).txHash.Hex());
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

// A server that takes small packets (max_allowed_packet 64 KB) and a backlog of deposits with
// long user ids (8 KB each, as a depositor may choose) between ordinary ones: the batches are
// split into statements the server takes, so none holds the others back and every deposit is
// stored and called back once, with its whole user id.
TEST_F(Recording, LongUserIdsOnASmallPacketServerHoldNoDepositBack) {
  testdb::PrivateServer server("coffer");
  ASSERT_TRUE(server.Ok());
  {
    auto admin = sql::Pool::Open(server.Admin());
    ASSERT_TRUE(admin) << admin.error().Text();
    // This server's own setting: new sessions take it.
    ASSERT_FALSE((*admin)->ExecText("SET GLOBAL max_allowed_packet = 65536"));
    (*admin)->Close();
  }
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  Seed(**m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  (*m)->Close();

  // Mined before the process starts, so that it finds them in one scan and records them in
  // batches.
  constexpr size_t kLongBytes = size_t{8} * 1024;
  std::vector<std::string> ordinary, longer;
  for (int i = 0; i < 40; ++i) {
    if (i % 8 == 0)
      ordinary.push_back(
          S().chain.DepositNative(S().bank, 1, fmt::format("ordinary-{}", i), 1).txHash.Hex());
    std::string uid = fmt::format("long-{}-", i);
    uid.resize(kLongBytes, 'x');
    longer.push_back(S().chain.DepositNative(S().bank, 1, uid, 2).txHash.Hex());
  }
  ordinary.push_back(S().chain.DepositNative(S().bank, 1, "ordinary-last", 1).txHash.Hex());

  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), server.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitForOrders(ordinary, 60s)) << p.Stdout();
  // A deposit after the backlog is called back as soon as any.
  const std::string after = S().chain.DepositNative(S().bank, 1, "after", 3).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({after}, 30s)) << p.Stdout();
  ASSERT_TRUE(receiver.WaitForOrders(longer, 60s)) << p.Stdout();

  auto pool = sql::Pool::Open(sql::Options{.network = "tcp",
                                           .address = server.Address(),
                                           .user = "coffer",
                                           .password = server.Settings().password,
                                           .database = "coffer"});
  ASSERT_TRUE(pool);
  for (const auto& h : longer) {
    sql::Value args[] = {std::string_view(h)};
    auto row = (*pool)->First(
        "SELECT COUNT(*), MAX(LENGTH(UserAccount)) FROM depositions WHERE "
        "Txhash = ?",
        args);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Int(0), 1) << h;
    EXPECT_EQ(row->Int(1), static_cast<int64_t>(kLongBytes)) << h;
    EXPECT_EQ(receiver.CountOrder(h), 1u) << h;
  }
  for (const auto& h : ordinary) EXPECT_EQ(Count(**pool, h), 1) << h;
  EXPECT_EQ(StoredHashes(**pool).size(), ordinary.size() + longer.size() + 1);
  auto kept = (*pool)->First("SELECT COUNT(*) FROM refused_deposits");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Int(0), 0);
  (*pool)->Close();
}

// A deposit too large for any statement of the server (a 20 KB user id, max_allowed_packet
// 16 KB) holds no other back: it is kept aside without its user id (the row says how long it
// was), the deposits before and after it are stored and called back, and once the limit is
// raised it is read again from the chain, stored with its whole user id and called back once.
TEST_F(Recording, ADepositLargerThanTheServerTakesIsKeptAsideUntilTheLimitIsRaised) {
  testdb::PrivateServer server("coffer");
  ASSERT_TRUE(server.Ok());
  auto admin = sql::Pool::Open(server.Admin());
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_FALSE((*admin)->ExecText("SET GLOBAL max_allowed_packet = 16384"));
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  testsupport::TcpProxy node(S().chain.Node().Port());
  Seed(**m, {"ws://127.0.0.1:" + std::to_string(node.Port())}, 1, S().chain.BlockNumber());
  (*m)->Close();

  std::vector<std::string> ordinary;
  ordinary.reserve(6);
  for (int i = 0; i < 3; ++i)
    ordinary.push_back(
        S().chain.DepositNative(S().bank, 1, fmt::format("before-{}", i), 1).txHash.Hex());
  std::string uid = "huge-";
  uid.resize(size_t{20} * 1024, 'x');
  const std::string huge = S().chain.DepositNative(S().bank, 1, uid, 2).txHash.Hex();

  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), server.Settings());
  cfg["callback"].as_object()["redelivery_pauses"] = "1s";
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitForOrders(ordinary, 30s)) << p.Stdout();
  // Found in later scans than the large one: they wait behind it unless it is kept aside.
  for (int i = 0; i < 3; ++i)
    ordinary.push_back(
        S().chain.DepositNative(S().bank, 1, fmt::format("after-{}", i), 3).txHash.Hex());
  ASSERT_TRUE(receiver.WaitForOrders(ordinary, 30s)) << p.Stdout();
  EXPECT_TRUE(p.WaitForOutput(
      "ERROR: deposit's user id of 20480 bytes too large for the database's max_allowed_packet, "
      "kept aside without it until the limit is raised: " +
          huge + " log index 0",
      10s))
      << p.Stdout();
  EXPECT_EQ(receiver.CountOrder(huge), 0u);

  auto pool = sql::Pool::Open(sql::Options{.network = "tcp",
                                           .address = server.Address(),
                                           .user = "coffer",
                                           .password = server.Settings().password,
                                           .database = "coffer"});
  ASSERT_TRUE(pool);
  EXPECT_EQ(Count(**pool, huge), 0);
  auto kept = (*pool)->First("SELECT COUNT(*), MAX(Txhash), MAX(Event) FROM refused_deposits");
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_EQ(kept->Int(0), 1);
  EXPECT_EQ(kept->String(1), huge);
  const auto event = json::parse(kept->String(2)).as_object();
  EXPECT_FALSE(event.contains("UID")) << kept->String(2);
  EXPECT_EQ(event.at("UIDLeftOutBytes").to_number<int64_t>(), 20480) << kept->String(2);
  EXPECT_EQ(event.at("Value").as_string(), "2") << kept->String(2);
  EXPECT_EQ(event.at("PlaceInTx").to_number<int64_t>(), 0) << kept->String(2);
  auto health = nettest::Do(adminPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(json::parse(health.body).at("refused_deposits").as_int64(), 1) << health.body;
  const std::string metrics = nettest::Do(adminPort, "GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("\ncoffer_deposits_refused_total 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\ncoffer_refused_deposits_waiting 1\n"));
  // Read again and refused again while the limit stands.
  EXPECT_TRUE(p.WaitForOutput("ERROR: refused deposit still not stored: " + huge, 10s))
      << p.Stdout();

  // The limit raised while the node is away: the deposit cannot be read again, and waits.
  node.Cut();
  ASSERT_FALSE((*admin)->ExecText("SET GLOBAL max_allowed_packet = 1048576"));
  EXPECT_TRUE(p.WaitForOutput("ERROR: refused deposit still not stored: " + huge +
                                  " log index 0 reason: user id of 20480 bytes left out, too "
                                  "large for the server: query failed",
                              30s))
      << p.Stdout();
  EXPECT_EQ(receiver.CountOrder(huge), 0u);
  node.Restore();
  ASSERT_TRUE(receiver.WaitForOrders({huge}, 60s)) << p.Stdout();
  sql::Value args[] = {std::string_view(huge)};
  auto row = (*pool)->First("SELECT UserAccount FROM depositions WHERE Txhash = ?", args);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->String(0), uid);
  EXPECT_TRUE(EventuallyTrue(
      [&] {
        auto r = (*pool)->First("SELECT COUNT(*) FROM refused_deposits WHERE Resolved = 1");
        return r && r->Int(0) == 1;
      },
      10s));
  // Long enough for a second callback, were there one.
  std::this_thread::sleep_for(3s);
  for (const auto& h : ordinary) EXPECT_EQ(receiver.CountOrder(h), 1u) << h;
  EXPECT_EQ(receiver.CountOrder(huge), 1u);
  EXPECT_EQ(Count(**pool, huge), 1);
  auto rows = (*pool)->First("SELECT COUNT(*) FROM refused_deposits");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Int(0), 1);
  (*pool)->Close();
  (*admin)->Close();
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

// A deposit the database cannot store yet (its table held by another session) keeps the block
// road's saved progress before its block: the saver runs meanwhile, the process is killed, and
// after a restart the deposit is found again, stored and called back.
TEST_F(Recording, SavedProgressNeverPassesADepositWaitingForStorage) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  // A live log is not handed on under one confirmation: only the block road records.
  cfg["chain"].as_object()["confirmations"] = 1;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  // The saver started before this line; it has run once 20 s later.
  const auto saved = std::chrono::steady_clock::now() + 21s;

  auto locker = sql::Pool::Open(testdb::ServerOptions(database.Name()));
  ASSERT_TRUE(locker) << locker.error().Text();
  auto lock = (*locker)->Begin();
  ASSERT_TRUE(lock) << lock.error().Text();
  auto locked = lock->Exec("LOCK TABLES depositions WRITE");
  ASSERT_TRUE(locked) << locked.error().Text();

  const auto deposit = S().chain.DepositNative(S().bank, 1, "stalled", 7);
  S().chain.Cast({"rpc", "anvil_mine", "1"});  // its one confirmation
  const std::string hash = deposit.txHash.Hex();
  const auto beforeSaver = std::chrono::duration_cast<std::chrono::milliseconds>(
      saved - std::chrono::steady_clock::now() - 2s);
  ASSERT_TRUE(p.WaitForOutput("TxHash:" + hash, beforeSaver))
      << "the consumer did not take the deposit before the saver ran\n"
      << p.Stdout();
  std::this_thread::sleep_until(saved);
  auto contract = m->GetContract("svc0");
  ASSERT_TRUE(contract);
  ASSERT_TRUE(contract->SyncedBlockNumber);
  EXPECT_LT(*contract->SyncedBlockNumber, db::BigInt(deposit.blockNumber))
      << "the saved progress passed a deposit that is not stored";
  p.Kill();
  EXPECT_EQ(receiver.CountOrder(hash), 0u);
  ASSERT_TRUE(lock->Exec("UNLOCK TABLES"));
  (*locker)->Close();
  EXPECT_EQ(Count(database.Pool(), hash), 0);

  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
  EXPECT_EQ(Count(database.Pool(), hash), 1);
}

// A node that refuses subscriptions when the process starts: it starts all the same, records a
// deposit through the block scan, and /healthz shows the contract not subscribed (503) until
// the subscription is made, once the node accepts it again.
TEST_F(Recording, ARefusedSubscriptionIsMadeAgainAndHealthShowsItMeanwhile) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  testsupport::TcpProxy node(S().chain.Node().Port());
  node.RefuseSubscriptions(true);
  Seed(*m, {"ws://127.0.0.1:" + std::to_string(node.Port())}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  nettest::Reply health;
  auto subscribed = [&] {
    return json::parse(health.body).at("contracts").at(0).at("subscribed").as_bool();
  };
  ASSERT_TRUE(EventuallyTrue(
      [&] { return (health = nettest::Do(adminPort, "GET", "/healthz")).status != 0; }, 20s));
  EXPECT_EQ(health.status, 503) << health.body;
  EXPECT_FALSE(subscribed()) << health.body;
  EXPECT_GE(node.Refused(), 1);

  const std::string hash = S().chain.DepositNative(S().bank, 1, "unsubscribed", 5).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
  health = nettest::Do(adminPort, "GET", "/healthz");
  EXPECT_FALSE(subscribed()) << health.body;

  node.RefuseSubscriptions(false);
  EXPECT_TRUE(EventuallyTrue(
      [&] { return (health = nettest::Do(adminPort, "GET", "/healthz")).status == 200; }, 40s))
      << health.body;
  EXPECT_TRUE(subscribed()) << health.body;
  EXPECT_EQ(Count(database.Pool(), hash), 1);
  const std::string out = p.Stdout();
  EXPECT_THAT(out, HasSubstr("listenWithEthEvent error:"));
  EXPECT_THAT(out, HasSubstr("restartListen: success"));
  EXPECT_THAT(out, Not(HasSubstr("JoinListening error")));
}

// Confirmations above monitoring.max_lag_blocks (30 against 20): a contract synced up to its
// node's head less the confirmations is as far as its tracker may go, so /healthz answers 200
// and /metrics shows no lag, instead of a contract behind for ever.
TEST_F(Recording, HealthCountsTheLagFromTheHeadLessTheConfirmations) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  constexpr int64_t kConfirmations = 30;
  cfg["chain"].as_object()["confirmations"] = kConfirmations;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const std::string hash = S().chain.DepositNative(S().bank, 1, "confirmed", 9).txHash.Hex();
  S().chain.Mine(kConfirmations + 5);
  ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
  const auto head = static_cast<int64_t>(S().chain.BlockNumber());
  nettest::Reply health;
  json::object contract;
  // Once the block road has reached the head less the confirmations.
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        health = nettest::Do(adminPort, "GET", "/healthz");
        if (health.status == 0) return false;
        contract = json::parse(health.body).at("contracts").at(0).as_object();
        return contract.contains("head") && contract.at("head").to_number<int64_t>() >= head &&
               contract.at("synced").to_number<int64_t>() + kConfirmations >= head;
      },
      30s))
      << health.body;
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(contract.at("confirmations").to_number<int64_t>(), kConfirmations) << health.body;
  EXPECT_EQ(contract.at("lag").to_number<int64_t>(), 0) << health.body;
  const std::string metrics = nettest::Do(adminPort, "GET", "/metrics").body;
  const auto at = metrics.find("\ncoffer_contract_lag_blocks{");
  ASSERT_NE(at, std::string::npos) << metrics;
  const std::string line = metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(line.ends_with("} 0")) << line;
}

// An interrupt while a slow application server holds a backlog of callbacks, then a restart:
// every deposit ends up stored exactly once and called back. The server answers later than the
// stop waits for callbacks in flight, so they are still undelivered when the database closes.
TEST_F(Recording, InterruptWithABacklogLosesNothingAcrossARestart) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  receiver.SetDelay(9s);  // within the 10 s client time-out
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  std::vector<std::string> hashes;
  hashes.reserve(5);
  for (int i = 0; i < 5; ++i)
    hashes.push_back(
        S().chain.DepositNative(S().bank, 1, "queued-" + std::to_string(i), 4).txHash.Hex());
  ASSERT_TRUE(receiver.WaitForArrivals(1, 30s));
  p.Interrupt();
  EXPECT_EQ(p.Wait(20s), 0);
  auto undelivered =
      database.Pool().First("SELECT COUNT(*) FROM depositions WHERE CallbackDelivered = 0");
  ASSERT_TRUE(undelivered);
  EXPECT_GT(undelivered->Int(0), 0) << "no backlog was left";
  // Shutdown in order: the servers finish before the database closes; the service's tasks say
  // they stopped and its log gets the stop banner.
  const std::string err = p.Stderr(), out = p.Stdout();
  const auto closed = err.find("INFO:close database connection");
  ASSERT_NE(closed, std::string::npos) << err;
  EXPECT_LT(err.find("get close signal, admin service is closing..."), closed);
  EXPECT_LT(err.find("get close signal, user service is closing..."), closed);
  EXPECT_LT(err.find("WARN: callbacks still in flight at the stop"), closed);
  EXPECT_THAT(out, HasSubstr("INFO: stop sync contract block num to DB"));
  EXPECT_THAT(out, HasSubstr("INFO: stop listening"));
  EXPECT_THAT(p.File("service.log"),
              ::testing::MatchesRegex("(.|\n)*----------------Stop At:[-0-9T:+Z]+ with "
                                      "mode:release----------------\n$"));

  receiver.SetDelay(0ms);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(
      EventuallyTrue([&] { return StoredHashes(database.Pool()).size() == hashes.size(); }, 40s))
      << p.Stdout();
  for (const auto& h : hashes) EXPECT_EQ(Count(database.Pool(), h), 1) << h;
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s));
}

// A reorganisation while the process is down puts deposit B at a height it had already scanned
// and drops deposit A, which it had stored and called back. At the restart the saved hash of
// the synced block no longer matches the chain: the process scans again, stores and calls back
// B, and reports A as dropped in its log and in /metrics.
TEST_F(Recording, ReorganisationWhileStoppedIsFoundAtTheRestart) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  auto& chain = S().chain;
  const uint64_t start = chain.BlockNumber();
  const std::string snapshot = chain.Snapshot();
  Seed(*m, {chain.Url()}, 1, start);
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  const auto a = chain.DepositNative(S().bank, 1, "dropped", 5);
  chain.Mine(3);
  const uint64_t scanned = chain.BlockNumber();
  ASSERT_TRUE(receiver.WaitForOrders({a.txHash.Hex()}, 30s)) << p.Stdout();
  // The saver has written the progress past A with the hash of its block.
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        auto c = m->GetContract("svc0");
        return c && c->SyncedBlockNumber == db::BigInt(scanned) && !c->SyncedBlockHash.empty();
      },
      40s))
      << p.Stdout();
  p.Interrupt();
  ASSERT_EQ(p.Wait(15s), 0);

  chain.Revert(snapshot);
  const auto b = chain.DepositNative(S().bank, 2, "moved-in", 7);
  ASSERT_LE(b.blockNumber, scanned);
  chain.Mine(5);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitForOrders({b.txHash.Hex()}, 40s)) << p.Stdout();
  EXPECT_EQ(Count(database.Pool(), b.txHash.Hex()), 1);
  EXPECT_EQ(receiver.CountOrder(b.txHash.Hex()), 1u);
  EXPECT_THAT(p.Stdout(), HasSubstr("reorganisation detected at block " + std::to_string(scanned) +
                                    ": scanned hash 0x"));
  const std::string dropped = "deposit dropped by reorganisation: tx " + a.txHash.Hex();
  ASSERT_TRUE(EventuallyTrue([&] { return p.Stdout().find(dropped) != std::string::npos; }, 30s))
      << p.Stdout();
  EXPECT_THAT(p.Stdout(),
              Not(HasSubstr("deposit dropped by reorganisation: tx " + b.txHash.Hex())));
  const auto metrics = nettest::Do(adminPort, "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_reorganisations_total 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_deposits_dropped_by_reorg_total 1\n"));
  // The rows keep the block each deposit was found in.
  const std::string bHash = b.txHash.Hex();
  sql::Value args[] = {std::string_view(bHash)};
  auto row = database.Pool().First(
      "SELECT BlockNumber, BlockHash FROM depositions WHERE Txhash = ?", args);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), static_cast<int64_t>(b.blockNumber));
  EXPECT_EQ(row->String(1).size(), 66u);
}

// A native deposit from dev account `key`, signed but not sent, so that the very same
// transaction can be sent again after a reorganisation. `tip` orders it within a block.
std::string SignedDeposit(chainfixture::Chain& chain, const Address& bank, size_t key,
                          const std::string& uid, uint64_t wei, const std::string& tip) {
  std::string raw =
      chain.Cast({"mktx", "--private-key", std::string(testsupport::kDevKeys[key]), "--value",
                  std::to_string(wei), "--priority-gas-price", tip, "--gas-price", "100gwei",
                  bank.Hex(), "depositWithGasToken(string)", uid});
  std::erase_if(raw, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
  return raw;
}

// Sends a signed transaction without waiting for it to be mined; its hash.
std::string Publish(chainfixture::Chain& chain, const std::string& raw) {
  std::string out = chain.Cast({"publish", "--async", raw});
  std::erase_if(out,
                [](char ch) { return ch == '"' || std::isspace(static_cast<unsigned char>(ch)); });
  return eth::Hash::FromHex(out).value().Hex();
}

// Where a deposit is: "block <n> <hash> log <index>", as the row keeps it or as the receipt of
// its transaction says.
std::string StoredAt(sql::Pool& pool, const std::string& hash) {
  sql::Value args[] = {std::string_view(hash)};
  auto row =
      pool.First("SELECT BlockNumber, BlockHash, LogIndex FROM depositions WHERE Txhash = ?", args);
  if (!row) return row.error().Text();
  return fmt::format("block {} {} log {}", row->Int(0), row->String(1), row->Int(2));
}
std::string MinedAt(chainfixture::Chain& chain, const std::string& hash) {
  auto receipt = json::parse(chain.Cast({"receipt", "--json", hash})).as_object();
  auto quantity = [](const json::value& v) {
    return eth::ParseQuantityUint64(std::string(v.as_string())).value();
  };
  const auto& logs = receipt.at("logs").as_array();
  return fmt::format("block {} {} log {}", quantity(receipt.at("blockNumber")),
                     std::string(receipt.at("blockHash").as_string()),
                     logs.empty() ? -1 : static_cast<int64_t>(quantity(logs[0].at("logIndex"))));
}

// A reorganisation drops the block of a deposit that was stored and called back, and the chain
// mines the same signed transaction again, a block higher and behind another deposit: it is the
// row stored for it, moved to where it is now, and its callback is not sent again. While the
// process runs, and while it is stopped.
TEST_F(Recording, ATransactionMinedAgainIsTheSameDepositCalledBackOnce) {
  REQUIRE_TEST_DB();
  auto& chain = S().chain;
  // Automatic mining back on whatever way a case ends: the suite's chain is shared.
  struct Automine {
    chainfixture::Chain& chain;
    ~Automine() { chain.Cast({"rpc", "evm_setAutomine", "true"}); }
  } automine{chain};
  struct Case {
    const char* name;
    bool restart;
  };
  for (const Case& c : {Case{"while the process runs", false}, Case{"across a restart", true}}) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, {chain.Url()}, 1, chain.BlockNumber());
    testsupport::CallbackReceiver receiver;
    testsupport::CofferProcess p(COFFER_BINARY);
    p.WriteConfig(Config("release", receiver.Url(), database.Settings()));
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

    const std::string snapshot = chain.Snapshot();
    const std::string raw = SignedDeposit(chain, S().bank, 2, "mined-again", 11, "1gwei");
    const std::string hash = Publish(chain, raw);
    ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
    const std::string first = MinedAt(chain, hash);
    ASSERT_TRUE(EventuallyTrue([&] { return StoredAt(database.Pool(), hash) == first; }, 10s))
        << StoredAt(database.Pool(), hash) << " " << first;
    if (c.restart) {
      p.Interrupt();
      ASSERT_EQ(p.Wait(15s), 0);
    }

    chain.Revert(snapshot);
    chain.Cast({"rpc", "evm_setAutomine", "false"});
    chain.Cast({"rpc", "evm_mine"});  // an empty block first: the transaction lands higher
    const std::string other =
        Publish(chain, SignedDeposit(chain, S().bank, 1, "first-in-the-block", 13, "3gwei"));
    ASSERT_EQ(Publish(chain, raw), hash);
    chain.Cast({"rpc", "evm_mine"});
    chain.Cast({"rpc", "evm_setAutomine", "true"});
    chain.Mine(2);
    const std::string again = MinedAt(chain, hash);
    ASSERT_NE(again, first);
    ASSERT_THAT(again, Not(HasSubstr(" log 0"))) << "mined behind the other deposit";
    if (c.restart) {
      p.Start();
      ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    }

    ASSERT_TRUE(receiver.WaitForOrders({other}, 40s)) << p.Stdout();
    EXPECT_TRUE(EventuallyTrue([&] { return StoredAt(database.Pool(), hash) == again; }, 40s))
        << StoredAt(database.Pool(), hash) << " " << again << "\n"
        << p.Stdout();
    // Long enough for the block road to pass the block again.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(Count(database.Pool(), hash), 1);
    size_t callbacks = 0;
    for (const auto& cb : receiver.Got())
      if (json::parse(cb.body).as_object().at("order_id").as_string().starts_with(hash))
        ++callbacks;
    EXPECT_EQ(callbacks, 1u) << p.Stdout();
    EXPECT_EQ(receiver.CountOrder(hash), 1u);
    EXPECT_THAT(p.Stdout() + p.Stderr(), HasSubstr("deposit " + hash + " mined again"));
  }
}

// A transaction mined again runs again: a depositing contract whose payment depends on the block
// pays the whole value in the block it is first mined in, and 1 wei in the one a reorganisation
// mines it again in. The callback made for the first stands for money that never arrived: it is
// reported dropped, and the deposit of 1 wei is one of its own, called back once under an order
// id of its own.
TEST_F(Recording, ATransactionMinedAgainPayingOtherwiseIsReportedAndCalledBackAsItPays) {
  REQUIRE_TEST_DB();
  auto& chain = S().chain;
  struct Automine {
    chainfixture::Chain& chain;
    ~Automine() { chain.Cast({"rpc", "evm_setAutomine", "true"}); }
  } automine{chain};
  const Address depositor =
      chain.Deploy(0, eth::HexDecode(chainfixture::ReadFile(std::string(COFFER_SOURCE_DIR) +
                                                            "/contracts/out/HeightDepositor.bin"))
                          .value());
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {chain.Url()}, 1, chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  cfg["callback"].as_object()["redelivery_pauses"] = "1s";
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  // Mined next in a block of the given parity: even pays the whole value, odd 1 wei.
  auto mineAt = [&](uint64_t parity, const std::string& raw) {
    chain.Cast({"rpc", "evm_setAutomine", "false"});
    if ((chain.BlockNumber() + 1) % 2 != parity) chain.Cast({"rpc", "evm_mine"});
    const std::string hash = Publish(chain, raw);
    chain.Cast({"rpc", "evm_mine"});
    chain.Cast({"rpc", "evm_setAutomine", "true"});
    return hash;
  };
  const std::string snapshot = chain.Snapshot();
  std::string raw =
      chain.Cast({"mktx", "--private-key", std::string(testsupport::kDevKeys[2]), "--value", "1000",
                  "--gas-price", "100gwei", "--gas-limit", "500000", depositor.Hex(),
                  "depositByHeight(address,string)", S().bank.Hex(), "by-height"});
  std::erase_if(raw, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
  const std::string hash = mineAt(0, raw);
  ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
  ASSERT_TRUE(EventuallyTrue([&] { return Count(database.Pool(), hash) == 1; }, 10s));

  const std::string first = MinedAt(chain, hash);
  chain.Revert(snapshot);
  ASSERT_EQ(mineAt(1, raw), hash);
  const std::string again = MinedAt(chain, hash);
  ASSERT_NE(again, first);
  ASSERT_THAT(again, Not(HasSubstr(" log -1"))) << "mined again without its deposit";
  chain.Mine(3);
  // Reported once: as paying otherwise, or as gone when the check ran between the reorganisation
  // and the block that mined it again.
  const std::string dropped = "deposit dropped by reorganisation: tx " + hash;
  ASSERT_TRUE(EventuallyTrue([&] { return p.Stdout().find(dropped) != std::string::npos; }, 60s))
      << first << " " << again << "\n"
      << p.Stdout();
  // The deposit paid now: stored after the one at its place was dropped, called back once.
  auto paidNow = [&] {
    std::vector<std::string> amounts;
    for (const auto& cb : receiver.Got()) {
      auto o = json::parse(cb.body).as_object();
      const std::string orderId(o.at("order_id").as_string());
      if (orderId.starts_with(hash + "-"))
        amounts.push_back(std::string(o.at("amount").as_string()));
    }
    return amounts;
  };
  ASSERT_TRUE(EventuallyTrue([&] { return !paidNow().empty(); }, 60s))
      << first << " " << again << "\n"
      << p.Stdout();
  std::this_thread::sleep_for(3s);  // no second copy comes
  EXPECT_EQ(paidNow(), std::vector<std::string>{"1"});
  EXPECT_EQ(receiver.CountOrder(hash), 1u);
  EXPECT_EQ(Count(database.Pool(), hash), 2);
  const auto metrics = nettest::Do(adminPort, "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_deposits_dropped_by_reorg_total 1\n"));
}

// The figure named in /proc/<pid>/status, e.g. "VmHWM:  123456 kB" gives 123456 (kB).
long ProcStatusKB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// Thousands of recharges from connections that close at once, from many client addresses (so
// the limits per address do not simply turn them away), shut nothing: the trackers' block scan
// goes on, a recharge of a real deposit from another address is answered within seconds, and
// memory stays bounded. One address cannot take every admin key either.
TEST_F(Recording, FloodsShutNobodyOut) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings(), "NORMAL");
  cfg["security"] = json::object{{"keys_per_client", 3}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(EventuallyTrue([&] { return nettest::Do(userPort, "GET", "/").status != 0; }, 20s));
  const std::string known = S().chain.DepositNative(S().bank, 1, "flood-known", 50).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({known}, 30s)) << p.Stdout();

  // An address gets its share of keys, then 429; another address still gets one.
  auto key = [&](const char* from) {
    nettest::Reply r;
    for (int i = 0; i < 3; ++i) {  // an empty key drawn is refused without a text: ask again
      r = nettest::DoFrom(from, adminPort, "GET", "/api/admin/secret");
      if (r.status != 429 || !r.body.empty()) break;
    }
    return r;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(key("127.0.0.1").status, 200);
  const auto hoarded = key("127.0.0.1");
  EXPECT_EQ(hoarded.status, 429);
  EXPECT_EQ(hoarded.body,
            "ERROR: 3 admin keys were issued to your address within their lifetime, the most one "
            "address may hold; try again once one expires");
  EXPECT_EQ(key("127.0.0.2").status, 200);

  // A recharge is a transaction hash: a body of a few KiB is refused before it is read.
  EXPECT_EQ(nettest::Do(userPort, "POST", "/api/user/recharge", std::string(5000, ' ')).status,
            413);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const size_t floodSize = std::min<size_t>(4096, lim.rlim_cur > 512 ? lim.rlim_cur - 256 : 0);
  ASSERT_GE(floodSize, 1000u) << "raise the descriptor limit";
  {
    std::vector<std::unique_ptr<nettest::RawConn>> flood;
    for (size_t i = 0; i < floodSize; ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i % 200);
      auto conn = std::make_unique<nettest::RawConn>(userPort, 1, from.c_str());
      const std::string hash = fmt::format("0x{:064x}", 0xf100d000 + i);
      conn->Send(nettest::RequestText("POST", "/api/user/recharge",
                                      json::serialize(json::object{{"Txhash", hash}})));
      flood.push_back(std::move(conn));
    }
  }  // every one closed at once
  const auto flooded = std::chrono::steady_clock::now();
  auto msSince = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
  };

  // A recharge of a real deposit from an address of its own is answered.
  nettest::Reply recharge;
  for (int attempt = 0; attempt < 3 && recharge.status != 200; ++attempt) {
    const auto asked = std::chrono::steady_clock::now();
    recharge = nettest::DoFrom("127.0.0.2", userPort, "POST", "/api/user/recharge",
                               json::serialize(json::object{{"Txhash", known}}), 10);
    std::cout << "recharge " << msSince(flooded) << " ms after the flood: " << recharge.status
              << " " << recharge.body << " (" << msSince(asked) << " ms)\n";
    if (recharge.status == 0) break;
  }
  EXPECT_EQ(recharge.status, 200) << recharge.body;

  // A deposit meanwhile: the block scan passes its block.
  const auto fresh = S().chain.DepositNative(S().bank, 1, "flood-fresh", 51);
  S().chain.Mine(2);
  auto scanned = [&] {
    auto r = nettest::Do(adminPort, "GET", "/healthz");
    if (r.status == 0) return false;
    auto contracts = json::parse(r.body).as_object().at("contracts").as_array();
    return !contracts.empty() &&
           contracts[0].as_object().at("synced").to_number<uint64_t>() >= fresh.blockNumber;
  };
  EXPECT_TRUE(EventuallyTrue(scanned, 30s)) << "the block scan stood still";
  EXPECT_TRUE(receiver.WaitForOrders({fresh.txHash.Hex()}, 10s));

  // How the flood's requests that reached a handler were answered.
  std::map<std::string, int> answered;
  std::istringstream routerLog(p.File("router.log"));
  for (std::string line; std::getline(routerLog, line);)
    if (line.find("/api/user/recharge") != std::string::npos &&
        line.find("127.0.1.") != std::string::npos)
      ++answered[line.substr(line.find('|') + 2, 3)];
  for (const auto& [status, n] : answered)
    std::cout << "flood requests handled, " << status << ": " << n << "\n";
  const long hwm = ProcStatusKB(p.Pid(), "VmHWM"), rss = ProcStatusKB(p.Pid(), "VmRSS");
  std::cout << "coffer after a flood of " << floodSize << " recharges: VmHWM " << hwm
            << " kB, VmRSS " << rss << " kB\n";
  EXPECT_LT(hwm, 1024 * 1024);  // a sanity bound only
  EXPECT_TRUE(p.Running());
}

}  // namespace
