// Pairing codes: minting account and seat codes, redeeming them once for a
// receipt (and the paired account's API key), and redeeming the receipt.
#include "control/pairings.h"

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/invites.h"
#include "control/neighbours_internal.h"
#include "control/oauth.h"
#include "control/teams_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

// Thrown by CreateSeatPairing only after a non-positive lifetime has been replaced by the default,
// so only an explicit lifetime above kMaxSeatCodeLife reaches it.
const base::Error ErrPairingTTLTooLong =
    base::Error::Sentinel("control: pairing code lifetime is capped at 7 days");
// Used for a spent code, for a spent receipt, and when the guarded update at redemption changes no
// row because a concurrent redeemer got there first.
const base::Error ErrPairingConsumed = base::Error::Sentinel("control: pairing code already redeemed");
const base::Error ErrPairingExpired = base::Error::Sentinel("control: pairing code expired");
const base::Error ErrSeatCredentialsRequired =
    base::Error::Sentinel("control: this code needs an email and password");
const base::Error ErrSeatBoundToAnotherEmail =
    base::Error::Sentinel("control: this code was issued for a different email");

namespace {

// The seat account for `email` (normalised) and `password`, inside `tx`:
// the existing account when the password matches, else a new one. Answers
// the ID and whether this call created it.
std::pair<std::string, bool> seatAccount(Control& control, dialect::Tx& tx, const std::string& email,
                                         const std::string& password, std::int64_t now, bool retried = false) {
  // The email is matched exactly as given, so callers must pass it already normalised.
  std::optional<dialect::Row> r =
      tx.QueryOne("SELECT id, password_hash FROM accounts WHERE email = ?", {email});
  if (r) {
    // A registered address with the wrong password refuses the whole redemption, so no account is
    // created and no key is minted.
    if (!PasswordMatches(password, r->Text(1))) throw ErrInvalidCredentials;
    return {r->Text(0), false};
  }
  // On PostgreSQL a failed insert spoils the transaction; the savepoint
  // keeps it usable for the second look-up.
  tx.Exec("SAVEPOINT seat_account");
  try {
    // A concurrent registration of the same address surfaces here as ErrEmailTaken.
    std::string id = control.insertAccount(tx, email, password, now);
    tx.Exec("RELEASE SAVEPOINT seat_account");
    return {id, true};
  } catch (const base::Error& e) {
    // Only one retry is allowed: a second ErrEmailTaken, or any other error, propagates to the
    // caller.
    if (!e.Is(ErrEmailTaken) || retried) throw;
    // Rolling back undoes the failed insert, and releasing the savepoint returns the outer
    // transaction to its state before the attempt.
    tx.Exec("ROLLBACK TO SAVEPOINT seat_account");
    tx.Exec("RELEASE SAVEPOINT seat_account");
  }
  // The address was registered meanwhile: sign in to that account.
  return seatAccount(control, tx, email, password, now, true);
}

// The account a seat code's redeemer signs in to or creates, made a member
// of the tenant at the code's role (an existing member keeps its role).
std::pair<std::string, bool> resolveSeatAccount(Control& control, dialect::Tx& tx, const SeatCredentials& seat,
                                                std::int64_t now, const Pairing& pairing) {
  const std::string email = normalizeEmail(seat.Email);
  if (email.empty() || seat.Password.empty()) throw ErrSeatCredentialsRequired;
  // An unbound code, with an empty BoundEmail, accepts any address.
  if (!pairing.BoundEmail.empty() && pairing.BoundEmail != email) throw ErrSeatBoundToAnotherEmail;
  std::pair<std::string, bool> account = seatAccount(control, tx, email, seat.Password, now);
  // An empty grant role falls back to member.
  const Role role = pairing.GrantRole.empty() ? kRoleMember : pairing.GrantRole;
  // The role is checked again here, against the tenant inside the redemption transaction, using
  // the role that will actually be granted.
  requireRoles(tx, pairing.TenantID, {role});
  // ON CONFLICT DO NOTHING keeps an existing membership and its role, so signing in with a seat
  // code never changes the role of someone who is already a member.
  tx.Exec(
      "INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id, tenant_id) DO NOTHING",
      {account.first, pairing.TenantID, role.str(), now});
  return account;
}

}  // namespace

