/*
 * charge turns an answer's time past the healthy threshold into a weight and adds it, under mu_,
 * to the endpoint's account. Each whole unit of debt it pays becomes one charged failure.
 */
#include "webhook/slow_ledger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vn::webhook {

SlowLedger::SlowLedger(drain::MonotonicFn clock)
    : clock_(clock ? std::move(clock) : drain::MonotonicFn([] { return std::chrono::steady_clock::now(); })) {}

std::string SlowLedger::Key(std::string_view tenant_id, std::string_view endpoint_id) {
  std::string key(tenant_id);
  // The NUL keeps tenant "a" with endpoint "bc" apart from tenant "ab" with endpoint "c".
  key += '\0';
  key += endpoint_id;
  return key;
}

Charge SlowLedger::charge(const std::string& key, base::Duration answer, base::Duration healthy,
                          base::Duration slow) {
  if (healthy > slow) healthy = slow;
  const base::Duration span = slow - healthy;
  // With healthy 2 s and slow 5 s, a 3.5 s answer weighs 1.5 / 3 = 0.5. A zero span, where healthy
  // equals slow, weighs 1. Healthy answers compute the weight but never use it.
  const double weight = span.count() <= 0 ? 1.0
                                          : std::chrono::duration<double>(answer - healthy).count() /
                                                std::chrono::duration<double>(span).count();
  if (answer <= healthy) {
    std::lock_guard lock(mu_);
    accounts_.erase(key);
    return Charge::kHealthy;
  }
  const drain::SteadyTime now = clock_();
  std::lock_guard lock(mu_);
  // The sweep runs only once the map holds kSweepAt accounts, and it drops every account last
  // charged over an hour ago.
  if (accounts_.size() >= kSweepAt) {
    std::erase_if(accounts_, [&](const auto& kv) { return now - kv.second.charged > std::chrono::hours(1); });
  }
  Account& a = accounts_[key];
  // Two 3.5 s answers: the first leaves 0.5 owed and returns kSlow; the second reaches 1.0, pays
  // it and returns kSlowFailure with 0 owed. The debt is capped at 2.
  const double debt = std::min(a.owed + weight, 2.0);
  a.charged = now;
  if (debt >= 1) {
    a.owed = debt - 1;
    return Charge::kSlowFailure;
  }
  a.owed = debt;
  return Charge::kSlow;
}

std::size_t SlowLedger::Size() const {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

}  // namespace vn::webhook
