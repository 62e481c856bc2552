// The user recharge of a running process whose trackers wait for two confirmations, so a
// recharge can come before the trackers find a deposit: what is stored, what is called back,
// and what is refused; and transactions that pay several deposits at once, each recorded and
// called back under its own order id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adminFixture.hpp"

namespace admintest {
namespace {

using ::testing::StartsWith;

constexpr uint64_t kConfirmations = 2;

class RechargeService : public ProcessSuite<RechargeService> {
 public:
  static boost::json::object ChainSettings() { return {{"confirmations", kConfirmations}}; }

 protected:
  static int64_t Rows(const std::string& txHash) {
    return P().Count("depositions", "Txhash = '" + txHash + "'");
  }
  // The log indexes of the transaction's logs emitted by `contract`, in receipt order.
  static std::vector<int64_t> LogIndexes(const std::string& txHash, const Address& contract) {
    auto r = boost::json::parse(Chain().Cast({"receipt", "--json", txHash})).as_object();
    std::vector<int64_t> out;
    for (const auto& l : r.at("logs").as_array()) {
      const auto& log = l.as_object();
      if (Lower(std::string(log.at("address").as_string())) != Lower(contract.Hex())) continue;
      out.push_back(
          int64_t(eth::ParseQuantityUint64(std::string(log.at("logIndex").as_string())).value()));
    }
    return out;
  }
  // The suite's contract that pays two deposits in one transaction.
  static const Address& Depositor() {
    static const Address a = Chain().DeployDoubleDepositor();
    return a;
  }
  // Waits until the table settles: no callback due any more.
  static void SettleDelivery() {
    for (int i = 0; i < 300 && P().Count("depositions", "CallbackDelivered = 0") > 0; ++i)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
  }
};

const std::string kProcessing = "Recharge is processing now, Please wait a few minutes";

TEST_F(RechargeService, ARecordedDepositIsCalledBackAgain) {
  const Address bank = P().NewService("recalled");
  const std::string known = Chain().DepositNative(bank, kDepositor, "frank", 1500).txHash.Hex();
  Mine(kConfirmations);
  ASSERT_TRUE(receiver_->WaitFor(known, 1));

  auto r = P().Recharge(known);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kProcessing);
  EXPECT_EQ(r.contentType, kText);
  ASSERT_TRUE(receiver_->WaitFor(known, 2));
  const auto callbacks = receiver_->For(known);
  EXPECT_EQ(callbacks[0], callbacks[1]);
  EXPECT_EQ(Rows(known), 1);
}

TEST_F(RechargeService, ADepositWithTooFewConfirmationsIsRefusedAndRecordedOnceConfirmed) {
  const Address bank = P().NewService("early");
  const std::string early = Chain().DepositNative(bank, kDepositor, "grace", 10).txHash.Hex();
  // Nothing is stored or called back before the block road would record it.
  for (uint64_t have = 0; have < kConfirmations; ++have) {
    SCOPED_TRACE(have);
    auto r = P().Recharge(early);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body, fmt::format("ERROR: the deposit has {} of {} confirmations; it is recorded "
                                  "once confirmed",
                                  have, kConfirmations));
    EXPECT_EQ(r.contentType, kText);
    EXPECT_EQ(Rows(early), 0);
    EXPECT_TRUE(receiver_->For(early).empty());
    Mine(1);
  }
  // Confirmed now: the block road records it and calls it back once.
  ASSERT_TRUE(receiver_->WaitFor(early, 1));
  EXPECT_TRUE(HasLine(P().ServiceLog(), {"INFO: catch the deposit event {", "TxHash:" + early}));
  auto cb = receiver_->For(early)[0];
  EXPECT_EQ(Str(cb, "user_account"), "grace");
  EXPECT_EQ(Str(cb, "contract"), bank.Hex());
  EXPECT_EQ(Str(cb, "key"), ExpectedCallbackKey(cb));
  SettleDelivery();
  EXPECT_EQ(receiver_->For(early).size(), 1u);
  EXPECT_EQ(Rows(early), 1);
}

TEST_F(RechargeService, ARechargeOfAStoredDepositSendsTheStoredRow) {
  const Address bank = P().NewService("stored");
  const std::string hash = Chain().DepositNative(bank, kDepositor, "ivan", 70).txHash.Hex();
  Mine(kConfirmations);
  ASSERT_TRUE(receiver_->WaitFor(hash, 1));
  SettleDelivery();
  // The row as an earlier version stored it (another gas token name then): the application
  // must get the body it already has for this order id, not a new reading of the receipt.
  ASSERT_FALSE(P().database.Pool().ExecText(
      "UPDATE depositions SET TokenType = 'OLDETH' WHERE Txhash = '" + hash + "'"));
  auto r = P().Recharge(hash);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(receiver_->WaitFor(hash, 2));
  auto cb = receiver_->For(hash)[1];
  EXPECT_EQ(Str(cb, "cointype"), "OLDETH");
  EXPECT_EQ(Str(cb, "key"), ExpectedCallbackKey(cb));
  EXPECT_EQ(Rows(hash), 1);
}

