/*
 * Stores and reads per-request authentication values on http::Request, each under its own
 * file-private typed key. Setters move the value in. Accessors go through ValueOr, which copies
 * the stored value out or yields a default-constructed one when nothing was set. PermsFromContext
 * combines two of these values, the tenant role set and the caller's role, into a permission set.
 */
#include "httpx/context.h"

#include "http/request.h"
#include "store/store.h"

namespace vn::httpx {
namespace {

// One key per value; defined here so no other module can name them.
const http::Key<store::Store*> kStoreKey("httpx.store");
// Each key pairs one fixed type with one value, so a read can only return the type that was
// stored.
const http::Key<std::string> kTenantIDKey("httpx.tenant_id");
const http::Key<std::string> kAccountIDKey("httpx.account_id");
const http::Key<control::Role> kRoleKey("httpx.role");
const http::Key<control::Account> kAccountKey("httpx.account");
const http::Key<store::SourceIdentity> kSourceKey("httpx.source");
const http::Key<AgentIdentity> kAgentKey("httpx.agent");
const http::Key<std::vector<std::string>> kScopesKey("httpx.scopes");
const http::Key<control::ProjectAccess> kAccessKey("httpx.project_access");
const http::Key<control::TenantRoles> kRolesKey("httpx.tenant_roles");

// Returns by value: a handler gets its own copy, and changing it does not alter the request. When
// absent, T{} is returned, which is nullptr for the store pointer.
template <class T>
T ValueOr(const http::Request& r, const http::Key<T>& key) {
  const T* v = r.Value(key);
  return v != nullptr ? *v : T{};
}

}  // namespace

// Only the address is kept; the request does not own the store, so the caller keeps it alive.
void SetStore(http::Request& r, store::Store& s) { r.SetValue(kStoreKey, &s); }
void SetTenantID(http::Request& r, std::string tenant_id) { r.SetValue(kTenantIDKey, std::move(tenant_id)); }
void SetAccountID(http::Request& r, std::string account_id) { r.SetValue(kAccountIDKey, std::move(account_id)); }
void SetRole(http::Request& r, control::Role role) { r.SetValue(kRoleKey, std::move(role)); }
void WithAccount(http::Request& r, control::Account account) { r.SetValue(kAccountKey, std::move(account)); }
void SetSourceIdentity(http::Request& r, store::SourceIdentity source) { r.SetValue(kSourceKey, std::move(source)); }
void SetAgentIdentity(http::Request& r, AgentIdentity agent) { r.SetValue(kAgentKey, std::move(agent)); }
void SetScopes(http::Request& r, std::vector<std::string> scopes) { r.SetValue(kScopesKey, std::move(scopes)); }
void SetProjectAccess(http::Request& r, control::ProjectAccess access) { r.SetValue(kAccessKey, std::move(access)); }
void SetTenantRoles(http::Request& r, control::TenantRoles roles) { r.SetValue(kRolesKey, std::move(roles)); }

store::Store* StoreFromContext(const http::Request& r) { return ValueOr(r, kStoreKey); }
std::string TenantIDFromContext(const http::Request& r) { return ValueOr(r, kTenantIDKey); }
std::string AccountIDFromContext(const http::Request& r) { return ValueOr(r, kAccountIDKey); }
control::Role RoleFromContext(const http::Request& r) { return ValueOr(r, kRoleKey); }
control::Account AccountFromContext(const http::Request& r) { return ValueOr(r, kAccountKey); }
store::SourceIdentity SourceIdentityFromContext(const http::Request& r) { return ValueOr(r, kSourceKey); }
AgentIdentity AgentIdentityFromContext(const http::Request& r) { return ValueOr(r, kAgentKey); }
std::vector<std::string> ScopesFromContext(const http::Request& r) { return ValueOr(r, kScopesKey); }
control::ProjectAccess ProjectAccessFromContext(const http::Request& r) { return ValueOr(r, kAccessKey); }
control::TenantRoles TenantRolesFromContext(const http::Request& r) { return ValueOr(r, kRolesKey); }
// With no role set, the default TenantRoles is used. An absent or unknown role yields an empty
// PermSet, as the tests show.
control::PermSet PermsFromContext(const http::Request& r) {
  return TenantRolesFromContext(r).Perms(RoleFromContext(r));
}

}  // namespace vn::httpx
