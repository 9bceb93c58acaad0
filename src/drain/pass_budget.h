// PassBudget: how a drain pass decides, before each item after the first,
// whether to go on. A pass ends when the next item could not finish within
// the pass budget (time spent so far plus the item's own time limit), and,
// once it has run for `yield_after`, also as soon as its yield test answers
// true (another tenant waits for the worker, or the daemon is stopping).
// Items left stay due and are taken by a later pass.
//
//   PassBudget budget(PassLimits{}, yield);
//   for (const Item& item : due) {
//     if (!budget.Continue(kRequestTimeout)) break;
//     send(item);
//   }
//
// Thread-safety: one thread at a time (the pass's own).
#pragma once

#include <chrono>

#include "base/duration.h"
#include "drain/scheduler.h"

namespace vn::drain {

struct PassLimits {
  // The longest a pass may run, the time limit of its last item included.
  base::Duration budget = std::chrono::seconds(20);
  // From this long on, the pass ends as soon as its yield test answers true.
  base::Duration yield_after = std::chrono::seconds(5);
};

class PassBudget {
 public:
  // Starts timing the pass now. An empty `yield` never asks the pass to
  // stop; an empty `now` is std::chrono::steady_clock.
  PassBudget(PassLimits limits, YieldFn yield, MonotonicFn now = {});

  // Whether the pass takes its next item, whose own time limit is
  // `item_limit`. The first call always answers true: a pass always makes
  // progress. Calls the yield test only once `yield_after` has passed.
  bool Continue(base::Duration item_limit);

  // Time since the pass started.
  base::Duration Elapsed() const;

 private:
  const PassLimits limits_;
  const YieldFn yield_;
  const MonotonicFn now_;
  const SteadyTime start_;
  bool first_ = true;
};

}  // namespace vn::drain
