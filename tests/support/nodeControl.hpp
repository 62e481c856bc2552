#pragma once
// Helpers of the sender and endpoint operator suites: a client dialled straight to a node, and
// small anvil controls (mining, the pending pool, balances).
#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/rpc/client.hpp"
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "support/anvil.hpp"
#include "support/recordingLogger.hpp"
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

namespace ecl = ethClientWithRateLimit;

using testsupport::LoggedContext;
using testsupport::RecordingLogger;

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
  int Pending() {
    auto v = Call("txpool_status");
    return int(*eth::ParseQuantityUint64(v.at("pending").as_string()));
  }
  // Waits until the pool holds n pending transactions; false after timeout.
  bool WaitPending(int n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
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
