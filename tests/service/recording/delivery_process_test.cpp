// Callbacks reach the application server even when it is down for a while, the process is
// killed between recording and delivery, or it answers with errors; deposits are recorded only
// at the configured confirmation depth.
#include "processFixture.hpp"
#include "support/md5.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <tuple>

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

// Header names in lower case, as a set.
std::set<std::string> HeaderNames(const testsupport::CallbackReceiver::Callback& cb) {
  std::set<std::string> out;
  for (auto [name, value] : cb.headers) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(name);
  }
  return out;
}

// Runs the documented verifiers and the reference library on the cases; "" when all agree.
std::string CheckedByVerifiers(const testsupport::CofferProcess& p, const json::object& cases) {
  const auto file = p.Dir() / "callbacks.json";
  std::ofstream(file, std::ios::binary) << json::serialize(cases);
  const auto out = p.Dir() / "verifiers.txt";
  const std::string command = "python3 " COFFER_SOURCE_DIR "/tests/docs/callback_snippets.py " +
                              file.string() + " " CALLBACK_SNIPPETS_WORK_DIR " >" + out.string() +
                              " 2>&1";
  const int rc = std::system(command.c_str());
  std::cout << testsupport::ReadWhole(out);
  return rc == 0 ? "" : testsupport::ReadWhole(out);
}

// Without webhook secrets a callback is what it has always been: the same headers (curl's own
// and Content-Type) and, byte for byte, the same body.
TEST_F(Delivery, WithoutWebhookSecretsTheCallbackIsUnchanged) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  p.WriteConfig(DeliveryConfig(receiver.Url(), database.Settings(), "1s"));
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(p.Dir() / "Webhook.dat"));
  const std::string hash = S().chain.DepositNative(S().bank, 1, "plain-user-01", 50).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({hash}, 30s)) << p.Stdout();
  const auto cb = receiver.Got().front();
  EXPECT_EQ(HeaderNames(cb),
            (std::set<std::string>{"host", "accept", "content-type", "content-length"}));
  EXPECT_EQ(cb.Header("Content-Type"), "application/json");
  EXPECT_EQ(cb.Header("Accept"), "*/*");
  const std::string bank = S().bank.Hex();
  const std::string from(testsupport::kDevAddresses[1]);
  const std::string signature = testsupport::IndependentMD5(
      "amount=50&cointype=ETH&contract=" + bank + "&from_address=" + from + "&order_id=" + hash +
      "&status=1&user_account=plain-user-01&key=" + kCallbackKey);
  EXPECT_EQ(cb.body, R"({"amount":"50","cointype":"ETH","contract":")" + bank +
                         R"(","from_address":")" + from + R"(","key":")" + signature +
                         R"(","order_id":")" + hash +
                         R"(","status":"1","user_account":"plain-user-01"})");
}

