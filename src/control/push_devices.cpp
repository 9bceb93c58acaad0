// The push device registry: registration under the per-account cap, the
// recipient readers of the push fan-out and the counts of the members API.
#include "control/push_devices.h"

#include <map>
#include <string>
#include <vector>

#include "control/control.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/placeholders.h"

namespace vn::control {

const base::Error ErrDeviceLimit = base::Error::Sentinel("control: device limit exceeded");

namespace {

// The devices of the tenant's members: each token has one row, its
// holder's, so its platform and critical flag are that account's alone.
// The first placeholder is the tenant.
constexpr char kTokensOfTenant[] =
    "SELECT d.token, d.critical_alerts, d.platform FROM device_tokens d "
    "JOIN memberships m ON m.account_id = d.account_id WHERE m.tenant_id = ?";
// Oldest registration first: a stable order for the fan-out's logs.
constexpr char kOldestFirst[] = " ORDER BY d.created_at, d.token";

std::vector<PushDevice> scanDevices(const dialect::Rows& rows) {
  std::vector<PushDevice> out;
  for (const dialect::Row& r : rows) out.push_back({r.Text(0), r.Text(2), r.Int(1) != 0});
  return out;
}

}  // namespace

void Control::RegisterDevice(const std::string& account_id, const std::string& token, const std::string& platform,
                             bool critical_alerts, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  try {
    dialect_->LockRow(tx, "accounts", "id", account_id);
  } catch (const base::Error& e) {
    // The insert below fails on the account reference instead.
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  const bool known =
      tx.QueryOne("SELECT 1 FROM device_tokens WHERE token = ? AND account_id = ?", {token, account_id}).has_value();
  if (!known &&
      tx.QueryRow("SELECT COUNT(*) FROM device_tokens WHERE account_id = ?", {account_id}).Int(0) >=
          kMaxDevicesPerAccount) {
    throw ErrDeviceLimit;
  }
  // A token registered by another account moves to this one: a phone is
  // signed in to one account at a time, and the token's holder is the only
  // account whose events reach it. A new holder's registration starts anew.
  tx.Exec(
      "INSERT INTO device_tokens (token, account_id, platform, created_at, last_seen_at, critical_alerts) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (token) DO UPDATE SET account_id = excluded.account_id, "
      "platform = excluded.platform, last_seen_at = excluded.last_seen_at, "
      "critical_alerts = excluded.critical_alerts, created_at = CASE WHEN device_tokens.account_id = "
      "excluded.account_id THEN device_tokens.created_at ELSE excluded.created_at END",
      {token, account_id, platform, now, now, std::int64_t{critical_alerts ? 1 : 0}});
  tx.Commit();
}

void Control::UnregisterDevice(const std::string& account_id, const std::string& token) {
  if (db_->Exec("DELETE FROM device_tokens WHERE account_id = ? AND token = ?", {account_id, token}).rows_affected ==
      0) {
    throw ErrNotFound;
  }
}

std::vector<Device> Control::DevicesForAccount(const std::string& account_id) {
  std::vector<Device> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT token, platform, created_at, last_seen_at, critical_alerts FROM device_tokens "
           "WHERE account_id = ? ORDER BY created_at, token",
           {account_id})) {
    out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4) != 0});
  }
  return out;
}

std::vector<PushDevice> Control::TenantDeviceTokens(const std::string& tenant_id) {
  return scanDevices(db_->Query(std::string(kTokensOfTenant) + kOldestFirst, {tenant_id}));
}

std::vector<PushDevice> Control::PageAccountDeviceTokens(const std::string& tenant_id,
                                                         const std::vector<std::string>& account_ids) {
  if (account_ids.empty()) return {};
  std::vector<dialect::Value> args{tenant_id};
  args.insert(args.end(), account_ids.begin(), account_ids.end());
  const std::string sql = std::string(kTokensOfTenant) + " AND d.account_id IN (" +
                          dialect::Placeholders(account_ids.size()) + ")" + kOldestFirst;
  return scanDevices(db_->Query(sql, args));
}

void Control::RemoveDeadDevices(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return;
  dialect::Tx tx = db_->Begin();
  for (const std::string& token : tokens) tx.Exec("DELETE FROM device_tokens WHERE token = ?", {token});
  tx.Commit();
}

std::int64_t Control::TenantDeviceCount(const std::string& tenant_id) {
  return db_
      ->QueryRow(
          "SELECT COUNT(*) FROM device_tokens d JOIN memberships m ON m.account_id = d.account_id "
          "WHERE m.tenant_id = ?",
          {tenant_id})
      .Int(0);
}

std::map<std::string, std::int64_t> Control::TenantMemberDeviceCounts(const std::string& tenant_id) {
  std::map<std::string, std::int64_t> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT m.account_id, COUNT(d.token) FROM memberships m LEFT JOIN device_tokens d "
           "ON d.account_id = m.account_id WHERE m.tenant_id = ? GROUP BY m.account_id",
           {tenant_id})) {
    out[r.Text(0)] = r.Int(1);
  }
  return out;
}

std::map<std::string, bool> Control::TenantMemberCriticalAlerts(const std::string& tenant_id) {
  std::map<std::string, bool> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT m.account_id, MAX(COALESCE(d.critical_alerts, 0)) FROM memberships m "
           "LEFT JOIN device_tokens d ON d.account_id = m.account_id WHERE m.tenant_id = ? GROUP BY m.account_id",
           {tenant_id})) {
    out[r.Text(0)] = r.Int(1) > 0;
  }
  return out;
}

}  // namespace vn::control
