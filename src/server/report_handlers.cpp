// The reports API: a project's reports (each at once a numbered incident,
// shared on the public page from creation), their entries, and the
// rotation of a report's public link. The registry of shared reports lives
// in the control database and the report in the tenant store; the order of
// steps below decides what a failure in between leaves behind.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/public_reports.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/incident_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/status_view.h"
#include "server/store_replies.h"
#include "store/alerts.h"
#include "store/incidents.h"
#include "store/reports.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Body of a create-report request. view_password is optional, but when given it must be 8 to 72
// bytes, and 72 is as many bytes as bcrypt hashes.
struct ReportRequest {
  std::string title;
  std::string description;
  std::string alert_id;
  std::string view_password;
  bool status_page = false;
  std::vector<internal::ReportComponentRequest> components;

  // The rule table is built once, on first call, and shared by reference for every later decode.
  static const valid::Fields<ReportRequest>& Describe() {
    static const valid::Fields<ReportRequest> f{
        {&ReportRequest::title, "title", "required,bytelen=0-256,visible_text"},
        {&ReportRequest::description, "description", "omitempty,bytelen=0-4096"},
        {&ReportRequest::alert_id, "alert_id", "omitempty,bytelen=0-64"},
        {&ReportRequest::view_password, "view_password", "omitempty,bytelen=8-72"},
        {&ReportRequest::status_page, "status_page"},
        {&ReportRequest::components, "components", "max=50,dive"},
    };
    return f;
  }
};

// Optional members tell an absent key apart from one that was sent. view_password allows 0 to 72
// here, so an empty string is accepted as a request to clear the password; handleUpdateReport
// enforces the 8-byte minimum itself for a non-empty value.
struct ReportUpdateRequest {
  std::string title;
  std::string description;
  std::optional<std::string> view_password;
  std::optional<bool> status_page;
  // When absent, components are left alone unless status_page is sent (see handleUpdateReport).
  std::optional<std::vector<internal::ReportComponentRequest>> components;

  static const valid::Fields<ReportUpdateRequest>& Describe() {
    static const valid::Fields<ReportUpdateRequest> f{
        {&ReportUpdateRequest::title, "title", "required,bytelen=0-256,visible_text"},
        {&ReportUpdateRequest::description, "description", "omitempty,bytelen=0-4096"},
        {&ReportUpdateRequest::view_password, "view_password", "omitempty,bytelen=0-72"},
        {&ReportUpdateRequest::status_page, "status_page"},
        {&ReportUpdateRequest::components, "components", "omitempty,max=50,dive"},
    };
    return f;
  }
};

// Entry body shared by the add and update handlers; an empty entry_type becomes "update" there,
// and an absent stage becomes "".
struct EntryRequest {
  std::string title;
  std::string content_md;
  std::string entry_type;
  std::optional<std::string> stage;

  static const valid::Fields<EntryRequest>& Describe() {
    static const valid::Fields<EntryRequest> f{
        {&EntryRequest::title, "title", "omitempty,bytelen=0-256,visible_text"},
        {&EntryRequest::content_md, "content_md", "required,bytelen=0-65536"},
        {&EntryRequest::entry_type, "entry_type", "omitempty,oneof=update analysis resolution"},
        {&EntryRequest::stage, "stage", "omitempty,oneof=investigating identified monitoring resolved"},
    };
    return f;
  }
};

// Conflict messages used when a report cannot go on the status page yet.
constexpr char kNoPublicEntry[] = "write a public update first: only public entries leave the team";
constexpr char kTriage[] = "accept the incident first: a suggested incident is not published";

// Serialises each entry in the order given; an empty input yields [].
base::JsonValue entriesJSON(const std::vector<store::IncidentEntry>& entries) {
  base::JsonValue out = base::JsonValue::Array();
  for (const store::IncidentEntry& e : entries) out.Push(valid::ToJSON(e));
  return out;
}

base::JsonValue alertsJSON(const std::vector<store::IncidentAlert>& alerts) {
  base::JsonValue out = base::JsonValue::Array();
  for (const store::IncidentAlert& a : alerts) out.Push(valid::ToJSON(a));
  return out;
}

