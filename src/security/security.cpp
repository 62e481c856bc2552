#include "security/security.hpp"

#include "config/config.hpp"
#include "serviceLogger/serviceLogger.hpp"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace security {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kMaxKeyLength = 99;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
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

SecurityModule::SecurityModule(std::string callbackKey, int64_t concurrency,
                               Clock::duration expireTime)
    : callbackKey_(std::move(callbackKey)), concurrency_(concurrency), expireTime_(expireTime) {}

void SecurityModule::expireLocked(Clock::time_point now) {
  std::erase_if(keyValueMap, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

std::string SecurityModule::GenerateKey() {
  std::lock_guard g(mux);
  const auto now = Clock::now();
  expireLocked(now);
  if (static_cast<int64_t>(keyValueMap.size()) > concurrency_) return {};
  const uint64_t length = RandomIndex(kMaxKeyLength + 1);
  std::string key;
  key.reserve(length);
  for (uint64_t i = 0; i < length; ++i) key.push_back(kAlphabet[RandomIndex(kAlphabet.size())]);
  keyValueMap[key] = Entry{Proof(key, callbackKey_), now + expireTime_};
  return key;
}

bool SecurityModule::SecurityProcess(std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return false;
  std::lock_guard g(mux);
  expireLocked(Clock::now());
  auto it = keyValueMap.find(std::string(key));
  if (it == keyValueMap.end() || !ConstantTimeEqual(value, it->second.proof)) return false;
  it->second.proof.clear();
  return true;
}

size_t SecurityModule::Entries() {
  std::lock_guard g(mux);
  expireLocked(Clock::now());
  return keyValueMap.size();
}

SecurityModule& GetSecurityModule() {
  static SecurityModule* instance = [] {
    if (RAND_status() != 1) serviceLogger::StdLog().Fatal("can't init securityModule");
    return new SecurityModule(config::callbackKey(), config::securityConcurrency(),
                              std::chrono::duration_cast<Clock::duration>(
                                  config::securityExpireTime()));
  }();
  return *instance;
}

}  // namespace security
