// Ticker: a fixed grid of ticks for the background loops. The first tick
// falls due one interval after the ticker is made, the next ones on the grid
// set then; a tick that falls due while its loop is still busy waits to be
// taken, and any further ones that fall due meanwhile are dropped, so a slow
// run is followed at once by one more run and the loop then keeps to its
// grid.
//
//   ticks::Ticker ticker(ticks::SteadyTickClock(), std::chrono::seconds(30));
//   while (std::optional<ticks::TickClock::TimePoint> due = ticker.Next(stop)) {
//     Run(...);   // lag: clock.Now() - *due
//   }
//
// The grid runs on a TickClock: the steady clock in the daemon, a fake one
// in tests (ticks/fake_tick_clock.h), so the grid can be shown without
// waiting for real time.
//
// Thread-safety: a TickClock may be shared by any number of threads. A
// Ticker belongs to one thread (its loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/duration.h"

namespace vn::ticks {

// A monotonic clock that can be waited on.
class TickClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TickClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() has reached `t` (true) or `ctx` is cancelled (false;
  // cancellation wins when both hold).
  virtual bool SleepUntil(const base::Context& ctx, TimePoint t) = 0;
};

// The process's steady clock. Lives for the whole process.
TickClock& SteadyTickClock();

class Ticker {
 public:
  // A grid of `interval` starting now on `clock`, which must outlive the
  // ticker. REQUIRES: interval > 0.
  Ticker(TickClock& clock, base::Duration interval);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick that has not been taken yet and answers the time
  // it fell due (at once when it is already due); nullopt when `ctx` is
  // cancelled first. Ticks that fell due by the time of the answer, other
  // than the one answered, are dropped: the next call waits for the first
  // grid point after now.
  std::optional<TickClock::TimePoint> Next(const base::Context& ctx);

  base::Duration Interval() const { return interval_; }

 private:
  TickClock& clock_;
  const base::Duration interval_;
  const TickClock::TimePoint start_;
  std::int64_t next_ = 1;  // the grid point (start + next_ * interval) not yet taken
};

}  // namespace vn::ticks
