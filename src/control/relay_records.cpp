// Relay keys, box pairings, the relay ledger and box activity.
#include "control/relay_records.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/teams_internal.h"
#include "credential/sealing.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

// Thrown by CreateBoxPairing when the box account is already recorded in the tenant for a
// different account, even if that pairing was revoked.
const base::Error ErrBoxAccountClaimed =
    base::Error::Sentinel("control: box account is already paired to a different account");

namespace {

// Inserts a new key with its secret as `seal` stores it; the key answered
// holds the secret in plain.
template <class Seal>
RelayKey mintRelayKey(dialect::Executor& ex, const std::string& tenant_id, std::int64_t now, const Seal& seal) {
  // The ID is "rk_" plus 16 hex characters, which is 19 in all, and the secret is 48 hex
  // characters. Only `seal(key.Secret)` reaches the table, while the returned key keeps the plain
  // secret for the caller.
  RelayKey key{.ID = "rk_" + credential::randomHex(8), .TenantID = tenant_id, .Secret = credential::randomHex(24), .CreatedAt = now, .RevokedAt = std::nullopt};
  ex.Exec("INSERT INTO relay_keys (id, tenant_id, secret, created_at) VALUES (?, ?, ?, ?)",
          {key.ID, key.TenantID, seal(key.Secret), now});
  return key;
}

}  // namespace

// An empty key clears the sealer. New secrets are then stored in plain, and sealed ones already
// stored can no longer be opened. The atomic store lets concurrent readers see either the old
// sealer or the new one.
void Control::SetSecretKey(std::string_view key) {
  sealer_.store(key.empty() ? nullptr : std::make_shared<const credential::SecretSealer>(key));
}

// With no sealer set, the secret is stored as given.
std::string Control::sealAtRest(std::string_view secret) const {
  std::shared_ptr<const credential::SecretSealer> sealer = sealer_.load();
  return sealer ? sealer->Seal(secret) : std::string(secret);
}

// Values without the sealed prefix come back as stored, so plain rows written before a key was set
// keep working. A sealed value without a sealer throws errNoKeyToOpen.
std::string Control::openAtRest(std::string_view stored) const {
  if (!stored.starts_with(credential::kSealedV1Prefix)) return std::string(stored);
  std::shared_ptr<const credential::SecretSealer> sealer = sealer_.load();
  if (!sealer) throw credential::errNoKeyToOpen;
  return sealer->Open(stored);
}

// LIMIT 1 stops at the first relay secret carrying the enc:v1: mark; the server_secrets check
// below works the same way.
bool Control::HasSealedRelaySecrets() {
  return db_->QueryOne("SELECT 1 FROM relay_keys WHERE secret LIKE 'enc:v1:%' LIMIT 1").has_value();
}

bool Control::HasSealedServerSecrets() {
  return db_->QueryOne("SELECT 1 FROM server_secrets WHERE secret LIKE 'enc:v1:%' LIMIT 1").has_value();
}

// Runs outside a transaction and revokes nothing, so a tenant may hold several live keys.
// LiveRelayKey then answers the newest of them.
RelayKey Control::MintRelayKey(const std::string& tenant_id, std::int64_t now) {
  return mintRelayKey(*db_, tenant_id, now, [this](std::string_view s) { return sealAtRest(s); });
}

// Locking the tenant row makes two rotations of one tenant run one after the other. The revoke
// runs before the insert in the same transaction, so it never touches the new key.
RelayKey Control::RotateRelayKey(const std::string& tenant_id, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  tx.Exec("UPDATE relay_keys SET revoked_at = ? WHERE tenant_id = ? AND revoked_at IS NULL", {now, tenant_id});
  RelayKey key = mintRelayKey(tx, tenant_id, now, [this](std::string_view s) { return sealAtRest(s); });
  tx.Commit();
  return key;
}

// Answers the ID only, not the secret: the newest live key by created_at. A read error is logged
// and answered as no key.
std::optional<std::string> Control::LiveRelayKey(const std::string& tenant_id) {
  try {
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT id FROM relay_keys WHERE tenant_id = ? AND revoked_at IS NULL ORDER BY created_at DESC", {tenant_id});
    if (r) return r->Text(0);
  } catch (const base::Error& e) {
    base::Log("read live relay key: {}", e.what());
  }
  return std::nullopt;
}

