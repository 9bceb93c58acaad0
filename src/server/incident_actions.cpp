// The acting half of the incident API: accept, resolve and reopen,
// attaching and detaching alerts, entries, and publishing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authz/decision.h"
#include "authz/visibility.h"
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
#include "server/role_gate.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/alerts.h"
#include "store/incidents.h"
#include "store/reports.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Body of the resolve call. The handler reads an empty reason as "resolved". duplicate_of must be
// at least 1 and may only appear when the reason is "duplicate". cause and fix are each capped at
// 2000 bytes and go straight into the stored resolution.
struct ResolveIncidentRequest {
  std::string reason;
  std::string cause;
  std::string fix;
  std::optional<std::int64_t> duplicate_of;

  // Built once, on the first call, as a function-local static that every later decode shares. Each
  // entry ties a member to its JSON key and its validation rules, and an entry with no rule string
  // is only decoded.
  static const valid::Fields<ResolveIncidentRequest>& Describe() {
    static const valid::Fields<ResolveIncidentRequest> f{
        {&ResolveIncidentRequest::reason, "reason", "omitempty,oneof=resolved declined duplicate"},
        {&ResolveIncidentRequest::cause, "cause", "omitempty,bytelen=0-2000"},
        {&ResolveIncidentRequest::fix, "fix", "omitempty,bytelen=0-2000"},
        {&ResolveIncidentRequest::duplicate_of, "duplicate_of", "omitempty,gte=1"},
    };
    return f;
  }
};

// Body of the attach call: 1 to 50 alert ids, each non-empty and at most 64 long. move is passed
// to the store as given. Without it, an alert already held by another incident is answered 409,
// naming that incident.
struct IncidentAlertsRequest {
  std::vector<std::string> alert_ids;
  bool move = false;

  static const valid::Fields<IncidentAlertsRequest>& Describe() {
    static const valid::Fields<IncidentAlertsRequest> f{
        {&IncidentAlertsRequest::alert_ids, "alert_ids", "required,min=1,max=50,dive,required,max=64"},
        {&IncidentAlertsRequest::move, "move"},
    };
    return f;
  }
};

// Body shared by creating and updating an entry. entryFrom fills the gaps: entry_type becomes
// "update", visibility "internal", occurred_at 0 and stage empty. On update, the raw visibility
// and occurred_at optionals also go to the store, so there an absent value differs from a given
// one.
struct IncidentEntryRequest {
  std::string title;
  std::string content_md;
  std::string entry_type;
  std::optional<std::string> stage;
  std::optional<std::string> visibility;
  std::optional<std::int64_t> occurred_at;

  static const valid::Fields<IncidentEntryRequest>& Describe() {
    static const valid::Fields<IncidentEntryRequest> f{
        {&IncidentEntryRequest::title, "title", "omitempty,bytelen=0-256,visible_text"},
        {&IncidentEntryRequest::content_md, "content_md", "required,valuesize=65536"},
        {&IncidentEntryRequest::entry_type, "entry_type", "omitempty,oneof=update analysis resolution"},
        {&IncidentEntryRequest::stage, "stage", "omitempty,oneof=investigating identified monitoring resolved"},
        {&IncidentEntryRequest::visibility, "visibility", "omitempty,oneof=internal public"},
        {&IncidentEntryRequest::occurred_at, "occurred_at", "omitempty,gte=0"},
    };
    return f;
  }
};

// Body of the publish call. Every member is optional, and an absent one leaves that side of
// publishing alone. The rules allow a view_password of 0 to 72 bytes; the handler adds the 8-byte
// floor for a non-empty one, and an empty one clears protection.
struct PublishIncidentRequest {
  std::optional<bool> status_page;
  std::optional<std::vector<internal::ReportComponentRequest>> components;
  std::optional<bool> share_link;
  std::optional<std::string> view_password;

  static const valid::Fields<PublishIncidentRequest>& Describe() {
    static const valid::Fields<PublishIncidentRequest> f{
        {&PublishIncidentRequest::status_page, "status_page"},
        {&PublishIncidentRequest::components, "components", "omitempty,max=50,dive"},
        {&PublishIncidentRequest::share_link, "share_link"},
        {&PublishIncidentRequest::view_password, "view_password", "omitempty,bytelen=0-72"},
    };
    return f;
  }
};

