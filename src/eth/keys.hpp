#pragma once
// secp256k1 keys and recoverable ECDSA signatures over 32-byte hashes (libsecp256k1).
// One library context serves the whole process; it is created and blinded with random bytes
// on first use and only read afterwards, so every function here is safe from any thread.
#include "eth/types.hpp"

#include <array>
#include <string_view>

namespace eth {

// "invalid length, need 256 bits", "invalid private key, zero", "invalid private key, >=N",
// "invalid public key", "invalid signature", "signing failed".
extern const util::Error ErrPrivateKeyLength;
extern const util::Error ErrPrivateKeyZero;
extern const util::Error ErrPrivateKeyRange;
extern const util::Error ErrInvalidPublicKey;
extern const util::Error ErrInvalidSignature;
extern const util::Error ErrSigningFailed;

// A valid secp256k1 secret (1 <= k < n). Its bytes are wiped when it is destroyed.
class PrivateKey {
 public:
  // Exactly 32 big-endian bytes in range.
  static util::Result<PrivateKey> FromBytes(ByteView bytes);
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const std::array<uint8_t, 32>& Bytes32() const { return secret_; }

 private:
  PrivateKey() = default;
  std::array<uint8_t, 32> secret_{};
};

// Hex text of a private key: an optional lower-case "0x" prefix, then 64 hex digits. An
// upper-case "0X" is not a prefix here (it fails as a bad digit).
util::Result<PrivateKey> ParsePrivateKeyHex(std::string_view text);

// Uncompressed public key without the 0x04 marker: X (32) || Y (32).
struct PublicKey {
  std::array<uint8_t, 64> xy{};

  // 65 bytes: 0x04 || X || Y.
  std::array<uint8_t, 65> Uncompressed() const;
  // Last 20 bytes of Keccak-256(X || Y).
  Address ToAddress() const;
  // Accepts 65 bytes starting with 0x04, or 64 bytes X || Y; the point must be on the curve.
  static util::Result<PublicKey> FromBytes(ByteView bytes);

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

PublicKey DerivePublicKey(const PrivateKey& key);
Address AddressOf(const PrivateKey& key);

// 65 bytes R (32) || S (32) || V (1) with V the recovery id 0 or 1; S is always low.
using RecoverableSignature = std::array<uint8_t, 65>;

util::Result<RecoverableSignature> SignRecoverable(const Hash& hash, const PrivateKey& key);
// signature: 64 bytes R || S (a 65th byte is ignored). High-S signatures do not verify.
bool VerifySignature(const PublicKey& key, const Hash& hash, ByteView signature);
// signature: 65 bytes R || S || V with V 0 or 1.
util::Result<PublicKey> RecoverPublicKey(const Hash& hash, ByteView signature);
util::Result<Address> RecoverAddress(const Hash& hash, ByteView signature);

// The curve order n and n / 2 (signatures with S above n / 2 are malleable).
const U256& Secp256k1N();
const U256& Secp256k1HalfN();

}  // namespace eth
