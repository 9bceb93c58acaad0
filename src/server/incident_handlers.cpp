// The reading and editing half of the incident API: list, open, read and
// edit incidents, and the pieces every incident route shares.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authz/decision.h"
#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/control.h"
#include "control/public_reports.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/incident_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/alerts.h"
#include "store/incidents.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Page size when limit is absent, and the largest limit accepted.
constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 200;

// Body for opening an incident. project and alert_id are optional, but a limited caller must name
// a project, and its rights are judged on that project.
struct IncidentRequest {
  std::string title;
  std::string description;
  std::string severity;
  std::string lead;
  std::string project;
  std::string alert_id;

  static const valid::Fields<IncidentRequest>& Describe() {
    static const valid::Fields<IncidentRequest> f{
        {&IncidentRequest::title, "title", "required,bytelen=1-256,visible_text"},
        {&IncidentRequest::description, "description", "omitempty,bytelen=0-4096"},
        {&IncidentRequest::severity, "severity", "omitempty,oneof=sev1 sev2 sev3"},
        {&IncidentRequest::lead, "lead", "omitempty,max=64"},
        {&IncidentRequest::project, "project", "omitempty,max=200"},
        {&IncidentRequest::alert_id, "alert_id", "omitempty,max=64"},
    };
    return f;
  }
};

// Body for editing: an absent member leaves that field as stored, and a present one replaces it.
struct IncidentEditRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> severity;
  std::optional<std::string> lead;
  std::optional<std::string> cause;
  std::optional<std::string> fix;
  std::optional<bool> group_alerts;

  static const valid::Fields<IncidentEditRequest>& Describe() {
    static const valid::Fields<IncidentEditRequest> f{
        {&IncidentEditRequest::title, "title", "omitempty,bytelen=1-256,visible_text"},
        {&IncidentEditRequest::description, "description", "omitempty,bytelen=0-4096"},
        // An empty severity clears it, which the rules cannot say of a
        // present optional: the handler checks the others.
        {&IncidentEditRequest::severity, "severity"},
        {&IncidentEditRequest::lead, "lead", "omitempty,max=64"},
        {&IncidentEditRequest::cause, "cause", "omitempty,bytelen=0-2000"},
        {&IncidentEditRequest::fix, "fix", "omitempty,bytelen=0-2000"},
        {&IncidentEditRequest::group_alerts, "group_alerts"},
    };
    return f;
  }
};

// The first value of a query parameter; empty when absent.
std::string queryValue(const http::Request& r, std::string_view name) {
  return r.Query(name).value_or("");
}

// Both overloads turn a list into a JSON array in input order.
base::JsonValue jsonList(const std::vector<store::IncidentAlert>& alerts) {
  base::JsonValue out = base::JsonValue::Array();
  out.Reserve(alerts.size());
  for (const store::IncidentAlert& a : alerts) out.Push(valid::ToJSON(a));
  return out;
}

base::JsonValue jsonList(const std::vector<store::IncidentEntry>& entries) {
  base::JsonValue out = base::JsonValue::Array();
  out.Reserve(entries.size());
  for (const store::IncidentEntry& e : entries) out.Push(valid::ToJSON(e));
  return out;
}

}  // namespace

namespace internal {

// Resolves the path's number. Text that is not numeric, or a number below 1, answers 404 without a
// store read. A missing incident also answers 404, and any other error a storage failure. On
// nullopt the reply is written.
std::optional<store::IncidentRef> loadIncident(http::ResponseWriter& w, const http::Request& r, store::Store& st) {
  std::optional<std::int64_t> number = httpx::ParseDecimal(r.PathValue("number"));
  if (!number || *number < 1) {
    httpx::WriteError(w, 404, "unknown incident");
    return std::nullopt;
  }
  try {
    return st.IncidentByNumber(*number);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIncidentNotFound)) {
      httpx::WriteError(w, 404, "unknown incident");
    } else {
      refuseStorageFailure(w, "load incident", e);
    }
    return std::nullopt;
  }
}

