// Deposits against a server that takes small packets (max_allowed_packet 64 KB), on a private
// server so the shared test server's settings are never touched: a batch is split into
// statements that fit, and one deposit that no statement can carry is refused as too large,
// nothing of its batch stored and the connection left usable, until the limit is raised.
#include "db/db.hpp"
#include "sql/sql.hpp"
#include "support/privateServer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPacket = size_t{64} * 1024;
constexpr size_t kKB = 1024;

db::Deposition Deposit(const std::string& hash, size_t userBytes) {
  std::string user(userBytes, 'u');
  user.replace(0, std::min(hash.size(), user.size()), hash.substr(0, user.size()));
  return db::Deposition{.FromAddress = "0xa",
                        .UserAccount = std::move(user),
                        .TokenType = "ETH",
                        .Value = "1",
                        .Txhash = hash,
                        .ContractAddress = "0xc",
                        .LogIndex = 0};
}

TEST(Packet, BatchesAreSplitToFitAndAnOversizedDepositIsRefused) {
  if (std::system("command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null") !=
      0)
    GTEST_SKIP() << "no MariaDB server binaries";
  testdb::PrivateServer server("packet");
  ASSERT_TRUE(server.Ok());
  auto admin = sql::Pool::Open(server.Admin());
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_FALSE((*admin)->ExecText("SET GLOBAL max_allowed_packet = " + std::to_string(kMaxPacket)));
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  auto& mgr = **m;

  struct Case {
    const char* name;
    std::vector<size_t> userBytes;  // one deposit each
    bool tooLarge;                  // the batch is refused as too large
  };
  const Case cases[] = {
      {"rows that fit together", std::vector<size_t>(8, kKB), false},
      {"rows that fit a few at a time", std::vector<size_t>(40, 8 * kKB), false},
      {"rows that fit only alone", {40 * kKB, 40 * kKB, 40 * kKB, 10, 50 * kKB}, false},
      {"a row that fits in no statement", {10, 70 * kKB, 10}, true},
  };
  int batch = 0;
  std::vector<db::Deposition> oversized;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<db::Deposition> ds;
    ds.reserve(c.userBytes.size());
    for (size_t i = 0; i < c.userBytes.size(); ++i)
      ds.push_back(Deposit("0x" + std::to_string(batch) + "f" + std::to_string(i), c.userBytes[i]));
    ++batch;
    auto recorded = mgr.RecordDeposits(ds);
    if (c.tooLarge) {
      ASSERT_FALSE(recorded);
      EXPECT_TRUE(recorded.error().Is(db::ErrTooLarge)) << recorded.error().Text();
      // Refused for its data: the service records the batch one by one and keeps this aside.
      EXPECT_TRUE(recorded.error().Is(db::ErrRefusedData)) << recorded.error().Text();
      for (const auto& d : ds) {
        auto found = mgr.FindDepositRecord(d);
        ASSERT_TRUE(found) << found.error().Text();
        EXPECT_FALSE(*found) << "stored from a refused batch: " << d.Txhash;
      }
      // One by one, the others are stored; the oversized one is refused alone, and so is its
      // event in refused_deposits.
      for (const auto& d : ds) {
        auto one = mgr.RecordDeposit(d);
        if (d.UserAccount.size() < kMaxPacket) {
          EXPECT_TRUE(one) << one.error().Text();
          continue;
        }
        ASSERT_FALSE(one);
        EXPECT_TRUE(one.error().Is(db::ErrTooLarge)) << one.error().Text();
        auto kept = mgr.KeepRefusedDeposit(
            {.Txhash = d.Txhash, .LogIndex = 0, .Event = d.UserAccount, .Reason = "too large"},
            std::chrono::system_clock::now());
        ASSERT_FALSE(kept);
        EXPECT_TRUE(kept.error().Is(db::ErrTooLarge)) << kept.error().Text();
        oversized.push_back(d);
      }
      continue;
    }
    ASSERT_TRUE(recorded) << recorded.error().Text();
    ASSERT_EQ(recorded->size(), ds.size());
    for (size_t i = 0; i < ds.size(); ++i) {
      EXPECT_TRUE((*recorded)[i].Created) << i;
      auto found = mgr.FindDepositRecord(ds[i]);
      ASSERT_TRUE(found) << found.error().Text();
      ASSERT_TRUE(*found) << i;
      EXPECT_EQ((*found)->UserAccount, ds[i].UserAccount) << i;
    }
  }
  // Raised on the server: the sessions the manager holds began with the old limit, and are
  // replaced after a statement met it.
  ASSERT_FALSE(
      (*admin)->ExecText("SET GLOBAL max_allowed_packet = " + std::to_string(4 * kMaxPacket)));
  (*admin)->Close();
  ASSERT_EQ(oversized.size(), 1u);
  auto stored = mgr.RecordDeposit(oversized.front());
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->Created);
  EXPECT_EQ(stored->Row.UserAccount, oversized.front().UserAccount);
  mgr.Close();
}

// A window's stored deposits are checked against the transactions it holds; a window of many
// deposits holds more hashes than one statement can carry, and marking it must still succeed,
// or the block road could never save that window as scanned.
TEST(Packet, AWindowOfManyDepositsIsMarkedInStatementsThatFit) {
  if (std::system("command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null") !=
      0)
    GTEST_SKIP() << "no MariaDB server binaries";
  testdb::PrivateServer server("packet-mark");
  ASSERT_TRUE(server.Ok());
  auto admin = sql::Pool::Open(server.Admin());
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_FALSE((*admin)->ExecText("SET GLOBAL max_allowed_packet = " + std::to_string(kMaxPacket)));
  (*admin)->Close();
  auto m = db::New(server.Settings());
  ASSERT_TRUE(m) << m.error().Text();
  auto& mgr = **m;

  auto hash = [](size_t i) {
    std::string h = std::to_string(i);
    return "0x" + std::string(64 - h.size(), '0') + h;
  };
  // Three stored deposits of blocks 10..12; the window holds the first two and 2,000 more.
  std::vector<db::Deposition> stored;
  for (size_t i = 0; i < 3; ++i) {
    auto d = Deposit(hash(i), 10);
    d.BlockNumber = static_cast<int64_t>(10 + i);
    d.BlockHash = hash(100 + i);
    stored.push_back(std::move(d));
  }
  auto recorded = mgr.RecordDeposits(stored);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  std::vector<db::DepositInRange> present{{hash(0), std::nullopt}, {hash(1), std::nullopt}};
  present.reserve(2002);
  for (size_t i = 0; i < 2000; ++i) present.push_back({hash(10000 + i), std::nullopt});

  auto marked = mgr.MarkDepositsAbsent("0xc", 10, 12, present);
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_EQ(*marked, 1u);
  auto toCheck = mgr.DepositsToCheck("0xc", 0, 10);
  ASSERT_TRUE(toCheck) << toCheck.error().Text();
  ASSERT_EQ(toCheck->size(), 1u);
  EXPECT_EQ(toCheck->front().Txhash, hash(2));
  mgr.Close();
}

}  // namespace