// With two webhook secrets (a rotation) every callback carries both signatures, each verified by
// the reference library and by the documented verifiers, with the id of its deposit on every
// attempt; a body changed by one byte, another secret and a timestamp outside five minutes are
// refused. The secrets are sealed, not left in config.json. Once the old secret is taken out, a
// restart signs with the new one alone and the old one verifies nothing.
TEST_F(Delivery, WebhookSignaturesVerifyInTheReferenceLibraryThroughARotation) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  const std::string newSecret = "whsec_qlTe+eC7EcHrv8l6nuY6+elcT98dAysd3MDyFmH3SGU=";
  const std::string oldSecret = "whsec_ptlvoF+yQ6EwgqIRlevRJvxC8vFYz14A";
  const std::string otherSecret = "whsec_4lrDhF+MvhKAGi36WonUxV3EeQDztu3Jqe5ZDzwrkxI=";
  testsupport::CallbackReceiver receiver;
  // The first attempt is refused, so one deposit is posted twice.
  receiver.AnswerFirst({503});
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = DeliveryConfig(receiver.Url(), database.Settings(), "1s");
  cfg["callback"].as_object()["webhook_secrets"] = newSecret + " " + oldSecret;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  const auto written = json::parse(p.File("config.json")).as_object();
  EXPECT_EQ(written.at("callback").as_object().at("webhook_secrets"), "");
  EXPECT_TRUE(std::filesystem::exists(p.Dir() / "Webhook.dat"));
  for (const auto& secret : {newSecret, oldSecret})
    EXPECT_THAT(p.File("Webhook.dat") + p.File("config.json") + p.Stdout(),
                Not(HasSubstr(secret.substr(6))));

  const std::vector<std::string> hashes = {
      S().chain.DepositNative(S().bank, 1, "Zoë & Jürgen 王 🙂", 50).txHash.Hex(),
      S().chain.DepositToken(S().bank, S().usdt, "USDT", 1, "a~b!c*d'e(f)g+h=i%j/k?l#m", 7)
          .txHash.Hex()};
  ASSERT_TRUE(receiver.WaitFor([](const auto& got) { return got.size() >= 3; }, 30s)) << p.Stdout();
  ASSERT_TRUE(receiver.WaitForOrders(hashes, 30s)) << p.Stdout();

  json::array md5Cases, cases;
  std::map<std::string, std::set<std::string>> idsOfOrder;
  auto addCases = [&](const testsupport::CallbackReceiver::Callback& cb, bool rotating) {
    const auto o = json::parse(cb.body).as_object();
    const std::string order(o.at("order_id").as_string());
    EXPECT_EQ(HeaderNames(cb),
              (std::set<std::string>{"host", "accept", "content-type", "content-length",
                                     "webhook-id", "webhook-timestamp", "webhook-signature"}));
    idsOfOrder[order].insert(cb.Header("webhook-id"));
    const std::string signatures = cb.Header("webhook-signature");
    EXPECT_EQ(std::count(signatures.begin(), signatures.end(), ' '), rotating ? 1 : 0)
        << signatures;
    const int64_t stamp = std::stoll(cb.Header("webhook-timestamp"));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(std::llabs(now - stamp), 120) << "the attempt's own time";
    json::object headers;
    for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"})
      headers[name] = cb.Header(name);
    std::string oneByte = cb.body;
    const auto amountAt = oneByte.find(R"("amount":")") + 10;
    oneByte[amountAt] = oneByte[amountAt] == '9' ? '8' : static_cast<char>(oneByte[amountAt] + 1);
    auto add = [&](const std::string& what, const std::string& secret, const std::string& body,
                   int64_t at, bool valid) {
      cases.push_back({{"name", order + ": " + what},
                       {"secret", secret},
                       {"body", body},
                       {"headers", headers},
                       {"now", at},
                       {"valid", valid}});
    };
    add("as posted, the new secret", newSecret, cb.body, now, true);
    add("as posted, the old secret", oldSecret, cb.body, now, rotating);
    add("another secret", otherSecret, cb.body, now, false);
    add("body changed by one byte", newSecret, oneByte, now, false);
    add("checked five minutes and one second later", newSecret, cb.body, stamp + 301, false);
    add("checked five minutes and one second earlier", newSecret, cb.body, stamp - 301, false);
    // The body's own signature is as it was.
    md5Cases.push_back({{"name", order + " as posted"},
                        {"key", kCallbackKey},
                        {"body", cb.body},
                        {"valid", true}});
  };
  for (const auto& cb : receiver.Got()) addCases(cb, true);
  // Every attempt of a deposit, the refused one and the one after it, has the deposit's id.
  ASSERT_EQ(idsOfOrder.size(), 2u);
  for (const auto& [order, ids] : idsOfOrder)
    EXPECT_EQ(ids, std::set<std::string>{"deposit_" + order}) << order;

  // The rotation ends: the new secret alone, a restart, a deposit signed by it only.
  p.Interrupt();
  ASSERT_GE(p.Wait(60s), 0);
  cfg["callback"].as_object()["webhook_secrets"] = newSecret;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  const size_t before = receiver.Got().size();
  const std::string last =
      S().chain.DepositNative(S().bank, 1, "after the rotation", 9).txHash.Hex();
  ASSERT_TRUE(receiver.WaitForOrders({last}, 30s)) << p.Stdout();
  const auto got = receiver.Got();
  for (size_t i = before; i < got.size(); ++i)
    if (json::parse(got[i].body).as_object().at("order_id").as_string() == last)
      addCases(got[i], false);

  EXPECT_EQ(CheckedByVerifiers(p, {{"vectors", md5Cases}, {"webhook_vectors", cases}}), "");
}