// Used as the detail in audit and log lines. The path text is used as given, e.g. "INC-12".
std::string incidentDetail(const http::Request& r) { return "INC-" + std::string(r.PathValue("number")); }

// An unlimited reader reads every project.
bool readsProject(const http::Request& r, const std::string& project) {
  const control::ProjectAccess access = authz::incidentReadAccess(r);
  return !access.Limited || access.Sees(project);
}

// Takes the vector by value and returns it with the alerts in unseen projects removed; for an
// unlimited reader it comes back untouched.
std::vector<store::IncidentAlert> visibleAlerts(const http::Request& r, std::vector<store::IncidentAlert> alerts) {
  const control::ProjectAccess access = authz::incidentReadAccess(r);
  if (!access.Limited) return alerts;
  std::erase_if(alerts, [&](const store::IncidentAlert& a) { return !access.Sees(a.Project); });
  return alerts;
}

std::vector<store::IncidentEntry> visibleEntries(const http::Request& r, std::vector<store::IncidentEntry> entries) {
  const control::ProjectAccess access = authz::incidentReadAccess(r);
  if (!access.Limited) return entries;
  // Entries with no cause project stay for everyone; only entries tied to a project the reader
  // does not see are removed.
  std::erase_if(entries, [&](const store::IncidentEntry& e) {
    return !e.CauseProject.empty() && !access.Sees(e.CauseProject);
  });
  return entries;
}

store::ReportStatus reportStatus(store::Store& st, const store::IncidentReport& report) {
  // A report without a stored status gets a default-constructed ReportStatus.
  return st.ReportStatusOf(report.Project, report.ID).value_or(store::ReportStatus{});
}

// Builds an incident's JSON. It starts from the report, with the project or alert blanked where
// needed, adds the status fields when given, merges in the incident fields and lists the projects
// the reader sees.
base::JsonValue incidentView(const http::Request& r, store::Store& st, const store::IncidentListItem& inc,
                             std::int64_t now, bool with_grouping, const store::ReportStatus* status) {
  const control::ProjectAccess access = authz::incidentReadAccess(r);
  store::IncidentReport report = inc.Report;
  if (access.Limited) {
    // A hidden report project blanks both the project and the alert id. Otherwise the alert is
    // looked up, and its id is blanked if that alert's project is hidden.
    if (!report.Project.empty() && !access.Sees(report.Project)) {
      report.Project.clear();
      report.AlertID.clear();
    } else if (!report.AlertID.empty()) {
      std::optional<store::AlertSnapshot> alert = st.Alert(report.AlertID);
      if (alert && !access.Sees(alert->Project)) report.AlertID.clear();
    }
  }
  base::JsonValue view = valid::ToJSON(report);
  // List pages pass no status, so their views carry no status_page, components or stage.
  if (status != nullptr) {
    view.Add("status_page", base::JsonValue::Bool(status->StatusPage));
    base::JsonValue components = base::JsonValue::Array();
    components.Reserve(status->Components.size());
    for (const store::ReportComponent& c : status->Components) {
      components.Push(base::JsonValue::Object({{"component_id", base::JsonValue::String(c.ComponentID)},
                                               {"impact", base::JsonValue::String(c.Impact)}}));
    }
    view.Add("components", std::move(components));
    if (!status->Stage.empty()) view.Add("stage", base::JsonValue::String(status->Stage));
  }
  store::Incident fields = inc.Fields;
  // GroupingUntil is computed only when asked for; list views pass false and get 0.
  fields.GroupingUntil = with_grouping ? st.IncidentGroupingUntil(report.ID, now) : 0;
  base::JsonValue incident = valid::ToJSON(fields);
  // Every member of the incident JSON is added to the view after the report's keys.
  for (const base::JsonValue::Member& m : incident.Members()) view.Add(m.Key(), m.Value());
  base::JsonValue projects = base::JsonValue::Array();
  for (const std::string& p : inc.Projects) {
    if (!access.Limited || access.Sees(p)) projects.Push(base::JsonValue::String(p));
  }
  view.Add("projects", std::move(projects));
  return view;
}

