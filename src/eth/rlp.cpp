/*
 * Encodes and decodes RLP, where the first byte tells strings from lists and gives the length, or
 * the size of a length that follows. Encoding works from the inside out, since a list's prefix
 * needs the total size of its encoded members. Decoding recurses once per list level and accepts
 * only the shortest form, so an accepted input encodes back to the same bytes.
 */
#include "eth/rlp.hpp"

namespace eth {

const util::Error ErrRlp = util::NewError("rlp: invalid encoding");

namespace {

util::Error RlpError(std::string_view what) {
  return util::Errorf("{}: {}", ErrRlp, what);
}

// With the string bases, 55 bytes give the single prefix 0xb7, while 56 bytes give 0xb8 (0xb7 + 1
// length byte) followed by 0x38.
void AppendLength(Bytes& out, size_t length, uint8_t shortBase, uint8_t longBase) {
  if (length <= 55) {
    out.push_back(static_cast<uint8_t>(shortBase + length));
    return;
  }
  Bytes len = ToMinimalBigEndian(U256(length));
  out.push_back(static_cast<uint8_t>(longBase + len.size()));
  out.insert(out.end(), len.begin(), len.end());
}

struct Decoder {
  ByteView in;
  size_t pos = 0;

  // One item starting at pos; advances pos past it.
  util::Result<RlpItem> Item(int depth) {
    if (depth > kRlpMaxDepth) return util::Fail(RlpError("nesting too deep"));
    if (pos >= in.size()) return util::Fail(RlpError("unexpected end of input"));
    uint8_t prefix = in[pos++];
    if (prefix < 0x80) return RlpItem::String(Bytes{prefix});

    bool isList = prefix >= 0xc0;
    uint8_t base = isList ? 0xc0 : 0x80;
    size_t length = 0;
    if (prefix - base <= 55) {
      length = prefix - base;
    } else {
      // Between 1 and 8: prefix 0xb9 gives 0xb9 - 0x80 - 55 = 2 length bytes.
      size_t lenOfLen = static_cast<size_t>(prefix - base - 55);
      // Must come before in[pos] is read, as it ensures that at least one byte is left.
      if (lenOfLen > in.size() - pos) return util::Fail(RlpError("unexpected end of input"));
      if (in[pos] == 0) return util::Fail(RlpError("length with leading zero"));
      if (lenOfLen > sizeof(size_t)) return util::Fail(RlpError("length too large"));
      for (size_t i = 0; i < lenOfLen; ++i) length = (length << 8) | in[pos + i];
      pos += lenOfLen;
      if (length <= 55) return util::Fail(RlpError("non-canonical long length"));
    }
    // Compared by subtraction because pos + length could wrap around for a huge length.
    if (length > in.size() - pos) return util::Fail(RlpError("length exceeds input"));

    if (!isList) {
      // A byte below 0x80 stands for itself, so 0x81 0x05 is refused in favour of 0x05.
      if (length == 1 && in[pos] < 0x80) {
        return util::Fail(RlpError("non-canonical single byte"));
      }
      RlpItem item = RlpItem::String(Bytes(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                           in.begin() + static_cast<std::ptrdiff_t>(pos + length)));
      pos += length;
      return item;
    }
    size_t end = pos + length;
    RlpItem list = RlpItem::List({});
    // The inner decoder keeps absolute positions but sees the input cut at the list's end, so no
    // member can reach past it and the loop stops exactly there.
    Decoder inner{in.first(end), pos};
    while (inner.pos < end) {
      auto member = inner.Item(depth + 1);
      if (!member) return member;
      list.list.push_back(std::move(*member));
    }
    pos = end;
    return list;
  }
};

}  // namespace

RlpItem RlpItem::Uint(const U256& v) {
  return String(ToMinimalBigEndian(v));
}

Bytes RlpEncodeString(ByteView bytes) {
  Bytes out;
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return out;
  }
  // Room for one prefix byte and up to 8 length bytes.
  out.reserve(bytes.size() + 9);
  AppendLength(out, bytes.size(), 0x80, 0xb7);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes RlpEncodeUint(const U256& v) {
  return RlpEncodeString(ToMinimalBigEndian(v));
}
Bytes RlpEncodeUint(uint64_t v) {
  return RlpEncodeUint(U256(v));
}

Bytes RlpEncodeList(std::span<const Bytes> encodedItems) {
  size_t total = 0;
  for (const auto& item : encodedItems) total += item.size();
  Bytes out;
  out.reserve(total + 9);
  AppendLength(out, total, 0xc0, 0xf7);
  for (const auto& item : encodedItems) out.insert(out.end(), item.begin(), item.end());
  return out;
}

Bytes RlpEncode(const RlpItem& item) {
  if (!item.isList) return RlpEncodeString(item.bytes);
  std::vector<Bytes> members;
  members.reserve(item.list.size());
  for (const auto& member : item.list) members.push_back(RlpEncode(member));
  return RlpEncodeList(members);
}

util::Result<RlpItem> RlpDecode(ByteView input) {
  Decoder d{input, 0};
  auto item = d.Item(0);
  if (!item) return item;
  if (d.pos != input.size()) return util::Fail(RlpError("trailing bytes after item"));
  return item;
}

util::Result<U256> RlpToUint(const RlpItem& item) {
  if (item.isList) return util::Fail(RlpError("expected integer, got list"));
  if (item.bytes.size() > 32) return util::Fail(RlpError("integer larger than 256 bits"));
  // Zero is the empty string, so even a single zero byte is refused.
  if (!item.bytes.empty() && item.bytes[0] == 0) {
    return util::Fail(RlpError("integer with leading zero"));
  }
  return U256FromBigEndian(item.bytes);
}

util::Result<uint64_t> RlpToUint64(const RlpItem& item) {
  // Lists pass through so that RlpToUint names the real problem. At most 8 bytes remain, so the
  // cast below loses nothing.
  if (!item.isList && item.bytes.size() > 8) {
    return util::Fail(RlpError("integer larger than 64 bits"));
  }
  auto v = RlpToUint(item);
  if (!v) return util::Fail(v.error());
  return static_cast<uint64_t>(*v);
}

}  // namespace eth