// Revoked keys are filtered in SQL and answer as none. The stored secret is opened before it is
// returned.
std::optional<RelayKey> Control::RelayKeyByID(const std::string& key_id) {
  try {
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT id, tenant_id, secret, created_at FROM relay_keys WHERE id = ? AND revoked_at IS NULL", {key_id});
    if (r) return RelayKey{r->Text(0), r->Text(1), openAtRest(r->Text(2)), r->Int(3), std::nullopt};
  } catch (const base::Error& e) {
    // A secret that does not open (no key, another key) answers as no key:
    // the box's signature cannot be checked against it.
    base::Log("read relay key {}: {}", base::Quote(key_id), e.what());
  }
  return std::nullopt;
}

// Re-pairing with the same account reactivates the row: it clears revoked_at and moves created_at
// to now. A different account is refused before the upsert.
void Control::CreateBoxPairing(const std::string& tenant_id, const std::string& account_id,
                               const std::string& box_account_id, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  std::optional<dialect::Row> r = tx.QueryOne(
      "SELECT account_id FROM box_pairings WHERE tenant_id = ? AND box_account_id = ?", {tenant_id, box_account_id});
  // Bound for good, revocation included: a box account never changes hands.
  if (r && r->Text(0) != account_id) throw ErrBoxAccountClaimed;
  tx.Exec(
      "INSERT INTO box_pairings (tenant_id, account_id, box_account_id, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (tenant_id, box_account_id) DO UPDATE SET account_id = excluded.account_id, "
      "created_at = excluded.created_at, revoked_at = NULL",
      {tenant_id, account_id, box_account_id, now});
  // The IS NULL guard keeps the first pairing time across later pairings and revocations.
  // TenantEverPaired reads this column.
  tx.Exec("UPDATE tenants SET box_paired_at = ? WHERE id = ? AND box_paired_at IS NULL", {now, tenant_id});
  tx.Commit();
}

bool Control::TenantEverPaired(const std::string& tenant_id) {
  std::optional<dialect::Row> r = db_->QueryOne("SELECT box_paired_at FROM tenants WHERE id = ?", {tenant_id});
  return r && !r->IsNull(0);
}

// revokeBoxPairings answers how many pairings it revoked; 0 means there was nothing live to
// revoke.
void Control::RevokeBoxPairing(const std::string& tenant_id, const std::string& account_id, std::int64_t now) {
  if (revokeBoxPairings(*db_, tenant_id, account_id, now) == 0) throw ErrNotFound;
}

// Includes revoked pairings. Their order is by created_at, then by box account for equal times.
std::vector<BoxPairing> Control::BoxPairings(const std::string& tenant_id) {
  std::vector<BoxPairing> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT tenant_id, account_id, box_account_id, created_at, revoked_at FROM box_pairings "
           "WHERE tenant_id = ? ORDER BY created_at, box_account_id",
           {tenant_id})) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.OptInt(4)});
  }
  return out;
}

// Only live pairings, keyed by box account, each mapped to the account paired with it.
std::map<std::string, std::string> Control::PairedAccounts(const std::string& tenant_id) {
  std::map<std::string, std::string> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT box_account_id, account_id FROM box_pairings WHERE tenant_id = ? AND revoked_at IS NULL",
           {tenant_id})) {
    out[r.Text(0)] = r.Text(1);
  }
  return out;
}

// Read-only check of a claim; it does not take one.
bool Control::RelayDeliveryTaken(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                                 std::int64_t at) {
  return db_
      ->QueryOne("SELECT 1 FROM relay_seen WHERE tenant_id = ? AND alert_id = ? AND event = ? AND at = ?",
                 {tenant_id, alert_id, event, at})
      .has_value();
}

// The insert succeeds once per (tenant, alert, event, at). The first caller gets true; any later
// caller hits the conflict, affects 0 rows and gets false.
bool Control::ClaimRelayDelivery(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                                 std::int64_t at, std::int64_t now) {
  return db_
             ->Exec(
                 "INSERT INTO relay_seen (tenant_id, alert_id, event, at, seen_at) VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT (tenant_id, alert_id, event, at) DO NOTHING",
                 {tenant_id, alert_id, event, at, now})
             .rows_affected == 1;
}

