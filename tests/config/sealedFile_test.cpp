/*
 * Checks sealed record files from end to end: a wallet or callback key becomes JSON, is encrypted
 * under a key derived from a salt, goes to disk, and is read back by the loaders and by the
 * openssl tool. The config functions take the salt as an argument, while the openssl command reads
 * it from the environment, so the test that compares the two must call SetSalts first. The other
 * tests cover the error texts of loading and saving, and the file mode that sealing leaves behind.
 */
#include "config/sealedFile.hpp"

#include <gtest/gtest.h>

#include "testDir.hpp"

using namespace configtest;

namespace {

// Decrypts with the openssl command line, an implementation independent of ours.
std::string OpensslUnseal(const std::string& file, const std::string& saltEnv) {
  // The AES key is the SHA-256 of the salt in hex; printf adds no newline that would change the
  // hash, and cut drops the file name column. The command names the environment variable instead
  // of containing its value, so salt bytes that are awkward in a shell need no quoting.
  return Shell("key=$(printf '%s' \"$" + saltEnv +
               "\" | sha256sum | cut -d' ' -f1); openssl enc -d -aes-256-cfb -K \"$key\" -iv "
               "00000000000000000000000000000000 -in '" +
               file + "'");
}

}  // namespace

TEST(SealedFile, MatchesOpensslAndIsDeterministic) {
  SetSalts();
  TempDir dir;
  config::walletStruct w{"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
                         "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"};
  const std::string json =
      R"({"Wallet":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","PrivateKey":"ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"})";
  EXPECT_EQ(config::EncodeRecord(w), json);

  // A util::Error tests true when it holds an error, so ASSERT_FALSE here means that saving
  // succeeded.
  ASSERT_FALSE(config::saveMainWallet(dir.file("MW.dat"), w, kMainSalt));
  ASSERT_FALSE(config::saveMainWallet(dir.file("MW2.dat"), w, kMainSalt));
  std::string sealed = ReadText(dir.file("MW.dat"));
  // CFB works as a stream mode, so the ciphertext is exactly as long as the JSON.
  EXPECT_EQ(sealed.size(), json.size());  // no header, no padding, no tag
  EXPECT_NE(sealed, json);
  EXPECT_EQ(sealed, ReadText(dir.file("MW2.dat")));  // fixed IV
  EXPECT_EQ(Mode(dir.file("MW.dat")), 0640u);
  EXPECT_EQ(OpensslUnseal(dir.file("MW.dat"), "COFFER_MAIN_WALLET_SALT"), json);

  // Salt bytes outside ASCII take part as they are.
  ASSERT_FALSE(config::saveCheckoutWallet(dir.file("CW.dat"), w, kCheckoutSalt));
  EXPECT_EQ(OpensslUnseal(dir.file("CW.dat"), "COFFER_CHECKOUT_WALLET_SALT"), json);

  auto back = config::loadWallet(dir.file("MW.dat"), kMainSalt);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Wallet, w.Wallet);
  EXPECT_EQ(back->PrivateKey, w.PrivateKey);

  // Rewriting an existing file truncates it and restores the mode.
  chmod(dir.file("MW.dat").c_str(), 0666);
  // The new record is shorter than the wallet it replaces, so bytes left over from the old file
  // would show up at the end of the decrypted text. It is also sealed under a different salt than
  // before.
  ASSERT_FALSE(config::saveCallbackKey(dir.file("MW.dat"), {"k<&>\"\n"}, kCallbackSalt));
  EXPECT_EQ(Mode(dir.file("MW.dat")), 0640u);
  EXPECT_EQ(OpensslUnseal(dir.file("MW.dat"), "COFFER_CALLBACK_KEY_SALT"),
            R"({"Key":"k\u003c\u0026\u003e\"\n"})");
  auto key = config::loadCallbackKey(dir.file("MW.dat"), kCallbackSalt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Key, "k<&>\"\n");
}

