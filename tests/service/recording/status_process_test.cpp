// The status page in a real browser: a running process with deposits recorded and their
// callbacks refused, its page loaded by headless Chromium from the monitoring listener. The
// page's text is read from the browser's DOM, the browser's console must stay silent (a blocked
// resource or script, or a markup error, would speak there), and a screenshot is taken.
// Skipped where /usr/bin/chromium is missing (scripts/test fails a skip in CI).
#include "processFixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using namespace recordingtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserRun {
  int status = -1;
  std::string out, err;
};

// One headless run of Chromium with a fresh profile, bounded to a minute; args are what it does
// ("--dump-dom", "--screenshot=...").
BrowserRun Chromium(const std::filesystem::path& dir, const std::string& args,
                    const std::string& url) {
  static int runs = 0;
  const auto profile = dir / ("chromium-profile-" + std::to_string(++runs));
  std::filesystem::create_directories(profile);
  const auto out = dir / "chromium.out", err = dir / "chromium.err";
  const std::string cmd =
      std::string("timeout 60 ") + kChromium +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --hide-scrollbars --enable-logging=stderr --v=0 --user-data-dir=" +
      profile.string() + " " + args + " '" + url + "' >" + out.string() + " 2>" + err.string();
  BrowserRun r;
  r.status = std::system(cmd.c_str());
  r.out = testsupport::ReadWhole(out);
  r.err = testsupport::ReadWhole(err);
  return r;
}

// The lines where the page spoke to the console: errors, blocked loads, policy violations.
std::string ConsoleLines(const std::string& log) {
  std::istringstream in(log);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(":CONSOLE") != std::string::npos) found += line + "\n";
  return found;
}

class StatusPage : public Recording {};

TEST_F(StatusPage, ShowsTheServiceInABrowser) {
  REQUIRE_TEST_DB();
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  // The application refuses every callback for now: the backlog grows and the failures show.
  testsupport::CallbackReceiver receiver;
  receiver.SetStatus(503);
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  const char* linger = std::getenv("COFFER_STATUS_LINGER");
  cfg["callback"].as_object()["redelivery_pauses"] = linger ? "20s" : "1h";
  const uint16_t monitoringPort = testsupport::FreeListenPort();
  cfg["monitoring"] = {{"port", std::to_string(monitoringPort)}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const std::vector<std::string> users = {"status-user-a", "status-user-b", "status-user-c"};
  for (size_t i = 0; i < users.size(); ++i)
    S().chain.DepositNative(S().bank, 1, users[i], 1000 + i);
  ASSERT_TRUE(EventuallyTrue([&] { return receiver.Got().size() >= users.size(); }, 20s));
  const std::string url = "http://127.0.0.1:" + std::to_string(monitoringPort) + "/status";
  nettest::Reply first;
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        first = nettest::Do(monitoringPort, "GET", "/status");
        return first.body.find("Undelivered callbacks <b>3</b>") != std::string::npos;
      },
      20s))
      << first.body;

  // A rate needs two points in different seconds: the start's and the page's own sample. On a
  // fast machine all of the above fits in the second the process started in.
  std::this_thread::sleep_for(1500ms);
  const BrowserRun dom = Chromium(p.Dir(), "--dump-dom", url);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(ConsoleLines(dom.err), "");
  const std::string& page = dom.out;
  EXPECT_THAT(page, HasSubstr("<h1>Coffer status</h1>"));
  // The contract against its node, the node alive, the backlog and the refused callbacks.
  const std::string bank = S().bank.Hex();
  EXPECT_THAT(page, HasSubstr(bank));
  EXPECT_THAT(page, HasSubstr(">alive</td>"));
  EXPECT_THAT(page, HasSubstr(">in sync</td>"));
  EXPECT_THAT(page, HasSubstr("Undelivered callbacks <b>3</b>"));
  EXPECT_THAT(page, HasSubstr("the application server answered 503"));
  // Both plots drawn: the deposits since the start give the first rate.
  EXPECT_THAT(page, HasSubstr("Deposits recorded per minute"));
  EXPECT_THAT(page, Not(HasSubstr("no samples yet")));
  // No user id, deposit row or secret.
  for (const auto& u : users) EXPECT_THAT(page, Not(HasSubstr(u)));
  for (const std::string& secret :
       {kCallbackKey, std::string(testsupport::kDevKeys[0]), std::string(testsupport::kDevKeys[1]),
        database.Settings().password})
    if (secret.size() >= 8) {
      EXPECT_THAT(page, Not(HasSubstr(secret)));
    }

  // COFFER_STATUS_LINGER=<seconds>, for a picture with some history: deposits keep coming for
  // that long and the application takes callbacks again half way, while /metrics is scraped.
  if (linger) {
    const auto start = std::chrono::steady_clock::now();
    const auto span = std::chrono::seconds(std::atoi(linger));
    for (uint64_t i = 0; std::chrono::steady_clock::now() < start + span; ++i) {
      if (std::chrono::steady_clock::now() > start + span / 2) receiver.SetStatus(200);
      for (uint64_t n = 0; n < 1 + (i * 7) % 4; ++n)
        S().chain.DepositNative(S().bank, 1, "linger", 2000 + i * 10 + n);
      nettest::Do(monitoringPort, "GET", "/metrics");
      std::this_thread::sleep_for(15s);
    }
  }

  const auto png = p.Dir() / "status.png";
  const BrowserRun shot =
      Chromium(p.Dir(), "--window-size=1100,720 --screenshot=" + png.string(), url);
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(ConsoleLines(shot.err), "");
  const std::string image = testsupport::ReadWhole(png);
  ASSERT_GT(image.size(), 1000u);
  EXPECT_EQ(image.substr(1, 3), "PNG");
  // Kept where asked, to look at.
  if (const char* keep = std::getenv("COFFER_STATUS_SCREENSHOT"))
    std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

