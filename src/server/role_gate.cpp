// The role gate: authorization of every API-key request (and of a parked
// one again after its wait) against its route's rule.
#include "server/role_gate.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "authz/decision.h"
#include "base/error.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/alerts.h"
#include "store/incidents.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The projects of the alert, log line or incident a path names; none when
// it does not exist, so a project-limited member is answered the object's
// 404, the answer that reveals and allows nothing.
std::vector<std::string> objectProjects(store::Store* st, std::string_view kind, std::string_view id) {
  if (st == nullptr) return {};
  if (kind == "log") {
    std::optional<std::int64_t> line = httpx::ParseDecimal(id);
    if (!line) return {};
    std::optional<store::ProjectLogLine> found = st->LogLineByID(*line);
    if (!found) return {};
    return {found->Project};
  }
  if (kind == "incident") {
    // The incident's own project and those of its attached alerts; a
    // team-wide incident without alerts touches none and stays out of a
    // project-limited member's reach.
    std::optional<std::int64_t> number = httpx::ParseDecimal(id);
    if (!number || *number < 1) return {};
    try {
      const std::string incident_id = st->IncidentByNumber(*number).ID;
      return st->IncidentProjects({incident_id})[incident_id];
    } catch (const base::Error& e) {
      if (e.Is(store::ErrIncidentNotFound)) return {};
      throw;
    }
  }
  if (kind != "alert") return {};
  std::optional<store::AlertSnapshot> alert = st->Alert(id);
  if (!alert) return {};
  return {alert->Project};
}

}  // namespace

std::vector<std::string> requestProjects(const http::Request& r) {
  const authz::Rule* rule = authz::Lookup(r.Pattern());
  if (rule == nullptr) return {};
  if (rule->Scope == authz::kScopeProject) return {std::string(r.PathValue("id"))};
  if (rule->Scope != authz::kScopeObject) return {};
  store::Store* st = httpx::StoreFromContext(r);
  if (rule->Object == "alert") return objectProjects(st, rule->Object, r.PathValue("id"));
  // Log lines and incidents are named by numbers; anything else names none.
  std::string_view id = rule->Object == "log" ? r.PathValue("id") : r.PathValue("number");
  if (!httpx::ParseDecimal(id)) return {};
  return objectProjects(st, rule->Object, id);
}

bool ServerInternal::roleGate(http::ResponseWriter& w, http::Request& r, control::ProjectAccess access,
                              control::TenantRoles roles, bool again) {
  // An unrestricted access and the built-in role set are what the request
  // reads when it carries none; a first judgement leaves them off, which
  // spares a parked long poll two allocations for its whole wait.
  if (again || access.Limited) httpx::SetProjectAccess(r, access);
  if (again || !roles.NoCustom()) httpx::SetTenantRoles(r, roles);

  const std::string& pattern = r.Pattern();
  if (access.Limited) {
    std::vector<std::string> projects;
    try {
      projects = requestProjects(r);
    } catch (const base::Error& e) {
      internal::refuseStorageFailure(w, "role gate: resolve the request's projects", e);
      return false;
    }
    authz::Decision d = authz::Decide(pattern, roles, httpx::RoleFromContext(r), access, projects);
    if (!d.Allowed()) {
      httpx::WriteError(w, d.Status, d.Message);
      return false;
    }
    control::ProjectAccess narrowed = authz::Narrow(pattern, roles, access);
    if (narrowed.Grants.size() != access.Grants.size()) httpx::SetProjectAccess(r, std::move(narrowed));
    return true;
  }
  if (!authz::Allows(pattern, httpx::PermsFromContext(r))) {
    httpx::WriteError(w, 403, authz::RefusalFor(pattern));
    return false;
  }
  return true;
}

}  // namespace vn::server
