/*
 * Implements the project-visibility helpers on a request. Each one reads the caller's
 * ProjectAccess, role or TenantRoles from the request context and answers from them. An
 * unrestricted access (Limited false) takes the tenant-wide path, and a limited one goes through
 * its grants. No state is kept between calls.
 */
#include "authz/visibility.h"

#include "authz/decision.h"
#include "http/request.h"

namespace vn::authz {

bool callerSees(const http::Request& r, std::string_view project) {
  return httpx::ProjectAccessFromContext(r).Sees(project);
}

std::optional<std::vector<std::string>> grantedProjects(const http::Request& r) {
  control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  // An unrestricted caller has no list to give, and nullopt tells it apart from a limited caller
  // with no grants, who gets an empty vector.
  if (!access.Limited) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(access.Grants.size());
  for (const control::ProjectGrant& g : access.Grants) out.push_back(g.Project);
  return out;
}

control::Role projectRole(const http::Request& r, std::string_view project) {
  // RoleOn is handed the tenant role so it can answer with it for an unrestricted caller; value_or
  // turns a missing grant into the empty Role, whose permissions projectPerms then finds empty.
  return httpx::ProjectAccessFromContext(r).RoleOn(httpx::RoleFromContext(r), project).value_or(control::Role());
}

control::PermSet projectPerms(const http::Request& r, std::string_view project) {
  return httpx::TenantRolesFromContext(r).Perms(projectRole(r, project));
}

control::ProjectAccess incidentReadAccess(const http::Request& r) {
  static const control::Permission kIncidentsRead("incidents:read");
  return NarrowTo(kIncidentsRead, httpx::TenantRolesFromContext(r), httpx::ProjectAccessFromContext(r));
}

bool writesAcross(const http::Request& r, std::string_view area, const TouchedProjects& touched) {
  // The permission name is built on each call: area "incident_publishing" gives
  // "incident_publishing:write".
  control::Permission perm(std::string(area) + ":write");
  control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  if (!access.Limited) return roles.Has(httpx::RoleFromContext(r), perm);
  // touched(r) runs only for limited callers, so only they can meet its storage error; requiring
  // reached makes nothing touched or nothing granted answer false.
  auto [perms, reached] = GrantPerms(roles, access, touched(r));
  return reached && perms.Has(perm);
}

std::optional<std::vector<control::ProjectGrant>> visibleGrants(
    const control::ProjectAccess& viewer, const std::optional<std::vector<control::ProjectGrant>>& grants) {
  // Nothing to filter: the input goes back as it is, nullopt included.
  if (!grants || !viewer.Limited) return grants;
  std::vector<control::ProjectGrant> out;
  for (const control::ProjectGrant& g : *grants) {
    if (viewer.Sees(g.Project)) out.push_back(g);
  }
  return out;
}

}  // namespace vn::authz
