/*
 * Turns a node's JSON answers into typed chain records, and call and filter parameters into JSON.
 * Small decoders check the JSON kind and pass the text on to the hex parsers; Required and
 * Optional apply such a decoder to one member and add the member's name to its error. ETH_ASSIGN
 * then stores the value or leaves the record decoder with that error. Decoding therefore stops at
 * the first bad member, and a caller gets a whole record or an error, not a half-filled record. No
 * state is kept between calls.
 */
#include "eth/records.hpp"

#include <boost/json.hpp>

namespace eth {

namespace json = boost::json;

const util::Error ErrBadNodeAnswer = util::NewError("malformed node answer");
const util::Error ErrFilterBlockHashAndRange =
    util::NewError("cannot specify both BlockHash and FromBlock/ToBlock");

namespace {

util::Error Bad(std::string_view what) {
  return util::Errorf("{}: {}", ErrBadNodeAnswer, what);
}

const json::string* AsString(const json::value& v) {
  return v.if_string();
}

// Each nesting level adds its own key in front of the cause, so a log without data inside a
// receipt is reported under "logs" first and "data" second.
util::Error FieldError(std::string_view key, const util::Error& cause) {
  return util::Errorf("{}: field \"{}\": {}", ErrBadNodeAnswer, key, cause);
}

// Decodes a member with fn; a missing member (or null) is an error.
template <class Fn>
auto Required(const json::object& o, std::string_view key, Fn fn)
    -> decltype(fn(std::declval<const json::value&>())) {
  const json::value* v = o.if_contains(key);
  // Null is caught before fn runs, so it is reported as missing and not as a value of the wrong
  // type.
  if (v == nullptr || v->is_null()) return util::Fail(FieldError(key, Bad("missing")));
  auto r = fn(*v);
  if (!r) return util::Fail(FieldError(key, r.error()));
  return r;
}

// Decodes a member with fn; a missing member or null gives nullopt.
template <class Fn>
auto Optional(const json::object& o, std::string_view key, Fn fn) -> util::Result<
    std::optional<typename decltype(fn(std::declval<const json::value&>()))::value_type>> {
  using T = typename decltype(fn(std::declval<const json::value&>()))::value_type;
  const json::value* v = o.if_contains(key);
  // Absence is a success without a value. A member that is present but malformed still fails
  // below, so "type": 5 is an error and does not fall back to a default.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = fn(*v);
  if (!r) return util::Fail(FieldError(key, r.error()));
  return std::optional<T>{std::move(*r)};
}

// The pointer refers into v, so v must outlive its use.
util::Result<const json::object*> AsObject(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return util::Fail(Bad("expected a JSON object"));
  return o;
}

util::Result<bool> BoolFromJson(const json::value& v) {
  if (!v.is_bool()) return util::Fail(Bad("expected a boolean"));
  // get_bool requires that the value holds a boolean, which the test above ensures.
  return v.get_bool();
}

// One bad item fails the whole array; an empty array is a valid, empty result.
util::Result<std::vector<Hash>> HashesFromJson(const json::value& v) {
  const json::array* a = v.if_array();
  if (a == nullptr) return util::Fail(Bad("expected an array"));
  std::vector<Hash> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto h = HashFromJson(item);
    if (!h) return util::Fail(h.error());
    out.push_back(*h);
  }
  return out;
}

// Propagates a failed Result out of the enclosing function.
#define ETH_ASSIGN(lhs, expr)                       \
  do {                                              \
    auto eth_r_ = (expr);                           \
    if (!eth_r_) return util::Fail(eth_r_.error()); \
    lhs = std::move(*eth_r_);                       \
  } while (0)

}  // namespace

// Uses the error-code form of parse, so malformed text comes back as an error instead of an
// exception. Text left over after the first complete value is malformed too, unless it is
// whitespace.
util::Result<json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return util::Fail(Bad(ec.message()));
  return v;
}

util::Result<U256> ParseQuantity(std::string_view text) {
  if (!Has0xPrefix(text)) return util::Fail(Bad("quantity without 0x prefix"));
  // The prefix alone carries no digits. Zero has to be written out, as in "0x0".
  if (text.size() == 2) return util::Fail(Bad("empty quantity"));
  return U256FromHex(text);
}

util::Result<uint64_t> ParseQuantityUint64(std::string_view text) {
  auto v = ParseQuantity(text);
  if (!v) return util::Fail(v.error());
  // The range is checked before the cast, so a large value is refused and not cut down:
  // 0xffffffffffffffff passes, 0x10000000000000000 (2^64) fails.
  if (*v > std::numeric_limits<uint64_t>::max()) return util::Fail(ErrNumberOverflow);
  return static_cast<uint64_t>(*v);
}