// Turns a failed state change into a reply: ErrIncidentState becomes 409, and anything else goes
// to refuseStorageFailure. Accept, reopen and resolve share it.
void writeLifecycleErr(http::ResponseWriter& w, const base::Error& e) {
  if (e.Is(store::ErrIncidentState)) return httpx::WriteError(w, 409, "the incident's state does not allow that");
  internal::refuseStorageFailure(w, "incident state change", e);
}

}  // namespace

namespace {

// Shared by accept and reopen.
template <class Change>
void lifecycle(ServerInternal& s, http::ResponseWriter& w, http::Request& r, std::string_view action,
               Change change) {
  store::Store& st = *httpx::StoreFromContext(r);
  // loadIncident has already written a 404 or a storage-failure reply whenever it returns nullopt,
  // so this only returns.
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  try {
    // change performs the store transition. When it throws, nothing below runs, so the pages are
    // refreshed and the audit written only after change has returned.
    change(st, *ref);
  } catch (const base::Error& e) {
    return writeLifecycleErr(w, e);
  }
  s.statusPagesChanged(httpx::TenantIDFromContext(r));
  s.audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), std::string(action),
          internal::incidentDetail(r));
  // The reply reads the incident again by id rather than reusing ref, so the 200 body shows the
  // state the change just stored.
  s.writeIncident(w, r, st, ref->ID, 200);
}

}  // namespace

// now and by are captured by reference; they outlive the lambda because lifecycle calls it before
// returning.
void ServerInternal::handleAcceptIncident(http::ResponseWriter& w, http::Request& r) {
  const std::int64_t now = base::UnixSeconds(now_());
  const std::string by = httpx::AccountIDFromContext(r);
  lifecycle(*this, w, r, "incident.accept",
            [&](store::Store& st, const store::IncidentRef& ref) { st.AcceptIncident(ref.ID, by, now); });
}

// Same shape as accept. If the store refuses the transition with ErrIncidentState, the reply is a
// 409.
void ServerInternal::handleReopenIncident(http::ResponseWriter& w, http::Request& r) {
  const std::int64_t now = base::UnixSeconds(now_());
  const std::string by = httpx::AccountIDFromContext(r);
  lifecycle(*this, w, r, "incident.reopen",
            [&](store::Store& st, const store::IncidentRef& ref) { st.ReopenIncident(ref.ID, by, now); });
}

