// The health verdict and the metrics exposition, checked by the Prometheus tools themselves.
#include "monitoring/monitoring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

monitoring::Snapshot Healthy() {
  monitoring::Snapshot s;
  s.databaseOk = true;
  s.endpoints = {{"ws://a:8545", true, 120, ""}};
  s.contracts = {{"0xC0", "ws://a:8545", 110, 120}};
  return s;
}

TEST(Health, EveryComponentDecides) {
  struct Case {
    const char* name;
    std::function<void(monitoring::Snapshot&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"all well, lag at the limit", [](auto&) {}, true},
      {"no contracts", [](auto& s) { s.contracts.clear(); }, true},
      {"database down",
       [](auto& s) {
         s.databaseOk = false;
         s.databaseError = "gone";
       },
       false},
      {"one block too far behind", [](auto& s) { s.contracts[0].synced = 109; }, false},
      {"synced ahead of a lagging head", [](auto& s) { s.contracts[0].synced = 130; }, true},
      {"node silent", [](auto& s) { s.contracts[0].head.reset(); }, false},
      {"live subscription not running", [](auto& s) { s.contracts[0].subscribed = false; }, false},
      {"an idle endpoint down does not matter",
       [](auto& s) {
         s.endpoints.push_back({"ws://b", false, 0, "refused"});
       },
       true},
      {"a refused deposit waits", [](auto& s) { s.refusedDeposits = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Healthy();
    c.change(s);
    auto h = monitoring::Evaluate(s, 10);
    EXPECT_EQ(h.ok, c.ok) << h.json;
    auto body = json::parse(h.json).as_object();
    EXPECT_EQ(body.at("status").as_string(), c.ok ? "ok" : "unhealthy");
    EXPECT_EQ(body.at("database").at("ok").as_bool(), s.databaseOk);
    ASSERT_EQ(body.at("contracts").as_array().size(), s.contracts.size());
    if (!s.contracts.empty()) {
      EXPECT_EQ(body.at("contracts").as_array()[0].at("subscribed").as_bool(),
                s.contracts[0].subscribed);
    }
    EXPECT_EQ(body.at("refused_deposits").as_int64(), s.refusedDeposits);
  }
  // Not subscribed: the entry says why, unless its node is silent too (that error comes first).
  auto unsubscribed = Healthy();
  unsubscribed.contracts[0].subscribed = false;
  auto entry = json::parse(monitoring::Evaluate(unsubscribed, 10).json).at("contracts").at(0);
  EXPECT_EQ(entry.at("error").as_string(), "its live subscription is not running");
  EXPECT_FALSE(entry.at("ok").as_bool());
  unsubscribed.contracts[0].head.reset();
  entry = json::parse(monitoring::Evaluate(unsubscribed, 10).json).at("contracts").at(0);
  EXPECT_EQ(entry.at("error").as_string(), "its node did not answer");
  auto body = json::parse(monitoring::Evaluate(Healthy(), 10).json).as_object();
  const auto& contract = body.at("contracts").as_array()[0].as_object();
  EXPECT_EQ(contract.at("synced").as_int64(), 110);
  EXPECT_EQ(contract.at("lag").as_int64(), 10);
  EXPECT_EQ(body.at("endpoints").as_array()[0].at("head").as_int64(), 120);
}

// A tracker syncs up to its node's head less its confirmations, so the lag that /healthz and
// /metrics judge counts from there: confirmations above the lag bound are no lag at all.
TEST(Health, LagCountsFromTheHeadLessConfirmations) {
  struct Case {
    const char* name;
    uint64_t synced;
    uint64_t confirmations;
    uint64_t lag;
    bool ok;
  };
  const Case cases[] = {
      {"synced up to the confirmed head, confirmations above the bound", 90, 30, 0, true},
      {"at the bound below the confirmed head", 80, 30, 10, true},
      {"one block past the bound", 79, 30, 11, false},
      {"confirmations beyond the head", 0, 500, 0, true},
      {"no confirmations", 110, 0, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Healthy();
    s.contracts[0].synced = c.synced;
    s.contracts[0].confirmations = c.confirmations;
    auto h = monitoring::Evaluate(s, 10);
    EXPECT_EQ(h.ok, c.ok) << h.json;
    const auto contract = json::parse(h.json).at("contracts").at(0).as_object();
    EXPECT_EQ(contract.at("lag").as_int64(), static_cast<int64_t>(c.lag));
    EXPECT_EQ(contract.at("confirmations").as_int64(), static_cast<int64_t>(c.confirmations));
    monitoring::Counters counters;
    const std::string text = monitoring::Exposition(counters, s);
    const std::string series = "\ncoffer_contract_lag_blocks{contract=\"0xC0\"} ";
    const size_t at = text.find(series);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + series.size();
    EXPECT_EQ(text.substr(from, text.find('\n', from) - from), std::to_string(c.lag));
  }
}

// Node URLs may carry an API key or a password, and a database error may name the server, the
// account or the schema: /healthz and /metrics show neither.
TEST(Health, ShowsNoNodeCredentialsNorDatabaseTexts) {
  const std::string url = "wss://alice:pw1234@node.example/v3/KEY0123456789?apikey=topsecret";
  const char* const secrets[] = {"alice",     "pw1234",        "KEY0123456789", "apikey",
                                 "topsecret", "Access denied", "10.0.0.9",      "coffer_db"};
  auto s = Healthy();
  s.databaseOk = false;
  s.databaseError = "Access denied for user 'coffer'@'10.0.0.9' to database 'coffer_db'";
  s.endpoints.push_back({url, false, 0, "parse \"" + url + "\": refused"});
  s.contracts.push_back({"0xC1", url, 5, std::nullopt});
  const std::string health = monitoring::Evaluate(s, 10).json;
  auto body = json::parse(health).as_object();
  EXPECT_EQ(body.at("database").at("error").as_string(), "the database did not answer");
  EXPECT_EQ(body.at("endpoints").at(1).at("url").as_string(), "wss://***@node.example/v3/***?***");
  EXPECT_EQ(body.at("contracts").at(1).at("endpoint").as_string(),
            "wss://***@node.example/v3/***?***");
  EXPECT_EQ(body.at("endpoints").at(0).at("url").as_string(), "ws://a:8545");

  monitoring::Counters counters;
  counters.NodeCall(url, false);
  counters.BudgetWait(url, 0.5);
  const std::string metrics = monitoring::Exposition(counters, s);
  EXPECT_THAT(metrics, HasSubstr("coffer_node_calls_total{endpoint=\"wss://***@node.example/v3/"
                                 "***?***\"} 1\n"));
  EXPECT_THAT(metrics,
              HasSubstr("coffer_endpoint_up{endpoint=\"wss://***@node.example/v3/***?***\"} 0\n"));
  for (const char* secret : secrets) {
    EXPECT_THAT(health, Not(HasSubstr(secret)));
    EXPECT_THAT(metrics, Not(HasSubstr(secret)));
  }
}

// Two endpoints of one provider differ only in their keys: shown alike, they would repeat a
// series, and a scrape with a series twice fails.
TEST(Exposition, EndpointsThatDifferOnlyInTheirKeysAreSeriesOfTheirOwn) {
  auto s = Healthy();
  s.endpoints = {{"wss://node.example/v3/KEYA", true, 7, ""},
                 {"wss://node.example/v3/KEYB", true, 7, ""},
                 {"wss://node.example/v3/KEYC", false, 0, "refused"}};
  const std::string metrics = monitoring::Exposition(monitoring::Counters{}, s);
  EXPECT_THAT(metrics, HasSubstr("coffer_endpoint_up{endpoint=\"wss://node.example/v3/***\"} 1\n"));
  EXPECT_THAT(metrics,
              HasSubstr("coffer_endpoint_up{endpoint=\"wss://node.example/v3/*** #2\"} 1\n"));
  EXPECT_THAT(metrics,
              HasSubstr("coffer_endpoint_up{endpoint=\"wss://node.example/v3/*** #3\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("coffer_endpoint_head_block{endpoint=\"wss://node.example/v3/"
                                 "*** #2\"} 7\n"));
  auto health = json::parse(monitoring::Evaluate(s, 10).json).as_object();
  EXPECT_EQ(health.at("endpoints").at(2).at("url").as_string(), "wss://node.example/v3/*** #3");
}

std::string RunWithInput(const std::string& command, const std::string& input, int* status) {
  const auto path = std::filesystem::temp_directory_path() / "coffer-metrics-input.txt";
  std::ofstream(path) << input;
  FILE* p = ::popen((command + " < " + path.string() + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  *status = p ? ::pclose(p) : -1;
  std::filesystem::remove(path);
  return out;
}

// The Debian interpreter, which has python3-prometheus-client.
// Figures read from the database are left out when it did not answer (an absent series, not a
// false zero), and still declared.
TEST(Exposition, DatabaseFiguresOnlyWhenKnown) {
  monitoring::Snapshot s = Healthy();
  s.databaseOk = false;
  const std::string text = monitoring::Exposition(monitoring::Counters{}, s);
  for (const char* name :
       {"coffer_callbacks_undelivered", "coffer_outgoing_pending_transactions",
        "coffer_outgoing_at_fee_cap_transactions", "coffer_outgoing_oldest_pending_age_seconds"}) {
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + name + " gauge\n"));
    EXPECT_THAT(text, Not(HasSubstr(std::string("\n") + name + " ")));
  }
}

// A wallet runs dry under a threshold above zero; the figures are decimal wei of any size.
TEST(Wallets, LowOnlyWhenKnownAndUnderAThresholdAboveZero) {
  struct Case {
    std::optional<std::string> balance;
    std::string threshold;
    bool low;
  };
  const Case cases[] = {
      {"99", "100", true},
      {"100", "100", false},
      {"1000", "999", false},
      {"0099", "100", true},
      {std::nullopt, "100", false},
      {"0", "0", false},
      {"0", "000", false},
      {"123456789012345678901234567890", "123456789012345678901234567891", true},
      {"123456789012345678901234567891", "123456789012345678901234567890", false},
  };
  for (const auto& c : cases) {
    monitoring::WalletState w{.wallet = "main", .balance = c.balance, .threshold = c.threshold};
    EXPECT_EQ(w.Low(), c.low) << c.balance.value_or("none") << " < " << c.threshold;
  }
  const std::pair<const char*, const char*> units[] = {
      {"0", "0"},
      {"1", "0.000000000000000001"},
      {"1000000000000000000", "1"},
      {"100000000000000000", "0.1"},
      {"1500000000000000000000", "1500"},
      {"0001234500000000000000000", "1234.5"},
  };
  for (const auto& [wei, coin] : units) EXPECT_EQ(monitoring::CoinUnits(wei), coin) << wei;
}

// With instances sharing the database: the active one's answers carry its role, term and lease
// age beside the usual figures; a standby's carry only what it knows, no database, node or
// contract figure (it has none), and it is healthy.
TEST(Role, ActiveAndStandbyShowTheirPartOfTheLease) {
  monitoring::Snapshot active = Healthy();
  active.role = monitoring::Role{
      .active = true, .instance = "a", .holder = "a", .term = 3, .leaseAgeSeconds = 0.5};
  auto health = monitoring::Evaluate(active, 20);
  EXPECT_TRUE(health.ok);
  auto body = json::parse(health.json).as_object();
  EXPECT_EQ(body.at("status").as_string(), "ok");
  EXPECT_EQ(body.at("role").as_string(), "active");
  EXPECT_EQ(body.at("term").as_int64(), 3);
  EXPECT_EQ(body.at("lease_age_seconds").as_double(), 0.5);
  std::string text = monitoring::Exposition(monitoring::Counters{}, active);
  EXPECT_THAT(text, HasSubstr("\ncoffer_ha_active{instance=\"a\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\ncoffer_ha_term 3\n"));
  EXPECT_THAT(text, HasSubstr("\ncoffer_database_up 1\n"));

  const monitoring::Role standby{.instance = "b", .holder = "a", .term = 3};
  auto waiting = monitoring::StandbyHealth(standby);
  EXPECT_TRUE(waiting.ok);
  body = json::parse(waiting.json).as_object();
  EXPECT_EQ(body.at("status").as_string(), "standby");
  EXPECT_EQ(body.at("role").as_string(), "standby");
  EXPECT_EQ(body.at("lease_holder").as_string(), "a");
  EXPECT_TRUE(body.at("lease_age_seconds").is_null());
  EXPECT_FALSE(body.contains("database"));
  monitoring::Snapshot s;
  s.role = standby;
  text = monitoring::Exposition(monitoring::Counters{}, s);
  EXPECT_THAT(text, HasSubstr("\ncoffer_ha_active{instance=\"b\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("coffer_database_up")));
  EXPECT_THAT(text, Not(HasSubstr("\ncoffer_ha_lease_age_seconds ")));
  EXPECT_THAT(text, HasSubstr("\nprocess_start_time_seconds "));

  // A single instance shows no role at all.
  EXPECT_FALSE(json::parse(monitoring::Evaluate(Healthy(), 20).json).as_object().contains("role"));
  EXPECT_THAT(monitoring::Exposition(monitoring::Counters{}, Healthy()),
              Not(HasSubstr("\ncoffer_ha_term ")));
}

TEST(Exposition, CountsAndPassesPromtoolAndTheClientParser) {
  monitoring::Counters counters;
  counters.DepositRecorded("ETH");
  counters.DepositRecorded("ETH");
  counters.DepositRecorded("USDT");
  counters.DepositRefused();
  counters.CallbackAttempt(true, 0.003);
  counters.CallbackAttempt(false, 7);
  counters.HttpRequest("admin", "/api/admin/balance/:tokenType", 200);
  counters.HttpRequest("user", "", 404);
  counters.AdminOperation("withdraw_native", "refused");
  counters.NodeCall("ws://a:8545", true);
  counters.NodeCall("ws://a:8545", false);
  counters.NodeCall("", false);  // a client without a name is not counted
  counters.BudgetWait("ws://a:8545", 0);
  counters.BudgetWait("ws://a:8545", 0.5);
  counters.ReorganisationDetected();
  counters.DepositDroppedByReorg();
  counters.DepositDroppedByReorg();
  counters.CallbacksRedelivered(2);
  counters.CallbacksRedelivered(1);
  auto s = Healthy();
  s.endpoints.push_back({"ws://odd\"name\\x", false, 0, "refused"});
  s.refusedDeposits = 2;
  s.callbacksUndelivered = 3;
  s.outgoingOpen = 2;
  s.outgoingAtCap = 1;
  s.oldestOutgoingAgeSeconds = 90.5;
  s.wallets = {{"main", "0xM", 31337, "ETH", "1500000000000000000000", "100000000000000000"},
               {"checkout", "0xC", 31337, "ETH", std::nullopt, "0"}};
  const std::string text = monitoring::Exposition(counters, s);
  const std::string adminRequests =
      "coffer_http_requests_total{server=\"admin\",route=\"/api/admin/balance/:tokenType\","
      "status=\"200\"} 1\n";
  EXPECT_THAT(text, HasSubstr(adminRequests));
  for (const char* line : {
           "coffer_deposits_recorded_total{currency=\"ETH\"} 2\n",
           "coffer_deposits_recorded_total{currency=\"USDT\"} 1\n",
           "coffer_deposits_refused_total 1\n",
           "coffer_refused_deposits_waiting 2\n",
           "coffer_callbacks_delivered_total 1\n",
           "coffer_callbacks_failed_total 1\n",
           "coffer_callbacks_redelivered_total 3\n",
           "coffer_callback_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "coffer_callback_duration_seconds_bucket{le=\"5\"} 1\n",
           "coffer_callback_duration_seconds_bucket{le=\"10\"} 2\n",
           "coffer_callback_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "coffer_callback_duration_seconds_count 2\n",
           "coffer_http_requests_total{server=\"user\",route=\"unmatched\",status=\"404\"} 1\n",
           "coffer_admin_operations_total{kind=\"withdraw_native\",outcome=\"refused\"} 1\n",
           "coffer_reorganisations_total 1\n",
           "coffer_deposits_dropped_by_reorg_total 2\n",
           "coffer_contract_synced_block{contract=\"0xC0\"} 110\n",
           "coffer_contract_lag_blocks{contract=\"0xC0\"} 10\n",
           "coffer_endpoint_up{endpoint=\"ws://odd\\\"name\\\\x\"} 0\n",
           "coffer_database_up 1\n",
           "coffer_node_calls_total{endpoint=\"ws://a:8545\"} 2\n",
           "coffer_node_errors_total{endpoint=\"ws://a:8545\"} 1\n",
           "coffer_node_budget_waits_total{endpoint=\"ws://a:8545\"} 1\n",
           "coffer_node_budget_wait_seconds_total{endpoint=\"ws://a:8545\"} 0.5\n",
           "coffer_callbacks_undelivered 3\n",
           "coffer_outgoing_pending_transactions 2\n",
           "coffer_outgoing_at_fee_cap_transactions 1\n",
           "coffer_outgoing_oldest_pending_age_seconds 90.5\n",
           "coffer_wallet_balance_wei{wallet=\"main\",chain=\"31337\"} 1.5e+21\n",
           "coffer_wallet_balance_threshold_wei{wallet=\"main\",chain=\"31337\"} 1e+17\n",
           "coffer_wallet_balance_threshold_wei{wallet=\"checkout\",chain=\"31337\"} 0\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, Not(HasSubstr("endpoint=\"\"")));
  // A balance no node told is left out, not shown as an empty wallet.
  EXPECT_THAT(text, Not(HasSubstr("coffer_wallet_balance_wei{wallet=\"checkout\"")));
  EXPECT_THAT(text, ::testing::ContainsRegex("\nprocess_threads [1-9][0-9]*\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\nprocess_resident_memory_bytes [1-9][0-9]*\n"));
  // The start of this process: before now, and not before the machine's clock says it could be.
  constexpr std::string_view kStart = "\nprocess_start_time_seconds ";
  const auto start = text.find(kStart);
  ASSERT_NE(start, std::string::npos) << text;
  const double started = std::stod(text.substr(start + kStart.size()));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600) << "the test runs for seconds, not an hour";

  int status = 0;
  std::string out = RunWithInput("promtool check metrics", text, &status);
  EXPECT_EQ(status, 0) << out << text;
  out = RunWithInput(
      "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
      "text_string_to_metric_families as p; "
      "print(sum(len(f.samples) for f in p(sys.stdin.read())))'",
      text, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_GT(std::atoi(out.c_str()), 20) << out;
}

}  // namespace
