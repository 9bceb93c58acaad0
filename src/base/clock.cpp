#include "base/clock.h"

namespace vn::base {

ClockFn WallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

ClockFn OffsetClock(Duration offset) {
  const auto shift = std::chrono::duration_cast<TimePoint::duration>(offset);
  return [shift] { return std::chrono::system_clock::now() + shift; };
}

std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

}  // namespace vn::base
