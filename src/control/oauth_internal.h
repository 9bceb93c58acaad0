// Pieces of the OAuth store shared by its files (oauth_grants.cpp,
// oauth_tokens.cpp, oauth_requests.cpp, oauth_codes.cpp) and the steps the
// identity layer runs inside its own transactions: a password change or
// reset revokes the account's grants, a member's removal those in one
// tenant, session pruning prunes the store, account deletion deletes its
// rows. Each step runs on the executor it is given (the handle or the
// caller's open transaction) and throws that executor's errors unchanged
// unless said.
//
//   dialect::Tx tx = db.Begin();
//   revokeAccountOAuthGrants(tx, account_id, now);
//
// Thread-safety: stateless; the executor's rules apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/oauth.h"
#include "control/roles.h"

namespace vn::dialect {
class Executor;
class Row;
}  // namespace vn::dialect

namespace vn::control {

inline constexpr std::int64_t kOAuthDay = 86400;
// A grant ends 365 days after its creation or 90 days after its last use.
inline constexpr std::int64_t kGrantAbsoluteLife = 365 * kOAuthDay;
inline constexpr std::int64_t kGrantIdleLife = 90 * kOAuthDay;
inline constexpr std::int64_t kAccessTokenLife = 3600;
inline constexpr std::int64_t kRefreshTokenLife = 30 * kOAuthDay;

// A grant as stored.
struct GrantRow {
  std::string id;
  std::string accountID;
  std::string tenantID;
  std::string clientID;
  std::string scopes;  // normalised, joined by single spaces
  std::string resource;
  std::int64_t createdAt = 0;
  std::int64_t lastUsed = 0;
  std::optional<std::int64_t> revokedAt;
};

// A refresh token with its grant.
struct RefreshRow {
  std::string id;
  std::string digest;  // token_sha256 as stored
  std::int64_t expiresAt = 0;
  std::optional<std::int64_t> rotatedAt;
  std::optional<std::string> successorID;
  GrantRow grant;
};

// An authorization code as stored.
struct CodeRow {
  std::string digest;
  std::string accountID;
  std::string tenantID;
  std::string clientID;
  std::string scopes;  // joined by single spaces
  std::string challenge;
  std::string redirectURI;
  std::string resource;
  std::int64_t expiresAt = 0;
  std::optional<std::int64_t> redeemedAt;
  std::optional<std::string> grantID;
};

// The bounds a live grant's created_at and last_used_at must exceed at
// `now`: {absolute, idle}.
std::pair<std::int64_t, std::int64_t> grantCutoffs(std::int64_t now);

// A grant's end: the earlier of its absolute and idle ends.
std::int64_t grantEnd(std::int64_t created_at, std::int64_t last_used);

// Scopes stored as text, split on white space.
std::vector<std::string> splitScopes(const std::string& text);
// Scopes joined by single spaces.
std::string joinScopes(const std::vector<std::string>& scopes);

// The member's role, when the member may use OAuth clients on the tenant.
// Throws, in this order: ErrNoMembership, "read member standing: ...",
// ErrAccountSuspended, ErrSelfHosted (the tenant's data lives on its own
// box), ErrAIConnectorsOff.
Role memberStanding(dialect::Executor& ex, const std::string& account_id, const std::string& tenant_id);

// Issues the first tokens on a new grant: an access token, and a refresh
// token when the grant holds offline_access. Throws the insert's error.
OAuthTokenPair mintTokenPair(dialect::Executor& ex, std::int64_t now, const GrantRow& grant);

// Throws QuotaError "max_oauth_grants" when the member already holds 20 live
// grants in the tenant, or "count oauth grants: ...".
void checkGrantCap(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                   std::int64_t now);

// Revokes the account's live OAuth grants in the tenant; answers how many.
std::int64_t revokeMemberOAuthGrants(dialect::Executor& ex, const std::string& tenant_id,
                                     const std::string& account_id, std::int64_t now);

// Revokes the account's OAuth grants in every tenant.
void revokeAccountOAuthGrants(dialect::Executor& ex, const std::string& account_id, std::int64_t now);

// Deletes every OAuth row of the account: tokens, codes, grants, requests.
void deleteAccountOAuthRows(dialect::Executor& ex, const std::string& account_id);

// Deletes expired requests, codes and tokens, every token of a dead grant
// (revoked, or past its end), then the dead grants no token references;
// answers the rows deleted. Throws "prune oauth: ..." at the first failure.
std::int64_t pruneOAuth(dialect::Executor& ex, std::int64_t now);

}  // namespace vn::control
