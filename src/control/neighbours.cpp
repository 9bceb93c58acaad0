/*
 * Runs the UPDATE and DELETE statements that end invites, seat and pairing codes, box pairings and
 * status-page nonces on the executor the caller supplies, so they join the caller's transaction
 * when one is passed; the counting functions answer the statement's rows_affected.
 */
#include <string>

#include "control/identity.h"
#include "control/neighbours_internal.h"
#include "dialect/database.h"

namespace vn::control {

std::int64_t revokeInvitesCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                    const std::string& account_id, std::int64_t now) {
  // The redeemed_at and revoked_at guards leave finished invites and earlier revocation times
  // alone, so a repeat call answers 0.
  return ex
      .Exec("UPDATE invites SET revoked_at = ? WHERE tenant_id = ? AND created_by = ? "
            "AND redeemed_at IS NULL AND revoked_at IS NULL",
            {now, tenant_id, account_id})
      .rows_affected;
}

std::int64_t revokeAllInvitesCreatedBy(dialect::Executor& ex, const std::string& account_id, std::int64_t now) {
  // Invites older than creator tracking have an empty creator: never theirs.
  if (account_id.empty()) return 0;
  return ex
      .Exec("UPDATE invites SET revoked_at = ? WHERE created_by = ? AND redeemed_at IS NULL AND revoked_at IS NULL",
            {now, account_id})
      .rows_affected;
}

void revokeMintedBy(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                    std::int64_t now) {
  revokeInvitesCreatedBy(ex, tenant_id, account_id, now);
  expireSeatsCreatedBy(ex, tenant_id, account_id, now);
}

std::int64_t revokeBoxPairings(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                               std::int64_t now) {
  return ex
      .Exec("UPDATE box_pairings SET revoked_at = ? WHERE tenant_id = ? AND account_id = ? AND revoked_at IS NULL",
            {now, tenant_id, account_id})
      .rows_affected;
}

std::int64_t expirePairingCodes(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                                std::int64_t now) {
  // Only codes still expiring later than now are lowered to now, so already expired ones keep
  // their time and a repeat at the same now answers 0.
  return ex
      .Exec("UPDATE pairings SET expires_at = ? WHERE tenant_id = ? AND account_id = ? "
            "AND consumed_at IS NULL AND expires_at > ?",
            {now, tenant_id, account_id, now})
      .rows_affected;
}

std::int64_t expireSeatsCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                  const std::string& account_id, std::int64_t now) {
  // An empty tenant drops the tenant filter from both the outer update and the pairing_creators
  // subquery, reaching every tenant.
  if (tenant_id.empty()) {
    return ex
        .Exec("UPDATE pairings SET expires_at = ? WHERE consumed_at IS NULL AND expires_at > ? "
              "AND token_sha256 IN (SELECT token_sha256 FROM pairing_creators WHERE created_by = ?)",
              {now, now, account_id})
        .rows_affected;
  }
  // The tenant is bound in the subquery as well, so a creator row of another tenant cannot select
  // this tenant's code by its digest.
  return ex
      .Exec("UPDATE pairings SET expires_at = ? WHERE tenant_id = ? AND consumed_at IS NULL AND expires_at > ? "
            "AND token_sha256 IN (SELECT token_sha256 FROM pairing_creators WHERE created_by = ? AND tenant_id = ?)",
            {now, tenant_id, now, account_id, tenant_id})
      .rows_affected;
}

std::int64_t pruneStatusPassNonces(dialect::Executor& ex, std::int64_t now) {
  try {
    // The cutoff is now - 60: at now = 1000 a nonce expiring at 939 is deleted and one expiring at
    // 940 is kept.
    return ex.Exec("DELETE FROM status_pass_nonces WHERE expires_at < ?", {now - 60}).rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "prune status pass nonces");
  }
}

}  // namespace vn::control
