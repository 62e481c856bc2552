#pragma once
// A bounded in-process history of two figures for the status page: the deposits recorded so far
// and the callbacks not yet delivered. It is sampled lazily, whenever the monitoring routes take
// a snapshot of the service (/healthz, /metrics, /status): one point per step, the latest sample
// of a step replacing the earlier one, and no more points than the window holds. A time nobody
// asked shows as a gap.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

struct HistoryPoint {
  int64_t unixSeconds = 0;
  uint64_t depositsRecorded = 0;                // the counter's total at that time
  std::optional<int64_t> undeliveredCallbacks;  // none when the database did not answer
};

class History {
 public:
  explicit History(std::chrono::seconds step = std::chrono::seconds(30),
                   std::chrono::seconds window = std::chrono::hours(1));

  void Record(const HistoryPoint& p);
  // The figures when sampling began (the counters at the start of the process): the first
  // point while it is within the window, so the first samples have a rate to show.
  void SetOrigin(const HistoryPoint& p);
  // The points within the window before now, oldest first.
  std::vector<HistoryPoint> Points(int64_t nowUnixSeconds) const;

  int64_t StepSeconds() const { return step_; }
  int64_t WindowSeconds() const { return window_; }

 private:
  int64_t step_, window_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::optional<HistoryPoint> origin_;
  std::vector<HistoryPoint> ring_;  // capacity_ slots once full
  size_t next_ = 0;                 // the slot the next step's point goes to
};

// A small bounded list of recent error texts (node, database, callback), the newest last. A text
// that repeats the newest one of its source only moves its time and count. Texts must be fit to
// show: no secrets, user ids or deposit rows.
struct NotedError {
  int64_t unixSeconds = 0;  // the latest time it was seen
  std::string source;       // "node", "database", "callback"
  std::string text;
  uint64_t count = 1;
};
class ErrorList {
 public:
  void Note(std::string_view source, std::string_view text);
  std::vector<NotedError> Recent() const;

 private:
  mutable std::mutex mu_;
  std::deque<NotedError> list_;
};

}  // namespace monitoring
