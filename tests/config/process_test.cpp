// The real start-up path: the executable's own directory, exit status, first and second start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "testDir.hpp"

using namespace configtest;
using testing::HasSubstr;

namespace {

struct RunResult {
  int status;
  // Holds standard output as well as standard error, because the shell command merges the two, and
  // leaves out the status line added after them.
  std::string stderrText;
};

// Has the shell print the exit status after the program's own output, then splits the text there.
// Output "x\nstatus=1\n" gives status 1 and the text "x\n". Searching from the end keeps an
// earlier "status=" printed by the program itself from being taken for the trailer. The path
// stands in single quotes, so it must not contain one.
RunResult RunHelper(const std::string& exe) {
  std::string out = Shell("'" + exe + "' 2>&1; echo \"status=$?\"");
  auto pos = out.rfind("status=");
  return {std::stoi(out.substr(pos + 7)), out.substr(0, pos)};
}

}  // namespace

TEST(StartUp, FirstStartWritesDefaultsBesideTheExecutableAndStops) {
  // The helper inherits this process's environment, so the salts have to be set before the first
  // run.
  SetSalts();
  TempDir dir;
  std::string exe = dir.file("coffer");
  std::filesystem::copy_file(CONFIG_START_HELPER, exe);

  RunResult first = RunHelper(exe);
  EXPECT_EQ(first.status, 1);
  EXPECT_THAT(first.stderrText, HasSubstr(" Executable path is: " + dir.path() + "\n"));
  // Matching the end of the output also proves that nothing was logged after the failure.
  EXPECT_THAT(first.stderrText, testing::EndsWith(" ERROR:failed to init config no config file\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("config.json")));

  // The second start stops at the callback key until the operator fills in the secrets.
  RunResult second = RunHelper(exe);
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.stderrText, testing::EndsWith(" can't load CallbackKey Config\n"));

  std::string cfg = ReadText(dir.file("config.json"));
  // Edits the JSON as plain text: it finds the section, then the key after it, then the first
  // quote past the colon, and replaces everything up to the closing quote. Starting at the section
  // keeps the two wallets' equally named keys apart. The old value must be a quoted string without
  // escaped quotes; an empty one has length 0, so the new text is simply inserted.
  auto set = [&](const std::string& section, const std::string& key, const std::string& v) {
    auto at = cfg.find("\"" + key + "\"", cfg.find("\"" + section + "\""));
    auto open = cfg.find('"', cfg.find(':', at)) + 1;
    cfg.replace(open, cfg.find('"', open) - open, v);
  };
  // A key short enough to guess from its proofs stops the start before it is sealed.
  set("callback", "key", "cb key");
  WriteText(dir.file("config.json"), cfg);
  RunResult shortKey = RunHelper(exe);
  EXPECT_EQ(shortKey.status, 1);
  EXPECT_THAT(shortKey.stderrText,
              testing::EndsWith(" ERROR:the callback key is shorter than 16 characters: put a "
                                "longer one into callback.key\n"));
  // No sealed file may remain from the refused key, or a later start could unseal it instead of
  // importing the corrected one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("Key.dat")));

  set("callback", "key", "cb key of 16 chs");
  set("mainwallet", "address", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  set("mainwallet", "privatekey",
      "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
  set("checkoutwallet", "address", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  set("checkoutwallet", "privatekey",
      "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
  // The callback key is now exactly 16 characters long, the shortest the message above allows, so
  // this also tests the boundary.
  WriteText(dir.file("config.json"), cfg);

  for (int i = 0; i < 2; ++i) {  // import, then unseal
    RunResult run = RunHelper(exe);
    EXPECT_EQ(run.status, 0) << run.stderrText;
    EXPECT_THAT(run.stderrText,
                testing::EndsWith(" INFO : main.main(): Starting user service...\n"));
    // The first 12 digits of the main wallet's key are enough to catch a shortened print of it
    // too.
    EXPECT_THAT(run.stderrText, testing::Not(HasSubstr("ac0974bec39a")));
  }
  EXPECT_THAT(ReadText(dir.file("config.json")), testing::Not(HasSubstr("ac0974bec39a")));
}

// A start that stops after it sealed a typed secret has blanked it in config.json first: the
// secret is safe in its sealed file, and the next start unseals it from there.
TEST(StartUp, StopAfterSealingLeavesNoSecretInTheClear) {
  SetSalts();
  const std::string kCallbackKey = "typed callback key 0001";
  const std::string kDevKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
  const std::string kMainKey = "f4da5aed89e8509d71a0cb2710796954d0b3cfefdbe9fe1731729264f3897ff7";
  const std::string kCheckoutKey =
      "7f269cc7c8b556d884251c8b2cdd1abbb9505efeec074b777cb8f47496175008";
  // Returns two JSON members without outer braces or a trailing comma, so each case must put its
  // own members before them and close the object itself.
  const auto wallets = [](const std::string& mainKey, const std::string& checkoutKey) {
    return R"("mainwallet":{"address":"0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1","privatekey":")" +
           mainKey +
           R"("},"checkoutwallet":{"address":"0x35EbE8856279d8cE4dF056d9d9E4889A044e776F",)" +
           R"("privatekey":")" + checkoutKey + R"("})";
  };
  struct Case {
    const char* name;
    std::string config;
    // In the second case the callback key also fills the admin secret, so one search for it covers
    // both fields. The third case omits the refused webhook secret, about which the test claims
    // nothing.
    std::vector<std::string> secrets;  // typed, sealed, and to be gone from config.json
    std::string wantEnd;
  };
  const Case cases[] = {
      {"release refuses a typed development key off the local chain",
       R"({"server":{"mode":"release"},"chain":{"chainid":1},"callback":{"key":")" + kCallbackKey +
           R"("},)" + wallets(kDevKey, kCheckoutKey) + "}",
       {kCallbackKey, kDevKey, kCheckoutKey},
       "ERROR:the main wallet holds a public development key, which release mode refuses on "
       "chain id 1 (only 31337 allows it): import a private key of your own\n"},
      {"admin secret equal to the callback key",
       R"({"callback":{"key":")" + kCallbackKey + R"("},"security":{"admin_secret":")" +
           kCallbackKey + R"("},)" + wallets(kMainKey, kCheckoutKey) + "}",
       {kCallbackKey, kMainKey, kCheckoutKey},
       "ERROR:the admin secret must differ from the callback key\n"},
      {"webhook secret refused after the wallets were sealed",
       R"({"callback":{"key":")" + kCallbackKey + R"(","webhook_secrets":"whsec_notbase64"},)" +
           wallets(kMainKey, kCheckoutKey) + "}",
       {kCallbackKey, kMainKey, kCheckoutKey},
       "ERROR:webhook secret 1 of callback.webhook_secrets is not \"whsec_\" followed by the "
       "base64 of 24 to 64 random bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty directory: sealed files left by the case before would satisfy the
    // existence checks below.
    TempDir dir;
    std::string exe = dir.file("coffer");
    std::filesystem::copy_file(CONFIG_START_HELPER, exe);
    WriteText(dir.file("config.json"), c.config);
    RunResult run = RunHelper(exe);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.stderrText, testing::EndsWith(c.wantEnd));
    // The sealed wallets show that the start got past sealing before it stopped. Without them, a
    // stop at an earlier step would not test what this case is about.
    EXPECT_TRUE(std::filesystem::exists(dir.file("MW.dat")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("CW.dat")));
    const std::string after = ReadText(dir.file("config.json"));
    for (const std::string& secret : c.secrets) {
      EXPECT_THAT(after, testing::Not(HasSubstr(secret)));
      // The refusal must not quote the secret it refuses, nor any other one typed into the file.
      EXPECT_THAT(run.stderrText, testing::Not(HasSubstr(secret)));
    }
  }
}
