#pragma once
// Runs the coffer-admin binary as a script would: its output into files (so neither standard
// output nor standard error is a terminal), a chosen environment, a bound on its run time.
#include "adminTool/jsonText.hpp"
#include "support/cofferProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef COFFER_ADMIN_BINARY
#error "COFFER_ADMIN_BINARY must name the built coffer-admin"
#endif

namespace admintooltest {

using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs coffer-admin with exactly these variables in its environment (PATH aside) and a bound
// on its run time; standard output and error go to files, so neither is a terminal.
inline ToolRun Admin(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char tmpl[] = "/tmp/coffer-admin-run.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
  std::vector<std::string> argv{COFFER_ADMIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  envCopy.push_back("PATH=/usr/bin:/bin");
  for (auto& e : envCopy) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ToolRun r;
  const auto end = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.out = testsupport::ReadWhole(outPath);
  r.err = testsupport::ReadWhole(errPath);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace admintooltest
