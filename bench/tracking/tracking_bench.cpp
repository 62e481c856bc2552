// Deposit tracking against a private anvil node:
//  - deposits per second through tracker (block road) + listener + a consuming reader, beside
//    the same logs fetched by plain eth_getLogs windows and decoded, in the same run;
//  - resident memory and threads added per tracked contract with 10 and 100 trackers listening.
#include "contextWithLogger/contextWithLogger.hpp"
#include "depositListener/depositListener.hpp"
#include "eth/keys.hpp"
#include "eth/transaction.hpp"
#include "ethOperator/ethOperator.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "support/benchChain.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using benchsupport::Bench;
using benchsupport::Must;
namespace bo = onChainOperator::bankingOperator;
namespace dl = depositListener;
namespace dto = depositListener::depositTrackingOperator;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDeposits = 2000;
constexpr uint64_t kWindow = 100;

Bench* g = nullptr;

// Every deposit is found again by its transaction hash; roads and windows may repeat one.
struct Backlog {
  std::shared_ptr<bo::Operator> bank;
  uint64_t from = 0, to = 0;
};

Backlog& TheBacklog() {
  static Backlog b = [] {
    Backlog b;
    b.bank = g->DeployBanks(1).front();
    b.from = g->Height() + 1;
    const eth::Address to = b.bank->ContractAddress();
    for (int i = 0; i < kDeposits; ++i) {
      const eth::abi::Value uid = std::string("user-") + std::to_string(i);
      g->Send(to, Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&uid, 1)), "pack"),
              200'000, 1);
      // The node's pool drops part of a long burst: settle in batches.
      if (i % 200 == 199) g->Settle();
    }
    g->Settle();
    b.to = g->Height();
    return b;
  }();
  return b;
}

double baselinePerSec = 0;

// Plain eth_getLogs windows through the chain client, each log decoded.
void BM_RawGetLogs(benchmark::State& state) {
  auto& b = TheBacklog();
  const eth::Address addr = b.bank->ContractAddress();
  size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::unordered_set<std::string> seen;
    for (uint64_t s = b.from; s <= b.to; s += kWindow + 1) {
      eth::FilterQuery q;
      q.fromBlock = s;
      q.toBlock = std::min(b.to, s + kWindow);
      q.addresses = {addr};
      q.topics = {{bo::DepositEventSignature()}};
      for (const auto& l : Must(g->eo->EthClient()->FilterLogs(g->ctx, q), "logs")) {
        auto r = bo::ParseDeposited(l);
        if (!r.Err) seen.insert(r.TxHash);
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    found = seen.size();
    baselinePerSec = found / secs;
  }
  state.counters["deposits"] = static_cast<double>(found);
  state.counters["deposits_per_s"] = baselinePerSec;
  if (found != static_cast<size_t>(kDeposits)) {
    std::fprintf(stderr, "baseline found %zu of %d in blocks %lu..%lu\n", found, kDeposits,
                 static_cast<unsigned long>(b.from), static_cast<unsigned long>(b.to));
    state.SkipWithError("baseline missed deposits");
  }
}

// Tracker (block road, short interval) + listener + a reader draining both queues.
void BM_TrackerListener(benchmark::State& state) {
  auto& b = TheBacklog();
  size_t found = 0;
  double perSec = 0;
  for (auto _ : state) {
    auto cfg = dto::DefaultConfig()
                   .WithBlockNumber()
                   .WithSyncedBlockNumber(b.from - 1)
                   .WithMaxBlocksPerSync(kWindow)
                   .WithSyncBlockNumTimeInterval(5ms)
                   .Clone();
    auto tracker = dto::New(b.bank, cfg);
    auto l = Must(dl::NewWithDepositTrackingOperator({tracker}), "listener");
    auto [ctx, cancel] = util::WithCancel(g->ctx);
    const auto t0 = Clock::now();
    auto r = Must(l->ListenALL(ctx), "listen");
    std::thread errs([&] {
      while (r.Errs->Recv(ctx)) {
      }
    });
    std::unordered_set<std::string> seen;
    auto [rctx, rcancel] = util::WithTimeout(ctx, 120s);
    while (seen.size() < static_cast<size_t>(kDeposits)) {
      auto e = r.Events->Recv(rctx);
      if (!e) break;
      if (e->Ack) e->Ack->Done();
      seen.insert(e->TxHash);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rcancel();
    cancel();
    while (r.Events->Recv(util::Context::Background())) {
    }
    errs.join();
    l.reset();
    tracker->Wait();
    state.SetIterationTime(secs);
    found = seen.size();
    perSec = found / secs;
  }
  state.counters["deposits"] = static_cast<double>(found);
  state.counters["deposits_per_s"] = perSec;
  if (baselinePerSec > 0) state.counters["ratio_to_raw_getlogs"] = perSec / baselinePerSec;
  if (found != static_cast<size_t>(kDeposits)) state.SkipWithError("tracker missed deposits");
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
long Threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Memory and threads added per listening tracker.
void BM_PerTrackerFootprint(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto banks = g->DeployBanks(n);
  double rssPer = 0, threadsPer = 0;
  for (auto _ : state) {
    const long rss0 = RssKb(), th0 = Threads();
    std::vector<std::shared_ptr<dl::Tracker>> trackers;
    for (auto& bank : banks)
      trackers.push_back(dto::New(bank, dto::DefaultConfig()
                                            .WithBlockNumber()
                                            .WithSyncedBlockNumber(g->Height())
                                            .WithSyncBlockNumTimeInterval(200ms)
                                            .Clone()));
    auto l = Must(dl::NewWithDepositTrackingOperator(trackers), "listener");
    auto [ctx, cancel] = util::WithCancel(g->ctx);
    auto r = Must(l->ListenALL(ctx), "listen");
    std::thread reader([&] {
      while (auto e = r.Events->Recv(ctx))
        if (e->Ack) e->Ack->Done();
    });
    std::thread errs([&] {
      while (r.Errs->Recv(ctx)) {
      }
    });
    // Several passes of every tracker before the sample.
    std::this_thread::sleep_for(1500ms);
    const long rss1 = RssKb(), th1 = Threads() - 2;  // the two readers are the bench's own
    cancel();
    reader.join();
    errs.join();
    l.reset();
    for (auto& t : trackers) t->Wait();
    state.SetIterationTime(1.5);
    rssPer = static_cast<double>(rss1 - rss0) / n;
    threadsPer = static_cast<double>(th1 - th0) / n;
  }
  state.counters["rss_kb_per_tracker"] = rssPer;
  state.counters["threads_per_tracker"] = threadsPer;
}

BENCHMARK(BM_RawGetLogs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackerListener)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerTrackerFootprint)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    Bench bench;  // the node lives as long as this thread
    g = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tracking bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