// Resolves with a reason of resolved, declined or duplicate. For a duplicate, it checks both
// incidents, moves this incident's alerts to the target and records duplicate_received there, and
// only then resolves this one. A failure while moving alerts therefore leaves this incident
// unresolved.
void ServerInternal::handleResolveIncident(http::ResponseWriter& w, http::Request& r) {
  ResolveIncidentRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  // With the default applied, a body of only {"duplicate_of": 7} has reason "resolved" and fails
  // the check below.
  const std::string reason = body.reason.empty() ? "resolved" : body.reason;
  // Two booleans compared for equality: "duplicate" without duplicate_of, or duplicate_of with any
  // other reason, both answer 400.
  if ((reason == "duplicate") != body.duplicate_of.has_value()) {
    return httpx::WriteInvalid(w, {{"duplicate_of", "duplicate",
                                    "duplicate_of names the incident a duplicate duplicates, and only a duplicate"}});
  }
  const std::string by = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  if (reason == "duplicate") {
    std::optional<store::IncidentListItem> own;
    try {
      // IncidentOf supplies the state and number that the checks below compare.
      own = st.IncidentOf(ref->ID);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "resolve incident", e);
    }
    if (!own) return httpx::WriteError(w, 404, "unknown incident");
    // The state is judged before anything moves, so a refused duplicate
    // leaves both incidents as they were.
    if (own->Fields.State == "resolved") return httpx::WriteError(w, 409, "the incident's state does not allow that");
    // One field error serves for a self reference, an unknown target and a target the caller may
    // not write. The caller cannot tell an incident it lacks rights on from one that does not
    // exist.
    const valid::FieldError not_other{"duplicate_of", "exists", "duplicate_of is another incident of this team"};
    // The comparison is between team numbers: resolving INC-7 as a duplicate of 7 is refused.
    if (*body.duplicate_of == own->Fields.Number) return httpx::WriteInvalid(w, {not_other});
    store::IncidentRef target;
    try {
      target = st.IncidentByNumber(*body.duplicate_of);
    } catch (const base::Error& e) {
      if (e.Is(store::ErrIncidentNotFound)) return httpx::WriteInvalid(w, {not_other});
      return internal::refuseStorageFailure(w, "resolve incident", e);
    }
    const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
    std::vector<std::string> alert_ids;
    try {
      // A limited caller's grants must reach the target's projects and yield incidents:write
      // there; otherwise the target is reported as unknown. An unlimited caller skips this check.
      if (access.Limited) {
        std::vector<std::string> projects = st.IncidentProjects({target.ID})[target.ID];
        auto [perms, reached] = authz::GrantPerms(httpx::TenantRolesFromContext(r), access, projects);
        if (!reached || !perms.Has(control::Permission("incidents:write"))) return httpx::WriteInvalid(w, {not_other});
      }
      // The duplicate's alert ids are read inside the same try, so a storage failure in either
      // step is answered alike.
      alert_ids = st.IncidentAlertIDs(ref->ID);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "resolve incident", e);
    }
    // With no alerts there is nothing to move. Otherwise they go to the target with move set, so
    // alerts this incident holds are taken over. The store's cap refusals are answered by
    // writeCapRefusal.
    if (!alert_ids.empty()) {
      try {
        st.AttachIncidentAlerts(target.ID, alert_ids, true, by, "human", now);
      } catch (const base::Error& e) {
        if (writeCapRefusal(w, e)) return;
        return internal::refuseStorageFailure(w, "move a duplicate's alerts", e);
      }
    }
    // The target's event records where the duplicate came from, by number and reference. A failure
    // to record it is only logged, because the alerts have already moved.
    base::JsonValue data = base::JsonValue::Map();
    data.Add("from", base::JsonValue::Int(own->Fields.Number));
    data.Add("reference", base::JsonValue::String(own->Fields.Reference));
    try {
      st.RecordIncidentEvent(target.ID, "duplicate_received", by, "human", now, &data);
    } catch (const base::Error& e) {
      base::Log("{}: record duplicate_received: {}", internal::incidentDetail(r), e.what());
    }
  }
  store::Resolution res;
  res.Reason = reason;
  res.Cause = body.cause;
  res.Fix = body.fix;
  // The equality check above guarantees duplicate_of is present exactly for a duplicate, so 0
  // stands for every other reason.
  res.DuplicateOf = body.duplicate_of.value_or(0);
  try {
    // If this call fails after a duplicate's alerts have moved, they stay on the target. A state
    // refusal is still answered 409 through writeLifecycleErr.
    st.ResolveIncident(ref->ID, res, by, "human", now);
  } catch (const base::Error& e) {
    return writeLifecycleErr(w, e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  // The audit detail appends the reason, e.g. "INC-12 duplicate".
  audit(httpx::TenantIDFromContext(r), by, "incident.resolve", internal::incidentDetail(r) + " " + reason);
  writeIncident(w, r, st, ref->ID, 200);
}

// Attaches the listed alerts in a single store call. For a limited caller it first checks that
// each alert exists and lies in a project the caller sees.
void ServerInternal::handleAttachIncidentAlerts(http::ResponseWriter& w, http::Request& r) {
  IncidentAlertsRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  if (httpx::ProjectAccessFromContext(r).Limited) {
    try {
      // One missing or unseen alert stops the whole request with the same 404, before anything is
      // attached. A limited caller thus learns nothing about alerts outside its projects.
      for (const std::string& id : body.alert_ids) {
        std::optional<store::AlertSnapshot> a = st.Alert(id);
        if (!a || !authz::callerSees(r, a->Project)) return httpx::WriteError(w, 404, "unknown alert");
      }
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "attach incident alerts", e);
    }
  }
  const std::string by = httpx::AccountIDFromContext(r);
  try {
    st.AttachIncidentAlerts(ref->ID, body.alert_ids, body.move, by, "human", base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Only unlimited callers reach this, since they skipped the pre-check; they get a 400 field
    // error instead of the 404.
    if (e.Is(store::ErrUnknownAlert)) return httpx::WriteInvalid(w, {{"alert_ids", "exists", "unknown alert"}});
    // The conflict body names the alert and the number of the incident holding it, so a client can
    // send the request again with move set.
    if (const auto* held = e.As<store::AlertOnAnotherIncidentError>()) {
      httpx::WriteJSON(w, 409,
                       base::JsonValue::Object(
                           {{"error", base::JsonValue::String("alert " + held->AlertID() + " is on " +
                                                              store::IncidentReference(held->Number()) +
                                                              "; send move to take it")},
                            {"alert_id", base::JsonValue::String(held->AlertID())},
                            {"incident", base::JsonValue::Int(held->Number())}}));
      return;
    }
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "attach incident alerts", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), by, "incident.alerts.attach", internal::incidentDetail(r));
  // The reply lists the incident's alerts after the change, filtered to what the caller reads. A
  // failed read after a successful attach is still answered as a storage failure.
  std::vector<store::IncidentAlert> alerts;
  try {
    alerts = internal::visibleAlerts(r, st.IncidentAlerts(ref->ID));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read incident alerts", e);
  }
  base::JsonValue list = base::JsonValue::Array();
  for (const store::IncidentAlert& a : alerts) list.Push(valid::ToJSON(a));
  httpx::WriteJSON(w, 200, base::JsonValue::Map({{"alerts", std::move(list)}}));
}

