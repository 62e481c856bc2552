// Many tracked contracts in one coffer process: for each fleet size (1, 100 and 1,000 Banking
// contracts by default, each a set of its own on one local anvil), the coffer binary tracking
// that set, its node traffic passing a counting relay. For each size, in one run:
//  - the time from process spawn until a backlog of deposits, made before the start and spread
//    over the set's contracts, is stored and called back;
//  - then, idle: its threads and resident memory (/proc/<pid>/status), its CPU time
//    (/proc/<pid>/stat), its connections to the node and the requests it sends while no block
//    comes;
//  - node requests per block while empty blocks are mined at a steady pace;
//  - live detection: deposits one at a time, from the bench hearing of each one's block to its
//    callback.
// The catch-up is also set beside the bare recording loop (one thread looks up and inserts, the
// same number of delivery workers post) over the smallest set's backlog.
#include "eth/rpc/client.hpp"
#include "support/bareRecording.hpp"
#include "support/countingRelay.hpp"
#include "support/serviceRun.hpp"

#include <cstdio>
#include <optional>
#include <unordered_map>

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bo = onChainOperator::bankingOperator;

// The fleet's deposits are all native: the token setting names an address nothing uses.
eth::Address NoToken() {
  return Must(eth::Address::FromHex("0x0000000000000000000000000000000000000002"), "address");
}

std::vector<int> Sizes(const std::string& list) {
  std::vector<int> out;
  for (size_t at = 0; at <= list.size();) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoi(list.substr(at, comma - at)));
    if (out.back() < 1) throw std::runtime_error("--contracts: sizes are 1 or more");
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Phases {
  long idleSeconds;
  long blocks;
  std::chrono::milliseconds blockInterval;
  long live;
  std::chrono::milliseconds liveInterval;
  std::chrono::seconds timeout;
};

struct ProcessFigures {
  int contracts = 0;
  size_t endpoints = 0;
  std::string failure;  // empty when every phase ran
  double catchUpS = 0, firstCallbackS = 0;
  long threads = 0, rssKb = 0;
  double idleCpuPercent = 0;
  long connections = 0, connectionsOpened = 0, mostConnections = 0, subscriptions = 0;
  double catchUpRequests = 0, idleRequestsPerMinute = 0, requestsPerBlock = 0;
  CountingRelay::Counts perBlock;  // requests of the blocks phase, by method
  long blocksMined = 0;
  double sendP50 = 0, sendP99 = 0;  // live: send to callback
  double liveP50 = 0, liveP99 = 0;  // live: the block's head seen to callback
  double miningP99 = 0;             // live: send to the block's head seen
  size_t liveSent = 0, liveCalledBack = 0;
};

// The moment each new head reaches the bench, on a subscription of its own straight to the
// node, by block number.
class HeadWatch {
 public:
  explicit HeadWatch(Bench& chain)
      : client_(Must(eth::rpc::Client::Dial(chain.ctx, chain.anvil.WsUrl()), "dial")),
        sub_(Must(client_->Subscribe(chain.ctx, boost::json::array{"newHeads"}), "newHeads")),
        ctx_(chain.ctx),
        thread_("bench-heads", [this] { Run(); }) {}
  ~HeadWatch() {
    client_->Close();  // ends the subscription, so the watching thread returns
    thread_.Join();
  }
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;

  std::optional<Clock::time_point> SeenAt(uint64_t block) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(block);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  void Run() {
    for (;;) {
      auto head = sub_->Recv(ctx_);
      if (!head) return;
      const auto at = Clock::now();
      const auto* number = head->is_object() ? head->as_object().if_contains("number") : nullptr;
      if (!number || !number->is_string()) continue;
      std::lock_guard lock(mu_);
      seen_.emplace(std::stoull(std::string(number->as_string()), nullptr, 16), at);
    }
  }

  std::shared_ptr<eth::rpc::Client> client_;
  std::unique_ptr<eth::rpc::Subscription> sub_;
  util::Context ctx_;
  mutable std::mutex mu_;
  std::map<uint64_t, Clock::time_point> seen_;  // guarded by mu_
  util::Thread thread_;
};

struct Fleet {
  Bench chain{{"--gas-limit", "2000000000"}};
  std::vector<std::vector<eth::Address>> sets;  // one per size
  uint64_t from = 0, to = 0;
  sql::Options server = TestServer();
  testsupport::CallbackReceiver receiver;
  long workers;
  int serial = 0;

