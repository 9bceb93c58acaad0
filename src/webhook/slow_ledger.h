// SlowLedger: the debt of endpoints that answer successfully but slowly.
// An answer slower than the healthy threshold adds a weight between 0 and 1
// (1 at the slow threshold and beyond) to its endpoint's debt; each whole
// unit of debt counts as one failure of the endpoint although the delivery
// itself succeeded. A healthy answer forgives the debt. With 2 s and 5 s:
// an answer of 5 s or more is one failure at once, two answers of 3.5 s make
// one failure, and the debt never exceeds 2 units.
//
//   SlowLedger ledger;                                  // one per process
//   switch (ledger.charge(key, 3500ms, 2s, 5s)) { case Charge::kSlowFailure: ... }
//
// The ledger lives in memory only: a restart forgets every debt. Once it
// holds 4096 accounts, a slow charge first sweeps accounts not charged for
// an hour.
//
// Thread-safety: every member may be called from any thread; one mutex,
// held only for the map work of one charge.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "drain/scheduler.h"

namespace vn::webhook {

enum class Charge {
  kHealthy = 0,      // no slower than the healthy threshold: the debt is forgiven
  kSlow = 1,         // slow, the debt stays below one unit: delivered, the streak held
  kSlowFailure = 2,  // slow, a whole unit of debt was paid: delivered, charged one failure
};

class SlowLedger {
 public:
  // Accounts kept before a charge sweeps stale ones.
  static constexpr std::size_t kSweepAt = 4096;

  // `clock` times the charges for the sweep; empty: std::chrono::steady_clock.
  explicit SlowLedger(drain::MonotonicFn clock = {});
  SlowLedger(const SlowLedger&) = delete;
  SlowLedger& operator=(const SlowLedger&) = delete;

  // The key of an endpoint: tenant ID, one NUL byte, endpoint ID.
  static std::string Key(std::string_view tenant_id, std::string_view endpoint_id);

  // Charges an answer of `answer` to `key`'s account. A healthy threshold
  // above the slow one is taken as the slow one.
  Charge charge(const std::string& key, base::Duration answer, base::Duration healthy, base::Duration slow);

  // Accounts held.
  std::size_t Size() const;

 private:
  struct Account {
    double owed = 0;              // unpaid debt, from 0 up to 1
    drain::SteadyTime charged{};  // last charge
  };

  const drain::MonotonicFn clock_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Account> accounts_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::webhook
