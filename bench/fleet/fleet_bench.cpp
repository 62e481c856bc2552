// Many tracked contracts in one coffer process: N Banking contracts on one local anvil, each
// paired with an endpoint row of its own, as the service pairs them. For the process with N
// contracts and the same with 1 (the baseline, same run):
//  - the time from process spawn until a backlog of deposits, made before the start and spread
//    over its contracts, is stored and called back;
//  - then, idle: its threads and resident memory (/proc/<pid>/status) and its CPU time over an
//    idle stretch (/proc/<pid>/stat).
// The catch-up is set beside the bare recording loop (one thread looks up and inserts, the same
// number of delivery workers post) over the same number of deposits.
#include "support/bareRecording.hpp"
#include "support/serviceRun.hpp"

#include <cstdio>

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bo = onChainOperator::bankingOperator;

// The fleet's deposits are all native: the token setting names an address nothing uses.
eth::Address NoToken() {
  return Must(eth::Address::FromHex("0x0000000000000000000000000000000000000002"), "address");
}

struct ProcessFigures {
  double catchUpS = 0, firstCallbackS = 0;
  long threads = 0, rssKb = 0;
  double idleCpuPercent = 0;
};

struct Fleet {
  Bench chain{{"--gas-limit", "2000000000"}};
  std::vector<eth::Address> banks;  // the last one is the baseline's
  uint64_t from = 0, to = 0;
  sql::Options server = TestServer();
  testsupport::CallbackReceiver receiver;
  long workers;
  int serial = 0;

