/*
 * Checks that legacy and fee-market transactions are hashed, signed, encoded, decoded and traced
 * back to their sender in agreement with a published example and with an independent tool. The
 * positive tests follow one path: build an unsigned transaction, sign it with a chain id and a
 * key, compare the bytes and hash, decode them and recover the signer. The negative tests start
 * from something valid and break it, so that a refusal can be pinned to one rule. The fee-market
 * tests share a table of vectors and pick entries from it by index. The tests at the end run cast
 * as a child process and are skipped when it is not installed.
 */
#include "eth/transaction.hpp"

#include "eth/rlp.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace eth {
namespace {

// Takes hex with or without the 0x prefix: the tests pass both "ff" and kEip155Signed. For
// literals that are known to be well formed, since the result is unwrapped without a check.
Bytes H(std::string_view hex) {
  return HexDecode(hex).value();
}

// The same key as the text in kKey46, so a vector signed with kKey46 can be checked against
// AddressOf(Key46()).
PrivateKey Key46() {
  return PrivateKey::FromBytes(Bytes(32, 0x46)).value();
}

// Returned by value, so a test can alter its copy. The data stays empty and shows up in
// kEip155Signed as the byte 80 just before v.
LegacyTx Eip155ExampleTx() {
  LegacyTx tx;
  tx.nonce = 9;
  tx.gasPrice = U256(20000000000ull);
  tx.gas = 21000;
  tx.to = Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = U256(1000000000000000000ull);
  return tx;
}

// Reads as f8 6c (a list of 108 bytes), then 09 for the nonce, 85 04a817c800 for the gas price, 82
// 5208 for gas 21000, the recipient, the value, 80 for no data, 25 for v, and finally r and s.
constexpr std::string_view kEip155Signed =
    "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a0"
    "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb70330"
    "4b3800ccf555c9f3dc64214b297fb1966a3b6d83";

TEST(LegacyTx, Eip155PublishedExample) {
  LegacyTx tx = Eip155ExampleTx();
  EXPECT_EQ(SigningHashEIP155(tx, 1).value().Hex(),
            "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto signed_ = SignLegacyTx(tx, 1, Key46());
  ASSERT_TRUE(signed_);
  // EIP-155 folds the chain id into v as 2 * id + 35 + parity: 2 * 1 + 35 + 0 = 37, the byte 25 in
  // the encoding.
  EXPECT_EQ(signed_->v, 37);
  EXPECT_EQ(HexEncode0x(signed_->Encode()), kEip155Signed);
  EXPECT_EQ(signed_->TxHash().Hex(),
            "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788");
  EXPECT_EQ(signed_->ChainId().value(), 1);
  EXPECT_EQ(signed_->Sender().value().Hex(), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");

  // The way back: comparing whole objects shows that decoding restores the signature values as
  // well as the transaction fields.
  auto decoded = DecodeSignedLegacyTx(H(kEip155Signed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *signed_);
}

TEST(LegacyTx, ChainIdMustBePositiveAndFit) {
  LegacyTx tx = Eip155ExampleTx();
  // The upper bound comes from v, which must fit 256 bits: an id of 2^255 would already need 2 *
  // 2^255 = 2^256. The cases sit on both sides of the range: zero, negative, the first power of
  // two that is too large, and one that does not fit 256 bits itself.
  for (const BigInt& id : {BigInt(0), BigInt(-1), BigInt(1) << 255, BigInt(1) << 300}) {
    auto r = SignLegacyTx(tx, id, Key46());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidChainId));
  }
  // A large chain id still recovers its sender.
  BigInt big = (BigInt(1) << 254) + 12345;
  auto r = SignLegacyTx(tx, big, Key46());
  ASSERT_TRUE(r);
  // The id is derived back from v, here about 2^255, so this also shows that neither the doubling
  // nor its reversal loses high bits.
  EXPECT_EQ(BigInt(r->ChainId().value()), big);
  EXPECT_EQ(r->Sender().value(), AddressOf(Key46()));
}

TEST(LegacyTx, SenderRefusesMalleableOrBrokenSignatures) {
  auto tx = SignLegacyTx(Eip155ExampleTx(), 1, Key46()).value();
  auto highS = tx;
  // For a valid (r, s), the pair (r, N - s) with the other parity recovers the same key. Both s
  // and v are changed together so that the signature stays mathematically good and the low-S rule
  // is what refuses it; otherwise anyone could give a signed transaction a second hash.
  highS.s = Secp256k1N() - tx.s;
  highS.v = tx.v == 37 ? 38 : 37;
  EXPECT_TRUE(highS.Sender().error().Is(ErrInvalidTxSignature));
  // Values just outside the ones legacy signatures use: 26 and 29 enclose 27 and 28, and 34 is one
  // below 35, where the EIP-155 range starts.
  for (const U256& v : {U256(0), U256(26), U256(29), U256(34)}) {
    auto bad = tx;
    bad.v = v;
    EXPECT_FALSE(bad.Sender()) << v;
  }
  auto zeroR = tx;
  // ECDSA needs r and s in 1..N-1, so zero can never be part of a signature.
  zeroR.r = 0;
  EXPECT_FALSE(zeroR.Sender());
  // A changed field yields another sender, never the signer.
  auto changed = tx;
  changed.tx.value += 1;
  auto who = changed.Sender();
  // Recovery over a different hash may fail or may yield some unrelated address. Both are right,
  // so the address is compared only when there is one.
  if (who) {
    EXPECT_NE(*who, AddressOf(Key46()));
  }
}

TEST(LegacyTx, DecodeRefusesMalformedTransactions) {
  struct Case {
    const char* name;
    // A legacy transaction is a list of nine items: nonce, gas price, gas, to, value, data, v, r,
    // s. The counts of eight and ten lie on either side of that; a recipient must be empty or 20
    // bytes, so 19 is refused; nine bytes of 01 make a 72-bit nonce.
    Bytes raw;
  } cases[] = {
      {"not rlp", H("ff")},
      {"a string", H("83646f67")},
      {"eight fields", RlpEncode(RlpItem::List(std::vector<RlpItem>(8, RlpItem::Uint(1))))},
      {"ten fields", RlpEncode(RlpItem::List(std::vector<RlpItem>(10, RlpItem::Uint(1))))},
      {"short to", RlpEncode(RlpItem::List({RlpItem::Uint(1), RlpItem::Uint(1), RlpItem::Uint(1),
                                            RlpItem::String(Bytes(19, 1)), RlpItem::Uint(1),
                                            RlpItem::String({}), RlpItem::Uint(37),
                                            RlpItem::Uint(1), RlpItem::Uint(1)}))},
      {"nonce over 64 bits",
       RlpEncode(RlpItem::List({RlpItem::String(Bytes(9, 1)), RlpItem::Uint(1), RlpItem::Uint(1),
                                RlpItem::String({}), RlpItem::Uint(1), RlpItem::String({}),
                                RlpItem::Uint(37), RlpItem::Uint(1), RlpItem::Uint(1)}))},
      {"list as data",
       RlpEncode(RlpItem::List({RlpItem::Uint(1), RlpItem::Uint(1), RlpItem::Uint(1),
                                RlpItem::String({}), RlpItem::Uint(1), RlpItem::List({}),
                                RlpItem::Uint(37), RlpItem::Uint(1), RlpItem::Uint(1)}))},
  };
  for (const auto& c : cases) {
    auto r = DecodeSignedLegacyTx(c.raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidTransaction)) << c.name;
  }
  // Truncating the published transaction anywhere breaks it.
  Bytes raw = H(kEip155Signed);
  // The loop stops one short of the full length, since the whole string is valid. It starts with n
  // = 0, the empty input.
  for (size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(DecodeSignedLegacyTx(ByteView(raw.data(), n))) << n;
  }
}

// ---- fee-market (type 2) transactions ----

constexpr std::string_view kAnvilKey0 =
    "0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a";
constexpr std::string_view kKey46 =
    "0x4646464646464646464646464646464646464646464646464646464646464646";

// For amounts beyond 64 bits, which no standard integer literal can hold, such as 2^127 in the
// vectors.
U256 U(std::string_view decimal) {
  return U256FromDecimal(decimal).value();
}

Address A(std::string_view hex) {
  return Address::FromHex(hex).value();
}

// Signed by cast 1.7.1 (`cast mktx --private-key K --chain C --nonce N --gas-limit G
// --gas-price FEECAP --priority-gas-price TIP [TO | --create] [--value V] [SIG ARGS]`), an
// independent implementation; hashes by `cast keccak` and checked against
// `cast decode-transaction`. Both sides sign deterministically (RFC 6979), so the bytes must
// agree exactly.
struct DynamicFeeVector {
  const char* name;
  std::string_view key;
  uint64_t chainId;
  // Filled by position: nonce, tip, fee cap, gas, to, value, data. Tip and fee cap have the same
  // type, so swapping them still compiles and only shows up as different bytes.
  DynamicFeeTx tx;
  // Stands in raw right after the empty access list c0: parity 0 is written as 80, the RLP form of
  // zero, and parity 1 as 01.
  uint8_t yParity;
  std::string_view raw;
  // Taken over the whole of raw, with the leading type byte included.
  std::string_view hash;
};

// Other tests pick entries 0, 1, 2 and 4 by index and rely on what is in them: entry 0 is signed
// with kKey46, entry 1 has a list length that fits one byte, entry 2 has a recipient and data. Add
// new vectors at the end.
std::vector<DynamicFeeVector> CastDynamicFeeVectors() {
  return {
      {"value transfer, chain 1", kKey46, 1,
       DynamicFeeTx{9,
                    U256(2000000000u),
                    U256(30000000000ull),
                    21000,
                    A("0x3535353535353535353535353535353535353535"),
                    U256(1000000000000000000ull),
                    {}},
       0,
       "0x02f873010984773594008506fc23ac0082520894353535353535353535353535353535353535353588"
       "0de0b6b3a764000080c080a02b03b67e070f45175ce9d07c4512720168bd468a24edb6997977a53d48c87a"
       "12a0733d775fdd689d306e08ac8ab399f34b5a0253b47ed81b8bf2d2a6ea607fcac7",
       "0xbb94970b7e5afad02e4e38a462eacd085a96791deacaab2827d61aeb20e0778e"},
      {"value transfer with a zero tip, chain 31337", kAnvilKey0, 31337,
       DynamicFeeTx{0,
                    U256(0),
                    U256(1000000000u),
                    21000,
                    A("0x70997970C51812dc3A010C7d01b50e0d17dc79C8"),
                    U256(1),
                    {}},
       0,
       "0x02f868827a698080843b9aca008252089470997970c51812dc3a010c7d01b50e0d17dc79c80180c080a0"
       "0108aa1ec868207194831d5ada1858dfa12fc3fa555b6f1a6ba1cecfd3e8a6fda053b1e2f3f6e41c1fc04d"
       "23e910b7bcb765d5485fac7891cf1fadd2305dea83b3",
       "0xdb143ed7b117f5bb8c7b03890d2d13ee2892dd3bc539169c85017f2a99c042e4"},
      {"token call with data, chain 31337", kAnvilKey0, 31337,
       DynamicFeeTx{5, U256(1000000000u), U256(2000000000u), 60000,
                    A("0x5FbDB2315678afecb367f032d93F642f64180aa3"), U256(0),
                    // transfer(0x7099...79C8, 1000000)
                    H("a9059cbb00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c8"
                      "00000000000000000000000000000000000000000000000000000000000f4240")},
       1,
       "0x02f8b1827a6905843b9aca00847735940082ea60945fbdb2315678afecb367f032d93f642f64180aa380"
       "b844a9059cbb00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c80000000000"
       "0000000000000000000000000000000000000000000000000f4240c001a0390c19d05ccab60492e3a9a819"
       "4373e703af7fdccd7e12ae211a5c6f4631baeba063425bccf316d59aa6054a6f2c402e057bfa85c3db0f03"
       "41e8f9749fe6b450e9",
       "0x962754f596eb7b13be78204408f90841d9e30a4c4818569b66f82b3923990a61"},
      {"contract creation, chain 31337", kAnvilKey0, 31337,
       DynamicFeeTx{1, U256(1500000000u), U256(3000000000u), 100000, std::nullopt, U256(0),
                    H("6080604052348015600f57600080fd5b50603f80601d6000396000f3fe")},
       1,
       "0x02f876827a69018459682f0084b2d05e00830186a080809d6080604052348015600f57600080fd5b5060"
       "3f80601d6000396000f3fec001a0d0b575be1c95ac638df9d90468471e27746c68b695bd7b0fbfceadd1a9"
       "447f91a06ba5d5e2216e18a7a98d8d90df3735cdbe5304c2747848652b3e0bb02fce8a91",
       "0x619eac6c0729ebabdda0670373d927f7e082ba3279c055566471512967fd972d"},
      {"fees near 2^128, maximal value and nonce, chain 1", kKey46, 1,
       DynamicFeeTx{UINT64_MAX - 1,
                    U("170141183460469231731687303715884105728"),
                    U("340282366920938463463374607431768211455"),
                    30000000,
                    A("0x3535353535353535353535353535353535353535"),
                    ~U256(0),
                    {}},
       0,
       "0x02f8ac0188fffffffffffffffe908000000000000000000000000000000090ffffffffffffffffffffff"
       "ffffffffff8401c9c380943535353535353535353535353535353535353535a0ffffffffffffffffffffff"
       "ffffffffffffffffffffffffffffffffffffffffff80c080a016b9192ed7541f7a406a4c2eee4e44aa011f"
       "8e75f4bfc5d514d9d436cfaa53f5a064d3e34e42d9315c64d087aed8aab1c494862c214ef8444983c450cb"
       "1041821f",
       "0x7f4dc6cb6fdc08f45a1aeded85209c0d6fd06feaa8a10f6268927ca74ea36653"},
      {"tip equal to the fee cap, chain id 2^32 - 1", kAnvilKey0, 4294967295u,
       DynamicFeeTx{128,
                    U256(7),
                    U256(7),
                    21000,
                    A("0x3535353535353535353535353535353535353535"),
                    U256(0),
                    {}},
       1,
       "0x02f86784ffffffff818007078252089435353535353535353535353535353535353535358080c001a054"
       "f394299937eb62d366f855a856967e2c3a05c2ff3f9a75ef8b98ecf0fb3b4ba04891c894515980a8b3dcd6"
       "e8bea51bf3bc9c9ee6f5e592ce10b64182cf000224",
       "0x0363a292accb93bd58d03b174a58c1c2fdd906aa3aa8c693914b1a1e463b4938"},
  };
}

TEST(DynamicFeeTx, SignedBytesAndHashMatchCast) {
  for (const auto& c : CastDynamicFeeVectors()) {
    auto key = ParsePrivateKeyHex(c.key).value();
    auto s = SignDynamicFeeTx(c.tx, c.chainId, key);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(HexEncode0x(s->Encode()), c.raw) << c.name;
    EXPECT_EQ(s->TxHash().Hex(), c.hash) << c.name;
    EXPECT_EQ(s->chainId, c.chainId) << c.name;
    EXPECT_EQ(s->yParity, c.yParity) << c.name;
    // The curve order minus s would verify too; keeping s in the lower half leaves one accepted
    // form, which Sender insists on.
    EXPECT_LE(s->s, Secp256k1HalfN()) << c.name;
    EXPECT_EQ(s->Sender().value(), AddressOf(key)) << c.name;

    // The node's bytes decode to the same transaction and signer.
    auto decoded = DecodeSignedDynamicFeeTx(H(c.raw));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, *s) << c.name;
    EXPECT_EQ(decoded->Sender().value(), AddressOf(key)) << c.name;
  }
}

