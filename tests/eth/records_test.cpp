/*
 * Checks how JSON answers of an Ethereum node become logs, receipts, transactions and blocks, and
 * how call and filter parameters become JSON. Sample documents are kept as text; J parses one, and
 * With gives a copy with a single member changed or removed, so a bad case can differ from a good
 * document in one place. The good samples are decoded and compared field by field, then damaged
 * ones must come back as error values. The remaining tests cover the JSON parser, the hex
 * quantities and the exact text of outgoing parameters.
 */
#include "eth/records.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace eth {
namespace {

namespace json = boost::json;

// Shapes as anvil answers them.
constexpr std::string_view kLog = R"({
  "address": "0x5fbdb2315678afecb367f032d93f642f64180aa3",
  "topics": ["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef",
             "0x000000000000000000000000f39fd6e51aad88f6f4ce6ab8827279cfffb92266"],
  "data": "0x00000000000000000000000000000000000000000000000000000000000003e8",
  "blockHash": "0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb8df2",
  "blockNumber": "0x5",
  "blockTimestamp": "0x6761d2f0",
  "transactionHash": "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788",
  "transactionIndex": "0x0",
  "logIndex": "0x2",
  "removed": false
})";

// A contract creation: to is null and contractAddress is set. Numbers are hex quantities, for
// example 0x5208 = 5 * 4096 + 2 * 256 + 8 = 21000 gas.
constexpr std::string_view kReceipt = R"({
  "type": "0x0", "status": "0x1", "cumulativeGasUsed": "0x5208", "logs": [],
  "logsBloom": "0x00",
  "transactionHash": "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788",
  "transactionIndex": "0x0",
  "blockHash": "0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb8df2",
  "blockNumber": "0x1",
  "gasUsed": "0x5208", "effectiveGasPrice": "0x77359400",
  "from": "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",
  "to": null,
  "contractAddress": "0x5fbdb2315678afecb367f032d93f642f64180aa3"
})";

// A pending legacy transaction: the three block members are null. Its v follows EIP-155, chainId *
// 2 + 35 or 36, here 1 * 2 + 35 = 37 = 0x25.
constexpr std::string_view kTx = R"({
  "hash": "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788",
  "nonce": "0x9", "blockHash": null, "blockNumber": null, "transactionIndex": null,
  "from": "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f",
  "to": "0x3535353535353535353535353535353535353535",
  "value": "0xde0b6b3a7640000", "gasPrice": "0x4a817c800", "gas": "0x5208", "input": "0x",
  "v": "0x25", "r": "0x28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276",
  "s": "0x67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83",
  "type": "0x0", "chainId": "0x1"
})";

// Members without the enclosing braces, so this is not JSON by itself. Users put "{" in front and
// append a comma, the transactions member and "}".
constexpr std::string_view kBlockHead = R"(
  "number": "0x10", "hash": "0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb8df2",
  "parentHash": "0x0000000000000000000000000000000000000000000000000000000000000001",
  "timestamp": "0x6761d2f0", "gasLimit": "0x1c9c380", "gasUsed": "0x0",
  "baseFeePerGas": "0x3b9aca00")";

json::value J(std::string_view text) {
  return ParseJson(text).value();
}

// A copy of doc with member key replaced by the JSON text value (or removed when empty).
json::value With(std::string_view doc, std::string_view key, std::string_view value) {
  json::value v = J(doc);
  // Empty text is not valid JSON, so it can serve as the mark for removal. A JSON empty string
  // would be passed as two quote characters.
  if (value.empty()) {
    v.as_object().erase(key);
  } else {
    // The value is parsed as JSON, so a string must bring its own quotes: "0x7" with quotes is a
    // string, a bare 5 is a number. The key must be spelt as in the document, since operator[]
    // adds a member that is not there.
    v.as_object()[key] = J(value);
  }
  return v;
}

