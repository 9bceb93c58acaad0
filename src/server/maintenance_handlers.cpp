// The maintenance-window routes of a project: list, create, preview, read,
// edit and delete windows and list a window's coming occurrences. The store
// validates the schedule, the scope and the status picks; a committed change
// is then announced to the project's endpoints, and a notice that cannot be
// queued is only logged.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/recurrence.h"
#include "control/control.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The count parameter is read with this default, with 1 as its lowest accepted value and the next
// constant as its highest.
constexpr int kDefaultCount = 10;
constexpr int kMaxCount = 100;

void writeUnknownWindow(http::ResponseWriter& w) { httpx::WriteError(w, 404, "unknown maintenance window"); }

// The preview route and the occurrences route both answer in this {"occurrences": [...]} shape.
// Reserving space first means the array is not regrown while it is filled.
base::JsonValue occurrencesJSON(const std::vector<config::Occurrence>& list) {
  base::JsonValue out = base::JsonValue::Array();
  out.Reserve(list.size());
  for (const config::Occurrence& o : list) out.Push(valid::ToJSON(o));
  return base::JsonValue::Object({{"occurrences", std::move(out)}});
}

// The `count` parameter; nullopt after the 400 is written.
std::optional<int> countParam(http::ResponseWriter& w, const http::Request& r) {
  // `bad` is set when the parameter is rejected. It becomes the single entry of the 400 reply, and
  // the empty optional tells the route to stop.
  auto [count, bad] = httpx::QueryInt(r, "count", kDefaultCount, 1, kMaxCount);
  if (bad) {
    httpx::WriteInvalidStatus(w, 400, {*bad});
    return std::nullopt;
  }
  return count;
}

}  // namespace

// Only the routes that carry a window body (create, preview, update) use this. A schedule field
// error is answered first as a 400 naming that field, then a cap refusal, and anything else as a
// storage error. Routes without a body call writeStorageErr directly, so their failures are never
// reported as a field of the request.
void ServerInternal::writeMaintenanceErr(http::ResponseWriter& w, const base::Error& err) {
  if (const auto* field = err.As<config::WindowFieldError>()) {
    return httpx::WriteInvalidStatus(w, 400, {{field->Field(), "invalid", field->FieldMessage()}});
  }
  if (writeCapRefusal(w, err)) return;
  writeStorageErr(w, err);
}

// An empty optional means the component does not exist. An empty list means it exists but is bound
// to no project.
std::optional<std::vector<std::string>> ServerInternal::componentBoundProjects(store::Store& st,
                                                                               const std::string& id) {
  // An unknown component is left to the store, which refuses the pick with
  // its position in the list.
  if (!st.StatusComponentExists(id)) return std::nullopt;
  return st.ComponentProjects(id);
}

// Returns true only when nothing has been written. Each component passes if it is unknown, if it
// is bound to this project, or if it is unbound and the caller's project access is not limited.
// For example, a component bound only to "api" and picked in project "web" gets a 400 that names
// both, and checking stops at the first failure.
bool ServerInternal::windowComponentsAllowed(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                                             const std::string& project, const std::vector<std::string>& components) {
  const bool limited = httpx::ProjectAccessFromContext(r).Limited;
  for (const std::string& id : components) {
    std::optional<std::vector<std::string>> bound;
    try {
      bound = componentBoundProjects(st, id);
    } catch (const base::Error& e) {
      internal::refuseStorageFailure(w, "read status component", e);
      return false;
    }
    if (!bound) continue;
    const bool passes = bound->empty() ? !limited
                                       : std::find(bound->begin(), bound->end(), project) != bound->end();
    if (!passes) {
      httpx::WriteInvalidStatus(w, 400,
                                {{"components", "project", "component " + id + " is not bound to project " + project}});
      return false;
    }
  }
  return true;
}

// The caller's address when an account is present and has one, otherwise "API key". A failed
// account read is only logged, so naming the actor never fails the request.
std::string ServerInternal::muteActor(const http::Request& r) {
  const std::string account_id = httpx::AccountIDFromContext(r);
  if (account_id.empty()) return "API key";
  try {
    if (std::optional<control::Account> a = control_.Account(account_id); a && !a->Email.empty()) return a->Email;
  } catch (const base::Error& e) {
    base::Log("read account {} for a notice: {}", account_id, e.what());
  }
  return "API key";
}

