// Incidents: the records read from and written to the incident tables of a
// tenant store (reports numbered as INC-n, their linked alerts, timeline
// events, entries and the grouping window), the errors of the incident
// operations of Store, and the text sanitiser every stored incident text
// passes through.
//
//   store::NewIncident in{.Project = "web", .Title = "DB <b>down</b>", .PublicUUID = store::NewPublicUUID()};
//   store::CreatedIncident inc = store.CreateIncident(in, now);      // inc.Number == 1
//   store.AttachIncidentAlerts(inc.ID, {"a1"}, false, account, "human", now);
//   store.ResolveIncident(inc.ID, {.Reason = "resolved"}, account, "human", now);
//
// Thread-safety: plain values; the operations are Store's (store/store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "valid/record.h"

namespace vn::store {

// "store: unknown incident": no incident (or report row) with that number or ID.
extern const base::Error ErrIncidentNotFound;
// "store: the incident's state does not allow that": a state change asked
// from a state it does not start from.
extern const base::Error ErrIncidentState;
// "store: unknown alert": an alert to attach does not exist.
extern const base::Error ErrUnknownAlert;

// An alert to attach is held by another incident and no move was asked:
// "store: alert <id> is on INC-<n>".
class AlertOnAnotherIncidentError : public base::Error {
 public:
  AlertOnAnotherIncidentError(std::string alert_id, std::int64_t number);
  const std::string& AlertID() const { return alert_id_; }
  std::int64_t Number() const { return number_; }
  VN_ERROR_CLONE(AlertOnAnotherIncidentError)

 private:
  std::string alert_id_;
  std::int64_t number_;
};

// The most related alerts one incident holds.
inline constexpr std::int64_t kMaxAlertsPerIncident = 500;
// The grouping window when the tenant stored none (minutes).
inline constexpr std::int64_t kDefaultGroupWindowMinutes = 30;

// "INC-" and the number in decimal.
std::string IncidentReference(std::int64_t number);

// A random version-4 UUID in canonical text form (public report names).
std::string NewPublicUUID();

// Whether `text` is written as NewPublicUUID writes: 8-4-4-4-12 lowercase
// hexadecimal digits. Public links are looked up only by such a text.
bool IsPublicUUID(std::string_view text);

// The no-element policy of stored incident texts: markup is dropped (with
// the content of script and style elements), character references in the
// remaining text are decoded once, and the result is HTML-escaped (& < > "
// '). Invalid UTF-8 is replaced by U+FFFD. Linear in the input.
std::string SanitizeIncidentText(std::string_view text);

// The plain text of a stored incident text (SanitizeIncidentText's output):
// the five references it writes are turned back into their characters, and
// nothing else changes. Each output escapes this once for its own reader (an
// HTML page, a JSON feed, a tracker's plain-text title); a text stored
// before sanitising still comes out as text, never as markup, that way.
std::string PlainIncidentText(std::string_view stored);

// The title of the incident a resolved alert's cause opens: the rule, " alert
// (opened ", the alert's first-seen time in RFC 3339 UTC and ")", cut to at
// most 200 bytes without splitting a UTF-8 character.
std::string AlertCauseTitle(std::string_view rule, std::int64_t first_seen);
// The Markdown of the entry that records a resolved alert's cause and fix.
std::string AlertCauseMarkdown(std::string_view rule, std::string_view cause, std::string_view fix);
// The HTML of an entry's Markdown, rendered within the renderer's bounds
// and passed through the allow-list sanitiser, so it is safe wherever
// entries are shown. Throws markdown::ErrMarkdownTooLarge past the HTML cap.
std::string RenderEntryMarkdown(std::string_view markdown);

// The incident fields of a report row, as answered.
struct Incident {
  std::int64_t Number = 0;
  std::string Reference;
  std::string State;  // "triage", "open", "resolved"
  std::string CloseReason;
  std::int64_t DuplicateOf = 0;
  std::string Severity;
  std::string Cause;
  std::string Fix;
  std::string Lead;
  bool OpenedByAI = false;
  std::int64_t StartedAt = 0;
  std::int64_t ResolvedAt = 0;
  std::string DraftCause;
  std::string DraftFix;
  bool GroupAlerts = true;
  std::int64_t GroupingUntil = 0;  // not stored: filled by readers (IncidentGroupingUntil)