  Fleet(const std::vector<int>& sizes, int deposits, int perBlock, long workers_)
      : workers(workers_) {
    for (int n : sizes) {
      sets.emplace_back();
      for (auto& b : chain.DeployBanks(n)) sets.back().push_back(b->ContractAddress());
    }
    from = chain.Height() + 1;
    // Each set's backlog round-robin over its contracts, the sets one after the other.
    for (const auto& set : sets)
      chain.SendInBlocks(deposits, perBlock,
                         [&](int i) { Deposit(set[static_cast<size_t>(i) % set.size()], i); });
    to = chain.Height();
  }

  eth::Hash Deposit(const eth::Address& bank, int i, const std::string& user = "user-") {
    const eth::abi::Value uid = user + std::to_string(i);
    eth::LegacyTx tx{
        .nonce = chain.nonce++,
        .gasPrice = chain.gasPrice,
        .gas = 200'000,
        .to = bank,
        .value = eth::U256(1000 + static_cast<uint64_t>(i)),
        .data = Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&uid, 1)), "pack")};
    auto signed_ = Must(eth::SignLegacyTx(tx, chain.chainId, chain.key), "sign");
    Must(chain.eo->EthClient()->SendTransaction(chain.ctx, signed_), "send");
    return signed_.TxHash();
  }

  std::string NewName(const std::string& side) {
    return "coffer_fleet_" + side + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  // endpoints: the endpoint rows seeded (0: one per contract).
  ProcessFigures Run(size_t set, size_t endpoints, size_t deposits, const Phases& ph) {
    const auto& tracked = sets[set];
    ProcessFigures f;
    f.contracts = static_cast<int>(tracked.size());
    f.endpoints = endpoints == 0 ? tracked.size() : endpoints;
    const std::string name = NewName("svc");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    std::vector<std::pair<eth::Address, uint64_t>> rows;
    rows.reserve(tracked.size());
    for (const auto& a : tracked) rows.push_back({a, from - 1});
    CountingRelay relay(chain.anvil.Port());
    SeedEndpointsAndContracts(settings, relay.WsUrl(), f.endpoints, rows);
    testsupport::CofferProcess p(COFFER_BINARY);
    p.WriteConfig(CofferConfig({.callbackUrl = receiver.Url(),
                                .usdt = NoToken(),
                                .database = settings,
                                .deliveryWorkers = workers}));
    try {
      Measure(p, relay, tracked, deposits, ph, On(server, name), f);
    } catch (const std::exception& e) {
      f.failure = e.what();
      const std::string err = p.Stderr();
      std::fprintf(stderr, "%d contracts: %s\nthe process's stderr, last lines:\n%s\n", f.contracts,
                   e.what(), err.substr(err.size() > 4000 ? err.size() - 4000 : 0).c_str());
    }
    f.connectionsOpened = relay.ConnectionsOpened();
    f.mostConnections = relay.MostConnections();
    if (auto r = relay.Requests(); r.contains("eth_subscribe"))
      f.subscriptions = r["eth_subscribe"];
    p.Interrupt();
    if (p.Wait(30s) < 0) p.Kill();
    DropDatabase(server, name);
    return f;
  }

  void Measure(testsupport::CofferProcess& p, CountingRelay& relay,
               const std::vector<eth::Address>& tracked, size_t deposits, const Phases& ph,
               const sql::Options& database, ProcessFigures& f) {
    auto counter = Must(sql::Pool::Open(database), "pool");
    const size_t base = CallbackCount(receiver);
    const auto t0 = Clock::now();
    p.Start();
    bool stored = false;
    while (!stored || CallbackCount(receiver) < base + deposits) {
      if (!stored) stored = CountRows(*counter) >= static_cast<int64_t>(deposits);
      if (const int status = p.Wait(0ms); status >= 0)
        throw std::runtime_error("the process ended (status " + std::to_string(status) +
                                 ") before the backlog was caught up");
      if (Clock::now() - t0 > ph.timeout)
        throw std::runtime_error(
            "the backlog was not caught up in " + std::to_string(ph.timeout.count()) +
            " s: stored " + std::to_string(CountRows(*counter)) + ", called back " +
            std::to_string(CallbackCount(receiver) - base) + " of " + std::to_string(deposits) +
            "; " + std::to_string(ThreadsOf(p.Pid())) + " threads, " +
            std::to_string(relay.OpenConnections()) + " connections to the node");
      std::this_thread::sleep_for(50ms);
    }
    counter->Close();
    f.catchUpRequests = static_cast<double>(CountingRelay::Total(relay.Requests()));
    {
      const auto got = receiver.Got();
      Clock::time_point first = got[base].at, last = t0;
      for (size_t i = base; i < got.size(); ++i) {
        first = std::min(first, got[i].at);
        last = std::max(last, got[i].at);
      }
      f.catchUpS = std::chrono::duration<double>(last - t0).count();
      f.firstCallbackS = std::chrono::duration<double>(first - t0).count();
    }
    std::fprintf(stderr, "%d contract(s): caught up in %.1f s\n", f.contracts, f.catchUpS);

    // Idle from here on: nothing new on chain. A few passes first, then the sample.
    std::this_thread::sleep_for(3s);
    f.threads = ThreadsOf(p.Pid());
    f.rssKb = RssKbOf(p.Pid());
    f.connections = relay.OpenConnections();
    const auto idle0 = relay.Requests();
    const double cpu0 = CpuSecondsOf(p.Pid());
    const auto i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(ph.idleSeconds));
    const double cpu1 = CpuSecondsOf(p.Pid());
    const double idleS = std::chrono::duration<double>(Clock::now() - i0).count();
    f.idleCpuPercent = 100.0 * (cpu1 - cpu0) / idleS;
    f.idleRequestsPerMinute =
        60.0 *
        static_cast<double>(CountingRelay::Total(CountingRelay::Since(idle0, relay.Requests()))) /
        idleS;
    f.threads = std::max(f.threads, ThreadsOf(p.Pid()));
    f.rssKb = std::max(f.rssKb, RssKbOf(p.Pid()));

    // Empty blocks at a steady pace; the requests up to one interval after the last, per block.
    if (ph.blocks > 0) {
      const auto blocks0 = relay.Requests();
      const uint64_t h0 = chain.Height();
      // Mined over a connection of the bench's own: a cast process a block would start late
      // on a loaded machine and bunch the blocks up.
      auto miner = Must(eth::rpc::Client::Dial(chain.ctx, chain.anvil.WsUrl()), "dial");
      const auto start = Clock::now();
      for (long b = 0; b < ph.blocks; ++b) {
        std::this_thread::sleep_until(start + ph.blockInterval * b);
        Must(miner->Call(chain.ctx, "evm_mine", boost::json::array{}), "evm_mine");
      }
      miner->Close();
      std::this_thread::sleep_until(start + ph.blockInterval * ph.blocks);
      f.blocksMined = static_cast<long>(chain.Height() - h0);
      f.perBlock = CountingRelay::Since(blocks0, relay.Requests());
      f.requestsPerBlock = static_cast<double>(CountingRelay::Total(f.perBlock)) /
                           static_cast<double>(std::max(1L, f.blocksMined));
    }

    // Live: one deposit per interval, spread over the contracts, each in a block of its own
    // (anvil mines a transaction as it arrives). A deposit's inclusion is the moment the
    // bench's own new-heads subscription (straight to the node) hears of its block: anvil
    // takes longer to mine a block the more state it holds, and a node busy with the service's
    // own requests answers polls late, so neither the send nor a polled receipt marks it.
    if (ph.live > 0) {
      HeadWatch heads(chain);
      std::vector<std::pair<eth::Hash, Clock::time_point>> sent;
      const size_t liveBase = CallbackCount(receiver);
      const auto start = Clock::now();
      for (long i = 0; i < ph.live; ++i) {
        std::this_thread::sleep_until(start + ph.liveInterval * i);
        const size_t bank = static_cast<size_t>(i) * tracked.size() / static_cast<size_t>(ph.live);
        const auto at = Clock::now();
        sent.emplace_back(
            Deposit(tracked[bank], static_cast<int>(i), "live-" + std::to_string(serial) + "-"),
            at);
      }
      receiver.WaitFor(
          [&](const auto& g) { return g.size() >= liveBase + static_cast<size_t>(ph.live); }, 60s);
      const auto got = receiver.Got();
      // Each deposit's block, from its receipt, now that timing no longer matters (bounded).
      std::unordered_map<std::string,
                         std::pair<Clock::time_point, std::optional<Clock::time_point>>>
          times;
      const auto receiptsBy = Clock::now() + 60s;
      std::vector<double> mining;
      for (const auto& [hash, at] : sent) {
        auto& t = times[hash.Hex()];
        t.first = at;
        for (;;) {
          if (auto r = chain.eo->EthClient()->TransactionReceipt(chain.ctx, hash)) {
            t.second = heads.SeenAt(r->blockNumber);
            if (t.second)
              mining.push_back(std::chrono::duration<double, std::milli>(*t.second - at).count());
            break;
          }
          if (Clock::now() > receiptsBy) break;
          std::this_thread::sleep_for(10ms);
        }
      }
      std::vector<double> fromSend, fromHead;
      for (size_t i = liveBase; i < got.size(); ++i) {
        auto it = times.find(OrderIdOfCallback(got[i].body));
        if (it == times.end()) continue;
        fromSend.push_back(
            std::chrono::duration<double, std::milli>(got[i].at - it->second.first).count());
        if (it->second.second)
          fromHead.push_back(
              std::chrono::duration<double, std::milli>(got[i].at - *it->second.second).count());
      }
      f.liveSent = sent.size();
      f.liveCalledBack = fromSend.size();
      f.miningP99 = Percentile(mining, 99);
      f.sendP50 = Percentile(fromSend, 50);
      f.sendP99 = Percentile(fromSend, 99);
      f.liveP50 = Percentile(fromHead, 50);
      f.liveP99 = Percentile(fromHead, 99);
      f.threads = std::max(f.threads, ThreadsOf(p.Pid()));
      f.rssKb = std::max(f.rssKb, RssKbOf(p.Pid()));
      if (fromSend.size() < static_cast<size_t>(ph.live))
        f.failure = std::to_string(fromSend.size()) + " of " + std::to_string(ph.live) +
                    " live deposits called back within 60 s of the last";
    }
  }

  double BareRate(size_t deposits) {
    auto rows = DepositRows(chain, sets.front(), from, to, NoToken());
    if (rows.size() != deposits)
      throw std::runtime_error("the first set's backlog has " + std::to_string(rows.size()));
    const std::string name = NewName("bare");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    Must(db::New(settings), "tables")->Close();
    auto run =
        BareRecord(On(server, name), rows, receiver, kCallbackKey, static_cast<size_t>(workers));
    DropDatabase(server, name);
    return static_cast<double>(deposits) / run.calledBackSeconds;
  }
};

