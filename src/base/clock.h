// The daemon's clock: one function answering the current time, handed to
// everything that reads time (the manager, the server, the background loops,
// the delivery dispatchers) so that a development offset or a test's fake
// clock reaches all of them at once.
//
//   vn::base::ClockFn now = vn::base::OffsetClock(std::chrono::hours(-1));
//   std::int64_t created = vn::base::UnixSeconds(now());
//
// Thread-safety: the functions returned here may be called from any thread
// concurrently; the conversions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/duration.h"

namespace vn::base {

using TimePoint = std::chrono::system_clock::time_point;
using ClockFn = std::function<TimePoint()>;

// The system's wall clock.
ClockFn WallClock();

// The wall clock plus `offset`, which may be negative (a clock running
// behind the wall).
ClockFn OffsetClock(Duration offset);

// Whole seconds since 1970-01-01T00:00:00Z, rounded toward the past (so a
// time 0.5 s before the epoch is -1).
std::int64_t UnixSeconds(TimePoint t);

// Whole milliseconds since the epoch, rounded toward the past.
std::int64_t UnixMillis(TimePoint t);

// The time `seconds` after the epoch (before it when negative).
TimePoint FromUnixSeconds(std::int64_t seconds);

// The UTC time `seconds` after the epoch in RFC 3339 with whole seconds:
// "2026-12-14T08:30:00Z".
std::string RFC3339(std::int64_t seconds);

// The same wall-clock time `days` calendar days before `seconds` (Unix
// seconds), in the process's local time zone: across a daylight-saving
// change the answer is an hour more or less than `days` × 86,400 seconds
// away. A wall-clock time the change skipped moves forward by the gap.
std::int64_t CalendarDaysBefore(std::int64_t seconds, std::int64_t days);

}  // namespace vn::base
