#include <optional>

#include "base/log.h"
#include "base/crypto.h"
#include "control/control.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

// Replaces the account's pending change with a fresh one for `email`;
// answers the token.
std::string parkEmailChange(dialect::Database& db, const std::string& account_id, const std::string& email,
                            std::int64_t now) {
  // An account has at most one pending change.
  db.Exec("DELETE FROM email_changes WHERE account_id = ?", {account_id});
  std::string token = "vne_" + credential::randomHex(24);
  db.Exec(
      "INSERT INTO email_changes (token_sha256, account_id, new_email, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
      {credential::hashToken(token), account_id, email, now, now + kVerificationTokenLife});
  return token;
}

}  // namespace

EmailChangeRequest Control::RequestEmailChange(const std::string& account_id, const std::string& password,
                                               const std::string& new_email, std::int64_t now) {
  VerifyOwnPassword(account_id, password);
  std::string normalized = normalizeEmail(new_email);
  if (normalized.empty()) throw ErrEmptyEmail;
  // A held address (this account's own included) gets no token; the caller
  // answers as if one was sent, so addresses cannot be probed.
  if (db_->QueryOne("SELECT 1 FROM accounts WHERE email = ?", {normalized})) return {normalized, ""};
  return {normalized, parkEmailChange(*db_, account_id, normalized, now)};
}

EmailChangeRequest Control::RequestEmailReverify(const std::string& account_id, const std::string& password,
                                                 const std::string& new_email, std::int64_t now) {
  std::string normalized = normalizeEmail(new_email);
  std::optional<dialect::Row> r;
  if (!normalized.empty()) {
    try {
      r = db_->QueryOne("SELECT email, email_verified_at FROM accounts WHERE id = ?", {account_id});
    } catch (const base::Error& e) {
      // Handed over below, where the password check decides.
      base::Log("email re-verification: read account {}: {}", account_id, e.what());
      r.reset();
    }
  }
  if (!r || r->Text(0) != normalized || r->Int(1) > 0) {
    return RequestEmailChange(account_id, password, new_email, now);
  }
  // The account's own address, not yet verified: a token to prove it.
  VerifyOwnPassword(account_id, password);
  return {normalized, parkEmailChange(*db_, account_id, normalized, now)};
}

control::Account Control::VerifyEmailChange(const std::string& account_id, const std::string& token,
                                            std::int64_t now) {
  if (!prefixedTokenShaped(token, "vne_")) throw ErrInvalidEmailChangeToken;
  std::string digest = credential::hashToken(token);
  {
    dialect::Tx tx = db_->Begin();
    // Only the account that asked for the change can complete it.
    std::optional<dialect::Row> r = tx.QueryOne(
        "SELECT new_email, token_sha256 FROM email_changes WHERE token_sha256 = ? AND account_id = ? "
        "AND expires_at > ?",
        {digest, account_id, now});
    if (!r || !base::ConstantTimeEqual(digest, r->Text(1))) throw ErrInvalidEmailChangeToken;
    std::string email = r->Text(0);
    if (tx.Exec("DELETE FROM email_changes WHERE token_sha256 = ? AND account_id = ? AND expires_at > ?",
                {digest, account_id, now})
            .rows_affected != 1) {
      throw ErrInvalidEmailChangeToken;
    }
    try {
      tx.Exec("UPDATE accounts SET email = ?, email_verified_at = ? WHERE id = ?", {email, now, account_id});
    } catch (const base::Error& e) {
      if (dialect_->IsUniqueViolation(&e) || isUniqueConstraint(&e)) throw ErrEmailTaken;
      throw;
    }
    // Reset links sent to the old address die with the change.
    tx.Exec("DELETE FROM email_changes WHERE account_id = ?", {account_id});
    dropPasswordResets(tx, account_id);
    tx.Exec("DELETE FROM pending_signups WHERE email = ?", {email});
    tx.Commit();
  }
  std::optional<control::Account> account = Account(account_id);
  if (!account) throw ErrNotFound;
  return *account;
}

}  // namespace vn::control