TEST(DynamicFeeTx, RoundTripRecoversTheSigner) {
  auto key0 = ParsePrivateKeyHex(kAnvilKey0).value();
  auto key46 = ParsePrivateKeyHex(kKey46).value();
  // 70000 bytes is more than 65535, so the RLP length of the data takes three bytes (01 11 70) and
  // the enclosing list needs a long length as well.
  DynamicFeeTx longData{3, U256(1), U256(2), 1000000, std::nullopt, U256(0), Bytes(70000, 0x5b)};
  // No recipient and no data, with tip and fee cap both zero: the tip check must let equal values
  // through.
  DynamicFeeTx zero{};
  // 2^256 - 1 is allowed here, unlike in a legacy transaction, because the chain id is a field of
  // its own and is not doubled into v.
  const BigInt maxId = BigInt(~U256(0));
  struct Case {
    const char* name;
    DynamicFeeTx tx;
    BigInt chainId;
    // Points at the keys declared above, which therefore have to outlive the table.
    const PrivateKey* key;
  } cases[] = {
      {"all zero", zero, 1, &key0},
      {"creation with long data", longData, 31337, &key46},
      {"largest chain id", CastDynamicFeeVectors()[0].tx, maxId, &key0},
      {"fees near 2^128", CastDynamicFeeVectors()[4].tx, 137, &key46},
  };
  for (const auto& c : cases) {
    auto s = SignDynamicFeeTx(c.tx, c.chainId, *c.key);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    Bytes raw = s->Encode();
    ASSERT_EQ(raw[0], kDynamicFeeTxType) << c.name;
    auto back = DecodeSignedDynamicFeeTx(raw);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, *s) << c.name;
    // Encoding the decoded value again must give the same bytes: a transaction has one valid
    // encoding, and its hash depends on it.
    EXPECT_EQ(back->Encode(), raw) << c.name;
    EXPECT_EQ(back->TxHash(), s->TxHash()) << c.name;
    EXPECT_EQ(back->Sender().value(), AddressOf(*c.key)) << c.name;
    EXPECT_EQ(BigInt(back->chainId), c.chainId) << c.name;
  }
}

