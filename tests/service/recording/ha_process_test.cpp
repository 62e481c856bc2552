// Two coffer instances on a three-node Galera cluster, one active and one standing by, with
// deposits flowing while the active one is killed, loses its database node, or is cut off from
// the database for longer than its lease, and while a withdrawal it sent is in flight. Each
// time every deposit is stored exactly once and called back at least once, and no outgoing
// transaction is sent twice.
#include "processFixture.hpp"
#include "support/galeraCluster.hpp"

#include <mutex>
#include <optional>
#include <thread>

#ifndef GALERA_CLUSTER_SCRIPT
#error "GALERA_CLUSTER_SCRIPT must name tests/db/galera_cluster.sh"
#endif

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "ha-cluster-pw";
testsupport::GaleraCluster* cluster = nullptr;

// One instance: its process and its ports.
struct Instance {
  std::string name;
  testsupport::CofferProcess proc{COFFER_BINARY};
  uint16_t admin = 0, user = 0;
  json::object config;

  // Starts the process and waits until its output shows text and its admin server answers.
  // One whose port another test's process took meanwhile (ports are picked free before the
  // start) is started again on other ports.
  bool StartUntil(const std::string& text, std::chrono::milliseconds limit) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      proc.Start();
      if (Await(text, limit) && EventuallyTrue([&] { return Health().status != 0; }, 10s))
        return true;
      if (proc.Stderr().find("ERROR:failed to init the") == std::string::npos) return false;
      proc.Kill();
      admin = testsupport::FreeListenPort();
      user = testsupport::FreeListenPort();
      auto& server = config["server"].as_object();
      server["admin_api_port"] = std::to_string(admin);
      server["user_api_port"] = std::to_string(user);
      proc.WriteConfig(config);
    }
    return false;
  }

  // Waits until its output shows text; the time it was seen.
  std::optional<Clock::time_point> Await(const std::string& text, std::chrono::milliseconds limit) {
    if (!proc.WaitForOutput(text, limit)) return std::nullopt;
    return Clock::now();
  }
  nettest::Reply Health() const { return nettest::Do(admin, "GET", "/healthz"); }
};

// Deposits sent one after another from a thread of its own until stopped.
class DepositLoad {
 public:
  DepositLoad(chainfixture::Chain& chain, Address bank, std::string prefix)
      : thread_([this, &chain, bank, prefix = std::move(prefix)] {
          for (int i = 0; !stop_; ++i) {
            auto hash = chain.DepositNative(bank, 1, prefix + std::to_string(i), 1000 + uint64_t(i))
                            .txHash.Hex();
            {
              std::lock_guard g(mu_);
              hashes_.push_back(hash);
            }
            std::this_thread::sleep_for(100ms);  // a steady stream, not a flood of processes
          }
        }) {}
  ~DepositLoad() { Stop(); }
  // Stops after the deposit being sent; every hash sent.
  std::vector<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(mu_);
    return hashes_;
  }
  size_t Sent() {
    std::lock_guard g(mu_);
    return hashes_.size();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> hashes_;
  std::thread thread_;
};

