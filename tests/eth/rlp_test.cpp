/*
 * Checks RLP encoding and decoding on published examples, at the sizes where the length prefix
 * changes form, and on malformed input. An item is a byte string or a list of items, and an
 * integer is a string of big-endian bytes without leading zeros. The decoder has to refuse other
 * spellings of the same item, so that each item has one encoding.
 */
#include "eth/rlp.hpp"

#include <gtest/gtest.h>

namespace eth {
namespace {

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes H(std::string_view hex) {
  return HexDecode(hex).value();
}
RlpItem S(std::string_view s) {
  return RlpItem::String(B(s));
}
RlpItem L(std::vector<RlpItem> items) {
  return RlpItem::List(std::move(items));
}

// The examples of the RLP description (Ethereum wiki / yellow paper appendix B).
TEST(Rlp, PublishedExamplesEncodeAndDecode) {
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  struct Case {
    const char* name;
    RlpItem item;
    Bytes want;
  } cases[] = {
      {"dog", S("dog"), H("83646f67")},
      {"[cat, dog]", L({S("cat"), S("dog")}), H("c88363617483646f67")},
      {"empty string", S(""), H("80")},
      {"empty list", L({}), H("c0")},
      {"integer 0", RlpItem::Uint(0), H("80")},
      {"byte 0x00", RlpItem::String(Bytes{0x00}), H("00")},
      {"byte 0x0f", RlpItem::String(Bytes{0x0f}), H("0f")},
      {"integer 15", RlpItem::Uint(15), H("0f")},
      {"integer 1024", RlpItem::Uint(1024), H("820400")},
      {"set-theoretic three", L({L({}), L({L({})}), L({L({}), L({L({})})})}),
       H("c7c0c1c0c3c0c1c0")},
      {"56-byte string", S(lorem), Bytes{0xb8, 0x38}},
  };
  // Index 10 is the 56-byte row, so rows added before it shift this index. Strings over 55 bytes
  // use the long form: 0xb8 announces one length byte, and 0x38 is 56.
  cases[10].want.insert(cases[10].want.end(), lorem.begin(), lorem.end());
  for (const auto& c : cases) {
    EXPECT_EQ(RlpEncode(c.item), c.want) << c.name;
    auto back = RlpDecode(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.item) << c.name;
  }
  // Zero is the empty string, 0x80. Values up to 127 are their own encoding; 128 needs the prefix
  // 0x81.
  EXPECT_EQ(RlpEncodeUint(uint64_t{0}), H("80"));
  EXPECT_EQ(RlpEncodeUint(uint64_t{127}), H("7f"));
  EXPECT_EQ(RlpEncodeUint(uint64_t{128}), H("8180"));
  EXPECT_EQ(RlpToUint(*RlpDecode(H("820400"))).value(), 1024);
  EXPECT_EQ(RlpToUint64(*RlpDecode(H("80"))).value(), 0u);
}

TEST(Rlp, LongListAndStringLengthsRoundTrip) {
  // 55 and 56 straddle the short and long forms, 255 and 256 one and two length bytes; 70000 needs
  // three.
  for (size_t n : {55u, 56u, 255u, 256u, 70000u}) {
    RlpItem s = RlpItem::String(Bytes(n, 0xaa));
    auto enc = RlpEncode(s);
    EXPECT_EQ(RlpDecode(enc).value(), s) << n;
    // Byte 0x01 encodes as itself, so the list payload is exactly n bytes.
    std::vector<RlpItem> members(n, RlpItem::String(Bytes{0x01}));
    RlpItem l = RlpItem::List(members);
    EXPECT_EQ(RlpDecode(RlpEncode(l)).value(), l) << n;
  }
}

TEST(Rlp, DecoderRefusesMalformedInput) {
  // kRlpMaxDepth lists inside the outermost one decode; one more does not.
  Bytes deep = H("c0");
  for (int i = 0; i < kRlpMaxDepth; ++i) deep = RlpEncodeList(std::vector<Bytes>{deep});
  EXPECT_TRUE(RlpDecode(deep));
  deep = RlpEncodeList(std::vector<Bytes>{deep});
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty input", {}},
      {"string longer than input", H("83646f")},
      {"list longer than input", H("c88363617483646f")},
      {"trailing bytes", H("83646f6700")},
      {"single byte encoded long", H("8100")},
      {"single byte 0x7f encoded long", H("817f")},
      {"long form for short string", H("b803646f67")},
      {"length with leading zero", Bytes{0xb9, 0x00, 0x38}},
      {"length of length past input", H("bb0102")},
      {"huge length", H("bfffffffffffffffff")},
      {"huge list length", H("ffffffffffffffffff")},
      {"member runs past list end", H("c283646f67")},
      {"nesting too deep", deep},
  };
  // In the c2 row the input is long enough, but the member needs 4 bytes and the list claims 2.
  // The 0xbf row claims 2^64 - 1 bytes, where adding an offset would wrap around.
  for (const auto& c : cases) {
    auto r = RlpDecode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrRlp)) << c.name;
  }
  // Integers: leading zeros, lists and oversize values are refused.
  EXPECT_FALSE(RlpToUint(RlpItem::String(Bytes{0x00, 0x01})));
  EXPECT_FALSE(RlpToUint(RlpItem::List({})));
  EXPECT_FALSE(RlpToUint(RlpItem::String(Bytes(33, 0x01))));
  EXPECT_TRUE(RlpToUint(RlpItem::String(Bytes(32, 0xff))));
  EXPECT_FALSE(RlpToUint64(RlpItem::String(Bytes(9, 0x01))));
}

}  // namespace
}  // namespace eth
