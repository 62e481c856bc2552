// The deposit road's database side as an active instance runs it (the lease taken and its
// writes fenced by its term; a batch of deposits recorded in one transaction, then the
// contract's progress saved), on a three-node Galera cluster against a single server, in the
// same run: the cluster is started here (tests/db/galera_cluster.sh), the single server is the
// one named by COFFER_TEST_DB_*. The single server also runs unfenced, for the fence's own cost.
#include "db/db.hpp"
#include "sql/sql.hpp"
#include "support/benchRun.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using benchsupport::Options;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-cluster-pw";
constexpr const char* kContract = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
constexpr const char* kMainWallet = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

// A cluster in a throw-away directory for the life of the object.
class Cluster {
 public:
  Cluster() {
    char tmpl[] = "/tmp/coffer-galera-bench.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (!Run("start " + dir_ + " " + kPassword)) throw std::runtime_error("cluster did not start");
    std::ifstream in(dir_ + "/addresses");
    std::getline(in, addresses_);
  }
  ~Cluster() {
    Run("stop " + dir_);
    std::filesystem::remove_all(dir_);
  }
  sql::Options Server() const {
    return sql::Options{
        .network = "tcp", .address = addresses_, .user = "coffer", .password = kPassword};
  }

 private:
  static bool Run(const std::string& args) {
    return std::system((std::string(GALERA_CLUSTER_SCRIPT) + " " + args).c_str()) == 0;
  }
  std::string dir_;
  std::string addresses_;
};

db::Deposition NthDeposit(long n) {
  char hash[67];
  std::snprintf(hash, sizeof hash, "0x%064lx", n);
  return db::Deposition{.FromAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                        .UserAccount = "user-1234",
                        .TokenType = "ETH",
                        .Value = "1000000000000000000",
                        .Txhash = hash,
                        .ContractAddress = kContract,
                        .BlockNumber = n,
                        .BlockHash = hash,
                        .LogIndex = 0};
}

// Deposits per second through a fresh database on server.
double RecordRate(const sql::Options& server, const std::string& name, bool fenced, long deposits,
                  long batch) {
  auto settings = benchsupport::FreshDatabase(server, name, kMainWallet);
  auto m = db::New(settings);
  if (!m) throw std::runtime_error("open: " + m.error().Text());
  auto& dbm = **m;
  if (auto e = dbm.CreateContract({.Address = kContract,
                                   .ServiceName = "bench",
                                   .Status = "ok",
                                   .SyncedBlockNumber = db::BigInt(0)}))
    throw std::runtime_error("contract: " + e.Text());
  if (fenced) {
    auto seen = dbm.ReadLease();
    if (!seen) throw std::runtime_error("lease: " + seen.error().Text());
    if (!dbm.TakeLease(*seen, "bench").value_or(false)) throw std::runtime_error("lease not taken");
    dbm.Fence(seen->Term + 1);
  }
  const auto start = Clock::now();
  for (long n = 0; n < deposits;) {
    std::vector<db::Deposition> rows;
    for (long i = 0; i < batch && n < deposits; ++i) rows.push_back(NthDeposit(++n));
    if (auto r = dbm.RecordDeposits(rows); !r)
      throw std::runtime_error("record: " + r.error().Text());
    if (auto e = dbm.UpdateServingContractBlockNum(kContract, db::BigInt(n)))
      throw std::runtime_error("progress: " + e.Text());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dbm.Close();
  benchsupport::DropDatabase(server, name);
  return static_cast<double>(deposits) / seconds;
}

}  // namespace

int main(int argc, char** argv) try {
  Options o(argc, argv, {{"deposits", "2000"}, {"batch", "20"}, {"runs", "3"}});
  const long deposits = o.Int("deposits"), batch = o.Int("batch"), runs = o.Int("runs");
  const sql::Options single = benchsupport::TestServer();
  // As the cluster's nodes run: the log written at every commit, flushed once a second.
  benchsupport::SetFlushAtCommit(single, 2);
  std::printf("cluster_bench%s\nstarting a three-node Galera cluster...\n", o.Summary().c_str());
  std::fflush(stdout);
  Cluster cluster;
  std::vector<double> onSingle, onSingleUnfenced, onCluster;
  for (long r = 0; r < runs; ++r) {
    const std::string name = "coffer_cluster_bench_" + std::to_string(r);
    onSingle.push_back(RecordRate(single, name, true, deposits, batch));
    onSingleUnfenced.push_back(RecordRate(single, name + "_u", false, deposits, batch));
    onCluster.push_back(RecordRate(cluster.Server(), name, true, deposits, batch));
  }
  std::printf("%s\n", benchsupport::FlushLabel(2).c_str());
  std::printf("deposits/s, median (min..max) of %ld runs of %ld deposits in batches of %ld:\n",
              runs, deposits, batch);
  std::printf("  single server, unfenced       %s\n",
              benchsupport::Spread(onSingleUnfenced).c_str());
  std::printf("  single server, fenced (base)  %s\n", benchsupport::Spread(onSingle).c_str());
  std::printf("  Galera cluster of 3, fenced   %s\n", benchsupport::Spread(onCluster).c_str());
  std::printf(
      "ratio cluster/single: %s; fenced/unfenced on the single server: %s\n",
      benchsupport::Ratio(benchsupport::Median(onCluster), benchsupport::Median(onSingle)).c_str(),
      benchsupport::Ratio(benchsupport::Median(onSingle), benchsupport::Median(onSingleUnfenced))
          .c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "cluster_bench: %s\n", e.what());
  return 1;
}