// Detaches the alert named in the path. For a limited caller, an alert on this incident in a
// project it does not see gets the same 404 as an absent one, so hidden alerts can be neither
// found nor removed.
void ServerInternal::handleDetachIncidentAlert(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  const std::string alert_id(r.PathValue("alert_id"));
  const std::string by = httpx::AccountIDFromContext(r);
  bool found = false;
  try {
    if (httpx::ProjectAccessFromContext(r).Limited) {
      for (const store::IncidentAlert& a : st.IncidentAlerts(ref->ID)) {
        if (a.AlertID == alert_id && !authz::callerSees(r, a.Project)) {
          return httpx::WriteError(w, 404, "that alert is not on this incident");
        }
      }
    }
    // The store reports whether the alert was on the incident; false is answered 404 below.
    found = st.DetachIncidentAlert(ref->ID, alert_id, by, "human", base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "detach incident alert", e);
  }
  if (!found) return httpx::WriteError(w, 404, "that alert is not on this incident");
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), by, "incident.alerts.detach", internal::incidentDetail(r) + "/" + alert_id);
  w.WriteHeader(204);
}

// Whether the caller may write or change `entry_id`'s (or a new entry's)
// visibility as asked; otherwise answered.
static bool publicEntryAllowed(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                               const std::string& incident_id, const std::string& entry_id,
                               const std::optional<std::string>& wanted) {
  try {
    // When writesAcross passes for incident_publishing, any visibility is allowed and no entries
    // are read.
    if (authz::writesAcross(r, "incident_publishing", requestProjects)) return true;
    // Otherwise the write counts as public if public is asked for. On update or delete it also
    // counts as public if the stored entry already is. For example, asking internal on a public
    // entry is refused, because that would take it off the public record.
    bool is_public = wanted && *wanted == "public";
    if (!is_public && !entry_id.empty()) {
      // Every entry is scanned. An id that is not found leaves is_public as it was, and the store
      // call that follows answers the 404.
      for (const store::IncidentEntry& e : st.IncidentEntries(incident_id)) {
        if (e.ID == entry_id) is_public = e.Visibility == "public";
      }
    }
    // Callers without the publishing right pass only for non-public writes; anything public falls
    // through to the 403.
    if (!is_public) return true;
  } catch (const base::Error& e) {
    // The reply is already written on false, so callers only return.
    internal::refuseStorageFailure(w, "check a public incident update", e);
    return false;
  }
  httpx::WriteError(w, 403, "a public incident update needs member role or above");
  return false;
}

