#include <string>

#include "control/identity.h"
#include "control/neighbours_internal.h"
#include "dialect/database.h"

namespace vn::control {

std::int64_t revokeInvitesCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                    const std::string& account_id, std::int64_t now) {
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
  return ex
      .Exec("UPDATE pairings SET expires_at = ? WHERE tenant_id = ? AND account_id = ? "
            "AND consumed_at IS NULL AND expires_at > ?",
            {now, tenant_id, account_id, now})
      .rows_affected;
}

std::int64_t expireSeatsCreatedBy(dialect::Executor& ex, const std::string& tenant_id,
                                  const std::string& account_id, std::int64_t now) {
  if (tenant_id.empty()) {
    return ex
        .Exec("UPDATE pairings SET expires_at = ? WHERE consumed_at IS NULL AND expires_at > ? "
              "AND token_sha256 IN (SELECT token_sha256 FROM pairing_creators WHERE created_by = ?)",
              {now, now, account_id})
        .rows_affected;
  }
  return ex
      .Exec("UPDATE pairings SET expires_at = ? WHERE tenant_id = ? AND consumed_at IS NULL AND expires_at > ? "
            "AND token_sha256 IN (SELECT token_sha256 FROM pairing_creators WHERE created_by = ? AND tenant_id = ?)",
            {now, tenant_id, now, account_id, tenant_id})
      .rows_affected;
}

std::int64_t revokeMemberOAuthGrants(dialect::Executor& ex, const std::string& tenant_id,
                                     const std::string& account_id, std::int64_t now) {
  return ex
      .Exec("UPDATE oauth_grants SET revoked_at = ? WHERE tenant_id = ? AND account_id = ? AND revoked_at IS NULL",
            {now, tenant_id, account_id})
      .rows_affected;
}

void revokeAccountOAuthGrants(dialect::Executor& ex, const std::string& account_id, std::int64_t now) {
  ex.Exec("UPDATE oauth_grants SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL", {now, account_id});
}

std::int64_t pruneOAuth(dialect::Executor& ex, std::int64_t now) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t absolute_cutoff = now - 365 * kDay;
  const std::int64_t idle_cutoff = now - 90 * kDay;
  std::int64_t n = 0;
  try {
    n += ex.Exec("DELETE FROM oauth_requests WHERE expires_at <= ?", {now}).rows_affected;
    n += ex.Exec("DELETE FROM oauth_codes WHERE expires_at <= ?", {now}).rows_affected;
    // Tokens of a dead grant go first, so the grant itself goes in this run.
    n += ex.Exec("DELETE FROM oauth_tokens WHERE expires_at <= ? OR grant_id IN ("
                 "SELECT id FROM oauth_grants WHERE revoked_at IS NOT NULL OR created_at <= ? OR last_used_at <= ?)",
                 {now, absolute_cutoff, idle_cutoff})
             .rows_affected;
    n += ex.Exec("DELETE FROM oauth_grants WHERE (revoked_at IS NOT NULL OR created_at <= ? OR last_used_at <= ?) "
                 "AND NOT EXISTS (SELECT 1 FROM oauth_tokens t WHERE t.grant_id = oauth_grants.id)",
                 {absolute_cutoff, idle_cutoff})
             .rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "prune oauth");
  }
  return n;
}

std::int64_t pruneStatusPassNonces(dialect::Executor& ex, std::int64_t now) {
  try {
    return ex.Exec("DELETE FROM status_pass_nonces WHERE expires_at < ?", {now - 60}).rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "prune status pass nonces");
  }
}

}  // namespace vn::control
