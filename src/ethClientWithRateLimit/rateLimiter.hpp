#pragma once
// Token bucket whose wait honours a Context. Safe for concurrent use: every caller draws from
// the same budget.
#include "util/context.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ethClientWithRateLimit {

// "rate: Wait(n=1) would exceed context deadline": the next token comes after the caller's
// deadline. Test with Is: the error returned also matches util::ErrDeadlineExceeded.
extern const util::Error ErrWaitExceedsDeadline;
// "rate: request budget below 1 per minute": a bucket with no budget refuses every wait.
extern const util::Error ErrNoRequestBudget;

class TokenBucket {
 public:
  // One token per minute / rpm (whole nanoseconds), at most rpm tokens held; starts full.
  explicit TokenBucket(int64_t requestsPerMinute);

  // Takes one token, sleeping until the next one is due when the bucket is empty. Fails at
  // once with ctx.Err() when ctx has already ended, and with ErrWaitExceedsDeadline (without
  // sleeping) when ctx's deadline comes before the token. When ctx ends during the sleep the
  // reserved token is given back and ctx.Err() returned.
  util::Error Wait(const util::Context& ctx);

  std::chrono::nanoseconds Interval() const { return interval_; }
  int64_t Burst() const { return burst_; }

 private:
  using Clock = util::Clock;
  struct Reservation {
    bool ok = false;
    Clock::time_point timeToAct;
  };
  // Under mu_: refills to now and takes or reserves one token due no later than limit.
  Reservation ReserveLocked(Clock::time_point now, std::optional<Clock::time_point> limit);
  void AdvanceLocked(Clock::time_point now);
  void CancelReservation(const Reservation& r);

  const std::chrono::nanoseconds interval_;
  const int64_t burst_;
  std::mutex mu_;
  // Credit in nanoseconds of refill: tokens * interval_. Negative while tokens are owed to
  // reservations made ahead of time.
  int64_t creditNs_ = 0;
  Clock::time_point last_;       // when creditNs_ was last brought up to date
  Clock::time_point lastEvent_;  // latest time to act handed out
};

}  // namespace ethClientWithRateLimit