// Only an existing member can get an account code. Only the code's hash is stored, and the code
// expires kPairingCodeLife seconds after now, for example 1000 + 3600 = 4600.
std::string Control::CreatePairing(const std::string& tenant_id, const std::string& account_id, std::int64_t now) {
  if (!Membership(account_id, tenant_id)) throw ErrNoMembership;
  // The code is 48 lowercase hex characters.
  std::string code = credential::randomHex(24);
  db_->Exec(
      "INSERT INTO pairings (token_sha256, tenant_id, account_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
      {credential::hashToken(code), tenant_id, account_id, now, now + kPairingCodeLife});
  return code;
}

// A lifetime of zero or less becomes kPairingCodeLife (3600 seconds). Any lifetime up to
// kMaxSeatCodeLife is kept, so 60 gives now + 60, while 604801 throws before the transaction
// begins.
std::string Control::CreateSeatPairing(const std::string& tenant_id, const std::string& bound_email,
                                       const Role& role, std::int64_t lifetime, std::int64_t now) {
  if (role.str().empty()) throw ErrInvalidRole;
  if (lifetime <= 0) lifetime = kPairingCodeLife;
  if (lifetime > kMaxSeatCodeLife) throw ErrPairingTTLTooLong;
  dialect::Tx tx = db_->Begin();
  // The tenant row is locked before the insert, which serialises this write with other writers
  // that take the same tenant lock.
  lockTenantRow(*dialect_, tx, tenant_id);
  requireRoles(tx, tenant_id, {role});
  std::string code = credential::randomHex(24);
  const std::string email = normalizeEmail(bound_email);
  // account_id is left NULL, which is what marks the row as a seat code for IsSeat and
  // PairingIsSeat. A blank bound email is stored as NULL rather than an empty string.
  tx.Exec(
      "INSERT INTO pairings (token_sha256, tenant_id, bound_email, grant_role, created_at, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {credential::hashToken(code), tenant_id, email.empty() ? dialect::Value() : dialect::Value(email), role.str(), now,
       now + lifetime});
  tx.Commit();
  return code;
}

// CreateSeatPairing commits the code before the creator row is written in a separate statement. If
// that write fails, the code row is deleted and the insert's error is rethrown.
std::string Control::CreateSeatPairingBy(const std::string& tenant_id, const std::string& creator_id,
                                         const std::string& bound_email, const Role& role, std::int64_t lifetime,
                                         std::int64_t now) {
  std::string code = CreateSeatPairing(tenant_id, bound_email, role, lifetime, now);
  const std::string digest = credential::hashToken(code);
  try {
    db_->Exec("INSERT INTO pairing_creators (token_sha256, tenant_id, created_by) VALUES (?, ?, ?)",
              {digest, tenant_id, creator_id});
  } catch (const base::Error&) {
    // A code whose creator is not on record would escape the creator check
    // at redemption: it must not be handed out.
    try {
      // A failed delete is only logged; the error from the creator insert is still the one thrown.
      db_->Exec("DELETE FROM pairings WHERE token_sha256 = ?", {digest});
    } catch (const base::Error& e) {
      base::Log("delete unrecorded seat code: {}", e.what());
    }
    throw;
  }
  return code;
}

