// The deposit road end to end: the coffer binary against a private anvil node and the test
// MariaDB server, beside the same work done bare, in interleaved runs (bare, service, bare, ...).
//  - Backlog: deposits made before the service starts. The service's rates run from its
//    process spawn (start-up and the tracker's first pass included) to the last row stored and
//    the last callback received; the bare side's from its own start. Per deposit, the time from
//    that start to its callback (p50, p99).
//  - Live: deposits sent at a steady pace while the service runs; latency from the moment the
//    bench sees the deposit's receipt (its inclusion) to the callback's arrival. The bare side's
//    figure is the floor of the same stream: from the deposit's slot to its callback, detection
//    left out.
// Both database settings are measured: the log flushed at every commit (production) and the
// relaxed one, labelled as such.
#include "support/bareRecording.hpp"
#include "support/serviceRun.hpp"

#include <cstdio>
#include <set>
#include <unordered_map>

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bo = onChainOperator::bankingOperator;

// Trailing line ends are cut so that the hex text of a .bin file ends at its last digit before it
// is decoded.
std::string ReadFile(const std::string& path) {
  std::string t = testsupport::ReadWhole(path);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

struct World {
  // A block must have room for the gas limits of all its transactions: 200 deposits at 300,000
  // each need 60,000,000.
  Bench chain{{"--gas-limit", "1000000000"}};
  // The backlog goes to bank and the live deposits to liveBank, so live traffic never adds to the
  // backlog that the next run has to catch up.
  eth::Address bank, liveBank, usdt;
  uint64_t from = 0, to = 0;
  std::vector<db::Deposition> rows;  // the backlog as the service stores it
  eth::abi::ABI tokenAbi;

  World(int deposits, int perBlock) {
    tokenAbi = Must(eth::abi::ABI::Parse(ReadFile(std::string(COFFER_SOURCE_DIR) +
                                                  "/contracts/out/TestToken.abi.json")),
                    "token abi");
    const auto tokenCode = Must(
        eth::HexDecode(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.bin")),
        "token code");
    const eth::abi::Value symbol = std::string("USDT");
    const std::vector<eth::abi::Value> ctor{symbol, symbol};
    usdt = eth::CreateAddress(chain.sender, chain.nonce);
    chain.Send(std::nullopt, Must(eth::abi::PackDeploy(tokenAbi, tokenCode, ctor), "deploy"),
               5'000'000, 0);
    auto banks = chain.DeployBanks(2);
    bank = banks[0]->ContractAddress();
    liveBank = banks[1]->ContractAddress();
    Call(bo::ContractABI(), bank, "setERC20_Contract", {symbol, usdt});
    Call(tokenAbi, usdt, "mint", {chain.sender, eth::U256(1'000'000'000'000)});
    Call(tokenAbi, usdt, "approve", {bank, eth::U256(1'000'000'000'000)});
    chain.Settle();
    from = chain.Height() + 1;
    chain.SendInBlocks(deposits, perBlock, [&](int i) {
      const eth::abi::Value uid = "user-" + std::to_string(i);
      if (i % 2 == 0)
        Call(bo::ContractABI(), bank, "depositWithGasToken", {uid},
             1000 + static_cast<uint64_t>(i));
      else
        Call(bo::ContractABI(), bank, "depositWithERC20", {uid, symbol, eth::U256(1000 + i)});
    });
    to = chain.Height();
    rows = DepositRows(chain, {bank}, from, to, usdt);
    if (rows.size() != static_cast<size_t>(deposits))
      throw std::runtime_error("backlog has " + std::to_string(rows.size()) + " deposits");
  }

  // Packs and sends one contract call with a fixed gas limit of 300,000, which covers set-up calls
  // and deposits alike; value is the native amount sent along.
  void Call(const eth::abi::ABI& abi, const eth::Address& target, std::string_view m,
            std::vector<eth::abi::Value> args, uint64_t value = 0) {
    chain.Send(target, Must(abi.Pack(m, args), "pack"), 300'000, value);
  }
};

// Each vector gains one entry per run, and Print reduces them to a median and range. The bare side
// leaves firstCallbackS empty, as it has no process to start.
struct Figures {
  std::vector<double> storedPerSec, calledBackPerSec, afterFirstPerSec, backlogP50, backlogP99,
      liveP50, liveP99, firstCallbackS;
};

// Runs either side against the same World. The receiver also lives across runs and its list of
// callbacks keeps growing, so a run must note the count at its start and look only at what came
// after.
struct Runner {
  World& w;
  sql::Options server;
  long workers, live;
  std::chrono::milliseconds liveInterval;
  testsupport::CallbackReceiver receiver;
  int serial = 0;

  Runner(World& world, sql::Options s, long workers_, long live_, std::chrono::milliseconds pace)
      : w(world), server(std::move(s)), workers(workers_), live(live_), liveInterval(pace) {}

  // The serial makes each name unique within the process: the first round uses bare_<pid>_1,
  // barelive_<pid>_2 and svc_<pid>_3 after the common prefix.
  std::string NewName(const std::string& side) {
    return "coffer_bench_" + side + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  void Bare(Figures& f) {
    const std::string name = NewName("bare");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    // Opened and closed just to have the tables in place; BareRecord then works on the database
    // directly.
    Must(db::New(settings), "tables")->Close();
    auto run =
        BareRecord(On(server, name), w.rows, receiver, kCallbackKey, static_cast<size_t>(workers));
    const auto rows = static_cast<double>(w.rows.size());
    f.storedPerSec.push_back(rows / run.storedSeconds);
    f.calledBackPerSec.push_back(rows / run.calledBackSeconds);
    // Leaves out the wait for the first callback. With 2000 rows, the first after 50 ms and the
    // last after 2.05 s, this is 1999 / 2.0, about 1000 per second.
    f.afterFirstPerSec.push_back((rows - 1) /
                                 (run.calledBackSeconds - Min(run.latencyMs) / 1000.0));
    f.backlogP50.push_back(Percentile(run.latencyMs, 50));
    f.backlogP99.push_back(Percentile(run.latencyMs, 99));
    DropDatabase(server, name);
    // The floor of the live stream: the first rows again, at the live pace, in a fresh table.
    const std::string liveName = NewName("barelive");
    auto liveSettings = FreshDatabase(server, liveName, std::string(testsupport::kDevAddresses[0]));
    Must(db::New(liveSettings), "tables")->Close();
    // Takes at most as many rows as the backlog has, so a live count above the deposit count
    // shortens the bare stream instead of reading past the end.
    std::vector<db::Deposition> stream(
        w.rows.begin(), w.rows.begin() + std::min<long>(live, static_cast<long>(w.rows.size())));
    auto paced = BareRecord(On(server, liveName), stream, receiver, kCallbackKey,
                            static_cast<size_t>(workers), liveInterval);
    f.liveP50.push_back(Percentile(paced.latencyMs, 50));
    f.liveP99.push_back(Percentile(paced.latencyMs, 99));
    DropDatabase(server, liveName);
  }

  // Measures the backlog first and the live stream second, on one service process. The order
  // matters: the live part counts callbacks from where the backlog's ended.
  void Service(Figures& f) {
    const std::string name = NewName("svc");
    auto settings = FreshDatabase(server, name, std::string(testsupport::kDevAddresses[0]));
    // The number is the last block taken as already synced, so from - 1 makes the backlog's first
    // block the next to read. The live bank starts at the current height, which keeps earlier
    // runs' live deposits out of this one.
    SeedContracts(settings, w.chain.anvil.WsUrl(),
                  {{w.bank, w.from - 1}, {w.liveBank, w.chain.Height()}});
    testsupport::CofferProcess p(COFFER_BINARY);
    p.WriteConfig(CofferConfig({.callbackUrl = receiver.Url(),
                                .usdt = w.usdt,
                                .database = settings,
                                .deliveryWorkers = workers}));
    // Read before the service starts, so that every callback it makes falls at or after this
    // index.
    const size_t base = CallbackCount(receiver);
    const size_t n = w.rows.size();
    const auto t0 = Clock::now();
    p.Start();
    auto counter = Must(sql::Pool::Open(On(server, name)), "pool");
    std::optional<Clock::time_point> stored;
    const auto limit = t0 + 600s;
    // Ends once all rows are stored and all callbacks have arrived. The stored time is only as
    // fine as the 20 ms poll, while callback times are stamped by the receiver and do not depend
    // on it.
    while (!stored || CallbackCount(receiver) < base + n) {
      if (!stored && CountRows(*counter) >= static_cast<int64_t>(n)) stored = Clock::now();
      // A service that has exited can never finish the backlog, so the run fails at once with its
      // output instead of waiting out the 600 s.
      if (Clock::now() > limit || !p.Running() || p.Wait(0ms) >= 0)
        throw std::runtime_error("service did not record the backlog; stdout:\n" +
                                 p.Stdout().substr(0, 4000) + "\nstderr:\n" + p.Stderr());
      std::this_thread::sleep_for(20ms);
    }
    auto got = receiver.Got();
    std::vector<double> ms;
    // The earliest and latest arrivals are searched for, so the result does not rest on the list
    // being in time order.
    Clock::time_point first = got[base].at, last = t0;
    for (size_t i = base; i < base + n; ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(got[i].at - t0).count());
      last = std::max(last, got[i].at);
      first = std::min(first, got[i].at);
    }
    const auto count = static_cast<double>(n);
    f.storedPerSec.push_back(count / std::chrono::duration<double>(*stored - t0).count());
    f.calledBackPerSec.push_back(count / std::chrono::duration<double>(last - t0).count());
    // Between the first and the last of n callbacks lie n - 1 further ones, the same reckoning as
    // on the bare side.
    f.afterFirstPerSec.push_back((count - 1) / std::chrono::duration<double>(last - first).count());
    f.backlogP50.push_back(Percentile(ms, 50));
    f.backlogP99.push_back(Percentile(ms, 99));
    f.firstCallbackS.push_back(std::chrono::duration<double>(first - t0).count());

    // Live: one deposit per interval; its inclusion is when the bench first sees the receipt.
    std::unordered_map<std::string, Clock::time_point> included;
    const size_t liveBase = CallbackCount(receiver);
    const auto start = Clock::now();
    for (long i = 0; i < live; ++i) {
      // Waits for an absolute slot, so one slow deposit does not push back the whole schedule. At
      // 50 ms, deposit 99 is due 4.95 s after the start; a slot already past is used at once.
      std::this_thread::sleep_until(start + liveInterval * i);
      const eth::abi::Value uid = "live-" + std::to_string(serial) + "-" + std::to_string(i);
      eth::LegacyTx tx{
          .nonce = w.chain.nonce++,
          .gasPrice = w.chain.gasPrice,
          .gas = 300'000,
          .to = w.liveBank,
          .value = eth::U256(1),
          .data = Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&uid, 1)), "pack")};
      auto signed_ = Must(eth::SignLegacyTx(tx, w.chain.chainId, w.chain.key), "sign");
      Must(w.chain.eo->EthClient()->SendTransaction(w.chain.ctx, signed_), "send");
      const eth::Hash hash = signed_.TxHash();
      // Looks for the receipt about every millisecond, which bounds how late inclusion is noticed.
      // Giving up after some 5000 tries means at least five seconds.
      for (int k = 0;; ++k) {
        if (w.chain.eo->EthClient()->TransactionReceipt(w.chain.ctx, hash)) break;
        if (k > 5000) throw std::runtime_error("live deposit not mined");
        std::this_thread::sleep_for(1ms);
      }
      included[hash.Hex()] = Clock::now();
    }
    if (!receiver.WaitFor(
            [&](const auto& g) { return g.size() >= liveBase + static_cast<size_t>(live); }, 60s))
      throw std::runtime_error("live deposits not called back");
    got = receiver.Got();
    std::vector<double> liveMs;
    // The order id in a callback's body is compared with the recorded hashes, so latency is paired
    // by deposit and not by arrival order. A callback that matches no live deposit is left out.
    for (size_t i = liveBase; i < got.size(); ++i) {
      auto it = included.find(OrderIdOfCallback(got[i].body));
      if (it != included.end())
        liveMs.push_back(std::chrono::duration<double, std::milli>(got[i].at - it->second).count());
    }
    f.liveP50.push_back(Percentile(liveMs, 50));
    f.liveP99.push_back(Percentile(liveMs, 99));
    counter->Close();
    // Asks the service to stop and kills it if it has not ended within 20 s; the database is
    // dropped only afterwards, when it is no longer in use.
    p.Interrupt();
    if (p.Wait(20s) < 0) p.Kill();
    DropDatabase(server, name);
  }
};