// Passes an absent time, or one within the last 400 days up to now.
static bool entryOccurredAt(http::ResponseWriter& w, std::optional<std::int64_t> at, std::int64_t now) {
  // 400 days is 400 × 86400 = 34,560,000 seconds. With now = 1,000,000,000, the accepted range is
  // 965,440,000 to 1,000,000,000, both ends included.
  if (!at || (*at >= now - 400 * 86400 && *at <= now)) return true;
  httpx::WriteInvalid(w, {{"occurred_at", "range", "occurred_at is within the last 400 days and not in the future"}});
  return false;
}

// The entry fields of a request; nullopt after a 400 for HTML over 1 MiB.
static std::optional<store::NewIncidentEntry> entryFrom(http::ResponseWriter& w, const IncidentEntryRequest& body,
                                                        const std::string& by) {
  // The HTML is rendered here, before any store write, so an oversized render is refused without
  // side effects.
  store::NewIncidentEntry in;
  in.Title = body.title;
  in.ContentMD = body.content_md;
  try {
    // Every base::Error from rendering is answered as the 1 MiB size refusal.
    in.ContentHTML = store::RenderEntryMarkdown(body.content_md);
  } catch (const base::Error&) {
    httpx::WriteInvalid(w, {{"content_md", "rendered_size", "content_md renders to more than 1 MiB of HTML"}});
    return std::nullopt;
  }
  in.EntryType = body.entry_type.empty() ? "update" : body.entry_type;
  in.CreatedBy = by;
  in.Visibility = body.visibility.value_or("internal");
  in.ActorType = "human";
  // A present occurred_at has already passed entryOccurredAt; an absent one becomes 0 in the store
  // input.
  in.OccurredAt = body.occurred_at.value_or(0);
  in.Stage = body.stage.value_or("");
  return in;
}

// Creates an entry. It checks the time, loads the incident and checks public rights, then renders
// and stores the entry. After that it runs afterEntryWrite with the stage and type, records
// mentions and refreshes the pages, and answers 201 with the new id.
void ServerInternal::handleAddIncidentEntry(http::ResponseWriter& w, http::Request& r) {
  IncidentEntryRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  // The time is checked before the incident loads, so a bad occurred_at answers 400 even for an
  // unknown incident number.
  if (!entryOccurredAt(w, body.occurred_at, now)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  // An empty entry id marks a new entry, so only the asked-for visibility counts.
  if (!publicEntryAllowed(w, r, st, ref->ID, "", body.visibility)) return;
  const std::string by = httpx::AccountIDFromContext(r);
  std::optional<store::NewIncidentEntry> in = entryFrom(w, body, by);
  if (!in) return;
  std::string id;
  try {
    id = st.AddIncidentEntry(ref->ID, *in, now);
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "add incident entry", e);
  }
  try {
    // This runs after the entry is stored. If it fails, the entry remains and the caller still
    // gets a storage failure.
    internal::afterEntryWrite(st, ref->Project, ref->ID, id, body.stage, in->EntryType, by, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "add incident entry: resolve and stage", e);
  }
  try {
    // Mentions are keyed by the incident number, read fresh, and the title and body are scanned
    // together with a space between them. A failure is only logged, since the entry is already
    // stored.
    if (std::optional<store::IncidentListItem> inc = st.IncidentOf(ref->ID)) {
      st.RecordMentions(inc->Fields.Number, body.title + " " + body.content_md, by, "human", now);
    }
  } catch (const base::Error& e) {
    base::Log("{}: record mentions: {}", internal::incidentDetail(r), e.what());
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), by, "incident.entry.create", internal::incidentDetail(r) + "/" + id);
  httpx::WriteJSON(w, 201, base::JsonValue::Map({{"id", base::JsonValue::String(id)}}));
}

