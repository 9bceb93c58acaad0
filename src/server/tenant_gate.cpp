#include "server/tenant_gate.h"

#include "base/error.h"
#include "base/log.h"
#include "control/control.h"

namespace vn::server {

const valid::Fields<MembershipJSON>& MembershipJSON::Describe() {
  static const valid::Fields<MembershipJSON> f{
      {&MembershipJSON::tenant_id, "tenant_id"},
      {&MembershipJSON::tenant_name, "tenant_name"},
      {&MembershipJSON::account_id, "account_id"},
      {&MembershipJSON::role, "role"},
      {&MembershipJSON::role_name, "role_name"},
      {&MembershipJSON::email, "email,omitempty"},
      {&MembershipJSON::data_plane_url, "data_plane_url,omitempty"},
      {&MembershipJSON::display_name, "display_name,omitempty"},
  };
  return f;
}

std::string RoleNamer::operator()(const std::string& tenant_id, const control::Role& role) {
  auto it = cache_.find(tenant_id);
  if (it == cache_.end()) {
    control::TenantRoles roles;
    try {
      roles = control_.TenantRoles(tenant_id);
    } catch (const base::Error& e) {
      // A name is decoration: the answer goes out with the built-in names,
      // and the failure is cached so one request reads the set once.
      base::Log("read roles of tenant {}: {}", tenant_id, e.what());
    }
    it = cache_.emplace(tenant_id, std::move(roles)).first;
  }
  return it->second.Name(role);
}

std::vector<MembershipJSON> membershipsJSON(const std::vector<control::Membership>& memberships, RoleNamer& names) {
  std::vector<MembershipJSON> out;
  out.reserve(memberships.size());
  for (const control::Membership& m : memberships) {
    out.push_back({m.TenantID, m.TenantName, m.AccountID, m.Role.str(), names(m.TenantID, m.Role), m.AccountEmail,
                   m.TenantDataPlaneURL, m.AccountDisplayName});
  }
  return out;
}

}  // namespace vn::server
