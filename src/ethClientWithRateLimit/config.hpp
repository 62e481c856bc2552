#pragma once
// Settings of one rate-limited client: the budget of throttled requests per minute.
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ethClientWithRateLimit {

// What a client reports of its own calls; the client's owner installs one (the process
// metrics), so the client knows nothing of where the figures go. Called from any thread.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // One call that reached the node, counted under label, and whether it succeeded.
  virtual void NodeCall(std::string_view label, bool ok) const = 0;
  // One wait for the request budget under label and how long it took.
  virtual void BudgetWait(std::string_view label, double seconds) const = 0;
};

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
  // Where the client's calls and budget waits are reported; none: they are not.
  Config& WithCallObserver(std::shared_ptr<const CallObserver> observer) {
    observer_ = std::move(observer);
    return *this;
  }
  const std::shared_ptr<const CallObserver>& Observer() const { return observer_; }
  // The longest a throttled call waits for its token; a call whose token would come later
  // fails at once with ErrBudgetSpent. Absent: as long as the call's context allows.
  Config& WithMaxWait(std::chrono::nanoseconds wait) {
    maxWait_ = wait;
    return *this;
  }
  std::optional<std::chrono::nanoseconds> MaxWait() const { return maxWait_; }
  // Whether waits for this budget are counted in the process metrics (the endpoint's own
  // budget is; a budget set aside for one kind of request is not, so the metrics show the
  // trackers' waits alone).
  Config& WithBudgetWaitsCounted(bool counted) {
    budgetWaitsCounted_ = counted;
    return *this;
  }
  bool BudgetWaitsCounted() const { return budgetWaitsCounted_; }

  Config Clone() const { return *this; }
  // Always succeeds (a budget below 1 is handled by the client: it refuses throttled calls).
  util::Error Validate() const { return {}; }

 private:
  std::optional<int64_t> requestPerMinutes_;
  std::string metricsLabel_;
  std::shared_ptr<const CallObserver> observer_;
  std::optional<std::chrono::nanoseconds> maxWait_;
  bool budgetWaitsCounted_ = true;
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

}  // namespace ethClientWithRateLimit