base::JsonValue timelineJSON(const http::Request& r, const std::vector<store::TimelineItem>& items,
                             const std::map<std::string, std::string>& alert_projects) {
  const control::ProjectAccess access = authz::incidentReadAccess(r);
  base::JsonValue out = base::JsonValue::Array();
  for (const store::TimelineItem& it : items) {
    // For a limited reader, an item tied to an alert is kept only if the alert has an entry in
    // alert_projects and its project is seen.
    if (access.Limited && !it.AlertID.empty()) {
      auto found = alert_projects.find(it.AlertID);
      if (found == alert_projects.end() || !access.Sees(found->second)) continue;
    }
    base::JsonValue item = base::JsonValue::Object();
    item.Add("at", base::JsonValue::Int(it.At));
    item.Add("kind", base::JsonValue::String(it.Kind));
    if (!it.Actor.empty()) item.Add("actor", base::JsonValue::String(it.Actor));
    if (!it.ActorType.empty()) item.Add("actor_type", base::JsonValue::String(it.ActorType));
    if (!it.EntryID.empty()) item.Add("entry_id", base::JsonValue::String(it.EntryID));
    if (!it.AlertID.empty()) item.Add("alert_id", base::JsonValue::String(it.AlertID));
    if (it.Data.size() > 0) item.Add("data", it.Data);
    out.Push(std::move(item));
  }
  return out;
}

