// The status page: every outside text escaped, nothing loaded from elsewhere, plots scaled to
// their window and values, gaps shown as gaps; and the history and error list it is drawn from.
#include "monitoring/history.hpp"
#include "monitoring/monitoring.hpp"
#include "monitoring/statusPage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace monitoring;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

TEST(StatusPage, EscapesText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text 0x12ab", "plain text 0x12ab"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {R"(" onmouseover='x')", "&quot; onmouseover=&#39;x&#39;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.out) << c.in;
}

// Every text that comes from outside is escaped wherever the page shows it, and nothing makes
// the browser load or run anything.
TEST(StatusPage, OutsideTextCannotBecomeMarkup) {
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
  StatusData d;
  d.nowUnixSeconds = kNow;
  d.databaseOk = true;
  d.endpoints = {{"ws://node/" + evil, false, 0, "refused: " + evil}};
  d.contracts = {{"0xC0" + evil, "ws://node/" + evil, 5, 7, true}};
  d.depositRate.title = "rate " + evil;
  d.errors = {{kNow - 5, "callback", "ERROR:In onTxGetCallback:" + evil, 3}};
  d.role = Role{.active = true, .instance = "a" + evil, .holder = "a" + evil, .term = 4};
  const std::string page = RenderStatusPage(d);
  EXPECT_THAT(page, Not(HasSubstr(evil)));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, HasSubstr("<td class=\"mono\">ws://node/" + escaped + "</td>"));
  EXPECT_THAT(page, HasSubstr("<td>refused: " + escaped + "</td>"));
  EXPECT_THAT(page, HasSubstr("0xC0" + escaped));
  EXPECT_THAT(page, HasSubstr("ERROR:In onTxGetCallback:" + escaped));
  EXPECT_THAT(page, HasSubstr("<figcaption>rate " + escaped + "</figcaption>"));
  EXPECT_THAT(page, HasSubstr("Instance <b>a" + escaped +
                              "</b> <b class=\"ok\">active</b>, term "
                              "<b>4</b>"));
  for (const char* loads : {"<script", "src=\"", "href=", "url(", "@import", "<link", "<iframe"})
    EXPECT_THAT(page, Not(HasSubstr(loads))) << loads;
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"30\">"));
}

// A service with nothing yet: every part says so instead of drawing an empty frame.
TEST(StatusPage, EmptyServiceAndHistory) {
  StatusData d;
  d.nowUnixSeconds = kNow;
  const std::string page = RenderStatusPage(d);
  EXPECT_THAT(page, HasSubstr("No contract is tracked."));
  EXPECT_THAT(page, HasSubstr("No endpoint is configured."));
  EXPECT_THAT(page, HasSubstr("None since the start."));
  EXPECT_THAT(page, HasSubstr("unhealthy"));
  EXPECT_THAT(page, HasSubstr("2027-01-15 08:00:00 UTC"));
  // Both plots, each with its frame and no line.
  size_t plots = 0;
  for (size_t at = page.find("no samples yet"); at != std::string::npos;
       at = page.find("no samples yet", at + 1))
    ++plots;
  EXPECT_EQ(plots, 2u);
  EXPECT_THAT(page, Not(HasSubstr("<polyline")));
  EXPECT_THAT(page, Not(HasSubstr("<circle")));
}

TEST(StatusPage, ContractStates) {
  struct Case {
    const char* name;
    ContractState c;
    const char* shows;
  };
  const Case cases[] = {
      {"in sync at the limit",
       {"0xA", "ws://a", 100, 120, true},
       "<td class=\"n\">20</td><td class=\"ok\">in sync</td>"},
      {"behind",
       {"0xA", "ws://a", 99, 120, true},
       "<td class=\"n\">21</td><td class=\"down\">more than 20 blocks behind</td>"},
      {"node silent",
       {"0xA", "ws://a", 99, std::nullopt, true},
       "<td class=\"n\">-</td><td class=\"down\">its node did not answer</td>"},
      {"not subscribed",
       {"0xA", "ws://a", 120, 120, false},
       "<td class=\"down\">live subscription not running</td>"},
      {"synced past the head",
       {"0xA", "ws://a", 125, 120, true},
       "<td class=\"n\">0</td><td class=\"ok\">in sync</td>"},
      {"synced to the head less confirmations above the bound",
       {"0xA", "ws://a", 90, 120, true, 30},
       "<td class=\"n\">0</td><td class=\"ok\">in sync</td>"},
      {"behind the head less confirmations",
       {"0xA", "ws://a", 69, 120, true, 30},
       "<td class=\"n\">21</td><td class=\"down\">more than 20 blocks behind</td>"},
  };
  for (const auto& c : cases) {
    StatusData d;
    d.maxLag = 20;
    d.contracts = {c.c};
    EXPECT_THAT(RenderStatusPage(d), HasSubstr(c.shows)) << c.name;
  }
}

