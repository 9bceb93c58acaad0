#include <optional>

#include "base/log.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/oauth_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

control::Account accountFromRow(const dialect::Row& r) {
  return {r.Text("id"), r.Text("email"), r.Text("display_name"), r.Int("created_at")};
}

}  // namespace

const base::Error ErrEmailTaken = base::Error::Sentinel("control: email already registered");
const base::Error ErrEmptyEmail = base::Error::Sentinel("control: email must not be empty");
const base::Error ErrInvalidCredentials = base::Error::Sentinel("control: invalid credentials");

control::Account Control::CreateAccount(const std::string& email, const std::string& password, std::int64_t now) {
  std::string normalized = normalizeEmail(email);
  if (normalized.empty()) throw ErrEmptyEmail;
  std::string id = insertAccount(*db_, normalized, password, now);
  return {id, normalized, "", now};
}

std::string Control::insertAccount(dialect::Executor& ex, const std::string& email, const std::string& password,
                                   std::int64_t now) {
  std::string hash = HashPassword(password);
  std::string id = credential::randomHex(12);
  try {
    ex.Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, ?)",
            {id, email, hash, now});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e) || isUniqueConstraint(&e)) throw ErrEmailTaken;
    throw;
  }
  return id;
}

std::optional<control::Account> Control::Authenticate(const std::string& email, const std::string& password) {
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne("SELECT id, email, display_name, password_hash, created_at FROM accounts WHERE email = ?",
                      {normalizeEmail(email)});
  } catch (const base::Error& e) {
    // An outage is not a wrong password: the caller answers it as a storage
    // failure, and the client is not told its guess was judged.
    throw base::Wrap(e, "authenticate");
  }
  // An unknown address still costs one comparison, so that the answer takes
  // as long as for a known one.
  bool matches = PasswordMatches(password, r ? r->Text("password_hash") : kDummyPasswordHash);
  if (!r || !matches) return std::nullopt;
  return accountFromRow(*r);
}

std::optional<control::Account> Control::Account(const std::string& account_id) {
  try {
    std::optional<dialect::Row> r =
        db_->QueryOne("SELECT id, email, display_name, created_at FROM accounts WHERE id = ?", {account_id});
    if (r) return accountFromRow(*r);
  } catch (const base::Error& e) {
    // A failed read answers "not found", as a missing row does.
    base::Log("look up account {}: {}", account_id, e.what());
  }
  return std::nullopt;
}

std::optional<control::Account> Control::AccountByEmail(const std::string& email) {
  return accountByEmail(normalizeEmail(email));
}

std::optional<control::Account> Control::accountByEmail(const std::string& normalized_email) {
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne("SELECT id, email, display_name, created_at FROM accounts WHERE email = ?", {normalized_email});
  } catch (const base::Error& e) {
    // Thrown, never answered as a miss: a reset or sign-up request must not
    // be told "no such address" because the database is down.
    throw base::Wrap(e, "look up account by email");
  }
  if (!r) return std::nullopt;
  return accountFromRow(*r);
}

void Control::SetDisplayName(const std::string& account_id, const std::string& display_name) {
  db_->Exec("UPDATE accounts SET display_name = ? WHERE id = ?", {display_name, account_id});
}

void Control::VerifyOwnPassword(const std::string& account_id, const std::string& password) {
  std::optional<std::string> hash;
  try {
    std::optional<dialect::Row> r = db_->QueryOne("SELECT password_hash FROM accounts WHERE id = ?", {account_id});
    if (r) hash = r->Text(0);
  } catch (const base::Error& e) {
    // An unreadable account cannot prove the password: same answer as a
    // wrong one.
    base::Log("verify password of account {}: {}", account_id, e.what());
  }
  if (!hash || !PasswordMatches(password, *hash)) throw ErrInvalidCredentials;
}

void Control::ChangeEmail(const std::string& account_id, const std::string& password, const std::string& new_email) {
  VerifyOwnPassword(account_id, password);
  std::string normalized = normalizeEmail(new_email);
  if (normalized.empty()) throw ErrEmptyEmail;
  // One transaction: reset links mailed to the old address must not outlive
  // the change, and a change whose clean-up failed must not stand.
  dialect::Tx tx = db_->Begin();
  try {
    tx.Exec("UPDATE accounts SET email = ?, email_verified_at = 0 WHERE id = ?", {normalized, account_id});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e) || isUniqueConstraint(&e)) throw ErrEmailTaken;
    throw;
  }
  dropPasswordResets(tx, account_id);
  tx.Commit();
}

void Control::ChangePassword(const std::string& account_id, const std::string& current_password,
                             const std::string& new_password, const std::string& session_token, std::int64_t now) {
  VerifyOwnPassword(account_id, current_password);
  // Hashed before the transaction: bcrypt takes tens of milliseconds and the
  // transaction holds the only connection.
  std::string hash = HashPassword(new_password);
  dialect::Tx tx = db_->Begin();
  tx.Exec("UPDATE accounts SET password_hash = ? WHERE id = ?", {hash, account_id});
  tx.Exec("DELETE FROM sessions WHERE account_id = ? AND token_sha256 != ?", {account_id, credential::hashToken(session_token)});
  commitAfterPasswordChange(tx, account_id, now);
}

void Control::dropPasswordResets(dialect::Executor& ex, const std::string& account_id) {
  ex.Exec("DELETE FROM password_resets WHERE account_id = ?", {account_id});
}

void Control::commitAfterPasswordChange(dialect::Tx& tx, const std::string& account_id, std::int64_t now) {
  // Keys minted by box pairing keep the box working after a password change.
  tx.Exec("UPDATE api_keys SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL AND origin <> 'pairing'",
          {now, account_id});
  dropPasswordResets(tx, account_id);
  revokeAccountOAuthGrants(tx, account_id, now);
  tx.Commit();
}

}  // namespace vn::control
