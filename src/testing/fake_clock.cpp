/*
 * Keeps one time point behind a mutex that only Set and Advance move, and every access takes the
 * lock, so readers on other threads see whole values.
 */
#include "testing/fake_clock.h"

namespace vn::testing {

FakeClock::FakeClock() : FakeClock(base::FromUnixSeconds(kDefaultStartUnix)) {}

FakeClock::FakeClock(base::TimePoint start) : now_(start) {}

base::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(base::TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<base::TimePoint::duration>(d);
}

base::ClockFn FakeClock::Fn() const {
  // Captures this rather than the current time, so each call reads the live clock.
  return [this] { return Now(); };
}

}  // namespace vn::testing
