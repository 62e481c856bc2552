// The database server stopped and started again under a running manager, on a private server
// so the shared test server is never disturbed.
#include "db/db.hpp"
#include "sql/sql.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef PRIVATE_MARIADB_SCRIPT
#error "PRIVATE_MARIADB_SCRIPT must name tests/db/private_mariadb.sh"
#endif

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class PrivateServer {
 public:
  PrivateServer() : port_(FreePort()) {
    char tmpl[] = "/tmp/coffer-outage.XXXXXX";
    dir_ = mkdtemp(tmpl);
    ok_ = Run("init " + dir_ + " " + std::to_string(port_) + " " + password_);
  }
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_; }
  bool Start() { return Run("start " + dir_ + " " + std::to_string(port_)); }
  bool Stop() { return Run("stop " + dir_); }
  db::Settings Settings() const {
    return db::Settings{.network = "tcp",
                        .path = "127.0.0.1:" + std::to_string(port_),
                        .account = "coffer",
                        .password = password_,
                        .schema = "outage",
                        .mainWallet = "0xmain"};
  }
  sql::Options Admin() const {
    return sql::Options{.network = "tcp",
                        .address = "127.0.0.1:" + std::to_string(port_),
                        .user = "coffer",
                        .password = password_};
  }

 private:
  static bool Run(const std::string& args) {
    return std::system((std::string(PRIVATE_MARIADB_SCRIPT) + " " + args).c_str()) == 0;
  }
  int port_;
  std::string dir_;
  std::string password_ = "outage-pw";
  bool ok_ = false;
};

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
  PrivateServer server;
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
