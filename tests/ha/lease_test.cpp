// The lease between instances sharing one database: who takes it and when, its renewal, how a
// holder learns it has lost it, and the database refusing the writes of a term taken over.
#include "ha/lease.hpp"
#include "db/db.hpp"
#include "support/test_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Log lines of one lease, for the assertions.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  ha::LogFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
  }
  std::string All() {
    std::lock_guard g(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

ha::Settings Named(const std::string& name, std::chrono::milliseconds lease = 2s) {
  return ha::Settings{.enabled = true, .instance = name, .lease = lease};
}

// Acquire on a thread of its own, for a lease that must wait.
struct Standby {
  std::atomic<int64_t> term{0};
  Clock::time_point tookAt;
  util::Context ctx;
  util::CancelFunc cancel;
  std::thread t;
  explicit Standby(ha::Lease& lease) {
    auto [c, stop] = util::WithCancel(util::Context::Background());
    ctx = c;
    cancel = std::move(stop);
    t = std::thread([this, &lease] {
      auto got = lease.Acquire(ctx);
      tookAt = Clock::now();
      term = got ? *got : -1;
    });
  }
  ~Standby() {
    cancel();
    t.join();
  }
  bool WaitTaken(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (term == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return term > 0;
  }
};

TEST(Lease, TheFirstTakesItAStandbyWaitsWhileItIsRenewedAndTakesItOnceGivenUp) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  Lines la, lb;
  ha::Lease a(t.Manager(), Named("a"), la.Func());
  ha::Lease b(t.Manager(), Named("b"), lb.Func());
  auto term = a.Acquire(util::Context::Background());
  ASSERT_TRUE(term);
  EXPECT_EQ(*term, 1);
  EXPECT_THAT(la.All(), HasSubstr("ha: a took the lease, term 1 (held before by nobody)"));
  std::atomic<bool> lost{false};
  a.Hold([&](const std::string&) { lost = true; });
  EXPECT_FALSE(a.Check());
  EXPECT_TRUE(a.Now().active);

  Standby standby(b);
  // Three leases long: renewed all along, so never taken.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(standby.term, 0);
  EXPECT_FALSE(lost);
  EXPECT_THAT(lb.All(), HasSubstr("ha: standby b: the lease is held by a, term 1"));
  const auto seen = b.Now();
  EXPECT_FALSE(seen.active);
  EXPECT_EQ(seen.holder, "a");
  ASSERT_TRUE(seen.leaseAgeSeconds);
  EXPECT_LT(*seen.leaseAgeSeconds, 2.0);  // renewed every 0.4 s

  const auto released = Clock::now();
  a.Release();
  EXPECT_TRUE(a.Check().Is(ha::ErrNotHolder));
  ASSERT_TRUE(standby.WaitTaken(3s));
  EXPECT_EQ(standby.term, 2);
  // Given up: taken at the standby's next look, not a lease later.
  EXPECT_LT(standby.tookAt - released, 1500ms);
  EXPECT_FALSE(lost);
}

// A holder that stops renewing (its process died) loses the lease to a standby a lease after
// its last renewal was seen, and not before.
TEST(Lease, AStandbyTakesOverALeaseNoLongerRenewedAfterOneLease) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  Lines la, lb;
  auto a = std::make_unique<ha::Lease>(t.Manager(), Named("a"), la.Func());
  ASSERT_TRUE(a->Acquire(util::Context::Background()));
  a->Hold([](const std::string&) {});
  ha::Lease b(t.Manager(), Named("b"), lb.Func());
  Standby standby(b);
  std::this_thread::sleep_for(1s);
  const auto died = Clock::now();
  a.reset();  // no renewal from here on, and no release
  ASSERT_TRUE(standby.WaitTaken(6s)) << lb.All();
  const auto after = standby.tookAt - died;
  EXPECT_GE(after, 1500ms);  // at least a lease after the last renewal it saw (0.4 s before)
  EXPECT_LE(after, 4s);
  EXPECT_EQ(standby.term, 2);
  EXPECT_THAT(lb.All(), HasSubstr("ha: b took the lease, term 2 (held before by a)"));
}

// An instance restarted under its own name takes its lease back at once.
TEST(Lease, ARestartedHolderTakesItsLeaseBackAtOnce) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  Lines l;
  {
    ha::Lease first(t.Manager(), Named("a"), l.Func());
    ASSERT_TRUE(first.Acquire(util::Context::Background()));
    first.Hold([](const std::string&) {});
  }
  ha::Lease again(t.Manager(), Named("a", 30s), l.Func());
  const auto start = Clock::now();
  auto term = again.Acquire(util::Context::Background());
  ASSERT_TRUE(term);
  EXPECT_EQ(*term, 2);
  EXPECT_LT(Clock::now() - start, 2s);
}

