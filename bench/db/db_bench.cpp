// The deposit path through DBManager (CheckDepositRecord, then CreateDepositRecord for a new
// hash) against a baseline of the same two statements issued back to back through the bare
// MariaDB C API, in the same run, on the server named by COFFER_TEST_DB_*; and a catch-up of
// deposits recorded one by one against the same in batches (catch_up_2000/*: run it on a server
// that flushes its log at every commit, innodb_flush_log_at_trx_commit=1).
#include "db/db.hpp"
#include "sql/sql.hpp"

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Treats a variable set to the empty string like an unset one, so callers need only a null test.
// The pointer belongs to the environment and is not to be freed.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Both globals are filled by main before a benchmark runs. Baseline opens its own connection to
// the database named here, so the two sides write to the same table.
std::string gDatabase;
std::shared_ptr<db::DBManager> gManager;
// Shared by all four benchmarks and never reset, so no hash repeats across repetitions or
// interleaved runs. A repeated hash would be found by the lookup, and the insert would drop out of
// the measured cost. It is a plain long because the benchmarks run on one thread.
long gCounter = 0;

constexpr const char* kCheck =
    "SELECT `id` FROM `depositions` WHERE `Txhash` = ? AND `deleted_at` IS NULL ORDER BY `id` "
    "LIMIT 1";
// The eight placeholders are bound by position: the order here must match the array p in Baseline.
constexpr const char* kInsert =
    "INSERT INTO `depositions` (`created_at`,`updated_at`,`FromAddress`,`UserAccount`,`TokenType`,"
    "`Value`,`Txhash`,`ContractAddress`) VALUES (?,?,?,?,?,?,?,?)";

db::Deposition NextDeposit() {
  char hash[67];
  // "0x", 64 hex digits and the terminating zero fill the 67 bytes exactly. The counter goes up
  // first, so the first hash ends in 1 and the 255th in ff, padded with zeros on the left.
  std::snprintf(hash, sizeof hash, "0x%064lx", ++gCounter);
  return db::Deposition{.FromAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                        .UserAccount = "user-1234",
                        .TokenType = "USDT",
                        .Value = "1000000000000000000",
                        .Txhash = hash,
                        .ContractAddress = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"};
}

MYSQL_TIME LocalNow() {
  using namespace std::chrono;
  // The clock is read once and then split, so the milliseconds belong to the same second as the
  // calendar fields.
  auto now = floor<milliseconds>(system_clock::now());
  auto secs = floor<seconds>(now);
  time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  MYSQL_TIME m{};
  // localtime_r's fields are never negative.
  m.year = static_cast<unsigned>(tm.tm_year + 1900);
  // tm_mon counts from 0, so January becomes 1.
  m.month = static_cast<unsigned>(tm.tm_mon + 1);
  m.day = static_cast<unsigned>(tm.tm_mday);
  m.hour = static_cast<unsigned>(tm.tm_hour);
  m.minute = static_cast<unsigned>(tm.tm_min);
  m.second = static_cast<unsigned>(tm.tm_sec);
  // second_part is in microseconds: a remainder of 345 ms is stored as 345000.
  m.second_part = static_cast<unsigned long>((now - secs).count() * 1000);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// The bind borrows the string's memory, so the string must outlive the statement's execution; a
// temporary must not be passed. The const_cast is there because the field is a plain pointer,
// though a parameter's buffer is only read.
MYSQL_BIND Text(const std::string& s) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  return b;
}

// Connecting and preparing happen before the timed loop, so an iteration pays only for building
// the deposit, the lookup and the insert.
void Baseline(benchmark::State& state) {
  MYSQL* my = mysql_init(nullptr);
  // Without this the client library would take the Unix socket for the host "localhost" and the
  // port would be ignored.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(my, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(my, Env("COFFER_TEST_DB_HOST"), Env("COFFER_TEST_DB_USER"),
                          Env("COFFER_TEST_DB_PASSWORD"), gDatabase.c_str(),
                          static_cast<unsigned>(std::atoi(Env("COFFER_TEST_DB_PORT"))), nullptr,
                          0)) {
    state.SkipWithError(mysql_error(my));
    mysql_close(my);
    return;
  }
  MYSQL_STMT* check = mysql_stmt_init(my);
  MYSQL_STMT* insert = mysql_stmt_init(my);
  if (mysql_stmt_prepare(check, kCheck, std::strlen(kCheck)) ||
      mysql_stmt_prepare(insert, kInsert, std::strlen(kInsert))) {
    state.SkipWithError("prepare failed");
    return;
  }
  uint64_t id = 0;
  MYSQL_BIND out{};
  out.buffer_type = MYSQL_TYPE_LONGLONG;
  out.buffer = &id;
  out.is_unsigned = true;
  for (auto _ : state) {
    db::Deposition d = NextDeposit();
    MYSQL_BIND key = Text(d.Txhash);
    mysql_stmt_bind_param(check, &key);
    if (mysql_stmt_execute(check)) state.SkipWithError(mysql_stmt_error(check));
    mysql_stmt_bind_result(check, &out);
    int rows = 0;
    while (mysql_stmt_fetch(check) == 0) ++rows;
    // Releases the lookup's result before the same connection is used for the insert.
    mysql_stmt_free_result(check);
    if (rows == 0) {
      MYSQL_TIME now = LocalNow();
      // The first two slots, created_at and updated_at, start empty and are filled by the loop
      // below. The rest point into d, which lives until the iteration ends.
      MYSQL_BIND p[8] = {{},
                         {},
                         Text(d.FromAddress),
                         Text(d.UserAccount),
                         Text(d.TokenType),
                         Text(d.Value),
                         Text(d.Txhash),
                         Text(d.ContractAddress)};
      // Both time columns point at the same value, so a new row's creation and update times are
      // equal.
      for (int i = 0; i < 2; ++i) {
        p[i].buffer_type = MYSQL_TYPE_DATETIME;
        p[i].buffer = &now;
      }
      mysql_stmt_bind_param(insert, p);
      if (mysql_stmt_execute(insert)) state.SkipWithError(mysql_stmt_error(insert));
    }
  }
  mysql_stmt_close(check);
  mysql_stmt_close(insert);
  mysql_close(my);
}

