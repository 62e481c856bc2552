// Deposit tracking against a private anvil node, the tracker beside a plain log reader under the
// same request budget (each its own rate-limited node client) and the same window width:
//  - catch-up: a backlog of deposits made before the start. The tracker runs as the service
//    runs it (live subscription on, block road with the scan window) behind a listener and a
//    reader that acknowledges each deposit; the baseline asks the head once and then reads the
//    backlog with one eth_getLogs per window. Deposits per second from the start to the last
//    deposit found.
//  - live: deposits sent at a steady pace, one per block, while both run; the baseline polls
//    the head and asks one eth_getLogs per new block. Latency from the moment the bench sees a
//    deposit's receipt to the moment each side has it (p50, p99).
#include "depositListener/depositListener.hpp"
#include "support/benchChain.hpp"
#include "support/benchRun.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bo = onChainOperator::bankingOperator;
namespace dl = depositListener;
namespace dto = depositListener::depositTrackingOperator;

// A node connection of its own with this request budget a minute.
std::shared_ptr<ethOperator::Operator> Client(Bench& g, int64_t rpm) {
  auto w = Must(wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                                      testsupport::kDevKeys[0]),
                "wallet");
  auto cfg = ethOperator::DefaultConfig();
  cfg.WithURL(g.anvil.WsUrl());
  cfg.WithECConfig(ethClientWithRateLimit::DefaultConfig().WithRequestPerMinutes(rpm));
  return Must(ethOperator::Connect(g.ctx, cfg, w), "connect");
}