namespace {

// The redemption of RedeemPairing and RedeemPairingWithKey; with `mint`
// the display name (when given) and the key are written too.
PairingRedemption redeemPairing(Control& control, const std::string& code, const SeatCredentials& seat, bool mint,
                                const std::optional<std::string>& display_name, std::int64_t now) {
  const dialect::Dialect& dialect = control.Dialect();
  const std::string digest = credential::hashToken(code);
  dialect::Tx tx = control.DB().Begin();
  // The tenant's row first, then the code's: the order of every other
  // writer that touches both (member removal expires codes under the
  // tenant's lock), so the two never wait on each other.
  std::optional<dialect::Row> owner = tx.QueryOne("SELECT tenant_id FROM pairings WHERE token_sha256 = ?", {digest});
  // An unknown code fails here, before any lock is taken.
  if (!owner) throw ErrNotFound;
  lockTenantRow(dialect, tx, owner->Text(0));
  try {
    // The row can disappear between the look-up and the lock. ErrNoRows is therefore swallowed,
    // and the re-read below reports ErrNotFound instead.
    dialect.LockRow(tx, "pairings", "token_sha256", digest);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  // The row is read again after both locks, so the checks below see what other writers have
  // committed.
  std::optional<dialect::Row> r = tx.QueryOne(
      "SELECT tenant_id, account_id, bound_email, grant_role, expires_at, consumed_at, token_sha256 "
      "FROM pairings WHERE token_sha256 = ?",
      {digest});
  // The stored digest is compared in constant time with the digest of the presented code.
  if (!r || !base::ConstantTimeEqual(digest, r->Text(6))) throw ErrNotFound;
  // The consumed check comes before the expiry check, so a spent code reports ErrPairingConsumed
  // even after it has expired.
  if (!r->IsNull(5)) throw ErrPairingConsumed;
  PairingRedemption out;
  Pairing& p = out.Pairing;
  p.TenantID = r->Text(0);
  p.AccountID = r->OptText(1).value_or("");
  p.BoundEmail = r->OptText(2).value_or("");
  p.GrantRole = Role(r->OptText(3).value_or(""));
  p.ExpiresAt = r->Int(4);
  // Expiry is exclusive. For a code created at 1000 with 3600 seconds, 4599 redeems and 4600
  // throws.
  if (now >= p.ExpiresAt) throw ErrPairingExpired;
  // An account code always yields a pairing-origin key; for a seat code this is decided below.
  out.PairingOrigin = true;
  if (p.IsSeat()) {
    // The creator check runs before the account is resolved, so a refusal here creates no account.
    checkSeatCreator(tx, digest, p);
    auto [account, created] = resolveSeatAccount(control, tx, seat, now, p);
    p.AccountID = account;
    // Only a device whose redemption made the account holds it as a paired
    // device; one that signed in to an existing account gets a plain key.
    out.PairingOrigin = created;
    // Writing the account into the row is what makes PairingIsSeat answer false afterwards.
    tx.Exec("UPDATE pairings SET account_id = ? WHERE token_sha256 = ?", {p.AccountID, digest});
  }
  out.Receipt = credential::randomHex(24);
  // The WHERE clause repeats the consumed and expiry checks. Of several redeemers that passed the
  // reads, only one changes the row, and the others get ErrPairingConsumed. The receipt expires
  // kPairingReceiptLife (600) seconds after now.
  dialect::ExecResult spent = tx.Exec(
      "UPDATE pairings SET consumed_at = ?, receipt_sha256 = ?, receipt_expires_at = ? "
      "WHERE token_sha256 = ? AND consumed_at IS NULL AND expires_at > ?",
      {now, credential::hashToken(out.Receipt), now + kPairingReceiptLife, digest, now});
  if (spent.rows_affected != 1) throw ErrPairingConsumed;
  // A throw from here, such as a key quota error, leaves the transaction uncommitted, so the code
  // stays live and is not consumed.
  if (mint) {
    if (display_name) {
      tx.Exec("UPDATE accounts SET display_name = ? WHERE id = ?", {*display_name, p.AccountID});
    }
    out.Key = mintAPIKeyInTx(tx, p.AccountID, p.TenantID, out.PairingOrigin, now);
  }
  tx.Commit();
  return out;
}

}  // namespace

// Consumes the code and issues a receipt, but writes no display name and mints no key, so the
// result carries no key.
std::pair<control::Pairing, std::string> Control::RedeemPairing(const std::string& code, const SeatCredentials& seat,
                                                                std::int64_t now) {
  PairingRedemption got = redeemPairing(*this, code, seat, false, std::nullopt, now);
  return {std::move(got.Pairing), std::move(got.Receipt)};
}

// Like RedeemPairing, but also sets the display name when one is given and mints the API key
// inside the same transaction.
PairingRedemption Control::RedeemPairingWithKey(const std::string& code, const SeatCredentials& seat,
                                                const std::optional<std::string>& display_name, std::int64_t now) {
  return redeemPairing(*this, code, seat, true, display_name, now);
}

// Only receipt_sha256 is matched, so a pairing code is never found here. The consumed check comes
// before the expiry check, as it does for codes.
control::Pairing Control::RedeemReceipt(const std::string& receipt, std::int64_t now) {
  const std::string digest = credential::hashToken(receipt);
  dialect::Tx tx = db_->Begin();
  std::optional<dialect::Row> r = tx.QueryOne(
      "SELECT tenant_id, account_id, receipt_expires_at, receipt_used_at, receipt_sha256 FROM pairings "
      "WHERE receipt_sha256 = ?",
      {digest});
  // The stored receipt digest is compared in constant time.
  if (!r || !base::ConstantTimeEqual(digest, r->OptText(4).value_or(""))) throw ErrNotFound;
  if (!r->IsNull(3)) throw ErrPairingConsumed;
  // A NULL receipt expiry reads as 0, which any non-negative now treats as expired.
  const std::int64_t expires = r->OptInt(2).value_or(0);
  if (now >= expires) throw ErrPairingExpired;
  // The guarded update lets only one of several concurrent receipt redemptions succeed.
  dialect::ExecResult used =
      tx.Exec("UPDATE pairings SET receipt_used_at = ? WHERE receipt_sha256 = ? AND receipt_used_at IS NULL",
              {now, digest});
  if (used.rows_affected != 1) throw ErrPairingConsumed;
  tx.Commit();
  // BoundEmail and GrantRole are left empty, and ExpiresAt carries the receipt's expiry rather
  // than the code's.
  control::Pairing p;
  p.TenantID = r->Text(0);
  p.AccountID = r->OptText(1).value_or("");
  p.ExpiresAt = expires;
  return p;
}

// A NULL account_id marks a seat code that has not been redeemed. An account code, or a seat code
// that has already been redeemed, answers false.
bool Control::PairingIsSeat(const std::string& code) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT account_id FROM pairings WHERE token_sha256 = ?", {credential::hashToken(code)});
  if (!r) throw ErrNotFound;
  return r->IsNull(0);
}

