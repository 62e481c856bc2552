// The whole process on a real chain and database: start-up pairing, deposits recorded once and
// called back with a verifiable signature, and no deposit lost when the database goes away,
// the application server is slow or down, or the process is interrupted.
#include "db/db.hpp"
#include "db/test_database.hpp"
#include "onChainOperator/chainFixture.hpp"
#include "support/cofferProcess.hpp"

#include "../../net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <set>

#ifndef PRIVATE_MARIADB_SCRIPT
#error "PRIVATE_MARIADB_SCRIPT must name tests/db/private_mariadb.sh"
#endif

namespace {

using namespace std::chrono_literals;
using chainfixture::Address;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

const std::string kCallbackKey = "recording-test-callback-key";

std::string IndependentMD5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Form encoding written out independently of the code under test.
std::string Form(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~", c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// True when the body's "key" is the signature of its other members under kCallbackKey.
bool SignatureValid(const std::string& body) {
  auto o = json::parse(body).as_object();
  std::string text;
  for (const char* name :
       {"amount", "cointype", "contract", "from_address", "order_id", "status", "user_account"}) {
    if (!text.empty()) text += "&";
    text += std::string(name) + "=" + Form(std::string(o.at(name).as_string()));
  }
  text += "&key=" + kCallbackKey;
  return o.at("key").as_string() == IndependentMD5(text);
}

// A MariaDB server of the test's own, so it can be stopped under a running process.
class PrivateServer {
 public:
  PrivateServer() : port_(testsupport::FreeLoopbackPort()) {
    char tmpl[] = "/tmp/coffer-recording-db.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ok_ = Run("init " + dir_ + " " + std::to_string(port_) + " " + password_);
    if (ok_) {
      auto admin = sql::Pool::Open(sql::Options{.network = "tcp",
                                                .address = Address(),
                                                .user = "coffer",
                                                .password = password_});
      ok_ = admin && !(*admin)->ExecText("CREATE DATABASE coffer");
    }
  }
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_; }
  bool Start() { return Run("start " + dir_ + " " + std::to_string(port_)); }
  bool Stop() { return Run("stop " + dir_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  db::Settings Settings() const {
    return db::Settings{.network = "tcp",
                        .path = Address(),
                        .account = "coffer",
                        .password = password_,
                        .schema = "coffer",
                        .mainWallet = std::string(testsupport::kDevAddresses[0])};
  }

 private:
  static bool Run(const std::string& args) {
    return std::system((std::string(PRIVATE_MARIADB_SCRIPT) + " " + args).c_str()) == 0;
  }
  int port_;
  std::string dir_;
  std::string password_ = "recording-pw";
  bool ok_ = false;
};

// One anvil with a Banking contract that knows both test tokens, shared by the suite.
struct ChainStack {
  chainfixture::Chain chain;
  Address usdt, weth, bank;
  uint64_t bankBlock = 0;

  ChainStack() {
    usdt = chain.DeployToken("USDT");
    weth = chain.DeployToken("WETH");
    auto deployed = chain.Send(0, {"--create", eth::HexEncode0x(eth::HexDecode(
                                                   contractABI::Banking::BankingBin)
                                                                    .value())});
    bank = deployed.contractAddress;
    bankBlock = deployed.blockNumber;
    chain.Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
               {std::string("USDT"), usdt});
    chain.Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
               {std::string("WETH"), weth});
  }
};

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new ChainStack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  static ChainStack& S() { return *stack_; }

  json::object Config(const std::string& mode, const std::string& callbackUrl,
                      const db::Settings& dbs, const std::string& level = "ALL") {
    adminPort = testsupport::FreeLoopbackPort();
    do userPort = testsupport::FreeLoopbackPort();
    while (userPort == adminPort);
    return json::object{
        {"callback", {{"key", kCallbackKey}, {"path", callbackUrl}, {"clienttimeout", "10s"}}},
        {"chain",
         {{"chainid", 31337},
          {"gastoken", "ETH"},
          {"usdt_contract_address", S().usdt.Hex()},
          {"weth_contract_address", S().weth.Hex()}}},
        {"mainwallet",
         {{"address", testsupport::kDevAddresses[0]}, {"privatekey", testsupport::kDevKeys[0]}}},
        {"checkoutwallet",
         {{"address", testsupport::kDevAddresses[1]}, {"privatekey", testsupport::kDevKeys[1]}}},
        {"db",
         {{"network", dbs.network},
          {"path", dbs.path},
          {"account", dbs.account},
          {"password", dbs.password},
          {"schema", dbs.schema}}},
        {"logger", {{"level", level}}},
        {"server",
         {{"mode", mode},
          {"user_api_port", std::to_string(userPort)},
          {"admin_api_port", std::to_string(adminPort)}}},
    };
  }

  // The endpoint and contract rows the process assembles itself from.
  static void Seed(db::DBManager& m, const std::vector<std::string>& urls, size_t contracts = 1,
                   uint64_t syncedBlock = 0) {
    for (const auto& u : urls)
      ASSERT_FALSE(m.CreateEthEndpoint({.URL = u, .Status = "ok", .Alive = true}));
    for (size_t i = 0; i < contracts; ++i) {
      // Only the first contract is the real one; the others exist only as rows.
      std::string address = i == 0 ? S().bank.Hex() : "0x" + std::string(39, '0') + char('1' + i);
      ASSERT_FALSE(m.CreateContract({.Address = address,
                                     .ServiceName = "svc" + std::to_string(i),
                                     .Status = "ok",
                                     .SyncedBlockNumber =
                                         db::BigInt(syncedBlock ? syncedBlock : S().bankBlock)}));
    }
  }

  static std::set<std::string> StoredHashes(sql::Pool& pool) {
    std::set<std::string> out;
    auto rows = pool.Query("SELECT Txhash FROM depositions");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (auto& r : *rows) out.insert(r.String(0));
    return out;
  }

  static int64_t Count(sql::Pool& pool, const std::string& hash) {
    sql::Value args[] = {std::string_view(hash)};
    auto r = pool.First("SELECT COUNT(*) FROM depositions WHERE Txhash = ?", args);
    return r ? r->Int(0) : -1;
  }

  uint16_t adminPort = 0, userPort = 0;

 private:
  static ChainStack* stack_;
};

ChainStack* Recording::stack_ = nullptr;

bool EventuallyTrue(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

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
  auto key = [&] {
    for (;;) {
      auto r = nettest::Do(adminPort, "GET", "/api/admin/secret");
      if (r.status != 200) return r;
      if (!r.body.empty()) return r;
    }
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
  p.WriteConfig(Config("release", url, database.Settings()));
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
  PrivateServer server;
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

  ASSERT_TRUE(receiver.WaitFor(
      [&](const auto& got) {
        std::set<std::string> orders;
        for (const auto& cb : got)
          orders.insert(std::string(json::parse(cb.body).as_object().at("order_id").as_string()));
        return orders.size() == hashes.size();
      },
      90s))
      << p.Stdout();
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

// An interrupt while a slow application server holds a backlog, then a restart: every deposit
// ends up stored exactly once.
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
  EXPECT_LT(StoredHashes(database.Pool()).size(), hashes.size()) << "no backlog was left";

  receiver.SetDelay(0ms);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(EventuallyTrue(
      [&] { return StoredHashes(database.Pool()).size() == hashes.size(); }, 40s))
      << p.Stdout();
  for (const auto& h : hashes) EXPECT_EQ(Count(database.Pool(), h), 1) << h;
}

}  // namespace
