/*
 * Keys map to token buckets created on first use from the resolver's limits, and each check reads
 * the clock once and hands that instant to both the lookup and the bucket call. Allow, RetryAfter,
 * Peek and Take all reserve through TokenBucket::Reserve; Peek and Take return the token with
 * Cancel when it must not stay spent. A rate of 0 or less is stored as a null bucket and always
 * allowed.
 */
#include "ratelimit/limiter.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "ratelimit/bucket_internal.h"

namespace vn::ratelimit {
namespace internal {

TokenBucket::TokenBucket(double rate, std::int64_t burst, base::TimePoint now)
    : rate_(rate), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)), last_(now) {}

double TokenBucket::Advance(base::TimePoint now) const {
  // A clock that stepped back refills nothing.
  double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  // Refill is linear and capped: with rate 2 and 0.75 s elapsed, 1.5 tokens are added, but never
  // past the burst.
  return std::min(burst_, tokens_ + elapsed * rate_);
}

TokenBucket::Reservation TokenBucket::Reserve(base::TimePoint now, std::optional<base::Duration> max_wait) {
  // This gives ok false with a zero wait, which callers turn into a refusal with no retry time.
  if (burst_ < 1) return {};
  std::lock_guard<std::mutex> lock(mu_);
  double tokens = Advance(now) - 1;
  base::Duration wait{};
  // A shortfall of k tokens at rate r waits k/r seconds: rate 2 and a count of -1 after taking
  // give 500 ms.
  if (tokens < 0) wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(-tokens / rate_));
  // Returning before tokens_ and last_ are written is what makes a refusal spend nothing.
  if (max_wait && wait > *max_wait) return {false, wait};
  tokens_ = tokens;
  // Keeping the later time stops a clock that stepped back from moving last_ backwards, which
  // would let the next call refill the same interval twice.
  last_ = std::max(last_, now);
  return {true, wait};
}

void TokenBucket::Cancel(base::TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_ = std::min(burst_, Advance(now) + 1);
  last_ = std::max(last_, now);
}

double TokenBucket::TokensAt(base::TimePoint now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return Advance(now);
}

struct RefundState {
  std::shared_ptr<TokenBucket> bucket;
  base::ClockFn now;
  std::atomic<bool> done{false};
};

}  // namespace internal

void Refund::operator()() const {
  // exchange sets the flag and returns its old value atomically, so across all copies sharing this
  // state only the first call reaches Cancel.
  if (!state_ || state_->done.exchange(true)) return;
  // The clock is read at refund time, so the bucket refills up to now before the token is added
  // and capped.
  state_->bucket->Cancel(state_->now());
}

Resolver Fixed(double rate, std::int64_t burst) {
  return [rate, burst](const std::string&) { return Limits{rate, burst}; };
}

Resolver IngestPlan(TenantLimitsOf limits_of) {
  return [limits_of = std::move(limits_of)](const std::string& tenant) { return limits_of(tenant).ingest; };
}

Resolver DataPlan(TenantLimitsOf limits_of) {
  return [limits_of = std::move(limits_of)](const std::string& tenant) { return limits_of(tenant).data; };
}

Limiter::Limiter(Resolver resolve, base::ClockFn now)
    : resolve_(std::move(resolve)), now_(now ? std::move(now) : base::WallClock()) {}

Limiter::~Limiter() = default;

std::shared_ptr<internal::TokenBucket> Limiter::BucketFor(const std::string& key, base::TimePoint now) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = buckets_.find(key);
    if (it != buckets_.end()) {
      it->second.last_seen = now;
      return it->second.bucket;
    }
  }
  // The plan resolvers may read the database: resolve without the lock. Two
  // first uses racing both resolve; the first to insert wins.
  Limits l = resolve_(key);
  Entry e;
  // Rate 0 or less leaves a null bucket, caching the key as unlimited until it is forgotten or
  // swept.
  if (l.rate > 0) e.bucket = std::make_shared<internal::TokenBucket>(l.rate, l.burst, now);
  std::lock_guard<std::mutex> lock(mu_);
  // try_emplace keeps an existing entry, so when two first uses race, both get the bucket inserted
  // first.
  auto [it, inserted] = buckets_.try_emplace(key, std::move(e));
  it->second.last_seen = std::max(it->second.last_seen, now);
  return it->second.bucket;
}

bool Limiter::Allow(const std::string& key) {
  base::TimePoint now = now_();
  auto b = BucketFor(key, now);
  // A zero max_wait accepts only a token usable now; one that would need waiting is refused
  // unspent.
  return !b || b->Reserve(now, base::Duration::zero()).ok;
}

Wait Limiter::RetryAfter(const std::string& key) {
  Taken t = Take(key);
  return {t.ok, t.retry};
}

Wait Limiter::Peek(const std::string& key) {
  base::TimePoint now = now_();
  auto b = BucketFor(key, now);
  if (!b) return {true, {}};
  auto r = b->Reserve(now, std::nullopt);
  if (!r.ok) return {false, {}};
  // The token always goes back at the same instant, so a lone Peek leaves the count as it was
  // while still reporting the wait a real take would face.
  b->Cancel(now);
  return {r.wait == base::Duration::zero(), r.wait};
}

Taken Limiter::Take(const std::string& key) {
  base::TimePoint now = now_();
  auto b = BucketFor(key, now);
  if (!b) return {true, {}, {}};
  auto r = b->Reserve(now, std::nullopt);
  if (!r.ok) return {false, {}, {}};
  // A future token is handed back at once, so a refused Take spends nothing and only reports the
  // wait in retry.
  if (r.wait > base::Duration::zero()) {
    b->Cancel(now);
    return {false, r.wait, {}};
  }
  Taken t{true, {}, {}};
  // The refund holds the bucket itself, so it still reaches it after the key is forgotten or
  // swept.
  t.refund.state_ = std::make_shared<internal::RefundState>();
  t.refund.state_->bucket = std::move(b);
  t.refund.state_->now = now_;
  return t;
}

double Limiter::Tokens(const std::string& key) {
  base::TimePoint now = now_();
  std::shared_ptr<internal::TokenBucket> b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = buckets_.find(key);
    if (it != buckets_.end()) {
      b = it->second.bucket;
      if (!b) return std::numeric_limits<double>::infinity();
    }
  }
  if (b) return b->TokensAt(now);
  // Without an entry the resolver is asked but nothing is stored; a new bucket would start full,
  // at the burst.
  Limits l = resolve_(key);
  return l.rate > 0 ? static_cast<double>(l.burst) : std::numeric_limits<double>::infinity();
}

void Limiter::Forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  buckets_.erase(key);
}

void Limiter::Sweep(base::Duration idle) {
  base::TimePoint cutoff = now_() - idle;
  std::lock_guard<std::mutex> lock(mu_);
  // Only entries used strictly before the cutoff go: with idle 10 minutes, one last used 11
  // minutes ago is dropped, one used 2 minutes ago stays.
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last_seen < cutoff; });
}

std::size_t Limiter::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

}  // namespace vn::ratelimit
