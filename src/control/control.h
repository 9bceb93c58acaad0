// Control: the one handle on the control database (accounts, tenants,
// memberships, credentials, plans, roles, the audit log and the global
// registries). Every control-plane operation is a method of it, each feature
// in its own .cpp.
//
//   std::unique_ptr<Control> control = Control::OpenWith(dialect, data_dir);
//   control->Audit(tenant_id, account_id, "invite.create", "", now);
//   control->Close();
//
// Thread-safety: shared by every request and background task. The database
// handle serialises statements and transactions (one connection), and
// ordered writes lock a row inside their transaction. Its one cache, the
// suspended set (SQLite only), is an immutable snapshot swapped on change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "control/account_lifecycle.h"
#include "control/identity.h"
#include "control/invites.h"
#include "control/oauth.h"
#include "control/pairings.h"
#include "control/plans.h"
#include "control/project_access.h"
#include "control/push_devices.h"
#include "control/quota_error.h"
#include "control/relay_records.h"
#include "control/roles.h"
#include "control/suspended_set.h"
#include "control/tenant_homes.h"
#include "dialect/value.h"

namespace vn::credential {
class SecretSealer;  // credential/sealing.h
}  // namespace vn::credential

namespace vn::dialect {
class Database;
class Dialect;
class Executor;
class Tx;
}  // namespace vn::dialect

namespace vn::control {

// OAuth store rows (oauth_internal.h).
struct CodeRow;
struct RefreshRow;

// "control: not a PostgreSQL control plane": ServerConnectionLimits on an
// engine other than PostgreSQL.
extern const base::Error ErrNotPostgres;

// The PostgreSQL server's connection settings.
struct ConnectionLimits {
  std::int64_t MaxConnections = 0;     // max_connections
  std::int64_t SuperuserReserved = 0;  // superuser_reserved_connections
  bool operator==(const ConnectionLimits&) const = default;
};

// What a presented API key grants now: the key, its owner's project access
// in the key's tenant and the tenant's role set.
struct APIKeyAccess {
  control::APIKeyIdentity Key;
  control::ProjectAccess Access;
  control::TenantRoles Roles;
};

// One audit log entry as members read it.
struct AuditEntry {
  std::string ID;
  std::string Actor;   // an account ID, or a word such as "operator"
  std::string Action;  // dotted, e.g. "invite.create"
  std::string Detail;  // empty when there is nothing to add
  std::int64_t CreatedAt = 0;  // Unix seconds
  bool operator==(const AuditEntry&) const = default;
};

// A departed member whose objects in the tenant store still wait to be
// handed over.
struct OwedDeparture {
  std::string TenantID;
  std::string AccountID;
  std::int64_t OwedSince = 0;  // Unix seconds of the first failed clean-up
  bool operator==(const OwedDeparture&) const = default;
};

// A tenant (a team) as every read answers it.
struct Tenant {
  std::string ID;
  std::string Name;
  std::string DataPlaneURL;  // empty unless the tenant's data lives on its own box
  std::int64_t CreatedAt = 0;  // Unix seconds
  // The tenant's data lives on its own box: no tenant store here.
  bool SelfHosted() const { return !DataPlaneURL.empty(); }
  bool operator==(const Tenant&) const = default;
};

// One per-tenant cap: at most `max` rows counted by `count` (with `args`).
struct TenantCap {
  std::string limit;  // the QuotaError limit name, e.g. "max_pending_invites"
  std::int64_t max = 0;
  std::string noun;   // plural, for the refusal sentence
  std::string count;  // SQL answering one integer
  std::vector<dialect::Value> args;
};

// A push device registration as the push fan-out addresses it.
struct PushDevice {
  std::string Token;     // the platform's device token (not a credential of ours)
  std::string Platform;  // "ios" or "android"
  bool CriticalAlerts = false;
  bool operator==(const PushDevice&) const = default;
};

// "control: unknown plan": a plan name outside the plan table.
extern const base::Error ErrUnknownPlan;

// An account already owns as many tenants as it may.
class OwnedTenantCapError : public base::Error {
 public:
  OwnedTenantCapError(std::int64_t owned, std::int64_t limit);
  std::int64_t Owned() const { return owned_; }
  std::int64_t Limit() const { return limit_; }
  VN_ERROR_CLONE(OwnedTenantCapError)

 private:
  std::int64_t owned_;
  std::int64_t limit_;
};

class Control {
 public:
  // Opens the control database (SQLite: control.db in `data_dir`;
  // PostgreSQL: the schema "control"), migrates it and runs the additive
  // repairs. A null dialect means SQLite. Throws the open error unchanged, or
  // the migration or repair error (the handle is closed first).
  static std::unique_ptr<Control> OpenWith(std::shared_ptr<const dialect::Dialect> dialect,
                                           const std::string& data_dir);

  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Closes the database handle; later operations throw. Throws the engine's
  // close error.
  void Close();

  dialect::Database& DB() const { return *db_; }
  const dialect::Dialect& Dialect() const { return *dialect_; }
  const std::shared_ptr<const dialect::Dialect>& DialectPtr() const { return dialect_; }

  // --- Server and backups --------------------------------------------------

  // The PostgreSQL server's max_connections and superuser_reserved_connections,
  // read in one query. Throws ErrNotPostgres on another engine, or the read
  // error.
  ConnectionLimits ServerConnectionLimits();

  // Writes a consistent copy of the control database to `dest` (mode 0600),
  // replacing any file there only once the copy is complete; requests on the
  // control database wait meanwhile. Throws "control: backup: " around the
  // engine's error (on PostgreSQL always dialect::ErrBackupNotOwnedByDaemon).
  void BackupTo(const std::string& dest);

  // --- Tenants -------------------------------------------------------------

  // Creates the tenant (plan "free") and its owner membership in one
  // transaction. An empty `data_plane_url` stores NULL. Checks no cap.
  // Throws the insert's error (nothing is kept).
  control::Tenant CreateTenantAt(const std::string& name, const std::string& owner_account_id,
                                 const std::string& data_plane_url, std::int64_t now);
  control::Tenant CreateTenant(const std::string& name, const std::string& owner_account_id, std::int64_t now) {
    return CreateTenantAt(name, owner_account_id, "", now);
  }

