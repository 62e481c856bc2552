#pragma once
// Ethereum value types shared by every chain-facing package: bytes, addresses, hashes,
// 256-bit and arbitrary-precision integers, hex text and Keccak-256. Everything here is
// noexcept-style: malformed text comes back as an error value, never as an exception.
#include "util/error.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eth {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Fixed 256-bit unsigned integer; arithmetic wraps modulo 2^256 like the EVM's.
using U256 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;
// Arbitrary-precision signed integer (amounts that may exceed 256 bits in sums).
using BigInt = boost::multiprecision::cpp_int;

// "invalid hex string", "invalid address", "invalid hash", "invalid number", "number overflow".
extern const util::Error ErrInvalidHex;
extern const util::Error ErrInvalidAddress;
extern const util::Error ErrInvalidHash;
extern const util::Error ErrInvalidNumber;
extern const util::Error ErrNumberOverflow;

// ---- hex text ----
// Lower-case hex of bytes, without prefix.
std::string HexEncode(ByteView bytes);
// "0x" followed by lower-case hex of bytes ("0x" for no bytes).
std::string HexEncode0x(ByteView bytes);
// Strict decode: optional "0x"/"0X" prefix, then an even number of hex digits (either case).
util::Result<Bytes> HexDecode(std::string_view text);
// True for "0x"/"0X" at the front.
bool Has0xPrefix(std::string_view text);

// ---- Keccak-256 (the pre-standard Keccak padding Ethereum uses, not SHA3-256) ----
struct Hash;
Hash Keccak256(ByteView bytes);
Hash Keccak256(std::string_view text);

// ---- Address ----
struct Address {
  static constexpr size_t kSize = 20;
  std::array<uint8_t, kSize> bytes{};

  // EIP-55 checksummed text: "0x" and 40 mixed-case hex digits.
  std::string Hex() const;
  // "0x" and 40 lower-case hex digits.
  std::string HexLower() const;
  bool IsZero() const;
  ByteView View() const { return bytes; }

  // Optional "0x"/"0X" prefix and exactly 40 hex digits in either case; no checksum test.
  static util::Result<Address> FromHex(std::string_view text);
  // Exactly 20 bytes.
  static util::Result<Address> FromBytes(ByteView bytes);

  friend auto operator<=>(const Address&, const Address&) = default;
};

// True when text is an address FromHex accepts.
bool IsHexAddress(std::string_view text);

// ---- Hash ----
struct Hash {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  // "0x" and 64 lower-case hex digits.
  std::string Hex() const;
  // The all-zero hash means "no transaction".
  bool IsZero() const;
  ByteView View() const { return bytes; }

  // Optional "0x"/"0X" prefix and exactly 64 hex digits in either case.
  static util::Result<Hash> FromHex(std::string_view text);
  // Exactly 32 bytes.
  static util::Result<Hash> FromBytes(ByteView bytes);

  friend auto operator<=>(const Hash&, const Hash&) = default;
};

inline constexpr Hash kZeroHash{};

// ---- integers ----
// Decimal text of a value ("0" for zero).
std::string ToDecimal(const U256& v);
std::string ToDecimal(const BigInt& v);
// JSON-RPC quantity text: "0x" and lower-case hex without leading zeros ("0x0" for zero).
std::string ToHexQuantity(const U256& v);
std::string ToHexQuantity(uint64_t v);

// Decimal digits only (no sign, no spaces, at least one digit); overflow past 2^256-1 is an
// error.
util::Result<U256> U256FromDecimal(std::string_view text);
// Optional "0x"/"0X" prefix then 1..64 significant hex digits (leading zeros allowed).
util::Result<U256> U256FromHex(std::string_view text);
// Decimal digits with an optional leading '-'. The cost grows with the square of the length:
// callers that take text from outside bound it first.
util::Result<BigInt> BigIntFromDecimal(std::string_view text);
// Non-negative values below 2^256 only.
util::Result<U256> ToU256(const BigInt& v);

// Big-endian bytes: at most 32 in; out is exactly 32 (ToBytes32) or minimal (no leading zero
// bytes; zero gives no bytes).
util::Result<U256> U256FromBigEndian(ByteView bytes);
std::array<uint8_t, 32> ToBytes32(const U256& v);
Bytes ToMinimalBigEndian(const U256& v);

}  // namespace eth

template <>
struct std::hash<eth::Address> {
  size_t operator()(const eth::Address& a) const noexcept;
};
template <>
struct std::hash<eth::Hash> {
  size_t operator()(const eth::Hash& h) const noexcept;
};
