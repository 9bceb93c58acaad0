// Owner-level checks shared by the tenant, member, role and invite routes:
// proving the current password again, whether granting a role needs that,
// the tenant's owners, and whether a request carries a body at all.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/control.h"
#include "control/identity.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/account_internal.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

// The owner role, and every role that may manage members, can take the
// tenant over: granting one asks for the password again.
bool grantNeedsReproof(const control::TenantRoles& roles, const control::Role& role) {
  return role == control::Role("owner") || roles.Has(role, control::Permission("members:write"));
}

}  // namespace

bool ServerInternal::reproveOwnerAct(http::ResponseWriter& w, const http::Request& r, const std::string& password,
                                     const std::string& missing, const std::string& account_id) {
  if (password.empty()) {
    httpx::WriteInvalid(w, {{"current_password", "required", missing}});
    return false;
  }
  std::optional<ratelimit::Settle> settle = limits_.allowReverify(w, account_id, internal::sessionToken(r));
  if (!settle) return false;
  bool right = true;
  try {
    control_.VerifyOwnPassword(account_id, password);
  } catch (const base::Error& e) {
    if (!e.Is(control::ErrInvalidCredentials)) {
      // A read failure is no wrong password: the token comes back.
      (*settle)(true);
      internal::refuseStorageFailure(w, "verify password", e);
      return false;
    }
    right = false;
  }
  (*settle)(right);
  if (!right) httpx::WriteError(w, 401, "invalid password");
  return right;
}

bool ServerInternal::reproveOwnerRemoval(http::ResponseWriter& w, const http::Request& r, const std::string& password,
                                         const std::string& account_id) {
  return reproveOwnerAct(w, r, password, "removing an owner requires your current password", account_id);
}

bool ServerInternal::reproveGrant(http::ResponseWriter& w, const http::Request& r, const std::string& account_id,
                                  const control::Role& role, const std::string& password) {
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  if (!grantNeedsReproof(roles, role)) return true;
  return reproveOwnerAct(w, r, password, "granting the " + roles.Name(role) + " role requires your current password",
                         account_id);
}

std::vector<control::Membership> ServerInternal::owners(const std::string& tenant_id) {
  std::vector<control::Membership> out;
  try {
    for (control::Membership& m : control_.TenantMembers(tenant_id)) {
      if (m.Role == control::Role("owner")) out.push_back(std::move(m));
    }
  } catch (const base::Error& e) {
    // Callers take an unreadable list as "no owners known"; the control
    // plane's own last-owner guard still decides.
    base::Log("read members of tenant {}: {}", tenant_id, e.what());
  }
  return out;
}

bool ServerInternal::soleOwner(const std::string& tenant_id) { return owners(tenant_id).size() == 1; }

std::vector<std::string> ServerInternal::coOwners(const std::string& tenant_id, const std::string& account_id) {
  std::vector<std::string> out;
  for (const control::Membership& m : owners(tenant_id)) {
    if (m.AccountID != account_id) out.push_back(m.AccountID);
  }
  return out;
}

void ServerInternal::logTenantDeletedOverCoOwners(const std::string& tenant_id, const std::string& account_id,
                                                  const std::vector<std::string>& co_owners) {
  if (co_owners.empty()) return;
  std::string joined;
  for (const std::string& id : co_owners) joined += (joined.empty() ? "" : ",") + id;
  base::Log("audit: tenant.delete tenant={} by={} co_owners={}", tenant_id, account_id, joined);
}

std::pair<bool, bool> ServerInternal::bodyPresent(http::ResponseWriter& w, const http::Request& r) {
  const std::string& body = r.Body();
  if (body.empty()) return {false, true};
  if (body.size() > static_cast<std::size_t>(httpx::kDefaultBodyLimit)) {
    httpx::WriteError(w, 400, "malformed JSON body");
    return {false, false};
  }
  return {!base::TrimSpace(body).empty(), true};
}

}  // namespace vn::server
