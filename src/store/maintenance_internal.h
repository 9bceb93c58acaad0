// Store-internal pieces of maintenance windows shared by the window writes,
// the background passes and coverage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/recurrence.h"
#include "store/maintenance.h"
#include "store/rules_internal.h"

namespace vn::dialect {
class Executor;
}  // namespace vn::dialect

namespace vn::store {

// How far ahead the refill pass keeps a window's occurrences written.
inline constexpr std::int64_t kRefillAheadSeconds = 30 * 86400;

// A window with an occurrence running at some instant.
struct ActiveWindow {
  std::string id;
  bool all = false;  // project-wide
};

// The windows (live or archived) of the project with an occurrence row
// running at `t`: occ_start <= t < occ_end. Throws the read error.
std::vector<ActiveWindow> activeWindows(dialect::Executor& q, std::string_view project, std::int64_t t);

// The scope targets of the windows merged by kind; all three kinds present.
ScopeSets windowScopes(dialect::Executor& q, const std::vector<std::string>& ids);

// The names that can cover the rule: its own, the checks alerting through
// it, the sources it watches (its match's, then a silence trigger's). A
// missing rule gives only its name; an undecodable one gives its name and
// checks, and is handed to `bad` first. Throws the read error.
CoverageKeys ruleCoverageKeys(dialect::Executor& q, std::string_view project, std::string_view rule,
                              const BadRuleFn& bad);

// The stored schedule of a window, parsed. Throws config::WindowFieldError
// when it no longer parses.
config::Recurrence windowRecurrence(const MaintenanceWindow& w);

// Fills `active`, `current` and `next_occurrences` from the schedule.
// Throws when the schedule no longer parses or its walk gives up.
void withOccurrences(MaintenanceWindow& w, std::int64_t now);

// "mw_" and 16 lowercase hex characters.
std::string newWindowID();

}  // namespace vn::store