  // The tenant, or nullopt when it is missing. Throws the read error: an
  // outage must never pass for a missing tenant.
  std::optional<control::Tenant> Tenant(const std::string& tenant_id);

  // True when the tenant exists and its data lives on its own box. Throws
  // the read error, which would otherwise read as "not self-hosted".
  bool TenantSelfHosted(const std::string& tenant_id);

  // Where the tenant's data lives, for the credential checks of every
  // ingest, heartbeat and agent request: read once per existing tenant and
  // then answered from memory. Every call that starts after DeleteTenant or
  // DeleteAccount returned sees the deletion. Throws the read error (an
  // outage must never pass for a missing tenant).
  TenantHome HomeOf(const std::string& tenant_id);

  // Every tenant, oldest first. Throws read errors.
  std::vector<control::Tenant> Tenants();

  // Throws read errors other than "no such tenant".
  bool TenantExists(const std::string& tenant_id);

  // A missing tenant is not an error.
  void RenameTenant(const std::string& tenant_id, const std::string& name);

  // Deletes the tenant's control-plane rows and the tenant in one
  // transaction. Owed departures and a few registries outlive it on purpose.
  void DeleteTenant(const std::string& tenant_id);

  // The tenant's plan; the free plan (with a log line) when it cannot be
  // read. Never throws.
  const Plan& TenantPlan(const std::string& tenant_id);

  // The tenant's plan as stored now (free for a tenant with no row). Throws
  // the read error: a limit read for enforcement must not guess.
  const Plan& StoredTenantPlan(const std::string& tenant_id);

  // Throws ErrUnknownPlan (wrapped with the name) for a name outside the
  // plan table, before any write; otherwise the update's error.
  void SetTenantPlan(const std::string& tenant_id, const std::string& plan);

  // How many tenants the account owns.
  std::int64_t OwnedTenants(const std::string& account_id);

  // Inserts under a per-tenant cap: locks the tenant row, counts, runs
  // `check` (may be empty) and the insert, commits. Throws QuotaError at the
  // cap, else the first failure (nothing is written).
  void insertUnderTenantCap(const std::string& tenant_id, const std::function<void(dialect::Tx&)>& check,
                            const std::string& insert, const std::vector<dialect::Value>& args, const TenantCap& cap);

  // Assistant switches; ErrNotFound for a missing tenant.
  void SetAIActions(const std::string& tenant_id, bool enabled);
  void SetAIIncidentWrites(const std::string& tenant_id, bool enabled);
  bool AIActions(const std::string& tenant_id);
  bool AIIncidentWrites(const std::string& tenant_id);

  // --- OAuth store (oauth.h) -------------------------------------------------
  // Offered to an authorization-server front end; no route of the daemon
  // calls these. Token and code texts are never stored, only their digests.