// A plain JSON number is refused: the string "0x10" is 16, but the number 16 is an error.
util::Result<U256> QuantityFromJson(const json::value& v) {
  const json::string* s = AsString(v);
  if (s == nullptr) return util::Fail(Bad("quantity is not a string"));
  return ParseQuantity(std::string_view(s->data(), s->size()));
}

util::Result<uint64_t> Uint64FromJson(const json::value& v) {
  const json::string* s = AsString(v);
  if (s == nullptr) return util::Fail(Bad("quantity is not a string"));
  return ParseQuantityUint64(std::string_view(s->data(), s->size()));
}

// Unlike ParseQuantity, this does not reject a bare "0x", since empty data is normal for a plain
// transfer or an event without data.
util::Result<Bytes> DataFromJson(const json::value& v) {
  const json::string* s = AsString(v);
  if (s == nullptr) return util::Fail(Bad("data is not a string"));
  std::string_view text(s->data(), s->size());
  if (!Has0xPrefix(text)) return util::Fail(Bad("data without 0x prefix"));
  return HexDecode(text);
}

// There is no prefix check here, unlike in DataFromJson; which spellings are accepted is up to
// Address::FromHex.
util::Result<Address> AddressFromJson(const json::value& v) {
  const json::string* s = AsString(v);
  if (s == nullptr) return util::Fail(Bad("address is not a string"));
  return Address::FromHex(std::string_view(s->data(), s->size()));
}

util::Result<Hash> HashFromJson(const json::value& v) {
  const json::string* s = AsString(v);
  if (s == nullptr) return util::Fail(Bad("hash is not a string"));
  return Hash::FromHex(std::string_view(s->data(), s->size()));
}

// Only an absent number means "latest". Block 0 is a real number and is sent as a quantity.
std::string BlockNumberArg(std::optional<uint64_t> number) {
  return number ? ToHexQuantity(*number) : std::string("latest");
}

// Address, topics, data and transaction hash must be present. The block position falls back to
// zero values, so blockNumber alone cannot tell a pending log from one in block 0.
util::Result<Log> DecodeLog(const json::value& v) {
  const json::object* o = nullptr;
  ETH_ASSIGN(o, AsObject(v));
  Log log;
  ETH_ASSIGN(log.address, Required(*o, "address", AddressFromJson));
  ETH_ASSIGN(log.topics, Required(*o, "topics", HashesFromJson));
  ETH_ASSIGN(log.data, Required(*o, "data", DataFromJson));
  ETH_ASSIGN(log.txHash, Required(*o, "transactionHash", HashFromJson));
  // Pending logs carry nulls for their block position.
  std::optional<uint64_t> n;
  // n is reused for three members. Each assignment replaces it entirely, also with "no value", so
  // one member's number cannot carry over into the next.
  ETH_ASSIGN(n, Optional(*o, "blockNumber", Uint64FromJson));
  log.blockNumber = n.value_or(0);
  ETH_ASSIGN(n, Optional(*o, "transactionIndex", Uint64FromJson));
  log.txIndex = n.value_or(0);
  ETH_ASSIGN(n, Optional(*o, "logIndex", Uint64FromJson));
  log.logIndex = n.value_or(0);
  std::optional<Hash> bh;
  ETH_ASSIGN(bh, Optional(*o, "blockHash", HashFromJson));
  log.blockHash = bh.value_or(Hash{});
  std::optional<bool> removed;
  ETH_ASSIGN(removed, Optional(*o, "removed", BoolFromJson));
  log.removed = removed.value_or(false);
  return log;
}

// Serves both as the decoder of a whole log answer and as the member decoder for a receipt's logs.
// An empty array gives an empty list, while null is an error because it is not an array.
util::Result<std::vector<Log>> DecodeLogs(const json::value& v) {
  const json::array* a = v.if_array();
  if (a == nullptr) return util::Fail(Bad("expected an array of logs"));
  std::vector<Log> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto log = DecodeLog(item);
    if (!log) return util::Fail(log.error());
    out.push_back(std::move(*log));
  }
  return out;
}

