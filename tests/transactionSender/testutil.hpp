/*
 * Gives a test two separate ways to the same node: NewClient builds the client handed to the code
 * under test, while NodeControl dials its own connection, so mining and pool queries do not pass
 * through the client being tested. LoggedContext puts a logger into the context and returns the
 * same object, so a test can read lines while worker threads still write them. Connection and call
 * errors are thrown, so a test stops at the cause.
 */
#pragma once
// Shared helpers of the sender and operator suites: a log that records lines, a backend that
// records node calls and can fail one of them, and small anvil controls.
#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/rpc/client.hpp"
#include "ethOperator/ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "support/anvil.hpp"
#include "util/context.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sendertest {

namespace ecl = ethOperator::ethClientWithRateLimit;

// Records "<LEVEL>: <message>" lines.
class RecordingLogger : public serviceLogger::Logger {
 public:
  serviceLogger::LogLevel Level() const override { return serviceLogger::LogLevelAll; }
  // The prefix is kept as given, so "ERROR" and "no nonce" become "ERROR: no nonce". The source
  // location is dropped, so moved code does not change the recorded lines.
  void Output(std::string_view prefix, const std::source_location&,
              std::string_view message) override {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(prefix) + ": " + std::string(message));
  }
  // Returns a copy made under the lock, so the caller can loop over it while workers keep logging.
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Matches whole lines only. It locks through Lines(), so it must not be called with mu_ held.
  bool Has(std::string_view line) const {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::pair<util::Context, std::shared_ptr<RecordingLogger>> LoggedContext(
    const util::Context& parent = util::Context::Background()) {
  auto log = std::make_shared<RecordingLogger>();
  return {contextWithLogger::WithLogger(parent, log), log};
}

inline std::shared_ptr<ecl::Client> NewClient(const std::string& url) {
  auto rpc = eth::rpc::Client::Dial(util::Context::Background(), url);
  if (!rpc) throw std::runtime_error("dial: " + rpc.error().Text());
  auto c = ecl::New(std::make_shared<ecl::ChainClient>(*rpc), std::nullopt);
  if (!c) throw std::runtime_error("client: " + c.error().Text());
  return *c;
}

// Node control calls (anvil_*, evm_*, txpool_*) over a connection of the test's own.
class NodeControl {
 public:
  explicit NodeControl(const std::string& url) {
    auto rpc = eth::rpc::Client::Dial(util::Context::Background(), url);
    if (!rpc) throw std::runtime_error("dial: " + rpc.error().Text());
    rpc_ = *rpc;
  }
  boost::json::value Call(std::string_view method, boost::json::array params = {}) {
    auto r = rpc_->Call(util::Context::Background(), method, std::move(params));
    if (!r) throw std::runtime_error(std::string(method) + ": " + r.error().Text());
    return *r;
  }
  void Mine() { Call("evm_mine"); }
  // The node reports the count as a hex quantity, so "0x2" is read as 2.
  int Pending() {
    auto v = Call("txpool_status");
    return int(*eth::ParseQuantityUint64(v.at("pending").as_string()));
  }
  // Waits until the pool holds n pending transactions; false after timeout.
  bool WaitPending(int n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // The count must equal n exactly: a pool that holds more than n does not satisfy the wait.
      if (Pending() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void SetBalance(const eth::Address& a, const eth::U256& wei) {
    Call("anvil_setBalance", {a.Hex(), eth::ToHexQuantity(wei)});
  }

 private:
  std::shared_ptr<eth::rpc::Client> rpc_;
};

}  // namespace sendertest
