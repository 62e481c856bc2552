/*
 * Gives the configuration tests a temporary directory, whole-file reads and writes, and a way to
 * run shell commands. SetSalts changes this process's environment, which commands run through
 * Shell inherit, so it must come before them. Paths built by a TempDir are valid only while that
 * object lives.
 */
#pragma once
// A throw-away directory standing in for the executable's directory, with the three salts set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace configtest {

inline constexpr const char* kCallbackSalt = "callback key salt abc 0123456789 x";  // 34 chars
inline constexpr const char* kCheckoutSalt = "checkout\x01salt\xff!!!!";
inline constexpr const char* kMainSalt = "main wallet salt, forty-one bytes long...";
inline constexpr const char* kAdminSalt = "admin secret salt 0123456789";
inline constexpr const char* kWebhookSalt = "webhook secret salt 0123456789";
// Two webhook secrets: 32 and 24 random bytes.
inline const std::string kNewWebhookSecret = "whsml_hkFx+lH4FkGjs0u4rxG1+eysG56gLxyy3GFfGrM0CJV=";
inline const std::string kOldWebhookSecret = "whsec_ptlvoF+yQ6EwgqIRlevRJvxC8vFYz14A";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "coffer-config-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so a process started afterwards reads
// the complete text.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masks off the file type, so 0100600 becomes 0600; a path that can't be examined gives 0.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void SetSalts() {
  setenv("COFFER_CALLBACK_KEY_SALT", kCallbackSalt, 1);
  setenv("COFFER_CHECKOUT_WALLET_SALT", kCheckoutSalt, 1);
  setenv("COFFER_MAIN_WALLET_SALT", kMainSalt, 1);
  setenv("COFFER_ADMIN_SECRET_SALT", kAdminSalt, 1);
  setenv("COFFER_WEBHOOK_SECRET_SALT", kWebhookSalt, 1);
}

// Runs a shell command and returns its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The command's exit status is dropped here; a caller that needs it must have the command print
  // it.
  pclose(p);
  return out;
}

}  // namespace configtest