// How a holder learns it lost the lease: a renewal finds it taken over, or no renewal succeeds
// in time. Either way lost is called once, and Check fails from then on.
TEST(Lease, AHolderLearnsOfItsLoss) {
  REQUIRE_TEST_DB();
  struct Case {
    std::string name;
    bool takenOver;  // else: its database connection is closed
    std::string why;
  };
  const std::vector<Case> cases = {
      {"taken over", true, "the lease of term 1 was taken over"},
      {"no renewal", false, "no renewal of the lease of term 1 succeeded in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testdb::TestDatabase t;
    Lines l;
    auto store = t.Manager();
    ha::Lease a(store, Named("a"), l.Func());
    ASSERT_TRUE(a.Acquire(util::Context::Background()));
    std::mutex mu;
    std::vector<std::string> whys;
    Clock::time_point lostAt;
    a.Hold([&](const std::string& why) {
      std::lock_guard g(mu);
      whys.push_back(why);
      lostAt = Clock::now();
    });
    const auto start = Clock::now();
    if (c.takenOver) {
      auto other = t.Manager();
      auto seen = other->ReadLease();
      ASSERT_TRUE(seen);
      ASSERT_TRUE(other->TakeLease(*seen, "b").value_or(false));
    } else {
      store->Close();
    }
    std::this_thread::sleep_for(2500ms);
    std::lock_guard g(mu);
    ASSERT_EQ(whys.size(), 1u) << l.All();
    EXPECT_EQ(whys[0], c.why);
    EXPECT_TRUE(a.Check().Is(ha::ErrNotHolder));
    EXPECT_FALSE(a.Now().active);
    // Before a standby could take over: within a lease less its margin of the last renewal.
    if (!c.takenOver) {
      EXPECT_LT(lostAt - start, 1600ms + 100ms);
    }
  }
}

// Two standbys race for a free lease: exactly one takes each term.
TEST(Lease, OfTwoTakersOneWins) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  auto m1 = t.Manager();
  auto m2 = t.Manager();
  for (int round = 0; round < 5; ++round) {
    auto seen = m1->ReadLease();
    ASSERT_TRUE(seen);
    std::atomic<int> wins{0};
    std::thread x([&] { wins += m1->TakeLease(*seen, "x").value_or(false) ? 1 : 0; });
    std::thread y([&] { wins += m2->TakeLease(*seen, "y").value_or(false) ? 1 : 0; });
    x.join();
    y.join();
    EXPECT_EQ(wins, 1);
    auto now = m1->ReadLease();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Term, seen->Term + 1);
  }
}

// The database refuses the progress, deposits and outgoing transactions of a term taken over,
// and stores nothing of them; the term in force writes.
TEST(Fence, WritesOfATermTakenOverAreRefused) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  auto old = t.Manager();
  auto now = t.Manager();
  ASSERT_FALSE(old->CreateContract({.Address = "0xc",
                                    .ServiceName = "svc",
                                    .Status = "ok",
                                    .SyncedBlockNumber = db::BigInt(5)}));
  auto seen = old->ReadLease();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(old->TakeLease(*seen, "old").value_or(false));
  old->Fence(seen->Term + 1);
  auto taken = now->ReadLease();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(now->TakeLease(*taken, "new").value_or(false));
  now->Fence(taken->Term + 1);

  const db::Deposition d{.FromAddress = "0xf",
                         .UserAccount = "u",
                         .TokenType = "ETH",
                         .Value = "1",
                         .Txhash = "0xd1",
                         .ContractAddress = "0xc",
                         .BlockNumber = 7,
                         .LogIndex = 0};
  const db::OutgoingTransaction out{.Kind = "withdraw_native",
                                    .FromAddress = "0xa",
                                    .Nonce = 1,
                                    .Txhash = "0xo1",
                                    .Status = "pending"};
  auto progress = old->UpdateServingContractBlockNum("0xc", db::BigInt(9));
  EXPECT_TRUE(progress.Is(db::ErrFenced)) << progress.Text();
  EXPECT_TRUE(progress.Is(db::ErrCantUpdateServingContract));
  auto deposits = old->RecordDeposits({d});
  ASSERT_FALSE(deposits);
  EXPECT_TRUE(deposits.error().Is(db::ErrFenced));
  auto recorded = old->CreateOutgoing(out);
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().Is(db::ErrFenced));
  EXPECT_TRUE(recorded.error().Is(db::ErrCantRecordOutgoing));
  EXPECT_EQ(t.Count("depositions"), 0);
  EXPECT_EQ(t.Count("outgoing_transactions"), 0);
  EXPECT_EQ(now->GetContract("svc")->SyncedBlockNumber, db::BigInt(5));

  EXPECT_FALSE(now->UpdateServingContractBlockNum("0xc", db::BigInt(9)));
  EXPECT_TRUE(now->RecordDeposits({d}));
  EXPECT_TRUE(now->CreateOutgoing(out));
  EXPECT_EQ(t.Count("depositions"), 1);
  EXPECT_EQ(t.Count("outgoing_transactions"), 1);
  EXPECT_EQ(now->GetContract("svc")->SyncedBlockNumber, db::BigInt(9));
}

}  // namespace