TEST(StatusPage, NiceCeiling) {
  const std::pair<double, double> cases[] = {{0, 1},   {0.3, 1},   {1, 1},       {1.5, 2},
                                             {2, 2},   {3, 5},     {7, 10},      {10, 10},
                                             {11, 20}, {250, 500}, {1000, 1000}, {1001, 2000}};
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(NiceCeiling(in), out) << in;
}

// The frame is 480 x 150 with the plot area from x 44 to 470 and from y 12 (top) to 126 (zero).
TEST(StatusPage, PlotScalesTimeAndValue) {
  struct Case {
    const char* name;
    int64_t gap;  // points further apart are not joined
    Series s;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  const Case cases[] = {
      {"an hour ago, half an hour ago and now, top at 10",
       1800,
       {"t", {{kNow - 3600, 0.0}, {kNow - 1800, 5.0}, {kNow, 10.0}}},
       {"points=\"44.0,126.0 257.0,69.0 470.0,12.0\"", ">10</text>", ">5</text>", ">-60 min<",
        ">-30 min<", ">now<"},
       {"<circle"}},
      {"the top rounds up to a nice figure",
       90,
       {"t", {{kNow - 60, 3.0}, {kNow, 1.0}}},
       {">5</text>", ">2.5</text>", "462.9,57.6 470.0,103.2"},
       {}},
      {"all zero: scale to 1",
       90,
       {"t", {{kNow - 60, 0.0}, {kNow, 0.0}}},
       {">1</text>", ">0.5</text>", "462.9,126.0 470.0,126.0"},
       {}},
      {"points before the window are left out",
       90,
       {"t", {{kNow - 7200, 1000.0}, {kNow - 60, 1.0}, {kNow, 1.0}}},
       {">1</text>", "462.9,12.0 470.0,12.0"},
       {">1000<", "no samples yet"}},
      {"a missing value and a gap in time split the line; a lone point is a dot",
       90,
       {"t",
        {{kNow - 600, 1.0},
         {kNow - 570, 1.0},
         {kNow - 540, std::nullopt},
         {kNow - 510, 1.0},
         {kNow - 480, 1.0},
         {kNow - 120, 1.0}}},
       {"<polyline points=\"399.0,12.0 402.6,12.0\"", "<polyline points=\"409.6,12.0 413.2,12.0\"",
        "<circle cx=\"455.8\" cy=\"12.0\""},
       {}},
  };
  for (const auto& c : cases) {
    const std::string svg = Plot(c.s, kNow, 3600, c.gap);
    for (const auto& s : c.shows) EXPECT_THAT(svg, HasSubstr(s)) << c.name;
    for (const auto& s : c.hides) EXPECT_THAT(svg, Not(HasSubstr(s))) << c.name;
  }
}

// The deposit rate is the counter's rise per minute between points; URLs and node errors lose
// their secrets; the backlog keeps the database's silence as a gap.
TEST(StatusPage, CollectFromSnapshotAndHistory) {
  Snapshot s;
  s.databaseOk = true;
  s.callbacksUndelivered = 4;
  const std::string url = "wss://user:pw@node.example/v3/SECRETKEY";
  s.endpoints = {{url, false, 0, "dial " + url + " failed"}};
  s.contracts = {{"0xC0", url, 1, std::nullopt, true}};
  const std::vector<HistoryPoint> points = {
      {kNow - 90, 10, 0}, {kNow - 60, 13, std::nullopt}, {kNow - 30, 13, 2}, {kNow, 19, 4}};
  const StatusData d = Collect(s, 20, points, 30, 3600, {}, kNow);
  using P = std::pair<int64_t, std::optional<double>>;
  EXPECT_THAT(d.depositRate.points,
              ::testing::ElementsAre(P{kNow - 60, 6.0}, P{kNow - 30, 0.0}, P{kNow, 12.0}));
  EXPECT_THAT(d.backlog.points,
              ::testing::ElementsAre(P{kNow - 90, 0.0}, P{kNow - 60, std::nullopt},
                                     P{kNow - 30, 2.0}, P{kNow, 4.0}));
  EXPECT_FALSE(d.healthy);
  const std::string page = RenderStatusPage(d);
  EXPECT_THAT(page, Not(HasSubstr("pw")));
  EXPECT_THAT(page, Not(HasSubstr("SECRETKEY")));
  EXPECT_THAT(page, HasSubstr("wss://***@node.example/v3/***"));
  EXPECT_THAT(page, HasSubstr("Undelivered callbacks <b>4</b>"));
}

// Both wallets with their balances in the coin's units, the one under its threshold marked low,
// one whose balance no node told marked unknown.
TEST(StatusPage, WalletBalances) {
  Snapshot s;
  s.databaseOk = true;
  s.wallets = {{"main", "0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1", 1, "ETH", "90000000000000000",
                "100000000000000000"},
               {"checkout", "0x35EbE8856279d8cE4dF056d9d9E4889A044e776F", 1, "ETH",
                "2500000000000000000", "100000000000000000"}};
  std::string page = RenderStatusPage(Collect(s, 20, {}, 30, 3600, {}, kNow));
  EXPECT_THAT(page, HasSubstr("<h2>Wallets</h2>"));
  EXPECT_THAT(page, HasSubstr("<td>main</td><td class=\"mono\">"
                              "0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1</td>"
                              "<td class=\"n\">0.09 ETH</td><td class=\"n\">0.1 ETH</td>"
                              "<td class=\"down\">low</td>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"n\">2.5 ETH</td><td class=\"n\">0.1 ETH</td>"
                              "<td class=\"ok\">ok</td>"));
  s.wallets[1].balance.reset();
  s.wallets[1].threshold = "0";
  page = RenderStatusPage(Collect(s, 20, {}, 30, 3600, {}, kNow));
  EXPECT_THAT(page, HasSubstr("<td class=\"n\">-</td><td class=\"n\">-</td>"
                              "<td class=\"down\">unknown</td>"));
}

TEST(History, KeepsOnePointPerStepForTheWindow) {
  History h(std::chrono::seconds(30), std::chrono::seconds(120));  // 5 slots
  // Two samples in one step: the later one stays.
  h.Record({kNow - 600, 1, 1});
  h.Record({kNow - 590, 2, 2});
  auto p = h.Points(kNow - 590);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].depositsRecorded, 2u);
  // A clock that stepped back does not disorder the points.
  h.Record({kNow - 700, 9, 9});
  EXPECT_EQ(h.Points(kNow - 590).size(), 1u);
  // Ten more steps: the ring keeps the last five, oldest first, and the window cuts older ones.
  for (int64_t i = 9; i >= 0; --i) h.Record({kNow - 30 * i, uint64_t(100 - i), 0});
  p = h.Points(kNow);
  ASSERT_EQ(p.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p[i].unixSeconds, kNow - 30 * int64_t(4 - i));
  EXPECT_EQ(h.Points(kNow + 60).size(), 3u);
  EXPECT_TRUE(h.Points(kNow + 1000).empty());
}

