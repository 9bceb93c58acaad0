// TokenBucket: one bucket of a Limiter. Capacity `burst`, refilled at
// `rate` tokens per second, created full.
//
//   TokenBucket b(2.0, 5, now);
//   auto r = b.Reserve(now, kNoWait);   // r.ok when a token was there
//   b.Cancel(later);                     // gives one back, capped at the burst
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/duration.h"
#include "base/thread_annotations.h"

namespace vn::ratelimit::internal {

class TokenBucket {
 public:
  TokenBucket(double rate, std::int64_t burst, base::TimePoint now);

  struct Reservation {
    bool ok = false;          // the token is taken
    base::Duration wait{};    // until it may be used; zero when ok now
  };

  // Takes one token when it can be used within `max_wait` (nullopt: any
  // wait), letting the count go below zero for a future token. A refused
  // reservation changes nothing. A burst below 1 never reserves (wait 0).
  Reservation Reserve(base::TimePoint now, std::optional<base::Duration> max_wait);

  // Gives one token back (after refilling to `now`), never above the burst.
  void Cancel(base::TimePoint now);

  // Tokens available at `now`; may be negative while reservations wait.
  double TokensAt(base::TimePoint now) const;

 private:
  // REQUIRES: mu_ held. The count refilled to `now` (not stored).
  double Advance(base::TimePoint now) const;

  const double rate_;
  const double burst_;

  mutable std::mutex mu_;
  double tokens_ VN_GUARDED_BY(mu_);
  base::TimePoint last_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::ratelimit::internal
