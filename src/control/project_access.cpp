/*
 * Implements the project-access queries and grant validation. The three ProjectAccess methods
 * return "everything" at once when Limited is false and otherwise search Grants linearly by exact
 * project name; ValidateGrants checks a requested list and returns its sorted copy.
 */
#include "control/project_access.h"

#include <algorithm>
#include <set>

namespace vn::control {

const base::Error ErrInvalidGrant = base::Error::Sentinel("control: invalid project grant");
const base::Error ErrOwnerLimited = base::Error::Sentinel("control: an owner cannot be limited to projects");

std::optional<std::vector<ProjectGrant>> ProjectAccess::Projects() const {
  if (!Limited) return std::nullopt;
  return Grants;
}

std::optional<Role> ProjectAccess::RoleOn(const Role& tenant_role, std::string_view project) const {
  if (!Limited) return tenant_role;
  for (const ProjectGrant& g : Grants) {
    if (g.Project == project) return g.Role;
  }
  return std::nullopt;
}

bool ProjectAccess::Sees(std::string_view project) const {
  if (!Limited) return true;
  return std::any_of(Grants.begin(), Grants.end(), [&](const ProjectGrant& g) { return g.Project == project; });
}

std::vector<ProjectGrant> ValidateGrants(const std::vector<ProjectGrant>& grants) {
  if (grants.empty()) throw ErrInvalidGrant;
  std::vector<ProjectGrant> out = grants;
  // The views point into the strings of out, which stay in place until the sort, after the last
  // insertion.
  std::set<std::string_view> seen;
  for (const ProjectGrant& g : out) {
    // Grants are checked in list order, so the first bad one throws; a repeated project is caught
    // at its second appearance.
    if (g.Project.empty() || g.Role.empty() || g.Role == kRoleOwner) throw ErrInvalidGrant;
    if (!seen.insert(g.Project).second) throw ErrInvalidGrant;
  }
  std::sort(out.begin(), out.end(), [](const ProjectGrant& a, const ProjectGrant& b) { return a.Project < b.Project; });
  return out;
}

}  // namespace vn::control