TEST(DynamicFeeTx, SigningRefusesBadChainIdsAndATipAboveTheCap) {
  auto key = Key46();
  DynamicFeeTx tx = CastDynamicFeeVectors()[0].tx;
  // 2^256 is the first power of two that does not fit the field; 2^255, refused for legacy
  // transactions, is not in this list.
  for (const BigInt& id : {BigInt(0), BigInt(-1), BigInt(1) << 256, BigInt(1) << 300}) {
    auto r = SignDynamicFeeTx(tx, id, key);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(ErrInvalidChainId)) << id;
    // The hash function is asked separately because it can be called without signing and has to
    // refuse the id by itself.
    auto h = SigningHashDynamicFee(tx, id);
    ASSERT_FALSE(h) << id;
    EXPECT_TRUE(h.error().Is(ErrInvalidChainId)) << id;
  }
  // One above the cap: 30000000001 against 30000000000. The equal case is valid and appears among
  // the vectors as 7 and 7. The chain id below is a good one, so the tip is the only fault.
  tx.maxPriorityFeePerGas = tx.maxFeePerGas + 1;
  auto r = SignDynamicFeeTx(tx, 1, key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTipAboveFeeCap));
}

TEST(DynamicFeeTx, SigningHashCoversEveryField) {
  const auto base = CastDynamicFeeVectors()[2].tx;
  // The reference hash. A field that did not feed into it could be altered after signing while the
  // signature still recovered the same sender.
  const Hash h = SigningHashDynamicFee(base, 31337).value();
  EXPECT_NE(SigningHashDynamicFee(base, 31338).value(), h);
  // A legacy signature of the same fields is another hash: no replay across the two forms.
  LegacyTx legacy{base.nonce, base.maxFeePerGas, base.gas, base.to, base.value, base.data};
  EXPECT_NE(SigningHashEIP155(legacy, 31337).value(), h);
  // Seven copies of the base, one for each field of the transaction; below, each gets exactly one
  // change. A new field needs a larger count and its own entry.
  std::vector<std::pair<const char*, DynamicFeeTx>> changed(7, {"", base});
  changed[0] = {"nonce", base};
  changed[0].second.nonce += 1;
  changed[1] = {"tip", base};
  changed[1].second.maxPriorityFeePerGas += 1;
  changed[2] = {"fee cap", base};
  changed[2].second.maxFeePerGas += 1;
  changed[3] = {"gas", base};
  changed[3].second.gas += 1;
  changed[4] = {"to", base};
  // Removing the recipient turns the call into a contract creation, so the hash must tell an
  // absent address from a present one.
  changed[4].second.to.reset();
  changed[5] = {"value", base};
  changed[5].second.value += 1;
  changed[6] = {"data", base};
  // A zero byte at the end, 68 bytes becoming 69, shows that the length of the data counts and
  // trailing zeros are not trimmed.
  changed[6].second.data.push_back(0);
  for (const auto& [name, tx] : changed) {
    EXPECT_NE(SigningHashDynamicFee(tx, 31337).value(), h) << name;
  }
}

