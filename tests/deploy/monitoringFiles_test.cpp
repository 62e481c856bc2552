// The alerting rules and the Grafana dashboard in deploy/: the rules pass promtool's check and
// their unit tests, and every metric they and the dashboard query is one the exposition
// declares (tests/deploy/metricNames.py), so a renamed or removed metric fails here.
#include "monitoring/monitoring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kSource = COFFER_SOURCE_DIR;
const fs::path kRules = kSource / "deploy/prometheus/alerts.yml";
const fs::path kDashboard = kSource / "deploy/grafana/coffer.json";

struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};

Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = ::pclose(p);
  return r;
}

// A directory of its own, removed at the end of the test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/coffer-deploy.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Every family the process declares: their # TYPE lines are written whatever the snapshot.
    std::ofstream(Exposition()) << monitoring::Exposition(monitoring::Counters{},
                                                          monitoring::Snapshot{});
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Exposition() const { return dir_ / "metrics.txt"; }
  Ran CheckNames(const std::string& files) const {
    return Shell("python3 " + (kSource / "tests/deploy/metricNames.py").string() + " " +
                 Exposition().string() + " " + files);
  }
  fs::path dir_;
};

TEST(AlertRules, PassPromtoolsCheckAndTheirUnitTests) {
  for (const std::string& command :
       {"promtool check rules " + kRules.string(),
        "cd " + kRules.parent_path().string() + " && promtool test rules alerts_test.yml"}) {
    const Ran r = Shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS")) << command;
  }
}

TEST_F(Files, DashboardAndRulesQueryOnlyExportedMetrics) {
  const Ran r = CheckNames(kDashboard.string() + " " + kRules.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("coffer.json: "));
  EXPECT_THAT(r.out, HasSubstr("alerts.yml: "));
}

// The check itself: what it must refuse and what it must let through.
TEST_F(Files, TheNameCheckFindsUnknownNamesOnly) {
  struct Case {
    const char* name;
    const char* suffix;   // .json: a dashboard, else a rules file
    const char* content;  // @: the expression
    const char* expr;
    bool passes;
  };
  constexpr const char* kPanel =
      R"({"panels":[{"type":"row","panels":[{"title":"t","targets":[{"expr":@}]}]}]})";
  constexpr const char* kRule =
      "groups:\n  - name: g\n    rules:\n      - alert: A\n        expr: @\n";
  const Case cases[] = {
      {"known names, variables, strings and grouping", ".json", kPanel,
       R"e("histogram_quantile(0.9, sum by (le) (rate(coffer_callback_duration_seconds_bucket{instance=~\"$instance\"}[$__rate_interval]))) + on(instance) group_left(x) up{job=\"coffer_fake\"}")e",
       true},
      {"an unknown name in a row's panel", ".json", kPanel,
       R"e("rate(coffer_deposits_total[5m])")e", false},
      {"a histogram suffix on a counter", ".json", kPanel,
       R"e("rate(coffer_callbacks_failed_total_bucket[5m])")e", false},
      {"the histogram's own name is no series", ".json", kPanel,
       R"e("coffer_callback_duration_seconds")e", false},
      {"an expression without any metric", ".json", kPanel, R"e("vector(1)")e", false},
      {"an unknown name in a rule", ".yml", kRule, "'coffer_lag_blocks > 20'", false},
      {"a known name in a rule", ".yml", kRule, "'coffer_contract_lag_blocks offset 5m > 20'",
       true},
  };
  // One run over every case's file; a file's findings are the lines that name it.
  std::string files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string text = cases[i].content;
    text.replace(text.find('@'), 1, cases[i].expr);
    const fs::path file = dir_ / ("case" + std::to_string(i) + cases[i].suffix);
    std::ofstream(file) << text;
    files += " " + file.string();
  }
  const Ran r = CheckNames(files);
  EXPECT_NE(r.status, 0) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = (dir_ / ("case" + std::to_string(i) + cases[i].suffix)).string();
    const std::regex finding("(^|\n)" + file + ": (?![0-9]+ expressions, )");
    EXPECT_EQ(std::regex_search(r.out, finding), !cases[i].passes) << cases[i].name << "\n"
                                                                   << r.out;
  }
}

}  // namespace
