#include <algorithm>
#include <functional>
#include <optional>

#include "base/crypto.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/oauth_internal.h"
#include "control/teams_internal.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"

namespace vn::control {
namespace {

// Live reset tokens kept besides a new one: at most three live in all.
constexpr std::size_t kOlderResetsKept = 2;

// Drops the account's used and expired tokens and all but its two newest
// live ones.
void pruneLiveResets(dialect::Tx& tx, const std::string& account_id, std::int64_t now) {
  tx.Exec("DELETE FROM password_resets WHERE account_id = ? AND (consumed_at IS NOT NULL OR expires_at <= ?)",
          {account_id, now});
  std::vector<std::pair<std::int64_t, std::string>> older;  // created_at, digest
  for (const dialect::Row& r :
       tx.Query("SELECT created_at, token_sha256 FROM password_resets WHERE account_id = ?", {account_id})) {
    older.emplace_back(r.Int(0), r.Text(1));
  }
  // Newest first, ties by digest, in byte order whatever the engine's
  // collation.
  std::sort(older.begin(), older.end(), std::greater<>());
  for (std::size_t i = kOlderResetsKept; i < older.size(); ++i) {
    tx.Exec("DELETE FROM password_resets WHERE token_sha256 = ?", {older[i].second});
  }
}

// Ends everything a person who took over the account could hold.
void evictAfterPasswordLoss(dialect::Tx& tx, const std::string& account_id, std::int64_t now) {
  tx.Exec("DELETE FROM sessions WHERE account_id = ?", {account_id});
  // Pairing keys too: unlike a password change, a reset may follow a theft.
  tx.Exec("UPDATE api_keys SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL", {now, account_id});
  tx.Exec("DELETE FROM device_tokens WHERE account_id = ?", {account_id});
  revokeAllInvitesCreatedBy(tx, account_id, now);
  revokeAccountOAuthGrants(tx, account_id, now);
  expireSeatsCreatedBy(tx, "", account_id, now);
}

void stagePasswordReset(dialect::Tx& tx, const std::string& account_id, const std::string& digest,
                        const std::string& hash, std::int64_t now) {
  // The conditional update lets exactly one of several concurrent uses of a
  // token through.
  if (tx.Exec("UPDATE password_resets SET consumed_at = ? WHERE token_sha256 = ? AND consumed_at IS NULL "
              "AND expires_at > ?",
              {now, digest, now})
          .rows_affected != 1) {
    throw ErrInvalidResetToken;
  }
  tx.Exec("UPDATE accounts SET password_hash = ? WHERE id = ?", {hash, account_id});
  tx.Exec("DELETE FROM password_resets WHERE account_id = ? AND token_sha256 != ?", {account_id, digest});
  evictAfterPasswordLoss(tx, account_id, now);
  flagLiveRelayKeysForAccount(tx, account_id, "account.password-reset.relay-key-live", now);
}

}  // namespace

void flagLiveRelayKeysForAccount(dialect::Executor& ex, const std::string& account_id, const std::string& action,
                                 std::int64_t now) {
  // One row per live key of every self-hosted tenant the account owns; the
  // fresh prefix plus the rest of the key ID keeps the rows apart.
  ex.Exec(
      "INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) "
      "SELECT CAST(? AS TEXT) || substr(rk.id, 4), rk.tenant_id, CAST(? AS TEXT), CAST(? AS TEXT), rk.id, "
      "CAST(? AS BIGINT) FROM relay_keys rk "
      "JOIN memberships m ON m.tenant_id = rk.tenant_id AND m.account_id = ? "
      "JOIN tenants t ON t.id = rk.tenant_id "
      "WHERE m.role = 'owner' AND rk.revoked_at IS NULL AND t.data_plane_url IS NOT NULL AND t.data_plane_url <> ''",
      {credential::randomHex(16), account_id, action, now, account_id});
}

PasswordResetRequest Control::RequestPasswordReset(const std::string& email, std::int64_t now) {
  std::optional<control::Account> account = accountByEmail(normalizeEmail(email));
  // An unknown address runs the same transaction as a known one, so that
  // the time taken does not tell whether the address is registered: it
  // locks a stand-in account's row (on SQLite the lock is a write that
  // changes nothing, and its commit costs what a real one does), and its
  // prune and insert match no row.
  const std::string account_id = account ? account->ID : std::string();
  dialect::Tx tx = db_->Begin();
  std::string lock_id = account_id;
  if (!account) lock_id = tx.QueryRow("SELECT COALESCE(MIN(id), '') FROM accounts").Text(0);
  // Requests for one account run one after the other.
  try {
    dialect_->LockRow(tx, "accounts", "id", lock_id);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  pruneLiveResets(tx, account_id, now);
  std::string token = "vnr_" + credential::randomHex(24);
  // Inserts through the account's row: one row for a known account, none
  // for the empty ID.
  tx.Exec("INSERT INTO password_resets (token_sha256, account_id, created_at, expires_at) "
          "SELECT CAST(? AS TEXT), id, CAST(? AS BIGINT), CAST(? AS BIGINT) FROM accounts WHERE id = ?",
          {credential::hashToken(token), now, now + kResetTokenLife, account_id});
  tx.Commit();
  if (!account) return {};
  return {token, std::move(account)};
}

void Control::ResetPassword(const std::string& token, const std::string& new_password, std::int64_t now) {
  if (!prefixedTokenShaped(token, "vnr_")) throw ErrInvalidResetToken;
  std::string digest = credential::hashToken(token);
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT account_id, expires_at, consumed_at, token_sha256 FROM password_resets WHERE token_sha256 = ?",
      {digest});
  if (!r || !base::ConstantTimeEqual(digest, r->Text(3)) || !r->IsNull(2) || now >= r->Int(1)) {
    throw ErrInvalidResetToken;
  }
  std::string account_id = r->Text(0);
  // Hashed outside the transaction (bcrypt is slow and the transaction holds
  // the only connection); a refused password leaves the token usable.
  std::string hash = HashPassword(new_password);
  dialect::Tx tx = db_->Begin();
  stagePasswordReset(tx, account_id, digest, hash, now);
  tx.Commit();
}

}  // namespace vn::control