TEST(DynamicFeeTx, SenderRefusesMalleableOrBrokenSignatures) {
  const auto v = CastDynamicFeeVectors()[0];
  // Begins with a signature that is known to be good, so each refusal below comes from the change
  // made to it.
  auto tx = DecodeSignedDynamicFeeTx(H(v.raw)).value();
  struct Case {
    const char* name;
    SignedDynamicFeeTx tx;
  };
  std::vector<Case> cases;
  // Applies one change to a fresh copy, so the cases do not build on each other.
  auto with = [&](const char* name, auto change) {
    Case c{name, tx};
    change(c.tx);
    cases.push_back(std::move(c));
  };
  // As in the legacy test, the parity is flipped along with s. Without that the recovered key
  // would differ and the case would not single out the low-S rule.
  with("high S", [](SignedDynamicFeeTx& t) {
    t.s = Secp256k1N() - t.s;
    t.yParity ^= 1;
  });
  with("zero R", [](SignedDynamicFeeTx& t) { t.r = 0; });
  with("zero S", [](SignedDynamicFeeTx& t) { t.s = 0; });
  // N itself is the first value past the valid range 1..N-1.
  with("R not below N", [](SignedDynamicFeeTx& t) { t.r = Secp256k1N(); });
  with("yParity 2", [](SignedDynamicFeeTx& t) { t.yParity = 2; });
  with("chain id 0", [](SignedDynamicFeeTx& t) { t.chainId = 0; });
  for (const auto& c : cases) {
    auto r = c.tx.Sender();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidTxSignature)) << c.name;
  }
  // Another chain id or a changed field yields another sender, never the signer.
  auto otherChain = tx;
  // The chain id is part of the signed hash, so the old signature no longer fits the signer once
  // the id changes.
  otherChain.chainId = 5;
  auto changedFee = tx;
  changedFee.tx.maxFeePerGas += 1;
  for (const auto& t : {otherChain, changedFee}) {
    auto who = t.Sender();
    if (who) {
      EXPECT_NE(*who, AddressOf(Key46()));
    }
  }
}

