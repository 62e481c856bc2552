#pragma once
// Test fixtures for whole-process tests: a copy of the built coffer binary running in a
// throw-away directory (its settings file lives beside the executable), and a callback receiver
// standing in for the application server.
#include "net/router.hpp"
#include "net/server.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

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
    pid_ = SpawnIn(dir_, dir_ / "coffer", StdoutPath(), StderrPath());
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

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

  // Where every thread of the running process stands, for the message of a wait that failed: a
  // process that went silent shows what it waits on.
  std::string Stacks() {
    if (pid_ <= 0) return "(not running)";
    // Not silent but gone: how it ended (as Wait reports it), and what it said on its way out.
    if (const int status = Wait(std::chrono::milliseconds(0)); status >= 0)
      return "(the process has ended: status " + std::to_string(status) + ")\n" + Stderr();
    const auto out = dir_ / "stacks.txt";
    const std::string command = "timeout 60 gdb -p " + std::to_string(pid_) +
                                " -batch -ex 'thread apply all bt' >" + out.string() + " 2>&1";
    if (std::system(command.c_str()) != 0) return "(no stacks: gdb failed)\n" + ReadWhole(out);
    return ReadWhole(out);
  }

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
        return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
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
    std::vector<net::HeaderField> headers;  // as received, in order
    // The first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            }))
          return v;
      return {};
    }
  };

  explicit CallbackReceiver(uint16_t port = 0) {
    auto eng = net::New();
    eng->POST("/cb", [this](net::Context& c) {
      {
        std::lock_guard g(mu_);
        ++arrived_;
      }
      cv_.notify_all();
      auto delay = delay_.load();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      {
        std::lock_guard g(mu_);
        got_.push_back(
            {c.Body(), c.GetHeader("Content-Type"), std::chrono::steady_clock::now(), c.Headers()});
      }
      cv_.notify_all();
      c.String(NextStatus(), "ok");
    });
    server_ = std::make_unique<net::Server>("127.0.0.1:" + std::to_string(port), eng);
    if (server_->Listen()) throw std::runtime_error("receiver cannot listen");
    port_ = server_->Port();
    // Serve fails only when its listener does; the test then sees no callback arrive.
    thread_ = std::thread([this] { (void)server_->Serve(); });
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
  // These statuses answer the next callbacks, one each, before the SetStatus one applies again.
  void AnswerFirst(std::vector<int> statuses) {
    std::lock_guard g(mu_);
    first_.assign(statuses.begin(), statuses.end());
  }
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
  // Waits until n callbacks have arrived, answered or not (a delayed answer still to come).
  bool WaitForArrivals(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return arrived_ >= n; });
  }
  // Waits until every one of these order ids has been called back at least once.
  bool WaitForOrders(const std::vector<std::string>& txHashes, std::chrono::milliseconds limit) {
    return WaitFor(
        [&](const std::vector<Callback>& got) {
          std::set<std::string> orders;
          for (const auto& cb : got) orders.insert(OrderOf(cb));
          return std::all_of(txHashes.begin(), txHashes.end(),
                             [&](const auto& h) { return orders.contains(h); });
        },
        limit);
  }
  // The callbacks whose body names this order id.
  size_t CountOrder(const std::string& txHash) const {
    auto got = Got();
    return static_cast<size_t>(std::count_if(
        got.begin(), got.end(), [&](const Callback& cb) { return OrderOf(cb) == txHash; }));
  }

 private:
  int NextStatus() {
    std::lock_guard g(mu_);
    if (first_.empty()) return status_.load();
    const int s = first_.front();
    first_.pop_front();
    return s;
  }

  static std::string OrderOf(const Callback& cb) {
    return std::string(boost::json::parse(cb.body).as_object().at("order_id").as_string());
  }

  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Callback> got_;
  size_t arrived_ = 0;
  std::deque<int> first_;
};

}  // namespace testsupport