// The rendered, sanitised HTML of `markdown`; nullopt after answering the
// field error of HTML over 1 MiB.
std::optional<std::string> renderEntryField(http::ResponseWriter& w, const std::string& field,
                                            const std::string& markdown) {
  // Any base::Error thrown while rendering is answered as the rendered-size field error.
  try {
    return store::RenderEntryMarkdown(markdown);
  } catch (const base::Error&) {
    httpx::WriteInvalid(w, {{field, "rendered_size", field + " renders to more than 1 MiB of HTML"}});
    return std::nullopt;
  }
}

// A present, non-empty view password as its bcrypt hash; "" for an empty
// one. Throws the hashing error.
std::string passwordHash(const std::string& password) {
  // Hashing errors propagate, so each caller calls this inside its try block.
  return password.empty() ? std::string() : control::HashPassword(password);
}

}  // namespace

namespace internal {

const valid::Fields<ReportComponentRequest>& ReportComponentRequest::Describe() {
  static const valid::Fields<ReportComponentRequest> f{
      {&ReportComponentRequest::component_id, "component_id", "required,max=64"},
      {&ReportComponentRequest::impact, "impact", "required,oneof=degraded partial major"},
  };
  return f;
}

// Checks the requested components in order and stops at the first bad one, after writing its field
// error; a nullopt result means a reply is already written and the caller must simply return.
// Checks run in the order exists, unique, then project, so a repeated unknown id is reported as
// unknown. The field path names the index, for example "components[2].component_id". An empty
// request yields an empty vector, not nullopt.
std::optional<std::vector<store::ReportComponent>> reportComponents(
    http::ResponseWriter& w, const http::Request& r, store::Store& st,
    const std::vector<ReportComponentRequest>& requested, const std::function<bool(std::string_view)>& accepts) {
  std::vector<store::ReportComponent> out;
  out.reserve(requested.size());
  std::set<std::string> seen;
  try {
    for (std::size_t i = 0; i < requested.size(); ++i) {
      const ReportComponentRequest& c = requested[i];
      const std::string field = "components[" + std::to_string(i) + "].component_id";
      if (!st.StatusComponentExists(c.component_id)) {
        httpx::WriteInvalid(w, {{field, "exists", "unknown status component"}});
        return std::nullopt;
      }
      // insert reports false for an id already seen, which is how a second mention of the same
      // component is caught.
      if (!seen.insert(c.component_id).second) {
        httpx::WriteInvalid(w, {{field, "unique", "a component is named once"}});
        return std::nullopt;
      }
      if (!componentAllowed(r, st, c.component_id, accepts)) {
        httpx::WriteInvalid(
            w, {{field, "project", "component " + c.component_id + " is not bound to this incident's project"}});
        return std::nullopt;
      }
      out.push_back({c.component_id, c.impact});
    }
  } catch (const base::Error& e) {
    refuseStorageFailure(w, "check status components", e);
    return std::nullopt;
  }
  return out;
}

// Runs after an entry is written. A resolution entry, or any entry whose stage is "resolved",
// resolves the open incident; for example, an "update" with stage "resolved" does too. An explicit
// stage is then stored on the entry and the phase sync is skipped; without a stage the report's
// phases are synced instead.
void afterEntryWrite(store::Store& st, const std::string& project, const std::string& report_id,
                     const std::string& entry_id, const std::optional<std::string>& stage,
                     const std::string& entry_type, const std::string& by, std::int64_t now) {
  if (entry_type == "resolution" || stage.value_or("") == "resolved") st.ResolveOpenIncidentAt(report_id, by, now);
  if (stage) {
    st.SetReportEntryStage(project, report_id, entry_id, *stage, now);
    return;
  }
  st.SyncReportPhases(project, report_id, now);
}

}  // namespace internal

