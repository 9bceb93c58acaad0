// The member object and its project list, shared by the member listing, the
// role change and the project limit routes.
#include "server/member_json.h"

#include <map>
#include <utility>

#include "authz/visibility.h"
#include "control/control.h"
#include "control/roles.h"
#include "server/integration_views.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/tenant_gate.h"

namespace vn::server {

// The listing's key order follows this table, and the tests compare whole bodies against it.
// "projects" has no omitempty, so an unlimited member shows null rather than dropping the key.
const valid::Fields<MemberJSON>& MemberJSON::Describe() {
  // Built once, on the first call.
  static const valid::Fields<MemberJSON> f{
      {&MemberJSON::tenant_id, "tenant_id"},
      {&MemberJSON::tenant_name, "tenant_name"},
      {&MemberJSON::account_id, "account_id"},
      {&MemberJSON::role, "role"},
      {&MemberJSON::role_name, "role_name"},
      {&MemberJSON::email, "email,omitempty"},
      {&MemberJSON::data_plane_url, "data_plane_url,omitempty"},
      {&MemberJSON::display_name, "display_name,omitempty"},
      {&MemberJSON::projects, "projects"},
      {&MemberJSON::device_count, "device_count,omitempty"},
      {&MemberJSON::push_eligible, "push_eligible,omitempty"},
      {&MemberJSON::critical_alerts, "critical_alerts,omitempty"},
  };
  return f;
}

const valid::Fields<ProjectGrantBody>& ProjectGrantBody::Describe() {
  static const valid::Fields<ProjectGrantBody> f{
      {&ProjectGrantBody::project, "project"},
      {&ProjectGrantBody::role, "role"},
  };
  return f;
}

// A null body gives nullopt, which lifts any limit. Otherwise entries are copied in the order
// sent, with no checks here on projects or roles.
std::optional<std::vector<control::ProjectGrant>> grantsOf(const std::optional<std::vector<ProjectGrantBody>>& body) {
  if (!body) return std::nullopt;
  std::vector<control::ProjectGrant> out;
  out.reserve(body->size());
  for (const ProjectGrantBody& g : *body) out.push_back({g.project, control::Role(g.role)});
  return out;
}

// out[i] must describe memberships[i], and the loop stops at the shorter list. A member with no
// entry in the tenant's access map, or one not Limited, gets null. A limited member gets only the
// grants the viewer can see, possibly none, which gives "[]".
void withMemberProjects(control::Control& control, const std::string& tenant_id,
                        const std::vector<control::Membership>& memberships, std::vector<MemberJSON>& out,
                        const control::ProjectAccess& viewer) {
  const std::map<std::string, control::ProjectAccess> limited = control.TenantProjectAccess(tenant_id);
  // Fresh rather than the gate's copy: a grant may name a role created or
  // renamed since the request came in.
  const control::TenantRoles roles = control.TenantRoles(tenant_id);
  for (std::size_t i = 0; i < memberships.size() && i < out.size(); ++i) {
    auto it = limited.find(memberships[i].AccountID);
    if (it == limited.end() || !it->second.Limited) {
      out[i].projects = std::nullopt;
      continue;
    }
    out[i].projects = grantsJSON(roles, authz::visibleGrants(viewer, it->second.Projects()));
  }
}

// nullopt gives "all projects". Otherwise the grants are joined in order, for example
// "api:responder, web:viewer". An empty vector gives "".
std::string describeGrants(const std::optional<std::vector<control::ProjectGrant>>& grants) {
  if (!grants) return "all projects";
  std::string out;
  for (const control::ProjectGrant& g : *grants) {
    if (!out.empty()) out += ", ";
    out += g.Project + ":" + g.Role.str();
  }
  return out;
}

// Builds one object per membership in input order. Project lists are filled after the loop, and
// the push fields are added only when the registry is enabled.
std::vector<MemberJSON> ServerInternal::membersJSON(const std::string& tenant_id,
                                                    const std::vector<control::Membership>& memberships,
                                                    const control::ProjectAccess& viewer) {
  RoleNamer names(control_);
  std::vector<MemberJSON> out;
  out.reserve(memberships.size());
  for (const control::Membership& m : memberships) {
    // The trailing nullopts are the fields filled in the steps below.
    out.push_back({tenant_id, m.TenantName, m.AccountID, m.Role.str(), names(tenant_id, m.Role), m.AccountEmail,
                   m.TenantDataPlaneURL, m.AccountDisplayName, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt});
  }
  withMemberProjects(control_, tenant_id, memberships, out, viewer);
  // A member with no device entry gets 0. push_eligible is true from one device up, and
  // critical_alerts is true only when the map says so.
  if (pushRegistry_) {
    const std::map<std::string, std::int64_t> counts = control_.TenantMemberDeviceCounts(tenant_id);
    const std::map<std::string, bool> critical = control_.TenantMemberCriticalAlerts(tenant_id);
    for (MemberJSON& m : out) {
      auto n = counts.find(m.account_id);
      auto c = critical.find(m.account_id);
      m.device_count = n == counts.end() ? 0 : n->second;
      m.push_eligible = *m.device_count >= 1;
      m.critical_alerts = c != critical.end() && c->second;
    }
  }
  return out;
}

// Does nothing when the registry is off. The tenant's device count is read at most once, and only
// when some view has type "apns".
void ServerInternal::withDeviceCounts(const std::string& tenant_id, std::vector<IntegrationView>& views) {
  if (!pushRegistry_) return;
  std::optional<std::int64_t> count;  // read once, and only for an "apns" row
  for (IntegrationView& v : views) {
    if (v.type != "apns") continue;
    if (!count) count = control_.TenantDeviceCount(tenant_id);
    v.device_count = *count;
  }
}

}  // namespace vn::server
