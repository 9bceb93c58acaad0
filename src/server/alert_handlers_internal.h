// What the pull feed and the alert transition routes share: the decorations
// of alert snapshots and the alert views they answer.
//
//   std::vector<store::AlertSnapshot> alerts = page.Alerts;
//   internal::decorateAlerts(st, alerts, now);                      // reporters, then activity
//   std::vector<base::JsonValue> views = internal::withIncidents(st, alerts);
//
// Thread-safety: as the store they read; the lists are the caller's.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "store/alerts.h"

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server::internal {

// Fills the reporters, then the activity (recent counts, last and next
// notification, at `now`, Unix seconds) of every snapshot in place. Throws
// the first read error; the list is then partly filled.
void decorateAlerts(store::Store& st, std::vector<store::AlertSnapshot>& alerts, std::int64_t now);

// One alert view per snapshot, in order: the snapshot's JSON followed by
// "incident" when an incident holds the alert. Throws the incident look-up
// error.
std::vector<base::JsonValue> withIncidents(store::Store& st, const std::vector<store::AlertSnapshot>& alerts);

}  // namespace vn::server::internal