// This is called only after the store has committed the change. A notice that cannot be queued is
// logged and swallowed, so the route still answers with success.
void ServerInternal::announceMaintenance(const http::Request& r, store::Store& st, const std::string& project,
                                         std::string_view event, const store::MaintenanceWindow& window) {
  const std::string by = muteActor(r);
  try {
    st.AnnounceMaintenance(project, event, window, by, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("announce {} {}/{}: {}", event, base::LogQuote(project), base::LogQuote(window.id), e.what());
  }
}

void ServerInternal::handleListMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::vector<store::MaintenanceWindow> windows;
  try {
    windows = at->st->MaintenanceWindows(at->project, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(windows.size());
  for (const store::MaintenanceWindow& mw : windows) list.Push(valid::ToJSON(mw));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"windows", std::move(list)}}));
}

// The order is decode, component binding check, store create, notice, audit, then 201. The binding
// check runs before the store, so a binding refusal is returned ahead of any schedule validation.
void ServerInternal::handleCreateMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  store::MaintenanceInput in;
  if (httpx::DecodeJSON(w, r, in)) return;
  if (!windowComponentsAllowed(w, r, *at->st, at->project, in.components)) return;
  std::optional<store::MaintenanceWindow> created;
  try {
    created = at->st->CreateMaintenanceWindow(at->project, std::move(in), httpx::AccountIDFromContext(r),
                                              base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeMaintenanceErr(w, e);
  }
  // A failed notice does not stop the audit or the reply.
  announceMaintenance(r, *at->st, at->project, store::kMaintenanceScheduled, *created);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "maintenance_window.create",
        at->project + "/" + created->id);
  httpx::WriteJSON(w, 201, *created);
}

// The count is checked before the body is read, so a bad count gets its 400 whatever the body
// holds. Nothing is stored, announced or audited here.
void ServerInternal::handlePreviewMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<int> count = countParam(w, r);
  if (!count) return;
  store::MaintenanceInput in;
  if (httpx::DecodeJSON(w, r, in)) return;
  std::vector<config::Occurrence> next;
  try {
    next = at->st->PreviewMaintenance(at->project, std::move(in), *count, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeMaintenanceErr(w, e);
  }
  httpx::WriteJSON(w, 200, occurrencesJSON(next));
}

// The store returns no window for an unknown id, which becomes a 404.
void ServerInternal::handleGetMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::MaintenanceWindow> found;
  try {
    found = at->st->GetMaintenanceWindow(at->project, r.PathValue("wid"), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!found) return writeUnknownWindow(w);
  httpx::WriteJSON(w, 200, *found);
}

// The component check runs before the store looks up `wid`. An unknown window whose body picks a
// disallowed component therefore gets the 400, not the 404.
void ServerInternal::handleUpdateMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  store::MaintenanceInput in;
  if (httpx::DecodeJSON(w, r, in)) return;
  if (!windowComponentsAllowed(w, r, *at->st, at->project, in.components)) return;
  const std::string wid(r.PathValue("wid"));
  std::optional<store::MaintenanceWindow> updated;
  try {
    updated = at->st->UpdateMaintenanceWindow(at->project, wid, std::move(in), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeMaintenanceErr(w, e);
  }
  if (!updated) return writeUnknownWindow(w);
  announceMaintenance(r, *at->st, at->project, store::kMaintenanceChanged, *updated);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "maintenance_window.update",
        at->project + "/" + wid);
  httpx::WriteJSON(w, 200, *updated);
}

// Failures go through writeStorageErr rather than writeMaintenanceErr, because no schedule is
// validated here. The store returns the deleted window, which the cancellation notice describes.
// Deleting the same id again finds nothing and gets a 404.
void ServerInternal::handleDeleteMaintenance(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string wid(r.PathValue("wid"));
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<store::MaintenanceWindow> before;
  try {
    // The window as it was, read in the delete's own transaction; the
    // notice needs none of its occurrences.
    before = at->st->DeleteMaintenanceWindow(at->project, wid, now);
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!before) return writeUnknownWindow(w);
  announceMaintenance(r, *at->st, at->project, store::kMaintenanceCancelled, *before);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "maintenance_window.delete",
        at->project + "/" + wid);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

// The count is validated first. An empty optional from the store means an unknown window and
// becomes a 404.
void ServerInternal::handleMaintenanceOccurrences(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<int> count = countParam(w, r);
  if (!count) return;
  std::optional<std::vector<config::Occurrence>> next;
  try {
    next = at->st->MaintenanceOccurrences(at->project, r.PathValue("wid"), *count, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!next) return writeUnknownWindow(w);
  httpx::WriteJSON(w, 200, occurrencesJSON(*next));
}

}  // namespace vn::server