TEST(Records, DecodesWellFormedAnswers) {
  auto log = DecodeLog(J(kLog));
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(log->address.Hex(), "0x5FbDB2315678afecb367f032d93F642f64180aa3");
  ASSERT_EQ(log->topics.size(), 2u);
  EXPECT_EQ(log->data.size(), 32u);
  EXPECT_EQ(log->blockNumber, 5u);
  EXPECT_EQ(log->logIndex, 2u);
  EXPECT_FALSE(log->removed);

  auto r = DecodeReceipt(J(kReceipt));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 1u);
  EXPECT_EQ(r->gasUsed, 21000u);
  EXPECT_EQ(r->effectiveGasPrice.value(), 2000000000);
  EXPECT_EQ(r->contractAddress->Hex(), "0x5FbDB2315678afecb367f032d93F642f64180aa3");
  // A null contractAddress decodes to an empty optional and is no error. The same holds for an
  // absent effectiveGasPrice below, while a present but malformed value of either is refused in
  // the next test.
  auto noContract = DecodeReceipt(With(kReceipt, "contractAddress", "null"));
  ASSERT_TRUE(noContract);
  EXPECT_FALSE(noContract->contractAddress);
  EXPECT_FALSE(DecodeReceipt(With(kReceipt, "effectiveGasPrice", ""))->effectiveGasPrice);

  auto t = DecodeTransaction(J(kTx));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->IsPending());
  EXPECT_EQ(t->nonce, 9u);
  EXPECT_EQ(t->value, U256(1000000000000000000ull));
  EXPECT_EQ(t->v, 37);
  // A block number alone ends the pending state, although blockHash and transactionIndex are still
  // null in this copy.
  auto mined = DecodeTransaction(With(kTx, "blockNumber", R"("0x7")"));
  ASSERT_TRUE(mined);
  EXPECT_FALSE(mined->IsPending());
  EXPECT_FALSE(DecodeTransaction(With(kTx, "to", "null"))->to);

  // Nodes list a block's transactions either as hashes or as full objects. With hashes, only
  // txHashes is filled; with objects, both lists are, and each entry of txHashes is the hash of
  // the transaction at the same index.
  auto hashes =
      DecodeBlock(J(std::string("{") + std::string(kBlockHead) + R"(, "transactions": [")" +
                    std::string(log->txHash.Hex()) + R"("]})"));
  ASSERT_TRUE(hashes) << hashes.error().Text();
  EXPECT_EQ(hashes->header.number, 16u);
  EXPECT_EQ(hashes->header.baseFee.value(), 1000000000);
  EXPECT_EQ(hashes->txHashes.size(), 1u);
  EXPECT_TRUE(hashes->transactions.empty());
  auto full = DecodeBlock(J(std::string("{") + std::string(kBlockHead) + R"(, "transactions": [)" +
                            std::string(kTx) + "]}"));
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_EQ(full->transactions.size(), 1u);
  EXPECT_EQ(full->txHashes[0], full->transactions[0].hash);
}

