/*
 * Acquire polls the lease row until this instance can take it, Hold then keeps it with two
 * threads, and Release gives it back. The renewer pushes a local deadline forward with each
 * successful renewal, while the watchdog gives the lease up once that deadline passes, even if the
 * database does not answer. Acquire must have returned a term before Hold is called, since Hold
 * renews under the term it finds in the shared state. Check relies on that state alone, and
 * Confirm also asks the database.
 */
#include "ha/lease.hpp"

#include <fmt/format.h>

#include <mutex>

namespace ha {

const util::Error ErrNotHolder = util::NewError("this instance does not hold the lease");

using Clock = std::chrono::steady_clock;

// Owned jointly by the lease and its two threads; mu guards every other field.
struct Lease::State {
  mutable std::mutex mu;
  bool held = false;           // taken by Acquire and neither lost nor given up since
  int64_t term = 0;            // held, or last seen while standing by
  std::string holder;          // last seen
  Clock::time_point deadline;  // while held: when the writers must have stopped
  // The start of the last renewal made (held), or when the row was last seen to move.
  std::optional<Clock::time_point> renewed;
  bool lost = false;  // lost() has been called
};

Lease::Lease(std::shared_ptr<db::DBManager> store, Settings settings, LogFunc log)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      state_(std::make_shared<State>()) {
  // Derived from the background context rather than from Acquire's, so renewals go on through a
  // shutdown until Release or the destructor ends them.
  auto [life, end] = util::WithCancel(util::Context::Background());
  life_ = life;
  end_ = std::move(end);
}

Lease::~Lease() {
  // Must come before the joins: both threads sleep on life_ and would otherwise keep running while
  // the lease is held.
  end_();
  renewer_.Join();
  watchdog_.Join();
}

std::optional<int64_t> Lease::Acquire(const util::Context& ctx) {
  const std::string& me = settings_.instance;
  std::optional<db::LeaseRecord> seen;
  Clock::time_point seenAt;
  std::string lastError;
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    auto rec = store_->ReadLease();
    if (!rec) {
      // Said once per distinct failure: a database that stays away is not a flood of lines.
      if (rec.error().Text() != lastError) {
        lastError = rec.error().Text();
        log_(fmt::format("ha: standby {} can not read the lease: {}", me, lastError));
      }
    } else {
      lastError.clear();
      const Clock::time_point now = Clock::now();
      // The first look counts as a move, so another instance's lease is watched for a whole lease
      // from here, however old the row already is.
      const bool moved = !seen || rec->Holder != seen->Holder || rec->Term != seen->Term ||
                         rec->Version != seen->Version;
      if (moved) {
        if (!seen || rec->Holder != seen->Holder || rec->Term != seen->Term)
          log_(rec->Holder.empty()
                   ? fmt::format("ha: standby {}: nobody holds the lease (term {})", me, rec->Term)
                   : fmt::format("ha: standby {}: the lease is held by {}, term {}", me,
                                 rec->Holder, rec->Term));
        seen = *rec;
        seenAt = now;
        std::lock_guard g(state_->mu);
        state_->holder = rec->Holder;
        state_->term = rec->Term;
        state_->renewed = now;
      }
      // With a 10 s lease, a row last seen to move at 3 s is free at 13 s. Failed reads do not
      // reset seenAt, but taking the lease still needs a successful read that shows the row
      // unchanged.
      const bool free = rec->Holder.empty() || rec->Holder == me || now - seenAt >= settings_.lease;
      if (free) {
        // Read before the database call, so time spent in the call shortens this instance's
        // deadline and never extends it.
        const Clock::time_point start = Clock::now();
        auto taken = store_->TakeLease(*rec, me);
        if (taken && *taken) {
          const int64_t term = rec->Term + 1;
          {
            std::lock_guard g(state_->mu);
            state_->held = true;
            state_->term = term;
            state_->holder = me;
            state_->renewed = start;
            // For a 10 s lease the margin is 2 s, so the deadline is 8 s after start.
            state_->deadline = start + settings_.lease - settings_.Margin();
          }
          log_(
              fmt::format("ha: {} took the lease, term {} (held before by {}); starting from the "
                          "stored progress",
                          me, term, rec->Holder.empty() ? "nobody" : rec->Holder));
          return term;
        }
        if (!taken)
          log_(fmt::format("ha: standby {} could not take the lease: {}", me, taken.error()));
        // Moved by another instance first: watch the new holder for a whole lease.
      }
    }
    if (ctx.SleepFor(settings_.PollEvery())) return std::nullopt;
  }
}

