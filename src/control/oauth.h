// The OAuth authorization-server store of the control plane: what lets an
// outside client program (a connected app, such as an AI assistant) act on
// one tenant on behalf of one member. The records, error values and pure
// helpers live here; the operations are methods of Control (control.h,
// "OAuth store"):
//
//   std::vector<std::string> s = normalizeScopes({"offline_access", "alerts:read"});
//   auto [request_id, nonce] = control->CreateOAuthRequest({client, uri, challenge, s, "", state}, now);
//   OAuthApproval a = control->ApproveOAuthRequest(request_id, nonce, account, tenant, s, now);
//   OAuthTokenPair p = control->RedeemOAuthCode(a.Code, {client, uri, verifier, ""}, now);
//   std::optional<OAuthIdentity> who = control->OAuthAccessIdentity(p.AccessToken, now);
//
// Tokens, codes and browser nonces are random (or derived from a secret) and
// stored only as SHA-256 digests; every secret comparison is constant-time.
// No route of the daemon reaches this store: the daemon prunes it hourly and
// revokes grants on a password change or reset and on a member's removal.
//
// Thread-safety: the records are plain values; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::control {

// "control: invalid oauth scope": a scope outside the vocabulary, no scope
// at all, or a chosen scope the request did not ask for (the text names it).
extern const base::Error ErrOAuthInvalidScope;
// "control: invalid oauth grant": an unknown, expired, foreign-client or
// malformed token or code, a wrong redirect URI, resource or verifier, or a
// grant that can no longer be used. Says nothing about which.
extern const base::Error ErrOAuthInvalidGrant;
// "control: invalid oauth grant: refresh token reused": a spent refresh token
// presented after its replay grace; the grant has been revoked. Is
// ErrOAuthInvalidGrant too.
extern const base::Error ErrOAuthRefreshReused;
// "control: invalid oauth grant: authorization code already redeemed": the
// grant of the first redemption has been revoked. Is ErrOAuthInvalidGrant
// too.
extern const base::Error ErrOAuthCodeReused;
// "control: oauth request not found": unknown, expired, consumed, claimed by
// another account, or presented with the wrong browser nonce.
extern const base::Error ErrOAuthRequestNotFound;
// "control: too many pending oauth requests".
extern const base::Error ErrOAuthRequestsFull;
// "control: ai connectors are turned off for this team".
extern const base::Error ErrAIConnectorsOff;
// "control: account has no membership in this tenant".
extern const base::Error ErrNoMembership;
// "control: account suspended".
extern const base::Error ErrAccountSuspended;

// An error that is two errors at once, "<first>: <second>", both found by
// Is and As: ErrOAuthInvalidGrant joined to the member-standing failure that
// made a grant unusable, or to the reuse that revoked it.
class OAuthJoinedError : public base::Error {
 public:
  // "<first>: <second>".
  OAuthJoinedError(const base::Error& first, const base::Error& second);
  // `sentinel` with its own text, that is also `also` (ErrOAuthRefreshReused
  // and ErrOAuthCodeReused are ErrOAuthInvalidGrant too).
  static OAuthJoinedError Also(const base::Error& sentinel, const base::Error& also);
  VN_ERROR_CLONE(OAuthJoinedError)

 private:
  OAuthJoinedError(std::string message, const base::Error& first, const base::Error& second);
};

// Every scope a client may hold, in the order of every normalised list.
inline constexpr std::array<std::string_view, 10> OAuthScopeVocabulary = {
    "alerts:read",     "logs:read",    "config:read", "oncall:read",       "incidents:write",
    "alerts:write",    "rules:mute",   "maintenance:write", "checks:write", "offline_access",
};

// The scope that makes code redemption and refresh issue a refresh token.
inline constexpr std::string_view kOAuthOfflineAccess = "offline_access";

// The requested scopes as the vocabulary filtered to them: vocabulary order,
// duplicates collapsed, case-sensitive. Throws ErrOAuthInvalidScope as
// "...: \"<scope>\"" for the first unknown scope, or "...: no scope" for an
// empty list.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes);

// The PKCE S256 challenge of a verifier: unpadded base64url of its SHA-256.
// Checks neither length nor alphabet.
std::string pkceS256(std::string_view verifier);

// A live grant as reading and listing answer it.
struct OAuthGrant {
  std::string ID;
  std::string AccountID;
  std::string AccountEmail;
  std::string TenantID;
  std::string ClientID;
  std::string ClientName;  // from the cached client metadata; empty when not cached
  std::vector<std::string> Scopes;
  std::string Resource;    // the resource indicator; may be empty
  std::int64_t CreatedAt = 0;   // Unix seconds
  std::int64_t LastUsedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;   // Unix seconds: 365 days after creation or 90 after last use, the earlier
  bool operator==(const OAuthGrant&) const = default;
};

// Tokens handed out by code redemption and refresh.
struct OAuthTokenPair {
  std::string GrantID;
  std::string AccessToken;           // "vna_<tenant>_<48 hex>"
  std::int64_t AccessExpiresAt = 0;  // Unix seconds
  std::string RefreshToken;          // "vnn_<48 hex>"; empty without offline_access
  std::int64_t RefreshExpiresAt = 0; // Unix seconds; 0 when no refresh token
  std::vector<std::string> Scopes;   // the grant's scopes
  bool operator==(const OAuthTokenPair&) const = default;
};

// Who acts behind a live access token.
struct OAuthIdentity {
  std::string GrantID;
  std::string AccountID;
  std::string TenantID;
  std::string Role;  // the member's current role in the tenant (built-in or custom ID)
  std::string ClientID;
  std::vector<std::string> Scopes;
  std::string Resource;
  std::int64_t ExpiresAt = 0;  // Unix seconds: the access token's expiry
  bool operator==(const OAuthIdentity&) const = default;
};

// Cached metadata of a client program.
struct OAuthClient {
  std::string ClientID;
  std::string ClientName;
  std::vector<std::string> RedirectURIs;
  std::int64_t FetchedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds; usable while now is before it
  bool operator==(const OAuthClient&) const = default;
};

// What a client asks for when it starts an authorization request. Stored
// as given apart from the scopes, which are normalised.
struct OAuthRequestParams {
  std::string ClientID;
  std::string RedirectURI;
  std::string CodeChallenge;  // PKCE S256
  std::vector<std::string> Scopes;
  std::string Resource;  // may be empty
  std::string State;
};

// An authorization request as stored.
struct OAuthRequest {
  std::string ID;
  std::string ClientID;
  std::string RedirectURI;
  std::string CodeChallenge;
  std::vector<std::string> Scopes;  // requested, normalised
  std::string Resource;
  std::string State;
  std::string AccountID;  // empty until claimed, approved or denied
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds
  bool operator==(const OAuthRequest&) const = default;
};

// A member's approval: the request (bound to the member), the code to hand
// the client once, and the scopes granted.
struct OAuthApproval {
  OAuthRequest Request;
  std::string Code;  // 64 lowercase hex characters; only its digest is kept
  std::vector<std::string> Scopes;
};

// What the token request presents along with a code.
struct OAuthCodeCheck {
  std::string ClientID;
  std::string RedirectURI;   // must equal the request's byte for byte
  std::string CodeVerifier;  // 43 to 128 characters of [A-Za-z0-9-._~]
  std::string Resource;      // empty: not compared
};

}  // namespace vn::control
