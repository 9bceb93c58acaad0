// Status pages of a tenant: pages, their components, what each component is
// bound to, and the phases (spans in one state) a component shows. The
// operations are Store's (status_pages.cpp, status_phases.cpp,
// status_eval.cpp, status_maintenance.cpp, status_reports.cpp); this header
// holds their values and errors.
//
//   StatusPage p{.Slug = "acme", .Title = "Acme", .Visibility = "public", .Timezone = "UTC"};
//   p = store.CreateStatusPage(p, now);
//   store.CreateStatusComponent(p.ID, StatusComponent{.Name = "API", .Position = -1, .Bindings = {...}}, now);
//   store.EvaluateStatus(now);   // opens and closes the automatic phases
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::store {

// "store: unknown status page": no page with that id or slug.
extern const base::Error ErrStatusPageNotFound;
// "store: unknown status component": no such component on the page (or in
// the tenant, where a report or window names one).
extern const base::Error ErrStatusComponentNotFound;
// "store: status page slug already in use".
extern const base::Error ErrStatusSlugInUse;
// "store: unknown status phase": no such phase on the component.
extern const base::Error ErrStatusPhaseNotFound;
// A report names a component that does not exist (the same error).
inline const base::Error& ErrUnknownComponent = ErrStatusComponentNotFound;

// The most components a page holds, and pages a tenant holds.
inline constexpr std::int64_t kMaxComponentsPerStatusPage = 100;
inline constexpr std::int64_t kMaxStatusPages = 20;
// Most picks per maintenance window, and components per report.
inline constexpr std::int64_t MaxComponentsPerWindow = 50;
inline constexpr std::int64_t MaxComponentsPerReport = 50;
// Horizon of a page's upcoming maintenance list.
inline constexpr std::int64_t UpcomingMaintenanceWindow = 7 * 86400;

// States from best to worst: "operational" 0, "maintenance" 1, "degraded" 2,
// "partial" 3, "major" 4; any other string ranks 0.
int StateRank(std::string_view state);
// True when `a` ranks strictly above `b`.
bool WorseState(std::string_view a, std::string_view b);

struct StatusBinding {
  std::string Project;
  std::string Kind;  // "rule" or "check"
  std::string Target;
  std::string Impact;  // "degraded", "partial" or "major"
  bool Missing = false;  // set by callers on answers, never stored
};

struct StatusComponent {
  std::string ID;
  std::string Group;
  std::string Name;
  std::string Description;
  std::int64_t Position = -1;  // negative on create: after the last; on update: keep
  bool ShowLatency = false;
  std::string State = "operational";  // derived on read
  std::vector<StatusBinding> Bindings;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

struct StatusPage {
  std::string ID;
  std::string Slug;
  std::string Title;
  std::string Description;
  std::string Visibility;  // "public" or "private"
  std::string Timezone;
  bool AckGate = false;
  std::int64_t AckFallbackMinutes = 0;
  std::string Accent;
  std::string SupportURL;
  bool HasLogo = false;  // derived on read
  std::string CreatedBy;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::vector<StatusComponent> Components;  // display order
};

struct StatusPhase {
  std::string ID;
  std::string State;
  std::int64_t StartedAt = 0;
  std::optional<std::int64_t> EndedAt;  // absent while open
  std::string Origin;  // "manual", "rule", "maintenance" or "report"
  std::string OriginRef;
  bool Hidden = false;
  std::string CreatedBy;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// An edit of a phase. A field left absent keeps the stored value, so hiding
// a closed phase never reopens it or moves its start; EndedAt holding an
// explicit nullopt reopens the phase.
struct StatusPhaseEdit {
  std::string ID{};
  std::optional<std::string> State{};
  std::optional<std::int64_t> StartedAt{};
  std::optional<std::optional<std::int64_t>> EndedAt{};
  std::optional<bool> Hidden{};
};

// One planned change of the phase table: an insert of `phase` on
// `component_id`, or a close of `close_id` at `close_at`.
struct PhaseWrite {
  bool insert = false;
  StatusPhase phase;
  std::string component_id;
  std::string close_id;
  std::int64_t close_at = 0;
};

// A span [Start, End) in Unix seconds.
struct Span {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// One occurrence of a flagged window on a page.
struct PageMaintenance {
  std::string WindowID;
  std::string Name;
  std::string Description;
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::vector<std::string> Components;  // the window's picks on this page
};

struct ReportComponent {
  std::string ComponentID;
  std::string Impact;
  friend bool operator==(const ReportComponent&, const ReportComponent&) = default;
};

// A report's publication on status pages.
struct ReportStatus {
  bool StatusPage = false;
  std::vector<ReportComponent> Components;  // by component id
  std::string Stage;  // "" when no entry set one
  std::int64_t ResolvedAt = 0;
};

}  // namespace vn::store