// Both wallets' native balances and their thresholds are scraped and shown: the main wallet's
// threshold above what it holds marks it running dry, the checkout wallet's 0 never does.
TEST_F(StatusPage, WalletBalancesAndThresholds) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  Seed(*m, {S().chain.Url()}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  const uint16_t monitoringPort = testsupport::FreeListenPort();
  const std::string huge = "1" + std::string(30, '0');  // a million million ETH
  cfg["monitoring"] = {{"port", std::to_string(monitoringPort)},
                       {"main_wallet_min_balance", huge},
                       {"checkout_wallet_min_balance", "0"}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const auto metrics = nettest::Do(monitoringPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The development accounts start with 10000 ETH each and have paid some gas since.
  for (const char* wallet : {"main", "checkout"}) {
    SCOPED_TRACE(wallet);
    const std::string head =
        std::string("\ncoffer_wallet_balance_wei{wallet=\"") + wallet + "\",chain=\"31337\"} ";
    const auto at = metrics.body.find(head);
    ASSERT_NE(at, std::string::npos) << metrics.body;
    const double balance = std::stod(metrics.body.substr(at + head.size()));
    EXPECT_GT(balance, 1e21);
    EXPECT_LE(balance, 1e22);
  }
  EXPECT_THAT(metrics.body,
              HasSubstr("\ncoffer_wallet_balance_threshold_wei{wallet=\"main\",chain=\"31337\"} "
                        "1e+30\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\ncoffer_wallet_balance_threshold_wei{wallet=\"checkout\","
                                      "chain=\"31337\"} 0\n"));

  const auto page = nettest::Do(monitoringPort, "GET", "/status");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<h2>Wallets</h2>"));
  EXPECT_THAT(page.body, ::testing::ContainsRegex(
                             std::string("<td>main</td><td class=\"mono\">") +
                             std::string(testsupport::kDevAddresses[0]) +
                             "</td><td class=\"n\">[0-9]+(\\.[0-9]+)? ETH</td><td class=\"n\">"
                             "1000000000000 ETH</td><td class=\"down\">low</td>"));
  EXPECT_THAT(page.body, ::testing::ContainsRegex(
                             std::string("<td>checkout</td><td class=\"mono\">") +
                             std::string(testsupport::kDevAddresses[1]) +
                             "</td><td class=\"n\">[0-9]+(\\.[0-9]+)? ETH</td><td class=\"n\">-"
                             "</td><td class=\"ok\">ok</td>"));
}

// The node's request budget (shared with the deposit scans and the payments) pays for the
// balances only where they are shown: a load balancer's /healthz every two seconds reads none,
// while /metrics and /status read both wallets'.
TEST_F(StatusPage, HealthChecksReadNoWalletBalance) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase database;
  auto m = database.Manager();
  ASSERT_TRUE(m);
  testsupport::TcpProxy node(S().chain.Node().Port());
  Seed(*m, {"ws://127.0.0.1:" + std::to_string(node.Port())}, 1, S().chain.BlockNumber());
  testsupport::CallbackReceiver receiver;
  testsupport::CofferProcess p(COFFER_BINARY);
  auto cfg = Config("release", receiver.Url(), database.Settings());
  const uint16_t monitoringPort = testsupport::FreeListenPort();
  cfg["monitoring"] = {{"port", std::to_string(monitoringPort)}};
  p.WriteConfig(cfg);
  p.Start();
  ASSERT_TRUE(p.WaitForOutput("ERC20 service OK!", 60s)) << p.Stderr();

  const int before = node.Requests("eth_getBalance");
  for (int i = 0; i < 5; ++i) {
    const auto health = nettest::Do(monitoringPort, "GET", "/healthz");
    ASSERT_EQ(health.status, 200) << health.body;
  }
  EXPECT_EQ(node.Requests("eth_getBalance"), before) << "balances read for /healthz";
  for (const char* route : {"/metrics", "/status"}) {
    SCOPED_TRACE(route);
    const int was = node.Requests("eth_getBalance");
    const auto shown = nettest::Do(monitoringPort, "GET", route);
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(node.Requests("eth_getBalance") - was, 2);
  }
}

}  // namespace
