#include "eth/transaction.hpp"

#include "eth/rlp.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace eth {
namespace {

Bytes H(std::string_view hex) {
  return HexDecode(hex).value();
}

PrivateKey Key46() {
  return PrivateKey::FromBytes(Bytes(32, 0x46)).value();
}

LegacyTx Eip155ExampleTx() {
  LegacyTx tx;
  tx.nonce = 9;
  tx.gasPrice = U256(20000000000ull);
  tx.gas = 21000;
  tx.to = Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = U256(1000000000000000000ull);
  return tx;
}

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
  EXPECT_EQ(signed_->v, 37);
  EXPECT_EQ(HexEncode0x(signed_->Encode()), kEip155Signed);
  EXPECT_EQ(signed_->TxHash().Hex(),
            "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788");
  EXPECT_EQ(signed_->ChainId().value(), 1);
  EXPECT_EQ(signed_->Sender().value().Hex(), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");

  auto decoded = DecodeSignedLegacyTx(H(kEip155Signed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *signed_);
}

TEST(LegacyTx, ChainIdMustBePositiveAndFit) {
  LegacyTx tx = Eip155ExampleTx();
  for (const BigInt& id : {BigInt(0), BigInt(-1), BigInt(1) << 255, BigInt(1) << 300}) {
    auto r = SignLegacyTx(tx, id, Key46());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidChainId));
  }
  // A large chain id still recovers its sender.
  BigInt big = (BigInt(1) << 254) + 12345;
  auto r = SignLegacyTx(tx, big, Key46());
  ASSERT_TRUE(r);
  EXPECT_EQ(BigInt(r->ChainId().value()), big);
  EXPECT_EQ(r->Sender().value(), AddressOf(Key46()));
}

TEST(LegacyTx, SenderRefusesMalleableOrBrokenSignatures) {
  auto tx = SignLegacyTx(Eip155ExampleTx(), 1, Key46()).value();
  auto highS = tx;
  highS.s = Secp256k1N() - tx.s;
  highS.v = tx.v == 37 ? 38 : 37;
  EXPECT_TRUE(highS.Sender().error().Is(ErrInvalidTxSignature));
  for (const U256& v : {U256(0), U256(26), U256(29), U256(34)}) {
    auto bad = tx;
    bad.v = v;
    EXPECT_FALSE(bad.Sender()) << v;
  }
  auto zeroR = tx;
  zeroR.r = 0;
  EXPECT_FALSE(zeroR.Sender());
  // A changed field yields another sender, never the signer.
  auto changed = tx;
  changed.tx.value += 1;
  auto who = changed.Sender();
  if (who) {
    EXPECT_NE(*who, AddressOf(Key46()));
  }
}

TEST(LegacyTx, DecodeRefusesMalformedTransactions) {
  struct Case {
    const char* name;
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
  for (size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(DecodeSignedLegacyTx(ByteView(raw.data(), n))) << n;
  }
}

// ---- cast as an independent oracle ----

std::string CastPath() {
  if (const char* env = std::getenv("COFFER_CAST"); env != nullptr && *env != '\0') return env;
  return COFFER_SOURCE_DIR "/tools/node_modules/.bin/cast";
}

// Runs cast with arguments that the tests build themselves (hex and decimal only).
std::optional<std::string> RunCast(const std::string& args) {
  std::string cmd = "'" + CastPath() + "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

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
  const uint64_t nonces[] = {0, 1, 127, 128, 255, 256, 65535, 1ull << 32, UINT64_MAX - 1};
  for (const char* sender : senders) {
    for (uint64_t nonce : nonces) {
      auto out = RunCast("compute-address --nonce " + std::to_string(nonce) + " " + sender);
      ASSERT_TRUE(out) << sender << " " << nonce;
      Address from = Address::FromHex(sender).value();
      EXPECT_EQ(*out, "Computed Address: " + CreateAddress(from, nonce).Hex())
          << sender << " " << nonce;
    }
  }
}

boost::json::object DecodeWithCast(const Bytes& raw) {
  auto out = RunCast("decode-transaction " + HexEncode0x(raw));
  if (!out) return {};
  boost::json::value v = boost::json::parse(*out);
  // cast prints the JSON document as one JSON string.
  if (v.is_string()) v = boost::json::parse(v.get_string());
  return v.as_object();
}

std::string Q(const U256& v) {
  return ToHexQuantity(v);
}

TEST_F(CastOracle, SignedTransactionsDecodeToTheFieldsBuilt) {
  auto anvilKey =
      ParsePrivateKeyHex("ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80")
          .value();
  struct Case {
    const char* name;
    LegacyTx tx;
    BigInt chainId;
    const PrivateKey* key;
  };
  LegacyTx create;
  create.nonce = 0;
  create.gasPrice = 1;
  create.gas = 100000;
  create.data = H("6080604052");
  LegacyTx call = Eip155ExampleTx();
  call.nonce = 1ull << 40;
  call.gasPrice = 0;
  call.value = ~U256(0);
  call.data = Bytes(300, 0xab);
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
      EXPECT_TRUE(!got.contains("to") || got.at("to").is_null()) << c.name;
    }
    EXPECT_EQ(str("value"), Q(c.tx.value)) << c.name;
    EXPECT_EQ(str("input"), HexEncode0x(c.tx.data)) << c.name;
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
      "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"
      " --nonce 0 --gas-price 1 --gas-limit 100000 --chain 31337 --create 0x6080604052");
  ASSERT_TRUE(out);
  LegacyTx create;
  create.gasPrice = 1;
  create.gas = 100000;
  create.data = H("6080604052");
  auto key =
      ParsePrivateKeyHex("0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80")
          .value();
  EXPECT_EQ(HexEncode0x(SignLegacyTx(create, 31337, key).value().Encode()), *out);
}

}  // namespace
}  // namespace eth
