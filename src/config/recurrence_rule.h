// Recurrence rules (RFC 5545 RRULE values) expanded over naive wall times:
// the occurrences of a rule from a start, in order, as clock readings with
// no zone attached. Resolving them in a zone is the caller's.
//
//   RRuleOptions opts = RRuleOptions::Parse("FREQ=WEEKLY;BYDAY=MO,TH;BYHOUR=2");
//   RRule rule = RRule::Build(opts, start);           // start: a local_seconds
//   RRule::Iterator it = rule.Begin();
//   while (std::optional<WallTime> t = it.Next()) { ... }
//
// Supported: FREQ from HOURLY to YEARLY, INTERVAL, COUNT, WKST, BYMONTH,
// BYWEEKNO, BYYEARDAY, BYMONTHDAY, BYDAY (with positions under MONTHLY and
// YEARLY), BYHOUR, BYMINUTE, BYSECOND and BYSETPOS. UNTIL, DTSTART and TZID
// belong to the caller and are refused here, as are SECONDLY and MINUTELY
// and the RFC 7529 extensions (RSCALE, SKIP, leap months). The start counts
// as an occurrence only when it fits the rule, and COUNT counts only the
// occurrences produced. Expansion ends after the year 9999, and as soon as a
// rule has gone a whole 400-year calendar cycle of periods without an
// occurrence (it can then never produce one again), so no rule keeps an
// iterator busy for long: at most about 3.5 million hourly periods.
//
// Thread-safety: RRuleOptions and RRule are immutable values, shareable
// across threads; an Iterator belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vn::config {

// A naive wall time: a date and clock reading, no zone attached.
using WallTime = std::chrono::local_seconds;

// A rule text or a rule's options that cannot be expanded; the text says
// why and is meant for users.
class RRuleError : public base::Error {
 public:
  explicit RRuleError(std::string message);
  VN_ERROR_CLONE(RRuleError)
};

// The parts of a rule text.
struct RRuleOptions {
  enum class Freq { kYearly, kMonthly, kWeekly, kDaily, kHourly };

  Freq freq = Freq::kYearly;
  int interval = 1;
  int count = 0;  // 0: no COUNT
  int wkst = 0;   // week start, 0 Monday to 6 Sunday
  std::vector<int> by_month;      // 1 to 12
  std::vector<int> by_week_no;    // ±1 to 53
  std::vector<int> by_year_day;   // ±1 to 366
  std::vector<int> by_month_day;  // ±1 to 31
  std::vector<std::pair<int, int>> by_day;  // (weekday 0 Monday to 6 Sunday, position; 0 every)
  std::vector<int> by_hour;       // 0 to 23
  std::vector<int> by_minute;     // 0 to 59
  std::vector<int> by_second;     // 0 to 59
  std::vector<int> by_set_pos;    // ±1 to 366

  // Reads "FREQ=DAILY;BYHOUR=9" (names and values in any letter case).
  // Throws RRuleError for an empty or unknown part, a part without a value,
  // a value out of range, a repeated part, or a missing FREQ.
  static RRuleOptions Parse(std::string_view text);
};

struct RRuleData;  // recurrence_rule.cpp

// A rule anchored at its start.
class RRule {
 public:
  // Throws RRuleError when the options cannot produce a schedule from
  // `dtstart` (a BYHOUR the INTERVAL never reaches from the start's hour).
  static RRule Build(const RRuleOptions& options, WallTime dtstart);

  // Walks the occurrences in rising order. Cheap to create; holds a
  // reference to the rule's data, which it keeps alive.
  class Iterator {
   public:
    // The next occurrence, or nullopt when the rule has no more.
    std::optional<WallTime> Next();

   private:
    friend class RRule;
    struct State;
    explicit Iterator(std::shared_ptr<const RRuleData> rule);
    std::shared_ptr<const RRuleData> rule_;
    std::shared_ptr<State> state_;
  };

  Iterator Begin() const;

  // The last occurrence strictly before `t`, walking at most `max_steps`
  // occurrences; nullopt when there is none or the walk gave up first.
  std::optional<WallTime> Before(WallTime t, std::size_t max_steps) const;

  int Count() const;

 private:
  explicit RRule(std::shared_ptr<const RRuleData> data) : data_(std::move(data)) {}
  std::shared_ptr<const RRuleData> data_;
};

}  // namespace vn::config
