/*
 * Checks ABI parsing, selectors, encoding and decoding against three kinds of reference: fixed
 * tables, the output of cast, and round trips through the library itself. Banking() supplies one
 * parsed ABI that many tests share, while EncodeCases() supplies valid value sets both to the
 * comparison with cast and to the test that damages encodings. Tests of bad input expect a
 * particular error value, not just a failure, so changing which check fires first can break them.
 * Helpers turn literals into bytes, addresses, topic words and type lists. Tests keep no mutable
 * state between them and can run in any order.
 */
#include "eth/abi/abi.hpp"
#include "contractABI/Banking/metadata.hpp"
#include "contractABI/ERC20/metadata.hpp"
#include "eth/abi/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cast_tool.hpp"

namespace eth::abi {
namespace {

using testing_tools::Cast;

// Malformed text is recorded as a test failure and yields empty bytes. EXPECT is used because
// gtest's ASSERT macros contain a plain return, which does not compile in a function returning a
// value.
Bytes Hex(std::string_view text) {
  auto b = HexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

Address Addr(std::string_view text) {
  return Address::FromHex(text).value();
}

// The function-local static is parsed on first use and lives until the program ends, so tests can
// keep references and method or event handles obtained from it.
const ABI& Banking() {
  static const ABI abi = ABI::Parse(contractABI::Banking::BankingABI).value();
  return abi;
}

// ---- selectors and topics ----

struct SelectorCase {
  // Must be the canonical form, with no spaces, parameter names or aliases, because this exact
  // text is hashed.
  const char* signature;
  // Holds 0x and 8 digits for a function, but 0x and 64 digits for an event, whose topic is the
  // whole hash.
  const char* selector;
};

// Must list every method of the Banking ABI, since the test compares the table's length with
// Methods().size(). A function added to the contract needs a row here.
const SelectorCase kBankingFunctions[] = {
    {"DEFAULT_ADMIN_ROLE()", "0xa217fddf"},
    {"WITHDRAWER_ROLE()", "0x85f438c1"},
    {"balanceAtERC20_Contract(string)", "0x5e046e12"},
    {"balanceAtGasToken()", "0x74de954d"},
    {"depositIdCounter()", "0x533573fe"},
    {"depositRecord(uint256)", "0xcf5658d4"},
    {"depositWithERC20(string,string,uint256)", "0x8c7ebad4"},
    {"depositWithGasToken(string)", "0x135a82c6"},
    {"getERC20_Contract(string)", "0x8594c505"},
    {"getRoleAdmin(bytes32)", "0x248a9ca3"},
    {"grantRole(bytes32,address)", "0x2f2ff15d"},
    {"hasRole(bytes32,address)", "0x91d14854"},
    {"renounceRole(bytes32,address)", "0x36568abe"},
    {"revokeRole(bytes32,address)", "0xd547741f"},
    {"setERC20_Contract(string,address)", "0x5398d702"},
    {"supportsInterface(bytes4)", "0x01ffc9a7"},
    {"withdrawWithERC20(string,address,uint256)", "0x8df6502b"},
    {"withdrawWithGasToken(address,uint256)", "0x33bc4f70"},
};

const SelectorCase kBankingEvents[] = {
    {"RoleAdminChanged(bytes32,bytes32,bytes32)",
     "0xbd79b86ffe0ab8e8776151514217cd7cacd52c909f66475c3af44e129f0b00ff"},
    {"RoleGranted(bytes32,address,address)",
     "0x2f8788117e7eff1d82e926ec794901d17c78024a50270940304540a733656f0d"},
    {"RoleRevoked(bytes32,address,address)",
     "0xf6391f5c32d9c69d2a47ea670b442974b53935d1edc7fd64eb21e047a839171b"},
    {"deposited(uint256,address,uint256,string,address)",
     "0x93d002c156919895879a752f0b9641a8533c267bb82b0f8e8b374c9381df395d"},
};

// Each selector is obtained in three ways: hashed from the signature, asked of cast, and read from
// the parsed ABI. When one differs, the other two show which source moved.
TEST(Selectors, BankingFunctionsMatchTableCastAndParsedABI) {
  // Without the size check, a method present in the ABI but absent from the table would go
  // unnoticed, as the loop walks the table alone.
  ASSERT_EQ(Banking().Methods().size(), std::size(kBankingFunctions));
  for (const auto& c : kBankingFunctions) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(SelectorHex(SelectorOf(c.signature)), c.selector);
    EXPECT_EQ(Cast({"sig", c.signature}), c.selector);
    auto m = Banking().MethodByName(c.signature);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->signature, c.signature);
    EXPECT_EQ(SelectorHex((*m)->selector), c.selector);
    // Lookup by selector has to land on the same entry as lookup by signature, not merely on an
    // equal selector.
    EXPECT_EQ(Banking().MethodBySelector((*m)->selector), *m);
  }
}

// Works like the function test, but asks cast for keccak instead of sig, because a topic keeps all
// 32 bytes of the hash and a selector keeps the first 4.
TEST(Selectors, BankingEventsMatchTableCastAndParsedABI) {
  ASSERT_EQ(Banking().Events().size(), std::size(kBankingEvents));
  for (const auto& c : kBankingEvents) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(EventTopic(c.signature).Hex(), c.selector);
    EXPECT_EQ(Cast({"keccak", c.signature}), c.selector);
    auto e = Banking().EventByName(c.signature);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_FALSE((*e)->anonymous);
    EXPECT_EQ((*e)->topic.Hex(), c.selector);
    EXPECT_EQ(Banking().EventByTopic((*e)->topic), *e);
  }
}

