// OAuth access and refresh tokens: minting, the access look-up, refresh with
// rotation and reuse detection, and revocation.
#include <algorithm>
#include <string_view>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/log.h"
#include "control/control.h"
#include "control/oauth_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

constexpr std::string_view kAccessPrefix = "vna_";
constexpr std::string_view kRefreshPrefix = "vnn_";
constexpr char kAccess[] = "access";
constexpr char kRefresh[] = "refresh";
// A busy token stamps its grant's last use at most this often.
constexpr std::int64_t kTouchInterval = 60;
// A client that retries an exchange within this many seconds gets the same
// pair again; after it, a spent token means it was copied.
constexpr std::int64_t kReplayGrace = 30;
constexpr char kRotationSecret[] = "oauth_refresh_rotation_hmac";

// Shorter than the lifetime when the grant's absolute end comes first.
std::int64_t tokenExpiry(std::int64_t now, std::int64_t life, std::int64_t grant_created) {
  return std::min(now + life, grant_created + kGrantAbsoluteLife);
}

void insertOAuthToken(dialect::Executor& ex, const std::string& id, const std::string& token, const GrantRow& grant,
                      const char* kind, std::int64_t now, std::int64_t expires_at) {
  ex.Exec("INSERT INTO oauth_tokens (id, token_sha256, grant_id, account_id, tenant_id, kind, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {id, credential::hashToken(token), grant.id, grant.accountID, grant.tenantID, kind, now, expires_at});
}

// 48 hex characters: the first 24 bytes of HMAC-SHA-256 over the kind word,
// the successor ID and the spent token, each followed by a zero byte. The
// same spent token and successor always give the same text, so a retried
// exchange is answered again without storing any token.
std::string deriveRotatedToken(const std::string& key, std::string_view kind, const std::string& successor_id,
                               const std::string& presented) {
  std::string data;
  data.append(kind).push_back('\0');
  data.append(successor_id).push_back('\0');
  data.append(presented).push_back('\0');
  return base::HexEncode(base::HmacSha256(key, data).substr(0, 24));
}

struct DerivedPair {
  std::string access;
  std::string refresh;
};

DerivedPair deriveRotatedPair(const std::string& key, const std::string& successor_id, const std::string& presented,
                              const std::string& tenant_id) {
  return {std::string(kAccessPrefix) + tenant_id + "_" + deriveRotatedToken(key, kAccess, successor_id, presented),
          std::string(kRefreshPrefix) + deriveRotatedToken(key, kRefresh, successor_id, presented)};
}

// The grant columns g.id .. g.revoked_at starting at column `at`.
GrantRow scanGrantRow(const dialect::Row& r, std::size_t at) {
  GrantRow g;
  g.id = r.Text(at);
  g.accountID = r.Text(at + 1);
  g.tenantID = r.Text(at + 2);
  g.clientID = r.Text(at + 3);
  g.scopes = r.Text(at + 4);
  g.resource = r.Text(at + 5);
  g.createdAt = r.Int(at + 6);
  g.lastUsed = r.Int(at + 7);
  g.revokedAt = r.OptInt(at + 8);
  return g;
}

std::optional<RefreshRow> readRefreshToken(dialect::Executor& ex, const std::string& digest) {
  std::optional<dialect::Row> r;
  try {
    r = ex.QueryOne(
        "SELECT t.id, t.token_sha256, t.expires_at, t.rotated_at, t.successor_id, g.id, g.account_id, g.tenant_id, "
        "g.client_id, g.scopes, g.resource, g.created_at, g.last_used_at, g.revoked_at "
        "FROM oauth_tokens t JOIN oauth_grants g ON g.id = t.grant_id WHERE t.token_sha256 = ? AND t.kind = ?",
        {digest, kRefresh});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read refresh token");
  }
  if (!r) return std::nullopt;
  RefreshRow row;
  row.id = r->Text(0);
  row.digest = r->Text(1);
  row.expiresAt = r->Int(2);
  row.rotatedAt = r->OptInt(3);
  if (!r->IsNull(4)) row.successorID = r->Text(4);
  row.grant = scanGrantRow(*r, 5);
  return row;
}

// Throws ErrOAuthInvalidGrant for a revoked or ended grant, and that joined
// to the standing error when the member may no longer use OAuth clients.
void grantUsable(dialect::Executor& ex, const GrantRow& grant, std::int64_t now) {
  if (grant.revokedAt || now >= grantEnd(grant.createdAt, grant.lastUsed)) throw ErrOAuthInvalidGrant;
  try {
    memberStanding(ex, grant.accountID, grant.tenantID);
  } catch (const base::Error& e) {
    throw OAuthJoinedError(ErrOAuthInvalidGrant, e);
  }
}

// Marks the presented token spent and stores the successor pair, in one
// transaction; false (nothing written) when another exchange spent it first.
bool rotateRefreshToken(dialect::Database& db, const RefreshRow& row, const std::string& successor_id,
                        const OAuthTokenPair& pair, std::int64_t now) {
  dialect::Tx tx = db.Begin();
  if (tx.Exec("UPDATE oauth_tokens SET rotated_at = ?, successor_id = ? WHERE id = ? AND kind = ? "
              "AND rotated_at IS NULL",
              {now, successor_id, row.id, kRefresh})
          .rows_affected != 1) {
    tx.Rollback();
    return false;
  }
  insertOAuthToken(tx, successor_id, pair.RefreshToken, row.grant, kRefresh, now, pair.RefreshExpiresAt);
  insertOAuthToken(tx, credential::randomHex(12), pair.AccessToken, row.grant, kAccess, now, pair.AccessExpiresAt);
  tx.Exec("UPDATE oauth_grants SET last_used_at = ? WHERE id = ?", {now, row.grant.id});
  tx.Commit();
  return true;
}

}  // namespace

