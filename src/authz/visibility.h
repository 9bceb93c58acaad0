// Project visibility on a request: after the role gate has let a request
// through, handlers keep a project-limited member to the projects they may
// see, with these functions, so the rule is applied the same way everywhere.
//
//   if (!vn::authz::callerSees(r, alert.Project)) return vn::httpx::WriteError(w, 404, "unknown alert");
//   alerts = vn::authz::filterByProject(r, std::move(alerts), [](const Alert& a) { return a.Project; });
//   vn::control::Role role = vn::authz::projectRole(r, "web");
//
// Each reads the caller's ProjectAccess, role and TenantRoles from the
// request (httpx/context.h); a request without them (outside the tenant
// plane) counts as unrestricted with the built-in roles. On grant-read
// routes the access there has already been narrowed (Narrow), so the list
// filters also drop projects whose grant role may not read that kind of
// record.
//
// Thread-safety: pure functions of the request; safe from any number of
// request tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/permissions.h"
#include "control/project_access.h"
#include "httpx/context.h"

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::authz {

// True for an unrestricted caller (any name); else whether a grant names
// `project`.
bool callerSees(const http::Request& r, std::string_view project);

// nullopt for an unrestricted caller; else the project of every grant, in
// the access's order.
std::optional<std::vector<std::string>> grantedProjects(const http::Request& r);

// The role that counts on `project`: the tenant role when unrestricted; the
// grant's role when limited; the empty role without a grant.
control::Role projectRole(const http::Request& r, std::string_view project);

// The permissions of projectRole: empty for a limited caller without a grant.
control::PermSet projectPerms(const http::Request& r, std::string_view project);

// The caller's access narrowed to "incidents:read" (NarrowTo).
control::ProjectAccess incidentReadAccess(const http::Request& r);

// The projects a request touches, as the role gate resolves them from the
// route's rule. Throws the storage error of reading the addressed object.
using TouchedProjects = std::function<std::vector<std::string>(const http::Request& r)>;

// Whether the caller may write `area` ("<area>:write") on what the request
// touches: by the tenant role when unrestricted; when limited, whether one
// touched project's grant role has it (false with none touched or granted).
// Throws what `touched` throws; the caller answers 500 "storage failure".
bool writesAcross(const http::Request& r, std::string_view area, const TouchedProjects& touched);

// What `viewer` may see of another member's grant list: the list unchanged
// when it is absent (an unrestricted member) or the viewer is unrestricted;
// otherwise the grants whose project the viewer sees, in order.
std::optional<std::vector<control::ProjectGrant>> visibleGrants(
    const control::ProjectAccess& viewer, const std::optional<std::vector<control::ProjectGrant>>& grants);

// The records the caller sees: all of them when unrestricted; else, in
// order, those whose project (by `project_of`) one of the caller's grants
// names.
template <class T, class ProjectOf>
std::vector<T> filterByProject(const http::Request& r, std::vector<T> records, ProjectOf project_of) {
  control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  if (!access.Limited) return records;
  std::erase_if(records, [&](const T& rec) { return !access.Sees(std::invoke(project_of, rec)); });
  return records;
}

}  // namespace vn::authz
