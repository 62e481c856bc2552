// The database layer on a three-node MariaDB Galera cluster (galera_cluster.sh), started once for
// this binary: the schema migrates, what one node stores another reads, a certification conflict
// between two nodes is run again until both writes are stored once, and a list of addresses
// carries on at the next node when one is killed. The kill comes last: it leaves two nodes.
#include "db/db.hpp"
#include "sql/cluster.hpp"
#include "sql/sql.hpp"
#include "support/anvil.hpp"
#include "support/galeraCluster.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef GALERA_CLUSTER_SCRIPT
#error "GALERA_CLUSTER_SCRIPT must name tests/db/galera_cluster.sh"
#endif

namespace {

constexpr const char* kPassword = "cluster-db-pw";

testsupport::GaleraCluster* cluster = nullptr;

#define REQUIRE_CLUSTER()                                                              \
  do {                                                                                 \
    if (!cluster->Up()) GTEST_SKIP() << "no Galera cluster (galera-4 not installed?)"; \
  } while (0)

sql::Options On(const std::string& address, std::string schema = {}) {
  return sql::Options{.network = "tcp",
                      .address = address,
                      .user = "coffer",
                      .password = kPassword,
                      .database = std::move(schema)};
}

db::Settings SettingsOn(const std::string& address, const std::string& schema) {
  return db::Settings{.network = "tcp",
                      .path = address,
                      .account = "coffer",
                      .password = kPassword,
                      .schema = schema,
                      .mainWallet = std::string(testsupport::kDevAddresses[0])};
}

// Replication is certified at commit but applied on the other nodes a moment later: a read
// there is asked until it sees the write (bounded).
template <class F>
bool Eventually(F&& seen) {
  for (int i = 0; i < 100; ++i) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A database of the test's own, made through node 1, once every node has it.
std::string NewSchema(const std::string& name) {
  auto admin = sql::Pool::Open(On(cluster->Node(0)));
  EXPECT_TRUE(admin) << admin.error().Text();
  if (!admin) return name;
  EXPECT_FALSE((*admin)->ExecText("CREATE DATABASE " + sql::QuoteIdent(name)));
  (*admin)->Close();
  for (size_t node = 1; node < 3; ++node) {
    EXPECT_TRUE(Eventually([&] {
      auto pool = sql::Pool::Open(On(cluster->Node(node), name));
      if (pool) (*pool)->Close();
      return bool(pool);
    })) << "node "
        << node + 1;
  }
  return name;
}

db::Deposition Deposit(const std::string& hash, int64_t logIndex = 0) {
  return db::Deposition{.FromAddress = "0xa",
                        .UserAccount = "u",
                        .TokenType = "ETH",
                        .Value = "1",
                        .Txhash = hash,
                        .ContractAddress = "0xc",
                        .LogIndex = logIndex};
}

int64_t StatusOf(sql::Pool& pool, const char* name) {
  sql::Value args[] = {std::string_view(name)};
  auto rows = pool.Query(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?", args);
  return rows && !rows->empty() ? rows->front().Int(0) : -1;
}

TEST(Cluster, SchemaMigratesWithAPrimaryKeyOnEveryTableAndNodesReadEachOthersDeposits) {
  REQUIRE_CLUSTER();
  const std::string schema = NewSchema("cluster_schema");
  auto first = db::New(SettingsOn(cluster->Node(0), schema));
  ASSERT_TRUE(first) << first.error().Text();
  // Galera replicates the rows of tables with a primary key only.
  auto check = sql::Pool::Open(On(cluster->Node(2), schema));
  ASSERT_TRUE(check) << check.error().Text();
  sql::Value args[] = {std::string_view(schema)};
  util::Result<std::vector<sql::Row>> tables = util::Fail(sql::ErrRecordNotFound);
  EXPECT_TRUE(Eventually([&] {
    tables = (*check)->Query(
        "SELECT t.TABLE_NAME, COUNT(c.CONSTRAINT_NAME) FROM information_schema.TABLES t LEFT "
        "JOIN information_schema.TABLE_CONSTRAINTS c ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND "
        "c.TABLE_NAME = t.TABLE_NAME AND c.CONSTRAINT_TYPE = 'PRIMARY KEY' WHERE t.TABLE_SCHEMA "
        "= ? GROUP BY t.TABLE_NAME",
        args);
    return tables && tables->size() == 10;
  }));
  ASSERT_TRUE(tables) << tables.error().Text();
  for (const auto& t : *tables) EXPECT_EQ(t.Int(1), 1) << t.String(0);
  (*check)->Close();
  // A second start, on another node, finds the tables made.
  auto third = db::New(SettingsOn(cluster->Node(2), schema));
  ASSERT_TRUE(third) << third.error().Text();

  // Recorded through node 1, read through node 3 (the callback state too).
  auto recorded = (*first)->RecordDeposits({Deposit("0xd1"), Deposit("0xd2"), Deposit("0xd2", 1)});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_TRUE(Eventually([&] {
    auto due = (*third)->DueCallbacks(std::chrono::system_clock::now(), 10);
    return due && due->size() == 3;
  }));
  auto found = (*third)->FindDepositRecord(Deposit("0xd2", 1));
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->OrderId, "0xd2-1");
  // The same deposits again, through node 3: found stored, none twice.
  auto again = (*third)->RecordDeposits({Deposit("0xd1"), Deposit("0xd2", 1)});
  ASSERT_TRUE(again) << again.error().Text();
  for (const auto& r : *again) EXPECT_FALSE(r.Created) << r.Row.OrderId;
  (*first)->Close();
  (*third)->Close();
}

TEST(Cluster, ATransactionThatLosesCertificationRunsAgainAndBothWritesAreKept) {
  REQUIRE_CLUSTER();
  const std::string schema = NewSchema("cluster_conflict");
  auto one = sql::Pool::Open(On(cluster->Node(0), schema));
  auto two = sql::Pool::Open(On(cluster->Node(1), schema));
  ASSERT_TRUE(one && two);
  ASSERT_FALSE(
      (*one)->ExecText("CREATE TABLE counter (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"));
  ASSERT_FALSE((*one)->ExecText("INSERT INTO counter VALUES (1, 0)"));
  ASSERT_TRUE(Eventually([&] {
    auto r = (*two)->Query("SELECT v FROM counter WHERE id = 1");
    return r && r->size() == 1;
  }));

  // Node 2's transaction changes the row; node 1 commits a change of the same row before node
  // 2 commits: node 2's commit loses the certification (or its transaction is aborted by the
  // replicated write) and the whole transaction runs again.
  int runs = 0;
  auto err = sql::Transact(**two, [&](sql::Tx& tx) {
    ++runs;
    if (auto res = tx.Exec("UPDATE counter SET v = v + 10 WHERE id = 1"); !res) return res.error();
    if (runs == 1) {
      // Ordered before node 2's write, whenever node 2 applies it.
      if (auto res = (*one)->Exec("UPDATE counter SET v = v + 1 WHERE id = 1"); !res)
        return res.error();
    }
    return util::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 2);
  for (auto* pool : {&*one, &*two}) {
    EXPECT_TRUE(Eventually([&] {
      auto r = (*pool)->Query("SELECT v FROM counter WHERE id = 1");
      return r && r->size() == 1 && r->front().Int(0) == 11;
    }));
  }

  // Without running it again, the loser sees ErrConflict at commit.
  auto tx = (*two)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE counter SET v = v + 100 WHERE id = 1"));
  ASSERT_TRUE((*one)->Exec("UPDATE counter SET v = v + 1000 WHERE id = 1"));
  auto commit = tx->Commit();
  EXPECT_TRUE(commit.Is(sql::ErrConflict)) << commit.Text();
  (*one)->Close();
  (*two)->Close();
}

TEST(Cluster, DepositsRecordedAtOnceOnTwoNodesAreStoredOnce) {
  REQUIRE_CLUSTER();
  const std::string schema = NewSchema("cluster_race");
  // Started one right after the other on two nodes: the second's table look-up may run before
  // the first's tables reach its node.
  auto a = db::New(SettingsOn(cluster->Node(0), schema));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = db::New(SettingsOn(cluster->Node(1), schema));
  ASSERT_TRUE(b) << b.error().Text();
  auto status = sql::Pool::Open(On(cluster->Node(1), schema));
  auto status1 = sql::Pool::Open(On(cluster->Node(0), schema));
  ASSERT_TRUE(status && status1);
  const auto conflicts = [&] {
    int64_t n = 0;
    for (auto* p : {&*status, &*status1})
      n += StatusOf(**p, "wsrep_local_cert_failures") + StatusOf(**p, "wsrep_local_bf_aborts");
    return n;
  };
  const int64_t before = conflicts();

  // Both nodes record the same batch at the same moment, round after round, until the
  // certification has refused at least one of them a few times.
  constexpr int kRounds = 40, kPerBatch = 8;
  int rounds = 0;
  std::atomic<int> failures{0};
  for (; rounds < kRounds && conflicts() - before < 3; ++rounds) {
    std::vector<db::Deposition> batch;
    batch.reserve(kPerBatch);
    for (int i = 0; i < kPerBatch; ++i)
      batch.push_back(Deposit("0xr" + std::to_string(rounds) + "_" + std::to_string(i)));
    std::vector<int> created(kPerBatch, 0);
    std::barrier start(2);
    auto record = [&](db::DBManager& m) {
      start.arrive_and_wait();
      auto got = m.RecordDeposits(batch);
      if (!got && got.error().Is(db::ErrRefusedData)) {
        // The other node's rows arrived between this one's look-up and its insert: a
        // duplicate key, as on a single server. The service records such a batch one by one.
        got = std::vector<db::RecordedDeposit>();
        for (const auto& d : batch) {
          auto one = m.RecordDeposit(d);
          if (!one) {
            got = util::Fail(one.error());
            break;
          }
          got->push_back(*one);
        }
      }
      if (!got) {
        ADD_FAILURE() << got.error().Text();
        ++failures;
        return;
      }
      for (int i = 0; i < kPerBatch; ++i)
        if ((*got)[static_cast<size_t>(i)].Created) ++created[static_cast<size_t>(i)];
    };
    std::thread other([&] { record(**b); });
    record(**a);
    other.join();
    // The two answers tell one story: each deposit was stored by exactly one of them.
    for (int i = 0; i < kPerBatch; ++i)
      EXPECT_EQ(created[static_cast<size_t>(i)], 1) << "round " << rounds << " deposit " << i;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(conflicts() - before, 0) << "no conflict in " << rounds << " rounds";
  auto rows = (*status)->Query("SELECT COUNT(*), COUNT(DISTINCT `Txhash`) FROM `depositions`");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->front().Int(0), int64_t{rounds} * kPerBatch);
  EXPECT_EQ(rows->front().Int(1), int64_t{rounds} * kPerBatch);
  (*a)->Close();
  (*b)->Close();
  (*status)->Close();
  (*status1)->Close();
}

// Last: it leaves the cluster with nodes 2 and 3.
TEST(ClusterFailover, AKilledNodeSendsTheManagerToTheNextAddress) {
  REQUIRE_CLUSTER();
  const std::string schema = NewSchema("cluster_failover");
  const std::string all = cluster->Node(0) + "," + cluster->Node(1) + "," + cluster->Node(2);
  auto m = db::New(SettingsOn(all, schema));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE((*m)->RecordDeposit(Deposit("0xf0")));
  ASSERT_FALSE((*m)->CreateContract(
      {.Address = "0xC", .ServiceName = "svc", .SyncedBlockNumber = db::BigInt(1)}));

  ASSERT_TRUE(cluster->Kill(0));
  // The pooled connection to node 1 is dead: the first statement finds out, and runs again on
  // node 2; every later one goes there at once.
  for (int i = 1; i <= 3; ++i) {
    auto r = (*m)->RecordDeposit(Deposit("0xf" + std::to_string(i)));
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_TRUE(r->Created);
  }
  ASSERT_FALSE((*m)->UpdateServingContractBlockNum("0xC", db::BigInt(7)));
  auto on3 = sql::Pool::Open(On(cluster->Node(2), schema));
  ASSERT_TRUE(on3) << on3.error().Text();
  EXPECT_TRUE(Eventually([&] {
    auto r = (*on3)->Query("SELECT COUNT(*) FROM `depositions`");
    return r && r->front().Int(0) == 4;
  }));
  auto contract = (*m)->GetContract("svc");
  ASSERT_TRUE(contract) << contract.error().Text();
  EXPECT_EQ(contract->SyncedBlockNumber, db::BigInt(7));

  // A manager started now, with the dead node first in its list, starts on the next one.
  auto late = db::New(SettingsOn(all, schema));
  ASSERT_TRUE(late) << late.error().Text();
  auto found = (*late)->CheckDepositRecord("0xf3");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  (*late)->Close();
  (*m)->Close();
  (*on3)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cluster = new testsupport::GaleraCluster(GALERA_CLUSTER_SCRIPT, kPassword);
  ::testing::AddGlobalTestEnvironment(cluster);  // owned by gtest
  return RUN_ALL_TESTS();
}
