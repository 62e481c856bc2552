// Callbacks reach the application server even when it is down for a while, the process is
// killed between recording and delivery, or it answers with errors; deposits are recorded only
// at the configured confirmation depth.
#include "processFixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

class Delivery : public Recording {
 protected:
  static int64_t Undelivered(sql::Pool& pool) {
    auto r = pool.First("SELECT COUNT(*) FROM depositions WHERE CallbackDelivered = 0");
    return r ? r->Int(0) : -1;
  }

  json::object DeliveryConfig(const std::string& callbackUrl, const db::Settings& dbs,
                              const std::string& pauses) {
    auto cfg = Config("release", callbackUrl, dbs);
    cfg["callback"].as_object()["redelivery_pauses"] = pauses;
    return cfg;
  }
};

// The application server is down for two minutes while deposits arrive; once it is back,
// every deposit is delivered, none lost, and recording never waited for it.
TEST_F(Delivery, DownApplicationGetsEveryDepositOnceItIsBack) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  // Given up for two minutes and taken again: a port outgoing connections never land on.
  const uint16_t port = static_cast<uint16_t>(testsupport::FreeListenPort());
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(DeliveryConfig("http://127.0.0.1:" + std::to_string(port) + "/cb",
                               database.Settings(), "2s,5s,10s"));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const auto downSince = std::chrono::steady_clock::now();
  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    hashes.push_back(
        S().chain
            .DepositNative(S().bank, 1, "down-" + std::to_string(i), 10 + static_cast<uint64_t>(i))
            .txHash.Hex());
    std::this_thread::sleep_for(5s);
  }
  // Recorded at once, though nobody answers.
  ASSERT_TRUE(EventuallyTrue([&] { return StoredHashes(database.Pool()).size() == 6; }, 15s));
  EXPECT_EQ(Undelivered(database.Pool()), 6);
  std::this_thread::sleep_until(downSince + 120s);

  testsupport::CallbackReceiver receiver(port);
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s)) << p.Stdout();
  for (const auto& cb : receiver.Got()) EXPECT_TRUE(SignatureValid(cb.body));
  ASSERT_TRUE(EventuallyTrue([&] { return Undelivered(database.Pool()) == 0; }, 10s));
  EXPECT_THAT(p.Stdout(), HasSubstr("ERROR:In onTxGetCallback:"));
}

// Killed outright after recording and before delivery: the restarted process delivers.
TEST_F(Delivery, KilledBetweenRecordingAndDeliveryDeliversAfterRestart) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  receiver.SetDelay(10s);  // every exchange is still in flight when the process dies
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = DeliveryConfig(receiver.Url(), database.Settings(), "1h");
  cfg["callback"].as_object()["delivery_workers"] = 2;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  std::vector<std::string> hashes;
  hashes.reserve(4);
  for (int i = 0; i < 4; ++i)
    hashes.push_back(
        S().chain
            .DepositNative(S().bank, 1, "kill-" + std::to_string(i), 20 + static_cast<uint64_t>(i))
            .txHash.Hex());
  // A bound for a loaded machine (the suites run two at a time beside a browser and a cluster).
  ASSERT_TRUE(EventuallyTrue([&] { return StoredHashes(database.Pool()).size() == 4; }, 60s))
      << p.Stdout();
  p.Kill();
  EXPECT_EQ(Undelivered(database.Pool()), 4);

  receiver.SetDelay(0ms);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  EXPECT_THAT(p.Stdout(), HasSubstr("WARN: 4 deposit callbacks not delivered yet, 0 given up"));
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s));
  ASSERT_TRUE(EventuallyTrue([&] { return Undelivered(database.Pool()) == 0; }, 10s));
}