  // Whether OAuth clients may act on the tenant (on by default). Turning it
  // off revokes nothing: tokens stop resolving until it is on again. Throws
  // ErrNotFound for an unknown tenant, "read ai_connectors: ..." or a
  // storage error.
  void SetAIConnectors(const std::string& tenant_id, bool enabled);
  bool AIConnectors(const std::string& tenant_id);
  // Who acts behind a live access token of a usable grant; nullopt for
  // anything else, a read failure included (logged). Stamps the grant's
  // last use at most once a minute.
  std::optional<OAuthIdentity> OAuthAccessIdentity(const std::string& token, std::int64_t now);
  // Exchanges a refresh token of `client_id` for a new pair; the presented
  // token is spent. Within 30 seconds of the exchange the same token answers
  // the same pair again; later it revokes the grant. Throws
  // ErrOAuthInvalidGrant (joined to the standing error when the member can
  // no longer use it), ErrOAuthRefreshReused, or a storage error.
  OAuthTokenPair RefreshOAuthToken(const std::string& token, const std::string& client_id, std::int64_t now);
  // Revokes a token of `client_id`: a refresh token ends its grant, an access
  // token only itself. Anything else succeeds without effect. Throws
  // "revoke oauth token: ..." or "revoke oauth grant: ...".
  void RevokeOAuthToken(const std::string& token, const std::string& client_id, std::int64_t now);
  // Revokes a live grant of the tenant. Throws ErrNotFound or a storage
  // error.
  void RevokeOAuthGrant(const std::string& grant_id, const std::string& tenant_id, std::int64_t now);
  // A live grant of the tenant; nullopt when none. Throws "read oauth grant:
  // ...".
  std::optional<control::OAuthGrant> OAuthGrant(const std::string& grant_id, const std::string& tenant_id,
                                                std::int64_t now);
  // The tenant's live grants (only `account_id`'s unless empty), oldest
  // first. Throws "list oauth grants: ..." or a storage error.
  std::vector<control::OAuthGrant> ListOAuthGrants(const std::string& tenant_id, const std::string& account_id,
                                                   std::int64_t now);
  // Stores a client's metadata for `max_age` clamped to 5 minutes .. 24
  // hours; answers it as stored. Throws "cache oauth client: ...".
  control::OAuthClient CacheOAuthClient(const control::OAuthClient& client, base::Duration max_age,
                                        std::int64_t now);
  // The client's metadata while fresh; nullopt when missing, stale or
  // unreadable (logged).
  std::optional<control::OAuthClient> OAuthClient(const std::string& client_id, std::int64_t now);
  // Starts an authorization request (10 minutes); answers its ID and the
  // browser nonce, {id, nonce}. Throws ErrOAuthInvalidScope,
  // ErrOAuthRequestsFull at 10,000 pending requests, or a storage error.
  std::pair<std::string, std::string> CreateOAuthRequest(const OAuthRequestParams& params, std::int64_t now);
  // Binds a pending request to the account. Throws ErrOAuthRequestNotFound
  // or a storage error.
  OAuthRequest ClaimOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                 const std::string& account_id, std::int64_t now);
  // The member approves `scopes` (a subset of the requested ones) for the
  // tenant: the request is consumed and a code valid 60 seconds issued.
  // Throws ErrOAuthRequestNotFound, ErrOAuthInvalidScope, ErrNoMembership,
  // ErrAccountSuspended, ErrSelfHosted, ErrAIConnectorsOff, QuotaError
  // "max_oauth_grants", or a storage error; nothing changes on failure.
  OAuthApproval ApproveOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                    const std::string& account_id, const std::string& tenant_id,
                                    const std::vector<std::string>& scopes, std::int64_t now);
  // The member refuses: the request is consumed, no code. Throws
  // ErrOAuthRequestNotFound or a storage error.
  OAuthRequest DenyOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                const std::string& account_id, std::int64_t now);
  // Redeems a code into a grant and its first tokens. Throws
  // ErrOAuthInvalidGrant (joined to the standing error when the member can
  // no longer consent), ErrOAuthCodeReused (the first grant is revoked),
  // QuotaError "max_oauth_grants", or a storage error.
  OAuthTokenPair RedeemOAuthCode(const std::string& code, const OAuthCodeCheck& check, std::int64_t now);

  // --- Audit log -----------------------------------------------------------

  // Records one entry with a fresh ID and created_at `now`.
  void Audit(const std::string& tenant_id, const std::string& actor, const std::string& action,
             const std::string& detail, std::int64_t now);

  // One page of the tenant's entries, newest first (created_at, then ID,
  // both descending), strictly after `cursor` (the ID of the previous page's
  // last entry; empty for the first page). A cursor naming no entry of the
  // tenant gives an empty page. `action`, when non-empty, must match exactly.
  std::vector<AuditEntry> ListAudit(const std::string& tenant_id, const std::string& cursor,
                                    const std::string& action, int limit);

  // Each action the tenant's log holds, once, in byte order.
  std::vector<std::string> DistinctAuditActions(const std::string& tenant_id);

  // Records that a member's clean-up is owed, keeping the first owed_since.
  void OweDeparture(const std::string& tenant_id, const std::string& account_id, std::int64_t now);

  // Every debt, oldest first.
  std::vector<OwedDeparture> OwedDepartures();

  // Forgets a debt; forgetting an absent one is no error.
  void SettleDeparture(const std::string& tenant_id, const std::string& account_id);

  // --- Accounts ------------------------------------------------------------
  // Passwords and tokens never appear in an error text or a log line.

  // Creates an account with a bcrypt hash (cost 10) of `password`; the
  // address is stored normalised and unverified. Throws ErrEmptyEmail,
  // ErrEmailTaken, ErrPasswordTooLong, ErrPasswordNUL (bcrypt.h), or the
  // insert's error; nothing is written on failure.
  control::Account CreateAccount(const std::string& email, const std::string& password, std::int64_t now);

  // The insert step of CreateAccount on `ex` (the handle or an open
  // transaction); `email` is already normalised. Answers the new ID; throws
  // as CreateAccount.
  std::string insertAccount(dialect::Executor& ex, const std::string& email, const std::string& password,
                            std::int64_t now);

  // The account whose address and password match; nullopt for an unknown
  // address or a wrong password. Costs one bcrypt comparison whether or not
  // the address exists. Checks neither suspension nor verification. Throws
  // a read failure as "authenticate: ...", never answers it as a miss.
  std::optional<control::Account> Authenticate(const std::string& email, const std::string& password);

  // The account, or nullopt when it is missing or cannot be read (a read
  // failure is logged; so it is in every look-up below that answers one as
  // "not found").
  std::optional<control::Account> Account(const std::string& account_id);
  // Normalises `email`, then accountByEmail.
  std::optional<control::Account> AccountByEmail(const std::string& email);
  // Exact match on the stored (normalised) address; nullopt only when no
  // account holds it. Throws a read failure as "look up account by email:
  // ...".
  std::optional<control::Account> accountByEmail(const std::string& normalized_email);

  // Stores the display name as given (empty clears it). The caller has
  // trimmed and checked it. Throws storage errors; an unknown account is no
  // error (nothing is written).
  void SetDisplayName(const std::string& account_id, const std::string& display_name);

  // Throws ErrInvalidCredentials unless the account exists and `password`
  // matches its hash.
  void VerifyOwnPassword(const std::string& account_id, const std::string& password);

  // Replaces the address (normalised, unverified from now on) and drops the
  // account's pending reset tokens, both in one transaction. Throws
  // ErrInvalidCredentials, ErrEmptyEmail, ErrEmailTaken or a storage error;
  // on any failure the old address and tokens stay.
  void ChangeEmail(const std::string& account_id, const std::string& password, const std::string& new_email);

  // Stores a new hash and, in the same transaction, ends every session but
  // the one of `session_token`, revokes the account's API keys except those
  // minted by pairing, drops its reset tokens and revokes its OAuth grants.
  // Throws ErrInvalidCredentials, the bcrypt errors, or a storage error
  // (nothing changed).
  void ChangePassword(const std::string& account_id, const std::string& current_password,
                      const std::string& new_password, const std::string& session_token, std::int64_t now);

  // Deletes every reset token of the account.
  static void dropPasswordResets(dialect::Executor& ex, const std::string& account_id);
  // The closing steps of ChangePassword, ending with the commit.
  static void commitAfterPasswordChange(dialect::Tx& tx, const std::string& account_id, std::int64_t now);

  // --- Sessions and server secrets -----------------------------------------
  // Tokens are "vns_" and 48 hex characters, stored only as SHA-256 digests;
  // a token of another shape is refused before any query. Every session
  // lives 30 days; a web session also ends 7 days after its last recorded
  // activity.

  // A bearer session; the token is handed out once. Throws the insert's
  // error.
  std::string CreateSession(const std::string& account_id, std::int64_t now);
  // The account of a live bearer session; nullopt for anything else (web
  // sessions included). Throws the read error as "resolve session: ...", so
  // that an outage is not answered as an ended session.
  std::optional<control::Account> SessionAccount(const std::string& token, std::int64_t now);
  // Bearer logout: deletes the token's session of any kind. Throws storage
  // errors unwrapped.
  void DeleteSession(const std::string& token);

  // A web session. Throws "create web session: ..." around the insert's
  // error.
  std::string CreateWebSession(const std::string& account_id, bool persistent, std::int64_t now);
  // A live web session with its account; nullopt for anything else. Never
  // writes. Throws a read failure as "resolve web session: ...", so that an
  // outage is not answered as an ended session.
  std::optional<control::WebSession> WebSession(const std::string& token, std::int64_t now);
  // Whether TouchWebSession could record activity for `session` as read at
  // `now`: false while its last activity is within the 60-second spacing, so
  // a caller may skip the write statement altogether.
  static bool WebTouchDue(const control::WebSession& session, std::int64_t now);
  // Records activity at most once per 60 seconds; true when it wrote.
  // Throws "touch web session: ...".
  bool TouchWebSession(const std::string& token_hash, std::int64_t now);
  // A fresh web session of the same persistence replaces the old one; the
  // new token is handed out only once the old row is gone. Throws as
  // CreateWebSession and DeleteSessionHash.
  std::string RotateWebSession(const std::string& old_token_hash, const std::string& account_id, bool persistent,
                               std::int64_t now);
  // Deletes a session by digest; an unknown digest is no error. Throws
  // "delete session: ...".
  void DeleteSessionHash(const std::string& token_hash);
  // Deletes ended sessions, then prunes the OAuth store and spent status
  // page pass nonces; answers the rows deleted. Throws "prune sessions: ...",
  // "prune oauth: ..." or "prune status pass nonces: ...".
  std::int64_t PruneExpiredSessions(std::int64_t now);

  // The portal's anti-forgery HMAC key (serverSecret "web_xsrf_hmac").
  std::string XSRFKey(std::int64_t now);
  // The named 32-byte secret, created on first use; every caller sees the
  // first value stored. Throws MalformedSecretError, "mint server secret
  // \"<name>\": ..." or a storage error.
  std::string serverSecret(const std::string& name, std::int64_t now);
  // As serverSecret, but a secret minted while a master key is set is
  // stored sealed under it; one stored before the key was set still reads.
  std::string sealedServerSecret(const std::string& name, std::int64_t now);
  // The named secret as stored, opened when sealed. Throws
  // dialect::ErrNoRows when absent, MalformedSecretError when not 32 bytes
  // of hex, the sealing's error when sealed and no key opens it.
  std::string readSecret(const std::string& name);

  // --- API keys ------------------------------------------------------------
  // Tokens are "vnk_<tenant>_<48 hex>", stored only as SHA-256 digests. A
  // member holds at most 100 live keys per tenant.

  // Mints a key for a member; the caller has checked membership and plan.
  // Throws QuotaError "max_api_keys" at the cap, or a storage error.
  MintedAPIKey MintAPIKey(const std::string& account_id, const std::string& tenant_id, std::int64_t now);
  // As MintAPIKey; with `pairing` the key survives its owner's password
  // changes (box pairing).
  MintedAPIKey MintPairingAPIKey(const std::string& account_id, const std::string& tenant_id, bool pairing,
                                 std::int64_t now);
  // What a live key of a current member resolves to; nullopt for anything
  // else. One query. Throws the read error as "resolve API key: ...", so
  // that an outage is not answered as a revoked key.
  std::optional<control::APIKeyIdentity> APIKeyIdentity(const std::string& token);
  // As APIKeyIdentity, with the owner's project access and the tenant's role
  // set, read together in one transaction: what every API-key request
  // reads. Throws as APIKeyIdentity.
  std::optional<control::APIKeyAccess> APIKeyAccess(const std::string& token);
  // Every key of the tenant, live and revoked, oldest first. Throws read
  // errors.
  std::vector<APIKeyInfo> ListAPIKeys(const std::string& tenant_id);
  // One key of the tenant; nullopt when it has none of that ID. Throws read
  // errors.
  std::optional<APIKeyInfo> APIKey(const std::string& key_id, const std::string& tenant_id);
  // Revokes a live key of the tenant. Throws ErrNotFound for an unknown,
  // foreign or already revoked key.
  void RevokeAPIKey(const std::string& key_id, const std::string& tenant_id, std::int64_t now);

  // --- Memberships ---------------------------------------------------------
  // Writes lock the tenant's row; a tenant always keeps an owner.

  // Adds the account with `role`, or changes its role; a change revokes the
  // invites and seat codes the member handed out in the tenant. Throws
  // "control: invalid role \"\": ..." for an empty role, ErrInvalidRole for
  // a role the tenant does not define, ErrLastOwner when demoting the only
  // owner, or a storage error (nothing changed).
  void AddMembership(const std::string& account_id, const std::string& tenant_id, const Role& role,
                     std::int64_t now);
  // As AddMembership for an existing member only: throws ErrNotFound, with
  // nothing written, when the account is not a member by the time the
  // tenant's row is locked, so a role change racing a removal cannot bring
  // the member back.
  void ChangeMemberRole(const std::string& account_id, const std::string& tenant_id, const Role& role,
                        std::int64_t now);
  // Removes the member: revokes its keys in the tenant, its invites, box
  // pairings and OAuth grants there, expires its pairing and seat codes, in
  // one transaction. Sessions stay. Throws ErrNotFound for a non-member,
  // ErrLastOwner for the only owner, or a storage error (nothing changed).
  MembershipRemoval RemoveMembership(const std::string& account_id, const std::string& tenant_id,
                                     std::int64_t now);
  // Fills AccountID, TenantID, Role, CreatedAt; nullopt for a non-member.
  // Throws the read error: an outage must not read as "not a member" (a
  // refusal on every tenant route, or a departure to act on).
  std::optional<control::Membership> Membership(const std::string& account_id, const std::string& tenant_id);
  // The account's memberships with tenant name and data-plane URL, oldest
  // first. Throws read errors.
  std::vector<control::Membership> Memberships(const std::string& account_id);
  // The tenant's members with address and display name, oldest first.
  // Throws read errors.
  std::vector<control::Membership> TenantMembers(const std::string& tenant_id);

  // --- Suspension and operator administration ------------------------------

  // Every suspended account ID, read from the database. Throws read errors.
  std::vector<std::string> SuspendedAccounts();
  // True when the account is suspended. On SQLite from an in-memory set
  // that is loaded on first use and updated by every suspension and
  // reinstatement made through this handle, so the next request sees it;
  // on PostgreSQL, which other daemons share, read from the account's row
  // on each call. Throws the read error (on SQLite the first load's; the
  // next call loads again).
  bool AccountSuspended(const std::string& account_id);
  // Reloads that set, for changes written to the database by other means.
  void ReloadSuspendedAccounts();
  // How many tenants the account may own: the stored cap, else 2. Never
  // throws.
  std::int64_t OwnedTenantCap(const std::string& account_id);

  // Suspends the account (a second time keeps the first time and the new
  // reason). Throws ErrNotFound for an unknown account.
  void SuspendAccount(const std::string& account_id, const std::string& reason, std::int64_t now);
  // Lifts a suspension. Throws ErrNotFound for an unknown account.
  void UnsuspendAccount(const std::string& account_id);
  // Stores the owned-tenant cap (nullopt: back to the default). Throws
  // ErrOwnedTenantCapRange outside 0..1000 before any write, ErrNotFound
  // for an unknown account.
  void SetOwnedTenantCap(const std::string& account_id, std::optional<std::int64_t> limit);

  // Row handles (first 16 hex characters of a stored digest) of the
  // account's sessions, and of every pending sign-up.
  std::vector<std::string> SessionHandles(const std::string& account_id);
  std::vector<std::string> PendingSignupHandles();
  // Ends every session of the account; answers how many.
  std::int64_t RevokeAccountSessions(const std::string& account_id);
  // Ends the account's session with that handle; answers how many. Throws
  // BadRowHandleError before any query.
  std::int64_t DeleteAccountSession(const std::string& account_id, const std::string& handle);
  // Removes the account's push device whose token digests to
  // `device_digest`; answers 1, or 0 when none does.
  std::int64_t UnregisterDeviceByHash(const std::string& account_id, const std::string& device_digest);
  // Revokes every live relay key of the tenant; answers how many.
  std::int64_t RevokeRelayKeys(const std::string& tenant_id, std::int64_t now);
  // Gives a pending sign-up a new verification token valid 24 hours. Throws
  // BadRowHandleError, ErrNotFound, or a storage error.
  ReissuedSignup ReissueSignup(const std::string& handle, std::int64_t now);

  // --- Custom roles (roles.h) -----------------------------------------------
  // Writes lock the tenant's row; names compare after Unicode case folding.

  // The tenant's role set, read now. Throws read errors, or the decoding
  // failure of a stored permission list.
  control::TenantRoles TenantRoles(const std::string& tenant_id);
  // The usage of each of the tenant's custom roles, keyed by role ID.
  // Throws read errors.
  std::map<std::string, RoleUsage> CustomRoleUsage(const std::string& tenant_id, std::int64_t now);
  // Creates a custom role with the normalised permissions. Throws, before
  // any write: ErrRoleName, ErrRoleNameReserved, InvalidPermissionError,
  // ErrOwnershipPermission; then ErrCustomRoleLimit at 20 roles,
  // ErrRoleNameTaken, or a storage error (nothing is written).
  RoleDef CreateCustomRole(const std::string& tenant_id, const std::string& name,
                           const std::vector<Permission>& permissions, std::int64_t now);
  // Replaces a custom role's name and permissions; every holder has the new
  // permissions from its next request. Throws ErrBuiltinRole first, the
  // checks of CreateCustomRole, ErrNotFound for a role the tenant lacks,
  // ErrRoleNameTaken, or a storage error (nothing changed).
  RoleDef UpdateCustomRole(const std::string& tenant_id, const Role& role_id, const std::string& name,
                           const std::vector<Permission>& permissions, std::int64_t now);
  // Deletes a custom role and answers what used it. When something does,
  // `replace_with` (empty: none) takes over every live use: memberships,
  // project grants, live invites (role and project lists) and live pairing
  // codes; without one, throws RoleInUseError carrying the usage. Throws
  // ErrBuiltinRole, ErrNotFound, ErrInvalidReplaceWith (the role itself,
  // "owner", or a role the tenant lacks, whether or not the role is in
  // use), or a storage error; nothing changes on any failure.
  RoleUsage DeleteCustomRole(const std::string& tenant_id, const Role& role_id, const Role& replace_with,
                             std::int64_t now);

  // --- Box pairing (pairings.h) ---------------------------------------------
  // Codes and receipts are shown once; only their digests are stored.
  // Redemption locks the tenant's row, then the code's.

  // An account code for a member, valid 1 hour. Throws ErrNoMembership for
  // a non-member, or a storage error.
  std::string CreatePairing(const std::string& tenant_id, const std::string& account_id, std::int64_t now);
  // A seat code granting `role`, bound to `bound_email` (normalised; empty:
  // unbound), living `lifetime` seconds (0 or less: 1 hour). Throws
  // ErrInvalidRole (an empty role, or one the tenant does not define),
  // ErrPairingTTLTooLong past 7 days, or a storage error.
  std::string CreateSeatPairing(const std::string& tenant_id, const std::string& bound_email, const Role& role,
                                std::int64_t lifetime, std::int64_t now);
  // CreateSeatPairing, then records `creator_id` as the code's creator; when
  // that fails the code is deleted and the failure thrown.
  std::string CreateSeatPairingBy(const std::string& tenant_id, const std::string& creator_id,
                                  const std::string& bound_email, const Role& role, std::int64_t lifetime,
                                  std::int64_t now);
  // Consumes the code once and answers the pairing and a receipt. Throws
  // ErrNotFound, ErrPairingConsumed, ErrPairingExpired (at the expiry second
  // too), and for a seat code ErrCreatorCannotGrant,
  // ErrSeatCredentialsRequired, ErrSeatBoundToAnotherEmail,
  // ErrInvalidCredentials, ErrInvalidRole; or a storage error. Nothing
  // changes on any failure.
  std::pair<control::Pairing, std::string> RedeemPairing(const std::string& code, const SeatCredentials& seat,
                                                         std::int64_t now);
  // RedeemPairing, the display name (when given; the caller has checked
  // it) and the paired account's API key, all in one transaction: a key
  // that cannot be minted (QuotaError "max_api_keys") leaves the code live
  // and creates nothing, so the code can be presented again.
  PairingRedemption RedeemPairingWithKey(const std::string& code, const SeatCredentials& seat,
                                         const std::optional<std::string>& display_name, std::int64_t now);
  // Consumes a receipt once. Throws ErrNotFound, ErrPairingConsumed,
  // ErrPairingExpired, or a storage error. The answer's ExpiresAt is the
  // receipt's expiry.
  control::Pairing RedeemReceipt(const std::string& receipt, std::int64_t now);
  // Whether the stored code has no account. Throws ErrNotFound or a storage
  // error.
  bool PairingIsSeat(const std::string& code);
  // The key's origin ("pairing" or ""); nullopt when the key is missing or
  // cannot be read (logged).
  std::optional<std::string> APIKeyOrigin(const std::string& key_id);
  // Writes both columns of the tenant row; a missing tenant is no error.
  void SetHostedCounterpart(const std::string& tenant_id, const std::string& hosted_tenant_id,
                            const std::string& box_url);
  // The counterpart when both columns are non-empty; nullopt otherwise, a
  // failed read included (logged).
  std::optional<control::HostedCounterpart> HostedCounterpart(const std::string& tenant_id);
  // Forgets relayed events taken before `cutoff`, and device pushes last
  // tried before it; answers how many events.
  std::int64_t PruneRelaySeen(std::int64_t cutoff);

  // --- Invites (invites.h) ----------------------------------------------------
  // Tokens are 48 lowercase hex characters, stored only as SHA-256 digests
  // and handed out once. Creation locks the tenant row; redemption the
  // tenant row, then the invite row.

  // An invite to `email` with `role`, made by `creator_id` holding
  // `creator_role`; answers the token. Throws "control: invalid role
  // \"x\": ..." (ErrInvalidRole), ErrRoleAboveGranter, ErrEmptyEmail,
  // ErrSelfHostedMembership, QuotaError "max_pending_invites" at 100 live
  // invites, or a storage error (nothing is written).
  std::string CreateInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                           const Role& creator_role, const std::string& creator_id, std::int64_t now);
  // As CreateInvite; a given grant list (sorted and stored with the invite)
  // will limit the new member to those projects. Throws as CreateInvite,
  // and, for a given list, ErrOwnerLimited for an owner invite,
  // ErrInvalidGrant (an empty list included), or
  // ErrInvalidRole / ErrRoleAboveGranter for a grant's role. Whether the
  // projects exist is the caller's check: the tenant store knows them.
  std::string CreateLimitedInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                                  const Role& creator_role, const std::string& creator_id,
                                  const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now);
  // The tenant's live invites, newest first. Throws read errors.
  std::vector<PendingInvite> ListPendingInvites(const std::string& tenant_id, std::int64_t now);
  // Role and creator of an invite of the tenant that is neither redeemed
  // nor revoked (expired ones count). Throws ErrNotFound.
  InviteStanding PendingInviteRole(const std::string& token_digest, const std::string& tenant_id);
  // Revokes an invite of the tenant that is neither redeemed nor revoked
  // (expired ones too); answers its address. Throws ErrNotFound.
  std::string RevokeInvite(const std::string& token_digest, const std::string& tenant_id, std::int64_t now);
  // Redeems the invite for the signed-in account: it becomes a member with
  // the invite's role (and a new member the invite's project list). Throws,
  // the first that applies: ErrNotFound, ErrInviteAlreadyRedeemed,
  // ErrInviteRevoked, ErrInviteExpired (at the expiry second),
  // ErrInviteEmailMismatch, ErrInvalidRole, ErrCreatorCannotGrant,
  // ErrInviteWouldDemote, ErrLastOwner, ErrOwnerLimited, or a storage
  // error; nothing changes on any failure.
  control::Invite RedeemInvite(const std::string& token, const std::string& account_id,
                               const std::string& account_email, std::int64_t now);

  // --- Project grants and project access (project_access.h) ----------------

  // The member's access; the empty access for a non-member. Throws read
  // errors.
  control::ProjectAccess ProjectAccess(const std::string& account_id, const std::string& tenant_id);
  // The access of every limited member of the tenant, by account ID.
  std::map<std::string, control::ProjectAccess> TenantProjectAccess(const std::string& tenant_id);
  // Limits the member to exactly `grants`, or lifts the limit (nullopt).
  // When the access changes, the invites and seat codes the member created
  // are revoked. Throws ErrInvalidGrant (an empty list included),
  // ErrNotFound for a non-member, ErrOwnerLimited, ErrInvalidRole, or a
  // storage error (nothing changed). Whether the projects exist is the
  // caller's check.
  void SetProjectGrants(const std::string& account_id, const std::string& tenant_id,
                        const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now);
  // Moves every grant, fleet reservation and invite list entry of project
  // `from` to `to`, in one transaction; calling it again with the names
  // swapped undoes it. Throws a storage or invite-list decoding error
  // ("invite projects: ...") with nothing changed.
  void RenameProjectGrants(const std::string& tenant_id, const std::string& from, const std::string& to);
  // Drops every grant and invite list entry of the project, in one
  // transaction; members stay limited. Throws as RenameProjectGrants.
  void DeleteProjectGrants(const std::string& tenant_id, const std::string& project);
  // The project list of every invite of the tenant that carries one
  // (whatever its state), by token digest. Throws read and decoding errors.
  std::map<std::string, std::vector<ProjectGrant>> InviteProjects(const std::string& tenant_id);
  // Limited members of the tenant without a grant on the project.
  std::set<std::string> LimitedAccountsWithout(const std::string& tenant_id, const std::string& project);
  // The members who may be told about the project's alerts, in
  // TenantMembers order: not limited away from it, and holding
  // "alerts:read" with the role that counts there.
  std::vector<std::string> ProjectAudience(const std::string& tenant_id, const std::string& project);
  // The push devices of the project's audience.
  std::vector<PushDevice> ProjectDeviceTokens(const std::string& tenant_id, const std::string& project);

  // --- Push device registry (push_devices.h) ---------------------------------
  // Storage errors are thrown unchanged; writes roll back on any failure.

  // Adds or refreshes (platform, last seen, critical flag; never created_at)
  // the account's row of `token`. A token held by another account moves to
  // this one, registered anew (a phone is signed in to one account at a
  // time). Throws ErrDeviceLimit for a token new to an account holding
  // kMaxDevicesPerAccount, or a storage error (an unknown account fails on
  // its reference).
  void RegisterDevice(const std::string& account_id, const std::string& token, const std::string& platform,
                      bool critical_alerts, std::int64_t now);
  // Deletes the account's row of `token`; ErrNotFound when there was none.
  void UnregisterDevice(const std::string& account_id, const std::string& token);
  // The account's devices, oldest registration first.
  std::vector<Device> DevicesForAccount(const std::string& account_id);
  // Every token held by a member of the tenant, with its holder's platform
  // and critical flag, in no promised order.
  std::vector<PushDevice> TenantDeviceTokens(const std::string& tenant_id);
  // The tenant's tokens held by those of the listed accounts that are its
  // members; an empty list answers none without a query.
  std::vector<PushDevice> PageAccountDeviceTokens(const std::string& tenant_id,
                                                  const std::vector<std::string>& account_ids);
  // Deletes each token, whoever holds it, in one transaction.
  void RemoveDeadDevices(const std::vector<std::string>& tokens);
  // Tokens held by the tenant's members.
  std::int64_t TenantDeviceCount(const std::string& tenant_id);
  // Every member of the tenant with its own number of rows (0 without).
  std::map<std::string, std::int64_t> TenantMemberDeviceCounts(const std::string& tenant_id);
  // Every member of the tenant: whether one of its tokens takes critical alerts.
  std::map<std::string, bool> TenantMemberCriticalAlerts(const std::string& tenant_id);

  // --- Hosted side of the relay (relay_records.h) ----------------------------
  // None of these is cancelled with a request. The readers answering
  // nullopt log a failed read and answer it as absent.

  // Seals relay secrets written from now on under `key` and opens sealed
  // ones read; an empty key seals nothing (and sealed secrets then read as
  // absent). Secrets stored unsealed read as they are either way. Called at
  // start-up by InstallSecretKey (secret_key.h), before requests are served.
  void SetSecretKey(std::string_view key);
  // Whether any relay secret (live or revoked) is stored sealed. Throws a
  // storage error.
  bool HasSealedRelaySecrets();
  // Whether any server secret (the status page pass key) is stored sealed.
  // Throws a storage error.
  bool HasSealedServerSecrets();
  // A new live key; the tenant's other keys stay live. Throws a storage error.
  RelayKey MintRelayKey(const std::string& tenant_id, std::int64_t now);
  // Revokes every live key of the tenant and mints one, under the tenant's
  // row lock. Throws a storage error (an unknown tenant fails on its reference).
  RelayKey RotateRelayKey(const std::string& tenant_id, std::int64_t now);
  // The ID of the tenant's newest live key.
  std::optional<std::string> LiveRelayKey(const std::string& tenant_id);
  // The live key with that ID (RevokedAt unset).
  std::optional<RelayKey> RelayKeyByID(const std::string& key_id);
  // Pairs (or re-pairs) the box account with the hosted account and stamps
  // the tenant's first pairing time. Throws ErrBoxAccountClaimed when the box
  // account was ever paired to another account, or a storage error.
  void CreateBoxPairing(const std::string& tenant_id, const std::string& account_id,
                        const std::string& box_account_id, std::int64_t now);
  // Whether the tenant ever had a box pairing; false for an unknown tenant.
  bool TenantEverPaired(const std::string& tenant_id);
  // Revokes the account's live pairings in the tenant; ErrNotFound when none was live.
  void RevokeBoxPairing(const std::string& tenant_id, const std::string& account_id, std::int64_t now);
  // Every pairing of the tenant, live and revoked, oldest first.
  std::vector<BoxPairing> BoxPairings(const std::string& tenant_id);
  // Live pairings: box account ID to hosted account ID.
  std::map<std::string, std::string> PairedAccounts(const std::string& tenant_id);
  // Whether the relayed event was taken before (ClaimRelayDelivery).
  bool RelayDeliveryTaken(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                          std::int64_t at);
  // Takes the relayed event once: true for the first caller, false after.
  bool ClaimRelayDelivery(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                          std::int64_t at, std::int64_t now);
  // The devices pushed for the relayed event while it was not yet taken,
  // with their tries, in token order.
  std::vector<RelayDevicePush> RelayEventPushes(const std::string& tenant_id, const std::string& alert_id,
                                                const std::string& event, std::int64_t at);
  // Writes each device's standing in the relayed event after a try, in one
  // transaction (all or nothing).
  void RecordRelayPushes(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                         std::int64_t at, const std::vector<RelayDevicePush>& devices, std::int64_t now);
  // Gives a taken event back so that a later arrival takes it.
  void ReleaseRelayDelivery(const std::string& tenant_id, const std::string& alert_id, const std::string& event,
                            std::int64_t at);
  // Record a relayed delivery or a heartbeat; an empty version keeps the stored one.
  void StampBoxRelay(const std::string& tenant_id, const std::string& version, std::int64_t now);
  void StampBoxHeartbeat(const std::string& tenant_id, const std::string& version, std::int64_t now);
  std::optional<BoxActivityRecord> BoxActivity(const std::string& tenant_id);

  // --- Sign-up and e-mail verification (account_lifecycle.h) ---------------
  // Used when addresses must be verified; tokens live 24 hours.

  // Parks a sign-up. For an address an account holds, answers that account
  // and no token, writing nothing. Throws ErrEmptyEmail, the bcrypt errors,
  // or a storage error.
  SignupRequest RequestSignup(const std::string& email, const std::string& password, std::int64_t now);
  // Completes a sign-up: the account exists, verified, from now. Throws
  // ErrInvalidSignupToken (bad, used, expired or foreign token, or a wrong
  // password), ErrEmailTaken, or a storage error (nothing changed).
  control::Account VerifySignup(const std::string& token, const std::string& password, std::int64_t now);
  // The login check: the account, or ErrEmailUnverified for the right
  // password of an address with only a pending sign-up, else
  // ErrInvalidCredentials. Always one bcrypt comparison.
  control::Account AuthenticateLogin(const std::string& email, const std::string& password, std::int64_t now);
  // Parks a change of address after checking the password. An address some
  // account holds gets no token and no error. Throws ErrInvalidCredentials,
  // ErrEmptyEmail, or a storage error.
  EmailChangeRequest RequestEmailChange(const std::string& account_id, const std::string& password,
                                        const std::string& new_email, std::int64_t now);
  // RequestEmailChange, or for the account's own unverified address a fresh
  // token to verify it.
  EmailChangeRequest RequestEmailReverify(const std::string& account_id, const std::string& password,
                                          const std::string& new_email, std::int64_t now);
  // Completes the account's own pending change: the new address, verified;
  // the account's other changes and reset tokens go. Throws
  // ErrInvalidEmailChangeToken, ErrEmailTaken, ErrNotFound (account gone
  // after the commit), or a storage error.
  control::Account VerifyEmailChange(const std::string& account_id, const std::string& token, std::int64_t now);
  // True when the account's current address is verified and is `email`
  // (normalised). Never throws.
  bool EmailVerifiedFor(const std::string& account_id, const std::string& email);
  // Deletes expired pending sign-ups and changes; answers how many. Throws
  // the first failure.
  std::int64_t PruneEmailVerifications(std::int64_t now);

  // --- Password recovery (account_lifecycle.h) ------------------------------

  // A reset token (1 hour) for a known address; keeps at most three live
  // tokens per account. An unknown address answers empty and writes
  // nothing. Throws storage errors.
  PasswordResetRequest RequestPasswordReset(const std::string& email, std::int64_t now);
  // Sets the new password with a live token, and ends everything a taker of
  // the account could hold: sessions, API keys (pairing keys too), push
  // devices, the invites, OAuth grants and seat codes it created, the other
  // reset tokens. Throws ErrInvalidResetToken, the bcrypt errors (the token
  // stays usable), or a storage error (nothing changed).
  void ResetPassword(const std::string& token, const std::string& new_password, std::int64_t now);

  // --- Account deletion (account_lifecycle.h) -------------------------------

  // Dry run: what a deletion would erase and keep, from the memberships as
  // they are; writes nothing. Throws ErrLastOwner or read errors.
  AccountDeletion PlanAccountDeletion(const std::string& account_id);
  // Deletes the account in one transaction that locks its tenants' rows in
  // ascending ID order: tenants it alone belongs to are erased (their
  // stores are the caller's to drop, see DeleteAccountAndDropStores), its
  // other memberships removed, its credentials and registrations deleted,
  // its invites revoked. Retries while the account joins tenants meanwhile.
  // Throws ErrLastOwner, DeleteAccountNotConvergedError after 3 attempts,
  // or a storage error; nothing changes on any failure.
  AccountDeletion DeleteAccount(const std::string& account_id, std::int64_t now);
  // Runs `fn` with the attempt number (0, 1, 2) in every deletion attempt
  // between reading the lock set and beginning the transaction, so tests can
  // make the account join a tenant there. Set before the handle is shared.
  void SetDeleteAccountHookForTest(std::function<void(int attempt)> fn) { delete_account_hook_ = std::move(fn); }

 private:
  Control(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<dialect::Database> db);

  void convergeAfterMigrations();
  // Deletes every control-plane row of the tenant, then the tenant row.
  static void eraseTenant(dialect::Tx& tx, const std::string& tenant_id);
  void setSwitch(const std::string& tenant_id, const char* column, bool enabled);
  bool readSwitch(const std::string& tenant_id, const char* column);
  void ensureColumn(std::string_view table, std::string_view column, std::string_view alter);

  // Identity helpers shared by memberships, invites and account deletion.
  // AddMembership's transaction; with `must_exist`, ChangeMemberRole's.
  void setMembership(const std::string& account_id, const std::string& tenant_id, const Role& role,
                     std::int64_t now, bool must_exist);
  void upsertMembership(dialect::Tx& tx, const std::string& account_id, const std::string& tenant_id,
                        const Role& role, std::int64_t now);
  // Throws ErrLastOwner unless the tenant has another owner; then flags the
  // tenant's live relay keys.
  void guardAndFlagOwnerRoleEnd(dialect::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                const std::string& action, std::int64_t now);
  // One audit row per live relay key of a self-hosted tenant.
  static void flagLiveRelayKeysOnCustodyEnd(dialect::Executor& ex, const std::string& tenant_id,
                                            const std::string& account_id, const std::string& action,
                                            std::int64_t now);
  static MembershipRemoval cascadeMembershipRemoval(dialect::Tx& tx, const std::string& tenant_id,
                                                    const std::string& account_id, std::int64_t now);
  // The shared body of CreateInvite and CreateLimitedInvite.
  std::string createInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                           const Role& creator_role, const std::string& creator_id,
                           const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now);
  // OAuth internals (oauth_*.cpp). Each throws as its public caller says.
  void revokeGrantByID(const std::string& grant_id, std::int64_t now);
  OAuthTokenPair answerRotated(const std::string& key, const std::string& token, const RefreshRow& row,
                               std::int64_t now);
  // Spends the code and creates its grant and first tokens in one
  // transaction; nullopt when another redemption spent it first.
  std::optional<OAuthTokenPair> redeemCode(const std::string& digest, std::int64_t now, const CodeRow& code);
  [[noreturn]] void answerReusedCode(std::int64_t now, const CodeRow& code);

  // One deletion attempt in one transaction.
  AccountDeletion deleteAccountAttempt(const std::string& account_id, int attempt, std::int64_t now);

  // The first column of every row, as text.
  std::vector<std::string> handles(const std::string& query, const std::vector<dialect::Value>& args);

  // A secret (a relay key's, a sealed server secret) as stored: sealed when
  // a key is set, else as given.
  std::string sealAtRest(std::string_view secret) const;
  // A stored secret in plain; a value without the sealed prefix is taken as
  // plain. Throws the opening error of a sealed value (credential::errNoKeyToOpen
  // without a key).
  std::string openAtRest(std::string_view stored) const;
  // serverSecret and sealedServerSecret.
  std::string mintSecret(const std::string& name, std::int64_t now, bool sealed);

  std::shared_ptr<const dialect::Dialect> dialect_;
  std::unique_ptr<dialect::Database> db_;
  // The relay secrets' sealer; null without a secret key. Swapped whole.
  std::atomic<std::shared_ptr<const credential::SecretSealer>> sealer_;
  // Suspended accounts, read on every authenticated request.
  SuspendedSet suspended_;
  // Tenants' homes, read on every ingest, heartbeat and agent request.
  TenantHomes homes_;
  // Tests only; empty otherwise. Set before the handle is shared.
  std::function<void(int attempt)> delete_account_hook_;
};

// True when `err` is SQLite's unique-constraint failure. It does not know
// PostgreSQL's conflicts: callers that must detect a duplicate on both
// engines also ask the dialect's IsUniqueViolation.
bool isUniqueConstraint(const base::Error* err);

// `email` without surrounding Unicode white space, with every letter in
// lower case (Unicode's simple lowercase mapping, any script): the form
// every address is stored and compared in. Bytes that are not UTF-8 are
// kept as they are.
std::string normalizeEmail(std::string_view email);

}  // namespace vn::control