// The members of a valid signed transaction, each encoded, so a case can replace one.
std::vector<Bytes> EncodedMembers(std::string_view rawHex) {
  // The type byte comes before the RLP and is not part of it; what follows is a single list.
  auto item = RlpDecode(ByteView(H(rawHex)).subspan(1)).value();
  std::vector<Bytes> out;
  out.reserve(item.list.size());
  for (const auto& m : item.list) out.push_back(RlpEncode(m));
  return out;
}

// The members are joined as they are, without a check, and only the list header is computed from
// them. A malformed member thus gets through to the decoder inside an outer list whose length is
// right.
Bytes Typed(uint8_t type, const std::vector<Bytes>& members) {
  Bytes out{type};
  Bytes list = RlpEncodeList(members);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

TEST(DynamicFeeTx, DecodeRefusesMalformedTransactions) {
  // The table is a temporary, but raw views a string literal, so the view stays valid after the
  // table is gone.
  const std::string_view good = CastDynamicFeeVectors()[1].raw;
  const Bytes raw = H(good);
  const auto members = EncodedMembers(good);
  // Positions used by the cases: 0 chain id, 1 nonce, 2 tip, 3 fee cap, 4 gas, 5 to, 6 value, 7
  // data, 8 access list, 9 parity, 10 r, 11 s.
  ASSERT_EQ(members.size(), 12u);
  auto replace = [&](size_t i, Bytes encoded) {
    auto m = members;
    m[i] = std::move(encoded);
    return Typed(kDynamicFeeTxType, m);
  };
  auto append = [](Bytes b, std::initializer_list<uint8_t> extra) {
    b.insert(b.end(), extra);
    return b;
  };
  // The payload stays a well-formed fee-market one, so the type byte alone must cause the refusal.
  auto retyped = [&](uint8_t type) {
    Bytes b = raw;
    b[0] = type;
    return b;
  };
  // The good bytes start 02 f8 68, one length byte for 104. Here they become 02 f9 00 68, the same
  // length in two bytes with a leading zero, which RLP forbids because a length has one shortest
  // form.
  Bytes longLengthWithZero{0x02, 0xf9, 0x00};  // the list's length in three bytes, not two
  longLengthWithZero.insert(longLengthWithZero.end(), raw.begin() + 2, raw.end());
  auto eleven = members;
  eleven.pop_back();
  auto thirteen = members;
  thirteen.push_back(RlpEncodeUint(uint64_t{1}));
  // An address with an empty list of storage keys is a valid entry. The case is refused because
  // the decoder takes no access list other than the empty one, not because the entry is malformed.
  Bytes accessEntry = RlpEncodeList(std::vector<Bytes>{
      RlpEncodeString(A("0x3535353535353535353535353535353535353535").bytes), RlpEncodeList({})});
  Bytes nonEmptyAccessList = RlpEncodeList(std::vector<Bytes>{accessEntry});
  // Well signed by cast, but the tip is above the fee cap: no block may hold it.
  const Bytes tipAboveCap =
      H("0x02f862018002018252089435353535353535353535353535353535353535358080c080a034aafffc082f15"
        "bf5eb3a22cd4d7a1173694c34a1c636a033f304b654eb1f10ca00dc81b454e8a4d00dc3372afa7277d91c1c"
        "24e10b782ca2426acd269a2e47346");

  struct Case {
    const char* name;
    // Integers must be in shortest form: 820001 is the number 1 padded to two bytes, and 8101
    // wraps a byte that should stand alone as 01. Nine bytes overflow a 64-bit field and 33 bytes
    // overflow a 256-bit one.
    Bytes raw;
  } cases[] = {
      {"empty", {}},
      {"type byte only", {0x02}},
      {"legacy transaction", H(kEip155Signed)},
      {"type 1", retyped(0x01)},
      {"type 3", retyped(0x03)},
      {"trailing zero byte", append(raw, {0x00})},
      {"trailing empty list", append(raw, {0xc0})},
      {"list length with a leading zero", longLengthWithZero},
      {"a string, not a list", H("0x0283646f67")},
      {"eleven fields", Typed(kDynamicFeeTxType, eleven)},
      {"thirteen fields", Typed(kDynamicFeeTxType, thirteen)},
      {"chain id over 256 bits", replace(0, RlpEncodeString(Bytes(33, 1)))},
      {"nonce with a leading zero", replace(1, H("820001"))},
      {"nonce over 64 bits", replace(1, RlpEncodeString(Bytes(9, 1)))},
      {"tip with a leading zero", replace(2, H("8200ff"))},
      {"fee cap as a list", replace(3, RlpEncodeList({}))},
      {"gas over 64 bits", replace(4, RlpEncodeString(Bytes(9, 1)))},
      {"to of 19 bytes", replace(5, RlpEncodeString(Bytes(19, 1)))},
      {"to as a list", replace(5, RlpEncodeList({}))},
      {"value as one byte in long form", replace(6, H("8101"))},
      {"data as a list", replace(7, RlpEncodeList({}))},
      {"access list as a string", replace(8, RlpEncodeString({}))},
      {"non-empty access list", replace(8, nonEmptyAccessList)},
      {"yParity 2", replace(9, RlpEncodeUint(uint64_t{2}))},
      {"yParity with a leading zero", replace(9, H("820001"))},
      {"r over 256 bits", replace(10, RlpEncodeString(Bytes(33, 1)))},
      {"s with a leading zero", replace(11, H("820001"))},
      {"tip above the fee cap", tipAboveCap},
  };
  for (const auto& c : cases) {
    auto r = DecodeSignedDynamicFeeTx(c.raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidTransaction)) << c.name << ": " << r.error().Text();
  }
  // The bytes carry tip 2 and fee cap 1. The error answers to both names: the general one in the
  // loop above and this specific one, by which a caller can tell the reason.
  EXPECT_TRUE(DecodeSignedDynamicFeeTx(tipAboveCap).error().Is(ErrTipAboveFeeCap));
  // The untouched members still make a transaction (so each case fails for its own change).
  EXPECT_EQ(Typed(kDynamicFeeTxType, members), raw);
  // Truncating a transaction anywhere breaks it.
  for (size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(DecodeSignedDynamicFeeTx(ByteView(raw.data(), n))) << n;
  }
}