// Nodes answer null for a transaction that has no receipt yet. That fails here as "expected a JSON
// object", so null has to be handled before this call if it is to be told apart from a malformed
// receipt.
util::Result<Receipt> DecodeReceipt(const json::value& v) {
  const json::object* o = nullptr;
  ETH_ASSIGN(o, AsObject(v));
  Receipt r;
  std::optional<uint64_t> type;
  ETH_ASSIGN(type, Optional(*o, "type", Uint64FromJson));
  // An answer without a type is taken as type 0, a legacy transaction.
  r.type = type.value_or(0);
  // Status gets no default, because 0 would read as a failed transaction.
  ETH_ASSIGN(r.status, Required(*o, "status", Uint64FromJson));
  ETH_ASSIGN(r.cumulativeGasUsed, Required(*o, "cumulativeGasUsed", Uint64FromJson));
  ETH_ASSIGN(r.logs, Required(*o, "logs", DecodeLogs));
  ETH_ASSIGN(r.txHash, Required(*o, "transactionHash", HashFromJson));
  // Null here is the normal answer for a transaction that created no contract.
  ETH_ASSIGN(r.contractAddress, Optional(*o, "contractAddress", AddressFromJson));
  ETH_ASSIGN(r.gasUsed, Required(*o, "gasUsed", Uint64FromJson));
  ETH_ASSIGN(r.effectiveGasPrice, Optional(*o, "effectiveGasPrice", QuantityFromJson));
  ETH_ASSIGN(r.blockHash, Required(*o, "blockHash", HashFromJson));
  ETH_ASSIGN(r.blockNumber, Required(*o, "blockNumber", Uint64FromJson));
  ETH_ASSIGN(r.txIndex, Required(*o, "transactionIndex", Uint64FromJson));
  return r;
}

// The three block position members are optional because a pending transaction has none yet;
// IsPending relies on blockNumber staying empty in that case.
util::Result<Transaction> DecodeTransaction(const json::value& v) {
  const json::object* o = nullptr;
  ETH_ASSIGN(o, AsObject(v));
  Transaction t;
  ETH_ASSIGN(t.hash, Required(*o, "hash", HashFromJson));
  std::optional<uint64_t> type;
  ETH_ASSIGN(type, Optional(*o, "type", Uint64FromJson));
  t.type = type.value_or(0);
  ETH_ASSIGN(t.nonce, Required(*o, "nonce", Uint64FromJson));
  ETH_ASSIGN(t.gasPrice, Optional(*o, "gasPrice", QuantityFromJson));
  ETH_ASSIGN(t.maxFeePerGas, Optional(*o, "maxFeePerGas", QuantityFromJson));
  ETH_ASSIGN(t.maxPriorityFeePerGas, Optional(*o, "maxPriorityFeePerGas", QuantityFromJson));
  // Needs the type decoded above. A legacy transaction must carry a gas price, while other types
  // may come without one.
  if (t.type == 0 && !t.gasPrice) return util::Fail(FieldError("gasPrice", Bad("missing")));
  ETH_ASSIGN(t.gas, Required(*o, "gas", Uint64FromJson));
  ETH_ASSIGN(t.to, Optional(*o, "to", AddressFromJson));
  ETH_ASSIGN(t.value, Required(*o, "value", QuantityFromJson));
  ETH_ASSIGN(t.input, Required(*o, "input", DataFromJson));
  ETH_ASSIGN(t.from, Required(*o, "from", AddressFromJson));
  ETH_ASSIGN(t.blockHash, Optional(*o, "blockHash", HashFromJson));
  ETH_ASSIGN(t.blockNumber, Optional(*o, "blockNumber", Uint64FromJson));
  ETH_ASSIGN(t.txIndex, Optional(*o, "transactionIndex", Uint64FromJson));
  ETH_ASSIGN(t.chainId, Optional(*o, "chainId", QuantityFromJson));
  std::optional<U256> sig;
  ETH_ASSIGN(sig, Optional(*o, "v", QuantityFromJson));
  // Missing signature parts become 0. v is read as a full quantity because legacy EIP-155
  // signatures fold the chain id into it as 2 * id + 35 or 36, which gives 37 or 38 for chain 1.
  t.v = sig.value_or(0);
  ETH_ASSIGN(sig, Optional(*o, "r", QuantityFromJson));
  t.r = sig.value_or(0);
  ETH_ASSIGN(sig, Optional(*o, "s", QuantityFromJson));
  t.s = sig.value_or(0);
  return t;
}

// The hash is required, so a pending block, whose hash nodes give as null, is refused.
util::Result<Header> DecodeHeader(const json::value& v) {
  const json::object* o = nullptr;
  ETH_ASSIGN(o, AsObject(v));
  Header h;
  ETH_ASSIGN(h.number, Required(*o, "number", Uint64FromJson));
  ETH_ASSIGN(h.hash, Required(*o, "hash", HashFromJson));
  ETH_ASSIGN(h.parentHash, Required(*o, "parentHash", HashFromJson));
  ETH_ASSIGN(h.timestamp, Required(*o, "timestamp", Uint64FromJson));
  ETH_ASSIGN(h.gasLimit, Required(*o, "gasLimit", Uint64FromJson));
  ETH_ASSIGN(h.gasUsed, Required(*o, "gasUsed", Uint64FromJson));
  // Blocks from before EIP-1559 have no base fee. It stays absent and does not become 0, so the
  // two cases remain distinct.
  ETH_ASSIGN(h.baseFee, Optional(*o, "baseFeePerGas", QuantityFromJson));
  return h;
}

