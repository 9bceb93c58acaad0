// Answer forms shared by the account, portal, tenant and member routes: the
// tenant object, the membership list and the per-request role namer that
// gives each membership's role its display name. The gate itself
// (ServerInternal::requireMembership, ServerInternal::requireHostedTenant) is implemented
// in tenant_gate.cpp.
//
//   RoleNamer names(control);                                   // one per request
//   std::vector<MembershipJSON> list = membershipsJSON(control.Memberships(id), names);
//   httpx::WriteJSON(w, 201, tenantJSON(tenant, control::kRoleOwner));
//
// Thread-safety: MembershipJSON is a plain value; a RoleNamer serves one
// request on one thread (its cache is unguarded).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "control/identity.h"
#include "control/roles.h"
#include "valid/record.h"

namespace vn::control {
class Control;
struct Tenant;
}  // namespace vn::control

namespace vn::server {

// One membership as answered. tenant_name is always present, also when
// empty; email, data_plane_url and display_name only when set.
struct MembershipJSON {
  std::string tenant_id;
  std::string tenant_name;
  std::string account_id;
  std::string role;       // the role identifier
  std::string role_name;  // the role's display name in the tenant
  std::string email;
  std::string data_plane_url;
  std::string display_name;

  static const valid::Fields<MembershipJSON>& Describe();
};

// One tenant as answered to a member. data_plane_url only when set.
struct TenantJSON {
  std::string id;
  std::string name;
  std::string role;       // the caller's role identifier
  std::string role_name;  // a built-in role's display name, else "Custom role"
  std::string data_plane_url;

  static const valid::Fields<TenantJSON>& Describe();
};

// The tenant with the caller's role. No custom role set is read: any role
// that is not built in is named "Custom role".
TenantJSON tenantJSON(const control::Tenant& tenant, const control::Role& role);

// Names roles by tenant. Reads each tenant's role set at most once for the
// life of the value; a set that cannot be read is logged and taken as empty,
// so built-in roles keep their names and every custom role reads "Custom
// role". Never throws. `control` must outlive it.
class RoleNamer {
 public:
  explicit RoleNamer(control::Control& control) : control_(control) {}
  RoleNamer(const RoleNamer&) = delete;
  RoleNamer& operator=(const RoleNamer&) = delete;

  std::string operator()(const std::string& tenant_id, const control::Role& role);

 private:
  control::Control& control_;
  std::map<std::string, control::TenantRoles> cache_;  // by tenant ID
};

// The memberships in the order given, each role named by `names`; an empty
// input gives an empty list (written [], never null).
std::vector<MembershipJSON> membershipsJSON(const std::vector<control::Membership>& memberships, RoleNamer& names);

}  // namespace vn::server
