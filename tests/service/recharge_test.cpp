// The user recharge of a running process whose trackers wait for two confirmations, so a
// recharge can come before the trackers find a deposit: what is stored, what is called back,
// and what is refused.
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

TEST_F(RechargeService, ADepositNotFoundYetIsStoredAndNotCalledBackAgainWhenFound) {
  const Address bank = P().NewService("early");
  const std::string early = Chain().DepositNative(bank, kDepositor, "grace", 10).txHash.Hex();
  auto r = P().Recharge(early);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kProcessing);
  EXPECT_EQ(Rows(early), 1);
  ASSERT_FALSE(receiver_->For(early).empty());
  auto cb = receiver_->For(early)[0];
  EXPECT_EQ(Str(cb, "user_account"), "grace");
  EXPECT_EQ(Str(cb, "contract"), bank.Hex());
  EXPECT_EQ(Str(cb, "key"), ExpectedCallbackKey(cb));
  // The stored row is due for delivery until the recharge marks it delivered, so the delivery
  // workers may send it once more meanwhile (repeats are allowed): let that settle first.
  for (int i = 0; i < 300 && P().Count("depositions", "Txhash = '" + early +
                                                          "' AND CallbackDelivered = 1") == 0;
       ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);
  const size_t calledBack = receiver_->For(early).size();
  // A contract deployed while running waits for confirmations like any other.
  EXPECT_FALSE(HasLine(P().ServiceLog(), {"INFO: catch the deposit event {", "TxHash:" + early}));

  // The trackers find it once confirmed, after the recharge: nothing is called back again.
  // They hand deposits on in order, so once a later one is called back the early one has been
  // handled too.
  const std::string later = Chain().DepositNative(bank, kDepositor, "heidi", 20).txHash.Hex();
  Mine(kConfirmations);
  ASSERT_TRUE(receiver_->WaitFor(later, 1));
  EXPECT_TRUE(HasLine(P().ServiceLog(), {"INFO: catch the deposit event {", "TxHash:" + early}));
  EXPECT_EQ(receiver_->For(early).size(), calledBack);
  EXPECT_EQ(Rows(early), 1);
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