// Query errors are logged and answered with nullopt, which is the same answer as for an unknown
// key ID.
std::optional<std::string> Control::APIKeyOrigin(const std::string& key_id) {
  try {
    std::optional<dialect::Row> r = db_->QueryOne("SELECT origin FROM api_keys WHERE id = ?", {key_id});
    if (!r) return std::nullopt;
    return r->Text(0);
  } catch (const base::Error& e) {
    base::Log("read API key origin: {}", e.what());
    return std::nullopt;
  }
}

void Control::SetHostedCounterpart(const std::string& tenant_id, const std::string& hosted_tenant_id,
                                   const std::string& box_url) {
  // When no tenant has this ID, nothing is updated and no error is raised.
  db_->Exec("UPDATE tenants SET hosted_tenant_id = ?, box_public_url = ? WHERE id = ?",
            {hosted_tenant_id, box_url, tenant_id});
}

std::optional<control::HostedCounterpart> Control::HostedCounterpart(const std::string& tenant_id) {
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne("SELECT hosted_tenant_id, box_public_url FROM tenants WHERE id = ?", {tenant_id});
  } catch (const base::Error& e) {
    base::Log("read hosted counterpart of tenant {}: {}", tenant_id, e.what());
    return std::nullopt;
  }
  if (!r) return std::nullopt;
  // Both columns must be non-empty; a NULL in either reads as empty and gives nullopt.
  control::HostedCounterpart c{r->OptText(0).value_or(""), r->OptText(1).value_or("")};
  if (c.TenantID.empty() || c.BoxURL.empty()) return std::nullopt;
  return c;
}

// Rows strictly older than the cutoff are deleted, and a row exactly at the cutoff stays. Only the
// relay_seen deletions are counted in the result; relay_pushes rows are pruned by updated_at with
// the same cutoff but are not counted.
std::int64_t Control::PruneRelaySeen(std::int64_t cutoff) {
  const std::int64_t events = db_->Exec("DELETE FROM relay_seen WHERE seen_at < ?", {cutoff}).rows_affected;
  db_->Exec("DELETE FROM relay_pushes WHERE updated_at < ?", {cutoff});
  return events;
}

}  // namespace vn::control
