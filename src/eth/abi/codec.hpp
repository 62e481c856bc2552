#pragma once
// The standard contract ABI encoding for the value types the system's contracts use: uintN,
// address, bool, bytesN, bytes and string. Encoding packs a tuple of values (heads, then the
// tails of dynamic values behind 32-byte offsets); decoding reads one back and rejects anything
// malformed (short data, offsets or lengths outside the data, dirty padding of static words)
// with an error value. Nothing here throws.
#include "eth/types.hpp"
#include "util/error.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace eth::abi {

// Error values. Failures are these values, often wrapped with the argument that failed, so
// test them with Is().
extern const util::Error ErrUnsupportedType;  // "abi: unsupported type"
extern const util::Error ErrArgumentCount;    // "abi: argument count mismatch"
extern const util::Error ErrTypeMismatch;     // "abi: value does not match its type"
extern const util::Error ErrValueOutOfRange;  // "abi: value out of range for its type"
extern const util::Error ErrShortData;        // "abi: data too short"
extern const util::Error ErrBadOffset;        // "abi: offset out of range"
extern const util::Error ErrBadLength;        // "abi: length out of range"
extern const util::Error ErrBadPadding;       // "abi: improperly padded value"
extern const util::Error ErrBadBool;          // "abi: improperly encoded bool"

using Selector = std::array<uint8_t, 4>;

// First four bytes of the Keccak-256 hash of a canonical signature, e.g.
// "transfer(address,uint256)".
Selector SelectorOf(std::string_view signature);
// Topic 0 of a non-anonymous event: Keccak-256 of its canonical signature.
Hash EventTopic(std::string_view signature);
// "0x" and 8 lower-case hex digits.
std::string SelectorHex(const Selector& selector);

struct Type {
  enum class Kind { Uint, Address, Bool, FixedBytes, Bytes, String };
  Kind kind = Kind::Uint;
  // Bits for Uint (8..256, a multiple of 8); the byte count for FixedBytes (1..32); else 0.
  size_t size = 256;

  // Canonical type text: "uint256", "address", "bool", "bytes32", "bytes", "string". "uint" is
  // read as uint256. Arrays, tuples, signed and fixed-point types are ErrUnsupportedType.
  static util::Result<Type> Parse(std::string_view text);
  std::string String() const;
  // bytes and string are encoded behind an offset.
  bool IsDynamic() const { return kind == Kind::Bytes || kind == Kind::String; }

  static Type Uint(size_t bits = 256) { return {Kind::Uint, bits}; }
  static Type AddressT() { return {Kind::Address, 0}; }
  static Type BoolT() { return {Kind::Bool, 0}; }
  static Type FixedBytes(size_t n) { return {Kind::FixedBytes, n}; }
  static Type BytesT() { return {Kind::Bytes, 0}; }
  static Type StringT() { return {Kind::String, 0}; }

  friend bool operator==(const Type&, const Type&) = default;
};

// One value. U256 serves uintN, Address address, bool bool, std::string string, and Bytes both
// bytes and bytesN (exactly N bytes for bytesN; decoding gives exactly N).
using Value = std::variant<U256, Address, bool, Bytes, std::string>;

// A bytesN value from a fixed array, e.g. a Hash as bytes32 or a Selector as bytes4.
template <size_t N>
Value FixedBytesValue(const std::array<uint8_t, N>& bytes) {
  return Value(Bytes(bytes.begin(), bytes.end()));
}
inline Value FixedBytesValue(const Hash& h) {
  return FixedBytesValue(h.bytes);
}

// The zero value of a type: 0, the zero address, false, N zero bytes, empty bytes or text.
Value ZeroValue(const Type& t);

// Whether v can be encoded as t (kind and range; bytesN length).
util::Error CheckValue(const Type& t, const Value& v);

// ABI encoding of the tuple (types[0], types[1], ...) holding values; the counts must agree.
util::Result<Bytes> Encode(std::span<const Type> types, std::span<const Value> values);
// Decodes a tuple of the given types from data. Bytes after the encoded tuple are ignored, as
// every ABI decoder does; everything the tuple points at must lie inside data.
util::Result<std::vector<Value>> Decode(std::span<const Type> types, ByteView data);

// One static value from one 32-byte word (an indexed event argument of a static type).
util::Result<Value> DecodeWord(const Type& type, ByteView word);

// Typed reads of a decoded value; ErrTypeMismatch when the value holds another kind.
util::Result<U256> AsU256(const Value& v);
util::Result<Address> AsAddress(const Value& v);
util::Result<bool> AsBool(const Value& v);
util::Result<Bytes> AsBytes(const Value& v);
util::Result<std::string> AsString(const Value& v);
util::Result<Hash> AsHash(const Value& v);  // a 32-byte Bytes value

}  // namespace eth::abi
