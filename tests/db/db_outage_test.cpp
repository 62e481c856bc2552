// The database server stopped and started again under a running manager, on a private server
// so the shared test server is never disturbed.
#include "db/db.hpp"
#include "sql/sql.hpp"
#include "support/privateServer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

db::Deposition Deposit(std::string hash) {
  return db::Deposition{.FromAddress = "0xa",
                        .UserAccount = "u",
                        .TokenType = "ETH",
                        .Value = "1",
                        .Txhash = std::move(hash),
                        .ContractAddress = "0xc"};
}

TEST(Outage, ErrorsWhileDownAndWorksAgainWhenBack) {
  if (std::system("command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null") !=
      0)
    GTEST_SKIP() << "no MariaDB server binaries";
  testdb::PrivateServer server("outage", /*createSchema=*/false);
  ASSERT_TRUE(server.Ok());
  {
    auto admin = sql::Pool::Open(server.Admin());
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_FALSE((*admin)->ExecText("CREATE DATABASE outage"));
  }
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  auto& mgr = **m;
  ASSERT_FALSE(mgr.CreateDepositRecord(Deposit("0x1")));
  ASSERT_FALSE(mgr.CreateContract(
      {.Address = "0xA", .ServiceName = "svc", .SyncedBlockNumber = db::BigInt(1)}));
  ASSERT_FALSE(mgr.CreateEthEndpoint({.URL = "ws://a", .Status = "ok"}));

  // Down: every operation answers with an error.
  ASSERT_TRUE(server.Stop());
  EXPECT_TRUE(mgr.CreateDepositRecord(Deposit("0x2")).Is(db::ErrCantCreateDeposition));
  EXPECT_FALSE(mgr.CheckDepositRecord("0x1"));
  EXPECT_TRUE(mgr.CheckCreateDepositRecord(Deposit("0x2")).Is(db::ErrCantCreateDeposition));
  EXPECT_TRUE(mgr.GetContract("svc").error().Is(db::ErrNoServingContract));
  EXPECT_TRUE(mgr.DumpServingContract().error().Is(db::ErrCantDumpServingContract));
  EXPECT_TRUE(
      mgr.UpdateServingContractBlockNum("0xA", db::BigInt(2)).Is(db::ErrCantUpdateServingContract));
  EXPECT_TRUE(mgr.DumpEthEndpoint().error().Is(db::ErrCantDumpEndpoint));
  EXPECT_TRUE(mgr.UpdateEthEndpoint({.URL = "ws://a"}).Is(db::ErrCantUpdateEndpoint));
  EXPECT_TRUE(mgr.CreateCostRecord({"m", "0x", "1"}).Is(db::ErrCantCreateDeposition));
  EXPECT_TRUE(db::New(server.Settings()).error());

  // Back: the next operation works and the earlier data is there.
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(mgr.CreateDepositRecord(Deposit("0x2")));
  auto found = mgr.CheckDepositRecord("0x1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_TRUE(mgr.GetContract("svc"));

  // A restart while the manager sits idle: its pooled connections are stale. The pool finds
  // out on the first statement, drops them all and runs that statement again on a fresh one.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    if (!mgr.CreateDepositRecord(Deposit("0xr" + std::to_string(i)))) break;
    ++failed;
  }
  EXPECT_EQ(failed, 0);
  auto dump = mgr.DumpServingContract();
  ASSERT_TRUE(dump) << dump.error().Text();
  EXPECT_EQ(dump->size(), 1u);
  mgr.Close();
}

}  // namespace
