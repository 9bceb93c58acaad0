// Steps shared by the team operations (custom roles, invites, project
// grants) and the account lifecycle (recovery, deletion). Each runs on the
// executor it is given, the database handle or the caller's open
// transaction, and throws that executor's errors unchanged unless said.
//
//   dialect::Tx tx = db.Begin();
//   lockTenantRow(dialect, tx, tenant_id);
//   TenantRoles roles = tenantRoles(tx, tenant_id);
//
// Thread-safety: stateless; the executor's rules apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/control.h"
#include "control/invites.h"
#include "control/pairings.h"
#include "control/project_access.h"
#include "control/roles.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

// Locks the tenant's row until `tx` ends, so that the writes of one tenant
// (members, invites, grants, custom roles, capped inserts, deletions) are
// ordered. A missing tenant is left to the statements that follow.
inline void lockTenantRow(const dialect::Dialect& dialect, dialect::Tx& tx, const std::string& tenant_id) {
  try {
    dialect.LockRow(tx, "tenants", "id", tenant_id);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
}

// The account's role in the tenant; nullopt for a non-member.
inline std::optional<Role> memberRole(dialect::Executor& ex, const std::string& account_id,
                                      const std::string& tenant_id) {
  std::optional<dialect::Row> r =
      ex.QueryOne("SELECT role FROM memberships WHERE account_id = ? AND tenant_id = ?", {account_id, tenant_id});
  if (!r) return std::nullopt;
  return Role(r->Text(0));
}

// --- Caps and API keys (tenants.cpp, api_keys.cpp) ---------------------------

// Throws QuotaError when `cap.count` answers `cap.max` or more on `ex`.
// REQUIRES: the tenant's row is locked by the caller's transaction.
void checkTenantCap(dialect::Executor& ex, const TenantCap& cap);

// Mints an API key inside the caller's transaction, under the per-member
// cap; `pairing` marks it as minted by box pairing. Throws QuotaError
// "max_api_keys" at the cap, or the insert's error.
// REQUIRES: the tenant's row is locked by `ex`'s transaction.
MintedAPIKey mintAPIKeyInTx(dialect::Executor& ex, const std::string& account_id, const std::string& tenant_id,
                            bool pairing, std::int64_t now);

// --- Custom roles (custom_roles.cpp) -----------------------------------------

// The tenant's role set. Stored permissions that are not grantable are
// dropped; a stored list that does not decode fails the whole read.
control::TenantRoles tenantRoles(dialect::Executor& ex, const std::string& tenant_id);

// What uses `role` in the tenant at `now`. Throws the invite-list decoding
// error ("control: invite projects: ...").
RoleUsage roleUsage(dialect::Executor& ex, const std::string& tenant_id, const Role& role, std::int64_t now);

// Digests of the tenant's live invites naming `role`, as their role or as
// the role of one of their project grants.
std::vector<std::string> pendingInvitesNaming(dialect::Executor& ex, const std::string& tenant_id, const Role& role,
                                              std::int64_t now);

// --- Project grants (project_grants.cpp) -------------------------------------

// The member's access; the empty access for a non-member or an unrestricted
// member.
control::ProjectAccess projectAccess(dialect::Executor& ex, const std::string& account_id,
                                     const std::string& tenant_id);

// Replaces the member's grants and its limited flag: limited exactly when
// `grants` is given (an empty list included). Throws ErrNotFound for a
// non-member, ErrOwnerLimited for an owner given a list, ErrInvalidRole for a
// grant role the tenant does not define.
void setProjectGrants(dialect::Tx& tx, const std::string& account_id, const std::string& tenant_id,
                      const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now);

// The stored JSON form of a grant list: [{"project":..,"role":..}, ...].
std::string encodeGrants(const std::vector<ProjectGrant>& grants);

// An invite's stored project list; null or [] give an empty list, which
// still means "limited". Throws "control: invite projects: <reason>".
std::vector<ProjectGrant> decodeInviteProjects(std::string_view text);

// After a redemption wrote the membership: a new member takes the invite's
// project list (when it has one); an existing member keeps its access, but
// an owner invite for a limited member throws ErrOwnerLimited.
void applyInviteProjects(dialect::Tx& tx, const std::string& digest, const std::string& account_id,
                         bool was_member, std::int64_t now, const Invite& invite);

// --- Creator standing (invites.cpp) ------------------------------------------

// Throws ErrCreatorCannotGrant unless the creator is still a member whose
// role holds "members:write", can grant `role` and every grant's role, and
// is not limited to projects.
void creatorCanStillGrant(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& tenant_id,
                          const std::string& creator_id, const Role& role, const std::vector<ProjectGrant>& grants);

// creatorCanStillGrant for the invite with `digest`; an invite without a
// recorded creator passes.
void checkInviteCreator(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& digest,
                        const Invite& invite);

// creatorCanStillGrant for the seat code with `digest`; a code without a
// recorded creator, or granting a role the tenant no longer defines, passes.
void checkSeatCreator(dialect::Executor& ex, const std::string& digest, const Pairing& pairing);

// --- Account lifecycle (recovery.cpp, account_deletion.cpp) ------------------

// One audit row `action` per live relay key of every self-hosted tenant the
// account owns (the keys stay live).
void flagLiveRelayKeysForAccount(dialect::Executor& ex, const std::string& account_id, const std::string& action,
                                 std::int64_t now);

// "control: the account joined a tenant after its lock set was read": one
// deletion attempt found a membership outside the tenants it had locked.
extern const base::Error errDeleteAccountLockSetStale;
// "control: DeleteAccount did not converge": the chain of every
// DeleteAccountNotConvergedError.
extern const base::Error errDeleteAccountNotConverged;

}  // namespace vn::control