// ---- cast as an independent oracle ----

std::string CastPath() {
  // The environment variable wins over the default path; set but empty counts as not set.
  if (const char* env = std::getenv("COFFER_CAST"); env != nullptr && *env != '\0') return env;
  return "/work/main/tools/node_modules/.bin/cast";
}

// Runs cast with arguments that the tests build themselves (hex and decimal only).
std::optional<std::string> RunCast(const std::string& args) {
  // The path is quoted so that it may contain spaces, while the arguments are left for the shell
  // to split. Error output is dropped and cannot mix with the answer.
  std::string cmd = "'" + CastPath() + "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called after the output has been read to its end. A non-zero exit status voids whatever was
  // printed, so a failed run never passes for an answer.
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Separates a missing tool from a failing one: with no file at the path the test is skipped, but
// once the file is there, a run that fails is a test failure.
class CastOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(CastPath())) GTEST_SKIP() << "cast not found at " << CastPath();
  }
};

TEST_F(CastOracle, CreateAddressMatchesComputeAddress) {
  const char* senders[] = {"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
                           "0x0000000000000000000000000000000000000000",
                           "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F"};
  // Chosen where the RLP form of the nonce changes: 0 is 80, 127 is the single byte 7f, 128
  // becomes 81 80, 256 needs two bytes and 2^32 needs five. The created address is a hash over
  // this encoding, so a wrong form gives a wrong address.
  const uint64_t nonces[] = {0, 1, 127, 128, 255, 256, 65535, 1ull << 32, UINT64_MAX - 1};
  for (const char* sender : senders) {
    for (uint64_t nonce : nonces) {
      auto out = RunCast("compute-address --nonce " + std::to_string(nonce) + " " + sender);
      ASSERT_TRUE(out) << sender << " " << nonce;
      Address from = Address::FromHex(sender).value();
      // The whole printed line is compared, so the upper and lower case of the address checksum
      // has to match too.
      EXPECT_EQ(*out, "Computed Address: " + CreateAddress(from, nonce).Hex())
          << sender << " " << nonce;
    }
  }
}

