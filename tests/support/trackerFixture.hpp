#pragma once
// Shared by the tracker and listener suites: a private node with Banking contracts, trackers
// with short intervals, a tracker whose counter reads fail on demand, and bounded receives.
#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "support/chainFixture.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace trackerfixture {

namespace bo = onChainOperator::bankingOperator;
namespace dto = depositListener::depositTrackingOperator;
using chainfixture::Chain;
using eth::Address;
using namespace std::chrono_literals;

// Every interval short, so a test sees several passes in a second or two.
inline dto::Config Fast(dto::Config c = dto::DefaultConfig()) {
  c.WithSyncBlockNumTimeInterval(200ms)
      .WithRestartListenRetryInterval(1s)
      .WithSyncDepositCounterTimeInterval(200ms);
  return c;
}

struct Node {
  Chain chain;
  std::shared_ptr<ethOperator::Operator> ec = chain.Connect();

  // A new Banking contract and its operator, configured with the address in lower case.
  // On the shared connection, or on one of its own (as the service pairs each contract with an
  // endpoint).
  std::pair<Address, std::shared_ptr<bo::Operator>> NewBank(
      std::shared_ptr<ethOperator::Operator> on = nullptr) {
    const Address bank = chain.DeployBanking();
    auto cfg = std::make_shared<onChainOperator::Config>();
    cfg->WithContractAddress(eth::HexEncode0x(bank.bytes));
    auto base = onChainOperator::New(on ? on : ec, cfg).value();
    return {bank, bo::New(base).value()};
  }
};

// A tracker whose counter and record reads are scripted: the counter reads `counter` and fails
// from call number failCounterFrom on (1-based; 0 never); reading record failRecordAt fails.
class ScriptedTracker : public dto::Operator {
 public:
  ScriptedTracker(std::shared_ptr<bo::Operator> op, const dto::Config& c) : dto::Operator(op, c) {}
  eth::BigInt counter = 0;
  int failCounterFrom = 0;
  std::optional<eth::BigInt> failRecordAt;
  mutable std::atomic<int> counterCalls{0};
  inline static const util::Error ErrScripted = util::NewError("scripted read failure");

 protected:
  bo::DepositCounterRes ReadDepositCounter(const util::Context&) const override {
    bo::DepositCounterRes r;
    const int n = ++counterCalls;
    if (failCounterFrom && n >= failCounterFrom)
      r.Err = ErrScripted;
    else
      r.Current = counter;
    return r;
  }
  bo::DepositRecordRes ReadDepositRecord(const util::Context&,
                                         const eth::BigInt& id) const override {
    bo::DepositRecordRes r;
    if (failRecordAt && id == *failRecordAt) {
      r.Err = ErrScripted;
      return r;
    }
    r.From = std::string(testsupport::kDevAddresses[1]);
    r.UID = "user-" + id.str();
    r.ContractAddress = "0x0000000000000000000000000000000000000000";
    r.Amount = id * 10;
    return r;
  }
};

// A tracker whose node refuses the first `refusals` subscriptions, as a node that answers
// eth_subscribe with an error; later ones are made on the node. Each attempt's time is kept.
class RefusingTracker : public dto::Operator {
 public:
  RefusingTracker(std::shared_ptr<bo::Operator> op, const dto::Config& c, int refusals)
      : dto::Operator(op, c), refusals_(refusals) {}
  inline static const util::Error ErrRefused = util::NewError("subscription refused");

  std::vector<std::chrono::steady_clock::time_point> Attempts() const {
    std::lock_guard g(mu_);
    return attempts_;
  }

 protected:
  util::Result<util::Stream<bo::DepositEventRes>> Subscribe(
      const util::Context& ctx) const override {
    {
      std::lock_guard g(mu_);
      attempts_.push_back(std::chrono::steady_clock::now());
      if (static_cast<int>(attempts_.size()) <= refusals_) return util::Fail(ErrRefused);
    }
    return dto::Operator::Subscribe(ctx);
  }

 private:
  const int refusals_;
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::steady_clock::time_point> attempts_;
};

// A receive that gives up after d. A deposit taken here counts as stored, as the service's
// consumer would acknowledge it, so the block road moves on.
template <class T>
util::Result<T> RecvFor(util::Channel<T>& ch, std::chrono::milliseconds d) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), d);
  auto r = ch.Recv(ctx);
  cancel();
  if constexpr (std::is_same_v<T, depositListener::dataModel::DepositEvent>) {
    if (r && r->Ack) r->Ack->Done();
  }
  return r;
}

// True when fn returns within d (the call keeps running otherwise; the test then fails).
template <class F>
bool EndsWithin(F fn, std::chrono::milliseconds d) {
  auto f = std::async(std::launch::async, std::move(fn));
  return f.wait_for(d) == std::future_status::ready;
}

}  // namespace trackerfixture
