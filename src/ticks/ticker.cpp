#include "ticks/ticker.h"

#include <algorithm>
#include <cassert>

namespace vn::ticks {
namespace {

class SteadyClock final : public TickClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const base::Context& ctx, TimePoint t) override {
    // Cancelled() closes only on cancellation, so an ended wait that did not
    // see it closed has reached `t`.
    return !ctx.Cancelled()->WaitUntil(t);
  }
};

}  // namespace

TickClock& SteadyTickClock() {
  static SteadyClock clock;
  return clock;
}

Ticker::Ticker(TickClock& clock, base::Duration interval)
    : clock_(clock), interval_(interval), start_(clock.Now()) {
  assert(interval > base::Duration::zero());
}

std::optional<TickClock::TimePoint> Ticker::Next(const base::Context& ctx) {
  if (ctx.Cancelled()->IsClosed()) return std::nullopt;
  const TickClock::TimePoint due = start_ + interval_ * next_;
  TickClock::TimePoint now = clock_.Now();
  if (now < due) {
    if (!clock_.SleepUntil(ctx, due)) return std::nullopt;
    now = clock_.Now();
  }
  // Every grid point up to now is taken or dropped; the next wait is for the
  // first one after now.
  std::int64_t elapsed = (now - start_) / interval_;
  next_ = std::max(next_ + 1, elapsed + 1);
  return due;
}

}  // namespace vn::ticks