boost::json::object DecodeWithCast(const Bytes& raw) {
  auto out = RunCast("decode-transaction " + HexEncode0x(raw));
  // An empty object stands for a failed run; the caller checks for it before it looks up any
  // field.
  if (!out) return {};
  boost::json::value v = boost::json::parse(*out);
  // cast prints the JSON document as one JSON string.
  if (v.is_string()) v = boost::json::parse(v.get_string());
  return v.as_object();
}

// Hex without leading zeros, for example 0x9 for a nonce of 9, to match the number fields that
// cast prints.
std::string Q(const U256& v) {
  return ToHexQuantity(v);
}

TEST_F(CastOracle, SignedTransactionsDecodeToTheFieldsBuilt) {
  auto anvilKey =
      ParsePrivateKeyHex("ac034d73c4336f31b131912e0cae383cb29339e0898d84b14b75a5d3b34f9cc7")
          .value();
  struct Case {
    const char* name;
    LegacyTx tx;
    BigInt chainId;
    const PrivateKey* key;
  };
  // The recipient is left unset, which makes this a contract creation.
  LegacyTx create;
  create.nonce = 0;
  create.gasPrice = 1;
  create.gas = 100000;
  create.data = H("6080604052");
  // Extremes in one transaction: a nonce beyond 32 bits, a price of zero, a value of 2^256 - 1,
  // and 300 bytes of data, whose length takes two bytes.
  LegacyTx call = Eip155ExampleTx();
  call.nonce = 1ull << 40;
  call.gasPrice = 0;
  call.value = ~U256(0);
  call.data = Bytes(300, 0xab);
  // Kept in a variable because the cases store pointers to their keys.
  PrivateKey k46 = Key46();
  Case cases[] = {
      {"eip155 example", Eip155ExampleTx(), 1, &k46},
      {"creation on anvil chain", create, 31337, &anvilKey},
      {"zero price, max value, long data", call, 137, &anvilKey},
      {"large chain id", Eip155ExampleTx(), BigInt(4294967295u), &anvilKey},
  };
  for (const auto& c : cases) {
    auto s = SignLegacyTx(c.tx, c.chainId, *c.key);
    ASSERT_TRUE(s) << c.name;
    auto got = DecodeWithCast(s->Encode());
    ASSERT_FALSE(got.empty()) << c.name;
    auto str = [&](const char* k) { return std::string(got.at(k).as_string()); };
    EXPECT_EQ(str("signer"), AddressOf(*c.key).HexLower()) << c.name;
    EXPECT_EQ(str("type"), "0x0") << c.name;
    EXPECT_EQ(str("chainId"), Q(ToU256(c.chainId).value())) << c.name;
    EXPECT_EQ(str("nonce"), Q(c.tx.nonce)) << c.name;
    EXPECT_EQ(str("gasPrice"), Q(c.tx.gasPrice)) << c.name;
    EXPECT_EQ(str("gas"), Q(c.tx.gas)) << c.name;
    if (c.tx.to) {
      EXPECT_EQ(str("to"), c.tx.to->HexLower()) << c.name;
    } else {
      // A creation has no recipient; a field that is absent and one that is null both count as
      // that.
      EXPECT_TRUE(!got.contains("to") || got.at("to").is_null()) << c.name;
    }
    EXPECT_EQ(str("value"), Q(c.tx.value)) << c.name;
    EXPECT_EQ(str("input"), HexEncode0x(c.tx.data)) << c.name;
    // With chain id 4294967295, v is 8589934625 or one more, past 32 bits, so a narrower type on
    // either side would show here.
    EXPECT_EQ(str("v"), Q(s->v)) << c.name;
    EXPECT_EQ(str("r"), Q(s->r)) << c.name;
    EXPECT_EQ(str("s"), Q(s->s)) << c.name;
    EXPECT_EQ(str("hash"), s->TxHash().Hex()) << c.name;
    EXPECT_EQ(DecodeSignedLegacyTx(s->Encode()).value(), *s) << c.name;
    EXPECT_EQ(s->Sender().value(), AddressOf(*c.key)) << c.name;
  }
}

TEST_F(CastOracle, SignedBytesMatchMktx) {
  // Both sides sign deterministically (RFC 6979), so the bytes must agree exactly.
  auto out = RunCast(
      "mktx --legacy --private-key "
      "0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a"
      " --nonce 0 --gas-price 1 --gas-limit 100000 --chain 31337 --create 0x6080604052");
  ASSERT_TRUE(out);
  // Nonce, value and recipient keep their defaults, which have to agree with --nonce 0, no --value
  // and --create in the command.
  LegacyTx create;
  create.gasPrice = 1;
  create.gas = 100000;
  create.data = H("6080604052");
  auto key =
      ParsePrivateKeyHex("0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a")
          .value();
  EXPECT_EQ(HexEncode0x(SignLegacyTx(create, 31337, key).value().Encode()), *out);
}

}  // namespace
}  // namespace eth