void Lease::Hold(std::function<void(const std::string& why)> lost) {
  auto state = state_;
  auto store = store_;
  const Settings settings = settings_;
  auto log = log_;
  // Once, whichever thread finds it first.
  auto lose = std::make_shared<std::function<void(const std::string&)>>(
      [state, lost = std::move(lost)](const std::string& why) {
        {
          // The lock ends before the callback runs, so lost may call Check or Now without a
          // deadlock. After Release held is false, and a late finding by either thread is dropped.
          std::lock_guard g(state->mu);
          if (state->lost || !state->held) return;
          state->lost = true;
          state->held = false;
        }
        lost(why);
      });
  int64_t term = 0;
  {
    std::lock_guard g(state->mu);
    term = state->term;
  }
  renewer_ = util::Thread("ha-renew", [=, life = life_] {
    std::string lastError;
    while (!life.SleepFor(settings.RenewEvery())) {
      const Clock::time_point start = Clock::now();
      auto renewed = store->RenewLease(term, settings.instance);
      if (renewed && *renewed) {
        lastError.clear();
        std::lock_guard g(state->mu);
        // The watchdog or Release may have ended the lease while the renewal was waiting; a late
        // success must not revive it.
        if (!state->held) return;
        state->renewed = start;
        state->deadline = start + settings.lease - settings.Margin();
        continue;
      }
      if (renewed) {
        (*lose)(fmt::format("the lease of term {} was taken over", term));
        return;
      }
      // A failed renewal leaves the deadline alone and is tried again. With a 10 s lease, a
      // success at 0 s leaves quick tries near 2, 4 and 6 s before the deadline at 8 s.
      if (renewed.error().Text() != lastError) {
        lastError = renewed.error().Text();
        log(fmt::format("ha: {} could not renew the lease of term {}: {}", settings.instance, term,
                        lastError));
      }
    }
  });
  // Apart from the renewals, which may wait for the database far longer than a lease.
  watchdog_ = util::Thread("ha-watchdog", [=, life = life_] {
    for (;;) {
      Clock::time_point deadline;
      {
        std::lock_guard g(state->mu);
        if (!state->held) return;
        deadline = state->deadline;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        (*lose)(fmt::format("no renewal of the lease of term {} succeeded in time", term));
        return;
      }
      // Sleeps at most 100 ms, so a lease given up is noticed soon, and less when the deadline is
      // nearer.
      if (life.SleepFor(std::min<Clock::duration>(deadline - now, 100ms))) return;
    }
  });
}

void Lease::Release() {
  int64_t term = 0;
  {
    std::lock_guard g(state_->mu);
    if (!state_->held) return;
    // Cleared before the row is given up, so Check already fails when a standby can take over. A
    // second Release returns above.
    state_->held = false;
    term = state_->term;
  }
  end_();
  if (auto err = store_->ReleaseLease(term, settings_.instance))
    log_(fmt::format("ha: {} could not give the lease of term {} up: {}", settings_.instance, term,
                     err));
  else
    log_(fmt::format("ha: {} gave the lease of term {} up", settings_.instance, term));
}

util::Error Lease::Check() const {
  std::lock_guard g(state_->mu);
  // The deadline is compared here too, because the watchdog may wake a little after it and held
  // would still be true.
  if (!state_->held || Clock::now() >= state_->deadline) return ErrNotHolder;
  return {};
}

util::Error Lease::Confirm() const {
  int64_t term = 0;
  {
    std::lock_guard g(state_->mu);
    // The lock is dropped before the database is asked, so a slow answer does not hold up the
    // watchdog.
    if (!state_->held || Clock::now() >= state_->deadline) return ErrNotHolder;
    term = state_->term;
  }
  if (auto err = store_->ConfirmLease(term, settings_.instance))
    return util::Join(ErrNotHolder, err);
  return Check();
}

monitoring::Role Lease::Now() const {
  std::lock_guard g(state_->mu);
  monitoring::Role r{.active = state_->held,
                     .instance = settings_.instance,
                     .holder = state_->holder,
                     .term = state_->term};
  // Stays unset until a row has been read. A holder's age counts from the start of its last
  // successful renewal, a standby's from the last change it saw.
  if (state_->renewed)
    r.leaseAgeSeconds = std::chrono::duration<double>(Clock::now() - *state_->renewed).count();
  return r;
}

}  // namespace ha