// The ratio is service over bare: medians of 500 and 1000 give one half. For rates a higher ratio
// favours the service, for latencies a lower one does.
void Print(const char* figure, const std::vector<double>& bare, const std::vector<double>& svc,
           int precision = 1) {
  std::printf("  %-44s %-30s %-30s %s\n", figure, Spread(bare, precision).c_str(),
              Spread(svc, precision).c_str(), Ratio(Median(svc), Median(bare)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt(argc, argv,
                {{"runs", "3"},
                 {"deposits", "2000"},
                 {"per-block", "200"},
                 {"workers", "8"},
                 {"live", "100"},
                 {"live-interval-ms", "50"},
                 {"flush", "1,2"}});
    const sql::Options server = TestServer();
    net::SetMode(net::Mode::Release);  // the callback server's start-up lines stay out of the table
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // One backlog serves every run and both sides, so they are compared on identical deposits.
    World world(static_cast<int>(opt.Int("deposits")), static_cast<int>(opt.Int("per-block")));
    Runner runner(world, server, opt.Int("workers"), opt.Int("live"),
                  std::chrono::milliseconds(opt.Int("live-interval-ms")));
    std::printf("recording bench:%s\n", opt.Summary().c_str());
    std::printf(
        "backlog: %zu deposits (half native, half token) in blocks %lu..%lu; "
        "%ld delivery workers on both sides\n",
        world.rows.size(), static_cast<unsigned long>(world.from),
        static_cast<unsigned long>(world.to), runner.workers);
    std::fflush(stdout);
    std::stringstream flushes(opt.Text("flush"));
    // Each comma-separated setting gets its own full set of runs and its own table. An item that
    // is not a number makes stoi throw, which ends the bench through the handler below.
    for (std::string item; std::getline(flushes, item, ',');) {
      const int flush = std::stoi(item);
      SetFlushAtCommit(server, flush);
      // Fresh for each flush setting, so medians never mix the two.
      Figures bare, svc;
      for (long r = 0; r < opt.Int("runs"); ++r) {
        // Alternating the sides within a round spreads a slow spell of the machine over both.
        runner.Bare(bare);
        runner.Service(svc);
        std::fprintf(stderr, "  run %ld: bare %.0f/s, service %.0f/s called back\n", r + 1,
                     bare.calledBackPerSec.back(), svc.calledBackPerSec.back());
      }
      std::printf("\n== %s; %ld interleaved runs, median (min..max) ==\n",
                  FlushLabel(flush).c_str(), opt.Int("runs"));
      std::printf("  %-44s %-30s %-30s %s\n", "figure", "bare", "service", "service/bare");
      Print("backlog stored, deposits/s", bare.storedPerSec, svc.storedPerSec);
      Print("backlog called back, deposits/s", bare.calledBackPerSec, svc.calledBackPerSec);
      Print("backlog called back after the first, dep./s", bare.afterFirstPerSec,
            svc.afterFirstPerSec);
      Print("backlog callback after start, p50 ms", bare.backlogP50, svc.backlogP50);
      Print("backlog callback after start, p99 ms", bare.backlogP99, svc.backlogP99);
      Print("live inclusion to callback, p50 ms", bare.liveP50, svc.liveP50);
      Print("live inclusion to callback, p99 ms", bare.liveP99, svc.liveP99);
      std::printf("  %-44s %-30s %-30s\n", "service: first callback after spawn, s", "-",
                  Spread(svc.firstCallbackS, 2).c_str());
      std::fflush(stdout);
    }
    SetFlushAtCommit(server, 2);  // the test server's own setting (scripts/lib.sh)
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recording bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
