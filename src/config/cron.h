// Five-field cron schedules (minute hour day-of-month month day-of-week) and
// their firing instants in a time zone, across daylight-saving changes.
//
//   CronSchedule s = ParseCron("0 9 * * mon-fri");        // throws CronError
//   std::optional<Instant> next = s.Next(now, *loadZone("Europe/Berlin"));
//
// Day fields follow classic cron: when either field begins with "*" (so
// "*/10" counts as a star) a day must match both fields; when neither does,
// a day matching either fires. A wall time that a zone skips (clocks moved
// forward) fires at the moment of the change; a wall time that repeats fires
// once, at its first pass.
//
// Thread-safety: a CronSchedule is an immutable value; every function is pure
// and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/zones.h"

namespace vn::config {

// An expression ParseCron refuses. The text is the reason alone, such as
// `longer than 128 bytes`, `has 4 fields, want 5 (minute hour day-of-month
// month day-of-week)`, `day of week: bad step "8"` or `never fires: no month
// has that day`; callers decide by type (As<CronError>), never by text.
class CronError : public base::Error {
 public:
  template <class... Args>
  explicit CronError(fmt::format_string<Args...> format, Args&&... args)
      : Error(fmt::format(format, std::forward<Args>(args)...), nullptr) {}
  // "<context>: <cause's text>", keeping `cause` in the chain.
  CronError(std::string_view context, const CronError& cause);
  VN_ERROR_CLONE(CronError)
};

// The parsed form of an expression: bit n of each set is value n.
struct CronSchedule {
  std::uint64_t minute = 0;  // 0 to 59
  std::uint64_t hour = 0;    // 0 to 23
  std::uint64_t dom = 0;     // day of month, 1 to 31
  std::uint64_t month = 0;   // 1 to 12
  std::uint64_t dow = 0;     // weekday, 0 Sunday to 6 Saturday (7 is folded into 0)
  bool dom_star = false;     // the day-of-month field began with "*"
  bool dow_star = false;     // the day-of-week field began with "*"

  // Whether the schedule fires on this calendar date (at some time of day).
  bool dayMatches(std::chrono::year_month_day date) const;

  // The earliest firing instant strictly after `after`, read in `zone`;
  // nullopt when none lies within about eight years (2930 days) of it.
  std::optional<Instant> Next(Instant after, const Zone& zone) const;

  // The latest firing instant not after `t`; nullopt as for Next.
  std::optional<Instant> Prev(Instant t, const Zone& zone) const;

  bool operator==(const CronSchedule&) const = default;
};

// Parses a five-field expression. Fields are separated by runs of white
// space; each is a comma list of items `range[/step]`, where a range is "*",
// a value or `value-value`, and a value is a number or (for month and day of
// week) a three-letter English name in any letter case. Throws CronError for
// the first problem found, in field order.
CronSchedule ParseCron(std::string_view expression);

// The instant at which the wall time `hour`:`minute` on `date` happens in
// `zone`: the first pass of a repeated wall time, the moment of the change
// for a skipped one.
Instant resolveCronWall(std::chrono::year_month_day date, int hour, int minute, const Zone& zone);

}  // namespace vn::config
