/*
 * Decides item by item whether a drain pass goes on: the first call always proceeds, and later
 * calls weigh elapsed time against the budget and then the yield test.
 */
#include "drain/pass_budget.h"

#include <utility>

namespace vn::drain {
namespace {

MonotonicFn orSteady(MonotonicFn now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

PassBudget::PassBudget(PassLimits limits, YieldFn yield, MonotonicFn now)
    : limits_(limits), yield_(std::move(yield)), now_(orSteady(std::move(now))), start_(now_()) {}

base::Duration PassBudget::Elapsed() const { return now_() - start_; }

bool PassBudget::Continue(base::Duration item_limit) {
  if (first_) {
    first_ = false;
    return true;
  }
  const base::Duration elapsed = Elapsed();
  // Landing exactly on the budget still goes on: with the default limits, 10 s elapsed plus a 10 s
  // item makes 20 s and passes, while 10.001 s stops.
  if (elapsed + item_limit > limits_.budget) return false;
  // The yield test is called only once the budget check has passed and yield_after has been
  // reached.
  if (elapsed >= limits_.yield_after && yield_ && yield_()) return false;
  return true;
}

}  // namespace vn::drain