// When each side first had each deposit, by transaction hash.
class Seen {
 public:
  void Add(const std::string& hash) {
    std::lock_guard l(mu_);
    at_.try_emplace(hash, Clock::now());
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return at_.size();
  }
  std::optional<Clock::time_point> At(const std::string& hash) {
    std::lock_guard l(mu_);
    auto it = at_.find(hash);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  Clock::time_point Last() {
    std::lock_guard l(mu_);
    Clock::time_point t{};
    for (const auto& [h, at] : at_) t = std::max(t, at);
    return t;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> at_;
};

// The baseline reader: the head, then one log query per window of `window` blocks up to it;
// with follow, it polls the head and queries each new block once, until stopped.
void ReadLogs(ethOperator::Operator& eo, const util::Context& ctx, const eth::Address& bank,
              uint64_t from, uint64_t window, bool follow, Seen& seen) {
  uint64_t next = from;
  while (!ctx.Done()) {
    auto head = eo.EthClient()->BlockNumber(ctx);
    if (!head) {
      if (ctx.Done()) return;
      throw std::runtime_error("baseline head: " + head.error().Text());
    }
    const uint64_t step = follow ? 1 : window;
    for (; next <= *head; next += step) {
      eth::FilterQuery q;
      q.fromBlock = next;
      q.toBlock = std::min(*head, next + step - 1);
      q.addresses = {bank};
      q.topics = {{bo::DepositEventSignature()}};
      auto logs = eo.EthClient()->FilterLogs(ctx, q);
      if (!logs) {
        if (ctx.Done()) return;
        throw std::runtime_error("baseline logs: " + logs.error().Text());
      }
      for (const auto& l : *logs) {
        auto r = bo::ParseDeposited(l);
        if (!r.Err) seen.Add(r.TxHash);
      }
    }
    if (!follow) return;
    (void)ctx.SleepFor(5ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt(argc, argv,
                {{"deposits", "2000"},
                 {"per-block", "10"},
                 {"window", "100"},
                 {"rpm", "600"},
                 {"interval-ms", "100"},
                 {"live", "100"},
                 {"live-interval-ms", "100"}});
    const auto deposits = static_cast<size_t>(opt.Int("deposits"));
    const uint64_t window = static_cast<uint64_t>(opt.Int("window"));
    const int64_t rpm = opt.Int("rpm");
    Bench g({"--gas-limit", "1000000000"});
    auto bank = g.DeployBanks(1).front();
    const eth::Address addr = bank->ContractAddress();
    const uint64_t from = g.Height() + 1;
    auto depositData = [&](const std::string& uid) {
      const eth::abi::Value v = uid;
      return Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&v, 1)), "pack");
    };
    g.SendInBlocks(static_cast<int>(deposits), static_cast<int>(opt.Int("per-block")), [&](int i) {
      g.Send(addr, depositData("user-" + std::to_string(i)), 200'000, 1);
    });
    const uint64_t to = g.Height();
    std::printf("tracking bench:%s\n", opt.Summary().c_str());
    std::printf(
        "backlog: %zu deposits in blocks %lu..%lu; both sides: %ld requests a minute, "
        "window %lu blocks\n",
        deposits, static_cast<unsigned long>(from), static_cast<unsigned long>(to),
        static_cast<long>(rpm), static_cast<unsigned long>(window));
    std::fflush(stdout);

    // Baseline catch-up.
    auto baseClient = Client(g, rpm);
    Seen base;
    auto t0 = Clock::now();
    ReadLogs(*baseClient, g.ctx, addr, from, window, false, base);
    const double baseSecs = std::chrono::duration<double>(base.Last() - t0).count();
    if (base.Size() != deposits) throw std::runtime_error("baseline missed deposits");

    // Tracker catch-up, as the service configures it.
    auto trackerClient = Client(g, rpm);
    auto cfg = std::make_shared<onChainOperator::Config>();
    cfg->WithContractAddress(addr.Hex());
    auto tracked = Must(bo::New(Must(onChainOperator::New(trackerClient, cfg), "base")), "banking");
    auto tcfg = dto::CommonConfig(from - 1);
    tcfg.WithMaxBlocksPerSync(window).WithSyncBlockNumTimeInterval(
        std::chrono::milliseconds(opt.Int("interval-ms")));
    auto tracker = dto::New(tracked, tcfg.Clone());
    auto l = Must(dl::NewWithDepositTrackingOperator({tracker}), "listener");
    auto [ctx, cancel] = util::WithCancel(g.ctx);
    Seen trk;
    t0 = Clock::now();
    auto r = Must(l->ListenALL(ctx), "listen");
    util::Thread reader("bench-reader", [&, events = r.Events] {
      while (auto e = events->Recv(ctx)) {
        if (e->Ack) e->Ack->Done();
        trk.Add(e->TxHash);
      }
    });
    util::Thread errs("bench-errors", [&, q = r.Errs] {
      while (q->Recv(ctx)) {
      }
    });
    for (auto until = Clock::now() + 600s; trk.Size() < deposits && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    if (trk.Size() < deposits) throw std::runtime_error("tracker missed deposits");
    const double trkSecs = std::chrono::duration<double>(trk.Last() - t0).count();

    // Live: both follow the same stream.
    auto [fctx, fcancel] = util::WithCancel(g.ctx);
    Seen baseLive;
    const uint64_t liveFrom = g.Height() + 1;
    util::Thread follower("bench-follower", [&, c = fctx] {
      try {
        ReadLogs(*baseClient, c, addr, liveFrom, window, true, baseLive);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
    std::unordered_map<std::string, Clock::time_point> included;
    const long live = opt.Int("live");
    const auto pace = std::chrono::milliseconds(opt.Int("live-interval-ms"));
    const auto start = Clock::now();
    for (long i = 0; i < live; ++i) {
      std::this_thread::sleep_until(start + pace * i);
      eth::LegacyTx tx{.nonce = g.nonce++,
                       .gasPrice = g.gasPrice,
                       .gas = 200'000,
                       .to = addr,
                       .value = eth::U256(1),
                       .data = depositData("live-" + std::to_string(i))};
      auto signed_ = Must(eth::SignLegacyTx(tx, g.chainId, g.key), "sign");
      Must(g.eo->EthClient()->SendTransaction(g.ctx, signed_), "send");
      const eth::Hash h = signed_.TxHash();
      for (int k = 0; !g.eo->EthClient()->TransactionReceipt(g.ctx, h); ++k) {
        if (k > 5000) throw std::runtime_error("live deposit not mined");
        std::this_thread::sleep_for(1ms);
      }
      included[h.Hex()] = Clock::now();
    }
    for (auto until = Clock::now() + 60s; (trk.Size() < deposits + static_cast<size_t>(live) ||
                                           baseLive.Size() < static_cast<size_t>(live)) &&
                                          Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    fcancel();
    follower.Join();
    cancel();
    reader.Join();
    errs.Join();
    l.reset();
    tracker->Wait();
    std::vector<double> trkMs, baseMs;
    for (const auto& [h, at] : included) {
      if (auto t = trk.At(h))
        trkMs.push_back(std::chrono::duration<double, std::milli>(*t - at).count());
      if (auto t = baseLive.At(h))
        baseMs.push_back(std::chrono::duration<double, std::milli>(*t - at).count());
    }

    std::printf("\n  %-40s %-14s %-14s %s\n", "figure", "baseline", "tracker", "tracker/baseline");
    auto row = [](const char* figure, double b, double t) {
      std::printf("  %-40s %-14.1f %-14.1f %s\n", figure, b, t, Ratio(t, b).c_str());
    };
    row("catch-up, deposits/s", static_cast<double>(deposits) / baseSecs,
        static_cast<double>(deposits) / trkSecs);
    row("live, receipt to found, p50 ms", Percentile(baseMs, 50), Percentile(trkMs, 50));
    row("live, receipt to found, p99 ms", Percentile(baseMs, 99), Percentile(trkMs, 99));
    std::printf("  %-40s %-14zu %-14zu\n", "live deposits found", baseMs.size(), trkMs.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tracking bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