TEST(Records, HostileAnswersGiveErrors) {
  struct DocCase {
    const char* name;
    json::value doc;
  };
  // A 1 followed by 64 hex zeros is 2^256, one more than the largest U256.
  const std::string tooBig = R"("0x1)" + std::string(64, '0') + R"(")";
  // Each row must fail, whether by wrong JSON type, wrong length, bad digits or overflow. 0x1 with
  // 16 zeros is 2^64, which fits a U256 but not the 64-bit block number. An odd digit count is
  // refused in data, which holds whole bytes, but is fine in quantities such as 0x5.
  DocCase logs[] = {
      {"not an object", J("[]")},
      {"a number", J("5")},
      {"null", J("null")},
      {"missing address", With(kLog, "address", "")},
      {"address a number", With(kLog, "address", "5")},
      {"short address", With(kLog, "address", R"("0x5fbdb2315678afecb367f032d93f642f64180a")")},
      {"topics not array", With(kLog, "topics", R"("0x00")")},
      {"topic too short", With(kLog, "topics", R"(["0x01"])")},
      {"topic not a string", With(kLog, "topics", "[1]")},
      {"odd data", With(kLog, "data", R"("0x123")")},
      {"data without prefix", With(kLog, "data", R"("12")")},
      {"data bad digit", With(kLog, "data", R"("0xzz")")},
      {"block number as JSON number", With(kLog, "blockNumber", "5")},
      {"block number over 64 bits", With(kLog, "blockNumber", R"("0x10000000000000000")")},
      {"block number over 256 bits", With(kLog, "blockNumber", tooBig)},
      {"block number empty", With(kLog, "blockNumber", R"("0x")")},
      {"block number decimal", With(kLog, "blockNumber", R"("12")")},
      {"block number negative", With(kLog, "blockNumber", R"("-0x1")")},
      {"removed not bool", With(kLog, "removed", R"("false")")},
      {"missing tx hash", With(kLog, "transactionHash", "")},
  };
  for (const auto& c : logs) {
    auto r = DecodeLog(c.doc);
    // An assertion rather than an expectation, because the next line reads error(), which needs a
    // failed result. A row that decodes therefore ends the test at once.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadNodeAnswer)) << c.name << ": " << r.error().Text();
  }
  EXPECT_FALSE(DecodeLogs(J(kLog)));  // an object, not an array
  // One bad element refuses the whole array; the valid log before it is not returned.
  EXPECT_FALSE(DecodeLogs(J(std::string("[") + std::string(kLog) + ", 1]")));

  // The "[{}]" row shows that an error in a nested log makes the receipt fail as well, with the
  // same ErrBadNodeAnswer.
  DocCase receipts[] = {
      {"missing status", With(kReceipt, "status", "")},
      {"status null", With(kReceipt, "status", "null")},
      {"logs not array", With(kReceipt, "logs", "{}")},
      {"bad log inside", With(kReceipt, "logs", "[{}]")},
      {"gas used huge", With(kReceipt, "gasUsed", tooBig)},
      {"effective price huge", With(kReceipt, "effectiveGasPrice", tooBig)},
      {"contract address bad", With(kReceipt, "contractAddress", R"("0x12")")},
      {"missing block number", With(kReceipt, "blockNumber", "")},
  };
  for (const auto& c : receipts) {
    auto r = DecodeReceipt(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadNodeAnswer)) << c.name << ": " << r.error().Text();
  }

  // The sample has type 0x0, so its gasPrice is mandatory. The number 37 equals the right v, yet
  // is refused because quantities must be hex strings.
  DocCase txs[] = {
      {"not object", J(R"("0x00")")},
      {"missing hash", With(kTx, "hash", "")},
      {"legacy without gas price", With(kTx, "gasPrice", "")},
      {"value huge", With(kTx, "value", tooBig)},
      {"input odd", With(kTx, "input", R"("0x0")")},
      {"to bad", With(kTx, "to", "[]")},
      {"missing from", With(kTx, "from", "")},
      {"v not a string", With(kTx, "v", "37")},
  };
  for (const auto& c : txs) {
    auto r = DecodeTransaction(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadNodeAnswer)) << c.name << ": " << r.error().Text();
  }

  const std::string head = std::string("{") + std::string(kBlockHead);
  // The mixed row holds a valid object and then a valid hash; it is the combination that is
  // refused, so a list must keep to one form.
  DocCase blocks[] = {
      {"no transactions", J(head + "}")},
      {"transactions not array", J(head + R"(, "transactions": {}})")},
      {"bad tx hash", J(head + R"(, "transactions": ["0x01"]})")},
      {"mixed", J(head + R"(, "transactions": [)" + std::string(kTx) +
                  R"(, "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788"]})")},
      {"missing number", J(R"({"transactions": []})")},
  };
  for (const auto& c : blocks) {
    auto r = DecodeBlock(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadNodeAnswer)) << c.name << ": " << r.error().Text();
  }
}

