// GET /v1/roles: what the caller may do in the tenant of its API key, and
// the authorization rule of every served route, so that clients can show
// or hide actions without trying them.
#include "server/roles_handler.h"

#include <algorithm>
#include <map>

#include "authz/decision.h"
#include "base/clock.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

// One route's authorization rule as exported. The object kind and the
// body-project and grant-read flags stay inside the server.
struct RoleRuleJSON {
  std::string min_role;
  bool self_only = false;
  std::string permission;  // empty when the rule names none
  std::string scope;
  bool unrestricted_only = false;

  static const valid::Fields<RoleRuleJSON>& Describe() {
    static const valid::Fields<RoleRuleJSON> f{
        {&RoleRuleJSON::min_role, "min_role"},
        {&RoleRuleJSON::self_only, "self_only"},
        {&RoleRuleJSON::permission, "permission"},
        {&RoleRuleJSON::scope, "scope"},
        {&RoleRuleJSON::unrestricted_only, "unrestricted_only"},
    };
    return f;
  }
};

struct RolesResponse {
  std::string role;
  std::string role_name;
  std::vector<std::string> permissions;
  std::optional<std::vector<GrantJSON>> projects;  // null unless the caller is project-limited
  std::vector<std::string> roles;                  // the built-in roles, highest first
  std::vector<RoleDefJSON> role_defs;
  std::map<std::string, RoleRuleJSON> routes;

  static const valid::Fields<RolesResponse>& Describe() {
    static const valid::Fields<RolesResponse> f{
        {&RolesResponse::role, "role"},
        {&RolesResponse::role_name, "role_name"},
        {&RolesResponse::permissions, "permissions"},
        {&RolesResponse::projects, "projects"},
        {&RolesResponse::roles, "roles"},
        {&RolesResponse::role_defs, "role_defs"},
        {&RolesResponse::routes, "routes"},
    };
    return f;
  }
};

std::vector<std::string> texts(const std::vector<control::Permission>& perms) {
  std::vector<std::string> out;
  out.reserve(perms.size());
  for (const control::Permission& p : perms) out.push_back(p.str());
  return out;
}

}  // namespace

const valid::Fields<RoleUsageJSON>& RoleUsageJSON::Describe() {
  static const valid::Fields<RoleUsageJSON> f{
      {&RoleUsageJSON::members, "members"},
      {&RoleUsageJSON::grants, "grants"},
      {&RoleUsageJSON::invites, "invites"},
      {&RoleUsageJSON::pair_codes, "pair_codes"},
  };
  return f;
}

const valid::Fields<RoleDefJSON>& RoleDefJSON::Describe() {
  static const valid::Fields<RoleDefJSON> f{
      {&RoleDefJSON::id, "id"},
      {&RoleDefJSON::name, "name"},
      {&RoleDefJSON::builtin, "builtin"},
      {&RoleDefJSON::permissions, "permissions"},
      {&RoleDefJSON::created_at, "created_at,omitempty"},
      {&RoleDefJSON::updated_at, "updated_at,omitempty"},
      {&RoleDefJSON::in_use, "in_use,omitempty"},
  };
  return f;
}

const valid::Fields<GrantJSON>& GrantJSON::Describe() {
  static const valid::Fields<GrantJSON> f{
      {&GrantJSON::project, "project"},
      {&GrantJSON::role, "role"},
      {&GrantJSON::role_name, "role_name"},
  };
  return f;
}

RoleDefJSON roleDefOut(const control::RoleDef& def) {
  RoleDefJSON out{def.ID.str(), def.Name, def.Builtin, texts(def.Permissions), "", "", std::nullopt};
  if (!def.Builtin) {
    out.created_at = base::RFC3339(def.CreatedAt);
    out.updated_at = base::RFC3339(def.UpdatedAt);
  }
  return out;
}

std::optional<std::vector<GrantJSON>> grantsJSON(const control::TenantRoles& roles,
                                                 const std::optional<std::vector<control::ProjectGrant>>& grants) {
  if (!grants) return std::nullopt;
  std::vector<GrantJSON> out;
  out.reserve(grants->size());
  for (const control::ProjectGrant& g : *grants) out.push_back({g.Project, g.Role.str(), roles.Name(g.Role)});
  return out;
}

void ServerInternal::handleRoles(http::ResponseWriter& w, http::Request& r) {
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  const control::Role role = httpx::RoleFromContext(r);
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);

  RolesResponse out;
  out.role = role.str();
  std::optional<control::RoleDef> def = roles.Def(role);
  out.role_name = def ? def->Name : "Custom role";
  out.permissions = texts(httpx::PermsFromContext(r).List());
  if (access.Limited) {
    std::vector<control::ProjectGrant> grants = access.Grants;
    std::stable_sort(grants.begin(), grants.end(),
                     [](const control::ProjectGrant& a, const control::ProjectGrant& b) { return a.Project < b.Project; });
    out.projects = grantsJSON(roles, grants);
  }
  for (const control::Role& builtin : control::Roles()) out.roles.push_back(builtin.str());
  for (const control::RoleDef& d : roles.All()) out.role_defs.push_back(roleDefOut(d));
  // The rule of every route this server serves, whatever the caller's role:
  // a client hides what the caller may not do, and a route that is not
  // served is nothing to show.
  const std::map<std::string, authz::Rule> rules = authz::Table();
  auto exportRule = [&](const Route& route) {
    auto it = rules.find(std::string(route.pattern));
    if (it == rules.end()) return;
    const authz::Rule& rule = it->second;
    out.routes.emplace(it->first, RoleRuleJSON{rule.Min.str(), rule.SelfOnly, rule.Perm.str(), rule.Scope,
                                               rule.UnrestrictedOnly});
  };
  for (const Route& route : RouteTable()) exportRule(route);
  if (role_ == "hosted") {
    for (const Route& route : HostedRouteTable()) exportRule(route);
  }
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
