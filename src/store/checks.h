// The checks of a project as the store keeps and answers them: a check as
// read back (CheckInfo, with its owned rule's threshold, its env names and
// its newest script version), why the system does not run it now
// (CheckPause), what a check write may create beside it (FleetSource), and
// what single placement reads (PlacementCandidate, ProjectCheck). The reads
// and writes are operations of Store (ListChecks, GetCheck, CreateCheckWith,
// UpdateCheckWith, DeleteCheck, ChecksNaming ...).
//
//   std::optional<CheckInfo> c = store.GetCheck("web", "home");
//   base::JsonValue out = CheckInfoJSON(*c);   // the check's keys, then the extras
//
//   try { store.CreateCheckWith("web", {}, now, check); }
//   catch (const base::Error& e) {
//     if (e.Is(ErrCheckExists)) ...                   // 409
//     else if (const auto* ref = e.As<RefError>()) ... // unknown source, env carry-over
//     else if (const auto* q = e.As<QuotaError>()) ... // plan limits, slot budget
//   }
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/check.h"
#include "config/rule.h"
#include "valid/record.h"

namespace vn::store {

// "store: check already exists": a create whose (project, name) is taken.
extern const base::Error ErrCheckExists;

// Why the system does not run a check now; every key is always written.
struct CheckPause {
  std::string reason;           // "local_only", "browser_minutes_exhausted"
  std::string message;          // a sentence for people
  std::int64_t resumes_at = 0;  // Unix seconds; 0: not by itself

  static const valid::Fields<CheckPause>& Describe();
};

// A stored check as read back. `env` is never filled: the values stay
// sealed and only their names are answered (EnvKeys).
struct CheckInfo : config::Check {
  std::string AlertRule;              // the owned rule's name; empty: none
  std::int64_t CreatedAt = 0;         // Unix seconds
  std::int64_t UpdatedAt = 0;         // Unix seconds
  std::vector<std::string> EnvKeys;   // the env's names, sorted
  std::int64_t ScriptVersion = 0;     // newest stored browser script version; 0: none
  std::optional<CheckPause> Paused;   // never stored; filled by the answering side
};

// The JSON of a CheckInfo: the check's own keys, then alert_rule (omitted
// when empty), created_at, updated_at, env_keys (omitted when empty),
// script_version (omitted when 0) and paused (omitted when absent).
base::JsonValue CheckInfoJSON(const CheckInfo& info);

// A source of a hosted fleet region that a check write creates beside the
// check, with the quiet rule that goes with it (an empty name: none).
struct FleetSource {
  std::string Name;
  config::Rule QuietRule;
};

// A source named by project and name.
struct SourceRef {
  std::string Project;
  std::string Name;
  bool operator==(const SourceRef&) const = default;
};

// What an update or delete of a check found.
struct CheckChange {
  bool Found = false;        // false: no check of that name (nothing changed)
  std::string DetachedRule;  // the rule the write left behind as an ordinary rule; empty: none
};

// One agent source of a project as single placement sees it.
struct PlacementCandidate {
  std::string Name;
  bool SinglePlacement = false;     // the project marks it for single-placement checks
  std::vector<std::string> Addons;  // the kinds it last reported; empty until it reports some
  std::int64_t LastSeen = 0;        // Unix seconds of its latest data; 0: never
  bool operator==(const PlacementCandidate&) const = default;
};

// A check of a single-placement kind and its project.
struct ProjectCheck {
  std::string Project;
  CheckInfo Check;
};

// A sorted copy of `names` joined with ", ".
std::string joinNames(std::vector<std::string> names);

}  // namespace vn::store
