// The few operations on control-table rows owned by neighbouring features
// (invites, custom roles, pairing codes, box pairings, status page passes)
// that the identity layer must run inside its own transactions: a member's
// removal, a role change, a password reset and session pruning.
// Each runs on the executor it is given (the handle or the caller's open
// transaction) and throws the executor's error unchanged unless said.
//
//   dialect::Tx tx = db.Begin();
//   std::int64_t n = revokeBoxPairings(tx, tenant_id, account_id, now);
//
// Thread-safety: stateless; the executor's rules apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/permissions.h"
#include "control/roles.h"

namespace vn::dialect {
class Executor;
}  // namespace vn::dialect

namespace vn::control {

// The tenant's role set read through `ex` (custom_roles.cpp). Throws
// ErrInvalidRole unless every role of `roles` is built in or a custom role
// of the tenant, or the read error.
control::TenantRoles requireRoles(dialect::Executor& ex, const std::string& tenant_id,
                                  const std::vector<Role>& roles);

// Revokes the tenant's invites that the account created and that are neither
// redeemed nor revoked (expired ones included); answers how many.
std::int64_t revokeInvitesCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                    const std::string& account_id, std::int64_t now);

// The same in every tenant; an empty account ID changes nothing and answers 0.
std::int64_t revokeAllInvitesCreatedBy(dialect::Executor& ex, const std::string& account_id, std::int64_t now);

// revokeInvitesCreatedBy, then expireSeatsCreatedBy for the same tenant.
void revokeMintedBy(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                    std::int64_t now);

// Revokes the account's live box pairings in the tenant; answers how many.
std::int64_t revokeBoxPairings(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                               std::int64_t now);

// Expires now the account's own unconsumed, unexpired pairing codes in the
// tenant; answers how many.
std::int64_t expirePairingCodes(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                                std::int64_t now);

// Expires now every unconsumed, unexpired seat code the account minted, in
// one tenant, or in every tenant when `tenant_id` is empty; answers how many.
std::int64_t expireSeatsCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                  const std::string& account_id, std::int64_t now);

// Deletes status-page pass nonces that expired over a minute ago; answers
// how many. Failures are wrapped "prune status pass nonces: ...".
std::int64_t pruneStatusPassNonces(dialect::Executor& ex, std::int64_t now);

}  // namespace vn::control