OAuthTokenPair mintTokenPair(dialect::Executor& ex, std::int64_t now, const GrantRow& grant) {
  OAuthTokenPair pair;
  pair.GrantID = grant.id;
  pair.Scopes = splitScopes(grant.scopes);
  pair.AccessToken = std::string(kAccessPrefix) + grant.tenantID + "_" + credential::randomHex(24);
  pair.AccessExpiresAt = tokenExpiry(now, kAccessTokenLife, grant.createdAt);
  insertOAuthToken(ex, credential::randomHex(12), pair.AccessToken, grant, kAccess, now, pair.AccessExpiresAt);
  if (std::find(pair.Scopes.begin(), pair.Scopes.end(), kOAuthOfflineAccess) != pair.Scopes.end()) {
    pair.RefreshToken = std::string(kRefreshPrefix) + credential::randomHex(24);
    pair.RefreshExpiresAt = tokenExpiry(now, kRefreshTokenLife, grant.createdAt);
    insertOAuthToken(ex, credential::randomHex(12), pair.RefreshToken, grant, kRefresh, now, pair.RefreshExpiresAt);
  }
  return pair;
}

std::optional<OAuthIdentity> Control::OAuthAccessIdentity(const std::string& token, std::int64_t now) {
  if (token.size() < kAccessPrefix.size() || !token.starts_with(kAccessPrefix)) return std::nullopt;
  const std::string digest = credential::hashToken(token);
  auto [absolute, idle] = grantCutoffs(now);
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne(
        "SELECT t.token_sha256, t.expires_at, g.id, g.account_id, g.tenant_id, m.role, g.client_id, g.scopes, "
        "g.resource FROM oauth_tokens t JOIN oauth_grants g ON g.id = t.grant_id "
        "JOIN memberships m ON m.account_id = g.account_id AND m.tenant_id = g.tenant_id "
        "JOIN tenants tn ON tn.id = g.tenant_id JOIN accounts a ON a.id = g.account_id "
        "WHERE t.token_sha256 = ? AND t.kind = ? AND g.revoked_at IS NULL AND g.created_at > ? "
        "AND g.last_used_at > ? AND tn.ai_connectors = 1 AND (tn.data_plane_url IS NULL OR tn.data_plane_url = '') "
        "AND a.suspended_at IS NULL",
        {digest, kAccess, absolute, idle});
  } catch (const base::Error& e) {
    // Answered as not found, as for any token that does not resolve; the
    // outage itself must still be seen.
    base::Log("control: resolve oauth access token: {}", e.what());
    return std::nullopt;
  }
  if (!r || !base::ConstantTimeEqual(r->Text(0), digest) || now >= r->Int(1)) return std::nullopt;
  OAuthIdentity id;
  id.ExpiresAt = r->Int(1);
  id.GrantID = r->Text(2);
  id.AccountID = r->Text(3);
  id.TenantID = r->Text(4);
  id.Role = r->Text(5);
  id.ClientID = r->Text(6);
  id.Scopes = splitScopes(r->Text(7));
  id.Resource = r->Text(8);
  try {
    db_->Exec("UPDATE oauth_grants SET last_used_at = ? WHERE id = ? AND last_used_at <= ?",
              {now, id.GrantID, now - kTouchInterval});
  } catch (const base::Error& e) {
    // The token is valid whether or not its use could be recorded.
    base::Log("control: {}", base::Wrap(e, "touch oauth grant").what());
  }
  return id;
}

