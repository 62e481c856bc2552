// The deposit road end to end, on a private anvil node and the test MariaDB server:
//  - a backlog of deposits (native and token) found by the service's trackers, stored and
//    called back to a local receiver, in deposits per second; beside the bare cost of the same
//    work (one prepared SELECT by hash, one INSERT and one loopback POST per deposit) in the
//    same run, and the ratio of the two;
//  - detection latency, from sending a deposit to its callback arriving, for deposits found by
//    the live subscription (p50 and p99).
#include "config/config.hpp"
#include "db/db.hpp"
#include "depositListener/dataModel/dataModel.hpp"
#include "service/callback.hpp"
#include "service/service.hpp"
#include "sql/sql.hpp"
#include "support/benchChain.hpp"
#include "support/cofferProcess.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using benchsupport::Bench;
using benchsupport::Must;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bo = onChainOperator::bankingOperator;
namespace json = boost::json;

constexpr int kDeposits = 2000;  // half native, half token
constexpr int kLatencySamples = 200;
const std::string kCallbackKey = "bench-callback-key";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Standard output goes nowhere while the service logs a line per deposit.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct World {
  Bench chain;
  eth::Address bank, usdt;
  uint64_t from = 0, to = 0;
  std::vector<db::Deposition> rows;  // the backlog as the service must store it
  std::string dir;
  sql::Options server;
  testsupport::CallbackReceiver receiver;

  World() {
    const auto tokenAbi = Must(
        eth::abi::ABI::Parse(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.abi.json")),
        "token abi");
    const auto tokenCode =
        Must(eth::HexDecode(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.bin")),
             "token code");
    const eth::abi::Value symbol = std::string("USDT");
    const std::vector<eth::abi::Value> ctor{symbol, symbol};
    usdt = eth::CreateAddress(chain.sender, chain.nonce);
    chain.Send(std::nullopt, Must(eth::abi::PackDeploy(tokenAbi, tokenCode, ctor), "deploy"),
               5'000'000, 0);
    bank = chain.DeployBanks(1).front()->ContractAddress();
    auto call = [&](const eth::abi::ABI& abi, const eth::Address& target, std::string_view m,
                    std::vector<eth::abi::Value> args, uint64_t value = 0) {
      chain.Send(target, Must(abi.Pack(m, args), "pack"), 300'000, value);
    };
    call(bo::ContractABI(), bank, "setERC20_Contract", {symbol, usdt});
    call(tokenAbi, usdt, "mint", {chain.sender, eth::U256(1'000'000'000)});
    call(tokenAbi, usdt, "approve", {bank, eth::U256(1'000'000'000)});
    chain.Settle();
    from = chain.Height() + 1;
    for (int i = 0; i < kDeposits; ++i) {
      const eth::abi::Value uid = "user-" + std::to_string(i);
      if (i % 2 == 0)
        call(bo::ContractABI(), bank, "depositWithGasToken", {uid}, 1000 + i);
      else
        call(bo::ContractABI(), bank, "depositWithERC20", {uid, symbol, eth::U256(1000 + i)});
      if (i % 200 == 199) chain.Settle();
    }
    chain.Settle();
    to = chain.Height();

    dir = std::filesystem::temp_directory_path() / ("coffer-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    server = sql::Options{.network = "tcp",
                          .address = Env("COFFER_TEST_DB_HOST") + ":" + Env("COFFER_TEST_DB_PORT"),
                          .user = Env("COFFER_TEST_DB_USER"),
                          .password = Env("COFFER_TEST_DB_PASSWORD")};
    LoadSettings(receiver.Url());

    // The rows, from the chain's own logs.
    eth::FilterQuery q;
    q.fromBlock = from;
    q.toBlock = to;
    q.addresses = {bank};
    q.topics = {{bo::DepositEventSignature()}};
    for (const auto& l : Must(chain.eo->EthClient()->FilterLogs(chain.ctx, q), "logs")) {
      auto r = bo::ParseDeposited(l);
      depositListener::dataModel::DepositEvent e;
      depositListener::dataModel::ClassifyCurrency(e, r.ContractAddress);
      e.From = r.From;
      e.UID = r.UID;
      e.To = bank.Hex();
      e.Value = r.Amount->str();
      e.TxHash = r.TxHash;
      rows.push_back(service::DepositRow(e));
    }
    if (rows.size() != static_cast<size_t>(kDeposits))
      throw std::runtime_error("backlog has " + std::to_string(rows.size()) + " deposits");
  }
  ~World() { std::filesystem::remove_all(dir); }

  void LoadSettings(const std::string& callbackUrl) {
    json::object cfg{
        {"callback", {{"key", kCallbackKey}, {"path", callbackUrl}}},
        {"chain",
         {{"chainid", 31337},
          {"gastoken", "ETH"},
          {"usdt_contract_address", usdt.Hex()},
          {"weth_contract_address", "0x0000000000000000000000000000000000000001"}}},
        {"mainwallet",
         {{"address", testsupport::kDevAddresses[0]}, {"privatekey", testsupport::kDevKeys[0]}}},
        {"checkoutwallet",
         {{"address", testsupport::kDevAddresses[1]}, {"privatekey", testsupport::kDevKeys[1]}}},
        {"logger", {{"level", "WARNERROR"}, {"service", dir + "/service.log"}}},
        {"server", {{"mode", "release"}}},
    };
    std::ofstream(dir + "/config.json", std::ios::trunc) << json::serialize(cfg);
    for (const auto& [k, v] : testsupport::TestSalts()) setenv(k.c_str(), v.c_str(), 1);
    config::Init(dir);
    Must(config::LoadConfig(), "settings");
  }

  // A fresh database with the tables made.
  std::shared_ptr<db::DBManager> Database(const std::string& name) {
    auto admin = Must(sql::Pool::Open(server), "server");
    Must(admin->ExecText("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name)), "drop");
    Must(admin->ExecText("CREATE DATABASE " + sql::QuoteIdent(name) + " CHARACTER SET utf8mb4"),
         "create");
    admin->Close();
    return Must(db::New(db::Settings{.network = "tcp",
                                     .path = server.address,
                                     .account = server.user,
                                     .password = server.password,
                                     .schema = name,
                                     .mainWallet = std::string(testsupport::kDevAddresses[0])}),
                "manager");
  }
  sql::Options On(const std::string& name) const {
    auto o = server;
    o.database = name;
    return o;
  }

  // Waits until the receiver has one callback for each of `hashes` beyond `base` callbacks.
  bool AllCalledBack(size_t want, std::chrono::seconds limit) {
    return receiver.WaitFor([&](const auto& got) { return got.size() >= want; }, limit);
  }
};

World* w = nullptr;
double barePerSec = 0;

// The same work without the service: look the hash up, insert the row, post the callback.
void BM_BareRecording(benchmark::State& state) {
  const std::string name = "coffer_bench_bare_" + std::to_string(getpid());
  w->Database(name)->Close();
  auto pool = Must(sql::Pool::Open(w->On(name)), "pool");
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
  const std::string url = w->receiver.Url();
  const size_t base = w->receiver.Got().size();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& r : w->rows) {
      sql::Value key[] = {std::string_view(r.Txhash)};
      auto found = Must(pool->Query("SELECT 1 FROM depositions WHERE Txhash = ? LIMIT 1", key),
                        "select");
      if (!found.empty()) continue;
      const auto now = std::chrono::system_clock::now();
      sql::Value row[] = {now,
                          now,
                          std::string_view(r.FromAddress),
                          std::string_view(r.UserAccount),
                          std::string_view(r.TokenType),
                          std::string_view(r.Value),
                          std::string_view(r.Txhash),
                          std::string_view(r.ContractAddress)};
      Must(pool->Exec("INSERT INTO depositions (created_at,updated_at,FromAddress,UserAccount,"
                      "TokenType,Value,Txhash,ContractAddress) VALUES (?,?,?,?,?,?,?,?)",
                      row),
           "insert");
      const std::string body = service::CallbackBody(r, kCallbackKey);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      if (curl_easy_perform(h) != CURLE_OK) throw std::runtime_error("bare POST failed");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    barePerSec = w->rows.size() / secs;
  }
  curl_easy_cleanup(h);
  pool->Close();
  if (w->receiver.Got().size() - base != w->rows.size()) state.SkipWithError("callbacks missing");
  state.counters["deposits_per_s"] = barePerSec;
}

std::shared_ptr<service::Service> svc;
std::shared_ptr<db::DBManager> svcDb;
util::CancelFunc stopService;
double instantRecordPerSec = 0;

struct RoadRates {
  double recordPerSec = 0;    // rows stored, first to last
  double callbackPerSec = 0;  // callbacks received, first to last (when waited for)
  double firstRowAfter = 0;   // seconds from assembly to the first row
};

// The service assembled from a contract row whose progress stops before the backlog: the block
// road finds every deposit and the consumer stores it; the delivery workers call back. The
// block road waits one interval before its first pass, so each rate is measured from the first
// row (or callback) to the last.
RoadRates RunService(benchmark::State& state, const std::string& name, bool waitCallbacks) {
  svcDb = w->Database(name);
  Must(svcDb->CreateEthEndpoint({.URL = w->chain.anvil.WsUrl(), .Status = "ok", .Alive = true}),
       "endpoint");
  Must(svcDb->CreateContract({.Address = w->bank.Hex(),
                              .ServiceName = "bench",
                              .Status = "ok",
                              .SyncedBlockNumber = db::BigInt(w->from - 1)}),
       "contract");
  auto pool = Must(sql::Pool::Open(w->On(name)), "pool");
  const size_t base = w->receiver.Got().size();
  RoadRates rates;
  QuietStdout quiet;
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  stopService = cancel;
  const auto t0 = Clock::now();
  svc = Must(service::NewService(ctx, svcDb, service::Servemode_Release), "service");
  std::optional<Clock::time_point> firstRow;
  const auto limit = t0 + 300s;
  for (;;) {
    const auto n = Must(pool->First("SELECT COUNT(*) FROM depositions"), "count").Int(0);
    const auto now = Clock::now();
    if (n > 0 && !firstRow) firstRow = now;
    if (n == static_cast<int64_t>(w->rows.size())) {
      rates.recordPerSec = (n - 1) / std::chrono::duration<double>(now - *firstRow).count();
      rates.firstRowAfter = std::chrono::duration<double>(*firstRow - t0).count();
      break;
    }
    if (now > limit) {
      state.SkipWithError("not every deposit was stored");
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (waitCallbacks) {
    if (!w->AllCalledBack(base + w->rows.size(), 300s)) {
      state.SkipWithError("not every deposit was called back");
    } else {
      const auto got = w->receiver.Got();
      rates.callbackPerSec = (w->rows.size() - 1) /
                             std::chrono::duration<double>(got.back().at - got[base].at).count();
    }
  }
  pool->Close();
  return rates;
}

void StopService() {
  if (!svc) return;
  stopService();
  svc.reset();
  svcDb->Close();
}

void BM_ServiceRecording(benchmark::State& state) {
  RoadRates r;
  for (auto _ : state) {
    r = RunService(state, "coffer_bench_svc_" + std::to_string(getpid()), true);
    state.SetIterationTime(w->rows.size() / r.recordPerSec);
  }
  instantRecordPerSec = r.recordPerSec;
  state.counters["stored_per_s"] = r.recordPerSec;
  state.counters["called_back_per_s"] = r.callbackPerSec;
  state.counters["first_row_after_s"] = r.firstRowAfter;
  if (barePerSec > 0) state.counters["bare_over_service"] = barePerSec / r.callbackPerSec;
}

// The same backlog while the application server takes a second over every callback: recording
// goes on at its own pace.
void BM_ServiceRecordingSlowApplication(benchmark::State& state) {
  StopService();
  testsupport::CallbackReceiver slow;
  slow.SetDelay(1s);
  w->LoadSettings(slow.Url());
  RoadRates r;
  for (auto _ : state) {
    r = RunService(state, "coffer_bench_slow_" + std::to_string(getpid()), false);
    state.SetIterationTime(w->rows.size() / r.recordPerSec);
  }
  state.counters["stored_per_s"] = r.recordPerSec;
  if (instantRecordPerSec > 0)
    state.counters["slow_over_instant"] = r.recordPerSec / instantRecordPerSec;
  StopService();
  w->LoadSettings(w->receiver.Url());
}

// Deposits sent one at a time to the running service; each found by the subscription.
void BM_DetectionLatency(benchmark::State& state) {
  std::vector<double> ms;
  RunService(state, "coffer_bench_live_" + std::to_string(getpid()), true);
  for (auto _ : state) {
    QuietStdout quiet;
    for (int i = 0; i < kLatencySamples; ++i) {
      const size_t before = w->receiver.Got().size();
      const eth::abi::Value uid = "live-" + std::to_string(i);
      const auto t0 = Clock::now();
      w->chain.Send(w->bank, Must(bo::ContractABI().Pack("depositWithGasToken", std::span(&uid, 1)), "pack"),
                    300'000, 1);
      if (!w->AllCalledBack(before + 1, 10s)) {
        state.SkipWithError("a live deposit was not called back");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(w->receiver.Got()[before].at - t0)
                       .count());
    }
    state.SetIterationTime(1);
  }
  StopService();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(ms.size());
}

BENCHMARK(BM_BareRecording)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceRecording)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceRecordingSlowApplication)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectionLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (Env("COFFER_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "recording bench: set COFFER_TEST_DB_* (scripts/test starts a server)\n");
    return 1;
  }
  try {
    World world;  // the node lives as long as this thread
    w = &world;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    w = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recording bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