TEST(Records, ParseJsonRefusesBrokenText) {
  // These cover empty and cut-off text, a missing value, a trailing comma, an incomplete escape
  // and extra text after a complete document.
  for (std::string_view text : {"", "{", "{\"a\":}", "nul", "[1,]", "\"\\u12\"", "{} x"}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrBadNodeAnswer)) << text;
  }
  // Deep nesting is refused by the parser's depth limit instead of overflowing the stack.
  EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(Records, Quantities) {
  EXPECT_EQ(ParseQuantity("0x0").value(), 0);
  EXPECT_EQ(ParseQuantity("0xFF").value(), 255);
  EXPECT_EQ(ParseQuantityUint64("0xffffffffffffffff").value(), UINT64_MAX);
  EXPECT_TRUE(ParseQuantityUint64("0x10000000000000000").error().Is(ErrNumberOverflow));
  // 64 digits f are 2^256 - 1, the largest value that fits; the next line tries one more than
  // that. Called directly, the parser reports ErrNumberOverflow.
  EXPECT_EQ(ParseQuantity("0x" + std::string(64, 'f')).value(), ~U256(0));
  EXPECT_TRUE(ParseQuantity("0x1" + std::string(64, '0')).error().Is(ErrNumberOverflow));
  for (std::string_view bad : {"", "0x", "12", "x1", "0x1g", "0x 1"}) {
    EXPECT_FALSE(ParseQuantity(bad)) << bad;
  }
  EXPECT_EQ(BlockNumberArg(std::nullopt), "latest");
  EXPECT_EQ(BlockNumberArg(26), "0x1a");
}

TEST(Records, CallMsgAndFilterQueryParams) {
  // Results are compared as serialized text, so member order counts. Unset members are left out,
  // but a value that is set to zero is written as "0x0"; that is why value is reset, not zeroed,
  // before the second comparison.
  CallMsg msg;
  msg.from = Address::FromHex("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();
  msg.value = U256(0);
  msg.data = {0xa9, 0x05};
  EXPECT_EQ(
      json::serialize(CallMsgToJson(msg)),
      R"({"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","data":"0xa905","value":"0x0"})");
  msg.to = Address::FromHex("0x3535353535353535353535353535353535353535").value();
  msg.gas = 21000;
  msg.gasPrice = U256(1);
  msg.value.reset();
  msg.data.clear();
  EXPECT_EQ(
      json::serialize(CallMsgToJson(msg)),
      R"({"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
      R"("to":"0x3535353535353535353535353535353535353535","gas":"0x5208","gasPrice":"0x1"})");

  Hash transfer = Keccak256(std::string_view("Transfer(address,address,uint256)"));
  Hash other = Keccak256(std::string_view("Approval(address,address,uint256)"));
  FilterQuery q;
  q.fromBlock = 16;
  q.addresses = {msg.to.value()};
  // Topics match by position: an inner list means any one of its hashes, and an empty one becomes
  // null, which matches anything. With no toBlock set, the range ends at "latest".
  q.topics = {{transfer, other}, {}, {transfer}};
  EXPECT_EQ(json::serialize(FilterQueryToJson(q).value()),
            R"({"fromBlock":"0x10","toBlock":"latest",)"
            R"("address":["0x3535353535353535353535353535353535353535"],"topics":[[")" +
                transfer.Hex() + R"(",")" + other.Hex() + R"("],null,[")" + transfer.Hex() +
                R"("]]})");

  // A block hash replaces the range, so no default toBlock may appear in the output. Setting a
  // range end as well is an error.
  FilterQuery byHash;
  byHash.blockHash = transfer;
  EXPECT_EQ(json::serialize(FilterQueryToJson(byHash).value()),
            R"({"blockHash":")" + transfer.Hex() + R"("})");
  byHash.toBlock = 5;
  EXPECT_TRUE(FilterQueryToJson(byHash).error().Is(ErrFilterBlockHashAndRange));
}

}  // namespace
}  // namespace eth