// With callback.payout_path set, the outcome of a withdrawal and of a transfer is stored and
// posted while the application server is down, again after a pause, and once it is back each is
// delivered once: signed with the callback key over every member but "key" in name order, and
// with the webhook headers the reference library verifies.
TEST_F(Delivery, PayoutOutcomesAreCalledBackOnceTheReceiverIsBack) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  const std::string secret = "whsec_qlTe+eC7EcHrv8l6nuY6+elcT98dAysd3MDyFmH3SGU=";
  testsupport::CallbackReceiver deposits;
  // Nobody listens there until the receiver starts below.
  const uint16_t payoutPort = static_cast<uint16_t>(testsupport::FreeListenPort());
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = DeliveryConfig(deposits.Url(), database.Settings(), "1s");
  cfg["callback"].as_object()["payout_path"] =
      "http://127.0.0.1:" + std::to_string(payoutPort) + "/cb";
  cfg["callback"].as_object()["webhook_secrets"] = secret;
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  // Funds for the withdrawal.
  const std::string deposit =
      S().chain.DepositNative(S().bank, 1, "payout-user", 5000).txHash.Hex();
  ASSERT_TRUE(deposits.WaitForOrders({deposit}, 30s)) << p.Stdout();

  auto admin = [&](const std::string& path, json::object body) {
    auto key = nettest::Do(adminPort, "GET", "/api/admin/secret");
    EXPECT_EQ(key.status, 200) << key.body;
    body["Key"] = key.body;
    body["Value"] = testsupport::IndependentMD5(key.body + kCallbackKey);
    return nettest::Do(adminPort, "POST", path, json::serialize(body));
  };
  const std::string payee(testsupport::kDevAddresses[2]);
  auto withdrawn = admin("/api/admin/withdraw/native",
                         {{"ServiceName", "svc0"}, {"Amount", "1200"}, {"IdempotencyKey", "w-1"}});
  ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
  auto transferred = admin("/api/admin/transfer/native",
                           {{"ToAddress", payee}, {"Amount", "3400"}, {"IdempotencyKey", "t-1"}});
  ASSERT_EQ(transferred.status, 200) << transferred.body;

  // Stored at once, tried while nobody answers.
  auto attempted = [&] {
    auto r = database.Pool().First(
        "SELECT COUNT(*), COALESCE(MIN(`Attempts`), 0), COALESCE(SUM(`Delivered`), 0) FROM "
        "`payout_callbacks`");
    return r ? std::tuple{r->Int(0), r->Int(1), r->Int(2)} : std::tuple{-1L, -1L, -1L};
  };
  ASSERT_TRUE(EventuallyTrue([&] { return std::get<1>(attempted()) >= 2; }, 30s)) << p.Stdout();
  EXPECT_EQ(std::get<0>(attempted()), 2);
  EXPECT_EQ(std::get<2>(attempted()), 0);

  testsupport::CallbackReceiver payouts(payoutPort);
  ASSERT_TRUE(payouts.WaitFor([](const auto& got) { return got.size() >= 2; }, 30s)) << p.Stdout();
  ASSERT_TRUE(EventuallyTrue([&] { return std::get<2>(attempted()) == 2; }, 10s));
  // Once each: nothing more comes after the delivery was marked.
  std::this_thread::sleep_for(3s);
  const auto got = payouts.Got();
  ASSERT_EQ(got.size(), 2u);

  auto ledger = database.Pool().Query(
      "SELECT `id`, `Kind`, `Txhash`, `Nonce`, `GasFee`, `BlockNumber`, `FromAddress` FROM "
      "`outgoing_transactions` ORDER BY `id`");
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 2u);
  std::map<std::string, std::vector<std::string>> rows;  // by ledger id
  for (const auto& r : *ledger)
    rows[std::to_string(r.Uint(0))] = {
        r.String(1), r.String(2), std::to_string(r.Uint(3)), r.String(4), std::to_string(r.Int(5)),
        r.String(6)};
  json::array cases;
  std::set<std::string> kinds;
  for (const auto& cb : got) {
    auto o = json::parse(cb.body).as_object();
    const std::string id(o.at("ledger_id").as_string());
    ASSERT_TRUE(rows.contains(id)) << cb.body;
    const auto& row = rows[id];
    const std::string kind(o.at("kind").as_string());
    kinds.insert(kind);
    EXPECT_EQ(kind, row[0]);
    EXPECT_EQ(o.at("tx_hash").as_string(), row[1]);
    EXPECT_EQ(o.at("nonce").as_string(), row[2]);
    EXPECT_EQ(o.at("gas_fee").as_string(), row[3]);
    EXPECT_EQ(o.at("block").as_string(), row[4]);
    EXPECT_EQ(o.at("from_address").as_string(), row[5]);
    EXPECT_EQ(o.at("status").as_string(), "ok");
    EXPECT_EQ(o.at("amount").as_string(), kind == "withdraw_native" ? "1200" : "3400");
    EXPECT_EQ(o.at("idempotency_key").as_string(), kind == "withdraw_native" ? "w-1" : "t-1");
    if (kind == "transfer_native") {
      EXPECT_EQ(o.at("to_address").as_string(), payee);
    }
    EXPECT_EQ(cb.Header("webhook-id"), "payout_" + id);
    // Every member but "key", in name order (no value here needs form encoding).
    std::vector<std::string> names;
    for (const auto& [k, v] : o) names.emplace_back(k);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << cb.body;
    std::string text;
    for (const auto& [k, v] : o) {
      if (k == "key") continue;
      const std::string value(v.as_string());
      ASSERT_TRUE(std::all_of(value.begin(), value.end(),
                              [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                       c == '_' || c == '.' || c == '~';
                              }))
          << k << "=" << value;
      text += (text.empty() ? "" : "&") + std::string(k) + "=" + value;
    }
    text += "&key=";
    text += kCallbackKey;
    EXPECT_EQ(o.at("key").as_string(), testsupport::IndependentMD5(text));
    json::object headers;
    for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"})
      headers[name] = cb.Header(name);
    cases.push_back({{"name", kind + " as posted"},
                     {"secret", secret},
                     {"body", cb.body},
                     {"headers", headers},
                     {"valid", true}});
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"withdraw_native", "transfer_native"}));
  EXPECT_EQ(CheckedByVerifiers(p, {{"webhook_vectors", cases}}), "");
}