// Each step past the validations writes to the store or the control database in turn, and a
// failure between steps keeps what was already written, except that a failed registration deletes
// the report again.
void ServerInternal::handleCreateReport(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  ReportRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *at->st;
  std::optional<std::vector<store::ReportComponent>> components =
      internal::reportComponents(w, r, st, body.components, internal::inProject(at->project));
  if (!components) return;
  // A new report has no public entry yet.
  if (body.status_page) return httpx::WriteError(w, 409, kNoPublicEntry);
  if (!body.alert_id.empty()) {
    try {
      std::optional<store::AlertSnapshot> alert = st.Alert(body.alert_id);
      // An alert from another project is refused exactly as a missing one.
      if (!alert || alert->Project != at->project) return httpx::WriteError(w, 422, "unknown alert_id");
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "create report: read alert", e);
    }
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const std::string account = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  store::NewReport in;
  in.Project = at->project;
  in.AlertID = body.alert_id;
  in.Title = body.title;
  in.Description = body.description;
  in.PublicUUID = store::NewPublicUUID();
  in.CreatedBy = account;
  std::string id;
  try {
    // Hashing is inside the try, so a hashing failure is answered like a storage failure. A cap
    // refusal is tried first.
    in.PasswordHash = passwordHash(body.view_password);
    id = store::CreateReport(st, in, now);
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "create report", e);
  }
  try {
    // Registration comes after creation, so it can use the stored report. On failure the report is
    // deleted, and the reply is the registration error even if the delete also fails, which is
    // only logged.
    control::RegisterPublicReport(control_, in.PublicUUID, tenant_id, now);
  } catch (const base::Error& e) {
    // Unregistered, the report would be an incident nobody can share as
    // promised: it goes again.
    try {
      store::DeleteReport(st, at->project, id);
    } catch (const base::Error& del) {
      base::Log("create report {}/{}: delete after failed registration: {}", at->project, id, del.what());
    }
    return internal::refuseStorageFailure(w, "create report: register public link", e);
  }
  try {
    // A numbering failure answers an error, but the report and its registered link stay.
    store::NumberIncident(st, id, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "create report: number incident", e);
  }
  try {
    // Recording the opened event is not allowed to fail the request; the error is only logged.
    st.RecordIncidentEvent(id, "opened", account, "human", now, nullptr);
  } catch (const base::Error& e) {
    base::Log("create report {}/{}: record opened: {}", at->project, id, e.what());
  }
  if (!body.alert_id.empty()) {
    try {
      // An alert already attached to another incident is tolerated: the report is created without
      // it. Any other error is refused.
      st.AttachIncidentAlerts(id, {body.alert_id}, false, account, "human", now);
    } catch (const base::Error& e) {
      if (!e.As<store::AlertOnAnotherIncidentError>()) {
        return internal::refuseStorageFailure(w, "create report: attach alert", e);
      }
    }
  }
  if (!components->empty()) {
    try {
      // status_page is false here, since a true value was refused above.
      st.SetReportStatus(at->project, id, false, components, now);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "create report: components", e);
    }
  }
  // Status pages are notified before the audit record and the 201 reply.
  statusPagesChanged(tenant_id);
  audit(tenant_id, account, "report.create", at->project + "/" + id);
  httpx::WriteJSON(w, 201,
                   base::JsonValue::Object({{"id", base::JsonValue::String(id)},
                                            {"public_uuid", base::JsonValue::String(in.PublicUUID)}}));
}

