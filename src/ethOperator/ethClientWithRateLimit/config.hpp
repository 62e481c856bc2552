#pragma once
// Settings of one rate-limited client: the budget of throttled requests per minute.
#include "util/error.hpp"

#include <cstdint>
#include <optional>

namespace ethOperator::ethClientWithRateLimit {

class Config {
 public:
  // No budget: no throttling at all.
  static Config DefaultConfig() { return Config(); }

  // Stores rpm and returns this record, so calls chain.
  Config& WithRequestPerMinutes(int64_t rpm) {
    requestPerMinutes_ = rpm;
    return *this;
  }
  // A copy of the budget; absent stays absent.
  std::optional<int64_t> RequestPerMinutes() const { return requestPerMinutes_; }

  Config Clone() const { return *this; }
  // Always succeeds (a budget below 1 is handled by the client: it refuses throttled calls).
  util::Error Validate() const { return {}; }

 private:
  std::optional<int64_t> requestPerMinutes_;
};

inline Config DefaultConfig() {
  return Config::DefaultConfig();
}
// Clone of an absent record: the default one.
inline Config CloneConfig(const Config* config) {
  return config ? config->Clone() : DefaultConfig();
}
inline Config CloneConfig(const std::optional<Config>& config) {
  return config ? config->Clone() : DefaultConfig();
}

}  // namespace ethOperator::ethClientWithRateLimit
