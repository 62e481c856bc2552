/*
 * Wraps libsecp256k1 to check private keys, derive public keys and addresses, and sign, verify and
 * recover over 32-byte hashes. Every library call goes through one process-wide context, created
 * and randomized on first use. Keys enter through the FromBytes functions, which refuse invalid
 * ones, so later steps can treat a library failure on a private key as fatal. Public keys are held
 * as the bare 64-byte X and Y; the 0x04 prefix is added or dropped when crossing into the library.
 * Signatures are r, s and a raw recovery id, 65 bytes in all.
 */
#include "eth/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace eth {

const util::Error ErrPrivateKeyLength = util::NewError("invalid length, need 256 bits");
const util::Error ErrPrivateKeyZero = util::NewError("invalid private key, zero");
const util::Error ErrPrivateKeyRange = util::NewError("invalid private key, >=N");
const util::Error ErrInvalidPublicKey = util::NewError("invalid public key");
const util::Error ErrInvalidSignature = util::NewError("invalid signature");
const util::Error ErrSigningFailed = util::NewError("signing failed");

namespace {

// Never returns null: any failure here ends the process, so callers need no check.
secp256k1_context* MakeContext() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Blinding protects the signing path against side channels; without a random source the
  // process must not sign at all.
  std::array<unsigned char, 32> seed{};
  if (ctx == nullptr || RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1 ||
      secp256k1_context_randomize(ctx, seed.data()) != 1) {
    std::fputs("secp256k1: cannot create a randomized context\n", stderr);
    std::abort();
  }
  // A plain memset of a local about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(seed.data(), seed.size());
  return ctx;
}

const secp256k1_context* Ctx() {
  // A function-local static is initialised once even when several threads arrive together. The
  // context is only read afterwards and is kept until the process exits.
  static const secp256k1_context* ctx = MakeContext();
  return ctx;
}

util::Result<PublicKey> FromLibKey(const secp256k1_pubkey& pub) {
  std::array<uint8_t, 65> out{};
  size_t len = out.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  if (secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED) !=
          1 ||
      len != 65) {
    return util::Fail(ErrInvalidPublicKey);
  }
  PublicKey key;
  // Skips the leading 0x04 format byte, leaving X followed by Y.
  std::copy(out.begin() + 1, out.end(), key.xy.begin());
  return key;
}

// Returns false when the coordinates are not a point on the curve, so a PublicKey filled in
// directly is still checked here.
bool ToLibKey(const PublicKey& key, secp256k1_pubkey& pub) {
  auto full = key.Uncompressed();
  return secp256k1_ec_pubkey_parse(Ctx(), &pub, full.data(), full.size()) == 1;
}

}  // namespace

PrivateKey::~PrivateKey() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

util::Result<PrivateKey> PrivateKey::FromBytes(ByteView bytes) {
  if (bytes.size() != 32) return util::Fail(ErrPrivateKeyLength);
  // Zero is tested separately to get its own error. The library check below refuses zero too, so
  // after this test its failure means the key is N or more.
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
    return util::Fail(ErrPrivateKeyZero);
  }
  PrivateKey key;
  std::copy(bytes.begin(), bytes.end(), key.secret_.begin());
  if (secp256k1_ec_seckey_verify(Ctx(), key.secret_.data()) != 1) {
    return util::Fail(ErrPrivateKeyRange);
  }
  return key;
}

util::Result<PrivateKey> ParsePrivateKeyHex(std::string_view text) {
  // Removes one lower-case prefix at most, so text such as "0x0x12" still carries a prefix when
  // tested below and is refused.
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = HexDecode(text);
  // HexDecode would also strip "0X"; the key text does not allow it.
  if (Has0xPrefix(text) || !bytes) {
    return util::Fail(bytes ? ErrInvalidHex : bytes.error());
  }
  auto key = PrivateKey::FromBytes(*bytes);
  // The decoded buffer is a second copy of the secret, so it is wiped once FromBytes is done with
  // it, whether or not the key was accepted.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::array<uint8_t, 65> PublicKey::Uncompressed() const {
  std::array<uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(xy.begin(), xy.end(), out.begin() + 1);
  return out;
}

