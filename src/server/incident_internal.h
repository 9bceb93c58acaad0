// What the incident routes share: resolving the {number} path value, the
// audit detail, and the narrowing of what a project-limited reader sees.
//
//   std::optional<store::IncidentRef> inc = internal::loadIncident(w, r, st);
//   if (!inc) return;                         // 404 "unknown incident" or 500 answered
//   audit(..., "incident.accept", internal::incidentDetail(r));
//
// Thread-safety: pure functions of the request and the store they read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/incidents.h"
#include "store/status_pages.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::valid {
template <class T>
class Fields;
}  // namespace vn::valid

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
// limited reader, the status-page keys when `status` is given, the incident
// keys, the visible projects); `grouping_until` is left out when
// `with_grouping` is false. Throws the store's error.
base::JsonValue incidentView(const http::Request& r, store::Store& st, const store::IncidentListItem& inc,
                             std::int64_t now, bool with_grouping, const store::ReportStatus* status);

// The report's publication on status pages; an empty one (off, no
// components) when the report is gone meanwhile. Throws the store's error.
store::ReportStatus reportStatus(store::Store& st, const store::IncidentReport& report);

// One component an incident or report names, as a request carries it.
struct ReportComponentRequest {
  std::string component_id;
  std::string impact;

  static const valid::Fields<ReportComponentRequest>& Describe();
};

// The named components in request order, each existing, named once and
// allowed to the caller (a component bound to a project that `accepts`
// passes; one without bindings only for a caller not limited to projects);
// nullopt after answering the first refusal at "components[i].component_id"
// (400) or a storage failure (500).
std::optional<std::vector<store::ReportComponent>> reportComponents(
    http::ResponseWriter& w, const http::Request& r, store::Store& st,
    const std::vector<ReportComponentRequest>& requested, const std::function<bool(std::string_view)>& accepts);

// What follows the write of an entry: a resolution (or the stage
// "resolved") resolves the incident if it is not yet; a given stage is
// recorded on the entry, which brings the status phases in line, and
// without one the phases are brought in line all the same. Throws the
// store's error.
void afterEntryWrite(store::Store& st, const std::string& project, const std::string& report_id,
                     const std::string& entry_id, const std::optional<std::string>& stage,
                     const std::string& entry_type, const std::string& by, std::int64_t now);

// The timeline items a reader sees, as JSON: for a limited reader, items
// naming an alert stay only when the alert's project (live, else as
// attached) is visible.
base::JsonValue timelineJSON(const http::Request& r, const std::vector<store::TimelineItem>& items,
                             const std::map<std::string, std::string>& alert_projects);

// The entries a reader sees: a limited reader loses those whose cause
// project it does not see.
std::vector<store::IncidentEntry> visibleEntries(const http::Request& r, std::vector<store::IncidentEntry> entries);

}  // namespace vn::server::internal
