/*
 * Implements the clock helpers: closures over the system clock, Unix conversions that floor toward
 * the past, RFC 3339 formatting through the chrono calendar types, and a local-time step back by
 * calendar days.
 */
#include "base/clock.h"

#include <fmt/format.h>
#include <time.h>

#include <ctime>

namespace vn::base {

ClockFn WallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

ClockFn OffsetClock(Duration offset) {
  // The offset is converted to the clock's duration once, when the closure is made, not on every
  // call.
  const auto shift = std::chrono::duration_cast<TimePoint::duration>(offset);
  return [shift] { return std::chrono::system_clock::now() + shift; };
}

std::int64_t UnixSeconds(TimePoint t) {
  // floor rather than duration_cast, which truncates toward zero: 0.5 s before the epoch gives -1,
  // not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

std::string RFC3339(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // Flooring to days keeps negative times on the right date: -1 lands on 1969-12-31 with 23:59:59
  // left over.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::int64_t CalendarDaysBefore(std::int64_t seconds, std::int64_t days) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // If local fields cannot be had, the answer falls back to whole days of 86,400 seconds.
  if (localtime_r(&t, &local) == nullptr) return seconds - days * 86400;
  // mktime normalises a day of month below 1 by rolling back into earlier months.
  local.tm_mday -= static_cast<int>(days);
  // Let mktime decide whether daylight saving applies on the earlier date.
  local.tm_isdst = -1;
  const std::time_t earlier = std::mktime(&local);
  if (earlier == static_cast<std::time_t>(-1)) return seconds - days * 86400;
  return static_cast<std::int64_t>(earlier);
}

}  // namespace vn::base
