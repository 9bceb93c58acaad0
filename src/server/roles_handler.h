// The answer forms of roles and project grants, shared by the roles listing
// of the API-key plane (GET /v1/roles, ServerInternal::handleRoles) and the tenant
// role and member routes.
//
//   std::vector<RoleDefJSON> defs;
//   for (const control::RoleDef& d : roles.All()) defs.push_back(roleDefOut(d));
//   std::optional<std::vector<GrantJSON>> projects = grantsJSON(roles, access.Projects());
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/project_access.h"
#include "control/roles.h"
#include "valid/record.h"

namespace vn::server {

// How many live things use a custom role.
struct RoleUsageJSON {
  std::int64_t members = 0;
  std::int64_t grants = 0;
  std::int64_t invites = 0;
  std::int64_t pair_codes = 0;

  static const valid::Fields<RoleUsageJSON>& Describe();
};

// One role as answered.
struct RoleDefJSON {
  std::string id;
  std::string name;
  bool builtin = false;
  std::vector<std::string> permissions;  // sorted; an empty list, never null
  std::string created_at;                // RFC 3339; custom roles only (omitted when empty)
  std::string updated_at;
  std::optional<RoleUsageJSON> in_use;   // omitted unless a route fills it

  static const valid::Fields<RoleDefJSON>& Describe();
};

// One project grant as answered.
struct GrantJSON {
  std::string project;
  std::string role;
  std::string role_name;  // the role's display name in the tenant; "Custom role" for one it lacks

  static const valid::Fields<GrantJSON>& Describe();
};

// A role definition in its answer form, without in_use.
RoleDefJSON roleDefOut(const control::RoleDef& def);

// The grants in their answer form, in the given order; absent (JSON null)
// for an absent list.
std::optional<std::vector<GrantJSON>> grantsJSON(const control::TenantRoles& roles,
                                                 const std::optional<std::vector<control::ProjectGrant>>& grants);

}  // namespace vn::server
