// ProjectGrant and ProjectAccess: which of a tenant's projects a member may
// see, and with which role on each. An unrestricted member (the empty
// access) sees every project with the tenant role; a project-limited member
// sees only the projects it holds a grant on and acts on each with the
// grant's role instead of the tenant role. An owner is never limited and no
// grant carries the owner role.
//
//   ProjectAccess access = control.ProjectAccess(account_id, tenant_id);
//   if (!access.Sees("web")) return NotFound();
//   std::optional<Role> role = access.RoleOn(tenant_role, "web");  // nullopt: no grant
//   std::vector<ProjectGrant> grants = ValidateGrants(request_grants);  // sorted by project
//
// A request reads its caller's access once and keeps that snapshot.
//
// Thread-safety: plain values; every function here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/permissions.h"

namespace vn::control {

// One project a limited member may see, with the role it acts with there.
// In JSON (invite project lists, HTTP bodies) the members are "project" and
// "role".
struct ProjectGrant {
  std::string Project;  // the project's name in the tenant store
  control::Role Role;   // a built-in role other than owner, or a custom role ID
  bool operator==(const ProjectGrant&) const = default;
};

// A member's project access. The default value is "not limited".
struct ProjectAccess {
  bool Limited = false;
  // Sorted by project (byte order); empty when not limited. A limited access
  // with no grants sees no project at all.
  std::vector<ProjectGrant> Grants;

  // A copy of the grants when limited (possibly empty, which still means
  // limited), nullopt when not limited.
  std::optional<std::vector<ProjectGrant>> Projects() const;

  // The role that counts on `project`: the tenant role when not limited;
  // when limited, the grant's role, or nullopt without a grant there.
  std::optional<control::Role> RoleOn(const control::Role& tenant_role, std::string_view project) const;

  // True when not limited, or when a grant names `project` exactly.
  bool Sees(std::string_view project) const;

  bool operator==(const ProjectAccess&) const = default;
};

// "control: invalid project grant": an empty grant list, an empty or
// repeated project, or an empty or owner role.
extern const base::Error ErrInvalidGrant;
// "control: an owner cannot be limited to projects".
extern const base::Error ErrOwnerLimited;

// The normal form of a grant list: a copy sorted by project (byte order).
// Throws ErrInvalidGrant for an empty list, or for the first grant with an
// empty project, a project named before, or an empty or "owner" role.
// Whether the roles exist in a tenant is not examined here.
std::vector<ProjectGrant> ValidateGrants(const std::vector<ProjectGrant>& grants);

}  // namespace vn::control
