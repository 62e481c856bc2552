#include "depositListener/dataModel/dataModel.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace depositListener::dataModel {
namespace {

const CurrencySettings kSettings{"BNB", "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",
                                 "0xdAC17F958D2ee523a2206206994597C13D831ec7"};

TEST(DataModel, ClassifiesTokenAddressesByteForByte) {
  struct Case {
    std::string recorded;
    CurrencyType currency;
    std::string contractAddr;
    std::string ctype;
  } cases[] = {
      {"", CurrencyType_Native, "", "BNB"},
      {std::string(kZeroAddressText), CurrencyType_Native, "", "BNB"},
      // Not the zero-address text, so an unknown token.
      {"0x00", CurrencyType_ERC20, "0x00", "Unknown"},
      {kSettings.wethContractAddress, CurrencyType_ERC20, kSettings.wethContractAddress, "WETH"},
      {kSettings.usdtContractAddress, CurrencyType_ERC20, kSettings.usdtContractAddress, "USDT"},
      // Case counts: a lower-case form of a configured address is not that token.
      {"0xdac17f958d2ee523a2206206994597c13d831ec7", CurrencyType_ERC20,
       "0xdac17f958d2ee523a2206206994597c13d831ec7", "Unknown"},
  };
  for (const auto& c : cases) {
    DepositEvent e;
    ClassifyCurrency(e, c.recorded, kSettings);
    EXPECT_EQ(e.Currency, c.currency) << c.recorded;
    EXPECT_EQ(e.ContractAddr, c.contractAddr) << c.recorded;
    EXPECT_EQ(e.Ctype, c.ctype) << c.recorded;
  }
}

TEST(DataModel, WethWinsWhenBothSettingsHoldTheSameText) {
  CurrencySettings same{"ETH", "0x1111111111111111111111111111111111111111",
                        "0x1111111111111111111111111111111111111111"};
  EXPECT_EQ(SpecCurrencytype("0x1111111111111111111111111111111111111111", same), "WETH");
  // Defaults ("?") never match a real address.
  CurrencySettings defaults{"?", "?", "?"};
  EXPECT_EQ(SpecCurrencytype(kSettings.usdtContractAddress, defaults), "Unknown");
}

TEST(DataModel, JsonFormLeavesOutAnEmptyContractAddress) {
  DepositEvent native{CurrencyType_Native,
                      "",
                      "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
                      "user-1",
                      "0x5FbDB2315678afecb367f032d93F642f64180aa3",
                      "1000",
                      7,
                      "0x" + std::string(64, 'a'),
                      "ETH"};
  EXPECT_EQ(ToJsonText(native),
            R"({"Currency":1,"From":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","UID":"user-1",)"
            R"("To":"0x5FbDB2315678afecb367f032d93F642f64180aa3","Value":"1000","BlockNumber":7,)"
            R"("TxHash":"0x)" +
                std::string(64, 'a') + R"(","LogIndex":-1,"Ctype":"ETH","BlockHash":""})");
  auto token = native;
  token.Currency = CurrencyType_ERC20;
  token.ContractAddr = kSettings.usdtContractAddress;
  EXPECT_NE(
      ToJsonText(token).find(
          R"("Currency":2,"ContractAddr":"0xdAC17F958D2ee523a2206206994597C13D831ec7","From")"),
      std::string::npos);
}

