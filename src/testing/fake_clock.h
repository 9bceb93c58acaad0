// FakeClock: a clock that moves only when a test says so, for code that takes
// a vn::base::ClockFn.
//
//   vn::testing::FakeClock clock;                 // starts at 2026-01-01T00:00:00Z
//   Manager manager(clock.Fn());
//   clock.Advance(std::chrono::minutes(5));
//
// Thread-safety: every member may be called from any thread; the code under
// test may read the clock while the test moves it.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/duration.h"
#include "base/thread_annotations.h"

namespace vn::testing {

class FakeClock {
 public:
  // 2026-01-01T00:00:00Z, a fixed, whole-second start so expected Unix
  // times in tests are easy to write.
  static constexpr std::int64_t kDefaultStartUnix = 1767225600;

  FakeClock();
  explicit FakeClock(base::TimePoint start);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The current fake time.
  base::TimePoint Now() const;
  // Moves the clock to `t` (backwards too).
  void Set(base::TimePoint t);
  // Moves the clock by `d` (negative moves it back).
  void Advance(base::Duration d);

  // A ClockFn reading this clock. The FakeClock must outlive every copy of
  // the function.
  base::ClockFn Fn() const;

 private:
  mutable std::mutex mu_;
  base::TimePoint now_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::testing
