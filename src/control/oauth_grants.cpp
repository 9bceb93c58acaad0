// OAuth grants: the scope vocabulary, member standing, revocation, reading
// and listing, the AI-connectors switch and pruning.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/oauth_internal.h"
#include "dialect/database.h"

namespace vn::control {

// Holds the OAuth error sentinels and the grant side of the OAuth store: scope normalisation
// against OAuthScopeVocabulary, grant lifetime arithmetic, the member-standing and per-member cap
// checks, revocation, deletion and pruning, plus Control's grant reads and the tenant's
// AI-connectors flag. A grant is live while it is unrevoked, its created_at is after now minus
// kGrantAbsoluteLife and its last_used_at is after now minus kGrantIdleLife. grantCutoffs supplies
// those two bounds to every query here that filters live grants, and grantEnd gives the matching
// expiry. The free functions run on whatever executor they are given, so callers can use their own
// transaction; the Control methods run on db_.
const base::Error ErrOAuthInvalidScope = base::Error::Sentinel("control: invalid oauth scope");
const base::Error ErrOAuthInvalidGrant = base::Error::Sentinel("control: invalid oauth grant");
// Its message starts with ErrOAuthInvalidGrant's text followed by ": ", so the two read alike up
// to the detail.
const base::Error ErrOAuthRefreshReused =
    base::Error::Sentinel("control: invalid oauth grant: refresh token reused");
const base::Error ErrOAuthCodeReused =
    base::Error::Sentinel("control: invalid oauth grant: authorization code already redeemed");
const base::Error ErrOAuthRequestNotFound = base::Error::Sentinel("control: oauth request not found");
const base::Error ErrOAuthRequestsFull = base::Error::Sentinel("control: too many pending oauth requests");
const base::Error ErrAIConnectorsOff = base::Error::Sentinel("control: ai connectors are turned off for this team");
const base::Error ErrNoMembership = base::Error::Sentinel("control: account has no membership in this tenant");
const base::Error ErrAccountSuspended = base::Error::Sentinel("control: account suspended");

// Passes clones of both errors to base::Error as causes, under the given message.
OAuthJoinedError::OAuthJoinedError(std::string message, const base::Error& first, const base::Error& second)
    : base::Error(std::move(message), first.Clone(), second.Clone()) {}

// The message is "first: second", built from the two errors' own messages.
OAuthJoinedError::OAuthJoinedError(const base::Error& first, const base::Error& second)
    : OAuthJoinedError(first.Message() + ": " + second.Message(), first, second) {}

// Keeps only the sentinel's message as the text, while `also` is still carried as the second
// cause.
OAuthJoinedError OAuthJoinedError::Also(const base::Error& sentinel, const base::Error& also) {
  return OAuthJoinedError(sentinel.Message(), sentinel, also);
}

// Marks each input in a bool array indexed by vocabulary position, then emits the marked entries
// in vocabulary order. Duplicates therefore collapse and input order is lost:
// {"offline_access","alerts:read","alerts:read"} gives {"alerts:read","offline_access"}. Matching
// is exact, so "Alerts:read" or a trailing space is refused. The first unknown entry throws with
// its quoted text.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes) {
  std::array<bool, OAuthScopeVocabulary.size()> wanted{};
  for (const std::string& s : scopes) {
    auto it = std::find(OAuthScopeVocabulary.begin(), OAuthScopeVocabulary.end(), s);
    if (it == OAuthScopeVocabulary.end()) throw base::WithDetail(ErrOAuthInvalidScope, base::Quote(s));
    wanted[static_cast<std::size_t>(it - OAuthScopeVocabulary.begin())] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < OAuthScopeVocabulary.size(); ++i) {
    if (wanted[i]) out.emplace_back(OAuthScopeVocabulary[i]);
  }
  // Reached only with an empty input, since any non-empty input either throws above or marks at
  // least one entry.
  if (out.empty()) throw base::WithDetail(ErrOAuthInvalidScope, "no scope");
  return out;
}

