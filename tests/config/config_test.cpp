/*
 * Runs the start of the config module end to end against a temporary directory and checks the
 * values in force, the files it leaves, their modes and its log. The fixture sets the salts and
 * calls Init. A test then writes config.json, seals secret files where it needs them, and calls
 * LoadConfig, mostly through Restart, before reading the settings back through the accessors.
 * Those accessors and the salt environment variables are state of the whole process, so a test
 * that changes a salt puts it back with SetSalts before it relies on it again. Starts that must
 * end the process run in a forked child, and the order of disk writes is read from a system call
 * trace of a helper program.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <regex>

#include "config/sealedFile.hpp"
#include "testDir.hpp"

using namespace configtest;
using namespace std::chrono_literals;
using testing::HasSubstr;
namespace json = boost::json;

namespace {

// Keys of no public list (release mode refuses the development keys off the local chain).
const std::string kMainAddress = "0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1";
// Written with 0x, while the checkout key below has none. The import test expects both back
// exactly as typed, so neither form may be normalised on the way through the sealed file.
const std::string kMainKey = "0xf4da5aed89e8509d71a0cb2710796954d0b3cfefdbe9fe1731729264f3897ff7";
const std::string kCheckoutAddress = "0x35EbE8856279d8cE4dF056d9d9E4889A044e776F";
const std::string kCheckoutKey = "7f269cc7c8b556d884251c8b2cdd1abbb9505efeec074b777cb8f47496175008";
// anvil's first account, known to everyone.
const std::string kDevAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const std::string kDevKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Compared byte for byte with the file a first start writes, so member order, two-space
// indentation and the missing newline at the end all count. Both sections and members are in
// alphabetical order. The bare number for clienttimeout is in nanoseconds: 60000000000 is the 60s
// that ValueForms expects by default. A new setting or a changed default has to be entered here
// too.
const char* const kDefaultFile = R"({
  "callback": {
    "clienttimeout": 60000000000,
    "delivery_workers": 8,
    "key": "",
    "path": "",
    "payout_path": "",
    "redelivery_horizon": "72h",
    "redelivery_pauses": "10s,1m,5m,10m",
    "require_success_status": false,
    "webhook_secrets": ""
  },
  "chain": {
    "chainid": "?",
    "confirmations": 0,
    "fee_market": "auto",
    "gastoken": "?",
    "max_gas_price": "1000000000000",
    "max_priority_fee": "2000000000",
    "reorg_depth": 128,
    "rpc_timeout": "60s",
    "scan_window": 100,
    "usdt_contract_address": "?",
    "weth_contract_address": "?"
  },
  "checkoutwallet": {
    "address": "",
    "privatekey": ""
  },
  "db": {
    "account": "?",
    "network": "?",
    "password": "?",
    "path": "?",
    "schema": "?"
  },
  "ha": {
    "enabled": false,
    "instance": "",
    "lease": "10s"
  },
  "ledger": {
    "receipt_wait": "2m",
    "reconcile_interval": "1m",
    "replaced_after_blocks": 6,
    "resend_after_blocks": 3
  },
  "logger": {
    "admin_api": "adminAPI.log",
    "level": "NORMAL",
    "router": "router.log",
    "service": "service.log",
    "user_api": "UserAPI.log"
  },
  "mainwallet": {
    "address": "",
    "privatekey": ""
  },
  "monitoring": {
    "address": "127.0.0.1",
    "checkout_wallet_min_balance": "100000000000000000",
    "enabled": true,
    "main_wallet_min_balance": "100000000000000000",
    "max_lag_blocks": 20,
    "port": ""
  },
  "security": {
    "admin_secret": "",
    "concurrency": 100,
    "expiretime": "60s",
    "keys_per_client": 50
  },
  "server": {
    "admin_api_address": "127.0.0.1",
    "admin_api_port": "8888",
    "handler_threads": 64,
    "max_connections": 4096,
    "mode": "?",
    "recharge_budget_wait": "5s",
    "recharge_node_requests_per_minute": 60,
    "user_api_address": "0.0.0.0",
    "user_api_port": "8080",
    "user_api_requests_per_client": 8,
    "user_api_requests_per_client_per_minute": 60
  }
})";

// GoogleTest builds a new fixture for each test, so every test starts with its own TempDir object
// and a fresh Init. The config values live outside the fixture and would otherwise carry over from
// the test before.
class Config : public testing::Test {
 protected:
  // The salts go into the environment before anything can seal or unseal. Init's log is captured
  // here because InitLogsPathsInOrder checks it. The capture has to be closed before a test opens
  // its own, as GoogleTest allows one stderr capture at a time.
  void SetUp() override {
    SetSalts();
    testing::internal::CaptureStderr();
    config::Init(dir_.path());
    initLog_ = testing::internal::GetCapturedStderr();
  }

  std::string ConfigFile() const { return dir_.file("config.json"); }
  // Parses the file as it is on disk now, not the settings in force. boost::json::parse throws on
  // malformed text, which fails the test.
  json::value ConfigJson() const { return json::parse(ReadText(ConfigFile())); }

  // Seals all three secrets the way a first start with typed-in secrets would.
  void SealAll() {
    // An error converts to true, so ASSERT_FALSE means the file was sealed. A failed ASSERT leaves
    // only this helper, and the calling test goes on. The key has exactly 16 characters, the
    // shortest the start accepts, so shortening it would stop nearly every test that restarts.
    // Admin.dat and Webhook.dat are not written, because a start does without them.
    ASSERT_FALSE(
        config::saveCallbackKey(dir_.file("Key.dat"), {"the callback key"}, kCallbackSalt));
    ASSERT_FALSE(config::saveMainWallet(dir_.file("MW.dat"), {kMainAddress, kMainKey}, kMainSalt));
    ASSERT_FALSE(config::saveCheckoutWallet(dir_.file("CW.dat"), {kCheckoutAddress, kCheckoutKey},
                                            kCheckoutSalt));
  }

  // Runs LoadConfig on a fresh start (defaults only) and returns its error.
  util::Error Restart() {
    // Init comes first so that no value of an earlier load survives: a setting missing from
    // config.json must show its default, not what the previous case set.
    config::Init(dir_.path());
    return config::LoadConfig();
  }

  TempDir dir_;
  // What Init wrote to stderr during SetUp.
  std::string initLog_;
};

// Returns the log lines without their first 20 characters, the prefix that precedes each message,
// so that whole logs can be compared. A line shorter than 20 characters makes substr throw
// std::out_of_range, so this only suits output in which every line is a log line.
std::vector<std::string> Bodies(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
  return out;
}

}  // namespace

// Compares the complete list, so an added, missing or reordered log line fails as well as a wrong
// path.
TEST_F(Config, InitLogsPathsInOrder) {
  const std::string d = dir_.path();
  EXPECT_EQ(Bodies(initLog_),
            (std::vector<std::string>{
                "loadCallbackKeyByFile...", "callbackKeyStorePath file path is:" + d,
                "loadCheckoutWalletByFile...", "loadCheckoutWalletByFile file path is:" + d,
                "config init...", "Executable path is: " + d, "loadMainWalletByFile...",
                "loadMainWalletByFile file path is:" + d}));
  EXPECT_EQ(config::execDirPath(), d);
  EXPECT_EQ(config::callbackKeyStorePath(), d + "/Key.dat");
  EXPECT_EQ(config::checkoutWalletStorePath(), d + "/CW.dat");
  EXPECT_EQ(config::mainWalletStorePath(), d + "/MW.dat");

  // Without a directory the executable's own is used.
  testing::internal::CaptureStderr();
  config::Init();
  testing::internal::GetCapturedStderr();
  // readlink does not terminate what it writes. The zeroed buffer and the size less one guarantee
  // a closing null byte even for a path that fills the buffer.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(config::execDirPath(), std::filesystem::path(exe).parent_path().string());
}

// A first start does two things at once: it writes the defaults and still returns ErrNoConfigFile,
// so that the caller can stop and let the operator fill them in.
TEST_F(Config, FreshDirectoryWritesCompleteDefaults) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::LoadConfig(), config::ErrNoConfigFile);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::ErrNoConfigFile.Text(), "no config file");
  EXPECT_EQ(ReadText(ConfigFile()), kDefaultFile);
  EXPECT_EQ(Mode(ConfigFile()), 0600u);
  // The exact list also shows that nothing about secrets is logged on this path. The start ends
  // before it reaches them.
  EXPECT_EQ(Bodies(log),
            (std::vector<std::string>{
                "Read config file at  " + dir_.path(), "Config file not found, creating a new one",
                "Saving config at:" + ConfigFile() + " ...", "Saving config OK!"}));
  // No secret file is touched before settings exist.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Key.dat")));
}

// Feeds in the forms a hand-written file may have: mixed-case names, numbers where the default is
// a string, strings where it is a number, and a section the program does not know. It then checks
// three things in turn: the values in force, the rewritten file, and a second start from the
// sealed files.
TEST_F(Config, ImportsTypedSecretsAndKeepsEverythingElse) {
  WriteText(ConfigFile(), R"({
    "Callback": {"Key": "the callback key", "Path": "http://app/cb", "ClientTimeout": "1m30s"},
    "chain": {"ChainID": 97, "GasToken": "BNB", "Scan_Window": 25, "Max_Gas_Price": 5000000000},
    "checkoutWallet": {"Address": ")" +
                              kCheckoutAddress + R"(", "PrivateKey": ")" + kCheckoutKey + R"("},
    "MainWallet": {"address": ")" +
                              kMainAddress + R"(", "privateKey": ")" + kMainKey + R"("},
    "db": {"Path": "127.0.0.1:3306", "password": "pw", "Network": "tcp"},
    "logger": {"Level": "ALL"},
    "security": {"expireTime": 5000000000, "Concurrency": "7"},
    "server": {"Mode": "release", "User_API_Port": 9090, "Admin_API_Address": "10.0.0.5"},
    "monitoring": {"Port": "9100"},
    "Extra": {"Number": 1.5, "Flag": false, "List": [1, "two"], "Nothing": null}
  })");
  // Opens the file to other readers first, so that the 0600 checked below proves the rewrite
  // narrows the mode and does not just keep what it found.
  chmod(ConfigFile().c_str(), 0644);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(config::LoadConfig());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("Importing CallbackKey, overriding config file's CallbackKey to empty"));
  EXPECT_THAT(
      log, HasSubstr("Importing MainPrivateKey, overriding config file's MainPrivateKey to empty"));
  EXPECT_THAT(log, HasSubstr("Importing checkoutWalletPrivateKey, overriding config file's "
                             "checkoutWalletPrivateKey to empty"));

  // The values in force.
  EXPECT_EQ(config::callbackKey(), "the callback key");
  EXPECT_EQ(config::callbackPath(), "http://app/cb");
  // "1m30s" is 60 + 30 seconds. The same setting may also be a plain count of nanoseconds, as in
  // the default file.
  EXPECT_EQ(config::callbackClientTimeout(), 90s);
  EXPECT_EQ(config::chainID(), 97u);
  EXPECT_EQ(config::chainScanWindow(), 25u);
  EXPECT_EQ(config::gastokenName(), "BNB");
  // Not in the file written above, so it keeps its default of "?". dbAccount, the router log name
  // and the admin port below check the same for other sections.
  EXPECT_EQ(config::usdtContractAddress(), "?");
  EXPECT_EQ(config::mainWallet(), kMainAddress);
  EXPECT_EQ(config::mainWalletPrivateKey(), kMainKey);
  EXPECT_EQ(config::checkoutWallet(), kCheckoutAddress);
  EXPECT_EQ(config::checkoutWalletPrivateKey(), kCheckoutKey);
  EXPECT_EQ(config::dbPath(), "127.0.0.1:3306");
  EXPECT_EQ(config::dbPassword(), "pw");
  EXPECT_EQ(config::dbAccount(), "?");
  EXPECT_EQ(config::deNetwork(), "tcp");
  EXPECT_EQ(config::logLevel(), "ALL");
  EXPECT_EQ(config::routerLogFileName(), "router.log");
  // Typed as the number 5000000000, which is read as nanoseconds: 5 * 10^9 ns is 5s.
  EXPECT_EQ(config::securityExpireTime(), 5s);
  EXPECT_EQ(config::securityConcurrency(), 7);
  EXPECT_EQ(config::mode(), "release");
  // Typed as a JSON number but handed out as a string. The file keeps the number, as checked
  // further down.
  EXPECT_EQ(config::userAPIPort(), "9090");
  EXPECT_EQ(config::adminAPIPort(), "8888");
  EXPECT_EQ(config::adminAPIAddress(), "10.0.0.5");
  EXPECT_EQ(config::userAPIAddress(), "0.0.0.0");
  EXPECT_EQ(config::monitoringAddress(), "127.0.0.1");
  EXPECT_EQ(config::monitoringPort(), "9100");
  EXPECT_EQ(config::chainMaxGasPrice(), "5000000000");
  // The level is a set of bits plus a flag that says whether the name was known. "ALL" gives 15,
  // all four low bits, where "NORMAL" gives 14 in ValueForms.
  auto [bits, found] = config::LogLevel();
  EXPECT_TRUE(found);
  EXPECT_EQ(bits, 15);

  // The rewritten file: lower case, secrets blanked, types and unknown members kept.
  std::string text = ReadText(ConfigFile());
  EXPECT_EQ(Mode(ConfigFile()), 0600u);
  // The rewrite lowers the names but leaves each value in the type it was typed in: 97 stays a
  // number and "1m30s" a string. Writing the parsed values back instead would change the
  // operator's file at every start.
  json::value v = json::parse(text);
  EXPECT_EQ(v.at("callback").at("key"), "");
  EXPECT_EQ(v.at("callback").at("clienttimeout"), "1m30s");
  EXPECT_EQ(v.at("mainwallet").at("privatekey"), "");
  EXPECT_EQ(v.at("mainwallet").at("address"), json::value(kMainAddress));
  EXPECT_EQ(v.at("checkoutwallet").at("privatekey"), "");
  EXPECT_EQ(v.at("chain").at("chainid"), 97);
  EXPECT_EQ(v.at("security").at("expiretime"), 5000000000);
  EXPECT_EQ(v.at("server").at("user_api_port"), 9090);
  EXPECT_EQ(v.at("extra"),
            json::parse(R"({"flag":false,"list":[1,"two"],"nothing":null,"number":1.5})"));
  EXPECT_THAT(text, testing::Not(HasSubstr("Wallet\"")));  // no mixed-case member survives
  // Neither the salts nor the typed secrets may appear in the rewritten file or in the log. The
  // addresses are public and may stay.
  for (const char* secret : {kCallbackSalt, kMainSalt, "the callback key", kMainKey.c_str()}) {
    EXPECT_THAT(text, testing::Not(HasSubstr(secret)));
    EXPECT_THAT(log, testing::Not(HasSubstr(secret)));
  }
  // Sealed files are also readable by the group (0640), unlike config.json, which is for its owner
  // alone (0600).
  for (const char* f : {"Key.dat", "MW.dat", "CW.dat"}) EXPECT_EQ(Mode(dir_.file(f)), 0640u) << f;

  // The next start unseals the files. An address in the settings other than the sealed one is
  // reported (release mode stops at it, see StopsAtStartUp); the sealed one is in force.
  std::string edited = text;
  // Makes the settings disagree with MW.dat. The mode has to change as well, because release mode
  // would end the process here instead of warning. The 9 is the length of "release" with its two
  // quotes.
  edited.replace(edited.find(kMainAddress), kMainAddress.size(), "0xsomethingElse");
  edited.replace(edited.find("\"release\""), 9, "\"debug\"");
  WriteText(ConfigFile(), edited);
  testing::internal::CaptureStderr();
  // Both keys are blank in the file now, so this start can only get them from the sealed files.
  // The missing "Importing" lines confirm it.
  EXPECT_FALSE(Restart());
  log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::Not(HasSubstr("Importing")));
  EXPECT_THAT(log, HasSubstr("WARN:the main wallet address in config.json, 0xsomethingElse, "
                             "differs from the address sealed in MW.dat, " +
                             kMainAddress + "; the sealed one is used"));
  EXPECT_EQ(config::callbackKey(), "the callback key");
  EXPECT_EQ(config::mainWallet(), kMainAddress);
  EXPECT_EQ(config::mainWalletPrivateKey(), kMainKey);
  EXPECT_EQ(config::checkoutWallet(), kCheckoutAddress);
  EXPECT_EQ(config::checkoutWalletPrivateKey(), kCheckoutKey);
  EXPECT_EQ(config::callbackClientTimeout(), 90s);
  // The settings themselves are written back as they were; only the values in force change.
  EXPECT_EQ(ReadText(ConfigFile()), edited);
}

// Loads one small config.json per row and checks how each spelling of a number, a duration and a
// log level is read.
TEST_F(Config, ValueForms) {
  SealAll();
  // The three strings are pasted into the file as raw JSON, so any quotes are part of the value:
  // 97 is a number there and "97" in quotes a string. In the rows, "5E9" is 5 * 10^9 ns, thus 5s,
  // and "1.5m" is 90s. A chain id of "?" or "" reads as 0. Level names must match exactly: "all"
  // and "ALL " with a trailing space are both unknown and give no bits and found = false.
  struct Case {
    std::string chainid, expire, level;
    uint64_t wantChain;
    std::chrono::nanoseconds wantExpire;
    config::LogLevelResult wantLevel;
  };
  // Every form an installation may hold; what cannot be read stops the start (see the bad values
  // in settings_test.cpp). An unknown log level is documented to log everything.
  const Case cases[] = {
      {"97", "5000000000", R"("NORMAL")", 97, 5s, {14, true}},
      {R"("97")", R"("60s")", R"("WARNERROR")", 97, 60s, {12, true}},
      {R"("?")", R"("1m30s")", R"("all")", 0, 90s, {0, false}},
      {R"("")", R"("5000000000")", R"("ALL ")", 0, 5s, {0, false}},
      {"97.0", "5E9", "15", 97, 5s, {0, false}},
      {R"("+97")", R"("1.5m")", "true", 97, 90s, {0, false}},
  };
  for (const auto& c : cases) {
    // Only these three settings are present. Everything else must come from the defaults, which
    // the last two checks of the loop sample.
    WriteText(ConfigFile(), R"({"chain":{"chainid":)" + c.chainid +
                                R"(},"security":{"expiretime":)" + c.expire +
                                R"(},"logger":{"level":)" + c.level + "}}");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Restart());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config::chainID(), c.wantChain) << c.chainid;
    EXPECT_EQ(config::securityExpireTime(), c.wantExpire) << c.expire;
    auto [bits, found] = config::LogLevel();
    EXPECT_EQ(bits, c.wantLevel.bits) << c.level;
    EXPECT_EQ(found, c.wantLevel.found) << c.level;
    EXPECT_EQ(config::securityConcurrency(), 100);
    EXPECT_EQ(config::callbackClientTimeout(), 60s);
  }
}

// A member of a settings section that names no setting is said at the start (its setting keeps
// its default, a typo's likeliest harm: confirmations at 0), and the start goes on as before;
// sections of the operator's own are left alone.
TEST_F(Config, MistypedSettingNameIsSaid) {
  // All three required secrets are sealed first, so the start gets through and the warnings can be
  // seen next to a success.
  SealAll();
  WriteText(ConfigFile(),
            R"({"chain":{"Confirmation":12,"chainid":97},"ledger":{"receipt_wait_s":5},)"
            R"("notes":{"who":"ops"},"callback":{"key":""}})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  const std::string log = testing::internal::GetCapturedStderr();
  // The file says "Confirmation", the warning "confirmation": names are lowered before they are
  // looked up, so a difference in case alone is not reported.
  EXPECT_THAT(log,
              HasSubstr("WARN:chain.confirmation in config.json is no setting and is not read"));
  EXPECT_THAT(log, HasSubstr("WARN:ledger.receipt_wait_s in config.json is no setting"));
  EXPECT_THAT(log, testing::Not(HasSubstr("chainid in config.json")));
  EXPECT_THAT(log, testing::Not(HasSubstr("notes.who")));
  // callback.key is a known setting even when it is empty, so naming it draws no warning.
  EXPECT_THAT(log, testing::Not(HasSubstr("callback.key in config.json")));
  // The 12 under the wrong name has no effect on the setting. The next check shows it is still
  // kept in the file for the operator to correct.
  EXPECT_EQ(config::chainConfirmations(), 0u);
  EXPECT_EQ(ConfigJson().at("chain").at("confirmation"), 12);
}

// Each stop ends the process with status 1 and its message; config.json is left as it was,
// unless a secret typed there was sealed before the stop: then it is blanked there.
TEST_F(Config, StopsAtStartUp) {
  // The child shares this directory, so what it leaves behind is seen here.
  testing::FLAGS_gtest_death_test_style = "fast";
  // The directory that the cleanup in the loop below empties before each case.
  const std::string d = dir_.path();
  // prepare runs in the parent process and the start in a forked child. wantMessage is a regular
  // expression searched for in the child's stderr, hence the escaped parentheses in some rows. A
  // closing "\n$" demands that the message is the last thing written. sealedSecret is set only
  // where a typed secret must have left config.json before the stop. Null means the file must be
  // unchanged.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* wantMessage;
    const char* sealedSecret = nullptr;
  };
  // Most rows call SealAll and then spoil one thing, so that the stop can only come from that one.
  // The rows for plain settings such as scan_window leave the sealed files out on purpose: their
  // message shows that settings are checked before the secrets are loaded, since missing files
  // would otherwise stop the start first.
  const Case cases[] = {
      {"not JSON", [&] { WriteText(ConfigFile(), "{\"db\": "); },
       "Reading Config file failed\n.*While parsing config: "},
      {"wrong callback salt",
       [&] {
         SealAll();
         // Replaces the good Key.dat with one sealed under another salt. The "{}" types no key, so
         // the start has to unseal the file and fails there.
         EXPECT_FALSE(config::saveCallbackKey(dir_.file("Key.dat"), {"k"}, "not the salt"));
         WriteText(ConfigFile(), "{}");
       },
       "can't load CallbackKey Config\n$"},
      {"empty Key.dat",
       [&] {
         SealAll();
         WriteText(dir_.file("Key.dat"), "");
         WriteText(ConfigFile(), "{}");
       },
       "can't load CallbackKey Config\n$"},
      {"no MW.dat",
       [&] {
         SealAll();
         // With no key typed in config.json, a missing wallet file is an error. It is not taken to
         // mean that there is no wallet.
         std::filesystem::remove(dir_.file("MW.dat"));
         WriteText(ConfigFile(), "{}");
       },
       "ERROR:failed to load Main wallet: failed: openFile fail:open .*MW.dat: No such file"},
      {"damaged CW.dat",
       [&] {
         SealAll();
         WriteText(dir_.file("CW.dat"), "garbage garbage");
         WriteText(ConfigFile(), "{}");
       },
       "ERROR:failed to load checkout wallet: failed, fail Unmarshal json to struct::"},
      {"callback key cannot be sealed",
       [&] {
         // A directory of that name cannot be opened for writing, not even by root, which would
         // ignore file permissions. The typed key was not sealed, so it must still be in
         // config.json afterwards: blanking it would lose it.
         std::filesystem::create_directory(dir_.file("Key.dat"));
         WriteText(ConfigFile(), R"({"callback":{"key":"a typed callback key"}})");
       },
       "error in saveCallbackKey saveMnemonicAndCount failed, fail to save fileopen .*Key.dat"},
      {"checkout key cannot be sealed",
       [&] {
         SealAll();
         std::filesystem::remove(dir_.file("CW.dat"));
         std::filesystem::create_directory(dir_.file("CW.dat"));
         // The main wallet loads from its sealed file, so the start gets as far as sealing the
         // typed checkout key and fails there. config.json keeps the key.
         WriteText(ConfigFile(), R"({"checkoutwallet":{"privatekey":"typed"}})");
       },
       "saveCheckoutWallet failed, fail to save fileopen .*CW.dat"},
      {"scan window of no block",
       [&] { WriteText(ConfigFile(), R"({"chain":{"scan_window":0}})"); },
       "ERROR:chain.scan_window must be a whole number of blocks, at least 1, not 0\n$"},
      {"scan window that is no number",
       [&] { WriteText(ConfigFile(), R"({"chain":{"scan_window":"wide"}})"); },
       "ERROR:chain.scan_window must be a whole number of blocks, at least 1, not wide\n$"},
      {"a lease too short to renew",
       [&] { WriteText(ConfigFile(), R"({"ha":{"enabled":true,"lease":"1s"}})"); },
       "ERROR:ha.lease must be a duration of at least 2s, not 1s\n$"},
      {"a fee market of no kind",
       [&] { WriteText(ConfigFile(), R"({"chain":{"fee_market":"eip1559"}})"); },
       "ERROR:chain.fee_market must be auto, legacy or 1559, not eip1559\n$"},
      {"no wait for a receipt",
       [&] { WriteText(ConfigFile(), R"({"ledger":{"receipt_wait":"0s"}})"); },
       "ERROR:ledger.receipt_wait must be a duration of at least 1s, not 0s\n$"},
      {"resent before any block",
       [&] { WriteText(ConfigFile(), R"({"ledger":{"resend_after_blocks":0}})"); },
       "ERROR:ledger.resend_after_blocks must be a whole number of blocks, at least 1, not 0\n$"},
      {"recharges without node requests",
       [&] { WriteText(ConfigFile(), R"({"server":{"recharge_node_requests_per_minute":0}})"); },
       "ERROR:server.recharge_node_requests_per_minute must be a whole number, at least 1, not "
       "0\n$"},
      {"gas price cap of nothing",
       [&] { WriteText(ConfigFile(), R"({"chain":{"max_gas_price":"0"}})"); },
       "ERROR:chain.max_gas_price must be a whole number of wei, at least 1, not 0\n$"},
      {"wallet threshold in ether",
       [&] { WriteText(ConfigFile(), R"({"monitoring":{"main_wallet_min_balance":"0.1"}})"); },
       "ERROR:monitoring.main_wallet_min_balance must be a whole number of wei, not 0.1\n$"},
      {"gas price cap in gwei",
       [&] { WriteText(ConfigFile(), R"({"chain":{"max_gas_price":"100 gwei"}})"); },
       "ERROR:chain.max_gas_price must be a whole number of wei, at least 1, not 100 gwei\n$"},
      {"no salt for Key.dat",
       [&] {
         // The stop has to name the variable, so that the operator knows which salt to set.
         unsetenv("COFFER_CALLBACK_KEY_SALT");
         WriteText(ConfigFile(), "{}");
       },
       "COFFER_CALLBACK_KEY_SALT"},
      {"empty salt for MW.dat",
       [&] {
         SealAll();
         // A variable that is set but empty is refused just like a missing one.
         setenv("COFFER_MAIN_WALLET_SALT", "", 1);
         WriteText(ConfigFile(), "{}");
       },
       "COFFER_MAIN_WALLET_SALT"},
      // Secrets short enough to guess from their proofs, typed or sealed.
      {"typed callback key of 15 characters",
       [&] { WriteText(ConfigFile(), R"({"callback":{"key":"fifteen chars.."}})"); },
       "ERROR:the callback key is shorter than 16 characters: put a longer one into "
       "callback.key\n$"},
      {"sealed callback key of 5 characters",
       [&] {
         SealAll();
         // Sealed under the right salt, so unsealing works and it is the length rule that stops
         // the start. The rule therefore holds for a key sealed earlier as well as for one typed
         // now.
         EXPECT_FALSE(config::saveCallbackKey(dir_.file("Key.dat"), {"short"}, kCallbackSalt));
         WriteText(ConfigFile(), "{}");
       },
       "ERROR:the callback key is shorter than 16 characters"},
      {"typed admin secret of 15 characters",
       [&] {
         SealAll();
         WriteText(ConfigFile(), R"({"security":{"admin_secret":"fifteen chars.."}})");
       },
       "ERROR:the admin secret is shorter than 16 characters: put a longer one into "
       "security.admin_secret\n$"},
      {"sealed admin secret of 5 characters",
       [&] {
         SealAll();
         // Admin.dat has the same format as Key.dat, so saveCallbackKey writes it too. Only the
         // path and the salt differ.
         EXPECT_FALSE(config::saveCallbackKey(dir_.file("Admin.dat"), {"short"}, kAdminSalt));
         WriteText(ConfigFile(), "{}");
       },
       "ERROR:the admin secret is shorter than 16 characters"},
      {"admin secret equal to the callback key",
       [&] {
         SealAll();
         // The comparison comes after the import: the typed secret is already sealed and blanked
         // when the start stops, which is why this row names it as sealedSecret.
         WriteText(ConfigFile(), R"({"security":{"admin_secret":"the callback key"}})");
       },
       "ERROR:the admin secret must differ from the callback key\n$", "the callback key"},
      {"admin secret sealed with the callback key's salt",
       [&] {
         SealAll();
         // Here the stop comes before anything is sealed, and config.json keeps the typed secret.
         // Compare the row above, where the secrets themselves are equal.
         setenv("COFFER_ADMIN_SECRET_SALT", kCallbackSalt, 1);
         WriteText(ConfigFile(), R"({"security":{"admin_secret":"an admin secret of its own"}})");
       },
       "ERROR:COFFER_ADMIN_SECRET_SALT must differ from COFFER_CALLBACK_KEY_SALT\n$"},
      {"no salt for Admin.dat",
       [&] {
         SealAll();
         // An existing Admin.dat is what makes its salt necessary. Without the file the salt may
         // be unset, as AdminSecretIsOptionalImportedAndSealed shows.
         EXPECT_FALSE(config::saveCallbackKey(dir_.file("Admin.dat"),
                                              {"an admin secret of its own"}, kAdminSalt));
         unsetenv("COFFER_ADMIN_SECRET_SALT");
         WriteText(ConfigFile(), "{}");
       },
       "COFFER_ADMIN_SECRET_SALT"},
      // A secret taken from config.json must leave it: a file that cannot be rewritten would
      // keep it in clear (and import it again at every start).
      {"callback key imported, config.json not rewritable",
       [&] {
         WriteText(ConfigFile(), R"({"callback":{"key":"the callback key"}})");
         // A rewrite goes through config.json.tmp, so a directory in its place makes it fail while
         // config.json itself stays readable. No wallet files exist in this row: the stop has to
         // come right after the callback key is imported, before the wallets are loaded.
         std::filesystem::create_directory(dir_.file("config.json.tmp"));
       },
       "ERROR:a secret was imported from config.json but the file cannot be rewritten without "
       "it .*config.json.tmp"},
      {"main wallet imported, config.json not rewritable",
       [&] {
         SealAll();
         WriteText(ConfigFile(), R"({"mainwallet":{"address":")" + kMainAddress +
                                     R"(","privatekey":")" + kMainKey + R"("}})");
         std::filesystem::create_directory(dir_.file("config.json.tmp"));
       },
       "ERROR:a secret was imported from config.json but the file cannot be rewritten"},
      // Webhook secrets an integrator's library would refuse or read as another key.
      {"webhook secret without its prefix",
       [&] {
         SealAll();
         // substr(6) cuts off the six characters of "whsec_" and leaves valid base64, so only the
         // missing prefix can be at fault.
         WriteText(ConfigFile(),
                   R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret.substr(6) + R"("}})");
       },
       "ERROR:webhook secret 1 of callback.webhook_secrets is not \"whsec_\" followed by the "
       "base64 of 24 to 64 random bytes\n$"},
      {"webhook secret of 23 bytes",
       [&] {
         SealAll();
         // The first secret is valid and the second decodes to 23 bytes, one below the minimum.
         // The expected message says 2: secrets are numbered from 1 in the order typed, and the
         // message does not repeat the secret.
         WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret +
                                     R"( whsec_279UNC8AaEna5+6f87Ah4Lke68fUh/g="}})");
       },
       "ERROR:webhook secret 2 of callback.webhook_secrets is not"},
      {"webhook secret of 65 bytes",
       [&] {
         SealAll();
         WriteText(
             ConfigFile(),
             R"({"callback":{"webhook_secrets":"whsec_gScu7ew219Srm23MjzuEzKnyOD1UUhPKCmMmmDr3)"
             R"(uwyGnxfdBslciTIhIplxRKMtqAryfo+XbpfSxc9V466LN4E="}})");
       },
       "ERROR:webhook secret 1 of callback.webhook_secrets is not"},
      {"webhook secret with a character outside base64",
       [&] {
         SealAll();
         // Swaps the character at index 20 for "-" and keeps the length, so the row tests the
         // alphabet and nothing else. The "-" belongs to the URL variant of base64, which is not
         // accepted.
         WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":")" +
                                     kOldWebhookSecret.substr(0, 20) + "-" +
                                     kOldWebhookSecret.substr(21) + R"("}})");
       },
       "ERROR:webhook secret 1 of callback.webhook_secrets is not"},
      {"three webhook secrets",
       [&] {
         SealAll();
         // The first and third are the same secret, and the count is still 3: duplicates are not
         // merged before the limit of 2 is applied.
         WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret + " " +
                                     kOldWebhookSecret + " " + kNewWebhookSecret + R"("}})");
       },
       "ERROR:callback.webhook_secrets holds 3 secrets: at most 2"},
      // Read as no secrets, a list would sign nothing and stay in config.json in the clear.
      {"webhook secrets as a JSON list",
       [&] {
         SealAll();
         WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":[")" + kNewWebhookSecret +
                                     R"(",")" + kOldWebhookSecret + R"("]}})");
       },
       "ERROR:callback.webhook_secrets must be one string: the secrets separated by a space or a "
       "comma\n$"},
      {"no salt for Webhook.dat",
       [&] {
         SealAll();
         unsetenv("COFFER_WEBHOOK_SECRET_SALT");
         WriteText(ConfigFile(),
                   R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret + R"("}})");
       },
       "COFFER_WEBHOOK_SECRET_SALT"},
      {"webhook secrets sealed with the admin secret's salt",
       [&] {
         SealAll();
         // Each sealed file needs a salt of its own. This checks the webhook salt against the
         // admin one, although no admin secret is set here.
         setenv("COFFER_WEBHOOK_SECRET_SALT", kAdminSalt, 1);
         WriteText(ConfigFile(),
                   R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret + R"("}})");
       },
       "ERROR:COFFER_WEBHOOK_SECRET_SALT must differ from COFFER_ADMIN_SECRET_SALT\n$"},
      {"admin secret imported, config.json not rewritable",
       [&] {
         SealAll();
         WriteText(ConfigFile(), R"({"security":{"admin_secret":"an admin secret of its own"}})");
         std::filesystem::create_directory(dir_.file("config.json.tmp"));
       },
       "ERROR:a secret was imported from config.json but the file cannot be rewritten"},
      // Release mode: the wallet watched must be the wallet that signs, and no key anyone can
      // read signs off the local chain.
      {"release, sealed main wallet is not config.json's",
       [&] {
         SealAll();
         // The checkout address is well formed but belongs to the other wallet, so only the
         // comparison with MW.dat can fail. In debug mode the same difference is a warning.
         WriteText(ConfigFile(), R"({"server":{"mode":"release"},"mainwallet":{"address":")" +
                                     kCheckoutAddress + R"("}})");
       },
       "ERROR:the main wallet address in config.json, 0x35EbE8856279d8cE4dF056d9d9E4889A044e776F, "
       "differs from the address sealed in MW.dat, 0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1: "
       "correct config.json, or import the wallet's private key again\n$"},
      {"release on chain 1, development key typed",
       [&] {
         SealAll();
         // The refusal comes after the import, so the key must be gone from config.json by then.
         // The row's last string leaves out the 0x so that the key would be found in either
         // spelling.
         WriteText(ConfigFile(), R"({"server":{"mode":"release"},"chain":{"chainid":1},)"
                                 R"("checkoutwallet":{"address":")" +
                                     kDevAddress + R"(","privatekey":")" + kDevKey + R"("}})");
       },
       "ERROR:the checkout wallet holds a public development key, which release mode refuses on "
       "chain id 1 \\(only 31337 allows it\\): import a private key of your own\n$",
       "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"},
      {"release on chain 56, development key sealed (upper case, no 0x)",
       [&] {
         SealAll();
         std::string key = kDevKey.substr(2);
         // Upper case without 0x is the same key in another spelling, so recognising a development
         // key cannot be a plain string comparison.
         for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         EXPECT_FALSE(config::saveMainWallet(dir_.file("MW.dat"), {kDevAddress, key}, kMainSalt));
         WriteText(ConfigFile(), R"({"server":{"mode":"release"},"chain":{"chainid":56}})");
       },
       "ERROR:the main wallet holds a public development key, which release mode refuses on "
       "chain id 56"},
      // The service serves "Release" in release mode, so its checks must hold there too.
      {"Release (capitalised) on chain 56, development key sealed",
       [&] {
         SealAll();
         EXPECT_FALSE(
             config::saveMainWallet(dir_.file("MW.dat"), {kDevAddress, kDevKey}, kMainSalt));
         WriteText(ConfigFile(), R"({"server":{"mode":"Release"},"chain":{"chainid":56}})");
       },
       "ERROR:the main wallet holds a public development key, which release mode refuses on "
       "chain id 56"},
      {"Release (capitalised), sealed main wallet is not config.json's",
       [&] {
         SealAll();
         WriteText(ConfigFile(), R"({"server":{"mode":"Release"},"mainwallet":{"address":")" +
                                     kCheckoutAddress + R"("}})");
       },
       "differs from the address sealed in MW.dat, 0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1: "
       "correct config.json, or import the wallet's private key again\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the directory, because the cases leave sealed files and directories behind that
    // would change the next one.
    for (const auto& e : std::filesystem::directory_iterator(d)) std::filesystem::remove_all(e);
    // Puts back every salt that an earlier case removed or changed. It has to come before prepare,
    // which seals with these salts and may then alter one.
    SetSalts();
    c.prepare();
    std::string before = ReadText(ConfigFile());
    // The start runs in a forked child, so its exit and its changes to the config values do not
    // touch this process, while the files it writes do remain. A start that returns instead of
    // exiting fails the check.
    EXPECT_EXIT((void)Restart(), testing::ExitedWithCode(1), c.wantMessage);
    if (c.sealedSecret == nullptr) {
      EXPECT_EQ(ReadText(ConfigFile()), before);
    } else {
      // Checks first that the secret really was in the file. Without that, its absence afterwards
      // would prove nothing.
      EXPECT_THAT(before, HasSubstr(c.sealedSecret));
      EXPECT_THAT(ReadText(ConfigFile()), testing::Not(HasSubstr(c.sealedSecret)));
    }
  }
}

TEST_F(Config, AdminSecretIsOptionalImportedAndSealed) {
  // None set: no Admin.dat, and its salt is not needed.
  SealAll();
  WriteText(ConfigFile(), "{}");
  // Removed only after SealAll and before the start: with no secret typed and no Admin.dat, the
  // start must not ask for this salt.
  unsetenv("COFFER_ADMIN_SECRET_SALT");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::adminSecret(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Admin.dat")));

  // Restores the salt removed above, which the import now needs to seal the secret.
  SetSalts();
  const std::string secret = "an admin secret of its own";
  WriteText(ConfigFile(), R"({"security":{"admin_secret":")" + secret + R"("}})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Importing the admin secret, overriding config file's admin secret "
                             "to empty"));
  EXPECT_EQ(config::adminSecret(), secret);
  // Importing the admin secret leaves the callback key as sealed.
  EXPECT_EQ(config::callbackKey(), "the callback key");
  EXPECT_EQ(config::adminSecretStorePath(), dir_.file("Admin.dat"));
  EXPECT_EQ(ConfigJson().at("security").at("admin_secret"), "");
  EXPECT_EQ(Mode(dir_.file("Admin.dat")), 0640u);
  EXPECT_THAT(log + ReadText(ConfigFile()), testing::Not(HasSubstr(secret)));
  // Sealed like Key.dat, under its own salt.
  auto sealed = config::loadCallbackKey(dir_.file("Admin.dat"), kAdminSalt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Key, secret);

  // Second start with the setting now blank: the secret has to come from Admin.dat. An empty value
  // means nothing to import, not that the secret is to be removed.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::Not(HasSubstr("Importing")));
  EXPECT_EQ(config::adminSecret(), secret);
}

// Webhook secrets: none by default (no Webhook.dat, no salt needed); typed ones are sealed and
// blanked, newest first; a value typed later replaces the sealed list whole, which is how a
// rotation ends.
TEST_F(Config, WebhookSecretsAreOptionalImportedSealedAndReplacedWhole) {
  SealAll();
  WriteText(ConfigFile(), "{}");
  // Nothing typed and nothing sealed, so a missing salt must not stop the start.
  unsetenv("COFFER_WEBHOOK_SECRET_SALT");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(config::callbackWebhookSecrets().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Webhook.dat")));

  SetSalts();
  // Typed with a comma and a space between the two. The sealed text checked below holds a single
  // space, so the list is split and joined again rather than stored as typed.
  const std::string both = kNewWebhookSecret + ", " + kOldWebhookSecret;
  WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":")" + both + R"("}})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Importing the webhook secrets"));
  // The order counts: the list keeps the order typed.
  const std::vector<std::string> rotation = {kNewWebhookSecret, kOldWebhookSecret};
  EXPECT_EQ(config::callbackWebhookSecrets(), rotation);
  EXPECT_EQ(ConfigJson().at("callback").at("webhook_secrets"), "");
  EXPECT_EQ(Mode(dir_.file("Webhook.dat")), 0640u);
  // Searches for the part after "whsec_", so that a secret that leaked without its prefix would be
  // found too.
  for (const auto& secret : rotation)
    EXPECT_THAT(log + ReadText(ConfigFile()), testing::Not(HasSubstr(secret.substr(6))));
  auto sealed = config::loadCallbackKey(dir_.file("Webhook.dat"), kWebhookSalt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Key, kNewWebhookSecret + " " + kOldWebhookSecret);

  // Unsealed at the next start.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::callbackWebhookSecrets(), rotation);

  // The old one taken out.
  WriteText(ConfigFile(), R"({"callback":{"webhook_secrets":")" + kNewWebhookSecret + R"("}})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::callbackWebhookSecrets(), std::vector<std::string>{kNewWebhookSecret});
  // One more start, to show that the shorter list replaced the one in Webhook.dat and not just the
  // one in memory.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config::callbackWebhookSecrets(), std::vector<std::string>{kNewWebhookSecret});
}

// The HMAC key is the bytes the base64 part encodes, 24 to 64 of them.
TEST_F(Config, WebhookSecretKeyIsTheDecodedBase64) {
  // bytes is the length of the decoded key, or nullopt where the secret must be refused. The rows
  // touch both limits, 24 and 64 bytes. 23 bytes fall just short. The secret cut by one character
  // has no whole number of base64 groups, and even a newline at the end is refused rather than
  // trimmed.
  struct Case {
    std::string secret;
    std::optional<size_t> bytes;
  };
  const Case cases[] = {
      {kNewWebhookSecret, 32},
      {kOldWebhookSecret, 24},
      {"whsec_+LmzMnWE+jiOdLd1Wfha+5KFzQyE1MQRflZJUU3CNruMVJDr7gTMkMfScNtkBBCq+aSUJYs3UF6+"
       "Fwsj8F6aEw==",
       64},
      {"whsec_279UNC8AaEna5+6f87Ah4Lke68fUh/g=", std::nullopt},                   // 23 bytes
      {kNewWebhookSecret.substr(6), std::nullopt},                                // no prefix
      {kNewWebhookSecret.substr(0, kNewWebhookSecret.size() - 1), std::nullopt},  // cut short
      {kOldWebhookSecret + "\n", std::nullopt},
      {"whsec_", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    auto key = config::WebhookSecretKey(c.secret);
    // Has to stop the test on a mismatch: the next step reads *c.bytes, which is only valid if
    // both sides agree that there is a key.
    ASSERT_EQ(key.has_value(), c.bytes.has_value());
    if (key) {
      EXPECT_EQ(key->size(), *c.bytes);
    }
  }
  const auto key = config::WebhookSecretKey(kOldWebhookSecret);
  ASSERT_TRUE(key);
  // The cast matters where char is signed: the byte 0xa6 would then be -90 and not equal to 166.
  EXPECT_EQ(static_cast<unsigned char>((*key)[0]), 0xa6u);  // base64 "ptlv" is a6 d9 6f
  EXPECT_EQ(static_cast<unsigned char>((*key)[2]), 0x6fu);
}

// The development keys are refused only in release mode off the local chain (the refusals are
// in StopsAtStartUp).
TEST_F(Config, DevelopmentKeysServeTheLocalChainAndDevelopmentMode) {
  // Makes sure the two keys are what the loop takes them for. If the main key counted as a
  // development key, the release rows elsewhere would stop for the wrong reason.
  ASSERT_TRUE(config::IsDevelopmentKey(kDevKey));
  ASSERT_FALSE(config::IsDevelopmentKey(kMainKey));
  struct Case {
    const char* mode;
    int chainid;
  };
  // Each row lacks one of the two conditions for a refusal: release mode on 31337, or another
  // chain outside release mode. The default mode "?" does not count as release.
  for (const Case& c : {Case{"release", 31337}, Case{"debug", 1}, Case{"?", 56}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.chainid));
    SealAll();
    // Overwrites the MW.dat that SealAll wrote. config.json names no main wallet address, and the
    // release row still starts, so an address left empty is not taken as differing from the sealed
    // one.
    ASSERT_FALSE(config::saveMainWallet(dir_.file("MW.dat"), {kDevAddress, kDevKey}, kMainSalt));
    WriteText(ConfigFile(), R"({"server":{"mode":")" + std::string(c.mode) +
                                R"("},"chain":{"chainid":)" + std::to_string(c.chainid) + "}}");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Restart());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config::mainWalletPrivateKey(), kDevKey);
  }
}

// The counterpart of the "not rewritable" rows in StopsAtStartUp: here no secret was imported, so
// nothing is left in the clear and a failed rewrite is only logged.
TEST_F(Config, SaveFailureIsReportedNotFatal) {
  SealAll();
  WriteText(ConfigFile(), "{}");
  std::filesystem::create_directory(dir_.file("config.json.tmp"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Restart());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("err open " + dir_.file("config.json.tmp")));
  EXPECT_EQ(ReadText(ConfigFile()), "{}");
  // Called directly, SaveConfig returns the error to its caller. It is the start that decides
  // whether the failure matters.
  util::Error err = config::SaveConfig();
  EXPECT_TRUE(err);
}

// config.json reached through a symbolic link: the link stays a link, the file it points to is
// rewritten, and the private key typed there ends up blanked there (and sealed in MW.dat).
TEST_F(Config, SymlinkedConfigIsWrittenWhereItPoints) {
  struct Case {
    std::string name;
    std::vector<std::string> chain;  // link targets from config.json on; the last is the file
  };
  // Each target is relative to the directory of the link that holds it. In the second row
  // config.json points to settings/link.json, and that link's "real.json" means
  // settings/real.json.
  const std::vector<Case> cases = {
      {"one link", {"settings/real.json"}},
      {"two links", {"settings/link.json", "real.json"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_.file("settings"));
    // Removes the link itself, not what it points to. In the first round there is no config.json,
    // and remove then just returns false.
    std::filesystem::remove(ConfigFile());
    std::filesystem::create_directory(dir_.file("settings"));
    std::string from = ConfigFile();
    std::string real;
    for (const auto& to : tc.chain) {
      ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
      // Follows the link by hand to find where the next one belongs. For the second row, from goes
      // from config.json to settings/link.json and then to settings/real.json, which is where the
      // loop ends and the file is written.
      from = (std::filesystem::path(from).parent_path() / to).lexically_normal().string();
    }
    real = from;
    std::string typed = R"({"mainwallet": {"address": ")";
    typed += kMainAddress;
    typed += R"(", "privatekey": ")";
    typed += kMainKey;
    typed += R"("}, "callback": {"key": "the callback key"}, "checkoutwallet": {"address": ")";
    typed += kCheckoutAddress;
    typed += R"(", "privatekey": ")";
    typed += kCheckoutKey;
    typed += R"("}})";
    // Until this write the links point to nothing. The text goes to the real file directly, so the
    // test does not depend on writing through a link.
    WriteText(real, typed);
    testing::internal::CaptureStderr();
    config::Init(dir_.path());
    EXPECT_FALSE(config::LoadConfig());
    std::string log = testing::internal::GetCapturedStderr();
    // Renaming a temporary file onto config.json would replace the link by a regular file and
    // leave the typed keys in the real one. This check and those on the real file rule that out.
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFile())) << log;
    EXPECT_EQ(config::mainWalletPrivateKey(), kMainKey);
    auto written = json::parse(ReadText(real));
    EXPECT_EQ(written.at("mainwallet").at("privatekey"), "");
    EXPECT_EQ(written.at("checkoutwallet").at("privatekey"), "");
    EXPECT_EQ(written.at("callback").at("key"), "");
    EXPECT_EQ(written.at("mainwallet").at("address"), json::value(kMainAddress));
    EXPECT_EQ(Mode(real), 0600u);
    // No temporary file may stay beside the real file, since a leftover could hold settings.
    EXPECT_FALSE(std::filesystem::exists(real + ".tmp"));
    auto sealed = config::loadWallet(dir_.file("MW.dat"), kMainSalt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->PrivateKey, kMainKey);
  }
}

// The sealed file and the directory entry are on disk before config.json is rewritten without
// the key: a crash in between must leave the key in one of the two places.
TEST_F(Config, SealedFileIsFlushedBeforeTheKeyIsBlanked) {
  // The order of system calls cannot be seen from inside the process, so without strace there is
  // nothing to check and the test is skipped.
  if (Shell("command -v strace").empty()) GTEST_SKIP() << "strace is not installed";
  WriteText(ConfigFile(),
            R"({"mainwallet": {"address": ")" + kMainAddress + R"(", "privatekey": ")" + kMainKey +
                R"("}, "callback": {"key": "the callback key"}, "checkoutwallet": {"address": ")" +
                kCheckoutAddress + R"(", "privatekey": ")" + kCheckoutKey + R"("}})");
  const std::string trace = dir_.file("trace.txt");
  const std::string helper = dir_.file("helper");
  // The helper is started without a directory argument. Its copy lies next to the config.json
  // written above because Init without a directory uses that of the executable.
  std::filesystem::copy_file(CONFIG_START_HELPER, helper);
  // The salts are in this process's environment (SetSalts); the helper inherits them.
  Shell("strace -f -o '" + trace + "' -e trace=openat,fsync,close,rename '" + helper +
        "' >/dev/null 2>&1");
  // The steps in order: MW.dat opened, its descriptor synced before it is closed, the
  // directory opened and synced, and only then config.json replaced.
  std::vector<std::string> steps;
  // Descriptor numbers as text, as the trace prints them. Empty means not open yet. dirFd becomes
  // "-" after its first sync: that equals no number, so later syncs are not recorded, and it is
  // not empty, so no later open of the directory replaces it.
  std::string mwFd, dirFd;
  // Captures the path, the flags and the descriptor. A failed open returns -1, which \d+ does not
  // match, so it is passed over. The pattern itself contains )" and therefore needs the raw string
  // delimiter re.
  const std::regex opened(R"re(openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]*).*\) = (\d+))re");
  const std::regex synced(R"(fsync\((\d+)\))"), closed(R"(close\((\d+)\))");
  std::istringstream in(ReadText(trace));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // A search rather than a full match, because with -f strace may put a process id in front of
    // the call.
    if (std::regex_search(line, m, opened)) {
      if (m[1] == dir_.file("MW.dat")) mwFd = m[3], steps.push_back("open MW.dat");
      // The directory counts only once MW.dat has been opened, so a sync that belongs to a file
      // sealed earlier is not taken for the one that covers MW.dat.
      if (m[1] == dir_.path() && !steps.empty() && dirFd.empty()) dirFd = m[3];
    } else if (std::regex_search(line, m, synced)) {
      if (!mwFd.empty() && m[1] == mwFd) steps.push_back("sync MW.dat");
      if (!dirFd.empty() && m[1] == dirFd) steps.push_back("sync dir"), dirFd = "-";
    } else if (std::regex_search(line, m, closed)) {
      // Forgets the number at the close, because the kernel gives it out again: a later sync of
      // another file under the same number would otherwise be counted as one of MW.dat.
      if (!mwFd.empty() && m[1] == mwFd) steps.push_back("close MW.dat"), mwFd.clear();
    } else if (line.find("rename(") != std::string::npos &&
               line.find("config.json") != std::string::npos && !steps.empty()) {
      // Nothing after the replacement matters, so reading stops here and later opens of MW.dat add
      // no steps.
      steps.push_back("rename config.json");
      break;
    }
  }
  // The whole sequence must match. A sync after the close, a missing directory sync or an earlier
  // rename each gives a different list, and the trace is printed to show which.
  EXPECT_EQ(steps, (std::vector<std::string>{"open MW.dat", "sync MW.dat", "close MW.dat",
                                             "sync dir", "rename config.json"}))
      << ReadText(trace);
}
