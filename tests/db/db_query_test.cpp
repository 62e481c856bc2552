// The admin queries against a real MariaDB server: every filter of the deposit and payment
// listings, the delivery state they show, the pages and their cursor, and the redelivery marks.
#include "db/db.hpp"
#include "support/test_database.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using testdb::TestDatabase;
using ::testing::ElementsAreArray;

// A fixed day in local time: stored times are local wall-clock times.
sql::Time At(int hour) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 2 January 2026, and At(10) is 10:00 on
  // that day.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = hour;
  // A negative value lets mktime work out whether daylight saving time applies; the zero left by
  // tm{} would claim that it does not.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The block fields are set because the delivery test reads them back. With a LogIndex of 0 the
// order id is the plain hash, which that test checks as well.
db::Deposition Deposit(std::string hash, std::string user, std::string contract) {
  return db::Deposition{.FromAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                        .UserAccount = std::move(user),
                        .TokenType = "ETH",
                        .Value = "10",
                        .Txhash = std::move(hash),
                        .ContractAddress = std::move(contract),
                        .BlockNumber = 7,
                        .BlockHash = "0xb7",
                        .LogIndex = 0};
}

constexpr std::string_view kA = "0xaaaa000000000000000000000000000000000001";
constexpr std::string_view kB = "0xbbbb000000000000000000000000000000000002";

// Each test starts from four deposits in four different delivery states, stored in the order of
// their hashes. The expected lists below depend on that order, on the hours set in SetUp and on
// who owns which row: alice has 0x01 and 0x03, kA has 0x01 and 0x02.
class AdminQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    m = t.Manager();
    ASSERT_TRUE(m);
    // 0x01 delivered, 0x02 to be tried again, 0x03 given up, 0x04 just stored; one an hour.
    const std::vector<db::Deposition> rows = {
        Deposit("0x01", "alice", std::string(kA)), Deposit("0x02", "bob", std::string(kA)),
        Deposit("0x03", "alice", std::string(kB)), Deposit("0x04", "carol", std::string(kB))};
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(m->RecordDeposit(rows[i]));
      // RecordDeposit takes no storing time, so the column is overwritten afterwards: row i gets
      // hour 10 + i, which puts 0x01 at 10:00 and 0x04 at 13:00. The time filters and the StoredAt
      // check need these exact values.
      sql::Value args[] = {At(10 + static_cast<int>(i)), std::string_view(rows[i].Txhash)};
      ASSERT_TRUE(t.Pool().Exec("UPDATE depositions SET created_at = ? WHERE Txhash = ?", args));
    }
    ASSERT_FALSE(m->MarkCallbackDelivered("0x01"));
    // A time for the next attempt keeps the callback pending, while nullopt gives it up. The
    // hour's distance also keeps 0x02 out of the due callbacks in the redelivery test.
    ASSERT_FALSE(m->MarkCallbackFailed("0x02", std::chrono::system_clock::now() + 1h,
                                       "the application server answered 500"));
    ASSERT_FALSE(m->MarkCallbackFailed("0x03", std::nullopt, "connection refused"));
  }

  // Keeps the order of the listing, so callers check the sorting along with the selection. A
  // failed listing is recorded as a test failure here and gives an empty list, so the error is
  // never dereferenced.
  std::vector<std::string> Hashes(const db::DepositQuery& q) {
    auto rows = m->ListDeposits(q);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.Row.Txhash);
    return out;
  }
  // Looking up a missing hash with [] in the returned map would add an empty entry instead of
  // failing, so check the size first where a row's presence matters.
  std::map<std::string, db::DepositDelivery> ByHash() {
    std::map<std::string, db::DepositDelivery> out;
    auto rows = m->ListDeposits({});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (auto& r : *rows) out[r.Row.Txhash] = r;
    return out;
  }

  // Declared before m, so it is destroyed after it: the fixture lets go of its manager before the
  // database goes.
  TestDatabase t;
  std::shared_ptr<db::DBManager> m;
};

