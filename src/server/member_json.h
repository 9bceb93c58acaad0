// The member object of the member routes (the listing, a role change, a
// project limit) and what builds it: each member's project grants as the
// viewer may see them; the audit text of a grant list; and the grant list
// of a request body, read by the member and invite routes.
//
//   std::vector<MemberJSON> out = api.membersJSON(tid, control.TenantMembers(tid), viewer_access);
//   withMemberProjects(control, tid, memberships, out, viewer_access);   // done by membersJSON
//   audit(tid, actor, "member.projects", aid + ": " + describeGrants(grants));
//
// Thread-safety: plain values and functions of their arguments; the
// functions that read the control plane are safe from any number of request
// tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/identity.h"
#include "control/project_access.h"
#include "server/roles_handler.h"
#include "valid/record.h"

namespace vn::control {
class Control;
}  // namespace vn::control

namespace vn::server {

// One member as answered: the keys of a membership entry (tenant_name
// always present, empty here; email, data_plane_url and display_name only
// when set), then `projects`, written as null for a member who sees every
// project, otherwise the member's grants in project name order (possibly an
// empty list).
struct MemberJSON {
  std::string tenant_id;
  std::string tenant_name;
  std::string account_id;
  std::string role;       // the role identifier
  std::string role_name;  // the role's display name in the tenant
  std::string email;
  std::string data_plane_url;
  std::string display_name;
  std::optional<std::vector<GrantJSON>> projects;
  // With the push device registry only: the member's devices in the
  // tenant, whether it has any, and whether one takes critical alerts.
  std::optional<std::int64_t> device_count;
  std::optional<bool> push_eligible;
  std::optional<bool> critical_alerts;

  static const valid::Fields<MemberJSON>& Describe();
};

// One project grant in a request body ({"project": ..., "role": ...}).
struct ProjectGrantBody {
  std::string project;
  std::string role;

  static const valid::Fields<ProjectGrantBody>& Describe();
};

// The grants of a request body; absent for an absent (or null) list.
std::optional<std::vector<control::ProjectGrant>> grantsOf(const std::optional<std::vector<ProjectGrantBody>>& body);

// Sets `projects` on each of `out` (one per membership, same order): null
// for a member who is not limited; otherwise the member's grants narrowed to
// the projects `viewer` sees (all of them for an unlimited viewer), named
// with the tenant's role set read afresh. Throws the read errors of the
// grants or the role set; `out` is then partly filled.
void withMemberProjects(control::Control& control, const std::string& tenant_id,
                        const std::vector<control::Membership>& memberships, std::vector<MemberJSON>& out,
                        const control::ProjectAccess& viewer);

// The audit text of a grant list: "all projects" for an absent list, else
// "project:role" per grant joined by ", " in list order.
std::string describeGrants(const std::optional<std::vector<control::ProjectGrant>>& grants);

}  // namespace vn::server
