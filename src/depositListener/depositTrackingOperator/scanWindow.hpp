#pragma once
// The width of the block road's log queries. A node may refuse a wide block range (a provider's
// cap on blocks per query), answer it past the frame limit, or answer it after the call's time
// limit; such a window fails however often it is tried again, and the block road would stop at
// it. So the width adapts: a failed query halves it, down to one block, and the same start is
// tried again; a run of full-width successes doubles it again, up to the configured width.
// A widening whose first query fails waits twice as many successes before the next try (up to
// kMaxGrowAfter), so a node with a fixed cap costs a failed query once per long run instead of
// once every few windows.
#include <cstdint>

namespace depositListener::depositTrackingOperator {

class ScanWindow {
 public:
  // Full-width successes in a row before the width doubles, at first and at most.
  static constexpr uint64_t kGrowAfter = 8;
  static constexpr uint64_t kMaxGrowAfter = 1024;

  // Starts at max blocks (0 counts as 1).
  explicit ScanWindow(uint64_t max);

  uint64_t Width() const { return width_; }
  uint64_t Max() const { return max_; }
  // A query of `blocks` blocks failed (fewer than the width when the head cut it short): the
  // width becomes half of that. True when it narrowed, so the same start is worth another try;
  // false when the query was of one block already.
  bool Narrow(uint64_t blocks);
  // A query of `blocks` blocks succeeded. True when the width grew. A window shorter than the
  // width (the last one below the head) proves nothing about the width and does not count.
  bool Succeeded(uint64_t blocks);

 private:
  uint64_t max_;
  uint64_t width_;
  uint64_t successes_ = 0;  // full-width successes in a row at this width
  uint64_t growAfter_ = kGrowAfter;
  bool probing_ = false;  // the width has just grown and no query has proved it yet
};

}  // namespace depositListener::depositTrackingOperator
