#include <optional>

#include "base/crypto.h"
#include "control/control.h"
#include "control/teams_internal.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

// Live keys one member may hold in one tenant.
constexpr std::int64_t kMaxAPIKeysPerMember = 100;

constexpr char kInsertKey[] =
    "INSERT INTO api_keys (id, key_sha256, account_id, tenant_id, created_at, origin) VALUES (?, ?, ?, ?, ?, ?)";

// The per-member cap on live keys in one tenant.
TenantCap keyCap(const std::string& tenant_id, const std::string& account_id) {
  return {"max_api_keys", kMaxAPIKeysPerMember, "active API keys per member",
          "SELECT COUNT(*) FROM api_keys WHERE tenant_id = ? AND account_id = ? AND revoked_at IS NULL",
          {tenant_id, account_id}};
}

APIKeyInfo keyFromRow(const dialect::Row& r) {
  return {r.Text("id"), r.Text("account_id"), r.Text("tenant_id"), r.Int("created_at"), r.OptInt("revoked_at")};
}

}  // namespace

MintedAPIKey Control::MintAPIKey(const std::string& account_id, const std::string& tenant_id, std::int64_t now) {
  return MintPairingAPIKey(account_id, tenant_id, false, now);
}

MintedAPIKey Control::MintPairingAPIKey(const std::string& account_id, const std::string& tenant_id, bool pairing,
                                        std::int64_t now) {
  MintedAPIKey key{"vnk_" + tenant_id + "_" + credential::randomHex(24), credential::randomHex(8)};
  // Keys minted by box pairing are marked so that a password change leaves
  // the box working.
  insertUnderTenantCap(tenant_id, nullptr, kInsertKey,
                       {key.KeyID, credential::hashToken(key.Token), account_id, tenant_id, now, pairing ? "pairing" : ""},
                       keyCap(tenant_id, account_id));
  return key;
}

MintedAPIKey mintAPIKeyInTx(dialect::Executor& ex, const std::string& account_id, const std::string& tenant_id,
                            bool pairing, std::int64_t now) {
  checkTenantCap(ex, keyCap(tenant_id, account_id));
  MintedAPIKey key{"vnk_" + tenant_id + "_" + credential::randomHex(24), credential::randomHex(8)};
  ex.Exec(kInsertKey, {key.KeyID, credential::hashToken(key.Token), account_id, tenant_id, now, pairing ? "pairing" : ""});
  return key;
}

namespace {

// The live key of a current member whose digest is `digest`, read on `ex`;
// nullopt for none. Throws the read error.
std::optional<control::APIKeyIdentity> identityByDigest(dialect::Executor& ex, const std::string& digest) {
  // The join makes a key of a departed member resolve to nothing, and a role
  // change count from the key's next request.
  std::optional<dialect::Row> r = ex.QueryOne(
      "SELECT ak.id, ak.account_id, ak.tenant_id, ak.key_sha256, ak.revoked_at, m.role FROM api_keys ak "
      "JOIN memberships m ON m.account_id = ak.account_id AND m.tenant_id = ak.tenant_id "
      "WHERE ak.key_sha256 = ?",
      {digest});
  if (!r || !base::ConstantTimeEqual(digest, r->Text(3)) || !r->IsNull(4)) return std::nullopt;
  return control::APIKeyIdentity{r->Text(0), r->Text(1), r->Text(2), Role(r->Text(5))};
}

}  // namespace

std::optional<control::APIKeyIdentity> Control::APIKeyIdentity(const std::string& token) {
  if (!apiKeyTokenShaped(token)) return std::nullopt;
  try {
    return identityByDigest(*db_, credential::hashToken(token));
  } catch (const base::Error& e) {
    // An outage must not read as a revoked key: the caller answers a
    // server failure, not "unknown api key".
    throw base::Wrap(e, "resolve API key");
  }
}

std::optional<control::APIKeyAccess> Control::APIKeyAccess(const std::string& token) {
  if (!apiKeyTokenShaped(token)) return std::nullopt;
  try {
    // One read transaction: the connection is taken once for the three
    // reads every API-key request makes (on SQLite the file's read lock
    // too), and they see one state.
    dialect::Tx tx = db_->Begin();
    std::optional<control::APIKeyIdentity> key = identityByDigest(tx, credential::hashToken(token));
    if (!key) return std::nullopt;
    control::APIKeyAccess out{*key, projectAccess(tx, key->AccountID, key->TenantID), tenantRoles(tx, key->TenantID)};
    tx.Commit();
    return out;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "resolve API key");
  }
}

std::vector<APIKeyInfo> Control::ListAPIKeys(const std::string& tenant_id) {
  std::vector<APIKeyInfo> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT id, account_id, tenant_id, created_at, revoked_at FROM api_keys WHERE tenant_id = ? "
           "ORDER BY created_at",
           {tenant_id})) {
    out.push_back(keyFromRow(r));
  }
  return out;
}

std::optional<APIKeyInfo> Control::APIKey(const std::string& key_id, const std::string& tenant_id) {
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT id, account_id, tenant_id, created_at, revoked_at FROM api_keys WHERE id = ? AND tenant_id = ?",
      {key_id, tenant_id});
  if (!r) return std::nullopt;
  return keyFromRow(*r);
}

void Control::RevokeAPIKey(const std::string& key_id, const std::string& tenant_id, std::int64_t now) {
  // A revoked key is never revived, and its row stays for the listing.
  dialect::ExecResult res = db_->Exec(
      "UPDATE api_keys SET revoked_at = ? WHERE id = ? AND tenant_id = ? AND revoked_at IS NULL",
      {now, key_id, tenant_id});
  if (res.rows_affected == 0) throw ErrNotFound;
}

}  // namespace vn::control
