// The tick runner: one background loop. It waits on a Ticker, and at each
// tick calls the loop's run function with the daemon's time, under panic
// recovery labelled with the loop's label, and records how late the run
// started, how long it took, when it last completed and whether it overran
// its interval.
//
//   ticks::Tick(stop, runs, "evict", std::chrono::minutes(10), clock, ticks::SteadyTickClock(),
//               [&](const base::Context& ctx, base::TimePoint now) { manager.EvictIdle(); });
//
// The metric families, in obs::Default() and labelled `tick` with the
// loop's label: vigilnest_tick_lag_seconds (gauge),
// vigilnest_tick_duration_seconds (histogram),
// vigilnest_tick_last_completion_timestamp_seconds (gauge, Unix seconds of
// `clock`, the daemon's clock) and vigilnest_tick_overruns_total (counter).
//
// Thread-safety: Tick runs on its caller's thread (the loop's own); runs of
// one loop never overlap because they all run on that thread.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace vn::ticks {

class TickClock;

// One run of a loop: `ctx` is the run context (cancelled when a shutdown's
// deadline passes while the run is still going; a run checks it between
// units of work), `now` the daemon's time read at the tick.
using RunFn = std::function<void(const base::Context& ctx, base::TimePoint now)>;

// Runs `run` at every tick of a grid of `interval` (first tick one interval
// from now) until `stop` is cancelled; returns at the first wait that sees
// `stop` cancelled, never in the middle of a run. Each run gets `runs` as
// its context and `clock()` as its time. An exception escaping a run is
// recovered by safe::Do (labelled `label`, logged and counted) and the loop
// goes on. `clock` and `tick_clock` must outlive the call. Never throws.
// REQUIRES: interval > 0.
void Tick(const base::Context& stop, const base::Context& runs, const std::string& label, base::Duration interval,
          const base::ClockFn& clock, TickClock& tick_clock, const RunFn& run);

}  // namespace vn::ticks
