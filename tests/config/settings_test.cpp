// The table of settings against the operations guide, and every setting fed values it cannot
// read: each stops the start naming the setting, the value and what it accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <regex>
#include <set>

#include "config/config.hpp"
#include "config/sealedFile.hpp"
#include "config/store.hpp"
#include "testDir.hpp"

using namespace configtest;
using testing::HasSubstr;
namespace json = boost::json;

namespace {

// The rows of the settings table of the guide: name -> default column.
std::map<std::string, std::string> GuideSettings() {
  const std::string guide = ReadText(COFFER_OPERATIONS_GUIDE);
  const size_t start = guide.find("\n## Settings\n");
  const size_t end = guide.find("\n## ", start + 1);
  std::map<std::string, std::string> rows;
  const std::regex row(R"(^\| `([a-z_]+\.[a-z_]+)` \| ([^|]*) \|)");
  std::istringstream in(guide.substr(start, end - start));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) rows[m[1]] = m[2];
  }
  return rows;
}

// The literal a default column gives ("`\"72h\"` (3 days)" -> 72h, "empty" -> ""), or none
// where it describes the default in words ("the host name").
std::optional<std::string> GuideLiteral(std::string cell) {
  if (auto paren = cell.find(" ("); paren != std::string::npos) cell.erase(paren);
  if (cell == "empty") return "";
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`')
    cell = cell.substr(1, cell.size() - 2);
  else if (cell.empty() || (!std::isdigit(static_cast<unsigned char>(cell[0])) && cell != "true" &&
                            cell != "false"))
    return std::nullopt;
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"')
    cell = cell.substr(1, cell.size() - 2);
  return cell;
}

std::string AsText(const json::value& v) {
  return config::store::ToText(&v);
}

// A JSON object holding value at a dotted name.
std::string FileWith(std::string_view name, const std::string& valueJSON) {
  const size_t dot = name.find('.');
  return "{\"" + std::string(name.substr(0, dot)) + "\":{\"" + std::string(name.substr(dot + 1)) +
         "\":" + valueJSON + "}}";
}

// Values no setting of the kind can read, each as JSON.
std::vector<std::string> BadValues(config::Kind kind) {
  using config::Kind;
  switch (kind) {
    case Kind::Text:
      return {"[\"a\",\"list\"]", "{\"an\":\"object\"}"};
    case Kind::Count:
      return {"\"many\"", "-1", "1.5", "true", "\"\"", "\"12 blocks\""};
    case Kind::Int:
      return {"\"many\"", "1.5", "true", "\"\"", "9223372036854775808"};
    case Kind::Duration:
      return {"\"soon\"", "\"-5s\"", "-1", "true", "\"\"", "\"60 s\""};
    case Kind::Flag:
      return {"\"true\"", "1", "\"no\""};
    case Kind::Wei:
      return {"\"0.1\"", "\"100 gwei\"", "-1", "\"\"", "true", "\"" + std::string(78, '9') + "\""};
    case Kind::Pauses:
      return {"\"10s,soon\"", "\"10s,0s\"", "5", "[\"10s\"]"};
  }
  return {};
}

class SettingTable : public testing::Test {
 protected:
  void SetUp() override {
    SetSalts();
    testing::FLAGS_gtest_death_test_style = "fast";
  }
  TempDir dir_;
};

}  // namespace

// Every setting is a row of the guide's settings table, every row a setting, and the defaults the
// guide gives as literals are the table's.
TEST_F(SettingTable, MatchesTheOperationsGuide) {
  const auto guide = GuideSettings();
  std::set<std::string> names;
  for (const auto& s : config::SettingTable()) {
    SCOPED_TRACE(std::string(s.name));
    names.insert(std::string(s.name));
    auto row = guide.find(std::string(s.name));
    ASSERT_NE(row, guide.end()) << "no row in docs/operations.md";
    const auto literal = GuideLiteral(row->second);
    if (!literal) continue;
    const json::value def = json::parse(s.defaultJSON);
    if (s.kind == config::Kind::Duration) {
      std::string text = *literal;
      std::erase(text, ' ');
      const json::value doc(text);
      EXPECT_EQ(config::store::ToDuration(&doc), config::store::ToDuration(&def)) << row->second;
    } else {
      EXPECT_EQ(*literal, AsText(def)) << row->second;
    }
  }
  for (const auto& [name, cell] : guide) EXPECT_TRUE(names.contains(name)) << name;
}

// Each value a setting cannot read as its kind, or below its least, stops the start with the
// setting's name, the value (a secret's withheld) and what it accepts; nothing was sealed yet.
TEST_F(SettingTable, EveryBadValueStopsTheStartNamingIt) {
  const std::set<std::string_view> secrets = {"db.password"};
  int cases = 0;
  for (const auto& s : config::SettingTable()) {
    if (s.importSlot) continue;
    std::vector<std::string> bad = BadValues(s.kind);
    // A placeholder reads "" as none.
    if (s.accepted.find("\"?\"") != std::string::npos) std::erase(bad, "\"\"");
    // The least a setting accepts, less one.
    static const std::regex least(R"((?:at least |, at least )(\d+)(ns|s)?)");
    std::smatch m;
    if (std::regex_search(s.accepted, m, least)) {
      const long long below = std::stoll(m[1]) - 1;
      if (below >= 0) {
        if (m[2] == "s")
          bad.push_back("\"" + std::to_string(below) + "s\"");
        else if (s.kind == config::Kind::Wei)
          bad.push_back("\"" + std::to_string(below) + "\"");
        else
          bad.push_back(std::to_string(below));
      }
    }
    if (s.accepted.find(" or ") != std::string::npos && s.kind == config::Kind::Text)
      bad.push_back("\"none of them\"");
    for (const std::string& value : bad) {
      SCOPED_TRACE(std::string(s.name) + " = " + value);
      ++cases;
      for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        std::filesystem::remove_all(e);
      // ha.lease is checked only where it is used.
      std::string file = FileWith(s.name, value);
      if (s.name == "ha.lease") file = R"({"ha":{"enabled":true,"lease":)" + value + "}}";
      WriteText(dir_.file("config.json"), file);
      const json::value v = json::parse(value);
      const std::string given = secrets.contains(s.name) ? "the value given"
                                : v.is_string()          ? std::string(v.get_string())
                                                         : json::serialize(v);
      const std::string want =
          "ERROR:" + std::string(s.name) + " must be " + s.accepted + ", not " + given + "\n";
      EXPECT_EXIT(
          {
            config::Init(dir_.path());
            (void)config::LoadConfig();
          },
          testing::ExitedWithCode(1), testing::EndsWith(want));
      EXPECT_FALSE(std::filesystem::exists(dir_.file("Key.dat")));
      EXPECT_FALSE(std::filesystem::exists(dir_.file("MW.dat")));
    }
  }
  EXPECT_GT(cases, 200);
}

// A list typed into an import slot stops the start without writing the secret to the log.
TEST_F(SettingTable, ImportSlotHoldsOneString) {
  for (const auto& s : config::SettingTable()) {
    if (!s.importSlot || s.name == "callback.webhook_secrets") continue;
    SCOPED_TRACE(std::string(s.name));
    WriteText(dir_.file("config.json"), FileWith(s.name, R"(["a secret of sixteen"])"));
    EXPECT_EXIT(
        {
          config::Init(dir_.path());
          (void)config::LoadConfig();
        },
        testing::ExitedWithCode(1),
        testing::AllOf(testing::EndsWith("ERROR:" + std::string(s.name) + " must be one string\n"),
                       testing::Not(HasSubstr("a secret of sixteen"))));
  }
}

// What an installation's config.json may hold today keeps its meaning.
TEST_F(SettingTable, AcceptedFormsKeepTheirMeaning) {
  using namespace std::chrono_literals;
  testing::internal::CaptureStderr();
  config::Init(dir_.path());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(config::saveCallbackKey(dir_.file("Key.dat"), {"the callback key"}, kCallbackSalt));
  ASSERT_FALSE(
      config::saveMainWallet(dir_.file("MW.dat"),
                             {"0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1",
                              "f4da5aed89e8509d71a0cb2710796954d0b3cfefdbe9fe1731729264f3897ff7"},
                             kMainSalt));
  ASSERT_FALSE(config::saveCheckoutWallet(
      dir_.file("CW.dat"),
      {"0x35EbE8856279d8cE4dF056d9d9E4889A044e776F",
       "7f269cc7c8b556d884251c8b2cdd1abbb9505efeec074b777cb8f47496175008"},
      kCheckoutSalt));
  WriteText(dir_.file("config.json"), R"({
    "callback": {"clienttimeout": "30000000000", "redelivery_pauses": " ", "delivery_workers": "4"},
    "chain": {"confirmations": "12", "scan_window": 50.0, "max_gas_price": 7000000000},
    "ha": {"lease": "1s"},
    "monitoring": {"main_wallet_min_balance": 0},
    "security": {"keys_per_client": 0, "expiretime": 90000000000},
    "server": {"user_api_port": 9090, "mode": "debug", "handler_threads": "+16"}
  })");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config::LoadConfig());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::callbackClientTimeout(), 30s);
  EXPECT_EQ(config::callbackRedeliveryPauses(),
            (std::vector<std::chrono::nanoseconds>{10s, 1min, 5min, 10min}));
  EXPECT_EQ(config::callbackDeliveryWorkers(), 4);
  EXPECT_EQ(config::chainConfirmations(), 12u);
  EXPECT_EQ(config::chainScanWindow(), 50u);
  EXPECT_EQ(config::chainMaxGasPrice(), "7000000000");
  EXPECT_EQ(config::haLease(), 1s);  // unused while ha.enabled is false
  EXPECT_EQ(config::monitoringMainWalletMinBalance(), "0");
  EXPECT_EQ(config::securityKeysPerClient(), 0);
  EXPECT_EQ(config::securityExpireTime(), 90s);
  EXPECT_EQ(config::userAPIPort(), "9090");
  EXPECT_EQ(config::handlerThreads(), 16);
  // The untouched placeholders read as before.
  EXPECT_EQ(config::chainID(), 0u);
  EXPECT_EQ(config::dbPath(), "?");
  EXPECT_EQ(config::gastokenName(), "?");
}

// A wait on the outside keeps a bound: a callback time-out of zero would wait on a client for
// ever, and a node call's limit under 1ms would read as the 60s default. A payment counts as
// replaced only after a block has followed: at 0 a mined one a lagging backend has no receipt of
// yet could be made again.
TEST_F(SettingTable, GuardsKeepTheirLeast) {
  const struct {
    std::string_view name;
    std::string valueJSON;
    std::string shown;
    std::string accepted;
  } cases[] = {
      {"callback.clienttimeout", "0", "0", "a duration of at least 1ms"},
      {"callback.clienttimeout", "\"0s\"", "0s", "a duration of at least 1ms"},
      {"callback.clienttimeout", "\"999999\"", "999999", "a duration of at least 1ms"},
      {"chain.rpc_timeout", "0", "0", "a duration of at least 1ms"},
      {"chain.rpc_timeout", "\"500us\"", "500us", "a duration of at least 1ms"},
      {"ledger.replaced_after_blocks", "0", "0", "a whole number of blocks, at least 1"},
      {"ledger.replaced_after_blocks", "\"0\"", "0", "a whole number of blocks, at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.valueJSON);
    WriteText(dir_.file("config.json"), FileWith(c.name, c.valueJSON));
    EXPECT_EXIT(
        {
          config::Init(dir_.path());
          (void)config::LoadConfig();
        },
        testing::ExitedWithCode(1),
        testing::EndsWith("ERROR:" + std::string(c.name) + " must be " + c.accepted + ", not " +
                          c.shown + "\n"));
  }
}