class Failover : public Recording {
 protected:
  void SetUp() override {
    if (!cluster->Up()) GTEST_SKIP() << "no Galera cluster (galera-4 not installed?)";
    static int n = 0;
    schema_ = "coffer_ha_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    auto admin = sql::Pool::Open(On(All()));
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_FALSE((*admin)->ExecText("CREATE DATABASE " + schema_ + " CHARACTER SET utf8mb4"));
    (*admin)->Close();
    auto m = db::New(SettingsOn(All()));
    ASSERT_TRUE(m) << m.error().Text();
    Seed(**m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    (*m)->Close();
    auto check = sql::Pool::Open(On(All(), schema_));
    ASSERT_TRUE(check);
    check_ = *check;
  }
  void TearDown() override {
    if (check_) check_->Close();
  }

  static std::string All() {
    return cluster->Node(0) + "," + cluster->Node(1) + "," + cluster->Node(2);
  }
  static sql::Options On(const std::string& address, std::string schema = {}) {
    return sql::Options{.network = "tcp",
                        .address = address,
                        .user = "coffer",
                        .password = kPassword,
                        .database = std::move(schema)};
  }
  db::Settings SettingsOn(const std::string& addresses) const {
    return db::Settings{.network = "tcp",
                        .path = addresses,
                        .account = "coffer",
                        .password = kPassword,
                        .schema = schema_,
                        .mainWallet = std::string(testsupport::kDevAddresses[0])};
  }

  // An instance named name on the database addresses, with a lease of lease ("": the default).
  void Configure(Instance& in, const std::string& name, const std::string& addresses,
                 const std::string& callbackUrl, const std::string& lease) {
    in.name = name;
    auto cfg = Config("release", callbackUrl, SettingsOn(addresses));
    in.admin = adminPort;
    in.user = userPort;
    json::object ha{{"enabled", true}, {"instance", name}};
    if (!lease.empty()) ha["lease"] = lease;
    cfg["ha"] = ha;
    cfg["callback"].as_object()["redelivery_pauses"] = "1s";
    cfg["ledger"] = json::object{{"reconcile_interval", "2s"}};
    in.proc.WriteConfig(cfg);
    in.config = std::move(cfg);
  }

  // Starts a as the active instance and b as its standby, and checks what each answers.
  void StartPair(Instance& a, Instance& b) {
    ASSERT_TRUE(a.StartUntil("ha: " + a.name + " took the lease", 60s)) << a.proc.Stderr();
    ASSERT_TRUE(a.Await("ERC20 service OK!", 60s)) << a.proc.Stdout();
    ASSERT_TRUE(b.StartUntil("ha: standby " + b.name + ": the lease is held by " + a.name, 60s))
        << b.proc.Stderr();
    ASSERT_TRUE(EventuallyTrue([&] { return b.Health().status == 200; }, 10s));
    auto standby = json::parse(b.Health().body).as_object();
    EXPECT_EQ(standby.at("status").as_string(), "standby");
    EXPECT_EQ(standby.at("lease_holder").as_string(), a.name);
    const auto refused = nettest::Do(b.user, "POST", "/api/user/recharge", R"({"Txhash":"0x1"})");
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("this instance is a standby"));
    EXPECT_EQ(nettest::Do(b.admin, "GET", "/api/admin/secret").status, 503);
    ASSERT_TRUE(EventuallyTrue([&] { return a.Health().status != 0; }, 10s));
    auto active = json::parse(a.Health().body).as_object();
    EXPECT_EQ(active.at("role").as_string(), "active");
    EXPECT_EQ(active.at("term").as_int64(), 1);
  }

  // Every deposit stored exactly once and called back at least once.
  void ExpectEachStoredOnceAndCalledBack(const std::vector<std::string>& hashes,
                                         testsupport::CallbackReceiver& receiver,
                                         const Instance& active) {
    ASSERT_FALSE(hashes.empty());
    ASSERT_TRUE(EventuallyTrue(
        [&] {
          return std::all_of(hashes.begin(), hashes.end(),
                             [&](const std::string& h) { return Count(*check_, h) >= 1; });
        },
        90s))
        << active.proc.Stdout();
    for (const auto& h : hashes) EXPECT_EQ(Count(*check_, h), 1) << h;
    EXPECT_TRUE(receiver.WaitForOrders(hashes, 60s)) << active.proc.Stdout();
  }

  std::string schema_;
  std::shared_ptr<sql::Pool> check_;
};

