// New heads faster than the block road's passes, against a private anvil node mined at a steady
// pace: the tracker whose passes the request budget slows down beside the same tracker with a
// budget that never binds (its passes keep up), one after the other in this process. Each side
// runs for the same time at the same pace; the figures are the most heads its subscription held
// unread and the growth of this process's resident memory over the run.
#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"
#include "eth/rpc/client.hpp"
#include "support/benchChain.hpp"
#include "support/benchRun.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dto = depositListener::depositTrackingOperator;

// The tracker with a window on its new-heads subscription.
class WatchedTracker : public dto::Operator {
 public:
  using dto::Operator::Operator;
  size_t QueuedHeads() const {
    std::lock_guard g(mu_);
    return heads_ ? heads_->Queued() : 0;
  }

 protected:
  util::Result<util::Stream<eth::Header>> SubscribeNewHeads(
      const util::Context& ctx) const override {
    auto made = dto::Operator::SubscribeNewHeads(ctx);
    std::lock_guard g(mu_);
    if (made) heads_ = *made;
    return made;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<util::Stream<eth::Header>> heads_;
};

struct Side {
  size_t mostQueued = 0;
  long rssGrowthKb = 0;
  long heads = 0;
};

Side Run(Bench& g, int64_t rpm, int rate, int seconds) {
  auto w = Must(wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                                      testsupport::kDevKeys[0]),
                "wallet");
  auto cfg = ethOperator::DefaultConfig();
  cfg.WithURL(g.anvil.WsUrl());
  cfg.WithECConfig(ethClientWithRateLimit::DefaultConfig().WithRequestPerMinutes(rpm));
  auto eo = Must(ethOperator::Connect(g.ctx, cfg, w), "connect");
  auto bank = g.DeployBanks(1).front();
  auto ocfg = std::make_shared<onChainOperator::Config>();
  ocfg->WithContractAddress(bank->ContractAddress().Hex());
  auto banking = Must(bo::New(Must(onChainOperator::New(eo, ocfg), "base")), "banking");
  auto tcfg = dto::DefaultConfig();
  tcfg.WithBlockNumber().WithSyncedBlockNumber(g.Height());
  auto tracker = std::make_shared<WatchedTracker>(banking, tcfg);
  auto miner = Must(eth::rpc::Client::Dial(g.ctx, g.anvil.WsUrl()), "dial");

  Side side;
  const long rssBefore = RssKbOf(getpid());
  auto [ctx, cancel] = util::WithCancel(g.ctx);
  auto q = Must(tracker->Listen(ctx), "listen");
  util::Thread errs("bench-errors", [&, e = q.Errs] {
    while (e->Recv(ctx)) {
    }
  });
  const auto pace = std::chrono::microseconds(1'000'000 / rate);
  const auto start = Clock::now();
  for (long i = 0; Clock::now() < start + std::chrono::seconds(seconds); ++i) {
    std::this_thread::sleep_until(start + pace * i);
    Must(miner->Call(g.ctx, "evm_mine", {}), "mine");
    ++side.heads;
    side.mostQueued = std::max(side.mostQueued, tracker->QueuedHeads());
  }
  side.rssGrowthKb = RssKbOf(getpid()) - rssBefore;
  cancel();
  errs.Join();
  tracker->Wait();
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt(argc, argv, {{"rate", "20"}, {"seconds", "60"}, {"rpm", "120"}});
    const int rate = static_cast<int>(opt.Int("rate"));
    const int seconds = static_cast<int>(opt.Int("seconds"));
    Bench g;
    std::printf("heads bench:%s\n", opt.Summary().c_str());
    std::fflush(stdout);
    const Side base = Run(g, 1'000'000, rate, seconds);
    const Side slow = Run(g, opt.Int("rpm"), rate, seconds);
    std::printf("\n  %-34s %-14s %-14s %s\n", "figure", "baseline", "budgeted",
                "budgeted/baseline");
    std::printf("  %-34s %-14ld %-14ld\n", "heads mined", base.heads, slow.heads);
    std::printf(
        "  %-34s %-14zu %-14zu %s\n", "most heads queued", base.mostQueued, slow.mostQueued,
        Ratio(static_cast<double>(slow.mostQueued), static_cast<double>(base.mostQueued)).c_str());
    std::printf("  %-34s %-14ld %-14ld %s\n", "resident memory growth, kB", base.rssGrowthKb,
                slow.rssGrowthKb,
                Ratio(static_cast<double>(slow.rssGrowthKb), static_cast<double>(base.rssGrowthKb))
                    .c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "heads bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
