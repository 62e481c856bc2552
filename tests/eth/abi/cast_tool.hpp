#pragma once
// Runs the cast command-line client (an independent implementation of the chain primitives) so
// tests can compare the project's output with it. The path comes from COFFER_CAST, else the
// pinned copy under tools/. Arguments are passed as an argv, never through a shell.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_tools {

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // stdout without trailing newlines
  std::string err;  // stderr
};

inline std::string CastPath() {
  if (const char* p = std::getenv("COFFER_CAST"); p && *p) return p;
  return std::string(COFFER_SOURCE_DIR) + "/tools/node_modules/.bin/cast";
}

inline std::string AnvilPath() {
  if (const char* p = std::getenv("COFFER_ANVIL"); p && *p) return p;
  return std::string(COFFER_SOURCE_DIR) + "/tools/node_modules/.bin/anvil";
}

// Runs argv[0] with the given arguments and collects both outputs.
inline RunResult Run(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Read stdout fully, then stderr: both are small for the commands used here.
  RunResult r;
  auto drain = [](int fd, std::string& into) {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) into.append(buf.data(), size_t(n));
    close(fd);
  };
  drain(outPipe[0], r.out);
  drain(errPipe[0], r.err);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

// Runs cast with the arguments; throws when it fails, so a broken oracle is never mistaken
// for a passing comparison.
inline std::string Cast(std::vector<std::string> args) {
  args.insert(args.begin(), CastPath());
  RunResult r = Run(args);
  if (r.status != 0) throw std::runtime_error("cast failed: " + r.err);
  return r.out;
}

}  // namespace testing_tools
