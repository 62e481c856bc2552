// The last look of a sender at the lease: a sender frozen after its request budget's wait, while
// another instance takes the lease over, writes nothing to the node, as the gate asks the
// database right before the write.
#include "db/db.hpp"
#include "ha/lease.hpp"
#include "service/ledger.hpp"
#include "support/anvil.hpp"
#include "support/nodeControl.hpp"
#include "support/tcpProxy.hpp"
#include "support/test_database.hpp"
#include "transactionSender/transactionSender.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace ecl = ethClientWithRateLimit;
namespace ts = transactionSender;

// The request budget's observer, told of every wait once it is over and before the node is
// contacted: the place where a sender is frozen. It freezes the first wait after the ledger
// row exists (the row is stored right before the sending, so that wait is the sending's) and
// runs freeze there.
class FreezeAfterBudget : public ecl::CallObserver {
 public:
  FreezeAfterBudget(std::function<bool()> armed, std::function<void()> freeze)
      : armed_(std::move(armed)), freeze_(std::move(freeze)) {}
  void NodeCall(std::string_view, bool) const override {}
  void BudgetWait(std::string_view, double) const override {
    if (frozen_.load() || !armed_()) return;
    frozen_ = true;
    freeze_();
  }
  bool Frozen() const { return frozen_.load(); }

 private:
  std::function<bool()> armed_;
  std::function<void()> freeze_;
  mutable std::atomic<bool> frozen_{false};
};

TEST(SendGate, ASenderFrozenAfterItsBudgetWhileTheLeaseIsTakenOverSendsNothing) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  testsupport::Anvil node;
  testsupport::TcpProxy relay(node.Port());

  // Instance "a" holds the lease; its writes are fenced by its term, its sends gated by it.
  auto leaseStore = db::NewLeaseStore(t.Settings());
  ASSERT_TRUE(leaseStore) << leaseStore.error().Text();
  ha::Lease lease(*leaseStore, ha::Settings{.enabled = true, .instance = "a", .lease = 10s},
                  [](std::string_view) {});
  const auto term = lease.Acquire(util::Context::Background());
  ASSERT_TRUE(term);
  std::atomic<bool> lost{false};
  lease.Hold([&](const std::string&) { lost = true; });
  auto database = t.Manager();
  ASSERT_TRUE(database);
  database->Fence(*term);

  // While "a" is frozen, instance "b" takes the lease in the database.
  auto rival = t.Manager();
  ASSERT_TRUE(rival);
  auto takeOver = [&] {
    for (int i = 0; i < 50; ++i) {
      auto seen = rival->ReadLease();
      if (seen && seen->Term == *term && rival->TakeLease(*seen, "b").value_or(false)) return;
    }
    ADD_FAILURE() << "b could not take the lease";
  };
  auto observer = std::make_shared<FreezeAfterBudget>(
      [&] { return t.Count("outgoing_transactions") > 0; }, takeOver);
  auto rpc = eth::rpc::Client::Dial(util::Context::Background(),
                                    "ws://127.0.0.1:" + std::to_string(relay.Port()));
  ASSERT_TRUE(rpc) << rpc.error().Text();
  auto client = ecl::New(
      std::make_shared<ecl::ChainClient>(*rpc),
      ecl::Config::DefaultConfig().WithRequestPerMinutes(600'000).WithCallObserver(observer));
  ASSERT_TRUE(client);

  auto sender = ts::New({.chainID = testsupport::kAnvilChainID});
  sender->SetSendGate([&lease] { return lease.Confirm(); });
  auto w = wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                                 testsupport::kDevKeys[0]);
  ASSERT_TRUE(w);
  const auto from = (*w)->Address();
  const auto to = *eth::Address::FromHex(testsupport::kDevAddresses[1]);
  auto [ctx, log] = testsupport::LoggedContext();
  const uint64_t nonceBefore = *(*client)->NonceAt(ctx, from, std::nullopt);

  service::InFlight inFlight;
  auto logger = std::make_shared<serviceLogger::LineLogger>(std::vector<int>{STDERR_FILENO});
  service::OutgoingRecord record(
      service::LedgerStores{database, logger, &inFlight},
      db::OutgoingTransaction{.Kind = std::string(service::kKindWithdrawNative),
                              .FromAddress = from.Hex(),
                              .ToAddress = to.Hex(),
                              .TokenType = "ETH",
                              .Amount = "1000"});
  ts::TransactResult r = sender->SendTx(record.Attach(ctx), *client, *w, to, eth::BigInt(1000), {});
  ASSERT_TRUE(observer->Frozen());

  // Refused before anything was written: not on its way, nothing reached the node.
  EXPECT_TRUE(r.Err.Is(ts::ErrFailedToSendTransaction)) << r.Err.Text();
  EXPECT_TRUE(r.Err.Is(ha::ErrNotHolder)) << r.Err.Text();
  EXPECT_TRUE(r.Hash.IsZero());
  EXPECT_EQ(relay.Requests("eth_sendRawTransaction"), 0);
  EXPECT_EQ(*(*client)->NonceAt(ctx, from, std::nullopt), nonceBefore);
  // Its refusal cannot be recorded, and the new holder may still send the row: not a failure.
  EXPECT_EQ(record.Conclude(r.Err, r.GasFee, r.BlockNumber), service::Sent::Pending);

  // The row was stored under "a"'s term before the take-over and is never sent; "a" may not
  // write even its refusal (the fence), so it stays as stored for the new holder, whose
  // reconciliation asks the chain about it.
  auto row = record.Row();
  ASSERT_TRUE(row);
  EXPECT_FALSE((*client)->TransactionByHash(ctx, *eth::Hash::FromHex(row->Txhash)));
  EXPECT_EQ(t.Count("outgoing_transactions", "`Status` = 'pending'"), 1);
  EXPECT_EQ(t.Count("outgoing_transactions", "`Status` NOT IN ('pending','refused')"), 0);
}

}  // namespace
