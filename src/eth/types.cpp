/*
 * Converts between raw bytes, hex or decimal text and integers, and computes Keccak-256. Hex
 * parsers strip at most one prefix, test the digits and return an error value for bad input.
 * Addresses and hashes are parsed by DecodeFixed, which insists on an exact length. Integers
 * become bytes through ToBytes32, whose output ToMinimalBigEndian trims and ToHexQuantity prints.
 * The std::hash specialisations let addresses and hashes serve as keys in unordered containers.
 */
#include "eth/types.hpp"

#include "util/text.hpp"

#include <crypto++/keccak.h>

#include <algorithm>
#include <cstring>

namespace eth {

const util::Error ErrInvalidHex = util::NewError("invalid hex string");
const util::Error ErrInvalidAddress = util::NewError("invalid address");
const util::Error ErrInvalidHash = util::NewError("invalid hash");
const util::Error ErrInvalidNumber = util::NewError("invalid number");
const util::Error ErrNumberOverflow = util::NewError("number overflow");

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Removes one prefix only: "0x0x12" becomes "0x12", whose 'x' then fails the digit test.
std::string_view StripPrefix(std::string_view text) {
  return Has0xPrefix(text) ? text.substr(2) : text;
}

// Decodes exactly N bytes from 2N hex digits after an optional prefix.
template <size_t N>
bool DecodeFixed(std::string_view text, std::array<uint8_t, N>& out) {
  text = StripPrefix(text);
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = util::HexDigitValue(text[2 * i]);
    int lo = util::HexDigitValue(text[2 * i + 1]);
    // On a bad digit, out keeps the bytes written so far, so callers must discard it when the
    // result is false.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool Has0xPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string HexEncode(ByteView bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string HexEncode0x(ByteView bytes) {
  return "0x" + HexEncode(bytes);
}

util::Result<Bytes> HexDecode(std::string_view text) {
  text = StripPrefix(text);
  // Each byte needs two digits, so "0xf" fails here, while "0x" alone decodes to no bytes.
  if (text.size() % 2 != 0) return util::Fail(util::Errorf("{}: odd length", ErrInvalidHex));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = util::HexDigitValue(text[2 * i]);
    int lo = util::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return util::Fail(util::Errorf("{}: bad digit", ErrInvalidHex));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Hash Keccak256(ByteView bytes) {
  CryptoPP::Keccak_256 keccak;
  keccak.Update(bytes.data(), bytes.size());
  Hash out;
  keccak.Final(out.bytes.data());
  return out;
}

Hash Keccak256(std::string_view text) {
  // Hashes the characters themselves; hex text is not decoded first.
  return Keccak256(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Address::HexLower() const {
  return HexEncode0x(bytes);
}

std::string Address::Hex() const {
  std::string lower = HexEncode(bytes);
  // The checksum is defined over the 40 lower-case characters without "0x", not over the 20
  // address bytes.
  Hash h = Keccak256(std::string_view(lower));
  std::string out = "0x" + lower;
  for (size_t i = 0; i < lower.size(); ++i) {
    // Character i is paired with hash nibble i, high half first: i = 5 reads the low nibble of
    // byte 2.
    uint8_t nibble = (i % 2 == 0) ? (h.bytes[i / 2] >> 4) : (h.bytes[i / 2] & 0x0f);
    // Digits sort below 'a' and stay as they are; a letter is raised when its nibble is 8 or more.
    // The offset of 2 skips the "0x" in out.
    if (nibble >= 8 && lower[i] >= 'a') out[i + 2] = static_cast<char>(lower[i] - 'a' + 'A');
  }
  return out;
}

bool Address::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

util::Result<Address> Address::FromHex(std::string_view text) {
  Address a;
  if (!DecodeFixed(text, a.bytes)) return util::Fail(ErrInvalidAddress);
  return a;
}

util::Result<Address> Address::FromBytes(ByteView bytes) {
  // The length test must come before the copy, since a longer view would write past the fixed
  // array.
  if (bytes.size() != kSize) return util::Fail(ErrInvalidAddress);
  Address a;
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  return a;
}

bool IsHexAddress(std::string_view text) {
  return Address::FromHex(text).has_value();
}

std::string Hash::Hex() const {
  return HexEncode0x(bytes);
}

bool Hash::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

util::Result<Hash> Hash::FromHex(std::string_view text) {
  Hash h;
  if (!DecodeFixed(text, h.bytes)) return util::Fail(ErrInvalidHash);
  return h;
}

util::Result<Hash> Hash::FromBytes(ByteView bytes) {
  if (bytes.size() != kSize) return util::Fail(ErrInvalidHash);
  Hash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return h;
}

std::string ToDecimal(const U256& v) {
  return v.str();
}
std::string ToDecimal(const BigInt& v) {
  return v.str();
}

std::string ToHexQuantity(const U256& v) {
  Bytes b = ToMinimalBigEndian(v);
  // Zero has no minimal bytes; without this return, find_first_not_of would give npos and substr
  // would throw.
  if (b.empty()) return "0x0";
  std::string hex = HexEncode(b);
  // Trimming whole bytes can leave one zero digit in front: 1024 is the bytes 04 00, hex "0400",
  // and must print as "0x400".
  size_t first = hex.find_first_not_of('0');
  return "0x" + hex.substr(first);
}

std::string ToHexQuantity(uint64_t v) {
  return ToHexQuantity(U256(v));
}

util::Result<U256> U256FromDecimal(std::string_view text) {
  if (text.empty()) return util::Fail(ErrInvalidNumber);
  static const U256 kMaxDiv10 = (~U256(0)) / 10;
  U256 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return util::Fail(ErrInvalidNumber);
    unsigned d = static_cast<unsigned>(c - '0');
    // Past this bound v * 10 would already wrap, and the comparison below could miss it. At the
    // bound itself v * 10 is 2^256 - 6, so digits up to 5 fit and 6 to 9 wrap to a smaller value.
    if (v > kMaxDiv10) return util::Fail(ErrNumberOverflow);
    U256 next = v * 10 + d;
    if (next < v * 10) return util::Fail(ErrNumberOverflow);  // wrapped
    v = next;
  }
  return v;
}

util::Result<U256> U256FromHex(std::string_view text) {
  text = StripPrefix(text);
  if (text.empty()) return util::Fail(ErrInvalidNumber);
  size_t first = text.find_first_not_of('0');
  // Text made only of zeros leaves no significant digits and yields 0, while empty text was
  // refused above.
  std::string_view digits =
      first == std::string_view::npos ? std::string_view{} : text.substr(first);
  // Digits are tested before the length, so long text with a bad character is ErrInvalidNumber
  // rather than ErrNumberOverflow.
  for (char c : text) {
    if (util::HexDigitValue(c) < 0) return util::Fail(ErrInvalidNumber);
  }
  if (digits.size() > 64) return util::Fail(ErrNumberOverflow);
  U256 v = 0;
  for (char c : digits) v = (v << 4) | U256(static_cast<unsigned>(util::HexDigitValue(c)));
  return v;
}

util::Result<BigInt> BigIntFromDecimal(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // Refuses a lone "-" as well as empty text.
  if (digits.empty()) return util::Fail(ErrInvalidNumber);
  BigInt v = 0;
  // Nine digits at a time keeps long inputs cheap.
  size_t i = 0;
  while (i < digits.size()) {
    // Nine digits is the most that fits: chunk stays below 10^9 and scale reaches at most 10^9,
    // both within 32 bits, where 10^10 would not be.
    size_t n = std::min<size_t>(9, digits.size() - i);
    uint32_t chunk = 0;
    uint32_t scale = 1;
    for (size_t k = 0; k < n; ++k) {
      char c = digits[i + k];
      if (c < '0' || c > '9') return util::Fail(ErrInvalidNumber);
      chunk = chunk * 10 + static_cast<uint32_t>(c - '0');
      scale *= 10;
    }
    // Scale follows the digit count, not the chunk's value, so zeros inside the number survive:
    // "1234567890123" splits into 123456789 and "0123", giving 123456789 * 10000 + 123.
    v = v * scale + chunk;
    i += n;
  }
  return negative ? BigInt(-v) : v;
}

util::Result<U256> ToU256(const BigInt& v) {
  if (v < 0) return util::Fail(ErrInvalidNumber);
  // Boost's msb throws for zero, so zero is tested first. 2^256 has its top bit at 256 and is
  // refused; 2^256 - 1 has it at 255 and passes.
  if (v != 0 && boost::multiprecision::msb(v) >= 256) return util::Fail(ErrNumberOverflow);
  return U256(v);
}

util::Result<U256> U256FromBigEndian(ByteView bytes) {
  if (bytes.size() > 32) return util::Fail(ErrNumberOverflow);
  U256 v = 0;
  // Earlier bytes move up as later ones arrive: 01 00 gives 256. An empty view gives 0.
  for (uint8_t b : bytes) v = (v << 8) | U256(b);
  return v;
}

std::array<uint8_t, 32> ToBytes32(const U256& v) {
  std::array<uint8_t, 32> out{};
  U256 x = v;
  // Fills from the last byte backwards and stops once x is zero; the bytes in front are already
  // zero from the initialiser.
  for (int i = 31; i >= 0 && x != 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return out;
}

Bytes ToMinimalBigEndian(const U256& v) {
  auto full = ToBytes32(v);
  auto it = std::find_if(full.begin(), full.end(), [](uint8_t b) { return b != 0; });
  return Bytes(it, full.end());
}

}  // namespace eth

size_t std::hash<eth::Address>::operator()(const eth::Address& a) const noexcept {
  size_t h;
  // Takes the trailing bytes of the address. memcpy avoids an unaligned read, and the value
  // depends on the machine's byte order, so it suits in-memory tables but not stored data.
  std::memcpy(&h, a.bytes.data() + eth::Address::kSize - sizeof(h), sizeof(h));
  return h;
}

size_t std::hash<eth::Hash>::operator()(const eth::Hash& x) const noexcept {
  size_t h;
  // The leading bytes are enough because Keccak output is evenly spread; hashes that share them
  // still differ under ==.
  std::memcpy(&h, x.bytes.data(), sizeof(h));
  return h;
}
