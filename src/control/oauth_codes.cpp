// Authorization codes: PKCE and redemption into a grant and its first
// tokens, with a second redemption revoking what the first produced.
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "control/control.h"
#include "control/oauth_internal.h"
#include "control/teams_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

// A code verifier is 43 to 128 characters of [A-Za-z0-9-._~].
bool verifierShaped(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

std::optional<CodeRow> readOAuthCode(dialect::Executor& ex, const std::string& digest) {
  std::optional<dialect::Row> r;
  try {
    r = ex.QueryOne(
        "SELECT code_sha256, account_id, tenant_id, client_id, scopes, code_challenge, redirect_uri, resource, "
        "expires_at, redeemed_at, grant_id FROM oauth_codes WHERE code_sha256 = ?",
        {digest});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read oauth code");
  }
  if (!r) return std::nullopt;
  CodeRow c;
  c.digest = r->Text(0);
  c.accountID = r->Text(1);
  c.tenantID = r->Text(2);
  c.clientID = r->Text(3);
  c.scopes = r->Text(4);
  c.challenge = r->Text(5);
  c.redirectURI = r->Text(6);
  c.resource = r->Text(7);
  c.expiresAt = r->Int(8);
  c.redeemedAt = r->OptInt(9);
  if (!r->IsNull(10)) c.grantID = r->Text(10);
  return c;
}

}  // namespace

std::string pkceS256(std::string_view verifier) {
  std::string out = base::Base64Encode(base::Sha256(verifier));
  // base64url: the two symbols that differ, and no padding.
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

OAuthTokenPair Control::RedeemOAuthCode(const std::string& code, const OAuthCodeCheck& check, std::int64_t now) {
  const std::string digest = credential::hashToken(code);
  std::optional<CodeRow> row = readOAuthCode(*db_, digest);
  if (!row || !base::ConstantTimeEqual(row->digest, digest)) throw ErrOAuthInvalidGrant;
  if (row->redeemedAt) answerReusedCode(now, *row);
  // Each refusal leaves the code as it was, so the rightful client can still
  // redeem it within its minute.
  const bool ok = now < row->expiresAt && check.ClientID == row->clientID &&
                  base::ConstantTimeEqual(check.RedirectURI, row->redirectURI) &&
                  (check.Resource.empty() || base::ConstantTimeEqual(check.Resource, row->resource)) &&
                  verifierShaped(check.CodeVerifier) &&
                  base::ConstantTimeEqual(pkceS256(check.CodeVerifier), row->challenge);
  if (!ok) throw ErrOAuthInvalidGrant;
  if (std::optional<OAuthTokenPair> pair = redeemCode(digest, now, *row)) return *std::move(pair);
  // Lost to another redemption (a reuse), or expired meanwhile.
  row = readOAuthCode(*db_, digest);
  if (row && row->redeemedAt) answerReusedCode(now, *row);
  throw ErrOAuthInvalidGrant;
}

std::optional<OAuthTokenPair> Control::redeemCode(const std::string& digest, std::int64_t now, const CodeRow& code) {
  dialect::Tx tx = db_->Begin();
  // Redemptions in one tenant queue here, which keeps the grant count exact.
  lockTenantRow(*dialect_, tx, code.tenantID);
  GrantRow grant;
  grant.id = credential::randomHex(12);
  grant.accountID = code.accountID;
  grant.tenantID = code.tenantID;
  grant.clientID = code.clientID;
  grant.scopes = code.scopes;
  grant.resource = code.resource;
  grant.createdAt = now;
  grant.lastUsed = now;
  std::int64_t spent = 0;
  try {
    spent = tx.Exec("UPDATE oauth_codes SET redeemed_at = ?, grant_id = ? WHERE code_sha256 = ? "
                    "AND redeemed_at IS NULL AND expires_at > ?",
                    {now, grant.id, digest, now})
                .rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "spend oauth code");
  }
  if (spent != 1) {
    tx.Rollback();
    return std::nullopt;
  }
  try {
    memberStanding(tx, code.accountID, code.tenantID);
  } catch (const base::Error& e) {
    throw OAuthJoinedError(ErrOAuthInvalidGrant, e);
  }
  checkGrantCap(tx, code.tenantID, code.accountID, now);
  try {
    tx.Exec("INSERT INTO oauth_grants (id, account_id, tenant_id, client_id, scopes, resource, created_at, "
            "last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {grant.id, grant.accountID, grant.tenantID, grant.clientID, grant.scopes, grant.resource, now, now});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "insert oauth grant");
  }
  OAuthTokenPair pair;
  try {
    pair = mintTokenPair(tx, now, grant);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "mint oauth tokens");
  }
  tx.Commit();
  return pair;
}

void Control::answerReusedCode(std::int64_t now, const CodeRow& code) {
  const std::string grant_id = code.grantID.value_or("");
  // Whoever holds the first redemption's tokens may have stolen the code.
  if (!grant_id.empty()) revokeGrantByID(grant_id, now);
  try {
    Audit(code.tenantID, code.accountID, "oauth.code_reuse", "grant=" + grant_id + " client=" + code.clientID, now);
  } catch (const base::Error& e) {
    // The grant is already revoked, which is what protects the member.
    base::Log("control: audit oauth.code_reuse: {}", e.what());
  }
  throw OAuthJoinedError::Also(ErrOAuthCodeReused, ErrOAuthInvalidGrant);
}

}  // namespace vn::control