TEST(SealedFile, UnsealErrors) {
  TempDir dir;
  ASSERT_FALSE(config::saveCallbackKey(dir.file("Key.dat"), {"secret"}, kCallbackSalt));
  WriteText(dir.file("empty.dat"), "");
  // Members are matched without regard to case; unknown and absent ones are harmless.
  ASSERT_FALSE(
      config::SealFile(dir.file("loose.dat"), R"({"wallet":"w","Other":1})", kMainSalt, "x"));
  // Sealed and later opened with the same salt, so decryption works and the error comes from
  // finding a number where a string is expected.
  ASSERT_FALSE(config::SealFile(dir.file("typed.dat"), R"({"Key":5})", kMainSalt, "x"));

  struct Case {
    std::string file, salt, wantPrefix;
  };
  // With no tag in the file, a wrong salt is noticed only when the decrypted bytes fail to parse
  // as JSON, hence the same prefix as for an empty file or a mistyped member. A file that cannot
  // be opened and one that opens but cannot be read have prefixes of their own.
  const Case cases[] = {
      {"Key.dat", "another salt", "failed, fail Unmarshal json to struct::"},
      {"empty.dat", kCallbackSalt, "failed, fail Unmarshal json to struct::"},
      {"typed.dat", kMainSalt, "failed, fail Unmarshal json to struct::"},
      {"missing.dat", kCallbackSalt, "failed: openFile fail:open "},
      {"", kCallbackSalt, "failed: read fail:"},  // the directory itself cannot be read
  };
  for (const auto& c : cases) {
    auto r = config::loadCallbackKey(dir.file(c.file), c.salt);
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << c.file << ": " << r.error().Text();
  }
  auto missing = config::loadCallbackKey(dir.file("missing.dat"), kCallbackSalt);
  // The system's own reason must survive in the message, after the prefix checked above.
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);

  // The lower-case "wallet" member fills Wallet, "Other" is skipped, and the absent PrivateKey
  // stays empty.
  auto loose = config::loadWallet(dir.file("loose.dat"), kMainSalt);
  ASSERT_TRUE(loose.has_value()) << loose.error().Text();
  EXPECT_EQ(loose->Wallet, "w");
  EXPECT_EQ(loose->PrivateKey, "");
}

TEST(SealedFile, SaveErrorsNameTheirFile) {
  TempDir dir;
  // The parent directories do not exist, so the save fails when it opens its file.
  std::string nowhere = dir.file("no/such/dir/Key.dat");
  EXPECT_TRUE(config::saveCallbackKey(nowhere, {"k"}, kCallbackSalt)
                  .Text()
                  .starts_with("saveMnemonicAndCount failed, fail to save fileopen "));
  EXPECT_TRUE(config::saveMainWallet(nowhere, {"a", "k"}, kMainSalt)
                  .Text()
                  .starts_with("saveMnemonicAndCount failed, fail to save fileopen "));
  EXPECT_TRUE(config::saveCheckoutWallet(nowhere, {"a", "k"}, kCheckoutSalt)
                  .Text()
                  .starts_with("saveCheckoutWallet failed, fail to save fileopen "));
}

// Sealing writes a new file with mode 0640 and never widens a mode the operator tightened.
TEST(SealedFile, ModeIsNeverWidened) {
  struct Case {
    std::string name;
    int existing;  // -1: no file yet
    unsigned want;
  };
  // The expected mode is the old one masked with 0640: 0600 and 0400 stay as they are, while 0666
  // loses its write bits for group and others and becomes 0640.
  const std::vector<Case> cases = {
      {"new file", -1, 0640},
      {"tightened to 0600", 0600, 0600},
      {"tightened to 0400", 0400, 0400},
      {"wider than 0640", 0666, 0640},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.file("MW.dat");
    if (tc.existing >= 0) {
      WriteText(path, "old");
      // Set only after the text is written, because a mode of 0400 would stop an ordinary user
      // from writing it. Using chmod also keeps the umask out of the result.
      ASSERT_EQ(chmod(path.c_str(), mode_t(tc.existing)), 0);
    }
    // Has to succeed for the 0400 file too, which an ordinary owner cannot open for writing.
    ASSERT_FALSE(config::saveMainWallet(path, {"0xabc", "key"}, kMainSalt));
    EXPECT_EQ(Mode(path), tc.want);
    auto back = config::loadWallet(path, kMainSalt);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->PrivateKey, "key");
  }
}
