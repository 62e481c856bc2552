#pragma once
// Recursive Length Prefix encoding. The decoder takes hostile input: it checks every length
// against the input, refuses non-canonical forms and bounds list nesting.
#include "eth/types.hpp"

#include <span>
#include <vector>

namespace eth {

// "rlp: ..." errors; every decoding failure matches ErrRlp.
extern const util::Error ErrRlp;

// A decoded (or to-be-encoded) item: a byte string or a list of items.
struct RlpItem {
  bool isList = false;
  Bytes bytes;                // the string, when !isList
  std::vector<RlpItem> list;  // the members, when isList

  static RlpItem String(Bytes b) { return RlpItem{false, std::move(b), {}}; }
  static RlpItem List(std::vector<RlpItem> items) { return RlpItem{true, {}, std::move(items)}; }
  static RlpItem Uint(const U256& v);

  friend bool operator==(const RlpItem&, const RlpItem&) = default;
};

Bytes RlpEncodeString(ByteView bytes);
// Integers are minimal big-endian strings; zero is the empty string (0x80).
Bytes RlpEncodeUint(const U256& v);
Bytes RlpEncodeUint(uint64_t v);
// Wraps already-encoded members into a list.
Bytes RlpEncodeList(std::span<const Bytes> encodedItems);
Bytes RlpEncode(const RlpItem& item);

// Nesting deeper than this is refused (it only ever comes from hostile input).
inline constexpr int kRlpMaxDepth = 64;

// Decodes exactly one item spanning the whole input.
util::Result<RlpItem> RlpDecode(ByteView input);
// An integer item: a string of at most 32 bytes without leading zero bytes.
util::Result<U256> RlpToUint(const RlpItem& item);
util::Result<uint64_t> RlpToUint64(const RlpItem& item);

}  // namespace eth
