// Alert records as every reader sees them: AlertSnapshot (one alert, in
// memory and as JSON) and RecentAlert (a snapshot with its resolution time).
// The reads themselves are operations of Store (Alert, OpenAndRecentAlerts);
// the shared row reader for the store's other alert queries is in
// store/alerts_internal.h.
//
//   std::optional<AlertSnapshot> a = store.Alert(id);
//   if (a && a->State == kAlertFiring) reply(valid::ToJSON(*a));
//
// An alert is born "firing"; "firing" becomes "acked" only by an
// acknowledgement; "firing" and "acked" become "resolved", which is final.
// Every move to "acked" or "resolved" also empties the paged accounts.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "valid/record.h"

namespace vn::store {

// The three values of an alert's state.
inline constexpr char kAlertFiring[] = "firing";
inline constexpr char kAlertAcked[] = "acked";
inline constexpr char kAlertResolved[] = "resolved";

// One source that reported into an alert.
struct AlertReporter {
  std::string Source;
  std::int64_t Count = 0;      // events of this source folded into the alert
  std::int64_t FirstSeen = 0;  // Unix seconds
  std::int64_t LastSeen = 0;   // Unix seconds

  static const valid::Fields<AlertReporter>& Describe();
  bool operator==(const AlertReporter&) const = default;
};

// An alert as read and answered. The readers fill the fields down to
// Source; the last four are filled by the decorators that add reporters and
// activity, and stay empty (RecentCounts absent, so it encodes as null)
// otherwise.
struct AlertSnapshot {
  std::string ID;       // 32 lowercase hex characters
  std::string Project;
  std::string Rule;     // the opening rule's name ("secret-warning" names no stored rule)
  std::string State;    // kAlertFiring, kAlertAcked or kAlertResolved
  std::int64_t Level = 0;            // highest event level seen
  std::int64_t Count = 0;            // events folded in; 1 at opening
  std::int64_t EscalationLevel = 0;  // re-notifications sent, or ladder level last notified
  bool Investigate = false;
  std::string Template;      // message template of the opening event; empty when not opened by one
  std::string LastMessage;
  std::int64_t FirstSeen = 0;   // Unix seconds
  std::int64_t LastSeen = 0;    // Unix seconds
  std::int64_t UpdatedSeq = 0;  // change number of the alert's latest change
  std::map<std::string, std::string> Identifiers;  // identifier key -> the opening event's value
  std::vector<std::string> PageAccounts;           // accounts paged by the last ladder notification
  std::string Kind = "event";  // where it came from: "event", "source_health", "secret_warning", ...
  std::string Source;          // the origin's source; empty for "event"
  std::vector<AlertReporter> ReportedBy;
  std::optional<std::vector<std::int64_t>> RecentCounts;
  std::int64_t LastNotifiedAt = 0;    // Unix seconds
  std::int64_t NextEscalationAt = 0;  // Unix seconds; 0: none

  static const valid::Fields<AlertSnapshot>& Describe();
  bool operator==(const AlertSnapshot&) const = default;
};

// A snapshot plus when it was resolved (0: not resolved). No JSON form.
struct RecentAlert {
  AlertSnapshot Alert;
  std::int64_t ResolvedAt = 0;
};

}  // namespace vn::store