// Every field ToJson writes comes back, whatever bytes the texts hold: each member of the JSON
// form is given a value of its kind that no default has, so a field FromJson does not read
// shows up here.
TEST(DataModel, JsonFormReadsBackEveryField) {
  DepositEvent e{CurrencyType_ERC20, "0xC", "0xA", "u", "0xB", "5", 3, "0xH", "USDT"};
  e.PlaceInTx = 0;  // written only when known
  auto o = ToJson(e);
  int64_t n = 11;
  for (auto& [name, v] : o) {
    if (v.is_string())
      v = std::string(name) + " \xF0\x9F\xA6\x8A bad\xff\xfe \"q\" \\ \n";
    else if (v.is_int64())
      v = n++;
    else
      ADD_FAILURE() << "a member of a kind the test does not know: " << name;
  }
  const std::string text = boost::json::serialize(o);
  auto back = FromJsonText(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(boost::json::serialize(ToJson(*back)), text);
  EXPECT_EQ(back->UID, "UID \xF0\x9F\xA6\x8A bad\xff\xfe \"q\" \\ \n");

  // Absent members keep their zero values; a member of the wrong kind or a broken text fails.
  auto empty = FromJsonText("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DepositEvent{});
  for (const char* bad : {R"({"UID":5})", R"({"BlockNumber":"7"})", "[1]", "{\"UID\":", ""})
    EXPECT_FALSE(FromJsonText(bad)) << bad;
}

// A log as a road reads it: contract, block, transaction, index.
DepositEvent Log(std::string to, std::string block, std::string tx, int64_t index) {
  DepositEvent e;
  e.To = std::move(to);
  e.BlockHash = std::move(block);
  e.TxHash = std::move(tx);
  e.LogIndex = index;
  return e;
}

// A deposit's place counts only the logs of its own contract and transaction, by log index,
// whether the logs come as a whole (a block range, a receipt) or one by one (a subscription).
TEST(DataModel, PlaceInTransactionCountsTheContractsLogsOfTheTransaction) {
  struct Case {
    const char* name;
    std::vector<DepositEvent> logs;  // in the order they arrive
    std::vector<int64_t> places;
  };
  const std::vector<Case> cases = {
      {"one deposit", {Log("A", "b1", "t1", 7)}, {0}},
      {"two transactions interleaved in a block",
       {Log("A", "b1", "t1", 1), Log("A", "b1", "t2", 2), Log("A", "b1", "t1", 4),
        Log("A", "b1", "t2", 6)},
       {0, 0, 1, 1}},
      {"two contracts in one transaction",
       {Log("A", "b1", "t1", 0), Log("B", "b1", "t1", 1), Log("A", "b1", "t1", 2)},
       {0, 0, 1}},
      {"the same transaction in two blocks (a reorganisation)",
       {Log("A", "b1", "t1", 3), Log("A", "b2", "t1", 5)},
       {0, 0}},
      {"a log read twice", {Log("A", "b1", "t1", 3), Log("A", "b1", "t1", 3)}, {0, 0}},
      {"no log index or no transaction: not known",
       {Log("A", "b1", "t1", -1), Log("A", "b1", "", 2), Log("A", "b1", "t1", 9)},
       {-1, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = c.logs;
    NumberPlacesInTx(whole);
    PlaceCounter counter;
    for (size_t i = 0; i < c.logs.size(); ++i) {
      auto one = c.logs[i];
      counter.Number(one);
      EXPECT_EQ(whole[i].PlaceInTx, c.places[i]) << i;
      EXPECT_EQ(one.PlaceInTx, c.places[i]) << i;
    }
  }
  // Read as a whole, the order of the logs does not matter.
  std::vector<DepositEvent> reversed = {Log("A", "b1", "t1", 9), Log("A", "b1", "t1", 4)};
  NumberPlacesInTx(reversed);
  EXPECT_EQ(reversed[0].PlaceInTx, 1);
  EXPECT_EQ(reversed[1].PlaceInTx, 0);
}

TEST(DataModel, RecordFormNamesEveryField) {
  DepositEvent e{CurrencyType_Native, "", "0xA", "u", "0xB", "5", 3, "", "ETH"};
  EXPECT_EQ(fmt::format("{}", e),
            "{Currency:1 ContractAddr: From:0xA UID:u To:0xB Value:5 BlockNumber:3 TxHash: "
            "LogIndex:-1 Ctype:ETH}");
  e.LogIndex = 4;
  EXPECT_NE(fmt::format("{}", e).find("TxHash: LogIndex:4 Ctype:ETH}"), std::string::npos);
}

}  // namespace
}  // namespace depositListener::dataModel
