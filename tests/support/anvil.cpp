/*
 * Runs anvil and cast as child processes and turns their outcomes into error values or exceptions.
 * Both go through one fork-and-exec helper: the node's output is discarded, while cast's is
 * captured through two pipes. Bringing a node up means making a cache folder, spawning, then
 * polling by HTTP until the node replies, exits or runs out of time. The process id and the cache
 * folder are the state that start and stop share, and stopping clears both, so a later start
 * reuses only the port and the extra arguments.
 */
#include "support/anvil.hpp"

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef COFFER_SOURCE_DIR
#error "COFFER_SOURCE_DIR must name the repository root"
#endif

namespace testsupport {

namespace {

// A variable set to the empty string counts as unset. The fallback is joined to the source root,
// so it does not depend on the working directory.
std::string FromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(COFFER_SOURCE_DIR) + "/" + std::string(fallback);
}

// fork + exec of an argument vector. The child dies with the test process, so a crashed or
// timed-out test leaves no node behind. stdoutFd/stderrFd: -1 for /dev/null.
util::Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
  // Built before fork because allocating is not async-signal-safe. The pointers borrow from argv,
  // and execv needs the closing null.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return util::Fail(util::NewError(fmt::format("fork: {}", std::strerror(errno))));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. The changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copy, so Cast's pipes survive exec as descriptors 1 and 2
    // only.
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    dup2(stderrFd >= 0 ? stderrFd : devnull, 2);
    execv(args[0], args.data());
    // A failed exec is not reported by SpawnProcess, which has already returned a pid; the caller
    // sees it as exit code 127.
    _exit(127);
  }
  return pid;
}

// True once the node answers an HTTP JSON-RPC eth_chainId.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";
    const std::string req = fmt::format(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        port, body.size(), body);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[1024];
      pollfd p{fd, POLLIN, 0};
      // The 2000 ms limit applies to each wait, not to the whole reply. "Connection: close" asks
      // the node to end the stream, which makes recv return 0 and ends the loop.
      while (poll(&p, 1, 2000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ok = got.find("\"result\"") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::string AnvilPath() {
  return FromEnv("COFFER_ANVIL", "tools/node_modules/.bin/anvil");
}
std::string CastPath() {
  return FromEnv("COFFER_CAST", "tools/node_modules/.bin/cast");
}

Anvil::Anvil(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  util::Error last;
  // A port found free may be taken by another suite before anvil binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt takes a new port, whereas a direct call to Start keeps the current one.
    port_ = FreeListenPort();
    last = Start();
    if (!last) return;
  }
  throw std::runtime_error("anvil did not start: " + last.Text());
}

Anvil::~Anvil() {
  Stop();
}

std::string Anvil::WsUrl() const {
  return fmt::format("ws://127.0.0.1:{}", port_);
}
std::string Anvil::HttpUrl() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

util::Error Anvil::Spawn() {
  Stop();  // the folder of a node that exited early
  // mkdtemp replaces the XXXXXX in place, hence the mutable string.
  std::string dir = (std::filesystem::temp_directory_path() / "coffer-anvil.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr)
    return util::NewError(fmt::format("no folder for anvil's states: {}", std::strerror(errno)));
  // Recorded before spawning, so Stop can remove the folder even if the fork fails.
  cacheDir_ = dir;
  std::vector<std::string> argv = {AnvilPath(), "--port",   std::to_string(port_), "--host",
                                   "127.0.0.1", "--silent", "--cache-path",        cacheDir_};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  auto pid = SpawnProcess(argv, -1, -1);
  if (!pid) return pid.error();
  pid_ = *pid;
  return {};
}

util::Error Anvil::Start() {
  if (pid_ > 0) return {};
  if (auto e = Spawn()) return e;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // An exited child is reaped here, and pid_ is reset so that Stop cannot signal a process id
    // the system has since reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return util::NewError(
          fmt::format("anvil exited early (status {}) on port {}", status, port_));
    }
    if (Answers(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return util::NewError(fmt::format("anvil did not answer on port {}", port_));
}

// Can be called repeatedly. The node is reaped before its folder is removed, so it can no longer
// write there.
void Anvil::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!cacheDir_.empty()) {
    std::error_code ignored;  // a folder left behind costs disk only, never a test
    std::filesystem::remove_all(cacheDir_, ignored);
    cacheDir_.clear();
  }
}

util::Result<std::string> Cast(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return util::Fail(util::NewError("pipe failed"));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return util::Fail(util::NewError("pipe failed"));
  }
  std::vector<std::string> argv = {CastPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = SpawnProcess(argv, out[1], err[1]);
  // The parent must drop its write ends, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  std::string stdoutText, stderrText;
  if (pid) {
    // Read both pipes together so a chatty stderr can't block the child.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP without POLLIN, and only a read returning 0 marks it
        // finished.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? stdoutText : stderrText).append(buf, static_cast<size_t>(n));
        } else {
          // poll skips negative descriptors, so the other pipe can be drained alone.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (!pid) return util::Fail(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!stdoutText.empty() && std::isspace(static_cast<unsigned char>(stdoutText.back())))
    stdoutText.pop_back();
  // Death by signal also counts as failure. The message holds the raw wait status, so on Linux
  // exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return util::Fail(
        util::NewError(fmt::format("cast failed (status {}): {}", status, stderrText)));
  return stdoutText;
}

std::string RunCast(const std::vector<std::string>& args) {
  auto r = Cast(args);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

}  // namespace testsupport