  static const valid::Fields<Incident>& Describe();
};

// The report columns of an incident row, as answered.
struct IncidentReport {
  std::string ID;
  std::string Project;  // empty: team-wide
  std::string AlertID;  // the alert it was opened from
  std::string Title;
  std::string Description;
  std::string PublicUUID;
  bool PasswordProtected = false;
  std::string CreatedBy;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;

  static const valid::Fields<IncidentReport>& Describe();
};

// One incident as listed: its report, its incident fields and the sorted
// projects it touches (never absent, possibly empty).
struct IncidentListItem {
  IncidentReport Report;
  Incident Fields;
  std::vector<std::string> Projects;
};

struct NewIncident {
  std::string Project{};
  std::string AlertID{};
  std::string Title{};
  std::string Description{};
  std::string Severity{};
  std::string Lead{};
  std::string PublicUUID{};
  std::string CreatedBy{};
  bool OpenedByAI = false;
};

struct CreatedIncident {
  std::string ID;
  std::int64_t Number = 0;
};

// An absent field is left unchanged.
struct IncidentEdit {
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<std::string> Severity{};
  std::optional<std::string> Lead{};
  std::optional<std::string> Cause{};
  std::optional<std::string> Fix{};
  std::optional<bool> GroupAlerts{};
};

struct IncidentRef {
  std::string ID;
  std::string Project;
};

// How an incident is resolved.
struct Resolution {
  std::string Reason{};  // "resolved", "declined", "duplicate"
  std::string Cause{};   // empty: keep what is recorded
  std::string Fix{};     // empty: keep what is recorded
  std::int64_t DuplicateOf = 0;
};

// One related alert link as read back.
struct IncidentAlert {
  std::string AlertID;
  std::string Project;
  std::string Rule;
  std::string Message;
  std::int64_t OpenedAt = 0;
  std::optional<std::int64_t> ResolvedAt;
  std::string State;  // the alert's current state, "pruned" when its row is gone
  std::string AttachedBy;
  std::string ActorType;
  std::int64_t AttachedAt = 0;
  bool Grouped = false;

  static const valid::Fields<IncidentAlert>& Describe();
};

// The incident that holds an alert.
struct AlertIncident {
  std::int64_t Number = 0;
  std::string Reference;
  std::string Title;
  std::string State;

  static const valid::Fields<AlertIncident>& Describe();
};

struct IncidentSettings {
  std::int64_t GroupWindowMinutes = kDefaultGroupWindowMinutes;

  static const valid::Fields<IncidentSettings>& Describe();
};

// One entry of an incident with its timeline metadata.
struct IncidentEntry {
  std::string ID;
  std::string ReportID;
  std::string Title;
  std::string ContentMD;
  std::string ContentHTML;
  std::string EntryType;  // "update", "analysis", "resolution"
  std::string CreatedBy;
  std::int64_t CreatedAt = 0;
  std::string Stage;
  std::string Visibility;  // "internal", "public"
  std::string ActorType;
  std::int64_t OccurredAt = 0;  // its occurred_at, or created_at when that is 0
  std::string CauseProject;     // not answered

  static const valid::Fields<IncidentEntry>& Describe();
};

// What an entry write carries.
struct NewIncidentEntry {
  std::string Title{};
  std::string ContentMD{};
  std::string ContentHTML{};
  std::string EntryType{};
  std::string CreatedBy{};
  std::string Visibility{};
  std::string ActorType{};
  std::int64_t OccurredAt = 0;
  std::string CauseProject{};
  std::string Stage{};  // a status stage the entry sets; empty: none given (kept on update)
};

// One item of an incident's timeline.
struct TimelineItem {
  std::int64_t At = 0;
  std::string Kind;
  std::string Actor;
  std::string ActorType;
  std::string EntryID;
  std::string AlertID;
  base::JsonValue Data = base::JsonValue::Map();  // omitted when empty
};

}  // namespace vn::store