// Statuses and the set of shared identifiers are each read once for the whole list, not once per
// report. A report with no status row gets a default-constructed status.
void ServerInternal::handleListReports(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::int64_t now = base::UnixSeconds(now_());
  base::JsonValue list = base::JsonValue::Array();
  try {
    const std::vector<store::IncidentReport> reports = store::ListReports(*at->st, at->project);
    const std::map<std::string, store::ReportStatus> statuses = at->st->ReportStatuses(at->project);
    const store::ReportStatus none;
    // Whether a report's public page answers: an incident is shared only
    // once published by link, so a list that offers the page must know.
    const std::set<std::string> shared = control::PublicReportUUIDs(control_, httpx::TenantIDFromContext(r));
    for (const store::IncidentReport& rep : reports) {
      std::optional<store::IncidentListItem> inc = at->st->IncidentOf(rep.ID);
      // A report whose incident cannot be found is left out of the list rather than failing it.
      if (!inc) continue;  // deleted meanwhile
      auto status = statuses.find(rep.ID);
      base::JsonValue view = internal::incidentView(r, *at->st, *inc, now, false,
                                                    status == statuses.end() ? &none : &status->second);
      // The list names the report's own project and alert uncut.
      view.Set("project", base::JsonValue::String(rep.Project));
      if (!rep.AlertID.empty()) view.Set("alert_id", base::JsonValue::String(rep.AlertID));
      // share_link is true only when the report's current public identifier is registered for this
      // tenant.
      view.Set("share_link", base::JsonValue::Bool(shared.contains(inc->Report.PublicUUID)));
      list.Push(std::move(view));
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list reports", e);
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"reports", std::move(list)}}));
}

// Answers 404 both for a report outside this project and for one whose incident is gone. Entries
// and alerts are filtered for the caller through visibleEntries and visibleAlerts before
// serialising.
void ServerInternal::handleGetReport(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string rid(r.PathValue("rid"));
  base::JsonValue body = base::JsonValue::Object();
  try {
    if (!store::GetReport(*at->st, at->project, rid)) return httpx::WriteError(w, 404, "unknown report");
    std::optional<store::IncidentListItem> inc = at->st->IncidentOf(rid);
    if (!inc) return httpx::WriteError(w, 404, "unknown report");
    const store::ReportStatus status = internal::reportStatus(*at->st, inc->Report);
    body.Add("report", internal::incidentView(r, *at->st, *inc, base::UnixSeconds(now_()), true, &status));
    body.Add("entries", entriesJSON(internal::visibleEntries(r, at->st->IncidentEntries(rid))));
    body.Add("alerts", alertsJSON(internal::visibleAlerts(r, at->st->IncidentAlerts(rid))));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read report", e);
  }
  httpx::WriteJSON(w, 200, body);
}

