#pragma once
// Starting a copy of the coffer binary as a child process, shared by the whole-process tests.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ports.hpp"

extern char** environ;

namespace testsupport {

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Salts of the sealed key files for test processes (raw bytes, any length).
inline const std::vector<std::pair<std::string, std::string>>& TestSalts() {
  static const std::vector<std::pair<std::string, std::string>> salts = {
      {"COFFER_CALLBACK_KEY_SALT", "process test salt 0123456789 abcde"},
      {"COFFER_CHECKOUT_WALLET_SALT", "checkout-salt-0018"},
      {"COFFER_MAIN_WALLET_SALT", "main-wallet-salt-of-forty-one-bytes-00041"},
      {"COFFER_ADMIN_SECRET_SALT", "admin-secret-salt-000028"},
      {"COFFER_WEBHOOK_SECRET_SALT", "webhook-secret-salt-of-thirty-two"},
  };
  return salts;
}

// Starts exe in dir with this process's environment and the test salts, its standard output
// and error written to the two files (truncated). The child's pid, or -1 when fork failed.
inline pid_t SpawnIn(const std::filesystem::path& dir, const std::filesystem::path& exe,
                     const std::filesystem::path& out, const std::filesystem::path& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : TestSalts()) env.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string exeText = exe.string(), outText = out.string(), errText = err.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int o = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(exeText.c_str()), nullptr};
    ::execve(exeText.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace testsupport