std::string Fixed(double v, int precision) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

// One row: the figure at each size, then its ratios (each size to the smallest; the largest to
// the one below it). A size whose run failed shows "-" from the phase it did not reach.
struct Table {
  const std::vector<ProcessFigures>& runs;
  std::vector<std::pair<size_t, size_t>> ratios;  // (numerator, denominator) run indexes

  explicit Table(const std::vector<ProcessFigures>& r) : runs(r) {
    for (size_t i = 1; i < runs.size(); ++i) ratios.push_back({i, 0});
    if (runs.size() > 2) ratios.push_back({runs.size() - 1, runs.size() - 2});
  }

  void Header() const {
    std::printf("\n  %-44s", "figure");
    for (const auto& r : runs)
      std::printf(
          " %-12s",
          (std::to_string(r.contracts) + (r.contracts == 1 ? " contract" : " contracts")).c_str());
    for (const auto& [a, b] : ratios)
      std::printf(
          " %-10s",
          (std::to_string(runs[a].contracts) + "/" + std::to_string(runs[b].contracts)).c_str());
    std::printf("\n");
  }

  // has(r): whether run r reached the phase of this figure.
  template <class Get, class Has>
  void Row(const char* figure, Get get, Has has, int precision) const {
    std::printf("  %-44s", figure);
    for (const auto& r : runs)
      std::printf(" %-12s", has(r) ? Fixed(get(r), precision).c_str() : "-");
    for (const auto& [a, b] : ratios)
      std::printf(" %-10s",
                  has(runs[a]) && has(runs[b]) ? Ratio(get(runs[a]), get(runs[b])).c_str() : "-");
    std::printf("\n");
  }
};

