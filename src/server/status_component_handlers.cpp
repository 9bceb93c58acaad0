// The component routes of a status page: create, edit and delete components
// with their bindings, read a component's timeline, and add, edit and remove
// its manual phases. A binding names a check or a rule of a project the
// caller sees; a check must alert of its own, so the page and the pager share
// one definition of down.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "authz/visibility.h"
#include "config/zones.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/status_view.h"
#include "server/store_replies.h"
#include "store/checks.h"
#include "store/rules.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/uptime.h"

namespace vn::server {
namespace {

// The check kinds that may stand for a component.
constexpr std::string_view kStatusBindableAddons[] = {"httpcheck", "tcpcheck", "icmpping",
                                                      "dnscheck",  "sshcheck", "tlscert"};
constexpr int kDefaultTimelineDays = 90;

// One binding as decoded from the body. Check and rule are both optional here;
// statusComponentFromRequest enforces that exactly one is given and reports it as a one_of refusal
// on bindings[i]. Impact accepts only degraded, partial or major, so a binding can never ask for
// maintenance.
struct StatusBindingRequest {
  std::string project;
  std::string check;
  std::string rule;
  std::string impact;

  static const valid::Fields<StatusBindingRequest>& Describe() {
    static const valid::Fields<StatusBindingRequest> fields{
        {&StatusBindingRequest::project, "project", "required,max=200"},
        {&StatusBindingRequest::check, "check", "max=200"},
        {&StatusBindingRequest::rule, "rule", "max=128"},
        {&StatusBindingRequest::impact, "impact", "required,oneof=degraded partial major"},
    };
    return fields;
  }
};

// The body of both component create and component update. The bindings list holds at most 20
// entries and replaces the component's bindings as a whole, so a PUT without bindings leaves the
// component with none. A missing show_latency reads as false.
struct StatusComponentRequest {
  std::string name;
  std::string description;
  std::string group;
  // Left empty when the body has no position; statusComponentFromRequest then passes -1 on, which
  // keeps 0 a real position distinct from none.
  std::optional<std::int64_t> position;
  bool show_latency = false;
  std::vector<StatusBindingRequest> bindings;

  static const valid::Fields<StatusComponentRequest>& Describe() {
    static const valid::Fields<StatusComponentRequest> fields{
        {&StatusComponentRequest::name, "name", "required,bytelen=1-120,visible_text"},
        {&StatusComponentRequest::description, "description", "bytelen=0-500"},
        {&StatusComponentRequest::group, "group", "bytelen=0-80"},
        {&StatusComponentRequest::position, "position", "omitempty,gte=0,lte=10000"},
        {&StatusComponentRequest::show_latency, "show_latency"},
        {&StatusComponentRequest::bindings, "bindings", "max=20,dive"},
    };
    return fields;
  }
};

// The body of both phase add and phase update. A started_at of 0, including an absent one, means
// the current time (see phaseFromRequest). On add, hidden is always overwritten with false; only
// update honours it.
struct StatusPhaseRequest {
  std::string state;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  bool hidden = false;