void ServerInternal::handleUpdateReport(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  ReportUpdateRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // Only a non-empty password is length-checked: "short" (5 bytes) is refused, while "" passes and
  // is later hashed to an empty string.
  if (body.view_password && !body.view_password->empty() &&
      (body.view_password->size() < 8 || body.view_password->size() > 72)) {
    return httpx::WriteInvalid(w, {{"view_password", "bytelen", "view_password must be between 8 and 72 bytes"}});
  }
  const std::string rid(r.PathValue("rid"));
  store::Store& st = *at->st;
  // Components are validated before any report lookup, so a bad list is answered even for an
  // unknown report.
  std::optional<std::vector<store::ReportComponent>> components;
  if (body.components) {
    components = internal::reportComponents(w, r, st, *body.components, internal::inProject(at->project));
    if (!components) return;
  }
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<std::string> hash;
  try {
    std::optional<store::ReportStatus> status = st.ReportStatusOf(at->project, rid);
    if (!status) return httpx::WriteError(w, 404, "unknown report");
    // Only switching the status page from off to on is checked; requests that leave it on, or turn
    // it off, skip both conflicts.
    if (body.status_page.value_or(false) && !status->StatusPage) {
      if (!store::HasPublicEntry(st, rid)) return httpx::WriteError(w, 409, kNoPublicEntry);
      // A state that cannot be read does not hold the update up: the phase
      // sync judges triage again from the stored state.
      std::optional<store::IncidentListItem> inc;
      try {
        inc = st.IncidentOf(rid);
      } catch (const base::Error& e) {
        base::Log("update report {}/{}: read incident state: {}", at->project, rid, e.what());
      }
      // An incident still in triage may not be published. When its state could not be read, this
      // check is skipped.
      if (inc && inc->Fields.State == "triage") return httpx::WriteError(w, 409, kTriage);
    }
    // An absent password leaves hash unset. A present one, even empty, is passed on as a hash, and
    // an empty password gives an empty hash.
    if (body.view_password) hash = passwordHash(*body.view_password);
    if (!store::UpdateReport(st, at->project, rid, body.title, body.description, hash, now)) {
      return httpx::WriteError(w, 404, "unknown report");
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update report", e);
  }
  // The status row is written only when status_page or components was sent; the optional
  // status_page is passed as is.
  if (body.status_page || components) {
    try {
      st.SetReportStatus(at->project, rid, body.status_page, components, now);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "update report: status pages", e);
    }
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "report.update", at->project + "/" + rid);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"updated", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleDeleteReport(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string rid(r.PathValue("rid"));
  std::optional<std::string> uuid;
  try {
    // The store row goes first; its result is the public identifier to drop from the registry, or
    // nullopt when there was no such report.
    uuid = store::DeleteReport(*at->st, at->project, rid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete report", e);
  }
  // An unknown report unregisters nothing.
  if (!uuid) return httpx::WriteError(w, 404, "unknown report");
  try {
    control::UnregisterPublicReport(control_, *uuid);
  } catch (const base::Error& e) {
    // The page also looks the identifier up in the store, so a stale row
    // answers 404 like a missing one.
    base::Log("delete report {}/{}: unregister public link: {}", at->project, rid, e.what());
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "report.delete", at->project + "/" + rid);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

// Gives a report a new public identifier. On any failure it writes the reply itself and returns
// nullopt. For a shared report, the new identifier is registered before the store switches to it
// and the old one is unregistered after, so a shared report never points at an unregistered
// identifier. Each failure after registration unregisters the new identifier again.
std::optional<ServerInternal::Rotated> ServerInternal::rotatePublicLink(http::ResponseWriter& w, http::Request& r,
                                                                         store::Store& st, const std::string& project,
                                                                         const std::string& id,
                                                                         std::string_view not_found) {
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  Rotated out;
  try {
    std::optional<store::IncidentReport> rep = store::GetReport(st, project, id);
    if (!rep) {
      httpx::WriteError(w, 404, std::string(not_found));
      return std::nullopt;
    }
    // A failed look-up is an error, never "not shared": taken for unshared,
    // a rotation would leave the new link unregistered.
    out.shared = control::TenantForPublicReport(control_, rep->PublicUUID) == tenant_id;
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "rotate public link: read", e);
    return std::nullopt;
  }
  // An unshared report still gets a new identifier, but nothing is registered for it.
  out.public_uuid = store::NewPublicUUID();
  if (out.shared) {
    try {
      control::RegisterPublicReport(control_, out.public_uuid, tenant_id, now);
    } catch (const base::Error& e) {
      internal::refuseStorageFailure(w, "rotate public link: register", e);
      return std::nullopt;
    }
  }
  std::optional<std::string> old;
  try {
    old = store::RotateReportUUID(st, project, id, out.public_uuid, now);
  } catch (const base::Error& e) {
    if (out.shared) unregisterQuietly(out.public_uuid);
    internal::refuseStorageFailure(w, "rotate public link", e);
    return std::nullopt;
  }
  // A report that disappeared between the read and the rotation yields nullopt: the new
  // registration is withdrawn and the not_found message is answered.
  if (!old) {
    if (out.shared) unregisterQuietly(out.public_uuid);
    httpx::WriteError(w, 404, std::string(not_found));
    return std::nullopt;
  }
  // Failing to unregister the old identifier does not fail the rotation; unregisterQuietly only
  // logs it.
  if (out.shared) unregisterQuietly(*old);
  return out;
}

// Best-effort removal: errors are logged and swallowed, for callers that have already decided the
// outcome.
void ServerInternal::unregisterQuietly(const std::string& public_uuid) {
  try {
    control::UnregisterPublicReport(control_, public_uuid);
  } catch (const base::Error& e) {
    base::Log("unregister public link: {}", e.what());
  }
}

void ServerInternal::handleRotateReportUUID(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string rid(r.PathValue("rid"));
  // rotatePublicLink has already written any error reply, so nullopt only needs a return.
  std::optional<Rotated> rotated = rotatePublicLink(w, r, *at->st, at->project, rid, "unknown report");
  if (!rotated) return;
  // A page links each incident by its public identifier.
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "report.rotate_uuid",
        at->project + "/" + rid);
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object({{"public_uuid", base::JsonValue::String(rotated->public_uuid)},
                                            {"share_link", base::JsonValue::Bool(rotated->shared)}}));
}

