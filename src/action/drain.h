// DrainActions: one pass of the action worker over one tenant's store. It
// claims the due executions (store/claims.h), sends each through the
// executor within the pass's budget, and records every outcome under its
// claim, with back-off between attempts and a cap on them; the executions
// it did not get to are given back when it ends. Passes of several daemons
// over one tenant so send each execution once; one that was in flight when
// its daemon died is sent again by another once its lease ends.
//
//   action::Config config = action::DefaultConfig();
//   config.Yield = yield;  // set per pass by the scheduler
//   int attempted = action::DrainActions(ctx, store, executor, now, config);
//
// Thread-safety: a pass runs on one thread; passes over different tenants
// may run at once and share the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "drain/scheduler.h"

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::action {

class Executor;

struct Config {
  std::int64_t BatchSize = 100;                         // most due executions read per pass
  base::Duration BaseBackoff = std::chrono::seconds(30);  // delay after a first failed attempt
  base::Duration MaxBackoff = std::chrono::hours(1);      // largest delay
  std::int64_t MaxActionAttempts = 3;                   // attempts before failing; 3 when not positive
  base::Duration PassBudget = std::chrono::seconds(20);  // not positive: unbounded
  base::Duration YieldAfter = std::chrono::seconds(5);   // not positive: never yield
  drain::YieldFn Yield;                                 // empty: never yield
  drain::MonotonicFn Clock;                             // empty: the steady clock
};

// The daemon's settings.
Config DefaultConfig();

// The delay after a failure of an execution that had made `attempts`
// attempts before it: BaseBackoff doubled per attempt, at most MaxBackoff.
base::Duration backoff(const Config& config, std::int64_t attempts);

// One pass at `now` (Unix seconds; executed_at of every row and the base
// of its next attempt). Answers the number of executions attempted. Every
// request's outcome is recorded on its row, a failure with its error
// redacted (redactError). Throws the read error of the due rows, the
// error of recording an outcome (the row stays pending), or, between two
// rows, the error of `ctx` once it is done.
int DrainActions(const base::Context& ctx, store::Store& store, const Executor& executor, std::int64_t now,
                 const Config& config);

}  // namespace vn::action