  static const valid::Fields<StatusPhaseRequest>& Describe() {
    static const valid::Fields<StatusPhaseRequest> fields{
        {&StatusPhaseRequest::state, "state", "required,oneof=degraded partial major maintenance"},
        {&StatusPhaseRequest::started_at, "started_at", "gte=0"},
        {&StatusPhaseRequest::ended_at, "ended_at", "omitempty,gte=0"},
        {&StatusPhaseRequest::hidden, "hidden"},
    };
    return fields;
  }
};

// Linear scan over the six check kinds that may back a component; any other addon is refused at
// bindings[i].check with rule addon.
bool bindableAddon(std::string_view addon) {
  for (std::string_view a : kStatusBindableAddons) {
    if (a == addon) return true;
  }
  return false;
}

// Builds the field path from the binding's index and key. For example, index 1 with key ".project"
// gives bindings[1].project, and an empty key gives bindings[0]. Writes a 400 that carries that
// single field entry.
void refuseBinding(http::ResponseWriter& w, std::size_t index, std::string_view key, std::string rule,
                   std::string message) {
  std::string field = "bindings[" + std::to_string(index) + "]" + std::string(key);
  httpx::WriteInvalidStatus(w, 400, {{std::move(field), std::move(rule), std::move(message)}});
}

// The component ready for the store, plus warnings about adjustments made while checking it. Only
// componentBody reads the warnings; they are never passed to the store.
struct CheckedComponent {
  store::StatusComponent component;
  std::vector<std::string> warnings;
};

// The validated component and its warnings, or nullopt after the refusal.
// Bindings are examined in order; the first failing one ends the request.
std::optional<CheckedComponent> statusComponentFromRequest(http::ResponseWriter& w, const http::Request& r,
                                                           store::Store& st, const StatusComponentRequest& req) {
  CheckedComponent out;
  out.component.Group = req.group;
  out.component.Name = req.name;
  out.component.Description = req.description;
  // A missing position becomes -1, so a sent 0 stays distinguishable from no position at all.
  out.component.Position = req.position.value_or(-1);
  out.component.ShowLatency = req.show_latency;
  try {
    for (std::size_t i = 0; i < req.bindings.size(); ++i) {
      const StatusBindingRequest& b = req.bindings[i];
      // The test is true when both names are empty or both are set. A binding with check "home"
      // and rule "errors" is refused, and so is a binding with neither.
      if (b.check.empty() == b.rule.empty()) {
        refuseBinding(w, i, "", "one_of", "a binding names exactly one of check or rule");
        return std::nullopt;
      }
      // An unknown project and a project the caller cannot see get the same "unknown project"
      // reply, so the answer does not reveal whether a hidden project exists.
      if (!st.ProjectExists(b.project) || !authz::callerSees(r, b.project)) {
        refuseBinding(w, i, ".project", "exists", "unknown project");
        return std::nullopt;
      }
      store::StatusBinding binding;
      binding.Project = b.project;
      binding.Impact = b.impact;
      if (!b.check.empty()) {
        std::optional<store::CheckInfo> check = st.GetCheck(b.project, b.check);
        if (!check) {
          refuseBinding(w, i, ".check", "exists", "unknown check");
          return std::nullopt;
        }
        // The addon kind is checked before alerting. A non-bindable check is therefore refused as
        // addon even when it also does not alert.
        if (!bindableAddon(check->addon)) {
          refuseBinding(w, i, ".check", "addon",
                        "a " + check->addon + " check cannot stand for a component; bind a rule that watches it "
                                              "instead");
          return std::nullopt;
        }
        // An empty AlertRule marks a check that does not alert. Such a check is refused, so a
        // bound check's down state is always one the pager also acts on.
        if (check->AlertRule.empty()) {
          refuseBinding(w, i, ".check", "alerting",
                        "this check does not alert; turn on its alert_if first, so the page and the pager share one "
                        "definition of down");
          return std::nullopt;
        }
        binding.Kind = "check";
        binding.Target = check->name;
        // Certificate checks are forced to degraded. The warning is added only when the requested
        // impact differed, so asking for degraded from the start gives no warning.
        if (check->addon == "tlscert" && binding.Impact != "degraded") {
          binding.Impact = "degraded";
          out.warnings.push_back("A certificate check is a notice, never downtime: " + check->name +
                                 " is bound as degraded.");
        }
      } else {
        if (!st.GetRule(b.project, b.rule)) {
          refuseBinding(w, i, ".rule", "exists", "unknown rule");
          return std::nullopt;
        }
        binding.Kind = "rule";
        binding.Target = b.rule;
      }
      // Duplicates are matched on project, kind and target only, not on impact. The same rule
      // bound once as major and once as partial is refused at the second index. The scan is
      // quadratic but capped by the 20-binding limit.
      for (const store::StatusBinding& seen : out.component.Bindings) {
        if (seen.Project == binding.Project && seen.Kind == binding.Kind && seen.Target == binding.Target) {
          refuseBinding(w, i, "", "unique", "this component already binds that target");
          return std::nullopt;
        }
      }
      out.component.Bindings.push_back(std::move(binding));
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "check status bindings", e);
    return std::nullopt;
  }
  return out;
}

// The validated phase, or nullopt after the refusal. A start of 0 is now.
std::optional<store::StatusPhase> phaseFromRequest(http::ResponseWriter& w, const StatusPhaseRequest& req,
                                                   std::int64_t now) {
  store::StatusPhase p;
  p.State = req.state;
  // A start of 0 means now. This also holds on update, so editing a phase without started_at moves
  // its start to the current time.
  p.StartedAt = req.started_at == 0 ? now : req.started_at;
  p.EndedAt = req.ended_at;
  p.Hidden = req.hidden;
  // The allowed window is the store's rule, which the refusal text below spells out. Any failure
  // is reported on started_at, even when ended_at is the value out of range.
  if (!store::Store::StatusPhaseRange(p.StartedAt, p.EndedAt, now)) {
    httpx::WriteInvalid(w, {{"started_at", "range",
                             "a phase starts within the last 400 days and not in the future, and ends after it starts "
                             "and not in the future"}});
    return std::nullopt;
  }
  return p;
}

// Shared by the phase add, update and remove handlers. The two not-found errors become 404s with
// their own text; every other error becomes a storage failure.
void writePhaseErr(http::ResponseWriter& w, const base::Error& err) {
  if (err.Is(store::ErrStatusComponentNotFound)) return httpx::WriteError(w, 404, "unknown status component");
  if (err.Is(store::ErrStatusPhaseNotFound)) return httpx::WriteError(w, 404, "unknown status phase");
  internal::refuseStorageFailure(w, "write status phase", err);
}

// The warnings key is added only when there is at least one warning, so a component created
// without adjustments has no warnings member at all.
base::JsonValue componentBody(const store::StatusComponent& c, const std::vector<std::string>& warnings) {
  base::JsonValue o = internal::componentJSON(c);
  if (!warnings.empty()) {
    base::JsonValue list = base::JsonValue::Array();
    for (const std::string& s : warnings) list.Push(base::JsonValue::String(s));
    o.Add("warnings", std::move(list));
  }
  return o;
}

// The component of the path's {cid} on `page`; nullopt after the 404.
std::optional<store::StatusComponent> componentOf(http::ResponseWriter& w, const http::Request& r,
                                                  const store::StatusPage& page) {
  // Linear search of the already loaded page for the path's cid. It returns a copy, so later edits
  // to the result do not touch page.
  for (const store::StatusComponent& c : page.Components) {
    if (c.ID == r.PathValue("cid")) return c;
  }
  httpx::WriteError(w, 404, "unknown status component");
  return std::nullopt;
}

// The instant `days` calendar days before `now` in the zone, at the same
// wall-clock time. Two rounds settle the offset, which can differ between
// the guess and the answer only across a clock change.
std::int64_t daysBefore(const config::Zone& zone, std::int64_t now, int days) {
  // Wall-clock seconds in the zone, counted as if they were UTC, minus whole days. For the UTC
  // zone with now=1000000 and days=7, local is 1000000-604800=395200.
  const std::int64_t local =
      zone.ToLocal(std::chrono::sys_seconds{std::chrono::seconds{now}}).time_since_epoch().count() -
      std::int64_t{days} * 86400;
  // First guess: the zone's offset is looked up at the local value treated as an instant. In UTC
  // this leaves t=395200.
  std::int64_t t = local - zone.OffsetAt(std::chrono::sys_seconds{std::chrono::seconds{local}});
  // Second round: the offset is taken at the guessed instant instead. This corrects the guess when
  // a clock change lies between local and t.
  t = local - zone.OffsetAt(std::chrono::sys_seconds{std::chrono::seconds{t}});
  return t;
}

}  // namespace

// Steps in order: decode, load the page, check the bindings, then store. Because of this order,
// any refusal writes nothing. Only after a successful create is the change announced and audited,
// and the stored bindings are then marked on the returned copy for the 201 reply.
void ServerInternal::handleCreateStatusComponent(http::ResponseWriter& w, http::Request& r) {
  StatusComponentRequest in;
  // DecodeJSON returns true when it has already written a refusal.
  if (httpx::DecodeJSON(w, r, in)) return;
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  store::Store& st = *httpx::StoreFromContext(r);
  // Validation runs before the store is touched, so a refused binding leaves no component row
  // behind.
  std::optional<CheckedComponent> checked = statusComponentFromRequest(w, r, st, in);
  if (!checked) return;
  std::optional<store::StatusComponent> created;
  try {
    created = st.CreateStatusComponent(page->ID, checked->component, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A store error for a page that vanished after loadStatusPage becomes a 404. writeCapRefusal
    // answers a cap error and returns true; anything else is a storage failure.
    if (e.Is(store::ErrStatusPageNotFound)) return httpx::WriteError(w, 404, "unknown status page");
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "create status component", e);
  }
  // The change notice and the audit entry happen only after a successful write. The audit detail
  // is "pageID/componentID".
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_component.create", page->ID + "/" + created->ID);
  try {
    // markMissing runs on the reply's copy of the bindings only. A target that no longer exists
    // shows as missing in the answer without that flag being stored.
    internal::markMissing(st, created->Bindings);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read status bindings", e);
  }
  httpx::WriteJSON(w, 201, componentBody(*created, checked->warnings));
}

// Same checks and flow as create, but the body replaces the component's fields and bindings as a
// whole. Binding refusals come before the store is asked, so an unknown cid with a bad binding
// gets a 400, not a 404.
void ServerInternal::handleUpdateStatusComponent(http::ResponseWriter& w, http::Request& r) {
  StatusComponentRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<CheckedComponent> checked = statusComponentFromRequest(w, r, st, in);
  if (!checked) return;
  // The ID comes from the path only after validation; any ID in the body has no field in the
  // request type.
  checked->component.ID = std::string(r.PathValue("cid"));
  std::optional<store::StatusComponent> updated;
  try {
    updated = st.UpdateStatusComponent(page->ID, checked->component, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrStatusComponentNotFound)) return httpx::WriteError(w, 404, "unknown status component");
    return internal::refuseStorageFailure(w, "update status component", e);
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_component.update", page->ID + "/" + updated->ID);
  try {
    internal::markMissing(st, updated->Bindings);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read status bindings", e);
  }
  httpx::WriteJSON(w, 200, componentBody(*updated, checked->warnings));
}

// No body is read. A second delete of the same cid reaches the store's not-found error and answers
// 404.
void ServerInternal::handleDeleteStatusComponent(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string cid(r.PathValue("cid"));
  try {
    st.DeleteStatusComponent(page->ID, cid);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrStatusComponentNotFound)) return httpx::WriteError(w, 404, "unknown status component");
    return internal::refuseStorageFailure(w, "delete status component", e);
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_component.delete", page->ID + "/" + cid);
  w.WriteHeader(204);
}

