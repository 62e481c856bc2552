/*
 * Pins down the text and byte conversions of the basic Ethereum types: Keccak hashes, addresses,
 * strict hex, and 256-bit and unbounded integers. The tests share no state; they compare known
 * values with their converted forms and then try inputs just outside the accepted range. Several
 * refusals are matched by kind of error, so that bad text stays distinct from a number that is too
 * large.
 */
#include "eth/types.hpp"

#include <gtest/gtest.h>

namespace eth {
namespace {

TEST(Keccak256, EmptyInputAndKnownText) {
  EXPECT_EQ(Keccak256(std::string_view()).Hex(),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // The ERC-20 Transfer event topic: Keccak, not SHA3-256, gives this value.
  EXPECT_EQ(Keccak256(std::string_view("Transfer(address,address,uint256)")).Hex(),
            "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
}

// Every example listed in EIP-55.
TEST(Address, ChecksumTextMatchesEip55Examples) {
  const char* examples[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string_view want : examples) {
    // Lower-casing first removes the checksum from the input, so the mixed case in the result must
    // have been computed by Hex().
    std::string lower(want);
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    auto a = Address::FromHex(lower);
    ASSERT_TRUE(a) << want;
    EXPECT_EQ(a->Hex(), want);
    EXPECT_EQ(a->HexLower(), lower);
  }
}

TEST(Address, FromHexIsLenientAboutPrefixAndCaseButStrictAboutLength) {
  // In the doubled-prefix case 40 characters follow the first 0x, so its length looks right and
  // the second x has to be refused as a digit.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
      {"0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED", true},
      {"5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", true},
      // A wrong checksum is not refused: the text is taken as plain hex.
      {"0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe", false},    // 39 digits
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAedd", false},  // 41 digits
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg", false},   // bad digit
      {"0x", false},
      {"", false},
      {"0x0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeA", false},
      {" 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", false},
  };
  for (const auto& c : cases) {
    auto a = Address::FromHex(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // IsHexAddress must agree with FromHex on each input, so that it can serve as a check before
    // parsing.
    EXPECT_EQ(IsHexAddress(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a->Hex(), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    } else {
      EXPECT_TRUE(a.error().Is(ErrInvalidAddress));
    }
  }
}

TEST(Hash, TextAndZero) {
  EXPECT_TRUE(kZeroHash.IsZero());
  EXPECT_EQ(kZeroHash.Hex(), "0x" + std::string(64, '0'));
  auto h = Hash::FromHex("0xC5D2460186F7233C927E7DB2DCC703C0E500B653CA82273B7BFAD8045D85A470");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, Keccak256(std::string_view()));
  EXPECT_FALSE(h->IsZero());
  EXPECT_FALSE(Hash::FromHex("0xc5d2"));
  EXPECT_FALSE(Hash::FromBytes(Bytes(31)));
}

TEST(Hex, StrictDecode) {
  EXPECT_EQ(HexDecode("0x00ff10").value(), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(HexDecode("ABcd").value(), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(HexDecode("0x").value(), Bytes{});
  // An odd digit count is refused and not padded with a zero, so 0x123 can't turn into 0x0123.
  EXPECT_TRUE(HexDecode("0x123").error().Is(ErrInvalidHex));
  EXPECT_TRUE(HexDecode("0xzz").error().Is(ErrInvalidHex));
  EXPECT_TRUE(HexDecode("0x 1").error().Is(ErrInvalidHex));
  EXPECT_EQ(HexEncode0x(Bytes{0x00, 0xab}), "0x00ab");
  EXPECT_EQ(HexEncode0x(Bytes{}), "0x");
}

TEST(Integers, DecimalAndHexTextWithOverflow) {
  // This is 2^256 - 1, the largest value that fits, with all bits set. One more is the first
  // overflow; appending a 0 multiplies it by ten.
  const std::string max =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  auto m = U256FromDecimal(max);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ~U256(0));
  EXPECT_EQ(ToDecimal(*m), max);
  EXPECT_EQ(ToHexQuantity(*m), "0x" + std::string(64, 'f'));
  // 2^256 and more do not fit.
  EXPECT_TRUE(U256FromDecimal(
                  "115792089237316195423570985008687907853269984665640564039457584007913129639936")
                  .error()
                  .Is(ErrNumberOverflow));
  EXPECT_TRUE(U256FromDecimal(max + "0").error().Is(ErrNumberOverflow));
  // 1 followed by 64 zero digits is 16^64 = 2^256, one past the maximum.
  EXPECT_TRUE(U256FromHex("0x1" + std::string(64, '0')).error().Is(ErrNumberOverflow));
  // Leading zeros do not count against the width.
  EXPECT_EQ(U256FromHex("0x" + std::string(100, '0') + "ff").value(), 255);
  // Decimal text is digits and nothing else; a sign, a space, an exponent or a hex prefix makes it
  // invalid, which is a different error from overflow.
  for (std::string_view bad : {"", "-1", "+1", "1 ", "1e3", "0x10"}) {
    EXPECT_TRUE(U256FromDecimal(bad).error().Is(ErrInvalidNumber)) << bad;
  }
  for (std::string_view bad : {"", "0x", "0xg", "0x-1"}) {
    EXPECT_TRUE(U256FromHex(bad).error().Is(ErrInvalidNumber)) << bad;
  }
  EXPECT_EQ(ToHexQuantity(uint64_t{0}), "0x0");
  EXPECT_EQ(ToHexQuantity(uint64_t{1024}), "0x400");
  EXPECT_EQ(ToDecimal(U256(0)), "0");
}

TEST(Integers, BigIntAndBytes) {
  const std::string big =
      "-1234567890123456789012345678901234567890123456789012345678901234567890123456789";
  auto b = BigIntFromDecimal(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(ToDecimal(*b), big);
  // A negative number has no U256 form, and this one is still too large when its sign is removed.
  EXPECT_FALSE(ToU256(*b));
  EXPECT_TRUE(ToU256(-*b).error().Is(ErrNumberOverflow));
  EXPECT_EQ(ToU256(BigInt(7)).value(), 7);
  EXPECT_FALSE(BigIntFromDecimal("-"));
  EXPECT_FALSE(BigIntFromDecimal("12a"));
  // Zero has no significant bytes and becomes an empty sequence; 0x0400 keeps its trailing zero
  // byte.
  EXPECT_EQ(ToMinimalBigEndian(U256(0)), Bytes{});
  EXPECT_EQ(ToMinimalBigEndian(U256(0x0400)), (Bytes{0x04, 0x00}));
  EXPECT_EQ(U256FromBigEndian(Bytes{0x04, 0x00}).value(), 1024);
  EXPECT_FALSE(U256FromBigEndian(Bytes(33, 1)));
  // The number is right-aligned: the lowest byte lands at index 31.
  EXPECT_EQ(ToBytes32(U256(1))[31], 1);
}

}  // namespace
}  // namespace eth