Address PublicKey::ToAddress() const {
  // The hash covers the 64 coordinate bytes without the 0x04 prefix; including it would give a
  // different address. The address is the last 20 of the 32 hash bytes.
  Hash h = Keccak256(ByteView(xy));
  Address a;
  std::copy(h.bytes.end() - Address::kSize, h.bytes.end(), a.bytes.begin());
  return a;
}

util::Result<PublicKey> PublicKey::FromBytes(ByteView bytes) {
  std::array<uint8_t, 65> full{};
  // Takes 65 bytes with the 0x04 prefix or the bare 64; a 33-byte compressed key is refused. Both
  // forms are brought to 65 bytes for the parser, which also rejects points off the curve.
  if (bytes.size() == 65 && bytes[0] == 0x04) {
    std::copy(bytes.begin(), bytes.end(), full.begin());
  } else if (bytes.size() == 64) {
    full[0] = 0x04;
    std::copy(bytes.begin(), bytes.end(), full.begin() + 1);
  } else {
    return util::Fail(ErrInvalidPublicKey);
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_parse(Ctx(), &pub, full.data(), full.size()) != 1) {
    return util::Fail(ErrInvalidPublicKey);
  }
  return FromLibKey(pub);
}

PublicKey DerivePublicKey(const PrivateKey& key) {
  secp256k1_pubkey pub;
  // Cannot fail: the key was range-checked when it was made.
  if (secp256k1_ec_pubkey_create(Ctx(), &pub, key.Bytes32().data()) != 1) std::abort();
  auto out = FromLibKey(pub);
  if (!out) std::abort();
  return *out;
}

Address AddressOf(const PrivateKey& key) {
  return DerivePublicKey(key).ToAddress();
}

util::Result<RecoverableSignature> SignRecoverable(const Hash& hash, const PrivateKey& key) {
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's default, deterministic RFC 6979 nonces, so the
  // same hash and key give the same signature.
  if (secp256k1_ecdsa_sign_recoverable(Ctx(), &sig, hash.bytes.data(), key.Bytes32().data(),
                                       nullptr, nullptr) != 1) {
    return util::Fail(ErrSigningFailed);
  }
  RecoverableSignature out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Ctx(), out.data(), &recid, &sig);
  // Stored as the library's raw id, without the 27 that some Ethereum formats add;
  // RecoverPublicKey expects this form.
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

bool VerifySignature(const PublicKey& key, const Hash& hash, ByteView signature) {
  // A 65-byte signature is allowed for convenience, but its last byte plays no part in the result.
  if (signature.size() != 64 && signature.size() != 65) return false;
  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_signature_parse_compact(Ctx(), &sig, signature.data()) != 1) return false;
  if (!ToLibKey(key, pub)) return false;
  // The library accepts only s values in the lower half of the range, so a signature with a larger
  // s gives false.
  return secp256k1_ecdsa_verify(Ctx(), &sig, hash.bytes.data(), &pub) == 1;
}

util::Result<PublicKey> RecoverPublicKey(const Hash& hash, ByteView signature) {
  // The size is tested first so that index 64 exists. Ids other than 0 and 1 are refused,
  // including 27 and 28.
  if (signature.size() != 65 || signature[64] > 1) return util::Fail(ErrInvalidSignature);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &sig, signature.data(),
                                                          signature[64]) != 1) {
    return util::Fail(ErrInvalidSignature);
  }
  secp256k1_pubkey pub;
  // Success yields the key that matches this signature and hash, not proof of a particular signer;
  // the caller has to compare it with the one expected.
  if (secp256k1_ecdsa_recover(Ctx(), &pub, &sig, hash.bytes.data()) != 1) {
    return util::Fail(ErrInvalidSignature);
  }
  return FromLibKey(pub);
}

util::Result<Address> RecoverAddress(const Hash& hash, ByteView signature) {
  auto key = RecoverPublicKey(hash, signature);
  if (!key) return util::Fail(key.error());
  return key->ToAddress();
}

const U256& Secp256k1N() {
  // The order of the curve's group: valid private keys run from 1 to N-1. The dereference relies
  // on the literal being well-formed hex.
  static const U256 n =
      *U256FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  return n;
}

const U256& Secp256k1HalfN() {
  // N is odd, so the shift rounds down to (N-1)/2, the largest s that counts as low.
  static const U256 half = Secp256k1N() >> 1;
  return half;
}

}  // namespace eth