// Updates the entry named by eid, using the same body and rendering as create. A false return from
// the store means no such entry and is answered 404.
void ServerInternal::handleUpdateIncidentEntry(http::ResponseWriter& w, http::Request& r) {
  IncidentEntryRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  if (!entryOccurredAt(w, body.occurred_at, now)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  const std::string eid(r.PathValue("eid"));
  // The stored visibility is consulted, so making a public entry internal needs the same right as
  // publishing one.
  if (!publicEntryAllowed(w, r, st, ref->ID, eid, body.visibility)) return;
  const std::string by = httpx::AccountIDFromContext(r);
  std::optional<store::NewIncidentEntry> in = entryFrom(w, body, by);
  if (!in) return;
  try {
    if (!st.UpdateIncidentEntry(ref->ID, eid, *in, body.visibility, body.occurred_at, now)) {
      return httpx::WriteError(w, 404, "unknown entry");
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update incident entry", e);
  }
  try {
    internal::afterEntryWrite(st, ref->Project, ref->ID, eid, body.stage, in->EntryType, by, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update incident entry: resolve and stage", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), by, "incident.entry.update", internal::incidentDetail(r) + "/" + eid);
  httpx::WriteJSON(w, 200, base::JsonValue::Map({{"updated", base::JsonValue::Bool(true)}}));
}

// Deletes an entry. No visibility is asked for, so only the stored one counts, and removing a
// public entry needs the publishing right.
void ServerInternal::handleDeleteIncidentEntry(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  const std::string eid(r.PathValue("eid"));
  if (!publicEntryAllowed(w, r, st, ref->ID, eid, std::nullopt)) return;
  try {
    // The store brings the status phases in line once the entry is gone.
    if (!st.DeleteIncidentEntry(ref->ID, eid, base::UnixSeconds(now_()))) {
      return httpx::WriteError(w, 404, "unknown entry");
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete incident entry", e);
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.entry.delete",
        internal::incidentDetail(r) + "/" + eid);
  w.WriteHeader(204);
}

// Applies up to four changes in order: the checked component list, the view password, the share
// link, then the status-page settings. Each step is stored on its own, so a later failure leaves
// the earlier steps in place. Turning on a status page or link needs a public entry and an
// incident out of triage.
void ServerInternal::handlePublishIncident(http::ResponseWriter& w, http::Request& r) {
  PublishIncidentRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const std::string by = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<std::vector<store::ReportComponent>> components;
  if (body.components) {
    // A limited caller marks only components that stand for projects it
    // sees, so it cannot paint another project's service as down.
    components = internal::reportComponents(w, r, st, *body.components,
                                            [&r](std::string_view project) { return authz::callerSees(r, project); });
    // reportComponents has already answered the request when it returns nullopt.
    if (!components) return;
  }
  std::optional<store::IncidentReport> rep;
  try {
    rep = store::GetReport(st, ref->Project, ref->ID);
    if (!rep) return httpx::WriteError(w, 404, "unknown incident");
    // Only requests that turn a status page or link on are gated. Turning them off, or only
    // changing components or the password, passes.
    if (body.status_page.value_or(false) || body.share_link.value_or(false)) {
      if (!store::HasPublicEntry(st, ref->ID)) {
        return httpx::WriteError(w, 409, "write a public update first: only public entries leave the team");
      }
      std::optional<store::IncidentListItem> inc;
      try {
        inc = st.IncidentOf(ref->ID);
      } catch (const base::Error& e) {
        // The phase sync judges triage again from the stored state.
        base::Log("{}: read incident state: {}", internal::incidentDetail(r), e.what());
      }
      // When the state read failed, inc is empty and this refusal is skipped.
      if (inc && inc->Fields.State == "triage") {
        return httpx::WriteError(w, 409, "accept the incident first: a suggested incident is not published");
      }
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "publish incident", e);
  }
  if (body.view_password) {
    const std::size_t n = body.view_password->size();
    // For example, 5 bytes answers 400, 0 bytes clears the password, and 8 to 72 bytes sets it.
    if (n != 0 && (n < 8 || n > 72)) {
      return httpx::WriteInvalid(w, {{"view_password", "bytelen", "view_password must be between 8 and 72 bytes"}});
    }
    try {
      // An empty password stores an empty hash, which clears protection.
      const std::string hash = n == 0 ? "" : control::HashPassword(*body.view_password);
      // Brings the status phases in line too: a password-protected
      // incident shows on no status page.
      store::UpdateReport(st, ref->Project, ref->ID, rep->Title, rep->Description, hash, now);
      // The report is read again so the link step below works from what was just stored.
      rep = store::GetReport(st, ref->Project, ref->ID);
      if (!rep) return httpx::WriteError(w, 404, "unknown incident");
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "publish incident: view password", e);
    }
  }
  bool shared = false;
  try {
    // shared is true when the control plane maps this report's public uuid to this tenant. A true
    // share_link registers only when the link is not yet shared, and a false one unregisters only
    // when it is, so repeating a request changes nothing.
    shared = control::TenantForPublicReport(control_, rep->PublicUUID) == tenant_id;
    if (body.share_link && *body.share_link && !shared) {
      control::RegisterPublicReport(control_, rep->PublicUUID, tenant_id, now);
      shared = true;
    } else if (body.share_link && !*body.share_link && shared) {
      control::UnregisterPublicReport(control_, rep->PublicUUID);
      shared = false;
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "publish incident: public link", e);
  }
  // Sent when a status_page flag or a checked component list was given; either may be passed
  // through as nullopt.
  if (body.status_page || components) {
    try {
      st.SetReportStatus(ref->Project, ref->ID, body.status_page, components, now);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "publish incident: status pages", e);
    }
  }
  // The event records what was asked, not the result: components as a count, and the password only
  // as set or cleared, never its text. A failure to record is only logged.
  base::JsonValue published = base::JsonValue::Map();
  if (body.status_page) published.Add("status_page", base::JsonValue::Bool(*body.status_page));
  if (body.share_link) published.Add("share_link", base::JsonValue::Bool(*body.share_link));
  if (components) published.Add("components", base::JsonValue::Int(static_cast<std::int64_t>(components->size())));
  if (body.view_password) published.Add("view_password", base::JsonValue::Bool(!body.view_password->empty()));
  try {
    st.RecordIncidentEvent(ref->ID, "published", by, "human", now, &published);
  } catch (const base::Error& e) {
    base::Log("{}: record published: {}", internal::incidentDetail(r), e.what());
  }
  statusPagesChanged(tenant_id);
  audit(tenant_id, by, "incident.publish", internal::incidentDetail(r));
  // The answer reads the incident again and lists the alerts and entries filtered for the caller.
  // share_link is taken from the link step.
  base::JsonValue answer = base::JsonValue::Map();
  try {
    std::optional<store::IncidentListItem> inc = st.IncidentOf(ref->ID);
    if (!inc) return httpx::WriteError(w, 404, "unknown incident");
    base::JsonValue alerts = base::JsonValue::Array();
    for (const store::IncidentAlert& a : internal::visibleAlerts(r, st.IncidentAlerts(ref->ID))) {
      alerts.Push(valid::ToJSON(a));
    }
    base::JsonValue entries = base::JsonValue::Array();
    for (const store::IncidentEntry& e : internal::visibleEntries(r, st.IncidentEntries(ref->ID))) {
      entries.Push(valid::ToJSON(e));
    }
    const store::ReportStatus status = internal::reportStatus(st, inc->Report);
    answer.Add("alerts", std::move(alerts));
    answer.Add("entries", std::move(entries));
    answer.Add("incident", internal::incidentView(r, st, *inc, now, true, &status));
    answer.Add("share_link", base::JsonValue::Bool(shared));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "publish incident: read", e);
  }
  httpx::WriteJSON(w, 200, answer);
}

// Rotates the public link through rotatePublicLink, which has answered the request whenever it
// returns nullopt. It then records a published event marked link_rotated and answers with the new
// uuid and the sharing flag.
void ServerInternal::handleRotateIncidentLink(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  std::optional<Rotated> rotated = rotatePublicLink(w, r, st, ref->Project, ref->ID, "unknown incident");
  if (!rotated) return;
  const std::string by = httpx::AccountIDFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  base::JsonValue data = base::JsonValue::Map({{"link_rotated", base::JsonValue::Bool(true)}});
  try {
    st.RecordIncidentEvent(ref->ID, "published", by, "human", now, &data);
  } catch (const base::Error& e) {
    base::Log("{}: record published: {}", internal::incidentDetail(r), e.what());
  }
  statusPagesChanged(httpx::TenantIDFromContext(r));
  audit(httpx::TenantIDFromContext(r), by, "incident.rotate_link", internal::incidentDetail(r));
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Map({{"public_uuid", base::JsonValue::String(rotated->public_uuid)},
                                         {"share_link", base::JsonValue::Bool(rotated->shared)}}));
}

}  // namespace vn::server