// days defaults to 90 when the query is absent or empty. The reply's days array holds one entry
// per day of the window, along with the phases that overlap it.
void ServerInternal::handleStatusTimeline(http::ResponseWriter& w, http::Request& r) {
  int days = kDefaultTimelineDays;
  if (std::optional<std::string> raw = r.Query("days"); raw && !raw->empty()) {
    // Digits only (no sign, no exponent); a long run of them is out of
    // range whatever its value.
    long long parsed = 0;
    // At most 9 digits keeps stoll far from overflow, and the digit-only test refuses signs and
    // exponents. For example, "007" parses as 7, while "+7", "-1", "1e1" and a 20-digit run are
    // all refused.
    bool ok = raw->size() <= 9 && raw->find_first_not_of("0123456789") == std::string::npos;
    if (ok) parsed = std::stoll(*raw);
    if (!ok || parsed < 1 || parsed > 90) return httpx::WriteInvalid(w, {{"days", "range", "days is 1-90"}});
    days = static_cast<int>(parsed);
  }
  store::Store& st = *httpx::StoreFromContext(r);
  evaluateStatusPage(st, r.PathValue("pid"));
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  std::optional<store::StatusComponent> component = componentOf(w, r, *page);
  if (!component) return;
  // A stored zone that no longer loads (the zone database changed since)
  // falls back to UTC, as on the public page.
  std::optional<config::Zone> zone = config::resolveStoredZone(page->Timezone);
  // Falls back to UTC when the stored zone no longer loads, so the timeline still answers.
  if (!zone) zone = config::Zone::Utc();
  const std::int64_t now = base::UnixSeconds(now_());
  // The window runs from the same wall-clock time days calendar days back, up to one second past
  // now.
  const std::int64_t from = daysBefore(*zone, now, days);
  const std::int64_t to = now + 1;
  base::JsonValue phases_json = base::JsonValue::Array();
  store::UptimeSummary summary;
  try {
    // The component's history in one snapshot, on a reader.
    dialect::ReadScope snapshot(st.DB());
    std::vector<store::StatusPhase> phases =
        internal::phasesForCaller(r, st, st.StatusPhases(component->ID, from, to), *component);
    std::vector<store::Span> spans = st.ComponentMaintenance(from, to, *component);
    // The daily summary is built from the component's phases, its creation time and the
    // maintenance spans, with day boundaries taken in the page's zone.
    summary = store::DailyUptime(phases, component->CreatedAt, days, now, *zone, spans);
    for (const store::StatusPhase& p : phases) phases_json.Push(internal::phaseJSON(p));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read status timeline", e);
  }
  base::JsonValue days_json = base::JsonValue::Array();
  days_json.Reserve(summary.Days.size());
  // A day with no uptime value is written as JSON null rather than 0.
  for (const store::DayUptime& d : summary.Days) {
    days_json.Push(base::JsonValue::Object(
        {{"date", base::JsonValue::String(d.Date)},
         {"uptime", d.Uptime ? base::JsonValue::Float(*d.Uptime) : base::JsonValue()},
         {"downtime_seconds", base::JsonValue::Int(d.DowntimeSeconds)},
         {"maintenance_seconds", base::JsonValue::Int(d.MaintenanceSeconds)},
         {"worst", base::JsonValue::String(d.Worst)}}));
  }
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object(
                       {{"days", std::move(days_json)},
                        {"phases", std::move(phases_json)},
                        {"state", base::JsonValue::String(component->State)},
                        {"uptime", summary.Uptime ? base::JsonValue::Float(*summary.Uptime) : base::JsonValue()}}));
}