TEST_F(AdminQueries, EveryFilterOfTheDepositListing) {
  using D = db::DeliveryState;
  struct Case {
    std::string name;
    db::DepositQuery q;
    std::vector<std::string> want;  // newest first
  };
  // Since is inclusive and Until exclusive: from 11:00 to 13:00 takes 0x02 (11:00) and 0x03
  // (12:00) but not 0x04, stored at 13:00 sharp. Pending covers the never tried 0x04 as well as
  // the failed 0x02, and Undelivered adds the given up 0x03 to these two.
  const std::vector<Case> cases = {
      {"all", {}, {"0x04", "0x03", "0x02", "0x01"}},
      {"by hash", {.Txhash = "0x02"}, {"0x02"}},
      {"by hash, letter case aside", {.Txhash = "0X02"}, {"0x02"}},
      {"by user", {.UserAccount = "alice"}, {"0x03", "0x01"}},
      {"by contract", {.ContractAddress = std::string(kB)}, {"0x04", "0x03"}},
      {"stored from 11:00 to before 13:00", {.Since = At(11), .Until = At(13)}, {"0x03", "0x02"}},
      {"stored from 12:00", {.Since = At(12)}, {"0x04", "0x03"}},
      {"undelivered", {.Delivery = D::Undelivered}, {"0x04", "0x03", "0x02"}},
      {"to be tried again", {.Delivery = D::Pending}, {"0x04", "0x02"}},
      {"given up", {.Delivery = D::GivenUp}, {"0x03"}},
      {"delivered", {.Delivery = D::Delivered}, {"0x01"}},
      {"filters together", {.UserAccount = "alice", .Delivery = D::GivenUp}, {"0x03"}},
      {"nothing matches", {.UserAccount = "nobody"}, {}},
      {"a value is never SQL", {.UserAccount = "x' OR '1'='1"}, {}},
      {"limit", {.page = {.Limit = 1}}, {"0x04"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares length and order too, so an extra row or a wrong sorting fails, and an empty list
    // matches only an empty listing.
    EXPECT_THAT(Hashes(c.q), ElementsAreArray(c.want));
  }
}

TEST_F(AdminQueries, EachDepositShowsTheStateOfItsCallback) {
  auto rows = ByHash();
  ASSERT_EQ(rows.size(), 4u);
  const auto& delivered = rows["0x01"];
  EXPECT_TRUE(delivered.Delivered);
  EXPECT_EQ(delivered.Attempts, 1);
  EXPECT_TRUE(delivered.DeliveredAt);
  EXPECT_FALSE(delivered.NextAttempt);
  // A delivered deposit has no next attempt either, and must not be taken for one given up.
  EXPECT_FALSE(delivered.GivenUp());
  EXPECT_EQ(delivered.Row.OrderId, "0x01");
  EXPECT_EQ(delivered.Row.UserAccount, "alice");
  EXPECT_EQ(delivered.Row.BlockNumber, 7);
  EXPECT_EQ(delivered.Row.BlockHash, "0xb7");
  EXPECT_EQ(delivered.Row.LogIndex, 0);
  // The time written in SetUp must come back as the same instant; a shift between local time and
  // UTC on either way would show here.
  EXPECT_EQ(delivered.StoredAt, At(10));

  const auto& pending = rows["0x02"];
  EXPECT_FALSE(pending.Delivered);
  // A failed try counts as an attempt, just as the successful one does for 0x01.
  EXPECT_EQ(pending.Attempts, 1);
  EXPECT_TRUE(pending.NextAttempt);
  EXPECT_EQ(pending.LastError, "the application server answered 500");
  EXPECT_FALSE(pending.GivenUp());
  EXPECT_FALSE(pending.DeliveredAt);

  const auto& givenUp = rows["0x03"];
  EXPECT_TRUE(givenUp.GivenUp());
  EXPECT_EQ(givenUp.LastError, "connection refused");

  const auto& fresh = rows["0x04"];
  EXPECT_EQ(fresh.Attempts, 0);
  EXPECT_TRUE(fresh.NextAttempt);  // due at once
  EXPECT_EQ(fresh.LastError, "");
}

TEST_F(AdminQueries, PagesFollowTheirCursorWhileRowsAreAdded) {
  auto first = m->ListDeposits({.page = {.Limit = 3}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  // A deposit stored between two pages shows on none of them, and no row shows twice.
  ASSERT_TRUE(m->RecordDeposit(Deposit("0x05", "dave", std::string(kA))));
  // The cursor is the Id of the last row seen and is itself left out. The first page held 0x04,
  // 0x03 and 0x02, so only 0x01 is older, and the new 0x05 lies on the other side of the cursor.
  // Skipping three rows by number instead would show 0x02 again.
  auto second = m->ListDeposits({.page = {.Before = first->back().Id, .Limit = 3}});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().Row.Txhash, "0x01");
  // Going past the oldest row is a success with no rows, not an error.
  auto past = m->ListDeposits({.page = {.Before = second->back().Id, .Limit = 3}});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  // A filtered listing pages alike.
  auto alice = m->ListDeposits({.UserAccount = "alice", .page = {.Limit = 1}});
  ASSERT_TRUE(alice && alice->size() == 1u);
  // The first alice page holds 0x03. The next must step over bob's 0x02, so the cursor and the
  // user filter have to apply together.
  EXPECT_EQ(Hashes({.UserAccount = "alice", .page = {.Before = alice->front().Id}}),
            std::vector<std::string>{"0x01"});
}

TEST_F(AdminQueries, RedeliveryMakesCallbacksDueAgain) {
  const auto now = std::chrono::system_clock::now();
  // An unknown hash is no error: the call succeeds and its value says that nothing was marked.
  auto unknown = m->RedeliverCallback("0xnone", now);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // A delivered deposit is sent once more when asked.
  auto one = m->RedeliverCallback("0x01", now);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  auto rows = ByHash();
  EXPECT_FALSE(rows["0x01"].Delivered);
  EXPECT_TRUE(rows["0x01"].NextAttempt);

  // Given up: due again, a bounded number at a time, the oldest first.
  ASSERT_FALSE(m->MarkCallbackFailed("0x04", std::nullopt, "refused"));
  // 0x03 and 0x04 are given up at this point. A limit of 1 takes the older 0x03 and leaves 0x04
  // for the next call, which counts only that one because 0x03 is already due again.
  auto firstBatch = m->RedeliverGivenUp(now, 1);
  ASSERT_TRUE(firstBatch);
  EXPECT_EQ(*firstBatch, 1);
  EXPECT_EQ(Hashes({.Delivery = db::DeliveryState::GivenUp}), std::vector<std::string>{"0x04"});
  auto rest = m->RedeliverGivenUp(now, 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1);
  EXPECT_TRUE(Hashes({.Delivery = db::DeliveryState::GivenUp}).empty());
  // Due now: the delivery workers find them.
  auto due = m->DueCallbacks(now + 1s, 10);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 3u);  // 0x01, 0x03 and 0x04; 0x02 is due in an hour
}

TEST(PaymentQueries, EveryFilterOfThePaymentListings) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // The flag sets Status and Successed together, so the two agree in each withdrawal made here.
  auto payment = [](std::string hash, std::string_view contract, bool ok) {
    return db::Withdrawal{.CallAddress = "0xmain",
                          .ToAddress = "0xcheckout",
                          .TokenType = "ETH",
                          .Value = "5",
                          .Txhash = std::move(hash),
                          .ContractAddress = std::string(contract),
                          .Status = ok ? "ok" : "Failed: transaction failed",
                          .GasFee = "21000",
                          .Successed = ok};
  };
  ASSERT_FALSE(m->CreateWithdrawRecord(payment("0xw1", kA, true)));
  ASSERT_FALSE(m->CreateWithdrawRecord(payment("0xw2", kB, false)));
  ASSERT_FALSE(m->CreateTransferRecord(db::Transfer{.CallAddress = "0xcheckout",
                                                    .ToAddress = "0xpayee",
                                                    .TokenType = "USDT",
                                                    .Value = "9",
                                                    .Txhash = "0xt1",
                                                    .ContractAddress = std::string(kA),
                                                    .Status = "ok",
                                                    .GasFee = "50000"}));
  // The names are chosen for the prefix filter: three begin with Deploy, but only one with
  // Deploy_. DeployXSet would match as well if the underscore worked as the SQL wildcard for one
  // character.
  for (const auto& [method, hash] :
       std::vector<std::pair<std::string, std::string>>{{"Deploy", "0xd1"},
                                                        {"Deploy_Set_WETH_Address", "0xd2"},
                                                        {"DeployXSet", "0xd3"},
                                                        {"Transfer_Native", "0xt1"}})
    ASSERT_FALSE(m->CreateCostRecord({method, hash, "100"}));
  // Entries are created as pending and then settled, unless they are to stay open. The lambda must
  // return nothing, because a failing ASSERT leaves it by a plain return; the test itself then
  // carries on.
  auto ledger = [&](std::string kind, std::string hash, std::string_view status) {
    auto id = m->CreateOutgoing(db::OutgoingTransaction{.Kind = std::move(kind),
                                                        .ContractAddress = std::string(kA),
                                                        .FromAddress = "0xmain",
                                                        .Txhash = std::move(hash),
                                                        .Status = "pending"});
    ASSERT_TRUE(id);
    if (status != "pending") {
      ASSERT_TRUE(m->SettleOutgoing(*id, status, "", "21000", 3));
    }
  };
  ledger("withdraw_native", "0xw1", "ok");
  ledger("withdraw_erc20", "0xw2", "failed");
  ledger("transfer_erc20", "0xt1", "ok");
  ledger("transfer_native", "0xt2", "pending");

  auto hashes = [](const auto& rows) {
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      // Withdrawals and transfers are listed with the stored record inside Row, the other listings
      // carry the hash directly. The choice is made at compile time for each row type, so the
      // branch that would not compile is dropped.
      if constexpr (requires { r.Row.Txhash; }) {
        out.push_back(r.Row.Txhash);
      } else {
        out.push_back(r.Txhash);
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string table;
    db::PaymentQuery q;
    std::vector<std::string> want;
  };
  // For the ledger, Kind is a prefix too: withdraw finds both withdraw_native and withdraw_erc20.
  // The status open is not a stored word but selects the unsettled entry, here the pending 0xt2.
  const std::vector<Case> cases = {
      {"withdrawals", "withdrawals", {}, {"0xw2", "0xw1"}},
      {"withdrawals of a contract", "withdrawals", {.ContractAddress = std::string(kB)}, {"0xw2"}},
      {"transfers by hash", "transfers", {.Txhash = "0xt1"}, {"0xt1"}},
      {"transfers by another hash", "transfers", {.Txhash = "0xw1"}, {}},
      {"costs of deployments", "costs", {.Kind = "Deploy_"}, {"0xd2"}},
      {"costs by a prefix", "costs", {.Kind = "Deploy"}, {"0xd3", "0xd2", "0xd1"}},
      {"a wildcard is a letter", "costs", {.Kind = "%"}, {}},
      {"ledger", "ledger", {}, {"0xt2", "0xt1", "0xw2", "0xw1"}},
      {"ledger: withdrawals", "ledger", {.Kind = "withdraw"}, {"0xw2", "0xw1"}},
      {"ledger: open", "ledger", {.Status = "open"}, {"0xt2"}},
      {"ledger: failed", "ledger", {.Status = "failed"}, {"0xw2"}},
      {"ledger: page", "ledger", {.page = {.Limit = 2}}, {"0xt2", "0xt1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    if (c.table == "withdrawals") got = hashes(m->ListWithdrawals(c.q));
    if (c.table == "transfers") got = hashes(m->ListTransfers(c.q));
    if (c.table == "costs") got = hashes(m->ListCosts(c.q));
    if (c.table == "ledger") got = hashes(m->FindOutgoing(c.q));
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
  // The stored values, the withdrawal's outcome with them.
  auto w = m->ListWithdrawals({});
  ASSERT_TRUE(w && w->size() == 2u);
  // Newest first, so index 0 is the failed 0xw2 and index 1 the successful 0xw1.
  EXPECT_EQ((*w)[0].Successed, false);
  EXPECT_EQ((*w)[1].Successed, true);
  EXPECT_EQ((*w)[1].Row.GasFee, "21000");
  auto tr = m->ListTransfers({});
  ASSERT_TRUE(tr && tr->size() == 1u);
  // The transfer was created without a success flag, and it reads as false although its Status is
  // ok.
  EXPECT_FALSE((*tr)[0].Successed);
  EXPECT_EQ((*tr)[0].Row.TokenType, "USDT");
  // The page after a row: the older ones.
  auto older = m->FindOutgoing({.page = {.Before = m->FindOutgoing({})->at(1).Id}});
  // The ledger lists 0xt2, 0xt1, 0xw2, 0xw1; the cursor is the second row, 0xt1, so the two
  // withdrawals remain.
  EXPECT_EQ(hashes(older), (std::vector<std::string>{"0xw2", "0xw1"}));
}

}  // namespace
