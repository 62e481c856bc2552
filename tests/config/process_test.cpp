// The real start-up path: the executable's own directory, exit status, first and second start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "testDir.hpp"

using namespace configtest;
using testing::HasSubstr;

namespace {

// Holds the exit status the shell printed and all the text before it. RunHelper merges the two
// output streams, so stderrText also contains whatever the program wrote to standard output.
struct RunResult {
  int status;
  std::string stderrText;
};

RunResult RunHelper(const std::string& exe) {
  // Shell hands back neither standard error nor the exit status, so the command folds the first
  // into the pipe and echoes the second after the program has ended.
  std::string out = Shell("'" + exe + "' 2>&1; echo \"status=$?\"");
  // The last marker is the shell's own, even if the program printed the same word. Adding 7 skips
  // "status=", so a tail of "status=1" yields 1.
  auto pos = out.rfind("status=");
  return {std::stoi(out.substr(pos + 7)), out.substr(0, pos)};
}

}  // namespace

TEST(StartUp, FirstStartWritesDefaultsBesideTheExecutableAndStops) {
  SetSalts();
  TempDir dir;
  std::string exe = dir.file("coffer");
  // The program looks for its settings beside its own executable, so it runs as a copy inside the
  // temporary directory.
  std::filesystem::copy_file(CONFIG_START_HELPER, exe);

  RunResult first = RunHelper(exe);
  EXPECT_EQ(first.status, 1);
  EXPECT_THAT(first.stderrText, HasSubstr(" Executable path is: " + dir.path() + "\n"));
  EXPECT_THAT(first.stderrText, testing::EndsWith(" ERROR:failed to init config no config file\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("config.json")));

  // The second start stops at the callback key until the operator fills in the secrets.
  RunResult second = RunHelper(exe);
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.stderrText, testing::EndsWith(" can't load CallbackKey Config\n"));

  std::string cfg = ReadText(dir.file("config.json"));
  // Edits the text in place: finds the quoted section, the quoted key after it, the colon, then
  // the opening quote, and replaces up to the next quote. Section and key must exist, and the old
  // value must be a string without escaped quotes.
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
  EXPECT_FALSE(std::filesystem::exists(dir.file("Key.dat")));

  set("callback", "key", "cb key of 16 chs");
  set("mainwallet", "address", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  set("mainwallet", "privatekey",
      "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
  set("checkoutwallet", "address", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  set("checkoutwallet", "privatekey",
      "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
  // The callback key now has exactly 16 characters, the shortest length that is accepted.
  WriteText(dir.file("config.json"), cfg);

  // Nothing is edited between the two runs, so the second must start from what the first left on
  // disk.
  for (int i = 0; i < 2; ++i) {  // import, then unseal
    RunResult run = RunHelper(exe);
    EXPECT_EQ(run.status, 0) << run.stderrText;
    EXPECT_THAT(run.stderrText,
                testing::EndsWith(" INFO : main.main(): Starting user service...\n"));
    EXPECT_THAT(run.stderrText, testing::Not(HasSubstr("ac0974bec39a")));
  }
  EXPECT_THAT(ReadText(dir.file("config.json")), testing::Not(HasSubstr("ac0974bec39a")));
}
