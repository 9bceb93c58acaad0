// What the invite, key and member routes share about project limits: the
// check of a grant list against the granter, the tenant's roles and the
// tenant's projects, and whether a caller outranks a member.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/store.h"

namespace vn::server {

// The second value false means a reply is already written and the caller must stop. A nullopt list
// with true means no list was sent. Checks run in order: the list's shape, each role against the
// request's tenant roles, then each project in the tenant's store.
std::pair<std::optional<std::vector<control::ProjectGrant>>, bool> ServerInternal::checkGrants(
    http::ResponseWriter& w, const http::Request& r, const std::string& tenant_id, const control::Role& granter,
    const std::optional<std::vector<control::ProjectGrant>>& grants) {
  if (!grants) return {std::nullopt, true};
  std::vector<control::ProjectGrant> checked;
  try {
    checked = control::ValidateGrants(*grants);
  } catch (const base::Error&) {
    // ErrInvalidGrant, the only refusal of the validation.
    valid::FieldError field =
        grants->empty()
            ? valid::FieldError{"projects", "required", "list at least one project, or send null for every project"}
            : valid::FieldError{"projects", "invalid", "each project once, with a role other than owner"};
    httpx::WriteInvalidStatus(w, 422, {field});
    return {std::nullopt, false};
  }
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  for (const control::ProjectGrant& g : checked) {
    // An unknown role is answered 400 before the granter's authority is checked with 403.
    if (!roles.Valid(g.Role)) {
      httpx::WriteError(w, 400, "unknown role");
      return {std::nullopt, false};
    }
    if (!roles.CanGrant(granter, g.Role)) {
      httpx::WriteError(w, 403, "cannot grant a role above your own");
      return {std::nullopt, false};
    }
  }
  // The lease is acquired only after every role check passes, so role refusals never touch the
  // store.
  control::Lease lease;
  try {
    lease = manager_.Acquire(tenant_id);
  } catch (const base::Error& e) {
    writeAcquireErr(w, e);
    return {std::nullopt, false};
  }
  // The first project not found stops the loop with 422 naming it.
  for (const control::ProjectGrant& g : checked) {
    bool exists = false;
    try {
      exists = lease.Store().ProjectExists(g.Project);
    } catch (const base::Error& e) {
      internal::refuseStorageFailure(w, "check granted project", e);
      return {std::nullopt, false};
    }
    if (!exists) {
      httpx::WriteInvalidStatus(w, 422, {{"projects", "unknown_project", "unknown project " + g.Project}});
      return {std::nullopt, false};
    }
  }
  return {std::move(checked), true};
}

// The second value false means a storage failure reply is already written. Otherwise the first
// value is the answer, computed from the caller's role, the target's role and the target's project
// access.
std::pair<bool, bool> ServerInternal::outranksMember(http::ResponseWriter& w, const http::Request& r,
                                                     const control::Role& caller, const control::Membership& target) {
  control::ProjectAccess access;
  try {
    access = control_.ProjectAccess(target.AccountID, target.TenantID);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "read the target member's project access", e);
    return {false, false};
  }
  return {httpx::TenantRolesFromContext(r).OutranksMember(caller, target.Role, access), true};
}

}  // namespace vn::server
