/*
 * Turns transactions into the bytes that get signed, hashed and sent, and turns those bytes back
 * into structs. One field encoder per transaction kind feeds both the signing hash and the wire
 * form, so the two cannot drift apart in order or encoding. Signing runs from chain id check to
 * field list, Keccak-256, recoverable signature, then a struct holding r, s and the recovery id.
 * Sender rebuilds the same hash from the stored fields and recovers the address. Decoding checks
 * shape and field types but leaves the signature to a later Sender call. The functions share no
 * mutable state.
 */
#include "eth/transaction.hpp"

#include "eth/rlp.hpp"

#include <algorithm>
#include <array>

namespace eth {

// Signing returns these errors bare, while the decoders wrap the cause in ErrInvalidTransaction
// together with the name of the field.
const util::Error ErrInvalidChainId = util::NewError("invalid chain id");
const util::Error ErrInvalidTransaction = util::NewError("invalid transaction");
const util::Error ErrInvalidTxSignature = util::NewError("invalid transaction signature");
const util::Error ErrTipAboveFeeCap =
    util::NewError("max priority fee per gas higher than max fee per gas");

namespace {

// The six payload fields, encoded, ready for a list.
std::vector<Bytes> EncodeFields(const LegacyTx& tx) {
  std::vector<Bytes> fields;
  // Room for the six fields plus the three a caller may append: chain id and two zeros for
  // signing, or v, r and s for the wire form.
  fields.reserve(9);
  fields.push_back(RlpEncodeUint(tx.nonce));
  fields.push_back(RlpEncodeUint(tx.gasPrice));
  fields.push_back(RlpEncodeUint(tx.gas));
  // A creation is written as the empty string, not as twenty zero bytes, which would be a transfer
  // to the zero address.
  fields.push_back(tx.to ? RlpEncodeString(tx.to->bytes) : RlpEncodeString({}));
  fields.push_back(RlpEncodeUint(tx.value));
  fields.push_back(RlpEncodeString(tx.data));
  return fields;
}

// Largest chain id whose EIP-155 v (chainId * 2 + 36) still fits 256 bits.
const U256& MaxChainId() {
  // 2^256 - 1 less 36, halved, is 2^255 - 19; its largest v is then 2^256 - 2. One chain id higher
  // would reach 2^256, which wraps to 0 in U256.
  static const U256 max = ((~U256(0)) - 36) / 2;
  return max;
}

// Must pass before v is computed, because U256 arithmetic wraps silently. A value too wide for 256
// bits is reported as ErrInvalidChainId too, not as a number overflow.
util::Result<U256> CheckedChainId(const BigInt& chainId) {
  if (chainId <= 0) return util::Fail(ErrInvalidChainId);
  auto id = ToU256(chainId);
  if (!id || *id > MaxChainId()) return util::Fail(ErrInvalidChainId);
  return *id;
}

// A type-2 chain id is not folded into v, so any positive 256-bit value will do.
util::Result<U256> CheckedTypedChainId(const BigInt& chainId) {
  if (chainId <= 0) return util::Fail(ErrInvalidChainId);
  auto id = ToU256(chainId);
  if (!id) return util::Fail(ErrInvalidChainId);
  return *id;
}

// The nine fields a fee-market signature covers, encoded, ready for a list.
std::vector<Bytes> EncodeDynamicFeeFields(const DynamicFeeTx& tx, const U256& chainId) {
  std::vector<Bytes> fields;
  // Nine signed fields plus yParity, r and s, which Encode appends.
  fields.reserve(12);
  fields.push_back(RlpEncodeUint(chainId));
  fields.push_back(RlpEncodeUint(tx.nonce));
  fields.push_back(RlpEncodeUint(tx.maxPriorityFeePerGas));
  fields.push_back(RlpEncodeUint(tx.maxFeePerGas));
  fields.push_back(RlpEncodeUint(tx.gas));
  fields.push_back(tx.to ? RlpEncodeString(tx.to->bytes) : RlpEncodeString({}));
  fields.push_back(RlpEncodeUint(tx.value));
  fields.push_back(RlpEncodeString(tx.data));
  fields.push_back(RlpEncodeList({}));  // the access list
  return fields;
}

// The type byte stands in front of the list, outside the RLP, so a decoder has to strip it before
// parsing.
Bytes TypedEnvelope(uint8_t type, std::span<const Bytes> fields) {
  Bytes out{type};
  Bytes list = RlpEncodeList(fields);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The signer of hash under (r, s, recid). R and S must be in range and S low, as the chain
// demands since Homestead.
util::Result<Address> RecoverSigner(const Hash& hash, const U256& r, const U256& s, uint8_t recid) {
  // For a valid (r, s), the pair (r, N - s) with the other recovery id is valid as well. Taking
  // just the low half of S leaves one accepted form, so nobody can change a transaction's hash
  // without the key.
  if (r == 0 || s == 0 || r >= Secp256k1N() || s > Secp256k1HalfN() || recid > 1) {
    return util::Fail(ErrInvalidTxSignature);
  }
  std::array<uint8_t, 65> sig{};
  // Fixed 32-byte forms keep leading zeros, so s starts at offset 32 and the recovery id sits at
  // 64 even when r is small.
  auto rb = ToBytes32(r);
  auto sb = ToBytes32(s);
  std::copy(rb.begin(), rb.end(), sig.begin());
  std::copy(sb.begin(), sb.end(), sig.begin() + 32);
  sig[64] = recid;
  auto addr = RecoverAddress(hash, sig);
  if (!addr) return util::Fail(ErrInvalidTxSignature);
  return *addr;
}

// The "to" field: empty (a creation) or exactly one address.
util::Result<std::optional<Address>> DecodeTo(const RlpItem& item) {
  if (item.isList || (!item.bytes.empty() && item.bytes.size() != Address::kSize)) {
    return util::Fail(ErrInvalidAddress);
  }
  if (item.bytes.empty()) return std::optional<Address>();
  // The dereference relies on the length test above: by now the item holds exactly Address::kSize
  // bytes.
  return std::optional<Address>(*Address::FromBytes(item.bytes));
}

}  // namespace

util::Result<Hash> SigningHashEIP155(const LegacyTx& tx, const BigInt& chainId) {
  auto id = CheckedChainId(chainId);
  if (!id) return util::Fail(id.error());
  auto fields = EncodeFields(tx);
  // The chain id and two zeros take the places of v, r and s. Hashing the chain id ties the
  // signature to one chain.
  fields.push_back(RlpEncodeUint(*id));
  fields.push_back(RlpEncodeUint(uint64_t{0}));
  fields.push_back(RlpEncodeUint(uint64_t{0}));
  return Keccak256(ByteView(RlpEncodeList(fields)));
}

Hash SigningHashHomestead(const LegacyTx& tx) {
  return Keccak256(ByteView(RlpEncodeList(EncodeFields(tx))));
}

util::Result<SignedLegacyTx> SignLegacyTx(const LegacyTx& tx, const BigInt& chainId,
                                          const PrivateKey& key) {
  auto id = CheckedChainId(chainId);
  if (!id) return util::Fail(id.error());
  auto hash = SigningHashEIP155(tx, chainId);
  if (!hash) return util::Fail(hash.error());
  auto sig = SignRecoverable(*hash, key);
  if (!sig) return util::Fail(sig.error());
  SignedLegacyTx out;
  out.tx = tx;
  out.r = *U256FromBigEndian(ByteView(sig->data(), 32));
  out.s = *U256FromBigEndian(ByteView(sig->data() + 32, 32));
  // For chain id 1, recovery id 0 gives v = 37 and recovery id 1 gives v = 38. CheckedChainId has
  // ensured that this sum does not wrap.
  out.v = *id * 2 + 35 + (*sig)[64];
  return out;
}

Bytes SignedLegacyTx::Encode() const {
  auto fields = EncodeFields(tx);
  fields.push_back(RlpEncodeUint(v));
  fields.push_back(RlpEncodeUint(r));
  fields.push_back(RlpEncodeUint(s));
  return RlpEncodeList(fields);
}

Hash SignedLegacyTx::TxHash() const {
  return Keccak256(ByteView(Encode()));
}

std::optional<U256> SignedLegacyTx::ChainId() const {
  // The test has to precede the subtraction, which would wrap for a smaller v. Both 37 and 38 give
  // 1, since the halving drops the recovery id.
  if (v < 35) return std::nullopt;
  return (v - 35) / 2;
}

// The value of v selects which hash was signed: 27 or 28 the one without a chain id, 35 and up the
// EIP-155 one; other values are refused. The chain id is taken from v itself, so a caller
// expecting a certain chain must compare ChainId() as well.
util::Result<Address> SignedLegacyTx::Sender() const {
  Hash hash;
  uint8_t recid = 0;
  if (v == 27 || v == 28) {
    hash = SigningHashHomestead(tx);
    recid = static_cast<uint8_t>(v - 27);
  } else if (v >= 35) {
    auto id = ChainId();
    auto h = SigningHashEIP155(tx, BigInt(*id));
    // Reached for v 35 or 36, which give chain id 0, and for v = 2^256 - 1, which gives one above
    // MaxChainId.
    if (!h) return util::Fail(ErrInvalidTxSignature);
    hash = *h;
    recid = static_cast<uint8_t>((v - 35) % 2);
  } else {
    return util::Fail(ErrInvalidTxSignature);
  }
  return RecoverSigner(hash, r, s, recid);
}

util::Result<SignedLegacyTx> DecodeSignedLegacyTx(ByteView raw) {
  auto item = RlpDecode(raw);
  if (!item) return util::Fail(util::Errorf("{}: {}", ErrInvalidTransaction, item.error()));
  // A fee-market payload fails by here, as its first byte 0x02 is not an RLP list header.
  if (!item->isList || item->list.size() != 9) {
    return util::Fail(util::Errorf("{}: expected a list of 9 fields", ErrInvalidTransaction));
  }
  const auto& f = item->list;
  auto fail = [](const char* field, const util::Error& e) {
    return util::Fail(util::Errorf("{}: field {}: {}", ErrInvalidTransaction, field, e));
  };
  SignedLegacyTx out;
  auto nonce = RlpToUint64(f[0]);
  if (!nonce) return fail("nonce", nonce.error());
  auto gasPrice = RlpToUint(f[1]);
  if (!gasPrice) return fail("gasPrice", gasPrice.error());
  auto gas = RlpToUint64(f[2]);
  if (!gas) return fail("gas", gas.error());
  auto to = DecodeTo(f[3]);
  if (!to) return fail("to", to.error());
  auto value = RlpToUint(f[4]);
  if (!value) return fail("value", value.error());
  // Data is taken as raw bytes without a converter that would reject a list, hence the explicit
  // test.
  if (f[5].isList) return fail("data", ErrRlp);
  auto v = RlpToUint(f[6]);
  if (!v) return fail("v", v.error());
  auto r = RlpToUint(f[7]);
  if (!r) return fail("r", r.error());
  auto s = RlpToUint(f[8]);
  if (!s) return fail("s", s.error());

  out.tx.nonce = *nonce;
  out.tx.gasPrice = *gasPrice;
  out.tx.gas = *gas;
  out.tx.to = *to;
  out.tx.value = *value;
  out.tx.data = f[5].bytes;
  out.v = *v;
  out.r = *r;
  out.s = *s;
  return out;
}

util::Result<Hash> SigningHashDynamicFee(const DynamicFeeTx& tx, const BigInt& chainId) {
  auto id = CheckedTypedChainId(chainId);
  if (!id) return util::Fail(id.error());
  // The type byte is hashed along with the fields, which keeps this payload distinct from a legacy
  // one.
  return Keccak256(ByteView(TypedEnvelope(kDynamicFeeTxType, EncodeDynamicFeeFields(tx, *id))));
}

util::Result<SignedDynamicFeeTx> SignDynamicFeeTx(const DynamicFeeTx& tx, const BigInt& chainId,
                                                  const PrivateKey& key) {
  auto id = CheckedTypedChainId(chainId);
  if (!id) return util::Fail(id.error());
  // The hash function and Sender do not compare the two fees, so signing has to. A tip equal to
  // the cap is accepted.
  if (tx.maxPriorityFeePerGas > tx.maxFeePerGas) return util::Fail(ErrTipAboveFeeCap);
  auto hash = SigningHashDynamicFee(tx, chainId);
  if (!hash) return util::Fail(hash.error());
  auto sig = SignRecoverable(*hash, key);
  if (!sig) return util::Fail(sig.error());
  SignedDynamicFeeTx out;
  out.tx = tx;
  out.chainId = *id;
  out.yParity = (*sig)[64];
  out.r = *U256FromBigEndian(ByteView(sig->data(), 32));
  out.s = *U256FromBigEndian(ByteView(sig->data() + 32, 32));
  return out;
}

Bytes SignedDynamicFeeTx::Encode() const {
  auto fields = EncodeDynamicFeeFields(tx, chainId);
  fields.push_back(RlpEncodeUint(uint64_t{yParity}));
  fields.push_back(RlpEncodeUint(r));
  fields.push_back(RlpEncodeUint(s));
  return TypedEnvelope(kDynamicFeeTxType, fields);
}

Hash SignedDynamicFeeTx::TxHash() const {
  return Keccak256(ByteView(Encode()));
}

util::Result<Address> SignedDynamicFeeTx::Sender() const {
  auto hash = SigningHashDynamicFee(tx, BigInt(chainId));
  // A stored chain id of zero ends here and is reported as a bad signature.
  if (!hash) return util::Fail(ErrInvalidTxSignature);
  return RecoverSigner(*hash, r, s, yParity);
}

util::Result<SignedDynamicFeeTx> DecodeSignedDynamicFeeTx(ByteView raw) {
  // The emptiness test comes first because it guards the read of raw[0].
  if (raw.empty() || raw[0] != kDynamicFeeTxType) {
    return util::Fail(
        util::Errorf("{}: not a fee-market (type 2) transaction", ErrInvalidTransaction));
  }
  auto item = RlpDecode(raw.subspan(1));
  if (!item) return util::Fail(util::Errorf("{}: {}", ErrInvalidTransaction, item.error()));
  if (!item->isList || item->list.size() != 12) {
    return util::Fail(util::Errorf("{}: expected a list of 12 fields", ErrInvalidTransaction));
  }
  const auto& f = item->list;
  auto fail = [](const char* field, const util::Error& e) {
    return util::Fail(util::Errorf("{}: field {}: {}", ErrInvalidTransaction, field, e));
  };
  auto chainId = RlpToUint(f[0]);
  if (!chainId) return fail("chainId", chainId.error());
  auto nonce = RlpToUint64(f[1]);
  if (!nonce) return fail("nonce", nonce.error());
  auto tip = RlpToUint(f[2]);
  if (!tip) return fail("maxPriorityFeePerGas", tip.error());
  auto feeCap = RlpToUint(f[3]);
  if (!feeCap) return fail("maxFeePerGas", feeCap.error());
  auto gas = RlpToUint64(f[4]);
  if (!gas) return fail("gas", gas.error());
  auto to = DecodeTo(f[5]);
  if (!to) return fail("to", to.error());
  auto value = RlpToUint(f[6]);
  if (!value) return fail("value", value.error());
  if (f[7].isList) return fail("data", ErrRlp);
  if (!f[8].isList) return fail("accessList", ErrRlp);
  // The struct has nowhere to keep access list entries and Encode writes an empty list, so
  // dropping entries here would change the hash and the recovered signer.
  if (!f[8].list.empty()) {
    return util::Fail(util::Errorf("{}: field accessList: not empty (not supported here)",
                                   ErrInvalidTransaction));
  }
  auto yParity = RlpToUint(f[9]);
  if (!yParity) return fail("yParity", yParity.error());
  // Bounded before the narrowing to uint8_t below, where 256 would otherwise turn into 0.
  if (*yParity > 1) return fail("yParity", ErrInvalidTxSignature);
  auto r = RlpToUint(f[10]);
  if (!r) return fail("r", r.error());
  auto s = RlpToUint(f[11]);
  if (!s) return fail("s", s.error());
  if (*tip > *feeCap) return fail("maxPriorityFeePerGas", ErrTipAboveFeeCap);

  SignedDynamicFeeTx out;
  out.chainId = *chainId;
  out.tx.nonce = *nonce;
  out.tx.maxPriorityFeePerGas = *tip;
  out.tx.maxFeePerGas = *feeCap;
  out.tx.gas = *gas;
  out.tx.to = *to;
  out.tx.value = *value;
  out.tx.data = f[7].bytes;
  out.yParity = static_cast<uint8_t>(*yParity);
  out.r = *r;
  out.s = *s;
  return out;
}

Address CreateAddress(const Address& sender, uint64_t nonce) {
  std::array<Bytes, 2> fields{RlpEncodeString(sender.bytes), RlpEncodeUint(nonce)};
  Hash h = Keccak256(ByteView(RlpEncodeList(fields)));
  Address a;
  // Copies bytes 12 to 31 of the 32-byte hash.
  std::copy(h.bytes.end() - Address::kSize, h.bytes.end(), a.bytes.begin());
  return a;
}

}  // namespace eth