// The active instance killed outright under deposit load: the standby takes the lease within
// the default bound, carries on from the stored progress, and the killed one comes back as a
// standby, which takes over at once when the active one stops in order.
TEST_F(Failover, ActiveKilledUnderLoadIsTakenOverWithinTheBound) {
  testsupport::CallbackReceiver receiver;
  Instance a, b;
  Configure(a, "a", All(), receiver.Url(), "");
  Configure(b, "b", cluster->Node(1) + "," + cluster->Node(2) + "," + cluster->Node(0),
            receiver.Url(), "");
  StartPair(a, b);
  DepositLoad load(S().chain, S().bank, "kill-");
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 5; }, 60s));
  a.proc.Kill();
  const auto killed = Clock::now();
  auto took = b.Await("ha: b took the lease, term 2 (held before by a)", 30s);
  ASSERT_TRUE(took) << b.proc.Stdout();
  EXPECT_LE(*took - killed, 15s);
  std::printf("b took the lease %lld ms after a was killed\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*took - killed).count()));
  ASSERT_TRUE(b.Await("ERC20 service OK!", 60s)) << b.proc.Stdout();
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 12; }, 60s));
  const auto hashes = load.Stop();
  ExpectEachStoredOnceAndCalledBack(hashes, receiver, b);

  ASSERT_TRUE(a.StartUntil("ha: standby a: the lease is held by b, term 2", 60s))
      << a.proc.Stderr();
  auto health = json::parse(b.Health().body).as_object();
  EXPECT_EQ(health.at("role").as_string(), "active");
  EXPECT_EQ(health.at("term").as_int64(), 2);
  const auto metrics = nettest::Do(a.admin, "GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("coffer_ha_active{instance=\"a\"} 0"));
  EXPECT_THAT(metrics, HasSubstr("coffer_ha_term 2"));

  // An orderly stop gives the lease up once the writers have stopped: taken at the next look,
  // not a lease later.
  b.proc.Interrupt();
  EXPECT_EQ(b.proc.Wait(60s), 0);
  const auto stopped = Clock::now();
  EXPECT_THAT(b.proc.Stderr(), HasSubstr("ha: b gave the lease of term 2 up"));
  auto back = a.Await("ha: a took the lease, term 3 (held before by nobody)", 30s);
  ASSERT_TRUE(back) << a.proc.Stderr();
  EXPECT_LT(*back - stopped, 5s);
}

// The Galera node the active instance writes to is killed, then restarted and rejoined, while
// deposits flow.
TEST_F(Failover, TheActivesDatabaseNodeKilledAndRejoined) {
  testsupport::CallbackReceiver receiver;
  Instance a, b;
  Configure(a, "a", All(), receiver.Url(), "5s");
  Configure(b, "b", cluster->Node(1) + "," + cluster->Node(2) + "," + cluster->Node(0),
            receiver.Url(), "5s");
  StartPair(a, b);
  DepositLoad load(S().chain, S().bank, "node-");
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 4; }, 60s));
  ASSERT_TRUE(cluster->Kill(0));
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 10; }, 60s));
  ASSERT_TRUE(cluster->Restart(0));
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 14; }, 60s));
  const auto hashes = load.Stop();
  // Whichever holds the lease now (a carries on at node 2 unless its renewals stalled longer
  // than the lease while the cluster dropped the dead node).
  const Instance& active = a.proc.Running() ? a : b;
  ExpectEachStoredOnceAndCalledBack(hashes, receiver, active);
}

// The network between the active instance and the database is cut for longer than the lease:
// the old active stops (its process ends) before the standby takes over.
TEST_F(Failover, CutFromTheDatabaseTheActiveStopsBeforeTheStandbyTakesOver) {
  testsupport::CallbackReceiver receiver;
  testsupport::TcpProxy relay(cluster->Port(0));
  Instance a, b;
  Configure(a, "a", "127.0.0.1:" + std::to_string(relay.Port()), receiver.Url(), "5s");
  Configure(b, "b", cluster->Node(1) + "," + cluster->Node(2), receiver.Url(), "5s");
  StartPair(a, b);
  DepositLoad load(S().chain, S().bank, "cut-");
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 4; }, 60s));
  relay.Cut();
  std::optional<Clock::time_point> aEnded, bTook;
  int status = -1;
  const auto end = Clock::now() + 40s;
  while (Clock::now() < end && !(aEnded && bTook)) {
    if (!aEnded) {
      status = a.proc.Wait(0ms);
      if (status != -1) aEnded = Clock::now();
    }
    if (!bTook && (b.proc.Stdout() + b.proc.Stderr()).find("ha: b took the lease, term 2") !=
                      std::string::npos)
      bTook = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  relay.Restore();
  ASSERT_TRUE(aEnded) << a.proc.Stdout();
  ASSERT_TRUE(bTook) << b.proc.Stderr();
  EXPECT_LT(*aEnded, *bTook);
  EXPECT_EQ(status, 75);
  EXPECT_THAT(a.proc.Stdout() + a.proc.Stderr(),
              HasSubstr("ha: lost the lease of term 1: no renewal of the lease of term 1 "
                        "succeeded in time; every writer stops: the process ends"));
  ASSERT_TRUE(b.Await("ERC20 service OK!", 60s)) << b.proc.Stdout();
  ASSERT_TRUE(EventuallyTrue([&] { return load.Sent() >= 10; }, 60s));
  const auto hashes = load.Stop();
  ExpectEachStoredOnceAndCalledBack(hashes, receiver, b);
}