// A transfer still unmined when the process is killed: the restarted process's reconciliation
// settles it once it is mined, and its outcome is called back too.
TEST_F(Delivery, PayoutOfAnOutcomeTheReconciliationSettles) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver deposits, payouts;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = DeliveryConfig(deposits.Url(), database.Settings(), "1s");
  cfg["callback"].as_object()["payout_path"] = payouts.Url();
  cfg["ledger"] = {{"reconcile_interval", "2s"}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  S().chain.Cast({"rpc", "evm_setAutomine", "false"});
  // Mining comes back on whatever fails below: the suite's chain is shared.
  struct AutomineBack {
    ~AutomineBack() { S().chain.Cast({"rpc", "evm_setAutomine", "true"}); }
  } automineBack;
  auto key = nettest::Do(adminPort, "GET", "/api/admin/secret");
  ASSERT_EQ(key.status, 200) << key.body;
  const json::object body{{"ToAddress", std::string(testsupport::kDevAddresses[2])},
                          {"Amount", "777"},
                          {"IdempotencyKey", "t-reconciled"},
                          {"Key", key.body},
                          {"Value", testsupport::IndependentMD5(key.body + kCallbackKey)}};
  std::thread request([&] {
    (void)nettest::Do(adminPort, "POST", "/api/admin/transfer/native", json::serialize(body));
  });
  const bool sent = EventuallyTrue(
      [&] {
        auto status = json::parse(S().chain.Cast({"rpc", "txpool_status"})).as_object();
        return std::string(status.at("pending").as_string()) != "0x0";
      },
      30s);
  p.Kill();
  request.join();
  ASSERT_TRUE(sent) << p.Stdout();
  EXPECT_EQ(database.Pool().First("SELECT COUNT(*) FROM `payout_callbacks`")->Int(0), 0);

  S().chain.Cast({"rpc", "evm_setAutomine", "true"});
  S().chain.Cast({"rpc", "evm_mine"});
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();
  ASSERT_TRUE(payouts.WaitFor([](const auto& got) { return !got.empty(); }, 60s)) << p.Stdout();
  const auto o = json::parse(payouts.Got().front().body).as_object();
  EXPECT_EQ(o.at("kind").as_string(), "transfer_native");
  EXPECT_EQ(o.at("status").as_string(), "ok");
  EXPECT_EQ(o.at("amount").as_string(), "777");
  EXPECT_EQ(o.at("idempotency_key").as_string(), "t-reconciled");
  EXPECT_NE(o.at("block").as_string(), "");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(payouts.Got().size(), 1u);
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