// The markdown is rendered before the report is looked up, so oversized HTML is refused even for
// an unknown report. Entries added here are always public and human-made.
void ServerInternal::handleAddReportEntry(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  EntryRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::optional<std::string> html = renderEntryField(w, "content_md", body.content_md);
  if (!html) return;
  const std::string rid(r.PathValue("rid"));
  const std::string account = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  store::NewIncidentEntry in;
  in.Title = body.title;
  in.ContentMD = body.content_md;
  in.ContentHTML = std::move(*html);
  in.EntryType = body.entry_type.empty() ? "update" : body.entry_type;
  in.CreatedBy = account;
  in.Visibility = "public";
  in.ActorType = "human";
  in.Stage = body.stage.value_or("");
  std::string id;
  try {
    // The project check happens here, because AddIncidentEntry is addressed by report id alone.
    // ErrIncidentNotFound below covers a report that vanished between the two calls.
    if (!store::GetReport(*at->st, at->project, rid)) return httpx::WriteError(w, 404, "unknown report");
    id = at->st->AddIncidentEntry(rid, in, now);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIncidentNotFound)) return httpx::WriteError(w, 404, "unknown report");
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "add report entry", e);
  }
  try {
    // The entry is already stored, so a failure here answers an error while the entry stays.
    internal::afterEntryWrite(*at->st, at->project, rid, id, body.stage, in.EntryType, account, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "add report entry: resolve and stage", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), account, "report.entry.create", at->project + "/" + rid + "/" + id);
  httpx::WriteJSON(w, 201, base::JsonValue::Object({{"id", base::JsonValue::String(id)}}));
}

// Builds the same rendered entry as the add handler, but without visibility, author or actor type.
// The two nullopt arguments are passed through as they stand.
void ServerInternal::handleUpdateReportEntry(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  EntryRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::optional<std::string> html = renderEntryField(w, "content_md", body.content_md);
  if (!html) return;
  const std::string rid(r.PathValue("rid"));
  const std::string eid(r.PathValue("eid"));
  const std::string account = httpx::AccountIDFromContext(r);
  store::NewIncidentEntry in;
  in.Title = body.title;
  in.ContentMD = body.content_md;
  in.ContentHTML = std::move(*html);
  in.EntryType = body.entry_type.empty() ? "update" : body.entry_type;
  in.Stage = body.stage.value_or("");
  const std::int64_t now = base::UnixSeconds(now_());
  try {
    // A report outside this project and an entry missing from the report both answer "unknown
    // entry".
    if (!store::GetReport(*at->st, at->project, rid) ||
        !at->st->UpdateIncidentEntry(rid, eid, in, std::nullopt, std::nullopt, now)) {
      return httpx::WriteError(w, 404, "unknown entry");
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update report entry", e);
  }
  try {
    // The stage and resolution rules are applied to the edited entry just as to a new one.
    internal::afterEntryWrite(*at->st, at->project, rid, eid, body.stage, in.EntryType, account, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update report entry: resolve and stage", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), account, "report.entry.update", at->project + "/" + rid + "/" + eid);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"updated", base::JsonValue::Bool(true)}}));
}

// No stage handling follows here, because the store syncs the phases itself when it deletes the
// entry.
void ServerInternal::handleDeleteReportEntry(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string rid(r.PathValue("rid"));
  const std::string eid(r.PathValue("eid"));
  try {
    // The store brings the status phases in line once the entry is gone.
    if (!store::GetReport(*at->st, at->project, rid) ||
        !at->st->DeleteIncidentEntry(rid, eid, base::UnixSeconds(now_()))) {
      return httpx::WriteError(w, 404, "unknown entry");
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete report entry", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "report.entry.delete",
        at->project + "/" + rid + "/" + eid);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