TEST(Selectors, RolesAndErc20Transfer) {
  // A role identifier is the Keccak-256 of the role's name as plain text. ResultsOfBankingCalls
  // feeds the same 32 bytes back as a call result.
  EXPECT_EQ(Keccak256(std::string_view("WITHDRAWER_ROLE")).Hex(),
            "0x10dac8c06a04bec0b551627dad28bc00d6516b0caacd1c7b345fcdb5211334e4");
  auto erc20 = ABI::Parse(contractABI::ERC20::ERC20ABI);
  ASSERT_TRUE(erc20.has_value()) << erc20.error().Text();
  // The bare name is enough while a single method bears it; an overloaded name gives
  // ErrAmbiguousName, as OverloadsNeedTheSignature shows.
  auto transfer = erc20->MethodByName("transfer");
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(SelectorHex((*transfer)->selector), "0xa9059cbb");
  EXPECT_EQ(Cast({"sig", "transfer(address,uint256)"}), "0xa9059cbb");
}

TEST(ParsedABI, BankingShape) {
  const ABI& abi = Banking();
  ASSERT_TRUE(abi.HasConstructor());
  // ConstructorArgumentsFollowCreationCode depends on this empty list when it expects the creation
  // code back unchanged.
  EXPECT_TRUE(abi.GetConstructor().inputs.empty());
  EXPECT_EQ(abi.GetConstructor().stateMutability, "nonpayable");

  auto record = abi.MethodByName("depositRecord").value();
  std::vector<std::string> names;
  for (const auto& o : record->outputs) names.push_back(o.name);
  // The order matters as much as the names: ResultsOfBankingCalls reads the decoded record by
  // these positions, with uid at index 1 and amount at index 3.
  EXPECT_EQ(names, (std::vector<std::string>{"from", "uid", "contractAddress", "amount"}));
  EXPECT_EQ(record->stateMutability, "view");
  EXPECT_EQ(abi.MethodByName("depositWithGasToken").value()->stateMutability, "payable");
  auto withdraw = abi.MethodByName("withdrawWithGasToken").value();
  // The payable mark survives only in internalType. The ABI type is plain address, and Type::Parse
  // refuses the text "address payable".
  EXPECT_EQ(withdraw->inputs[0].type, Type::AddressT());
  EXPECT_EQ(withdraw->inputs[0].internalType, "address payable");

  auto deposited = abi.EventByName("deposited").value();
  std::vector<bool> indexed;
  for (const auto& i : deposited->inputs) indexed.push_back(i.indexed);
  // Three indexed parameters plus the event hash make four topics; the last two travel in the
  // data. DepositedLog builds its logs on this split.
  EXPECT_EQ(indexed, (std::vector<bool>{true, true, true, false, false}));
}