// One row per device token, in token order; `settled` is stored as an integer and read back as
// nonzero.
std::vector<RelayDevicePush> Control::RelayEventPushes(const std::string& tenant_id, const std::string& alert_id,
                                                       const std::string& event, std::int64_t at) {
  std::vector<RelayDevicePush> out;
  for (const dialect::Row& r :
       db_->Query("SELECT token, attempts, settled FROM relay_pushes WHERE tenant_id = ? AND alert_id = ? AND "
                  "event = ? AND at = ? ORDER BY token",
                  {tenant_id, alert_id, event, at})) {
    out.push_back({r.Text(0), r.Int(1), r.Int(2) != 0});
  }
  return out;
}

// An empty list returns without opening a transaction. Each token is upserted in one transaction,
// so a batch lands whole. Attempts are overwritten with the value passed, not added to the stored
// one.
void Control::RecordRelayPushes(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                                std::int64_t at, const std::vector<RelayDevicePush>& devices, std::int64_t now) {
  if (devices.empty()) return;
  dialect::Tx tx = db_->Begin();
  for (const RelayDevicePush& d : devices) {
    tx.Exec(
        "INSERT INTO relay_pushes (tenant_id, alert_id, event, at, token, attempts, settled, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tenant_id, alert_id, event, at, token) DO UPDATE SET "
        "attempts = excluded.attempts, settled = excluded.settled, updated_at = excluded.updated_at",
        {tenant_id, alert_id, event, at, d.Token, d.Attempts, std::int64_t{d.Settled ? 1 : 0}, now});
  }
  tx.Commit();
}

// Deleting the claim lets a later ClaimRelayDelivery for the same key succeed again. Rows in
// relay_pushes are left as they are.
void Control::ReleaseRelayDelivery(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                                   std::int64_t at) {
  db_->Exec("DELETE FROM relay_seen WHERE tenant_id = ? AND alert_id = ? AND event = ? AND at = ?",
            {tenant_id, alert_id, event, at});
}

// On update, only last_relay_at changes and the heartbeat time stays. An empty version keeps the
// stored one, so stamping "1.2" and then "" leaves "1.2".
void Control::StampBoxRelay(const std::string& tenant_id, const std::string& version, std::int64_t now) {
  db_->Exec(
      "INSERT INTO box_activity (tenant_id, last_relay_at, last_version) VALUES (?, ?, ?) "
      "ON CONFLICT (tenant_id) DO UPDATE SET last_relay_at = excluded.last_relay_at, last_version = "
      "CASE WHEN excluded.last_version = '' THEN box_activity.last_version ELSE excluded.last_version END",
      {tenant_id, now, version});
}

// Works like StampBoxRelay but for last_heartbeat_at; the relay time is left as it is.
void Control::StampBoxHeartbeat(const std::string& tenant_id, const std::string& version, std::int64_t now) {
  db_->Exec(
      "INSERT INTO box_activity (tenant_id, last_heartbeat_at, last_version) VALUES (?, ?, ?) "
      "ON CONFLICT (tenant_id) DO UPDATE SET last_heartbeat_at = excluded.last_heartbeat_at, last_version = "
      "CASE WHEN excluded.last_version = '' THEN box_activity.last_version ELSE excluded.last_version END",
      {tenant_id, now, version});
}

// A time never stamped reads as 0, so a tenant seen only by heartbeat has a last relay of 0. A
// missing row answers nothing, and so does a read error, after it is logged.
std::optional<BoxActivityRecord> Control::BoxActivity(const std::string& tenant_id) {
  try {
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT last_relay_at, last_heartbeat_at, last_version FROM box_activity WHERE tenant_id = ?", {tenant_id});
    if (r) return BoxActivityRecord{r->OptInt(0).value_or(0), r->OptInt(1).value_or(0), r->Text(2)};
  } catch (const base::Error& e) {
    base::Log("read box activity: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace vn::control