// Looks up the incidents for all alerts in one store call, then adds an "incident" key to each
// alert view that has one; the output keeps the input order.
std::vector<base::JsonValue> withIncidents(store::Store& st, const std::vector<store::AlertSnapshot>& alerts) {
  std::vector<std::string> ids;
  ids.reserve(alerts.size());
  for (const store::AlertSnapshot& a : alerts) ids.push_back(a.ID);
  const std::map<std::string, store::AlertIncident> held = st.IncidentsForAlerts(ids);
  std::vector<base::JsonValue> views;
  views.reserve(alerts.size());
  for (const store::AlertSnapshot& a : alerts) {
    base::JsonValue v = valid::ToJSON(a);
    if (auto it = held.find(a.ID); it != held.end()) v.Add("incident", valid::ToJSON(it->second));
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace internal

// Answers with the incident, its visible entries and its visible alerts, using the given HTTP
// status. An id that no longer reads answers 404.
void ServerInternal::writeIncident(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                                   const std::string& id, int status) {
  base::JsonValue body = base::JsonValue::Map();
  try {
    std::optional<store::IncidentListItem> inc = st.IncidentOf(id);
    if (!inc) return httpx::WriteError(w, 404, "unknown incident");
    const store::ReportStatus status = internal::reportStatus(st, inc->Report);
    body.Add("incident", internal::incidentView(r, st, *inc, base::UnixSeconds(now_()), true, &status));
    body.Add("entries", jsonList(internal::visibleEntries(r, st.IncidentEntries(id))));
    body.Add("alerts", jsonList(internal::visibleAlerts(r, st.IncidentAlerts(id))));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read incident", e);
  }
  httpx::WriteJSON(w, status, body);
}

// An empty lead passes without reading members. Otherwise the lead must be a key of the tenant's
// member map. On false the reply is written.
bool ServerInternal::leadIsMember(http::ResponseWriter& w, const http::Request& r, const std::string& lead) {
  if (lead.empty()) return true;
  std::map<std::string, std::string> members;
  try {
    members = tenantMembers(httpx::TenantIDFromContext(r));
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "read members for an incident lead", e);
    return false;
  }
  if (members.count(lead) != 0) return true;
  httpx::WriteInvalid(w, {{"lead", "member", "lead is the account id of a member of this team"}});
  return false;
}

void ServerInternal::handleListIncidents(http::ResponseWriter& w, http::Request& r) {
  const std::string needs_cause_text = queryValue(r, "needs_cause");
  // Only the literal "true" is accepted; needs_cause=false answers 400.
  if (!needs_cause_text.empty() && needs_cause_text != "true") {
    return httpx::WriteInvalid(w, {{"needs_cause", "bool", "needs_cause is true or omitted"}});
  }
  const std::string state = queryValue(r, "state");
  if (!state.empty() && state != "triage" && state != "open" && state != "resolved") {
    return httpx::WriteInvalid(w, {{"state", "oneof", "state is triage, open or resolved"}});
  }
  std::int64_t limit = kDefaultListLimit;
  if (const std::string text = queryValue(r, "limit"); !text.empty()) {
    std::optional<std::int64_t> v = httpx::ParseDecimal(text);
    // For example, limit=0 or limit=201 answers 400.
    if (!v || *v < 1 || *v > kMaxListLimit) return httpx::WriteInvalid(w, {{"limit", "range", "limit is 1-200"}});
    limit = *v;
  }
  std::int64_t before = 0;
  if (const std::string text = queryValue(r, "before"); !text.empty()) {
    std::optional<std::int64_t> v = httpx::ParseDecimal(text);
    // before is an incident-number cursor, and 0 means none.
    if (!v || *v < 1) return httpx::WriteInvalid(w, {{"before", "range", "before is an incident number"}});
    before = *v;
  }
  // The wrapper narrowed a limited caller's grants to those that read
  // incidents; their projects are the scope.
  std::optional<std::vector<std::string>> scope = authz::grantedProjects(r);
  store::Store& st = *httpx::StoreFromContext(r);
  base::JsonValue body = base::JsonValue::Map();
  base::JsonValue list = base::JsonValue::Array();
  try {
    // The page and the alerts its views look at: one snapshot, on a reader
    // beside the store's writes.
    dialect::ReadScope snapshot(st.DB());
    std::vector<store::IncidentListItem> items =
        st.ListIncidents(state, !needs_cause_text.empty(), before, limit + 1, scope);
    if (static_cast<std::int64_t>(items.size()) > limit) {
      items.resize(static_cast<std::size_t>(limit));
      body.Add("next", base::JsonValue::String(std::to_string(items.back().Fields.Number)));
    }
    list.Reserve(items.size());
    // List views pass now as 0 and skip grouping and status.
    for (const store::IncidentListItem& it : items) list.Push(internal::incidentView(r, st, it, 0, false, nullptr));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list incidents", e);
  }
  body.Add("incidents", std::move(list));
  httpx::WriteJSON(w, 200, body);
}

void ServerInternal::handleOpenIncident(http::ResponseWriter& w, http::Request& r) {
  IncidentRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  if (access.Limited) {
    // Judged on the grant of the project the body names, as if the caller
    // held that grant's role team-wide.
    std::optional<control::Role> role = access.RoleOn(httpx::RoleFromContext(r), body.project);
    // An empty project, or one where no grant gives the caller a role, answers 404. The route's
    // decision is then taken with that role and unrestricted access.
    if (body.project.empty() || !role) return httpx::WriteError(w, 404, "unknown project");
    authz::Decision d =
        authz::Decide(r.Pattern(), httpx::TenantRolesFromContext(r), *role, control::ProjectAccess{}, {});
    if (!d.Allowed()) return httpx::WriteError(w, d.Status, d.Message);
  }
  store::Store& st = *httpx::StoreFromContext(r);
  try {
    // Project and alert existence are checked before the lead and before anything is created.
    if (!body.project.empty() && !st.ProjectExists(body.project)) {
      return httpx::WriteInvalid(w, {{"project", "exists", "unknown project"}});
    }
    if (!body.alert_id.empty()) {
      std::optional<store::AlertSnapshot> alert = st.Alert(body.alert_id);
      // An alert outside the caller's view reads the same as a missing one.
      if (!alert || !authz::callerSees(r, alert->Project)) {
        return httpx::WriteInvalid(w, {{"alert_id", "exists", "unknown alert"}});
      }
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "open incident", e);
  }
  if (!leadIsMember(w, r, body.lead)) return;
  const std::string account = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  store::NewIncident in;
  in.Project = body.project;
  in.AlertID = body.alert_id;
  in.Title = body.title;
  in.Description = body.description;
  in.Severity = body.severity;
  in.Lead = body.lead;
  // Each incident gets a fresh public uuid; sharing it is a separate publish step.
  in.PublicUUID = store::NewPublicUUID();
  in.CreatedBy = account;
  store::CreatedIncident created;
  try {
    created = st.CreateIncident(in, now);
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "open incident", e);
  }
  if (!body.alert_id.empty()) {
    try {
      // The attach runs without move, so an alert already held elsewhere yields the 409 below, and
      // the new incident stays.
      st.AttachIncidentAlerts(created.ID, {body.alert_id}, false, account, "human", now);
    } catch (const base::Error& e) {
      if (const auto* held = e.As<store::AlertOnAnotherIncidentError>()) {
        // The incident stays: opening is not atomic, and the answer says
        // which number it got.
        httpx::WriteJSON(w, 409,
                         base::JsonValue::Object(
                             {{"error", base::JsonValue::String("incident opened, but the alert is on " +
                                                                store::IncidentReference(held->Number()))},
                              {"number", base::JsonValue::Int(created.Number)},
                              {"alert_id", base::JsonValue::String(body.alert_id)},
                              {"incident", base::JsonValue::Int(held->Number())}}));
        return;
      }
      return internal::refuseStorageFailure(w, "attach the alert of a new incident", e);
    }
  }
  try {
    // A failure to record the opened event is only logged.
    st.RecordIncidentEvent(created.ID, "opened", account, "human", now, nullptr);
  } catch (const base::Error& e) {
    base::Log("incident {}: record opened: {}", store::IncidentReference(created.Number), e.what());
  }
  audit(httpx::TenantIDFromContext(r), account, "incident.open", store::IncidentReference(created.Number));
  // The new incident is read back and answered with 201.
  writeIncident(w, r, st, created.ID, 201);
}

