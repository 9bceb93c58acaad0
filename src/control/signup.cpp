/*
 * Handles email signup and password login. RequestSignup stores a pending row holding the token's
 * hash and the password's hash, and returns the raw "vnv_" token. VerifySignup then needs that
 * token and the same password, and in one transaction it consumes the pending row and creates an
 * account already marked verified. AuthenticateLogin checks an account, else the newest unexpired
 * pending signup, else a dummy hash, so that every path pays one password compare. Expired pending
 * signups and email changes are removed by PruneEmailVerifications.
 */
#include <optional>

#include "base/log.h"
#include "base/crypto.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

// Sentinels that callers match by identity with Is.
const base::Error ErrEmailUnverified = base::Error::Sentinel("control: email address not yet verified");
const base::Error ErrInvalidSignupToken = base::Error::Sentinel("control: invalid or expired signup token");
const base::Error ErrInvalidEmailChangeToken =
    base::Error::Sentinel("control: invalid or expired email change token");
const base::Error ErrInvalidResetToken = base::Error::Sentinel("control: invalid or expired reset token");

SignupRequest Control::RequestSignup(const std::string& email, const std::string& password, std::int64_t now) {
  std::string normalized = normalizeEmail(email);
  // An address that normalizes to nothing is refused before any hashing or storage.
  if (normalized.empty()) throw ErrEmptyEmail;
  // Hashed before the look-up, so a taken address costs as long as a free one.
  std::string hash = HashPassword(password);
  if (std::optional<control::Account> existing = accountByEmail(normalized)) {
    // A taken address gets an empty token and the existing account; nothing is written.
    return {normalized, "", std::move(existing)};
  }
  // Only the newest token of an address works.
  db_->Exec("DELETE FROM pending_signups WHERE email = ?", {normalized});
  // 24 random bytes as 48 hex characters after the prefix; only the hash is stored.
  std::string token = "vnv_" + credential::randomHex(24);
  db_->Exec(
      "INSERT INTO pending_signups (token_sha256, email, password_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
      {credential::hashToken(token), normalized, hash, now, now + kVerificationTokenLife});
  return {normalized, token, std::nullopt};
}

control::Account Control::VerifySignup(const std::string& token, const std::string& password, std::int64_t now) {
  // A malformed token is refused without hashing or reading storage.
  if (!prefixedTokenShaped(token, "vnv_")) throw ErrInvalidSignupToken;
  std::string digest = credential::hashToken(token);
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT email, password_hash, expires_at, token_sha256 FROM pending_signups WHERE token_sha256 = ?", {digest});
  if (!r || !base::ConstantTimeEqual(digest, r->Text(3))) throw ErrInvalidSignupToken;
  // A wrong password is not told apart from a bad token; the row stays.
  bool matches = PasswordMatches(password, r->Text(1));
  // The compare runs before the expiry test, so an expired token costs as long as a live one. A
  // token expires at now >= expires_at.
  if (now >= r->Int(2) || !matches) throw ErrInvalidSignupToken;
  std::string email = r->Text(0);
  std::string hash = r->Text(1);

  dialect::Tx tx = db_->Begin();
  // Exactly one completion of a token wins, however many arrive at once.
  if (tx.Exec("DELETE FROM pending_signups WHERE token_sha256 = ? AND expires_at > ?", {digest, now})
          .rows_affected != 1) {
    // If a concurrent verify already took the row, or the token expired since the read, no row is
    // deleted and the token is refused.
    throw ErrInvalidSignupToken;
  }
  std::string id = credential::randomHex(12);
  try {
    tx.Exec("INSERT INTO accounts (id, email, password_hash, created_at, email_verified_at) VALUES (?, ?, ?, ?, ?)",
            {id, email, hash, now, now});
  } catch (const base::Error& e) {
    // The address gained an account after the signup was requested; either engine's form of unique
    // violation maps to ErrEmailTaken.
    if (dialect_->IsUniqueViolation(&e) || isUniqueConstraint(&e)) throw ErrEmailTaken;
    throw;
  }
  // Any other pending signups of the address are removed, so none can complete later.
  tx.Exec("DELETE FROM pending_signups WHERE email = ?", {email});
  tx.Commit();
  return {id, email, "", now};
}

control::Account Control::AuthenticateLogin(const std::string& email, const std::string& password,
                                            std::int64_t now) {
  std::string normalized = normalizeEmail(email);
  // Defaults to the dummy hash so the compare below runs even when no account exists.
  std::string hash = kDummyPasswordHash;
  std::optional<control::Account> found;
  bool pending = false;
  try {
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT id, email, display_name, password_hash, created_at FROM accounts WHERE email = ?", {normalized});
    if (r) {
      found = control::Account{r->Text(0), r->Text(1), r->Text(2), r->Int(4)};
      hash = r->Text(3);
    } else if (std::optional<dialect::Row> p = db_->QueryOne(
                   "SELECT password_hash FROM pending_signups WHERE email = ? AND expires_at > ? "
                   "ORDER BY created_at DESC LIMIT 1",
                   {normalized, now})) {
      // The newest unexpired pending signup's password hash stands in, so the right password can
      // be told that the address waits.
      hash = p->Text(0);
      pending = true;
    }
  } catch (const base::Error& e) {
    // A failed read is a failed login; the comparison still runs, so the
    // answer takes as long as any other.
    base::Log("login: look up account: {}", e.what());
    // Reset to the no-account state, discarding anything read before the failure.
    found.reset();
    pending = false;
    hash = kDummyPasswordHash;
  }
  bool matches = PasswordMatches(password, hash);
  if (found && matches) return *found;
  // Only the holder of the right password learns that the address waits.
  if (!found && pending && matches) throw ErrEmailUnverified;
  throw ErrInvalidCredentials;
}

bool Control::EmailVerifiedFor(const std::string& account_id, const std::string& email) {
  try {
    std::optional<dialect::Row> r =
        db_->QueryOne("SELECT email, email_verified_at FROM accounts WHERE id = ?", {account_id});
    // The address must be verified (email_verified_at > 0) and match the stored one after
    // normalizing.
    return r && r->Int(1) > 0 && normalizeEmail(email) == r->Text(0);
  } catch (const base::Error& e) {
    // Unreadable means unproven.
    base::Log("check verified email of account {}: {}", account_id, e.what());
    return false;
  }
}

std::int64_t Control::PruneEmailVerifications(std::int64_t now) {
  // This uses the same expiry edge as VerifySignup: a row with expires_at <= now is dead.
  std::int64_t n = db_->Exec("DELETE FROM pending_signups WHERE expires_at <= ?", {now}).rows_affected;
  n += db_->Exec("DELETE FROM email_changes WHERE expires_at <= ?", {now}).rows_affected;
  return n;
}

}  // namespace vn::control