// ---- encoding against cast ----

struct EncodeCase {
  const char* name;
  const char* signature;              // function signature for cast
  std::vector<std::string> castArgs;  // the same values as cast reads them
  // One value per type in the signature, in the same order as castArgs; otherwise Encode and cast
  // would be given different calls.
  std::vector<Value> values;
};

// Feeds both MatchesCastCalldataAndAbiEncode and DamagedEncodingsFailCleanlyOrRoundTrip, so a new
// row must be valid input and is also truncated and patched there.
std::vector<EncodeCase> EncodeCases() {
  // This is 2^256 - 1 in decimal for cast, the same number as ~U256(0) on the library's side.
  const std::string maxU =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  // These sit on either side of the padding boundary. As a lone argument, 32 characters take an
  // offset, a length and one text word, 96 bytes; 33 characters need a second text word with 31
  // bytes of padding, 128 bytes in all.
  const std::string s32(32, 'x'), s33(33, 'y');
  const Address user = Addr("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  const Hash role = Keccak256(std::string_view("WITHDRAWER_ROLE"));
  return {
      {"erc20 transfer of 1", "transfer(address,uint256)", {user.Hex(), "1"}, {user, U256(1)}},
      {"uint256 extremes", "f(uint256,uint256)", {"0", maxU}, {U256(0), ~U256(0)}},
      {"small uint and bools",
       "f(uint8,bool,bool,uint64)",
       {"255", "true", "false", "18446744073709551615"},
       {U256(255), true, false, U256(18446744073709551615ull)}},
      {"erc20 deposit",
       "depositWithERC20(string,string,uint256)",
       {"user-1", "USDT", "1000000000000000000"},
       {std::string("user-1"), std::string("USDT"), U256(1000000000000000000ull)}},
      {"empty uid", "depositWithGasToken(string)", {""}, {std::string()}},
      {"string of exactly one word", "depositWithGasToken(string)", {s32}, {s32}},
      {"string one byte past a word", "depositWithGasToken(string)", {s33}, {s33}},
      {"utf-8 uid",
       "depositWithGasToken(string)",
       {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c"},
       {std::string("h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c")}},
      {"bytes4 interface id",
       "supportsInterface(bytes4)",
       {"0x7965db0b"},
       {Bytes{0x79, 0x65, 0xdb, 0x0b}}},
      {"bytes32 role and address",
       "grantRole(bytes32,address)",
       {role.Hex(), user.Hex()},
       {FixedBytesValue(role), user}},
      {"string then address",
       "setERC20_Contract(string,address)",
       {"WETH", user.Hex()},
       {std::string("WETH"), user}},
      {"mixed static and dynamic",
       "f(string,bytes32,bytes,address,string,bool)",
       {"abc", role.Hex(), "0xdeadbeef", user.Hex(), s33, "true"},
       {std::string("abc"), FixedBytesValue(role), Bytes{0xde, 0xad, 0xbe, 0xef}, user, s33, true}},
      {"empty bytes", "f(bytes)", {"0x"}, {Bytes{}}},
      {"no arguments", "balanceAtGasToken()", {}, {}},
  };
}

// Splits the text between the first '(' and the last ')' at every comma, so it suits flat argument
// lists without tuples or a return list. For "f(uint8,bool)" it parses "uint8", keeps "bool",
// finds no further comma and stops after that. "f()" gives no types.
std::vector<Type> TypesOfSignature(std::string_view sig) {
  std::vector<Type> types;
  auto open = sig.find('('), close = sig.rfind(')');
  std::string_view list = sig.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    auto comma = list.find(',');
    types.push_back(Type::Parse(list.substr(0, comma)).value());
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // list again and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return types;
}

TEST(Encode, MatchesCastCalldataAndAbiEncode) {
  for (const auto& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    const auto types = TypesOfSignature(c.signature);
    auto encoded = Encode(types, c.values);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();

    // The command name is kept at index 0 so that it can be swapped for calldata below while the
    // signature and arguments stay the same.
    std::vector<std::string> args{"abi-encode", c.signature};
    args.insert(args.end(), c.castArgs.begin(), c.castArgs.end());
    EXPECT_EQ(HexEncode0x(*encoded), Cast(args));

    args[0] = "calldata";
    // Parentheses matter here: Bytes(4) is four zero bytes to be overwritten by the selector,
    // while Bytes{4} would be a single byte of value 4.
    Bytes call(4);
    auto sel = SelectorOf(c.signature);
    std::copy(sel.begin(), sel.end(), call.begin());
    call.insert(call.end(), encoded->begin(), encoded->end());
    EXPECT_EQ(HexEncode0x(call), Cast(args));

    // Round trip: decoding what was encoded gives the values back.
    auto decoded = Decode(types, *encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.values);
  }
}

// The size is 4 selector bytes plus two 32-byte words. The 20-byte address sits at the right end
// of its word, behind 12 zero bytes.
TEST(Encode, Erc20TransferCallIs68Bytes) {
  auto erc20 = ABI::Parse(contractABI::ERC20::ERC20ABI).value();
  const Address to = Addr("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  auto data = erc20.Pack("transfer", std::vector<Value>{to, U256(1)});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(HexEncode(*data),
            "a9059cbb0000000000000000000000005aaeb6053f3e94c9b9a09f33669435e7ef1beaed"
            "0000000000000000000000000000000000000000000000000000000000000001");
}

TEST(Encode, MethodPackAndUnpackInputs) {
  auto m = Banking().MethodByName("withdrawWithERC20").value();
  std::vector<Value> args{std::string("USDT"), Addr("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"),
                          U256(42)};
  auto data = m->Pack(args);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(HexEncode0x(*data), Cast({"calldata", m->signature, "USDT",
                                      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "42"}));
  auto back = m->UnpackInputs(*data);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, args);
  // The data starts with the selector of withdrawWithERC20, 0x8df6502b, while this method has
  // 0x5398d702. UnpackInputs must reject it on the selector instead of reading the arguments under
  // the wrong types.
  auto other = Banking().MethodByName("setERC20_Contract").value();
  EXPECT_TRUE(other->UnpackInputs(*data).error().Is(ErrSelectorMismatch));
}

TEST(Encode, ConstructorArgumentsFollowCreationCode) {
  const Bytes code{0x60, 0x80, 0x60, 0x40};
  // Banking's constructor takes nothing: the creation data is the code unchanged.
  auto banking = PackDeploy(Banking(), code, {});
  ASSERT_TRUE(banking.has_value());
  EXPECT_EQ(*banking, code);
  // A surplus argument is an error even when the constructor takes none; it is not silently
  // dropped or appended.
  EXPECT_TRUE(
      PackDeploy(Banking(), code, std::vector<Value>{U256(1)}).error().Is(ErrArgumentCount));

  auto erc20 = ABI::Parse(contractABI::ERC20::ERC20ABI).value();
  auto token =
      PackDeploy(erc20, code, std::vector<Value>{std::string("Tether"), std::string("USDT")});
  ASSERT_TRUE(token.has_value());
  // substr(2) removes the 0x from cast's output so that the code and the arguments join into one
  // hex string.
  EXPECT_EQ(HexEncode0x(*token),
            "0x60806040" +
                Cast({"abi-encode", "constructor(string,string)", "Tether", "USDT"}).substr(2));
}

// Unpack takes the returned data alone, with no selector in front, which is why cast's abi-encode
// output can be passed straight in.
TEST(Decode, ResultsOfBankingCalls) {
  const std::string from = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  const std::string token = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
  auto data = Hex(Cast(
      {"abi-encode", "f(address,string,address,uint256)", from, "user-7", token, "123456789"}));
  auto rec = Banking().Unpack("depositRecord", data);
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_EQ(rec->size(), 4u);
  // The string comparison is case-sensitive, so Hex() has to reproduce the mixed-case form of the
  // literal as well as the bytes.
  EXPECT_EQ(AsAddress((*rec)[0]).value().Hex(), from);
  EXPECT_EQ(AsString((*rec)[1]).value(), "user-7");
  EXPECT_EQ(AsAddress((*rec)[2]).value().Hex(), token);
  EXPECT_EQ(AsU256((*rec)[3]).value(), U256(123456789));

  auto yes = Banking().Unpack("hasRole", Hex(Cast({"abi-encode", "f(bool)", "true"})));
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(AsBool(yes->at(0)).value());
  auto role = Banking().Unpack(
      "WITHDRAWER_ROLE", Hex("10dac8c06a04bec0b551627dad28bc00d6516b0caacd1c7b345fcdb5211334e4"));
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(AsHash(role->at(0)).value(), Keccak256(std::string_view("WITHDRAWER_ROLE")));
  // The accessors do not convert between kinds: a bytes32 result read as a string is a type
  // mismatch.
  EXPECT_TRUE(AsString(role->at(0)).error().Is(ErrTypeMismatch));
}

// ---- event logs ----

struct LogFixture {
  std::vector<Hash> topics;
  Bytes data;
};

Hash Word(const U256& v) {
  return Hash::FromBytes(ToBytes32(v)).value();
}
// The address fills bytes 12 to 31. The first 12 stay as Hash's default construction leaves them
// and have to be zero, because decoding rejects a padded address with anything else there.
Hash Word(const Address& a) {
  Hash h;
  std::copy(a.bytes.begin(), a.bytes.end(), h.bytes.begin() + 12);
  return h;
}

// Topics hold the event hash, id 3, the sender and amount 500, in the order of the indexed
// parameters. The data is the remaining pair encoded as an ordinary argument list, which for
// "user-1" is 128 bytes: two head words, a length word and a text word.
LogFixture DepositedLog(const std::string& uid) {
  const Address token = Addr("0x5FbDB2315678afecb367f032d93F642f64180aa3");
  const Address from = Addr("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  return {{Banking().EventByName("deposited").value()->topic, Word(U256(3)), Word(from),
           Word(U256(500))},
          Hex(Cast({"abi-encode", "f(string,address)", uid, token.Hex()}))};
}