void Manager(benchmark::State& state) {
  for (auto _ : state) {
    db::Deposition d = NextDeposit();
    auto already = gManager->CheckDepositRecord(d.Txhash);
    if (!already) state.SkipWithError(already.error().Text().c_str());
    if (!*already)
      if (auto err = gManager->CreateDepositRecord(d)) state.SkipWithError(err.Text().c_str());
  }
}

// A catch-up of 2,000 new deposits: each recorded on its own (RecordDeposit, autocommit: one
// flush of the server's log per deposit) against batches of at most 256, as the service's
// consumer records the deposits ready in its queue (RecordDeposits: one transaction each).
constexpr int kCatchUp = 2000;
// 2,000 deposits make seven full batches (1,792) and a last one of 208: eight transactions against
// 2,000 separate commits.
constexpr size_t kCatchUpBatch = 256;

// The catch-up rows carry a log index; the baseline's insert has no such column.
db::Deposition NextLoggedDeposit() {
  db::Deposition d = NextDeposit();
  d.LogIndex = 0;
  return d;
}

void CatchUpOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCatchUp; ++i) {
      auto recorded = gManager->RecordDeposit(NextLoggedDeposit());
      if (!recorded) return state.SkipWithError(recorded.error().Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCatchUp);
}

void CatchUpBatched(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<db::Deposition> batch;
    for (int i = 0; i < kCatchUp; ++i) {
      batch.push_back(NextLoggedDeposit());
      // Goes on collecting until the batch is full or the last deposit is in: the first write
      // comes at i = 255, the last at i = 1999 with the 208 left over.
      if (batch.size() < kCatchUpBatch && i + 1 < kCatchUp) continue;
      auto recorded = gManager->RecordDeposits(batch);
      if (!recorded) return state.SkipWithError(recorded.error().Text().c_str());
      batch.clear();
    }
  }
  // Counts deposits, not iterations, so the report shows deposits per second.
  state.SetItemsProcessed(state.iterations() * kCatchUp);
}