// Skips each run of white space, then takes the following non-space run as one scope. Empty or
// all-space text gives an empty vector. Tokens are not checked against the vocabulary here.
std::vector<std::string> splitScopes(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Single spaces, so splitScopes(joinScopes(x)) returns x whenever no element is empty or holds
// white space.
std::string joinScopes(const std::vector<std::string>& scopes) { return fmt::format("{}", fmt::join(scopes, " ")); }

// Returns {absolute, idle}. A grant is live when created_at is strictly greater than the first
// bound and last_used_at strictly greater than the second.
std::pair<std::int64_t, std::int64_t> grantCutoffs(std::int64_t now) {
  return {now - kGrantAbsoluteLife, now - kGrantIdleLife};
}

// Equals the first instant at which grantCutoffs makes the grant dead. For example, a grant
// created and last used at t ends at min(t + 365 days, t + 90 days) = t + 90 days.
std::int64_t grantEnd(std::int64_t created_at, std::int64_t last_used) {
  return std::min(created_at + kGrantAbsoluteLife, last_used + kGrantIdleLife);
}

// Uses one query with inner joins, so a missing tenant or account row also reads as no membership.
// The checks then run in the order suspended, self-hosted, connectors off.
Role memberStanding(dialect::Executor& ex, const std::string& account_id, const std::string& tenant_id) {
  std::optional<dialect::Row> r;
  try {
    r = ex.QueryOne(
        "SELECT m.role, t.data_plane_url, t.ai_connectors, a.suspended_at FROM memberships m "
        "JOIN tenants t ON t.id = m.tenant_id JOIN accounts a ON a.id = m.account_id "
        "WHERE m.account_id = ? AND m.tenant_id = ?",
        {account_id, tenant_id});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read member standing");
  }
  if (!r) throw ErrNoMembership;
  if (!r->IsNull(3)) throw ErrAccountSuspended;
  // A data_plane_url counts as self-hosted only when it is non-null and non-empty.
  if (!r->IsNull(1) && !r->Text(1).empty()) throw ErrSelfHosted;
  if (r->Int(2) == 0) throw ErrAIConnectorsOff;
  return Role(r->Text(0));
}

// Counts only live grants, so revoked or expired grants free their slot. With 19 live grants one
// more is allowed; at 20 the call throws.
void checkGrantCap(dialect::Executor& ex, const std::string& tenant_id, const std::string& account_id,
                   std::int64_t now) {
  constexpr std::int64_t kMaxGrants = 20;
  auto [absolute, idle] = grantCutoffs(now);
  std::int64_t n = 0;
  try {
    n = ex.QueryRow("SELECT COUNT(*) FROM oauth_grants WHERE tenant_id = ? AND account_id = ? "
                    "AND revoked_at IS NULL AND created_at > ? AND last_used_at > ?",
                    {tenant_id, account_id, absolute, idle})
            .Int(0);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "count oauth grants");
  }
  if (n >= kMaxGrants) {
    throw QuotaError("max_oauth_grants", fmt::format("a tenant may hold at most {} {} and {} exist", kMaxGrants,
                                                     "connected apps per member", n));
  }
}

// Revokes every unrevoked grant of the member in the tenant, expired ones included, and returns
// that count. Rows that are already revoked keep their earlier revoked_at.
std::int64_t revokeMemberOAuthGrants(dialect::Executor& ex, const std::string& tenant_id,
                                     const std::string& account_id, std::int64_t now) {
  return ex
      .Exec("UPDATE oauth_grants SET revoked_at = ? WHERE tenant_id = ? AND account_id = ? AND revoked_at IS NULL",
            {now, tenant_id, account_id})
      .rows_affected;
}

// Applies across all tenants, and the executor's error is not wrapped.
void revokeAccountOAuthGrants(dialect::Executor& ex, const std::string& account_id, std::int64_t now) {
  ex.Exec("UPDATE oauth_grants SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL", {now, account_id});
}

void deleteAccountOAuthRows(dialect::Executor& ex, const std::string& account_id) {
  // Tokens before their grants, which they reference.
  ex.Exec("DELETE FROM oauth_tokens WHERE account_id = ?", {account_id});
  // Codes carry a request_id, so they go before the requests deleted last.
  ex.Exec("DELETE FROM oauth_codes WHERE account_id = ?", {account_id});
  ex.Exec("DELETE FROM oauth_grants WHERE account_id = ?", {account_id});
  ex.Exec("DELETE FROM oauth_requests WHERE account_id = ?", {account_id});
}

// Sums rows_affected over the four deletes. Expiry here is inclusive: a row with expires_at equal
// to now is deleted.
std::int64_t pruneOAuth(dialect::Executor& ex, std::int64_t now) {
  auto [absolute, idle] = grantCutoffs(now);
  std::int64_t n = 0;
  try {
    n += ex.Exec("DELETE FROM oauth_requests WHERE expires_at <= ?", {now}).rows_affected;
    n += ex.Exec("DELETE FROM oauth_codes WHERE expires_at <= ?", {now}).rows_affected;
    // Every token of a dead grant goes first, so the grant itself goes in
    // this same run. Spent refresh tokens stay until their own expiry, so a
    // late replay is still recognised as reuse.
    n += ex.Exec("DELETE FROM oauth_tokens WHERE expires_at <= ? OR grant_id IN ("
                 "SELECT id FROM oauth_grants WHERE revoked_at IS NOT NULL OR created_at <= ? OR last_used_at <= ?)",
                 {now, absolute, idle})
             .rows_affected;
    // Uses the same two cutoffs as the token delete above, so it selects the same dead grants and
    // removes the ones left without tokens.
    n += ex.Exec("DELETE FROM oauth_grants WHERE (revoked_at IS NOT NULL OR created_at <= ? OR last_used_at <= ?) "
                 "AND NOT EXISTS (SELECT 1 FROM oauth_tokens t WHERE t.grant_id = oauth_grants.id)",
                 {absolute, idle})
             .rows_affected;
  } catch (const base::Error& e) {
    // Earlier deletes are not undone here; whether they survive depends on the executor the caller
    // passed.
    throw base::Wrap(e, "prune oauth");
  }
  return n;
}

