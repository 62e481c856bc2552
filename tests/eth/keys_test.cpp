/*
 * Checks private key parsing, public key and address derivation, and recoverable secp256k1
 * signatures, against known values and against each other. Hex text becomes a private key, which
 * yields an address and signs a Keccak-256 hash; verification and recovery must then lead back to
 * the same key. A recoverable signature is r, s and a recovery bit at index 64. The last test
 * repeats signing from several threads.
 */
#include "eth/keys.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace eth {
namespace {

constexpr std::string_view kAnvilKey =
    "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The mixed case is the EIP-55 checksum, so exact comparisons with Hex() cover the checksum too.
constexpr std::string_view kAnvilAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

TEST(PrivateKey, ParsesWithOrWithoutLowerCasePrefix) {
  auto a = ParsePrivateKeyHex(kAnvilKey);
  auto b = ParsePrivateKeyHex(kAnvilKey.substr(2));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Bytes32(), b->Bytes32());
  EXPECT_EQ(AddressOf(*a).Hex(), kAnvilAddress);
}

TEST(PrivateKey, RefusesBadText) {
  // n is the order of the curve group and valid keys run from 1 to n - 1, so the table tries both
  // ends and their neighbours 0 and n. Bad digits win over a wrong length, as in the 0X row. In
  // the 0x0x row one prefix is dropped and 64 characters remain, so the second x fails as a digit.
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string nMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  struct Case {
    std::string text;
    util::Error want;  // empty: accepted
  } cases[] = {
      {nMinus1, {}},
      {std::string(63, '0') + "1", {}},
      {n, ErrPrivateKeyRange},
      {std::string(64, 'f'), ErrPrivateKeyRange},
      {std::string(64, '0'), ErrPrivateKeyZero},
      {std::string(62, '1'), ErrPrivateKeyLength},
      {std::string(66, '1'), ErrPrivateKeyLength},
      {"", ErrPrivateKeyLength},
      {"0x", ErrPrivateKeyLength},
      {"0", ErrInvalidHex},
      {"0X" + std::string(kAnvilKey.substr(2)), ErrInvalidHex},
      {"0x0x" + std::string(62, '1'), ErrInvalidHex},
      {std::string(63, '1') + "g", ErrInvalidHex},
  };
  for (const auto& c : cases) {
    auto k = ParsePrivateKeyHex(c.text);
    if (!c.want) {
      EXPECT_TRUE(k) << c.text;
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_TRUE(k.error().Is(c.want)) << c.text << ": " << k.error().Text();
    }
  }
}

TEST(PublicKey, KnownKeyDerivesKnownAddress) {
  // Key 0x46...46 signs the EIP-155 example; its sender is published with it.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "46";
  auto k = ParsePrivateKeyHex(hex);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Bytes32(), PrivateKey::FromBytes(Bytes(32, 0x46)).value().Bytes32());
  EXPECT_EQ(AddressOf(*k).Hex(), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");
  auto pub = DerivePublicKey(*k);
  auto again = PublicKey::FromBytes(pub.Uncompressed());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pub);
  EXPECT_EQ(PublicKey::FromBytes(ByteView(pub.xy)).value(), pub);
  // Not on the curve.
  EXPECT_TRUE(PublicKey::FromBytes(Bytes(64, 0x01)).error().Is(ErrInvalidPublicKey));
  // 33 bytes starting with 0x02 have the shape of a compressed key, a form that is refused here.
  EXPECT_FALSE(PublicKey::FromBytes(Bytes(33, 0x02)));
}

TEST(Signature, SignVerifyRecoverRoundTrip) {
  auto key = ParsePrivateKeyHex(kAnvilKey).value();
  auto pub = DerivePublicKey(key);
  Hash h = Keccak256(std::string_view("coffer"));
  auto sig = SignRecoverable(h, key);
  ASSERT_TRUE(sig);
  EXPECT_LE((*sig)[64], 1);
  EXPECT_TRUE(VerifySignature(pub, h, *sig));
  EXPECT_TRUE(VerifySignature(pub, h, ByteView(sig->data(), 64)));
  EXPECT_EQ(RecoverPublicKey(h, *sig).value(), pub);
  EXPECT_EQ(RecoverAddress(h, *sig).value().Hex(), kAnvilAddress);
  // Deterministic (RFC 6979): the same hash and key give the same signature.
  EXPECT_EQ(SignRecoverable(h, key).value(), *sig);

  // Another hash: no verification, and recovery gives some other key.
  Hash other = Keccak256(std::string_view("coffer!"));
  EXPECT_FALSE(VerifySignature(pub, other, *sig));
  auto recovered = RecoverAddress(other, *sig);
  if (recovered) {
    EXPECT_NE(recovered->Hex(), kAnvilAddress);
  }

  // The malleable twin (n - S, flipped V) recovers the same key but does not verify.
  auto s = U256FromBigEndian(ByteView(sig->data() + 32, 32)).value();
  // Both s and n - s satisfy the curve equation, but verification accepts just one of them.
  // ToBytes32 gives all 32 bytes, so the copy fills indexes 32 to 63 and leaves index 64 alone.
  auto twinS = ToBytes32(Secp256k1N() - s);
  RecoverableSignature twin = *sig;
  std::copy(twinS.begin(), twinS.end(), twin.begin() + 32);
  // Negating s mirrors the curve point, so the parity bit must flip for recovery to find the same
  // key.
  twin[64] ^= 1;
  EXPECT_FALSE(VerifySignature(pub, h, twin));
  EXPECT_EQ(RecoverPublicKey(h, twin).value(), pub);

  // Malformed signatures.
  RecoverableSignature bad = *sig;
  bad[64] = 2;
  EXPECT_TRUE(RecoverPublicKey(h, bad).error().Is(ErrInvalidSignature));
  EXPECT_FALSE(RecoverPublicKey(h, ByteView(sig->data(), 64)));
  RecoverableSignature zeros{};
  EXPECT_FALSE(RecoverPublicKey(h, zeros));
  EXPECT_FALSE(VerifySignature(pub, h, zeros));
  EXPECT_FALSE(VerifySignature(pub, h, Bytes(63)));
}

TEST(Signature, ConcurrentSigningSharesOneContext) {
  auto key = ParsePrivateKeyHex(kAnvilKey).value();
  Hash h = Keccak256(std::string_view("x"));
  // Signing is deterministic, so each of the 4 * 200 signatures made by the threads must equal
  // this one.
  auto want = SignRecoverable(h, key).value();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (SignRecoverable(h, key).value() != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace eth