// One iteration is already 2,000 deposits, so the count is fixed at one and the median comes from
// the three repetitions.
BENCHMARK(CatchUpOneByOne)
    ->Name("catch_up_2000/one_by_one")
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CatchUpBatched)
    ->Name("catch_up_2000/batched")
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Real time is used because much of the cost is waiting for the server, which this process's CPU
// time would miss. main looks the medians up by these names, so a rename must be made there too.
BENCHMARK(Baseline)->Name("deposit/bare_c_api")->MinTime(1)->Repetitions(6)->UseRealTime();
BENCHMARK(Manager)->Name("deposit/DBManager")->MinTime(1)->Repetitions(6)->UseRealTime();

// Keeps the medians so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare benchmark name, without the suffixes the library adds for settings such as
  // repetitions. Values are in each benchmark's own time unit, so only benchmarks with the same
  // unit may be divided by each other.
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Alternate the two benchmarks' repetitions so a busy machine weighs on both alike.
  std::vector<char*> args(argv, argv + argc);
  // args keeps a pointer into this string, so it must live as long as args is used. It goes right
  // after the program name, so the same flag given on the command line is parsed later and wins.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Missing settings count as a skip, hence exit status 0. The password is not required and
  // defaults to empty below.
  if (!Env("COFFER_TEST_DB_HOST") || !Env("COFFER_TEST_DB_PORT") || !Env("COFFER_TEST_DB_USER")) {
    std::cerr << "db_bench: COFFER_TEST_DB_* not set; skipped\n";
    return 0;
  }
  std::string address = std::string(Env("COFFER_TEST_DB_HOST")) + ":" + Env("COFFER_TEST_DB_PORT");
  // No schema is named, because the database is created through this pool.
  sql::Options admin{
      .network = "tcp",
      .address = address,
      .user = Env("COFFER_TEST_DB_USER"),
      .password = Env("COFFER_TEST_DB_PASSWORD") ? Env("COFFER_TEST_DB_PASSWORD") : ""};
  auto pool = sql::Pool::Open(admin);
  if (!pool) {
    std::cerr << "db_bench: " << pool.error().Text() << "\n";
    return 1;
  }
  // The process id keeps runs at the same time on one machine in separate databases.
  gDatabase = "coffer_bench_" + std::to_string(getpid());
  if (auto err = (*pool)->ExecText("CREATE DATABASE " + sql::QuoteIdent(gDatabase))) {
    std::cerr << "db_bench: " << err.Text() << "\n";
    return 1;
  }
  auto m = db::New(db::Settings{.network = "tcp",
                                .path = address,
                                .account = admin.user,
                                .password = admin.password,
                                .schema = gDatabase});
  if (!m) {
    std::cerr << "db_bench: " << m.error().Text() << "\n";
    if (auto e = (*pool)->ExecText("DROP DATABASE " + sql::QuoteIdent(gDatabase)))
      std::cerr << "db_bench: drop " << gDatabase << ": " << e.Text() << "\n";
    return 1;
  }
  gManager = *m;

  // The manager reports every lookup that finds nothing on standard output, as it does in
  // service; that write is part of its cost, but the lines go to /dev/null here and the
  // results to standard error.
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  RatioReporter reporter;
  // The console reporter writes to standard output by default, which by now leads to /dev/null.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The manager is closed before its database is dropped; the drop goes through the admin pool.
  gManager->Close();
  gManager.reset();
  if (auto e = (*pool)->ExecText("DROP DATABASE " + sql::QuoteIdent(gDatabase)))
    std::cerr << "db_bench: drop " << gDatabase << ": " << e.Text() << "\n";
  // A benchmark left out by a filter has no median, so its ratio is not printed.
  auto base = reporter.medians.find("deposit/bare_c_api");
  auto mgr = reporter.medians.find("deposit/DBManager");
  if (base != reporter.medians.end() && mgr != reporter.medians.end() && base->second > 0)
    std::cerr << "ratio DBManager / bare C API (median real time): " << mgr->second / base->second
              << "\n";
  auto single = reporter.medians.find("catch_up_2000/one_by_one");
  auto batched = reporter.medians.find("catch_up_2000/batched");
  // Here the slower side is on top: 8,000 ms one by one over 400 ms batched prints 20, and higher
  // is better. In the ratio above, higher means more overhead.
  if (single != reporter.medians.end() && batched != reporter.medians.end() && batched->second > 0)
    std::cerr << "catch-up speed-up, batched over one by one (median real time): "
              << single->second / batched->second << "\n";
  benchmark::Shutdown();
  return 0;
}