void ServerInternal::handleGetIncident(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  base::JsonValue body = base::JsonValue::Map();
  try {
    std::optional<store::IncidentListItem> inc = st.IncidentOf(ref->ID);
    if (!inc) return httpx::WriteError(w, 404, "unknown incident");
    std::vector<store::IncidentEntry> entries = internal::visibleEntries(r, st.IncidentEntries(ref->ID));
    const store::ReportStatus status = internal::reportStatus(st, inc->Report);
    body.Add("incident", internal::incidentView(r, st, *inc, base::UnixSeconds(now_()), true, &status));
    body.Add("alerts", jsonList(internal::visibleAlerts(r, st.IncidentAlerts(ref->ID))));
    // The timeline is built from the already-filtered entries and each alert's project, so a
    // limited reader sees no events of hidden entries or alerts.
    body.Add("timeline", internal::timelineJSON(r, st.IncidentTimeline(ref->ID, entries),
                                                st.IncidentAlertProjects(ref->ID)));
    body.Add("entries", jsonList(entries));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read incident", e);
  }
  try {
    // The incident is read again for its public uuid. share_link is true only when the control
    // plane maps that uuid to this tenant.
    std::optional<store::IncidentListItem> inc = st.IncidentOf(ref->ID);
    body.Add("share_link", base::JsonValue::Bool(
                               inc && control::TenantForPublicReport(control_, inc->Report.PublicUUID) ==
                                          httpx::TenantIDFromContext(r)));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read incident: public link", e);
  }
  base::JsonValue links, jobs;
  // incidentIssueState fills links and jobs, and no error from it is caught here.
  internal::incidentIssueState(st, ref->ID, links, jobs);
  body.Add("links", std::move(links));
  body.Add("issue_jobs", std::move(jobs));
  httpx::WriteJSON(w, 200, body);
}

