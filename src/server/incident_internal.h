// What the incident routes share: resolving the {number} path value, the
// audit detail, and the narrowing of what a project-limited reader sees.
//
//   std::optional<store::IncidentRef> inc = internal::loadIncident(w, r, st);
//   if (!inc) return;                         // 404 "unknown incident" or 500 answered
//   audit(..., "incident.accept", internal::incidentDetail(r));
//
// Thread-safety: pure functions of the request and the store they read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/incidents.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server::internal {

// The incident the {number} path value names; nullopt after answering 404
// "unknown incident" (not a number above 0, or no such incident) or 500.
std::optional<store::IncidentRef> loadIncident(http::ResponseWriter& w, const http::Request& r, store::Store& st);

// "INC-" and the {number} path text exactly as the request wrote it.
std::string incidentDetail(const http::Request& r);

// Whether the caller reads `project` with its grants narrowed to those that
// read incidents (every project for an unrestricted caller).
bool readsProject(const http::Request& r, const std::string& project);

// The attached alerts the caller may see.
std::vector<store::IncidentAlert> visibleAlerts(const http::Request& r, std::vector<store::IncidentAlert> alerts);

// The incident view object of one incident (report keys blanked for a
// limited reader, the status-page keys, the incident keys, the visible
// projects); `grouping_until` is left out when `with_grouping` is false.
base::JsonValue incidentView(const http::Request& r, store::Store& st, const store::IncidentListItem& inc,
                             std::int64_t now, bool with_grouping);

// The timeline items a reader sees, as JSON: for a limited reader, items
// naming an alert stay only when the alert's project (live, else as
// attached) is visible.
base::JsonValue timelineJSON(const http::Request& r, const std::vector<store::TimelineItem>& items,
                             const std::map<std::string, std::string>& alert_projects);

// The entries a reader sees: a limited reader loses those whose cause
// project it does not see.
std::vector<store::IncidentEntry> visibleEntries(const http::Request& r, std::vector<store::IncidentEntry> entries);

}  // namespace vn::server::internal
