// Limiter: keyed token buckets, the one rate-limit primitive of the server.
//
//   vn::ratelimit::Limiter logins(vn::ratelimit::Fixed(1.0 / 60, 5), clock);
//   auto [ok, wait] = logins.RetryAfter(key);
//   if (!ok) return vn::httpx::WriteThrottled(w, wait);
//
// Each key gets its own bucket the first time it is used, full, with the
// rate and burst the resolver gives for that key; the bucket keeps them
// until the key is forgotten or swept. A rate of 0 or less makes the key
// unlimited. Buckets refill `rate` tokens per second up to `burst`.
//
// Thread-safety: every operation may run on any number of threads. The map
// lock is held only to find or create a bucket; each bucket has its own
// lock. Refunds may be called from any thread and act at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/duration.h"
#include "base/thread_annotations.h"

namespace vn::ratelimit {

// A bucket's shape: refill rate in tokens per second (0 or less: unlimited)
// and capacity.
struct Limits {
  double rate = 0;
  std::int64_t burst = 0;
};

// Gives the limits of a key, once per bucket creation.
using Resolver = std::function<Limits(const std::string& key)>;

// The same limits for every key.
Resolver Fixed(double rate, std::int64_t burst);

// The limits a tenant's plan gives its ingest and its data-plane calls.
struct TenantLimits {
  Limits ingest;
  Limits data;
};

// The limits of a tenant ID, read anew at each bucket creation; must not
// throw (fall back to a default plan's).
using TenantLimitsOf = std::function<TenantLimits(const std::string& tenant_id)>;
// The tenant's ingest limits.
Resolver IngestPlan(TenantLimitsOf limits_of);
// The tenant's data-plane limits.
Resolver DataPlan(TenantLimitsOf limits_of);

namespace internal {
class TokenBucket;
struct RefundState;
}  // namespace internal

// Gives one taken token back to its bucket, at most once however often it is
// called (and never above the burst). An empty Refund does nothing. Copies
// share the once-flag.
class Refund {
 public:
  Refund() = default;
  void operator()() const;

 private:
  friend class Limiter;
  std::shared_ptr<internal::RefundState> state_;
};

// The answer of a check: allowed, or refused with the wait until a token is
// available (zero when none ever will be: a burst below 1).
struct Wait {
  bool allowed = false;
  base::Duration wait{};
};

struct Taken {
  bool ok = false;
  base::Duration retry{};
  Refund refund;  // gives the token back; does nothing unless ok and limited
};

class Limiter {
 public:
  // `now` defaults to the wall clock.
  explicit Limiter(Resolver resolve, base::ClockFn now = {});
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes a token if one is available now. Unlimited: true.
  bool Allow(const std::string& key);

  // Takes a token if one is available now; otherwise spends nothing and
  // answers the wait. A burst below 1 gives (false, 0). Unlimited: (true, 0).
  Wait RetryAfter(const std::string& key);

  // As RetryAfter, but never spends: whether a token is available now.
  Wait Peek(const std::string& key);

  // As RetryAfter, with a refund for the token taken.
  Taken Take(const std::string& key);

  // The tokens available now: +infinity when unlimited; for a key without a
  // bucket (none is created) +infinity or the resolver's burst.
  double Tokens(const std::string& key);

  // Drops the key's bucket: its next use resolves rate and burst afresh.
  void Forget(const std::string& key);

  // Drops every bucket not used since now minus `idle`.
  void Sweep(base::Duration idle);

  // Buckets held (for tests and metrics).
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<internal::TokenBucket> bucket;  // null: unlimited
    base::TimePoint last_seen;
  };

  // The key's bucket (null when unlimited), created on first use; stamps
  // its last use.
  std::shared_ptr<internal::TokenBucket> BucketFor(const std::string& key, base::TimePoint now);

  const Resolver resolve_;
  const base::ClockFn now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> buckets_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::ratelimit
