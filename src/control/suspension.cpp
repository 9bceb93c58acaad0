#include <optional>

#include "base/log.h"
#include "base/crypto.h"
#include "base/format.h"
#include "control/control.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

// Tenants an account may own while its cap column is NULL.
constexpr std::int64_t kDefaultOwnedTenantCap = 2;
constexpr std::int64_t kMaxOwnedTenantCap = 1000;
// Life of a reissued sign-up verification token.
constexpr std::int64_t kSignupTokenLife = 24 * 3600;
constexpr std::size_t kHandleSize = 16;

// A row handle: the first 16 characters of a stored digest, naming a row
// without being usable as a credential.
void validHandle(const std::string& handle) {
  if (handle.size() != kHandleSize || !lowerHex(handle)) throw BadRowHandleError(handle);
}

}  // namespace

const base::Error ErrOwnedTenantCapRange = base::Error::Sentinel("control: owned-tenant cap must be 0..1000");

BadRowHandleError::BadRowHandleError(std::string handle)
    : base::Error(fmt::format("control: bad row handle {}", base::Quote(handle))), handle_(std::move(handle)) {}

std::vector<std::string> Control::SuspendedAccounts() {
  return handles("SELECT id FROM accounts WHERE suspended_at IS NOT NULL", {});
}

bool Control::AccountSuspended(const std::string& account_id) {
  // A SQLite data directory is one daemon's (its wake-ups never leave the
  // process), so the set this handle keeps up to date is exact there. On
  // PostgreSQL another daemon or the operator's tools may suspend an
  // account at any time: its row is read on each call, one look-up by
  // primary key, so a suspension holds everywhere from its commit on.
  if (dialect_->Name() != "sqlite") {
    return db_->QueryOne("SELECT 1 FROM accounts WHERE id = ? AND suspended_at IS NOT NULL", {account_id})
        .has_value();
  }
  return suspended_.Contains(account_id, [this] { return SuspendedAccounts(); });
}

void Control::ReloadSuspendedAccounts() {
  suspended_.Reload([this] { return SuspendedAccounts(); });
}

std::int64_t Control::OwnedTenantCap(const std::string& account_id) {
  try {
    std::optional<dialect::Row> r =
        db_->QueryOne("SELECT max_owned_tenants FROM accounts WHERE id = ?", {account_id});
    if (r) return r->OptInt(0).value_or(kDefaultOwnedTenantCap);
  } catch (const base::Error& e) {
    // Never fails: an unreadable cap is the default one.
    base::Log("read owned-tenant cap of account {}; using {}: {}", account_id, kDefaultOwnedTenantCap, e.what());
  }
  return kDefaultOwnedTenantCap;
}

void Control::SuspendAccount(const std::string& account_id, const std::string& reason, std::int64_t now) {
  // A second suspension keeps the first time and takes the new reason.
  dialect::ExecResult r = db_->Exec(
      "UPDATE accounts SET suspended_at = COALESCE(suspended_at, ?), suspended_reason = ? WHERE id = ?",
      {now, reason, account_id});
  if (r.rows_affected == 0) throw ErrNotFound;
  suspended_.Set(account_id, true);
}

void Control::UnsuspendAccount(const std::string& account_id) {
  dialect::ExecResult r =
      db_->Exec("UPDATE accounts SET suspended_at = NULL, suspended_reason = '' WHERE id = ?", {account_id});
  if (r.rows_affected == 0) throw ErrNotFound;
  suspended_.Set(account_id, false);
}

void Control::SetOwnedTenantCap(const std::string& account_id, std::optional<std::int64_t> limit) {
  if (limit && (*limit < 0 || *limit > kMaxOwnedTenantCap)) throw ErrOwnedTenantCapRange;
  dialect::ExecResult r =
      db_->Exec("UPDATE accounts SET max_owned_tenants = ? WHERE id = ?", {limit, account_id});
  if (r.rows_affected == 0) throw ErrNotFound;
}

std::vector<std::string> Control::handles(const std::string& query, const std::vector<dialect::Value>& args) {
  std::vector<std::string> out;
  for (const dialect::Row& r : db_->Query(query, args)) out.push_back(r.Text(0));
  return out;
}

std::vector<std::string> Control::SessionHandles(const std::string& account_id) {
  return handles("SELECT substr(token_sha256, 1, 16) FROM sessions WHERE account_id = ?", {account_id});
}

std::vector<std::string> Control::PendingSignupHandles() {
  return handles("SELECT substr(token_sha256, 1, 16) FROM pending_signups", {});
}

std::int64_t Control::RevokeAccountSessions(const std::string& account_id) {
  return db_->Exec("DELETE FROM sessions WHERE account_id = ?", {account_id}).rows_affected;
}

std::int64_t Control::DeleteAccountSession(const std::string& account_id, const std::string& handle) {
  validHandle(handle);
  return db_->Exec("DELETE FROM sessions WHERE account_id = ? AND substr(token_sha256, 1, 16) = ?",
                   {account_id, handle})
      .rows_affected;
}

std::int64_t Control::UnregisterDeviceByHash(const std::string& account_id, const std::string& device_digest) {
  for (const dialect::Row& r : db_->Query(
           "SELECT token FROM device_tokens WHERE account_id = ? ORDER BY created_at", {account_id})) {
    std::string token = r.Text(0);
    if (!base::ConstantTimeEqual(credential::hashToken(token), device_digest)) continue;
    if (db_->Exec("DELETE FROM device_tokens WHERE account_id = ? AND token = ?", {account_id, token})
            .rows_affected == 0) {
      throw ErrNotFound;
    }
    return 1;
  }
  return 0;
}

std::int64_t Control::RevokeRelayKeys(const std::string& tenant_id, std::int64_t now) {
  return db_->Exec("UPDATE relay_keys SET revoked_at = ? WHERE tenant_id = ? AND revoked_at IS NULL",
                   {now, tenant_id})
      .rows_affected;
}

ReissuedSignup Control::ReissueSignup(const std::string& handle, std::int64_t now) {
  validHandle(handle);
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne("SELECT email FROM pending_signups WHERE substr(token_sha256, 1, 16) = ?", {handle});
  } catch (const base::Error& e) {
    // Any read failure reads as "no such sign-up".
    base::Log("reissue sign-up {}: {}", handle, e.what());
  }
  if (!r) throw ErrNotFound;
  ReissuedSignup out{r->Text(0), "vnv_" + credential::randomHex(24)};
  // Two sign-ups sharing the handle make this fail on the primary key:
  // nothing changes and the failure is returned.
  dialect::ExecResult res = db_->Exec(
      "UPDATE pending_signups SET token_sha256 = ?, created_at = ?, expires_at = ? "
      "WHERE substr(token_sha256, 1, 16) = ?",
      {credential::hashToken(out.Token), now, now + kSignupTokenLife, handle});
  if (res.rows_affected != 1) throw ErrNotFound;
  return out;
}

}  // namespace vn::control
