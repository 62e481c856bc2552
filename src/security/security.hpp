#pragma once
// One-time admin keys. An administrator fetches a key, then proves knowledge of the admin
// secret (the callback key unless a separate admin secret is set) with MD5(key + secret) in
// lower-case hex; each key passes once, within its lifetime, and the number of live keys is
// bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace security {

using Clock = std::chrono::steady_clock;

class SecurityModule {
 public:
  // Draws the text of a candidate key (tests replace the random draw).
  using KeyDraw = std::function<std::string()>;

  // proofKey: the secret every proof is made with; concurrency: live entries beyond which no
  // key is issued (so at most concurrency + 1 exist); expireTime: lifetime of a key from its
  // issue.
  SecurityModule(std::string proofKey, int64_t concurrency, Clock::duration expireTime,
                 KeyDraw draw = nullptr);

  // A new key of kKeyLength letters that no live entry (used or not) has, or the empty text
  // when no key is issued.
  std::string GenerateKey();
  // True exactly once for a live key and its proof; the key is used up.
  bool SecurityProcess(std::string_view key, std::string_view value);

  // Live entries, used or not (for tests and health output).
  size_t Entries();

 private:
  struct Entry {
    std::string proof;  // empty once used
    Clock::time_point expiresAt;
  };
  // Drops the entries whose lifetime has passed; mux must be held.
  void expireLocked(Clock::time_point now);

  const std::string proofKey_;
  const int64_t concurrency_;
  const Clock::duration expireTime_;
  const KeyDraw draw_;
  std::mutex mux;
  std::unordered_map<std::string, Entry> keyValueMap;
};

// Letters of every key: a proof seen once cannot be replayed against a later key.
inline constexpr size_t kKeyLength = 32;

// kKeyLength letters from the cryptographic random source.
std::string RandomKey();

// A module made from the loaded settings (proofs with the admin secret when one is set, else
// with the callback key), for the process's owner to hand to the service. Ends the process with
// "can't init securityModule" when the system's random source is not available.
std::shared_ptr<SecurityModule> NewFromSettings();

// The proof of a key: lower-case hex MD5 of key followed by callbackKey.
std::string Proof(std::string_view key, std::string_view callbackKey);

// A uniform draw from [0, n) from the cryptographic random source (n > 0). Shared with the
// random endpoint pick.
uint64_t RandomIndex(uint64_t n);

}  // namespace security