// The counters at the start come first while they are within the window, so the first sample
// already has a rate; never after a later point.
TEST(History, OriginComesFirstWhileInTheWindow) {
  History h(std::chrono::seconds(30), std::chrono::seconds(120));
  h.SetOrigin({kNow - 10, 0, std::nullopt});
  ASSERT_EQ(h.Points(kNow).size(), 1u);
  h.Record({kNow - 5, 3, 3});  // the same step as the origin: both kept
  auto p = h.Points(kNow);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].unixSeconds, kNow - 10);
  EXPECT_EQ(p[1].depositsRecorded, 3u);
  EXPECT_EQ(h.Points(kNow + 115).size(), 1u);  // the origin left the window
  // Once the ring went round past it, the origin is older than every point and left out.
  for (int64_t i = 1; i <= 6; ++i) h.Record({kNow + 30 * i, 3, 3});
  EXPECT_EQ(h.Points(kNow + 180).front().unixSeconds, kNow + 60);
}

TEST(RecentErrors, RepeatsCountAndTheListIsBounded) {
  ErrorList errors;
  errors.Note("node", "ws://a: refused");
  errors.Note("node", "ws://a: refused");
  errors.Note("callback", "the application server answered 503");
  errors.Note("node", "ws://a: refused");  // the newest of its source: counted again, moved last
  auto e = errors.Recent();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].source, "callback");
  EXPECT_EQ(e[1].text, "ws://a: refused");
  EXPECT_EQ(e[1].count, 3u);
  errors.Note("database", std::string(1000, 'x'));
  EXPECT_EQ(errors.Recent().back().text.size(), 300u);
  for (int i = 0; i < 40; ++i) errors.Note("callback", "failure " + std::to_string(i));
  e = errors.Recent();
  EXPECT_EQ(e.size(), 12u);
  EXPECT_EQ(e.back().text, "failure 39");
}

TEST(Exposition, UndeliveredCallbacksWhenTheDatabaseAnswers) {
  Snapshot s;
  s.databaseOk = true;
  s.callbacksUndelivered = 7;
  const Counters counters;
  EXPECT_THAT(Exposition(counters, s), HasSubstr("\ncoffer_callbacks_undelivered 7\n"));
  s.databaseOk = false;
  s.callbacksUndelivered.reset();
  EXPECT_THAT(Exposition(counters, s), Not(HasSubstr("\ncoffer_callbacks_undelivered ")));
  EXPECT_THAT(Exposition(counters, s), HasSubstr("# TYPE coffer_callbacks_undelivered gauge\n"));
}

}  // namespace