TEST_F(RechargeService, EveryDepositOfATransactionIsRecordedAndCalledBackUnderItsOwnOrderId) {
  const Address one = P().NewService("twice-one");
  const Address other = P().NewService("twice-other");
  const Address foreign = Chain().DeployBanking(kDepositor);
  struct Case {
    std::string name;
    Address first, second;
    bool recharge;  // recharged as soon as confirmed, racing the block road
  };
  const std::vector<Case> cases = {
      {"one contract, found by the block road", one, one, false},
      {"two served contracts, found by the block road", one, other, false},
      {"one contract, recharged", one, one, true},
      {"two served contracts, recharged", other, one, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash =
        Chain()
            .DepositTwice(Depositor(), kDepositor, c.first, "kate", 5, c.second, "leo", 6)
            .txHash.Hex();
    std::vector<int64_t> logs = LogIndexes(hash, c.first);
    if (c.second != c.first) {
      auto more = LogIndexes(hash, c.second);
      logs.insert(logs.end(), more.begin(), more.end());
    }
    ASSERT_EQ(logs.size(), 2u);
    Mine(kConfirmations);
    if (c.recharge) {
      auto r = P().Recharge(hash);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, kProcessing);
      // Both were stored before the answer.
      EXPECT_EQ(Rows(hash), 2);
    }
    for (int i = 0; i < 600 && Rows(hash) < 2; ++i) std::this_thread::sleep_for(100ms);
    // Whichever deposit was stored first keeps the bare hash as its order id, as a lone
    // deposit does (two trackers may find them in either order); the other is named by the
    // hash and its log index.
    struct Want {
      std::string orderId, amount, contract;
    };
    std::map<std::string, Want> want;  // by user account
    int bare = 0;
    for (const auto& row :
         P().Rows("depositions", "UserAccount, OrderId, LogIndex", "Txhash = '" + hash + "'")) {
      const std::string& orderId = row[1];
      if (orderId == hash) {
        ++bare;
      } else {
        EXPECT_EQ(orderId, hash + "-" + row[2]);
      }
      EXPECT_THAT(logs, ::testing::Contains(std::stoll(row[2])));
      want[row[0]] = {orderId, row[0] == "kate" ? "5" : "6",
                      (row[0] == "kate" ? c.first : c.second).Hex()};
    }
    EXPECT_EQ(bare, 1);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_TRUE(want.contains("kate") && want.contains("leo"));
    for (const auto& [user, w] : want) ASSERT_TRUE(receiver_->WaitFor(w.orderId, 1)) << user;
    SettleDelivery();
    size_t before = 0;
    for (const auto& [user, w] : want) {
      SCOPED_TRACE(user);
      const auto got = receiver_->For(w.orderId);
      before += got.size();
      EXPECT_EQ(Str(got[0], "user_account"), user);
      EXPECT_EQ(Str(got[0], "amount"), w.amount);
      EXPECT_EQ(Str(got[0], "contract"), w.contract);
      EXPECT_EQ(Str(got[0], "from_address"), Depositor().Hex());
      EXPECT_EQ(Str(got[0], "key"), ExpectedCallbackKey(got[0]));
      // Repeats of an order id carry the same body.
      for (const auto& cb : got) EXPECT_EQ(cb, got[0]);
    }

    // A recharge later calls both back again with the stored bodies.
    auto r = P().Recharge(hash);
    EXPECT_EQ(r.status, 200) << r.body;
    size_t after = 0;
    for (const auto& [user, w] : want) {
      const auto got = receiver_->For(w.orderId);
      after += got.size();
      EXPECT_EQ(got.back(), got.front()) << user;
    }
    EXPECT_EQ(after, before + 2);
    EXPECT_EQ(Rows(hash), 2);
  }

  // Of a transaction that pays a served contract and one not served, only the served deposit
  // is credited.
  const std::string mixed =
      Chain().DepositTwice(Depositor(), kDepositor, foreign, "mia", 7, one, "nick", 8).txHash.Hex();
  Mine(kConfirmations);
  auto r = P().Recharge(mixed);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(receiver_->WaitFor(mixed, 1));
  EXPECT_EQ(Str(receiver_->For(mixed)[0], "user_account"), "nick");
  SettleDelivery();
  EXPECT_EQ(Rows(mixed), 1);
}

TEST_F(RechargeService, TransactionsWithoutADepositOfAServedContractAreRefused) {
  P().NewService("refusing");
  const auto transfer = Chain().Send(kDepositor, {Fresh(30).Hex()}, "1");
  const Address foreign = Chain().DeployBanking(kDepositor);
  const std::string foreignDeposit =
      Chain().DepositNative(foreign, kDepositor, "mallory", 5).txHash.Hex();
  struct Case {
    std::string name;
    std::string body;
    std::string answer;  // exact, or the start of it when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"ordinary transfer", R"({"Txhash":")" + transfer.txHash.Hex() + R"("})",
       "event log not found"},
      {"deposit into a contract not served", R"({"txhash":")" + foreignDeposit + R"("})",
       "event log not found"},
      {"not JSON", "Txhash=0x12", "invalid JSON: "},
  };
  const auto deposits = P().Count("depositions");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(P().userPort, "POST", "/api/user/recharge", c.body);
    EXPECT_EQ(r.status, 400);
    if (c.answer.ends_with(": ")) {
      EXPECT_THAT(r.body, StartsWith(c.answer));
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_EQ(P().Count("depositions"), deposits);
  EXPECT_TRUE(receiver_->For(foreignDeposit).empty());
}

TEST_F(RechargeService, WithTheApplicationServerAwayTheDepositStaysStored) {
  const Address bank = P().NewService("unheard");
  receiver_->Stop();
  const std::string unheard = Chain().DepositNative(bank, kDepositor, "judy", 40).txHash.Hex();
  Mine(kConfirmations);
  auto r = P().Recharge(unheard);
  receiver_->Start();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Something wrong in service, please inform the administrator");
  EXPECT_EQ(Rows(unheard), 1);
  // Once the application server is back, the same request calls it back.
  r = P().Recharge(unheard);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(receiver_->For(unheard).empty());
}

}  // namespace
}  // namespace admintest