// Matches by id alone, with no tenant or liveness filter. An unknown or already revoked id changes
// nothing and raises no error.
void Control::revokeGrantByID(const std::string& grant_id, std::int64_t now) {
  try {
    db_->Exec("UPDATE oauth_grants SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now, grant_id});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "revoke oauth grant");
  }
}

// Scoped to the tenant and to live grants only. Zero affected rows, whether for an unknown id,
// another tenant's grant, an already revoked grant or an expired one, all give ErrNotFound. Errors
// from Exec propagate unwrapped.
void Control::RevokeOAuthGrant(const std::string& grant_id, const std::string& tenant_id, std::int64_t now) {
  auto [absolute, idle] = grantCutoffs(now);
  if (db_->Exec("UPDATE oauth_grants SET revoked_at = ? WHERE id = ? AND tenant_id = ? AND revoked_at IS NULL "
                "AND created_at > ? AND last_used_at > ?",
                {now, grant_id, tenant_id, absolute, idle})
          .rows_affected == 0) {
    throw ErrNotFound;
  }
}

namespace {

// Placeholders bind in the order absolute cutoff, idle cutoff, tenant; callers append further
// filters and their arguments after these. The LEFT JOIN keeps grants whose client is not cached,
// with an empty name from COALESCE. The inner join on accounts drops grants whose account row is
// missing.
constexpr char kGrantSelect[] =
    "SELECT g.id, g.account_id, a.email, g.tenant_id, g.client_id, COALESCE(c.client_name, ''), g.scopes, "
    "g.resource, g.created_at, g.last_used_at FROM oauth_grants g JOIN accounts a ON a.id = g.account_id "
    "LEFT JOIN oauth_clients c ON c.client_id = g.client_id "
    "WHERE g.revoked_at IS NULL AND g.created_at > ? AND g.last_used_at > ? AND g.tenant_id = ?";

// Column indices follow kGrantSelect's select list exactly.
control::OAuthGrant scanOAuthGrant(const dialect::Row& r) {
  control::OAuthGrant g;
  g.ID = r.Text(0);
  g.AccountID = r.Text(1);
  g.AccountEmail = r.Text(2);
  g.TenantID = r.Text(3);
  g.ClientID = r.Text(4);
  g.ClientName = r.Text(5);
  g.Scopes = splitScopes(r.Text(6));
  g.Resource = r.Text(7);
  g.CreatedAt = r.Int(8);
  g.LastUsedAt = r.Int(9);
  // Derived rather than stored: created and last used at t gives t + 90 days.
  g.ExpiresAt = grantEnd(g.CreatedAt, g.LastUsedAt);
  return g;
}

}  // namespace

// Returns nullopt for an id that is unknown, belongs to another tenant, or is revoked or expired.
std::optional<control::OAuthGrant> Control::OAuthGrant(const std::string& grant_id, const std::string& tenant_id,
                                                       std::int64_t now) {
  auto [absolute, idle] = grantCutoffs(now);
  try {
    std::optional<dialect::Row> r =
        db_->QueryOne(std::string(kGrantSelect) + " AND g.id = ?", {absolute, idle, tenant_id, grant_id});
    if (!r) return std::nullopt;
    return scanOAuthGrant(*r);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read oauth grant");
  }
}

// An empty account_id lists every member's grants in the tenant. Ordering by id after created_at
// fixes the order of grants created in the same second.
std::vector<control::OAuthGrant> Control::ListOAuthGrants(const std::string& tenant_id,
                                                          const std::string& account_id, std::int64_t now) {
  auto [absolute, idle] = grantCutoffs(now);
  std::string sql = kGrantSelect;
  std::vector<dialect::Value> args = {absolute, idle, tenant_id};
  if (!account_id.empty()) {
    sql += " AND g.account_id = ?";
    args.emplace_back(account_id);
  }
  sql += " ORDER BY g.created_at, g.id";
  std::vector<control::OAuthGrant> out;
  try {
    for (const dialect::Row& r : db_->Query(sql, args)) out.push_back(scanOAuthGrant(r));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "list oauth grants");
  }
  return out;
}

void Control::SetAIConnectors(const std::string& tenant_id, bool enabled) {
  // Stored as 1 or 0. Zero affected rows are read as an unknown tenant.
  if (db_->Exec("UPDATE tenants SET ai_connectors = ? WHERE id = ?", {enabled ? 1 : 0, tenant_id}).rows_affected ==
      0) {
    throw ErrNotFound;
  }
}

bool Control::AIConnectors(const std::string& tenant_id) {
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne("SELECT ai_connectors FROM tenants WHERE id = ?", {tenant_id});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read ai_connectors");
  }
  if (!r) throw ErrNotFound;
  // Any non-zero value counts as on.
  return r->Int(0) != 0;
}

}  // namespace vn::control