// A withdrawal sent and not yet mined when the active instance dies: the new active finds it in
// the ledger, settles it once it is mined, and never sends it again.
TEST_F(Failover, AWithdrawalInFlightWhenTheActiveDiesIsRecordedOnceAndNeverSentAgain) {
  testsupport::CallbackReceiver receiver;
  Instance a, b;
  Configure(a, "a", All(), receiver.Url(), "5s");
  Configure(b, "b", cluster->Node(1) + "," + cluster->Node(2), receiver.Url(), "5s");
  StartPair(a, b);
  std::vector<std::string> hashes;
  hashes.reserve(3);
  for (int i = 0; i < 3; ++i)
    hashes.push_back(
        S().chain.DepositNative(S().bank, 1, "fund-" + std::to_string(i), 5000).txHash.Hex());
  ExpectEachStoredOnceAndCalledBack(hashes, receiver, a);

  const std::string main(testsupport::kDevAddresses[0]);
  const std::string checkout(testsupport::kDevAddresses[1]);
  auto nonceOf = [&] { return std::stoull(S().chain.Cast({"nonce", main})); };
  auto balanceOf = [&](const std::string& who) {
    return *eth::BigIntFromDecimal(S().chain.Cast({"balance", who}));
  };
  const uint64_t nonceBefore = nonceOf();
  const auto checkoutBefore = balanceOf(checkout);

  S().chain.Cast({"rpc", "evm_setAutomine", "false"});
  // Mining comes back on whatever fails below: the suite's chain is shared.
  struct AutomineBack {
    ~AutomineBack() { S().chain.Cast({"rpc", "evm_setAutomine", "true"}); }
  } automineBack;
  auto key = nettest::Do(a.admin, "GET", "/api/admin/secret");
  ASSERT_EQ(key.status, 200) << key.body;
  const json::object body{{"ServiceName", "svc0"},
                          {"Amount", "1234"},
                          {"Key", key.body},
                          {"Value", IndependentMD5(key.body + kCallbackKey)}};
  std::thread request([&] {
    (void)nettest::Do(a.admin, "POST", "/api/admin/withdraw/native", json::serialize(body));
  });
  const bool sent = EventuallyTrue(
      [&] {
        auto status = json::parse(S().chain.Cast({"rpc", "txpool_status"})).as_object();
        return std::string(status.at("pending").as_string()) != "0x0";
      },
      30s);
  a.proc.Kill();
  request.join();
  ASSERT_TRUE(sent) << a.proc.Stdout();
  ASSERT_TRUE(b.Await("ha: b took the lease, term 2", 30s)) << b.proc.Stdout();
  ASSERT_TRUE(b.Await("ERC20 service OK!", 60s)) << b.proc.Stdout();
  S().chain.Cast({"rpc", "evm_setAutomine", "true"});
  S().chain.Cast({"rpc", "evm_mine"});

  auto ledger = [&](const std::string& what) {
    auto r = check_->First("SELECT " + what +
                           " FROM outgoing_transactions WHERE Kind = 'withdraw_native'");
    return r ? r->String(0) : std::string("?");
  };
  ASSERT_TRUE(EventuallyTrue([&] { return ledger("Status") == "ok"; }, 60s))
      << ledger("Status") << "\n"
      << b.proc.Stdout();
  EXPECT_EQ(ledger("COUNT(*)"), "1");
  EXPECT_EQ(nonceOf(), nonceBefore + 1);
  EXPECT_EQ(balanceOf(checkout) - checkoutBefore, 1234);
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        auto r = check_->First("SELECT COUNT(*) FROM withdrawals");
        return r && r->Int(0) == 1;
      },
      30s));
  // A while later, still one.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(nonceOf(), nonceBefore + 1);
  EXPECT_EQ(ledger("COUNT(*)"), "1");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cluster = new testsupport::GaleraCluster(GALERA_CLUSTER_SCRIPT, kPassword);
  ::testing::AddGlobalTestEnvironment(cluster);  // owned by gtest
  return RUN_ALL_TESTS();
}
