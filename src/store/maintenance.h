// Maintenance windows as the store takes and answers them: the body of a
// create, edit or preview (MaintenanceInput), a window as answered
// (MaintenanceWindow), and the notice a window change sends to the project's
// endpoints. The operations are methods of Store (maintenance.cpp,
// maintenance_passes.cpp, maintenance_coverage.cpp, maintenance_notices.cpp).
//
//   MaintenanceInput in{.name = "db upgrade", .timezone = "Europe/Berlin",
//                       .starts_at = "2026-03-01T02:00", .ends_at = "2026-03-01T04:00"};
//   in.scope.project = true;
//   MaintenanceWindow w = store.CreateMaintenanceWindow("web", in, account_id, now);
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/recurrence.h"
#include "valid/record.h"

namespace vn::store {

// What a window that is not project-wide covers, by name.
struct MaintenanceScope {
  bool project = false;  // the whole project; then no names
  std::vector<std::string> checks;
  std::vector<std::string> sources;
  std::vector<std::string> rules;

  static const valid::Fields<MaintenanceScope>& Describe();
};

// The body of create, edit and preview.
struct MaintenanceInput {
  std::string name;
  std::string description;
  std::string timezone;
  std::string starts_at;  // local "YYYY-MM-DDTHH:MM"
  std::string ends_at;    // one-off windows
  std::int64_t duration_minutes = 0;  // recurring windows
  std::string rrule;
  std::vector<std::string> exdates;
  MaintenanceScope scope;
  bool status_page = false;
  std::vector<std::string> components;  // status page component IDs

  static const valid::Fields<MaintenanceInput>& Describe();
};

// A live window as answered, with its running and coming occurrences
// computed from the schedule at read time.
struct MaintenanceWindow {
  std::string id;
  std::string project;
  std::string name;
  std::string description;
  std::string timezone;
  std::string starts_at;
  std::string ends_at;
  std::int64_t duration_minutes = 0;
  std::string rrule;
  std::vector<std::string> exdates;
  MaintenanceScope scope;
  bool status_page = false;
  std::vector<std::string> components;
  std::string created_by;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool active = false;
  std::optional<config::Occurrence> current;
  std::vector<config::Occurrence> next_occurrences;

  static const valid::Fields<MaintenanceWindow>& Describe();
};

// The three kinds of scope target ("check", "source", "rule"), each always
// present, each a set of names.
using ScopeSets = std::map<std::string, std::set<std::string>, std::less<>>;

// The names that can put one rule, or one check run, in maintenance.
struct CoverageKeys {
  std::string rule;                  // may be empty
  std::vector<std::string> checks;
  std::vector<std::string> sources;

  // Covered when the rule is in the "rule" set, else any check in "check",
  // else any source in "source".
  bool coveredBy(const ScopeSets& sets) const;
};

// The members of `set` in ascending byte order; empty for none.
std::vector<std::string> sortedKeys(const std::set<std::string>* set);

// The notice events of window changes.
inline constexpr std::string_view kMaintenanceScheduled = "maintenance.scheduled";
inline constexpr std::string_view kMaintenanceChanged = "maintenance.changed";
inline constexpr std::string_view kMaintenanceCancelled = "maintenance.cancelled";

// The one-line text of a notice about `window` by `by` (an e-mail address
// or "API key") for `event`.
std::string MaintenanceNoticeText(std::string_view event, const MaintenanceWindow& window, std::string_view by);

// The JSON payload of a notice: the common outbound event keys, then the
// window's name, the actor, its start, end, zone and rule.
std::string maintenanceNoticePayload(std::string_view project, std::string_view event,
                                     const MaintenanceWindow& window, std::string_view by, std::int64_t now);

// Whether an endpoint's event filter admits a project notice (rule and
// maintenance notices): an empty filter admits all; otherwise an entry (the
// filter split at commas, blanks kept) equal to the event, or beginning
// with "alert.", admits it.
bool ruleNoticeAdmitted(std::string_view filter, std::string_view event);

}  // namespace vn::store
