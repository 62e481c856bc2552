#include "ethClientWithRateLimit/rateLimiter.hpp"

#include <algorithm>

namespace ethClientWithRateLimit {

const util::Error ErrWaitExceedsDeadline =
    util::NewError("rate: Wait(n=1) would exceed context deadline");
const util::Error ErrNoRequestBudget = util::NewError("rate: request budget below 1 per minute");

namespace {
constexpr int64_t kMinuteNs = 60'000'000'000;
}

TokenBucket::TokenBucket(int64_t requestsPerMinute)
    : interval_(requestsPerMinute >= 1 ? kMinuteNs / requestsPerMinute : 0),
      burst_(std::max<int64_t>(requestsPerMinute, 0)),
      creditNs_(burst_ * interval_.count()),  // starts full; at most 60 s worth of credit
      last_(Clock::now()),
      lastEvent_(last_) {}

void TokenBucket::AdvanceLocked(Clock::time_point now) {
  if (now <= last_) return;
  const int64_t cap = burst_ * interval_.count();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
  creditNs_ = elapsed >= cap - creditNs_ ? cap : creditNs_ + elapsed;
  last_ = now;
}

TokenBucket::Reservation TokenBucket::ReserveLocked(Clock::time_point now,
                                                    std::optional<Clock::time_point> limit) {
  AdvanceLocked(now);
  const int64_t after = creditNs_ - interval_.count();
  const Clock::time_point timeToAct = now + std::chrono::nanoseconds(after < 0 ? -after : 0);
  if (limit && timeToAct > *limit) return {};
  creditNs_ = after;
  lastEvent_ = std::max(lastEvent_, timeToAct);
  return {true, timeToAct};
}

void TokenBucket::CancelReservation(const Reservation& r) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (r.timeToAct < now) return;  // its time has come: the token counts as used
  // Tokens reserved after this one keep their times; only the part of this token that no later
  // reservation depends on comes back.
  const int64_t later =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lastEvent_ - r.timeToAct).count();
  const int64_t restore = interval_.count() - later;
  if (restore <= 0) return;
  AdvanceLocked(now);
  creditNs_ = std::min(creditNs_ + restore, burst_ * interval_.count());
  if (r.timeToAct == lastEvent_) {
    const Clock::time_point prev = r.timeToAct - interval_;
    if (prev >= now) lastEvent_ = prev;
  }
}

util::Error TokenBucket::Wait(const util::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (burst_ < 1) return ErrNoRequestBudget;
  const Clock::time_point now = Clock::now();
  Reservation r;
  {
    std::lock_guard lock(mu_);
    r = ReserveLocked(now, ctx.Deadline());
  }
  // Built here, not at start-up: util's error values may not exist yet while ours are made.
  if (!r.ok)
    return util::WrapError(ErrWaitExceedsDeadline.Text(),
                           {ErrWaitExceedsDeadline, util::ErrDeadlineExceeded});
  if (r.timeToAct <= now) return {};
  if (util::Error e = ctx.SleepUntil(r.timeToAct); e) {
    CancelReservation(r);
    return e;
  }
  return {};
}

}  // namespace ethClientWithRateLimit