TEST(Logs, DepositedDecodes) {
  // The empty uid covers a string with a zero length word and no text word after it.
  for (const std::string uid : {"user-1", ""}) {
    auto log = DepositedLog(uid);
    // Topics and data come back as one list: indexes 0 to 2 were read from topics, 3 and 4 from
    // the data.
    auto v = Banking().UnpackLog("deposited", log.topics, log.data);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    ASSERT_EQ(v->size(), 5u);
    EXPECT_EQ(AsU256((*v)[0]).value(), U256(3));
    EXPECT_EQ(AsAddress((*v)[1]).value().Hex(), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
    EXPECT_EQ(AsU256((*v)[2]).value(), U256(500));
    EXPECT_EQ(AsString((*v)[3]).value(), uid);
    EXPECT_EQ(AsAddress((*v)[4]).value().Hex(), "0x5FbDB2315678afecb367f032d93F642f64180aa3");
  }
}

TEST(Logs, MalformedDepositedLogsAreRefused) {
  const Event& ev = *Banking().EventByName("deposited").value();
  const Hash roleGranted = Banking().EventByName("RoleGranted").value()->topic;
  struct Case {
    const char* name;
    // Damages one aspect of a valid log in place, so the expected error can be traced to that
    // change.
    std::function<void(LogFixture&)> spoil;
    util::Error want;
  };
  // The dirty address case sets byte 0 of the sender topic, which belongs to the 12 padding bytes.
  // The cut case drops the last 32 of 128 bytes, leaving a length word of 6 with no text behind
  // it, hence ErrBadLength and not ErrShortData.
  const Case cases[] = {
      {"no topics", [](LogFixture& l) { l.topics.clear(); }, ErrNoTopics},
      {"another event", [&](LogFixture& l) { l.topics[0] = roleGranted; }, ErrEventMismatch},
      {"topic missing", [](LogFixture& l) { l.topics.pop_back(); }, ErrTopicCount},
      {"topic too many", [](LogFixture& l) { l.topics.push_back(Hash{}); }, ErrTopicCount},
      {"dirty address topic", [](LogFixture& l) { l.topics[2].bytes[0] = 1; }, ErrBadPadding},
      {"empty data", [](LogFixture& l) { l.data.clear(); }, ErrShortData},
      {"data cut inside the text", [](LogFixture& l) { l.data.resize(l.data.size() - 32); },
       ErrBadLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that one case's damage does not carry over to the next.
    auto log = DepositedLog("user-1");
    c.spoil(log);
    auto v = ev.Unpack(log.topics, log.data);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(c.want)) << v.error().Text();
  }
}

// ---- malformed input ----

struct MalformedCase {
  const char* name;
  std::vector<const char*> types;
  // Written without 0x; an empty string stands for no bytes at all.
  std::string data;  // hex
  util::Error want;
};

// W("20") is 62 zeros followed by 20, the number 32. The tail may have at most 64 digits, since
// the subtraction is unsigned and would wrap on a longer one.
std::string W(std::string_view hexTail) {  // one word, right-aligned
  return std::string(64 - hexTail.size(), '0') + std::string(hexTail);
}

TEST(Decode, MalformedDataIsAnError) {
  const std::string ffs(64, 'f');
  // Offset 32 into 33 bytes fails because one byte cannot hold a length word. An offset of 2^64 +
  // 32 cut to 64 bits would become 32 and point at a valid empty string, so the check must use the
  // full number. A length of 2^64 - 1 would wrap if rounded up to whole words in 64 bits. The bool
  // with its high bit set also ends in 1, so looking at the last byte alone would accept it.
  const MalformedCase cases[] = {
      {"empty data", {"uint256"}, "", ErrShortData},
      {"short word", {"uint256"}, std::string(62, '0'), ErrShortData},
      {"second head missing", {"uint256", "address"}, W("1"), ErrShortData},
      {"offset past the end", {"string"}, W("1000"), ErrBadOffset},
      {"offset at the last byte", {"string"}, W("20") + "00", ErrBadOffset},
      {"offset of 2^255", {"string"}, "8" + std::string(63, '0'), ErrBadOffset},
      {"offset of 2^64 + 32", {"string"}, W("10000000000000020") + W("0"), ErrBadOffset},
      {"length past the end", {"string"}, W("20") + W("21") + W("0"), ErrBadLength},
      {"huge length", {"bytes"}, W("20") + ffs, ErrBadLength},
      {"length of 2^64 - 1", {"bytes"}, W("20") + W("ffffffffffffffff") + W("0"), ErrBadLength},
      {"dirty address", {"address"}, "01" + std::string(62, '0'), ErrBadPadding},
      {"uint8 of 256", {"uint8"}, W("100"), ErrBadPadding},
      {"bytes4 with dirty tail", {"bytes4"}, "7965db0b01" + std::string(54, '0'), ErrBadPadding},
      {"bool of 2", {"bool"}, W("2"), ErrBadBool},
      {"bool with high bit", {"bool"}, "8" + std::string(62, '0') + "1", ErrBadBool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Type> types;
    for (const char* t : c.types) types.push_back(Type::Parse(t).value());
    auto v = Decode(types, Hex(c.data));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(c.want)) << v.error().Text();
  }
}

// Every truncation and every single-word overwrite of valid encodings either fails with an
// error or decodes to values that survive a round trip; nothing reads outside the data.
TEST(Decode, DamagedEncodingsFailCleanlyOrRoundTrip) {
  // The words are 0, 32, 64, 31, 2^256 - 1 and 2^255. Read as offsets or lengths they give
  // redirected, unaligned and far out-of-range positions; read as plain values some of them are
  // legal.
  const std::vector<std::array<uint8_t, 32>> patches = {{},
                                                        ToBytes32(U256(0x20)),
                                                        ToBytes32(U256(0x40)),
                                                        ToBytes32(U256(31)),
                                                        ToBytes32(~U256(0)),
                                                        ToBytes32(U256(1) << 255)};
  size_t decodedCount = 0, failedCount = 0;
  for (const auto& c : EncodeCases()) {
    const auto types = TypesOfSignature(c.signature);
    const Bytes valid = Encode(types, c.values).value();
    std::vector<Bytes> damaged;
    // Covers each shorter length from 0 up to one byte less than the whole. A 64-byte transfer
    // encoding gives 64 truncations here and 2 words times 6 patches below, 76 inputs in total.
    for (size_t n = 0; n < valid.size(); ++n)
      damaged.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    for (size_t w = 0; w + 32 <= valid.size(); w += 32) {
      for (const auto& p : patches) {
        Bytes d = valid;
        std::copy(p.begin(), p.end(), d.begin() + static_cast<std::ptrdiff_t>(w));
        damaged.push_back(std::move(d));
      }
    }
    for (const Bytes& d : damaged) {
      auto v = Decode(types, d);
      // An error is an accepted outcome, as damage may hit padding, an offset or a length; it is
      // counted, not reported.
      if (!v) {
        ++failedCount;
        continue;
      }
      ++decodedCount;
      // Values are compared, not bytes: a patched offset can decode to legal values although
      // Encode would lay them out differently from the damaged input.
      auto again = Encode(types, *v);
      ASSERT_TRUE(again.has_value()) << c.name;
      EXPECT_EQ(Decode(types, *again).value(), *v) << c.name;
    }
  }
  // Both counts must be above zero, or the loop could pass by rejecting everything or by accepting
  // everything.
  EXPECT_GT(decodedCount, 0u);
  EXPECT_GT(failedCount, 0u);
}

TEST(Encode, RefusesValuesThatDoNotFit) {
  struct Case {
    const char* name;
    std::vector<Type> types;
    std::vector<Value> values;
    util::Error want;
  };
  // A uint8 ends at 255, so 256 is refused, not truncated to 0. Fixed bytes need their exact
  // length: 3 bytes for bytes4 are not padded and 33 bytes for bytes32 are not cut.
  const Case cases[] = {
      {"too few values", {Type::Uint(), Type::AddressT()}, {U256(1)}, ErrArgumentCount},
      {"too many values", {}, {U256(1)}, ErrArgumentCount},
      {"text for a number", {Type::Uint()}, {std::string("1")}, ErrTypeMismatch},
      {"number for an address", {Type::AddressT()}, {U256(1)}, ErrTypeMismatch},
      {"bytes for a string", {Type::StringT()}, {Bytes{1}}, ErrTypeMismatch},
      {"256 as uint8", {Type::Uint(8)}, {U256(256)}, ErrValueOutOfRange},
      {"3 bytes as bytes4", {Type::FixedBytes(4)}, {Bytes{1, 2, 3}}, ErrValueOutOfRange},
      {"33 bytes as bytes32", {Type::FixedBytes(32)}, {Bytes(33, 1)}, ErrValueOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Encode(c.types, c.values);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
  }
  EXPECT_TRUE(Banking().Pack("nosuchMethod", {}).error().Is(ErrMethodNotFound));
  // The empty topic list would give ErrNoTopics for a known event, so an unknown name has to be
  // reported before the topics are examined.
  EXPECT_TRUE(Banking().UnpackLog("nosuchEvent", {}, {}).error().Is(ErrEventNotFound));
}

TEST(Types, ParseAndCanonicalText) {
  for (const char* ok : {"uint256", "uint8", "uint64", "address", "bool", "bytes32", "bytes4",
                         "bytes1", "bytes", "string"}) {
    auto t = Type::Parse(ok);
    ASSERT_TRUE(t.has_value()) << ok;
    EXPECT_EQ(t->String(), ok);
  }
  // The alias becomes uint256 on parsing. Selectors are hashed from the canonical text, so keeping
  // the short form would change them.
  EXPECT_EQ(Type::Parse("uint").value(), Type::Uint(256));
  // Widths must be multiples of 8 from 8 to 256 without a leading zero, so uint7, uint264 and
  // uint08 fail, and bytesN stops at 32. Signed integers, arrays and tuples are refused as
  // unsupported, as is a trailing space.
  for (const char* bad : {"", "int256", "uint7", "uint264", "uint08", "uint0", "bytes0", "bytes33",
                          "uint256[]", "tuple", "address payable", "string "}) {
    auto t = Type::Parse(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_TRUE(t.error().Is(ErrUnsupportedType)) << bad;
  }
}

TEST(ParsedABI, MalformedTextIsAnError) {
  struct Case {
    const char* name;
    const char* json;
    util::Error want;
  };
  // A broken structure gives ErrInvalidABI, whereas a well-formed entry with a type the library
  // does not handle keeps ErrUnsupportedType, so callers can tell the two apart.
  const Case cases[] = {
      {"not JSON", "[{", ErrInvalidABI},
      {"not an array", "{}", ErrInvalidABI},
      {"entry not an object", "[1]", ErrInvalidABI},
      {"name not a string", R"([{"type":"function","name":5}])", ErrInvalidABI},
      {"inputs not an array", R"([{"type":"function","name":"f","inputs":{}}])", ErrInvalidABI},
      {"indexed not a bool",
       R"([{"type":"event","name":"E","inputs":[{"type":"uint256","indexed":"yes"}]}])",
       ErrInvalidABI},
      {"unknown entry type", R"([{"type":"method","name":"f"}])", ErrInvalidABI},
      {"two constructors", R"([{"type":"constructor"},{"type":"constructor"}])", ErrInvalidABI},
      {"unsupported argument type",
       R"([{"type":"function","name":"f","inputs":[{"name":"x","type":"int8"}]}])",
       ErrUnsupportedType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto abi = ABI::Parse(c.json);
    ASSERT_FALSE(abi.has_value());
    EXPECT_TRUE(abi.error().Is(c.want)) << abi.error().Text();
  }
}

TEST(ParsedABI, OverloadsNeedTheSignature) {
  // The first entry has no "type" and must count as a function.
  auto abi = ABI::Parse(R"([
    {"name":"f","inputs":[{"name":"a","type":"uint256"}],"outputs":[]},
    {"type":"function","name":"f","inputs":[{"name":"a","type":"string"}],"outputs":[]},
    {"type":"fallback"},{"type":"receive","stateMutability":"payable"}])");
  ASSERT_TRUE(abi.has_value()) << abi.error().Text();
  // Two, not four: the fallback and receive entries are accepted but are not listed as methods.
  EXPECT_EQ(abi->Methods().size(), 2u);
  // A bare name shared by two methods is an error instead of a choice of the first; the full
  // signature below picks one.
  EXPECT_TRUE(abi->MethodByName("f").error().Is(ErrAmbiguousName));
  auto byString = abi->MethodByName("f(string)");
  ASSERT_TRUE(byString.has_value());
  EXPECT_EQ(SelectorHex((*byString)->selector), Cast({"sig", "f(string)"}));
}

}  // namespace
}  // namespace eth::abi
