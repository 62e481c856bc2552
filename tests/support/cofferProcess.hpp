#pragma once
// Test fixtures for whole-process tests: a copy of the built coffer binary running in a
// throw-away directory (its settings file lives beside the executable), and a callback receiver
// standing in for the application server.
#include "net/router.hpp"
#include "net/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Salts of the sealed key files for test processes (raw bytes, any length).
inline const std::vector<std::pair<std::string, std::string>>& TestSalts() {
  static const std::vector<std::pair<std::string, std::string>> salts = {
      {"COFFER_CALLBACK_KEY_SALT", "process test salt 0123456789 abcde"},
      {"COFFER_CHECKOUT_WALLET_SALT", "checkout-salt-0018"},
      {"COFFER_MAIN_WALLET_SALT", "main-wallet-salt-of-forty-one-bytes-00041"},
  };
  return salts;
}

// One coffer process in its own directory. Restartable: Start after the process ended runs
// the same directory (settings, sealed files, logs) again.
class CofferProcess {
 public:
  explicit CofferProcess(std::string binary) : binary_(std::move(binary)) {
    char tmpl[] = "/tmp/coffer-process.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::copy_file(binary_, dir_ / "coffer");
  }
  ~CofferProcess() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& Dir() const { return dir_; }

  void WriteConfig(const boost::json::object& cfg) {
    std::ofstream(dir_ / "config.json", std::ios::trunc) << boost::json::serialize(cfg);
  }

  // Standard output and error go to files named after the run: stdout.<n>.txt, stderr.<n>.txt.
  void Start() {
    ++runs_;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : TestSalts()) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = (dir_ / "coffer").string();
    const std::string out = StdoutPath().string();
    const std::string err = StderrPath().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }

  bool Running() const { return pid_ > 0; }

  // Exit status, or -1 when the process still runs after the limit (it keeps running).
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::filesystem::path StdoutPath() const {
    return dir_ / ("stdout." + std::to_string(runs_) + ".txt");
  }
  std::filesystem::path StderrPath() const {
    return dir_ / ("stderr." + std::to_string(runs_) + ".txt");
  }
  std::string Stdout() const { return ReadWhole(StdoutPath()); }
  std::string Stderr() const { return ReadWhole(StderrPath()); }
  std::string File(const std::string& name) const { return ReadWhole(dir_ / name); }

  // Polls standard output and error of the current run until text shows up.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos)
        return true;
      if (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      }
      if (pid_ <= 0)
        return Stdout().find(text) != std::string::npos ||
               Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string binary_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// The application server's callback endpoint: records every POST to /cb and answers with a
// chosen status after a chosen delay.
class CallbackReceiver {
 public:
  struct Callback {
    std::string body;
    std::string contentType;
    std::chrono::steady_clock::time_point at;
  };

  explicit CallbackReceiver(uint16_t port = 0) {
    auto eng = net::New();
    eng->POST("/cb", [this](net::Context& c) {
      auto delay = delay_.load();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      {
        std::lock_guard g(mu_);
        got_.push_back({c.Body(), c.GetHeader("Content-Type"), std::chrono::steady_clock::now()});
      }
      cv_.notify_all();
      c.String(status_.load(), "ok");
    });
    server_ = std::make_unique<net::Server>("127.0.0.1:" + std::to_string(port), eng);
    if (server_->Listen()) throw std::runtime_error("receiver cannot listen");
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~CallbackReceiver() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
    // Waits for handlers still running (a delayed answer), which use the members below.
    server_.reset();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  uint16_t Port() const { return port_; }
  void SetStatus(int status) { status_ = status; }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

  std::vector<Callback> Got() const {
    std::lock_guard g(mu_);
    return got_;
  }
  // Waits until pred holds for the callbacks received so far.
  bool WaitFor(const std::function<bool(const std::vector<Callback>&)>& pred,
               std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return pred(got_); });
  }
  // The callbacks whose body names this order id.
  size_t CountOrder(const std::string& txHash) const {
    size_t n = 0;
    for (const auto& cb : Got()) {
      auto v = boost::json::parse(cb.body).as_object();
      if (v.at("order_id").as_string() == txHash) ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Callback> got_;
};

}  // namespace testsupport