// An orderly stop (SIGINT) while a callback is in flight: the stop waits a few seconds for the
// answer before it closes the database, and an answer within that time is marked, so the
// restart does not send the callback again. An answer later than that comes after the
// database closed: the callback is left due and sent once more after the restart (the
// at-least-once case integrators dedupe by order id).
TEST_F(Delivery, AnAnswerDuringAnOrderlyStopIsMarkedDelivered) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    std::chrono::milliseconds answerAfter;
    bool marked;
  };
  const Case cases[] = {{"answered within the stop's grace", 2s, true},
                        {"answered after the database closed", 9s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    testsupport::CallbackReceiver receiver;
    receiver.SetDelay(c.answerAfter);
    testsupport::CofferProcess p(COFFER_BINARY);
    // No redelivery within a run: only the restart could send it again.
    p.WriteConfig(DeliveryConfig(receiver.Url(), database.Settings(), "1h"));
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    const std::string hash = S().chain.DepositNative(S().bank, 1, "stopping", 40).txHash.Hex();
    ASSERT_TRUE(receiver.WaitForArrivals(1, 30s)) << p.Stdout();
    p.Interrupt();
    EXPECT_EQ(p.Wait(20s), 0);
    ASSERT_EQ(receiver.CountOrder(hash), 1u) << "the answer was not waited for";
    EXPECT_EQ(Undelivered(database.Pool()), c.marked ? 0 : 1) << p.Stdout() << p.Stderr();
    EXPECT_EQ(p.Stderr().find("WARN: callbacks still in flight at the stop") == std::string::npos,
              c.marked)
        << p.Stderr();

    receiver.SetDelay(0ms);
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    if (c.marked) {
      EXPECT_THAT(p.Stdout(), Not(HasSubstr("deposit callbacks not delivered yet")));
      // The table is looked at once a second: long enough for a due callback to be sent.
      std::this_thread::sleep_for(4s);
      EXPECT_EQ(receiver.CountOrder(hash), 1u);
    } else {
      EXPECT_THAT(p.Stdout(), HasSubstr("WARN: 1 deposit callbacks not delivered yet, 0 given up"));
      EXPECT_TRUE(EventuallyTrue([&] { return receiver.CountOrder(hash) == 2; }, 30s));
      EXPECT_TRUE(EventuallyTrue([&] { return Undelivered(database.Pool()) == 0; }, 10s));
    }
  }
}

// Which answers deliver a callback: a server error, a time-out or a throttle never does (an
// application restarting behind its proxy answers 502/503), any other status does unless the
// setting asks for a success status. An undelivered callback is sent again until one delivers.
TEST_F(Delivery, ServerErrorsAreSentAgainUntilAnAnswerDelivers) {
  REQUIRE_TEST_DB();
  struct Case {
    std::string name;
    std::vector<int> firstAnswers;  // then 200
    bool requireSuccess;
    size_t attempts;  // callbacks until delivered
  };
  const std::vector<Case> cases = {
      {"503 twice, then 200", {503, 503}, false, 3},
      {"502, 429, 408, then 200", {502, 429, 408}, false, 4},
      {"404 is an answer", {404}, false, 1},
      {"404 with a success status required", {404, 404}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    testsupport::CallbackReceiver receiver;
    receiver.AnswerFirst(c.firstAnswers);
    testsupport::CofferProcess p(COFFER_BINARY);
    auto cfg = DeliveryConfig(receiver.Url(), database.Settings(), "1s");
    cfg["callback"].as_object()["require_success_status"] = c.requireSuccess;
    p.WriteConfig(cfg);
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
    const std::string hash = S().chain.DepositNative(S().bank, 1, "status", 30).txHash.Hex();
    ASSERT_TRUE(EventuallyTrue([&] { return receiver.CountOrder(hash) >= c.attempts; }, 30s))
        << p.Stdout() << p.Stacks();
    ASSERT_TRUE(EventuallyTrue([&] { return Undelivered(database.Pool()) == 0; }, 10s));
    // Delivered: never sent again.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(receiver.CountOrder(hash), c.attempts);
  }
}

// The verifiers integrators copy from docs/callbacks accept the callbacks a running service
// posts, a user id with spaces, "&" and UTF-8 beyond ASCII and a callback key with them
// included, and refuse each one changed or checked with another key.
TEST_F(Delivery, DocumentedVerifiersCheckRealCallbacks) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  const std::string key = "a callback key & = with spaces and ünïcødé";
  auto cfg = DeliveryConfig(receiver.Url(), database.Settings(), "1s");
  cfg["callback"].as_object()["key"] = key;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  const std::set<std::string> users = {"Zoë & Jürgen 王 🙂", "a~b!c*d'e(f)g+h=i%j/k?l#m"};
  const std::vector<std::string> hashes = {
      S().chain.DepositNative(S().bank, 1, *users.begin(), 50).txHash.Hex(),
      S().chain.DepositToken(S().bank, S().usdt, "USDT", 1, *users.rbegin(), 7).txHash.Hex()};
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s)) << p.Stdout();

  json::array cases;
  std::set<std::string> called;
  for (const auto& cb : receiver.Got()) {
    auto o = json::parse(cb.body).as_object();
    called.insert(std::string(o.at("user_account").as_string()));
    auto tampered = o;
    tampered["amount"] = std::string(o.at("amount").as_string()) + "0";
    const std::string name(o.at("order_id").as_string());
    cases.push_back(
        {{"name", name + " as posted"}, {"key", key}, {"body", cb.body}, {"valid", true}});
    cases.push_back({{"name", name + ", another key"},
                     {"key", key + "x"},
                     {"body", cb.body},
                     {"valid", false}});
    cases.push_back({{"name", name + ", amount changed"},
                     {"key", key},
                     {"body", json::serialize(tampered)},
                     {"valid", false}});
  }
  EXPECT_EQ(called, users);
  const auto file = p.Dir() / "callbacks.json";
  std::ofstream(file, std::ios::binary) << json::serialize(json::object{{"vectors", cases}});
  const auto out = p.Dir() / "verifiers.txt";
  const std::string command = "python3 " COFFER_SOURCE_DIR "/tests/docs/callback_snippets.py " +
                              file.string() + " " CALLBACK_SNIPPETS_WORK_DIR " >" + out.string() +
                              " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << testsupport::ReadWhole(out);
  std::cout << testsupport::ReadWhole(out);
}