bool CaughtUp(const ProcessFigures& r) {
  return r.catchUpS > 0;
}
bool Idled(const ProcessFigures& r) {
  return r.threads > 0;
}
bool Mined(const ProcessFigures& r) {
  return r.blocksMined > 0;
}
bool WentLive(const ProcessFigures& r) {
  return r.liveCalledBack > 0;
}
bool Always(const ProcessFigures&) {
  return true;
}

// The goals a road shared by a chain's contracts is to meet, as the ratios of this run.
void Goals(const std::vector<ProcessFigures>& runs) {
  if (runs.size() < 2) return;
  const auto& small = runs.front();
  const auto& large = runs.back();
  const auto& below = runs[runs.size() - 2];
  auto ratioLine = [](const std::string& what, bool have, double a, double b,
                      const std::string& goal, const std::string& verdict) {
    std::printf("  %-48s %-10s %-22s %s\n", what.c_str(), have ? Ratio(a, b).c_str() : "-",
                goal.c_str(), have ? verdict.c_str() : "not measured");
  };
  // Growth from the smallest set to the largest, per added contract.
  auto perAdded = [&](double a, double b) {
    const double added = std::max(1, large.contracts - small.contracts);
    return Fixed((b - a) / added, 3) + " more per added contract";
  };
  const std::string ls = std::to_string(large.contracts), ss = std::to_string(small.contracts),
                    bs = std::to_string(below.contracts);
  std::printf("\ngoals of a road shared by the chain's contracts, as ratios of this run:\n");
  ratioLine("node requests per block, " + ls + "/" + ss + " contracts",
            Mined(large) && Mined(small), large.requestsPerBlock, small.requestsPerBlock, "about 1",
            perAdded(small.requestsPerBlock, large.requestsPerBlock));
  ratioLine("threads, " + ls + "/" + ss + " contracts", Idled(large) && Idled(small),
            static_cast<double>(large.threads), static_cast<double>(small.threads), "about 1",
            perAdded(static_cast<double>(small.threads), static_cast<double>(large.threads)));
  const double rateLarge = CaughtUp(large) ? 1.0 / large.catchUpS : 0;
  const double rateBelow = CaughtUp(below) ? 1.0 / below.catchUpS : 0;
  ratioLine("catch-up rate, " + ls + "/" + bs + " contracts", CaughtUp(large) && CaughtUp(below),
            rateLarge, rateBelow, ">= 0.90", rateLarge >= 0.9 * rateBelow ? "met" : "not met");
  std::printf(
      "  %-48s %-10s %-22s %s\n",
      ("live p99 at " + ls + " contracts, block seen to callback, ms").c_str(),
      WentLive(large) ? Fixed(large.liveP99, 1).c_str() : "-", "< 100",
      WentLive(large)
          ? (large.liveP99 < 100 && large.liveCalledBack == large.liveSent ? "met" : "not met")
          : "not measured");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt(argc, argv,
                {{"contracts", "1,100,1000"},
                 {"endpoints", "0"},
                 {"deposits", "10000"},
                 {"per-block", "500"},
                 {"workers", "8"},
                 {"idle-seconds", "30"},
                 {"blocks", "20"},
                 {"block-interval-ms", "1000"},
                 {"live", "100"},
                 {"live-interval-ms", "500"},
                 {"timeout-seconds", "1200"},
                 {"flush", "1"}});
    const auto sizes = Sizes(opt.Text("contracts"));
    const size_t deposits = static_cast<size_t>(opt.Int("deposits"));
    const size_t endpoints = static_cast<size_t>(opt.Int("endpoints"));
    const Phases phases{.idleSeconds = opt.Int("idle-seconds"),
                        .blocks = opt.Int("blocks"),
                        .blockInterval = std::chrono::milliseconds(opt.Int("block-interval-ms")),
                        .live = opt.Int("live"),
                        .liveInterval = std::chrono::milliseconds(opt.Int("live-interval-ms")),
                        .timeout = std::chrono::seconds(opt.Int("timeout-seconds"))};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    net::SetMode(net::Mode::Release);  // the callback server's start-up lines stay out of the table
    std::printf("fleet bench:%s\n", opt.Summary().c_str());
    std::fflush(stdout);
    SetFlushAtCommit(TestServer(), static_cast<int>(opt.Int("flush")));
    Fleet fleet(sizes, static_cast<int>(deposits), static_cast<int>(opt.Int("per-block")),
                opt.Int("workers"));
    std::printf(
        "backlogs: %zu native deposits over each set of contracts, in blocks %lu..%lu; endpoint "
        "rows: %s; database: %s\n",
        deposits, static_cast<unsigned long>(fleet.from), static_cast<unsigned long>(fleet.to),
        endpoints == 0 ? "one per contract" : std::to_string(endpoints).c_str(),
        FlushLabel(static_cast<int>(opt.Int("flush"))).c_str());
    std::fflush(stdout);
    const double bare = fleet.BareRate(deposits);
    std::fprintf(stderr, "bare: %.0f deposits/s\n", bare);
    std::vector<ProcessFigures> runs;
    runs.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
      runs.push_back(fleet.Run(i, endpoints, deposits, phases));

    const Table t(runs);
    t.Header();
    const auto dep = static_cast<double>(deposits);
    t.Row(
        "endpoint rows", [](const auto& r) { return static_cast<double>(r.endpoints); }, Always, 0);
    t.Row(
        "connections to the node, idle",
        [](const auto& r) { return static_cast<double>(r.connections); }, Idled, 0);
    t.Row(
        "connections opened, whole run",
        [](const auto& r) { return static_cast<double>(r.connectionsOpened); }, Always, 0);
    t.Row(
        "subscriptions asked for (eth_subscribe)",
        [](const auto& r) { return static_cast<double>(r.subscriptions); }, Always, 0);
    t.Row(
        "node requests per block", [](const auto& r) { return r.requestsPerBlock; }, Mined, 1);
    t.Row(
        "node requests a minute, idle", [](const auto& r) { return r.idleRequestsPerMinute; },
        Idled, 0);
    t.Row(
        "node requests until caught up", [](const auto& r) { return r.catchUpRequests; }, CaughtUp,
        0);
    t.Row(
        "threads", [](const auto& r) { return static_cast<double>(r.threads); }, Idled, 0);
    t.Row(
        "resident memory, MiB", [](const auto& r) { return static_cast<double>(r.rssKb) / 1024.0; },
        Idled, 1);
    t.Row(
        "idle CPU, % of one core", [](const auto& r) { return r.idleCpuPercent; }, Idled, 2);
    t.Row(
        "catch-up from spawn, s", [](const auto& r) { return r.catchUpS; }, CaughtUp, 1);
    t.Row(
        "first callback after spawn, s", [](const auto& r) { return r.firstCallbackS; }, CaughtUp,
        1);
    t.Row(
        "catch-up, deposits/s", [&](const auto& r) { return dep / r.catchUpS; }, CaughtUp, 0);
    t.Row(
        "catch-up, service/bare loop", [&](const auto& r) { return dep / r.catchUpS / bare; },
        CaughtUp, 2);
    t.Row(
        "live, block seen to callback, p50 ms", [](const auto& r) { return r.liveP50; }, WentLive,
        1);
    t.Row(
        "live, block seen to callback, p99 ms", [](const auto& r) { return r.liveP99; }, WentLive,
        1);
    t.Row(
        "live, send to callback, p50 ms", [](const auto& r) { return r.sendP50; }, WentLive, 1);
    t.Row(
        "live, send to callback, p99 ms", [](const auto& r) { return r.sendP99; }, WentLive, 1);
    t.Row(
        "live, send to block seen (the node), p99 ms", [](const auto& r) { return r.miningP99; },
        WentLive, 1);
    t.Row(
        "live deposits called back",
        [](const auto& r) { return static_cast<double>(r.liveCalledBack); }, Always, 0);
    std::printf("  %-44s %.0f deposits/s over the %d-contract backlog\n", "bare recording loop",
                bare, sizes.front());

    std::printf("\nnode requests per block by method (%ld empty blocks, one every %ld ms):\n",
                phases.blocks, static_cast<long>(phases.blockInterval.count()));
    for (const auto& r : runs) {
      std::printf("  %d contracts:", r.contracts);
      const double blocks = static_cast<double>(std::max(1L, r.blocksMined));
      for (const auto& [m, k] : r.perBlock)
        std::printf(" %s %.1f", m.c_str(), static_cast<double>(k) / blocks);
      std::printf("\n");
    }
    Goals(runs);
    for (const auto& r : runs)
      if (!r.failure.empty()) std::printf("\n%d contracts: %s\n", r.contracts, r.failure.c_str());
    SetFlushAtCommit(TestServer(), 2);  // the test server's own setting (scripts/lib.sh)
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
