/*
 * Turns typed values into contract ABI bytes and back, and derives selectors and event topics by
 * hashing signature text. Encode runs CheckValue over each argument first, then builds a head of
 * one 32-byte word per type and a tail for bytes and string contents, which the head reaches
 * through offsets. Decode walks the same head words, handing static ones to DecodeWord and
 * following offsets for dynamic ones, with every offset and length checked against the data before
 * use. The functions share no mutable state, so they can be called in any order, and failures come
 * back as wrapped error values.
 */
#include "eth/abi/codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace eth::abi {

const util::Error ErrUnsupportedType = util::NewError("abi: unsupported type");
const util::Error ErrArgumentCount = util::NewError("abi: argument count mismatch");
const util::Error ErrTypeMismatch = util::NewError("abi: value does not match its type");
const util::Error ErrValueOutOfRange = util::NewError("abi: value out of range for its type");
const util::Error ErrShortData = util::NewError("abi: data too short");
const util::Error ErrBadOffset = util::NewError("abi: offset out of range");
const util::Error ErrBadLength = util::NewError("abi: length out of range");
const util::Error ErrBadPadding = util::NewError("abi: improperly padded value");
const util::Error ErrBadBool = util::NewError("abi: improperly encoded bool");

namespace {

constexpr size_t kWord = 32;

// Rounds up to whole words: 0 stays 0, 1 and 32 give 32, and 33 gives 64.
size_t PaddedSize(size_t n) {
  return (n + kWord - 1) / kWord * kWord;
}

bool AllZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void AppendWord(Bytes& out, const std::array<uint8_t, 32>& word) {
  out.insert(out.end(), word.begin(), word.end());
}

std::array<uint8_t, 32> SizeWord(size_t n) {
  return ToBytes32(U256(n));
}

// Reads a word as a size (an offset or a length) when it fits in the address space at all;
// anything larger is certainly past the end of the data.
bool WordAsSize(ByteView word, size_t& out) {
  constexpr size_t kHigh = kWord - sizeof(uint64_t);
  // The 24 leading bytes must be zero so that the value fits the 64-bit accumulator; otherwise the
  // shifts below would silently drop high bytes and a huge offset could look like a small one.
  if (!AllZero(word.subspan(0, kHigh))) return false;
  uint64_t v = 0;
  for (size_t i = kHigh; i < kWord; ++i) v = (v << 8) | word[i];
  // Matters only where size_t is narrower than 64 bits; there the cast would truncate.
  if (v > std::numeric_limits<size_t>::max()) return false;
  out = static_cast<size_t>(v);
  return true;
}

util::Error Mismatch(const Type& t) {
  return util::Errorf("{}: want {}", ErrTypeMismatch, t.String());
}

}  // namespace

Selector SelectorOf(std::string_view signature) {
  // The text is hashed exactly as given, so it must already be canonical: "f(uint)" and
  // "f(uint256)" give different selectors.
  Hash h = Keccak256(signature);
  Selector s;
  std::copy_n(h.bytes.begin(), s.size(), s.begin());
  return s;
}

Hash EventTopic(std::string_view signature) {
  return Keccak256(signature);
}

std::string SelectorHex(const Selector& selector) {
  return HexEncode0x(selector);
}

util::Result<Type> Type::Parse(std::string_view text) {
  auto number = [](std::string_view digits, size_t& out) {
    // Refusing a leading zero keeps one spelling per type, so "uint08" is not taken as uint8. It
    // also rules out a size of 0.
    if (digits.empty() || digits[0] == '0') return false;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be consumed. For "uint256[]" from_chars stops at the bracket, so the
    // array type is refused rather than read as uint256.
    return ec == std::errc() && p == digits.data() + digits.size();
  };
  auto unsupported = [&] {
    return util::Fail(util::Errorf("{}: \"{}\"", ErrUnsupportedType, text));
  };
  if (text == "address") return AddressT();
  if (text == "bool") return BoolT();
  if (text == "string") return StringT();
  // The exact names are matched before the prefixes below; otherwise "bytes" would enter the
  // bytesN branch with no digits and be refused.
  if (text == "bytes") return BytesT();
  if (text == "uint") return Uint(256);
  size_t n = 0;
  if (text.starts_with("uint")) {
    // For example, 12 is refused as no multiple of 8 and 264 as too wide, while 8, 16 and so on up
    // to 256 pass.
    if (!number(text.substr(4), n) || n % 8 != 0 || n < 8 || n > 256) return unsupported();
    return Uint(n);
  }
  if (text.starts_with("bytes")) {
    if (!number(text.substr(5), n) || n < 1 || n > 32) return unsupported();
    return FixedBytes(n);
  }
  return unsupported();
}