OAuthTokenPair Control::RefreshOAuthToken(const std::string& token, const std::string& client_id, std::int64_t now) {
  if (token.size() < kRefreshPrefix.size() || !token.starts_with(kRefreshPrefix)) throw ErrOAuthInvalidGrant;
  const std::string digest = credential::hashToken(token);
  std::optional<RefreshRow> row = readRefreshToken(*db_, digest);
  if (!row || !base::ConstantTimeEqual(row->digest, digest)) throw ErrOAuthInvalidGrant;
  // A foreign client learns nothing and spends nothing: the token stays
  // usable by its own client.
  if (row->grant.clientID != client_id) throw ErrOAuthInvalidGrant;
  grantUsable(*db_, row->grant, now);
  const std::string key = serverSecret(kRotationSecret, now);
  // A spent token is judged as a replay even past its expiry.
  if (row->rotatedAt) return answerRotated(key, token, *row, now);
  if (now >= row->expiresAt) throw ErrOAuthInvalidGrant;

  const std::string successor_id = credential::randomHex(12);
  DerivedPair derived = deriveRotatedPair(key, successor_id, token, row->grant.tenantID);
  OAuthTokenPair pair;
  pair.GrantID = row->grant.id;
  pair.Scopes = splitScopes(row->grant.scopes);
  pair.AccessToken = std::move(derived.access);
  pair.AccessExpiresAt = tokenExpiry(now, kAccessTokenLife, row->grant.createdAt);
  pair.RefreshToken = std::move(derived.refresh);
  pair.RefreshExpiresAt = tokenExpiry(now, kRefreshTokenLife, row->grant.createdAt);
  if (rotateRefreshToken(*db_, *row, successor_id, pair, now)) return pair;
  // Another exchange of the same token won: answer its pair, or a reuse.
  row = readRefreshToken(*db_, digest);
  if (!row) throw ErrOAuthInvalidGrant;
  return answerRotated(key, token, *row, now);
}

OAuthTokenPair Control::answerRotated(const std::string& key, const std::string& token, const RefreshRow& row,
                                      std::int64_t now) {
  if (!row.successorID || !row.rotatedAt || now >= *row.rotatedAt + kReplayGrace) {
    revokeGrantByID(row.grant.id, now);
    try {
      Audit(row.grant.tenantID, row.grant.accountID, "oauth.refresh_reuse",
            "grant=" + row.grant.id + " client=" + row.grant.clientID, now);
    } catch (const base::Error& e) {
      // The grant is already revoked, which is what protects the member.
      base::Log("control: audit oauth.refresh_reuse: {}", e.what());
    }
    throw OAuthJoinedError::Also(ErrOAuthRefreshReused, ErrOAuthInvalidGrant);
  }
  DerivedPair derived = deriveRotatedPair(key, *row.successorID, token, row.grant.tenantID);
  std::optional<dialect::Row> refresh;
  std::optional<dialect::Row> access;
  try {
    refresh = db_->QueryOne("SELECT expires_at FROM oauth_tokens WHERE id = ? AND token_sha256 = ? AND kind = ?",
                            {*row.successorID, credential::hashToken(derived.refresh), kRefresh});
    access = db_->QueryOne("SELECT expires_at FROM oauth_tokens WHERE token_sha256 = ? AND kind = ?",
                           {credential::hashToken(derived.access), kAccess});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read refresh token");
  }
  if (!refresh || !access) throw ErrOAuthInvalidGrant;
  OAuthTokenPair pair;
  pair.GrantID = row.grant.id;
  pair.Scopes = splitScopes(row.grant.scopes);
  pair.AccessToken = std::move(derived.access);
  pair.AccessExpiresAt = access->Int(0);
  pair.RefreshToken = std::move(derived.refresh);
  pair.RefreshExpiresAt = refresh->Int(0);
  return pair;
}

void Control::RevokeOAuthToken(const std::string& token, const std::string& client_id, std::int64_t now) {
  const char* kind = nullptr;
  if (token.starts_with(kRefreshPrefix)) {
    kind = kRefresh;
  } else if (token.starts_with(kAccessPrefix)) {
    kind = kAccess;
  } else {
    return;
  }
  const std::string digest = credential::hashToken(token);
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne(
        "SELECT t.id, t.token_sha256, g.id, g.client_id FROM oauth_tokens t JOIN oauth_grants g ON g.id = t.grant_id "
        "WHERE t.token_sha256 = ? AND t.kind = ?",
        {digest, kind});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "revoke oauth token");
  }
  // Whatever is not a token of this client is revoked already, as far as
  // the caller may learn.
  if (!r || !base::ConstantTimeEqual(r->Text(1), digest) || r->Text(3) != client_id) return;
  if (kind == kRefresh) {
    revokeGrantByID(r->Text(2), now);
    return;
  }
  try {
    db_->Exec("DELETE FROM oauth_tokens WHERE id = ?", {r->Text(0)});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "revoke oauth token");
  }
}

}  // namespace vn::control