  Fleet(int contracts, int deposits, int perBlock, long workers_) : workers(workers_) {
    for (auto& b : chain.DeployBanks(contracts + 1)) banks.push_back(b->ContractAddress());
    from = chain.Height() + 1;
    // The fleet's backlog round-robin over its contracts, then the same count on the
    // baseline's one contract.
    auto deposit = [&](const eth::Address& bank, int i) {
      const eth::abi::Value uid = "user-" + std::to_string(i);
      chain.Send(bank,
                 Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&uid, 1)), "pack"),
                 200'000, 1000 + static_cast<uint64_t>(i));
    };
    chain.SendInBlocks(deposits, perBlock,
                       [&](int i) { deposit(banks[static_cast<size_t>(i % contracts)], i); });
    chain.SendInBlocks(deposits, perBlock, [&](int i) { deposit(banks.back(), i); });
    to = chain.Height();
  }

  std::string NewName(const std::string& side) {
    return "coffer_fleet_" + side + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  ProcessFigures Run(const std::vector<eth::Address>& tracked, size_t deposits,
                     std::chrono::seconds idle, std::chrono::seconds timeout) {
    const std::string name = NewName("svc");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    std::vector<std::pair<eth::Address, uint64_t>> rows;
    rows.reserve(tracked.size());
    for (const auto& a : tracked) rows.push_back({a, from - 1});
    SeedContracts(settings, chain.anvil.WsUrl(), rows);
    testsupport::CofferProcess p(COFFER_BINARY);
    p.WriteConfig(CofferConfig({.callbackUrl = receiver.Url(),
                                .usdt = NoToken(),
                                .database = settings,
                                .deliveryWorkers = workers}));
    auto counter = Must(sql::Pool::Open(On(server, name)), "pool");
    const size_t base = CallbackCount(receiver);
    ProcessFigures f;
    const auto t0 = Clock::now();
    p.Start();
    bool stored = false;
    while (!stored || CallbackCount(receiver) < base + deposits) {
      if (!stored) stored = CountRows(*counter) >= static_cast<int64_t>(deposits);
      if (Clock::now() - t0 > timeout || p.Wait(0ms) >= 0) {
        std::fprintf(stderr, "stored %ld, called back %zu of %zu\n",
                     static_cast<long>(CountRows(*counter)), CallbackCount(receiver) - base,
                     deposits);
        throw std::runtime_error("the backlog was not caught up in time; stderr:\n" +
                                 p.Stderr().substr(0, 4000));
      }
      std::this_thread::sleep_for(50ms);
    }
    counter->Close();
    const auto got = receiver.Got();
    Clock::time_point first = got[base].at, last = t0;
    for (size_t i = base; i < got.size(); ++i) {
      first = std::min(first, got[i].at);
      last = std::max(last, got[i].at);
    }
    f.catchUpS = std::chrono::duration<double>(last - t0).count();
    f.firstCallbackS = std::chrono::duration<double>(first - t0).count();
    // Idle from here on: nothing new on chain. A few passes first, then the sample.
    std::this_thread::sleep_for(3s);
    f.threads = ThreadsOf(p.Pid());
    f.rssKb = RssKbOf(p.Pid());
    const double cpu0 = CpuSecondsOf(p.Pid());
    const auto i0 = Clock::now();
    std::this_thread::sleep_for(idle);
    const double cpu1 = CpuSecondsOf(p.Pid());
    f.idleCpuPercent =
        100.0 * (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - i0).count();
    f.threads = std::max(f.threads, ThreadsOf(p.Pid()));
    f.rssKb = std::max(f.rssKb, RssKbOf(p.Pid()));
    p.Interrupt();
    if (p.Wait(30s) < 0) p.Kill();
    DropDatabase(server, name);
    return f;
  }

  double BareRate(size_t deposits) {
    auto rows = DepositRows(chain, {banks.back()}, from, to, NoToken());
    if (rows.size() != deposits)
      throw std::runtime_error("baseline backlog has " + std::to_string(rows.size()));
    const std::string name = NewName("bare");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    Must(db::New(settings), "tables")->Close();
    auto run =
        BareRecord(On(server, name), rows, receiver, kCallbackKey, static_cast<size_t>(workers));
    DropDatabase(server, name);
    return static_cast<double>(deposits) / run.calledBackSeconds;
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt(argc, argv,
                {{"contracts", "100"},
                 {"deposits", "10000"},
                 {"per-block", "500"},
                 {"workers", "8"},
                 {"idle-seconds", "60"},
                 {"timeout-seconds", "1200"},
                 {"flush", "1"}});
    const int n = static_cast<int>(opt.Int("contracts"));
    const size_t deposits = static_cast<size_t>(opt.Int("deposits"));
    const auto idle = std::chrono::seconds(opt.Int("idle-seconds"));
    const auto timeout = std::chrono::seconds(opt.Int("timeout-seconds"));
    curl_global_init(CURL_GLOBAL_DEFAULT);
    net::SetMode(net::Mode::Release);  // the callback server's start-up lines stay out of the table
    std::printf("fleet bench:%s\n", opt.Summary().c_str());
    std::fflush(stdout);
    SetFlushAtCommit(TestServer(), static_cast<int>(opt.Int("flush")));
    Fleet fleet(n, static_cast<int>(deposits), static_cast<int>(opt.Int("per-block")),
                opt.Int("workers"));
    std::printf(
        "backlogs: %zu native deposits over %d contracts, and %zu on the baseline's one "
        "contract, in blocks %lu..%lu; database: %s\n",
        deposits, n, deposits, static_cast<unsigned long>(fleet.from),
        static_cast<unsigned long>(fleet.to),
        FlushLabel(static_cast<int>(opt.Int("flush"))).c_str());
    std::fflush(stdout);
    const double bare = fleet.BareRate(deposits);
    std::fprintf(stderr, "bare: %.0f deposits/s\n", bare);
    const auto one = fleet.Run({fleet.banks.back()}, deposits, idle, timeout);
    std::fprintf(stderr, "1 contract: caught up in %.1f s\n", one.catchUpS);
    const auto many =
        fleet.Run(std::vector<eth::Address>(fleet.banks.begin(), fleet.banks.end() - 1), deposits,
                  idle, timeout);
    const double extra = n > 1 ? n - 1 : 1;
    std::printf("\n  %-42s %-12s %-12s %-10s %s\n", "figure", "1 contract",
                (std::to_string(n) + " contracts").c_str(), "ratio", "per added contract");
    auto row = [&](const char* figure, double a, double b, bool perContract, int precision) {
      char per[32] = "-";
      if (perContract) std::snprintf(per, sizeof per, "%.*f", precision + 1, (b - a) / extra);
      std::printf("  %-42s %-12.*f %-12.*f %-10s %s\n", figure, precision, a, precision, b,
                  Ratio(b, a).c_str(), per);
    };
    row("threads", static_cast<double>(one.threads), static_cast<double>(many.threads), true, 0);
    row("resident memory, MiB", static_cast<double>(one.rssKb) / 1024.0,
        static_cast<double>(many.rssKb) / 1024.0, true, 1);
    row("idle CPU, % of one core", one.idleCpuPercent, many.idleCpuPercent, true, 2);
    row("catch-up from spawn, s", one.catchUpS, many.catchUpS, false, 1);
    row("first callback after spawn, s", one.firstCallbackS, many.firstCallbackS, false, 1);
    const auto depositCount = static_cast<double>(deposits);
    row("catch-up, deposits/s", depositCount / one.catchUpS, depositCount / many.catchUpS, false,
        0);
    std::printf("  %-42s %-12.0f %-12.0f (bare %.0f/s; service/bare: %s and %s)\n",
                "bare recording loop, deposits/s", bare, bare, bare,
                Ratio(depositCount / one.catchUpS, bare).c_str(),
                Ratio(depositCount / many.catchUpS, bare).c_str());
    SetFlushAtCommit(TestServer(), 2);  // the test server's own setting (scripts/lib.sh)
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
