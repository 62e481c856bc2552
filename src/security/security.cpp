/*
 * Issues single-use keys and checks the proofs made from them. GenerateKey draws a text, stores
 * its expected proof and expiry in keyValueMap and returns the text; SecurityProcess later looks
 * the text up and compares the caller's value with the stored proof. A used entry stays in the map
 * with an empty proof until it expires, so it still takes a slot and keeps its text from being
 * issued again. The map is touched only with mux held, and each public access first drops the
 * expired entries.
 */
#include "security/security.hpp"

#include "config/config.hpp"
#include "serviceLogger/serviceLogger.hpp"

// Crypto++ keeps MD5 in its Weak namespace and wants this defined before md5.h is included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace security {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Redraws of a key text that is still live before giving up (never reached in practice:
// 52^32 texts).
constexpr int kMaxDraws = 8;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns early; for equal lengths the time does not depend on where the bytes
  // differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

uint64_t RandomIndex(uint64_t n) {
  // Rejection sampling keeps the draw uniform for any n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      serviceLogger::StdLog().Fatal("can't init securityModule");
    }
    // For n = 52, UINT64_MAX % 52 is 15, so the top 16 values are redrawn and every remainder
    // stays equally likely.
    if (r < limit) return r % n;
  }
}

std::string Proof(std::string_view key, std::string_view callbackKey) {
  CryptoPP::Weak::MD5 md5;
  md5.Update(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
  md5.Update(reinterpret_cast<const CryptoPP::byte*>(callbackKey.data()), callbackKey.size());
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.Final(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof digest * 2);
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string RandomKey() {
  std::string key;
  key.reserve(kKeyLength);
  for (size_t i = 0; i < kKeyLength; ++i) key.push_back(kAlphabet[RandomIndex(kAlphabet.size())]);
  return key;
}

SecurityModule::SecurityModule(std::string proofKey, int64_t concurrency,
                               Clock::duration expireTime, KeyDraw draw)
    : proofKey_(std::move(proofKey)),
      concurrency_(concurrency),
      expireTime_(expireTime),
      draw_(draw ? std::move(draw) : KeyDraw(&RandomKey)) {}

void SecurityModule::expireLocked(Clock::time_point now) {
  std::erase_if(keyValueMap, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

std::string SecurityModule::GenerateKey() {
  std::lock_guard g(mux);
  const auto now = Clock::now();
  expireLocked(now);
  // With concurrency_ 2 a key is issued at sizes 0, 1 and 2 and refused at 3; used entries count
  // until they expire.
  if (static_cast<int64_t>(keyValueMap.size()) > concurrency_) return {};
  // A live text issued again would re-arm a used key, or hand one key to two callers.
  for (int i = 0; i < kMaxDraws; ++i) {
    std::string key = draw_();
    if (key.empty() || keyValueMap.contains(key)) continue;
    keyValueMap.emplace(key, Entry{Proof(key, proofKey_), now + expireTime_});
    return key;
  }
  return {};
}

bool SecurityModule::SecurityProcess(std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return false;
  std::lock_guard g(mux);
  expireLocked(Clock::now());
  auto it = keyValueMap.find(std::string(key));
  if (it == keyValueMap.end() || !ConstantTimeEqual(value, it->second.proof)) return false;
  // An empty proof matches nothing, since empty values are refused above. A wrong value leaves the
  // entry intact, so the key can still be proved later.
  it->second.proof.clear();
  return true;
}

size_t SecurityModule::Entries() {
  std::lock_guard g(mux);
  expireLocked(Clock::now());
  return keyValueMap.size();
}

std::shared_ptr<SecurityModule> NewFromSettings() {
  if (RAND_status() != 1) serviceLogger::StdLog().Fatal("can't init securityModule");
  const std::string& proofKey =
      config::adminSecret().empty() ? config::callbackKey() : config::adminSecret();
  return std::make_shared<SecurityModule>(
      proofKey, config::securityConcurrency(),
      std::chrono::duration_cast<Clock::duration>(config::securityExpireTime()));
}

}  // namespace security
