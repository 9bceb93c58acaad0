#include "ticks/tick.h"

#include <chrono>

#include "base/log.h"
#include "obs/registry.h"
#include "safe/safe.h"
#include "ticks/ticker.h"

namespace vn::ticks {
namespace {

struct TickMetrics {
  obs::Gauge lag = obs::Default().NewGauge("vigilnest_tick_lag_seconds", "How late the last run of a tick started.");
  obs::Histogram duration =
      obs::Default().NewHistogram("vigilnest_tick_duration_seconds", "How long runs of a tick took.");
  obs::Gauge last_completion = obs::Default().NewGauge("vigilnest_tick_last_completion_timestamp_seconds",
                                                       "When a run of a tick last completed, in Unix seconds.");
  obs::Counter overruns =
      obs::Default().NewCounter("vigilnest_tick_overruns_total", "Runs of a tick that took longer than its interval.");
};

const TickMetrics& metrics() {
  static const TickMetrics m;
  return m;
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Tick(const base::Context& stop, const base::Context& runs, const std::string& label, base::Duration interval,
          const base::ClockFn& clock, TickClock& tick_clock, const RunFn& run) {
  const TickMetrics& m = metrics();
  Ticker ticker(tick_clock, interval);
  while (std::optional<TickClock::TimePoint> due = ticker.Next(stop)) {
    const TickClock::TimePoint start = tick_clock.Now();
    m.lag.Set({"tick", label}, seconds(start - *due));
    try {
      safe::Do(label, [&] { run(runs, clock()); });
    } catch (const safe::RecoveredPanicError&) {
      // Logged and counted by Do; the loop goes on with its next tick.
    } catch (...) {
      // Only Do's own error leaves it; anything else is a broken invariant,
      // and a loop thread must not end the process over it.
      base::Log("tick {}: {}", label, base::FromCurrentException().what());
    }
    const base::Duration took = tick_clock.Now() - start;
    m.duration.Observe({"tick", label}, seconds(took));
    m.last_completion.Set({"tick", label}, static_cast<double>(base::UnixSeconds(clock())));
    if (took > interval) m.overruns.Inc({"tick", label});
  }
}

}  // namespace vn::ticks
