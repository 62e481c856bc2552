/*
 * Keeps two bounded records in memory, each behind its own mutex. History stores a point per step
 * in a ring that fills up to capacity_ and then overwrites its oldest slot; Points unrolls it in
 * time order and leaves out what is older than the window. ErrorList is a short queue: Note merges
 * a repeat into its entry or appends and evicts from the front, and Recent returns a copy.
 */
#include "monitoring/history.hpp"

#include <algorithm>
#include <deque>

namespace monitoring {

// Both lengths are raised to at least one second, so the divisions by step_ are defined and
// capacity_ is at least 1. The defaults give 3600 / 30 + 1 = 121 slots, as a window has a point at
// both ends.
History::History(std::chrono::seconds step, std::chrono::seconds window)
    : step_(std::max<int64_t>(1, step.count())),
      window_(std::max<int64_t>(1, window.count())),
      capacity_(static_cast<size_t>(window_ / step_ + 1)) {
  ring_.reserve(capacity_);
}

void History::Record(const HistoryPoint& p) {
  std::lock_guard g(mu_);
  if (!ring_.empty()) {
    // While the ring fills, next_ equals its size (5 points: (5 + 5 - 1) % 5 = 4). Once full,
    // next_ is the oldest slot, so the one before it is the newest.
    const HistoryPoint& last = ring_[(next_ + ring_.size() - 1) % ring_.size()];
    if (p.unixSeconds < last.unixSeconds) return;  // the clock stepped back: keep what we have
    // Steps are aligned to multiples of step_, not to the first sample: with 30, the times 59 and
    // 60 fall into different steps.
    if (p.unixSeconds / step_ == last.unixSeconds / step_) {
      ring_[(next_ + ring_.size() - 1) % ring_.size()] = p;
      return;
    }
  }
  if (ring_.size() < capacity_) {
    ring_.push_back(p);
    next_ = ring_.size() % capacity_;
  } else {
    ring_[next_] = p;
    next_ = (next_ + 1) % capacity_;
  }
}

void History::SetOrigin(const HistoryPoint& p) {
  std::lock_guard g(mu_);
  origin_ = p;
}

std::vector<HistoryPoint> History::Points(int64_t nowUnixSeconds) const {
  std::lock_guard g(mu_);
  std::vector<HistoryPoint> out;
  // Until the ring is full nothing was overwritten, so slot 0 is the oldest.
  const size_t oldest = ring_.size() < capacity_ ? 0 : next_;
  if (origin_ && origin_->unixSeconds >= nowUnixSeconds - window_ &&
      (ring_.empty() || origin_->unixSeconds < ring_[oldest].unixSeconds))
    out.push_back(*origin_);
  for (size_t i = 0; i < ring_.size(); ++i) {
    const HistoryPoint& p = ring_[(oldest + i) % ring_.size()];
    if (p.unixSeconds >= nowUnixSeconds - window_) out.push_back(p);
  }
  return out;
}

namespace {

constexpr size_t kMaxErrors = 12;
constexpr size_t kMaxErrorText = 300;

}  // namespace

void ErrorList::Note(std::string_view source, std::string_view text) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string cut(text.substr(0, kMaxErrorText));
  std::lock_guard g(mu_);
  auto& list = list_;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // Only the newest entry of this source is compared: the texts A, B, A from one source give
    // three entries.
    if (it->source != source) continue;
    if (it->text == cut) {
      it->unixSeconds = now;
      ++it->count;
      // Moved to the end: it is the newest again.
      NotedError again = std::move(*it);
      // A reverse iterator's base is one element further on, so next(it).base() points at the very
      // element that it refers to.
      list.erase(std::next(it).base());
      list.push_back(std::move(again));
      return;
    }
    break;
  }
  list.push_back({now, std::string(source), std::move(cut), 1});
  while (list.size() > kMaxErrors) list.pop_front();
}

std::vector<NotedError> ErrorList::Recent() const {
  std::lock_guard g(mu_);
  return {list_.begin(), list_.end()};
}

}  // namespace monitoring
