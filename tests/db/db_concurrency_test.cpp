// DBManager used from many threads at once.
#include "db/db.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using testdb::TestDatabase;

// LogIndex stays unset, so in these tests a deposit is told apart by its hash alone.
db::Deposition Deposit(std::string hash) {
  return db::Deposition{.FromAddress = "0xa",
                        .UserAccount = "u",
                        .TokenType = "ETH",
                        .Value = "1",
                        .Txhash = std::move(hash),
                        .ContractAddress = "0xc"};
}

// Each of the 8 threads walks the same 10 hashes in the same order, so they meet on every hash. Of
// the 80 calls, 10 store a row and the other 70 must find it and still return no error.
TEST(Concurrency, CheckCreateOfOneHashFromManyThreadsStoresOneRow) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  constexpr int kThreads = 8, kHashes = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int h = 0; h < kHashes; ++h)
        if (m->CheckCreateDepositRecord(Deposit("0xhash" + std::to_string(h)))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(t.Count("depositions"), kHashes);
}

TEST(Concurrency, TwoManagersOnOneDatabaseStillStoreOneRow) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto a = t.Manager();
  auto b = t.Manager();
  ASSERT_TRUE(a && b);
  constexpr int kHashes = 20;
  std::atomic<int> refused{0}, other{0};
  // Runs once per manager over the same 20 hashes. How many inserts lose the race depends on
  // timing, so refused is counted but not asserted; only an error of another kind fails the test.
  auto run = [&](db::DBManager& m) {
    for (int h = 0; h < kHashes; ++h) {
      auto err = m.CheckCreateDepositRecord(Deposit("0xh" + std::to_string(h)));
      if (err && err.Is(db::ErrCantCreateDeposition))
        ++refused;
      else if (err)
        ++other;
    }
  };
  std::thread ta([&] { run(*a); }), tb([&] { run(*b); });
  ta.join();
  tb.join();
  // Across processes the unique constraint is the guard: a losing insert is refused.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(t.Count("depositions"), kHashes);
}

TEST(Concurrency, MixedOperationsAndCloseUnderLoad) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // Both updates below answer "record not found" without a stored row, so the contract and the
  // endpoint are made first.
  ASSERT_FALSE(m->CreateContract(
      {.Address = "0xA", .ServiceName = "svc", .SyncedBlockNumber = db::BigInt(0)}));
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://a", .Status = "ok"}));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Counts from 1, so a single stored update already lifts the number above the 0 it was created
    // with, which the last check relies on.
    for (int i = 1; !stop; ++i)
      if (!m->UpdateServingContractBlockNum("0xA", db::BigInt(i))) ++ok;
  });
  threads.emplace_back([&] {
    while (!stop)
      if (m->GetContract("svc")) ++ok;
  });
  threads.emplace_back([&] {
    while (!stop)
      if (m->DumpServingContract()) ++ok;
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (m->DumpEthEndpoint()) ++ok;
      if (!m->UpdateEthEndpoint({.URL = "ws://a", .Status = "ok", .Alive = true})) ++ok;
    }
  });
  threads.emplace_back([&] {
    // A new hash on each pass, because a plain create refuses one that is already stored.
    for (int i = 0; !stop; ++i)
      if (!m->CreateDepositRecord(Deposit("0xm" + std::to_string(i)))) ++ok;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 200 successes are a total over all five threads, not a share for each kind of operation.
  while (ok.load() < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An ASSERT here would return while the threads are still joinable, and destroying them would
  // end the process.
  EXPECT_GE(ok.load(), 200);
  // Closing while every kind of operation is in flight: errors, never a crash.
  m->Close();
  // The threads keep calling the closed manager for a while; their errors just leave ok as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& th : threads) th.join();
  auto err = m->CreateDepositRecord(Deposit("0xafter"));
  EXPECT_TRUE(err.Is(sql::ErrClosed));
  // The closed manager stays closed, so the stored number is read through a new one.
  auto c = t.Manager()->GetContract("svc");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GT(*c->SyncedBlockNumber, 0);
}

}  // namespace
