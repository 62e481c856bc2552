/*
 * Checks the contract texts built into the program against the compiler output on disk and against
 * the interface the bindings expect. The first test compares the embedded constants and the
 * metadata objects with the files read by ReadOut; the others work on the constants alone,
 * decoding the creation code or parsing the ABI. The tests share no state and need no node, but
 * COFFER_SOURCE_DIR must point at a source tree holding contracts/out.
 */
#include "contractABI/Banking/metadata.hpp"
#include "contractABI/ERC20/metadata.hpp"
#include "eth/abi/abi.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Trailing line breaks are dropped because the embedded texts have none. A file that cannot be
// opened yields an empty string, which then shows up as a failed comparison.
std::string ReadOut(const std::string& name) {
  std::ifstream in(std::string(COFFER_SOURCE_DIR) + "/contracts/out/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

using contractABI::Banking::BankingABI;
using contractABI::Banking::BankingBin;
using contractABI::Banking::BankingMetaData;
using contractABI::ERC20::ERC20ABI;
using contractABI::ERC20::ERC20MetaData;

TEST(Assets, EmbeddedTextsEqualTheCompiledFiles) {
  EXPECT_EQ(BankingABI, ReadOut("Banking.abi.json"));
  EXPECT_EQ(BankingBin, ReadOut("Banking.bin"));
  EXPECT_EQ(BankingMetaData.ABI, BankingABI);
  EXPECT_EQ(BankingMetaData.Bin, BankingBin);
  EXPECT_EQ(ERC20ABI, ReadOut("ERC20.abi.json"));
  EXPECT_EQ(ERC20MetaData.ABI, ERC20ABI);
  // The ERC20 binding carries an interface only, without creation code to deploy.
  EXPECT_TRUE(ERC20MetaData.Bin.empty());
}

TEST(Assets, BankingCreationCodeIsLowerHexEndingInSolc0812Metadata) {
  ASSERT_TRUE(BankingBin.starts_with("0x"));
  const std::string_view digits = BankingBin.substr(2);
  EXPECT_EQ(digits.size() % 2, 0u);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // CBOR metadata: ... "solc" (64736f6c63) as bytes 43 00080c, then its 51-byte length 0033.
  EXPECT_TRUE(BankingBin.ends_with("64736f6c634300080c0033"));
  auto code = eth::HexDecode(BankingBin);
  ASSERT_TRUE(code.has_value());
  // The last two bytes are a big-endian length that does not count itself: 0x00 << 8 | 0x33 is 51.
  // Stepping back 2 + 51 bytes from the end therefore lands on the first metadata byte.
  const size_t meta = size_t(code->at(code->size() - 2)) << 8 | code->at(code->size() - 1);
  EXPECT_EQ(meta, 51u);
  EXPECT_EQ(code->at(code->size() - 2 - meta), 0xa2);  // a map of two entries: ipfs, solc
}

TEST(Assets, BankingABIHasExactlyTheContractInterface) {
  boost::system::error_code ec;
  auto root = boost::json::parse(std::string(BankingABI), ec);
  ASSERT_FALSE(ec);
  // Counting the raw JSON entries as well as the parsed ones below catches an entry that the
  // parser might leave out: 1 + 4 + 18 = 23.
  EXPECT_EQ(root.as_array().size(), 23u);  // constructor, 4 events, 18 functions
  EXPECT_EQ(BankingABI.find_first_of("\r\n\t"), std::string_view::npos) << "one line";

  auto abi = eth::abi::ABI::Parse(BankingABI);
  ASSERT_TRUE(abi.has_value()) << abi.error().Text();
  EXPECT_TRUE(abi->HasConstructor());
  EXPECT_EQ(abi->Methods().size(), 18u);
  EXPECT_EQ(abi->Events().size(), 4u);
}

TEST(Assets, ERC20ABIIsTheStandardInterface) {
  auto abi = eth::abi::ABI::Parse(ERC20ABI);
  ASSERT_TRUE(abi.has_value()) << abi.error().Text();
  // Sets make the comparison independent of the order in the ABI text, and full signatures catch a
  // changed parameter type as well as a changed name.
  std::set<std::string> methods, events;
  for (const auto& m : abi->Methods()) methods.insert(m.signature);
  for (const auto& e : abi->Events()) events.insert(e.signature);
  EXPECT_EQ(methods,
            (std::set<std::string>{
                "allowance(address,address)", "approve(address,uint256)", "balanceOf(address)",
                "decimals()", "decreaseAllowance(address,uint256)",
                "increaseAllowance(address,uint256)", "name()", "symbol()", "totalSupply()",
                "transfer(address,uint256)", "transferFrom(address,address,uint256)"}));
  EXPECT_EQ(events, (std::set<std::string>{"Approval(address,address,uint256)",
                                           "Transfer(address,address,uint256)"}));
  ASSERT_TRUE(abi->HasConstructor());
  ASSERT_EQ(abi->GetConstructor().inputs.size(), 2u);
  EXPECT_EQ(abi->GetConstructor().inputs[0].name, "name_");
  EXPECT_EQ(abi->GetConstructor().inputs[1].name, "symbol_");
}

}  // namespace