util::Result<Block> DecodeBlock(const json::value& v) {
  Block b;
  ETH_ASSIGN(b.header, DecodeHeader(v));
  // as_object would throw on anything but an object; DecodeHeader has already succeeded on v, so
  // it is one.
  const json::value* txs = v.as_object().if_contains("transactions");
  if (txs == nullptr) return util::Fail(FieldError("transactions", Bad("missing")));
  const json::array* a = txs->if_array();
  if (a == nullptr) return util::Fail(FieldError("transactions", Bad("expected an array")));
  // The first item decides the form. With hashes only, transactions stays empty; with objects,
  // both lists grow together and txHashes[i] belongs to transactions[i]. An empty array leaves
  // both empty.
  for (const auto& item : *a) {
    if (item.is_string()) {
      // Objects came before this hash.
      if (!b.transactions.empty()) {
        return util::Fail(FieldError("transactions", Bad("mixed hashes and objects")));
      }
      auto h = HashFromJson(item);
      if (!h) return util::Fail(FieldError("transactions", h.error()));
      b.txHashes.push_back(*h);
      continue;
    }
    // The sizes differ only after bare hashes: two hashes and no objects give 2 against 0, so an
    // object is refused here. For a first item, 0 equals 0.
    if (b.txHashes.size() != b.transactions.size()) {
      return util::Fail(FieldError("transactions", Bad("mixed hashes and objects")));
    }
    auto t = DecodeTransaction(item);
    if (!t) return util::Fail(FieldError("transactions", t.error()));
    // The hash is copied out before the transaction is moved from.
    b.txHashes.push_back(t->hash);
    b.transactions.push_back(std::move(*t));
  }
  return b;
}

// An optional member that is set is sent even when its value is 0; data has no such distinction
// and is left out when empty.
json::object CallMsgToJson(const CallMsg& msg) {
  json::object o;
  if (msg.from) o["from"] = msg.from->HexLower();
  if (msg.to) o["to"] = msg.to->HexLower();
  if (!msg.data.empty()) o["data"] = HexEncode0x(msg.data);
  if (msg.value) o["value"] = ToHexQuantity(*msg.value);
  if (msg.gas) o["gas"] = ToHexQuantity(*msg.gas);
  if (msg.gasPrice) o["gasPrice"] = ToHexQuantity(*msg.gasPrice);
  if (msg.gasFeeCap) o["maxFeePerGas"] = ToHexQuantity(*msg.gasFeeCap);
  if (msg.gasTipCap) o["maxPriorityFeePerGas"] = ToHexQuantity(*msg.gasTipCap);
  return o;
}

util::Result<json::object> FilterQueryToJson(const FilterQuery& q) {
  json::object o;
  if (q.blockHash) {
    // The two ways of choosing blocks exclude each other, so the query fails instead of silently
    // dropping one.
    if (q.fromBlock || q.toBlock) return util::Fail(ErrFilterBlockHashAndRange);
    o["blockHash"] = q.blockHash->Hex();
  } else {
    // Both ends are always written out. Nodes take a missing fromBlock as the latest block, which
    // would shrink an open query to a single block.
    o["fromBlock"] = ToHexQuantity(q.fromBlock.value_or(0));
    o["toBlock"] = BlockNumberArg(q.toBlock);
  }
  // Empty sets are left out rather than sent as [], which some nodes read as "match nothing".
  if (!q.addresses.empty()) {
    json::array addresses;
    for (const auto& a : q.addresses) addresses.emplace_back(a.HexLower());
    o["address"] = std::move(addresses);
  }
  if (q.topics.empty()) return o;
  // Positions matter: the sets {A}, {}, {B, C} become [[A], null, [B, C]]. Leaving out the empty
  // set would move B and C to the second position. A single topic is still wrapped in an array.
  json::array topics;
  for (const auto& set : q.topics) {
    if (set.empty()) {
      topics.emplace_back(nullptr);  // wildcard position
      continue;
    }
    json::array alternatives;
    for (const auto& t : set) alternatives.emplace_back(t.Hex());
    topics.emplace_back(std::move(alternatives));
  }
  o["topics"] = std::move(topics);
  return o;
}

#undef ETH_ASSIGN

}  // namespace eth