// With a confirmation depth a deposit is recorded only under enough blocks; one whose block is
// taken back first is never recorded. Without one, a deposit is recorded at inclusion.
TEST_F(Delivery, ConfirmationDepthWithAReorganisation) {
  REQUIRE_TEST_DB();
  for (int depth : {0, 3}) {
    SCOPED_TRACE("confirmations " + std::to_string(depth));
    testdb::TestDatabase database;
    auto m = database.Manager();
    ASSERT_TRUE(m);
    Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
    testsupport::CallbackReceiver receiver;
    testsupport::CofferProcess p(COFFER_BINARY);
    auto cfg = DeliveryConfig(receiver.Url(), database.Settings(), "1s");
    cfg["chain"].as_object()["confirmations"] = depth;
    p.WriteConfig(cfg);
    p.Start();
    ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

    // A deposit, then its block taken back before it has `depth` blocks on top.
    const std::string snapshot = S().chain.Cast({"rpc", "evm_snapshot"});
    const std::string dropped = S().chain.DepositNative(S().bank, 1, "dropped", 40).txHash.Hex();
    std::this_thread::sleep_for(1s);
    S().chain.Cast({"rpc", "evm_revert", json::parse(snapshot).as_string().c_str()});
    // A deposit that stays, buried under enough blocks.
    const std::string kept = S().chain.DepositNative(S().bank, 1, "kept", 41).txHash.Hex();
    S().chain.Cast({"rpc", "anvil_mine", "0x5"});
    ASSERT_TRUE(receiver.WaitForOrders({kept}, 30s)) << p.Stdout() << p.Stacks();
    std::this_thread::sleep_for(12s);  // a block scan over the reorganised range
    const auto stored = StoredHashes(database.Pool());
    EXPECT_EQ(stored.count(kept), 1u);
    if (depth == 0) {
      // Recorded at inclusion: the live log was taken before its block went away.
      EXPECT_EQ(stored.count(dropped), 1u);
    } else {
      EXPECT_EQ(stored.count(dropped), 0u);
      EXPECT_EQ(receiver.CountOrder(dropped), 0u);
    }
  }
}

}  // namespace