std::string Type::String() const {
  switch (kind) {
    case Kind::Uint:
      return "uint" + std::to_string(size);
    case Kind::Address:
      return "address";
    case Kind::Bool:
      return "bool";
    case Kind::FixedBytes:
      return "bytes" + std::to_string(size);
    case Kind::Bytes:
      return "bytes";
    case Kind::String:
      return "string";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "?";
}

util::Error CheckValue(const Type& t, const Value& v) {
  switch (t.kind) {
    case Type::Kind::Uint: {
      const U256* u = std::get_if<U256>(&v);
      if (!u) return Mismatch(t);
      // Any bit left above the type's width means the value is too large: for uint8, 255 >> 8 is 0
      // and passes, while 256 >> 8 is 1 and fails. At 256 bits every U256 fits, so the shift is
      // skipped.
      if (t.size < 256 && (*u >> t.size) != 0) {
        return util::Errorf("{}: {} does not fit {}", ErrValueOutOfRange, ToDecimal(*u),
                            t.String());
      }
      return {};
    }
    case Type::Kind::Address:
      return std::holds_alternative<Address>(v) ? util::Error{} : Mismatch(t);
    case Type::Kind::Bool:
      return std::holds_alternative<bool>(v) ? util::Error{} : Mismatch(t);
    case Type::Kind::FixedBytes: {
      const Bytes* b = std::get_if<Bytes>(&v);
      if (!b) return Mismatch(t);
      // The length must match exactly; a shorter value is not padded, nor a longer one cut.
      if (b->size() != t.size) {
        return util::Errorf("{}: {} bytes for {}", ErrValueOutOfRange, b->size(), t.String());
      }
      return {};
    }
    case Type::Kind::Bytes:
      return std::holds_alternative<Bytes>(v) ? util::Error{} : Mismatch(t);
    case Type::Kind::String:
      return std::holds_alternative<std::string>(v) ? util::Error{} : Mismatch(t);
  }
  return Mismatch(t);
}

util::Result<Bytes> Encode(std::span<const Type> types, std::span<const Value> values) {
  if (types.size() != values.size()) {
    return util::Fail(
        util::Errorf("{}: {} values for {} types", ErrArgumentCount, values.size(), types.size()));
  }
  // All values are checked before any output is built. The std::get calls in the second loop rely
  // on this, since they would throw on a value of the wrong alternative.
  for (size_t i = 0; i < types.size(); ++i) {
    if (util::Error err = CheckValue(types[i], values[i])) {
      return util::Fail(util::Errorf("argument {}: {}", i, err));
    }
  }
  Bytes head, tail;
  // Offsets count from the start of the tuple, so the full head size has to be known before the
  // first tail is placed. Each type takes exactly one head word, dynamic or not.
  const size_t headSize = kWord * types.size();
  head.reserve(headSize);
  for (size_t i = 0; i < types.size(); ++i) {
    const Type& t = types[i];
    const Value& v = values[i];
    std::array<uint8_t, 32> word{};
    switch (t.kind) {
      case Type::Kind::Uint:
        word = ToBytes32(std::get<U256>(v));
        break;
      case Type::Kind::Address: {
        const auto& a = std::get<Address>(v).bytes;
        // Numbers and addresses sit at the right end of the word, so the copy starts after the
        // zero padding on the left.
        std::copy(a.begin(), a.end(), word.begin() + (kWord - a.size()));
        break;
      }
      case Type::Kind::Bool:
        word[kWord - 1] = std::get<bool>(v) ? 1 : 0;
        break;
      case Type::Kind::FixedBytes: {
        const Bytes& b = std::get<Bytes>(v);
        // bytesN sits at the left end, the opposite of an address; the zeros after it come from
        // the initialised word.
        std::copy(b.begin(), b.end(), word.begin());
        break;
      }
      case Type::Kind::Bytes:
      case Type::Kind::String: {
        ByteView content;
        if (const Bytes* b = std::get_if<Bytes>(&v)) {
          content = *b;
        } else {
          const std::string& s = std::get<std::string>(v);
          content = ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
        // The offset must be taken before this value's tail is appended. For (uint256, string)
        // with "abc", headSize is 64 and the tail is empty, so the offset is 64; the tail then
        // gets the length word 3, the 3 bytes and 29 zeros, making 128 bytes in all.
        word = SizeWord(headSize + tail.size());
        AppendWord(tail, SizeWord(content.size()));
        tail.insert(tail.end(), content.begin(), content.end());
        // Pads the content to a word boundary so the next tail starts aligned: 5 bytes gain 27
        // zeros, and empty content gains none, leaving just its length word.
        tail.resize(tail.size() + PaddedSize(content.size()) - content.size(), 0);
        break;
      }
    }
    AppendWord(head, word);
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

util::Result<Value> DecodeWord(const Type& type, ByteView word) {
  if (word.size() < kWord) {
    return util::Fail(
        util::Errorf("{}: {} bytes for a {} word", ErrShortData, word.size(), type.String()));
  }
  // A longer view is accepted, but only its first word is read.
  word = word.first(kWord);
  switch (type.kind) {
    case Type::Kind::Uint: {
      // Checks the bytes to the left of the number: 31 of them for uint8, none for uint256, where
      // the empty view counts as all zero.
      if (!AllZero(word.first((256 - type.size) / 8))) {
        return util::Fail(util::Errorf("{}: {}", ErrBadPadding, type.String()));
      }
      auto v = U256FromBigEndian(word);
      if (!v) return util::Fail(v.error());
      return Value(*v);
    }
    case Type::Kind::Address: {
      constexpr size_t kPad = kWord - Address::kSize;
      if (!AllZero(word.first(kPad))) {
        return util::Fail(util::Errorf("{}: address", ErrBadPadding));
      }
      Address a;
      std::copy(word.begin() + kPad, word.end(), a.bytes.begin());
      return Value(a);
    }
    case Type::Kind::Bool: {
      // Only the words 0 and 1 are accepted; any other non-zero word is an error rather than true.
      if (!AllZero(word.first(kWord - 1)) || word[kWord - 1] > 1) {
        return util::Fail(ErrBadBool);
      }
      return Value(word[kWord - 1] == 1);
    }
    case Type::Kind::FixedBytes: {
      // The padding of bytesN is on the right: for bytes4 the last 28 bytes must be zero, and for
      // bytes32 there is nothing to check.
      if (!AllZero(word.subspan(type.size))) {
        return util::Fail(util::Errorf("{}: {}", ErrBadPadding, type.String()));
      }
      const auto head = word.first(type.size);
      return Value(Bytes(head.begin(), head.end()));
    }
    case Type::Kind::Bytes:
    case Type::Kind::String:
      // An indexed argument of a dynamic type is carried as the hash of its encoding.
      return Value(Bytes(word.begin(), word.end()));
  }
  return util::Fail(ErrUnsupportedType);
}

util::Result<std::vector<Value>> Decode(std::span<const Type> types, ByteView data) {
  // Dividing the data size avoids the overflow that multiplying the type count could cause. Once
  // this passes, every head word read in the loop lies inside data: 70 bytes hold two words, so
  // three types fail here.
  if (types.size() > data.size() / kWord) {
    return util::Fail(
        util::Errorf("{}: {} bytes for {} values", ErrShortData, data.size(), types.size()));
  }
  std::vector<Value> out;
  out.reserve(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const Type& t = types[i];
    ByteView word = data.subspan(i * kWord, kWord);
    if (!t.IsDynamic()) {
      auto v = DecodeWord(t, word);
      if (!v) return util::Fail(util::Errorf("value {}: {}", i, v.error()));
      out.push_back(std::move(*v));
      continue;
    }
    size_t offset = 0;
    // The order of the tests matters: offset is compared with the size first, so the unsigned
    // subtraction cannot wrap. The last test leaves room for the length word.
    if (!WordAsSize(word, offset) || offset > data.size() || data.size() - offset < kWord) {
      return util::Fail(util::Errorf("{}: value {}", ErrBadOffset, i));
    }
    size_t length = 0;
    // Bytes left after the length word; the check above keeps this from wrapping. With 128 bytes
    // of data and offset 64, room is 32, so a length of 33 is refused.
    const size_t room = data.size() - offset - kWord;
    if (!WordAsSize(data.subspan(offset, kWord), length) || length > room) {
      return util::Fail(util::Errorf("{}: value {}", ErrBadLength, i));
    }
    // Only the content itself has to be present; the padding after it is neither required nor
    // inspected.
    ByteView content = data.subspan(offset + kWord, length);
    if (t.kind == Type::Kind::String) {
      out.emplace_back(std::string(content.begin(), content.end()));
    } else {
      out.emplace_back(Bytes(content.begin(), content.end()));
    }
  }
  return out;
}

// The result passes CheckValue for the same type, which is why bytesN gets its full N bytes
// instead of an empty value.
Value ZeroValue(const Type& t) {
  switch (t.kind) {
    case Type::Kind::Uint:
      return U256(0);
    case Type::Kind::Address:
      return Address{};
    case Type::Kind::Bool:
      return false;
    case Type::Kind::FixedBytes:
      return Bytes(t.size, 0);
    case Type::Kind::Bytes:
      return Bytes{};
    case Type::Kind::String:
      return std::string{};
  }
  return U256(0);
}

util::Result<U256> AsU256(const Value& v) {
  if (const U256* p = std::get_if<U256>(&v)) return *p;
  return util::Fail(ErrTypeMismatch);
}
util::Result<Address> AsAddress(const Value& v) {
  if (const Address* p = std::get_if<Address>(&v)) return *p;
  return util::Fail(ErrTypeMismatch);
}
util::Result<bool> AsBool(const Value& v) {
  if (const bool* p = std::get_if<bool>(&v)) return *p;
  return util::Fail(ErrTypeMismatch);
}
util::Result<Bytes> AsBytes(const Value& v) {
  if (const Bytes* p = std::get_if<Bytes>(&v)) return *p;
  return util::Fail(ErrTypeMismatch);
}
util::Result<std::string> AsString(const Value& v) {
  if (const std::string* p = std::get_if<std::string>(&v)) return *p;
  return util::Fail(ErrTypeMismatch);
}
util::Result<Hash> AsHash(const Value& v) {
  // Accepts a decoded bytes32 as well as the 32-byte hash that DecodeWord gives for an indexed
  // dynamic argument.
  const Bytes* p = std::get_if<Bytes>(&v);
  if (!p || p->size() != Hash::kSize) return util::Fail(ErrTypeMismatch);
  return Hash::FromBytes(*p);
}

}  // namespace eth::abi
