#pragma once
// Settings of one rate-limited client: the budget of throttled requests per minute.
#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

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
  // The name the client's calls are counted under in the process metrics (the node's URL).
  Config& WithMetricsLabel(std::string label) {
    metricsLabel_ = std::move(label);
    return *this;
  }
  const std::string& MetricsLabel() const { return metricsLabel_; }

  Config Clone() const { return *this; }
  // Always succeeds (a budget below 1 is handled by the client: it refuses throttled calls).
  util::Error Validate() const { return {}; }

 private:
  std::optional<int64_t> requestPerMinutes_;
  std::string metricsLabel_;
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
