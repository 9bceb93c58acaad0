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
// suspended set, is an immutable snapshot swapped on change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/identity.h"
#include "control/plans.h"
#include "control/quota_error.h"
#include "control/suspended_set.h"
#include "dialect/value.h"

namespace vn::dialect {
class Database;
class Dialect;
class Executor;
class Tx;
}  // namespace vn::dialect

namespace vn::control {

// "control: not a PostgreSQL control plane": ServerConnectionLimits on an
// engine other than PostgreSQL.
extern const base::Error ErrNotPostgres;

// The PostgreSQL server's connection settings.
struct ConnectionLimits {
  std::int64_t MaxConnections = 0;     // max_connections
  std::int64_t SuperuserReserved = 0;  // superuser_reserved_connections
  bool operator==(const ConnectionLimits&) const = default;
};

// One audit log entry as members read it.
struct AuditEntry {
  std::string id;
  std::string actor;   // an account ID, or a word such as "operator"
  std::string action;  // dotted, e.g. "invite.create"
  std::string detail;  // empty when there is nothing to add
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const AuditEntry&) const = default;
};

// A departed member whose objects in the tenant store still wait to be
// handed over.
struct OwedDeparture {
  std::string tenant_id;
  std::string account_id;
  std::int64_t owed_since = 0;  // Unix seconds of the first failed clean-up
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
struct tenantCap {
  std::string limit;  // the QuotaError limit name, e.g. "max_pending_invites"
  std::int64_t max = 0;
  std::string noun;   // plural, for the refusal sentence
  std::string count;  // SQL answering one integer
  std::vector<dialect::Value> args;
};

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

  // The tenant, or nullopt when it is missing or cannot be read.
  std::optional<control::Tenant> Tenant(const std::string& tenant_id);

  // True when the tenant exists and its data lives on its own box.
  bool TenantSelfHosted(const std::string& tenant_id);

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

  // Throws "control: unknown plan \"x\"" for a name outside the plan table.
  void SetTenantPlan(const std::string& tenant_id, const std::string& plan);

  // How many tenants the account owns.
  std::int64_t OwnedTenants(const std::string& account_id);

  // Inserts under a per-tenant cap: locks the tenant row, counts, runs
  // `check` (may be empty) and the insert, commits. Throws QuotaError at the
  // cap, else the first failure (nothing is written).
  void insertUnderTenantCap(const std::string& tenant_id, const std::function<void(dialect::Tx&)>& check,
                            const std::string& insert, const std::vector<dialect::Value>& args, const tenantCap& cap);

  // Assistant switches; ErrNotFound for a missing tenant.
  void SetAIActions(const std::string& tenant_id, bool enabled);
  void SetAIIncidentWrites(const std::string& tenant_id, bool enabled);
  bool AIActions(const std::string& tenant_id);
  bool AIIncidentWrites(const std::string& tenant_id);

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

  // The account whose address and password match. Costs one bcrypt
  // comparison whether or not the address exists; every failure, storage
  // included, is nullopt. Checks neither suspension nor verification.
  std::optional<control::Account> Authenticate(const std::string& email, const std::string& password);

  // The account, or nullopt when it is missing or cannot be read.
  std::optional<control::Account> Account(const std::string& account_id);
  // Normalises `email`, then accountByEmail.
  std::optional<control::Account> AccountByEmail(const std::string& email);
  // Exact match on the stored (normalised) address.
  std::optional<control::Account> accountByEmail(const std::string& normalized_email);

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
  // The account of a live bearer session; nullopt for anything else
  // (web sessions and storage failures included).
  std::optional<control::Account> SessionAccount(const std::string& token, std::int64_t now);
  // Bearer logout: deletes the token's session of any kind. Throws storage
  // errors unwrapped.
  void DeleteSession(const std::string& token);

  // A web session. Throws "create web session: ..." around the insert's
  // error.
  std::string CreateWebSession(const std::string& account_id, bool persistent, std::int64_t now);
  // A live web session; nullopt for anything else. Never writes.
  std::optional<control::WebSession> WebSession(const std::string& token, std::int64_t now);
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
  // The named secret as stored. Throws dialect::ErrNoRows when absent,
  // MalformedSecretError when not 32 bytes of hex.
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
  // else (storage failures included). One query.
  std::optional<control::APIKeyIdentity> APIKeyIdentity(const std::string& token);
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
  // Removes the member: revokes its keys in the tenant, its invites, box
  // pairings and OAuth grants there, expires its pairing and seat codes, in
  // one transaction. Sessions stay. Throws ErrNotFound for a non-member,
  // ErrLastOwner for the only owner, or a storage error (nothing changed).
  MembershipRemoval RemoveMembership(const std::string& account_id, const std::string& tenant_id,
                                     std::int64_t now);
  // Fills AccountID, TenantID, Role, CreatedAt; nullopt for a non-member or
  // a failed read.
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
  // True when the account is suspended, from an in-memory set that is
  // loaded on first use and updated by every suspension and reinstatement
  // made through this handle, so the next request sees it. Throws the first
  // load's error (the next call loads again).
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

 private:
  Control(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<dialect::Database> db);

  void convergeAfterMigrations();
  // Deletes every control-plane row of the tenant, then the tenant row.
  static void eraseTenant(dialect::Tx& tx, const std::string& tenant_id);
  void setSwitch(const std::string& tenant_id, const char* column, bool enabled);
  bool readSwitch(const std::string& tenant_id, const char* column);
  void ensureColumn(std::string_view table, std::string_view column, std::string_view alter);

  // Identity helpers shared by memberships, invites and account deletion.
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
  // The first column of every row, as text.
  std::vector<std::string> handles(const std::string& query, const std::vector<dialect::Value>& args);

  std::shared_ptr<const dialect::Dialect> dialect_;
  std::unique_ptr<dialect::Database> db_;
  // Suspended accounts, read on every authenticated request.
  SuspendedSet suspended_;
};

// Lowercase hex SHA-256 of `token`: the only form in which credentials are
// stored and looked up.
std::string hashToken(std::string_view token);

// `n` random bytes as 2n lowercase hex characters.
std::string randomHex(std::size_t n);

// True when `err` is SQLite's unique-constraint failure. It does not know
// PostgreSQL's conflicts: callers that must detect a duplicate on both
// engines also ask the dialect's IsUniqueViolation.
bool isUniqueConstraint(const base::Error* err);

// `email` without surrounding white space, in lower case: the form every
// address is stored and compared in.
std::string normalizeEmail(std::string_view email);

}  // namespace vn::control