void ServerInternal::handleEditIncident(http::ResponseWriter& w, http::Request& r) {
  IncidentEditRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // omitempty lets an empty title through the rules, so emptiness is checked here.
  if (body.title && body.title->empty()) {
    return httpx::WriteInvalid(w, {{"title", "bytelen", "title must be between 1 and 256 bytes"}});
  }
  // An empty severity is accepted as a clear; any other value must be sev1, sev2 or sev3.
  if (body.severity && !body.severity->empty() && *body.severity != "sev1" && *body.severity != "sev2" &&
      *body.severity != "sev3") {
    return httpx::WriteInvalid(w, {{"severity", "oneof", "severity must be one of: sev1 sev2 sev3"}});
  }
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  // The lead is checked only when sent, and an empty lead passes leadIsMember.
  if (body.lead && !leadIsMember(w, r, *body.lead)) return;
  std::optional<store::IncidentListItem> before;
  try {
    // The stored incident before the edit is kept to build the change record.
    before = st.IncidentOf(ref->ID);
    if (!before) return internal::refuseStorageFailure(w, "edit incident", store::ErrIncidentNotFound);
    store::IncidentEdit edit;
    edit.Title = body.title;
    edit.Description = body.description;
    edit.Severity = body.severity;
    edit.Lead = body.lead;
    edit.Cause = body.cause;
    edit.Fix = body.fix;
    edit.GroupAlerts = body.group_alerts;
    st.EditIncident(ref->ID, base::UnixSeconds(now_()), edit);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "edit incident", e);
  }
  // The record compares what was asked with what was stored; texts are
  // compared as they will be stored.
  base::JsonValue changed = base::JsonValue::Map();
  // fromTo records from/to pairs for short fields, while flag only marks long texts as changed.
  // Both compare against the stored values.
  auto fromTo = [&](std::string_view key, const std::optional<std::string>& asked, const std::string& was) {
    if (asked && *asked != was) {
      changed.Add(key, base::JsonValue::Map({{"from", base::JsonValue::String(was)},
                                             {"to", base::JsonValue::String(*asked)}}));
    }
  };
  auto flag = [&](std::string_view key, const std::optional<std::string>& asked, const std::string& was) {
    if (asked && store::SanitizeIncidentText(*asked) != was) changed.Add(key, base::JsonValue::Bool(true));
  };
  std::optional<std::string> title;
  // The title is sanitized before comparing, so a title that differs only in what sanitizing
  // removes is not recorded as changed.
  if (body.title) title = store::SanitizeIncidentText(*body.title);
  fromTo("title", title, before->Report.Title);
  flag("description", body.description, before->Report.Description);
  fromTo("severity", body.severity, before->Fields.Severity);
  fromTo("lead", body.lead, before->Fields.Lead);
  flag("cause", body.cause, before->Fields.Cause);
  flag("fix", body.fix, before->Fields.Fix);
  // group_alerts is recorded with both values when it differs from the stored flag.
  if (body.group_alerts && *body.group_alerts != before->Fields.GroupAlerts) {
    changed.Add("group_alerts", base::JsonValue::Map({{"from", base::JsonValue::Bool(before->Fields.GroupAlerts)},
                                                      {"to", base::JsonValue::Bool(*body.group_alerts)}}));
  }
  const std::string account = httpx::AccountIDFromContext(r);
  // An edit that changed nothing records no event, but the pages are still refreshed and the edit
  // audited.
  if (changed.size() > 0) {
    try {
      st.RecordIncidentEvent(ref->ID, "edited", account, "human", base::UnixSeconds(now_()), &changed);
    } catch (const base::Error& e) {
      base::Log("{}: record edited: {}", internal::incidentDetail(r), e.what());
    }
  }
  // A published incident's title shows on the tenant's pages.
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), account, "incident.edit", internal::incidentDetail(r));
  writeIncident(w, r, st, ref->ID, 200);
}

}  // namespace vn::server