// The phase is validated before the page and component are loaded. A bad range is therefore
// refused with 400 even on an unknown page or component.
void ServerInternal::handleAddStatusPhase(http::ResponseWriter& w, http::Request& r) {
  StatusPhaseRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<store::StatusPhase> phase = phaseFromRequest(w, in, now);
  if (!phase) return;
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  std::optional<store::StatusComponent> component = componentOf(w, r, *page);
  if (!component) return;
  phase->CreatedBy = httpx::AccountIDFromContext(r);
  // A new phase is always visible, whatever hidden the body sent; it can only be hidden later
  // through update.
  phase->Hidden = false;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPhase> added;
  try {
    added = st.AddStatusPhase(page->ID, component->ID, *phase, now);
  } catch (const base::Error& e) {
    return writePhaseErr(w, e);
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  // The audit detail is "componentID/phaseID".
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_phase.create", component->ID + "/" + added->ID);
  httpx::WriteJSON(w, 201, internal::phaseJSON(*added));
}

// The edit replaces state, start, end and hidden together. The same phase validation as add
// applies, including 0 meaning now.
void ServerInternal::handleUpdateStatusPhase(http::ResponseWriter& w, http::Request& r) {
  StatusPhaseRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<store::StatusPhase> phase = phaseFromRequest(w, in, now);
  if (!phase) return;
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  std::optional<store::StatusComponent> component = componentOf(w, r, *page);
  if (!component) return;
  // The phase ID comes from the path's phid; the store reports an unknown one, which writePhaseErr
  // turns into a 404.
  store::StatusPhaseEdit edit{.ID = std::string(r.PathValue("phid")),
                              .State = phase->State,
                              .StartedAt = phase->StartedAt,
                              .EndedAt = phase->EndedAt,
                              .Hidden = phase->Hidden};
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPhase> updated;
  try {
    updated = st.UpdateStatusPhase(page->ID, component->ID, edit, now);
  } catch (const base::Error& e) {
    return writePhaseErr(w, e);
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_phase.update", component->ID + "/" + updated->ID);
  httpx::WriteJSON(w, 200, internal::phaseJSON(*updated));
}

// No body is read. A repeated removal reaches the store's not-found error and answers 404 through
// writePhaseErr.
void ServerInternal::handleRemoveStatusPhase(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  std::optional<store::StatusComponent> component = componentOf(w, r, *page);
  if (!component) return;
  const std::string phid(r.PathValue("phid"));
  store::Store& st = *httpx::StoreFromContext(r);
  try {
    st.RemoveStatusPhase(page->ID, component->ID, phid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writePhaseErr(w, e);
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_phase.delete", component->ID + "/" + phid);
  w.WriteHeader(204);
}

}  // namespace vn::server
