// The tenant gate every route under /v1/tenants/{tid}/ passes, the guard
// of the routes that change membership, and the shared answer forms.
#include "server/tenant_gate.h"

#include "authz/decision.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

const valid::Fields<TenantJSON>& TenantJSON::Describe() {
  static const valid::Fields<TenantJSON> f{
      {&TenantJSON::id, "id"},
      {&TenantJSON::name, "name"},
      {&TenantJSON::role, "role"},
      {&TenantJSON::role_name, "role_name"},
      {&TenantJSON::data_plane_url, "data_plane_url,omitempty"},
  };
  return f;
}

TenantJSON tenantJSON(const control::Tenant& tenant, const control::Role& role) {
  const std::string& preset = control::PresetName(role);
  return {tenant.ID, tenant.Name, role.str(), preset.empty() ? "Custom role" : preset, tenant.DataPlaneURL};
}

std::optional<control::Membership> ServerInternal::requireMembership(http::ResponseWriter& w, http::Request& r,
                                                                     const std::string& tenant_id) {
  const std::string account_id = httpx::AccountFromContext(r).ID;
  std::optional<control::Membership> m;
  control::ProjectAccess access;
  control::TenantRoles roles;
  try {
    m = control_.Membership(account_id, tenant_id);
    if (!m) {
      httpx::WriteError(w, 403, "not a member of this tenant");
      return std::nullopt;
    }
    access = control_.ProjectAccess(account_id, tenant_id);
    roles = control_.TenantRoles(tenant_id);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "tenant gate", e);
    return std::nullopt;
  }
  httpx::SetProjectAccess(r, access);
  httpx::SetTenantRoles(r, roles);
  authz::Decision d = authz::Decide(r.Pattern(), roles, m->Role, access, {});
  if (!d.Allowed()) {
    httpx::WriteError(w, d.Status, d.Message);
    return std::nullopt;
  }
  return m;
}

bool ServerInternal::requireHostedTenant(http::ResponseWriter& w, const std::string& tenant_id,
                                         std::string_view reason) {
  std::optional<control::Tenant> t;
  try {
    t = control_.Tenant(tenant_id);
  } catch (const base::Error& e) {
    // Unknown is not hosted here: letting the change through could alter
    // membership that the tenant's own box manages.
    internal::refuseStorageFailure(w, "read tenant before a membership change", e);
    return false;
  }
  if (t && t->SelfHosted()) {
    httpx::WriteError(w, 409, reason);
    return false;
  }
  return true;
}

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
