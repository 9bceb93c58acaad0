// The values the authentication wrappers put on a request, and the
// accessors handlers read them back with.
//
//   // In a wrapper, once the caller is known:
//   vn::httpx::SetTenantID(r, tenant_id);
//   vn::httpx::SetRole(r, membership.Role);
//   // In a handler:
//   std::string tid = vn::httpx::TenantIDFromContext(r);         // "" when absent
//   vn::control::ProjectAccess access = vn::httpx::ProjectAccessFromContext(r);
//
// Each value has its own private key with one fixed type, so nothing outside
// this module can collide with it and a value is only ever read back with
// the type it was stored with. An absent value reads as its type's empty
// value: "" for texts, the empty role, an Account with every field empty, an
// unrestricted ProjectAccess, the built-in role set.
//
// Thread-safety: as the Request: one thread at a time. The wrappers set the
// values once, outermost first; handlers only read them.
#pragma once

#include <string>
#include <vector>

#include "control/identity.h"
#include "control/permissions.h"
#include "control/project_access.h"
#include "control/roles.h"

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::store {
class Store;
struct SourceIdentity;
}  // namespace vn::store

namespace vn::httpx {

// The authenticated agent of an agent route: the source it reports for.
struct AgentIdentity {
  std::string Project;
  std::string Name;         // the source's name
  bool RetainLogs = false;  // the source keeps its log lines
  bool operator==(const AgentIdentity&) const = default;
};

// --- Setters (the wrappers') ---------------------------------------------------

// The leased tenant store; it must outlive the request's handler (the lease
// is released after the handler returns).
void SetStore(http::Request& r, store::Store& s);
void SetTenantID(http::Request& r, std::string tenant_id);
void SetAccountID(http::Request& r, std::string account_id);
// The caller's role in the tenant.
void SetRole(http::Request& r, control::Role role);
// The signed-in account (session-token and portal-cookie authentication).
void WithAccount(http::Request& r, control::Account account);
void SetSourceIdentity(http::Request& r, store::SourceIdentity source);
void SetAgentIdentity(http::Request& r, AgentIdentity agent);
// The credential's scopes, for credentials that carry a list.
void SetScopes(http::Request& r, std::vector<std::string> scopes);
void SetProjectAccess(http::Request& r, control::ProjectAccess access);
void SetTenantRoles(http::Request& r, control::TenantRoles roles);

// --- Accessors (everyone's) ----------------------------------------------------

// The leased store, or nullptr outside the tenant plane.
store::Store* StoreFromContext(const http::Request& r);
std::string TenantIDFromContext(const http::Request& r);
std::string AccountIDFromContext(const http::Request& r);
control::Role RoleFromContext(const http::Request& r);
control::Account AccountFromContext(const http::Request& r);
// A zero identity (empty project and name, logs not retained) when absent.
store::SourceIdentity SourceIdentityFromContext(const http::Request& r);
AgentIdentity AgentIdentityFromContext(const http::Request& r);
// Empty when the credential carries no scope list.
std::vector<std::string> ScopesFromContext(const http::Request& r);
// Not limited and no grants (every project visible) when absent.
control::ProjectAccess ProjectAccessFromContext(const http::Request& r);
// Built-in roles only when absent.
control::TenantRoles TenantRolesFromContext(const http::Request& r);
// The permissions the request's role set gives the request's role: empty
// when either is absent (a role the built-in set lacks has none).
control::PermSet PermsFromContext(const http::Request& r);

}  // namespace vn::httpx
