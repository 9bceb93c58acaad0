// Maintenance-window schedules: a one-off local start and end, or a
// recurrence rule with a duration and excluded dates, always in a named
// zone, parsed and validated, and expanded into occurrences in Unix seconds.
//
//   Recurrence r = ParseRecurrence({.timezone = "Europe/Berlin", .starts_at = "2026-01-05T02:00",
//                                   .duration_minutes = 60, .rrule = "FREQ=DAILY"});
//   Expansion next = r.Next(now, 2);   // the occurrence in progress first
//
// Local times ("YYYY-MM-DDTHH:MM") are wall-clock readings of the window's
// zone: a window at 02:00 every night stays at 02:00 local across
// daylight-saving changes. A wall time the clocks skip moves later by the
// length of the gap; one they repeat is taken on its first pass.
//
// Thread-safety: a Recurrence is immutable once ParseRecurrence returns and
// may be expanded from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "config/recurrence_rule.h"
#include "config/zones.h"
#include "valid/record.h"

namespace vn::config {

// The schedule part of a maintenance window as a caller passes it.
struct RecurrenceInput {
  std::string timezone;               // IANA zone name; required
  std::string starts_at;              // local start (one-off) or first possible start (recurring)
  std::string ends_at;                // local end; one-off windows only
  std::int64_t duration_minutes = 0;  // length of each occurrence; recurring windows only
  std::string rrule;                  // recurrence rule; empty after trimming means one-off
  std::vector<std::string> exdates;   // local starts of left-out occurrences; recurring only
};

// A field of RecurrenceInput that does not pass: the text is the field, ": "
// and the message ("ends_at: must be after starts_at").
class WindowFieldError : public base::Error {
 public:
  WindowFieldError(std::string field, std::string message);
  // The input field: "timezone", "rrule", "exdates[2]", ...
  const std::string& Field() const noexcept { return field_; }
  // The message without the field.
  const std::string& FieldMessage() const noexcept { return message_; }
  VN_ERROR_CLONE(WindowFieldError)

 private:
  std::string field_;
  std::string message_;
};

// Between and Next walked 500000 occurrences from the rule's start without
// finishing: "store: recurrence walked too far". The occurrences found so
// far are still answered beside it.
extern const base::Error errRecurrenceSpin;

// One occurrence; the end is exclusive.
struct Occurrence {
  std::int64_t start = 0;  // Unix seconds
  std::int64_t end = 0;    // Unix seconds

  friend bool operator==(const Occurrence&, const Occurrence&) = default;
  static const valid::Fields<Occurrence>& Describe();
};

// What an expansion found, and errRecurrenceSpin when it stopped early.
struct Expansion {
  std::vector<Occurrence> occurrences;  // in order of start
  std::optional<base::Error> error;     // errRecurrenceSpin or nothing
};

class Recurrence {
 public:
  // True when the schedule has a rule (a recurring window).
  bool Recurring() const { return rule_.has_value(); }

  // The occurrences that end after `from` and start before `to`, in order of
  // start; at most `limit` of them when `limit` is above 0. A recurring
  // window walks its rule from the start, at most 500000 occurrences.
  [[nodiscard]] Expansion Between(std::chrono::sys_seconds from, std::chrono::sys_seconds to, int limit) const;

  // The next `n` occurrences after `now`, the one in progress first.
  [[nodiscard]] Expansion Next(std::chrono::sys_seconds now, int n) const;

  const Zone& zone() const { return zone_; }
  WallTime start() const { return start_; }
  WallTime end() const { return end_; }  // one-off windows
  std::chrono::minutes duration() const { return duration_; }  // recurring windows

 private:
  friend Recurrence ParseRecurrence(const RecurrenceInput& in);
  explicit Recurrence(Zone zone) : zone_(zone) {}

  // True when an occurrence (not excluded, not past UNTIL) starts at `at`.
  bool startsAt(std::chrono::sys_seconds at) const;

  Zone zone_;
  WallTime start_{};
  WallTime end_{};
  std::chrono::minutes duration_{0};
  std::optional<RRule> rule_;
  std::optional<std::chrono::sys_seconds> until_;
  std::unordered_set<std::int64_t> exdates_;  // Unix seconds of resolved starts
};

// Parses and validates a window's schedule. Throws WindowFieldError for the
// first problem found, in field order.
Recurrence ParseRecurrence(const RecurrenceInput& in);

// The instant of local wall time `wall` in `zone`: the first pass of a
// repeated time; a skipped time read as the instant that shows it moved
// later by the length of the gap. Never fails.
std::chrono::sys_seconds resolveWall(WallTime wall, const Zone& zone);

// True when `at` read in `zone` shows exactly `wall`.
bool sameWall(std::chrono::sys_seconds at, WallTime wall, const Zone& zone);

}  // namespace vn::config
