/*
 * Adds, changes, removes and reads account memberships of tenants in the control database. Each
 * write runs in one transaction that first locks the tenant's row, so concurrent changes to one
 * tenant are ordered. setMembership checks the role against the tenant, upserts the row and, when
 * the role really changes, revokes what the member minted under the old role. Moving away from
 * owner, by demotion or by removal, passes through guardAndFlagOwnerRoleEnd, which refuses to drop
 * the last owner and writes audit rows for a self-hosted tenant's live relay keys. Removal also
 * revokes the member's API keys and cascades to invites, pairings, seats and OAuth grants.
 */
#include <optional>

#include "base/log.h"
#include "base/format.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/oauth_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

// The owner role's text, bound as a parameter of the owner count.
constexpr char kOwner[] = "owner";

// Locks the tenant's row so that role changes, removals and capped inserts
// of one tenant are ordered. A missing tenant is left to the statements
// that follow (a foreign key, or no row to change).
void lockTenant(const dialect::Dialect& dialect, dialect::Tx& tx, const std::string& tenant_id) {
  try {
    dialect.LockRow(tx, "tenants", "id", tenant_id);
  } catch (const base::Error& e) {
    // Only a missing row is swallowed; any other failure propagates, and the transaction is never
    // committed.
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
}

// Reads through the executor it is given, so inside a transaction it sees that transaction's own
// earlier writes; no row gives nullopt.
std::optional<Role> currentRole(dialect::Executor& ex, const std::string& account_id, const std::string& tenant_id) {
  std::optional<dialect::Row> r =
      ex.QueryOne("SELECT role FROM memberships WHERE account_id = ? AND tenant_id = ?", {account_id, tenant_id});
  if (!r) return std::nullopt;
  return Role(r->Text(0));
}

}  // namespace

// Sentinels that callers match by identity, since setMembership wraps ErrInvalidRole in a longer
// message.
const base::Error ErrLastOwner = base::Error::Sentinel("control: cannot remove the last owner of a tenant");
const base::Error ErrInvalidRole = base::Error::Sentinel("control: unknown role");

void Control::AddMembership(const std::string& account_id, const std::string& tenant_id, const Role& role,
                            std::int64_t now) {
  // Inserts the membership, or changes the role of an existing one.
  setMembership(account_id, tenant_id, role, now, /*must_exist=*/false);
}

void Control::ChangeMemberRole(const std::string& account_id, const std::string& tenant_id, const Role& role,
                               std::int64_t now) {
  // Unlike AddMembership, throws ErrNotFound rather than creating a missing membership.
  setMembership(account_id, tenant_id, role, now, /*must_exist=*/true);
}

void Control::setMembership(const std::string& account_id, const std::string& tenant_id, const Role& role,
                            std::int64_t now, bool must_exist) {
  // Refused before any transaction begins, giving a message such as: control: invalid role "":
  // control: unknown role.
  if (role.empty()) throw base::Wrapf(ErrInvalidRole, "control: invalid role {}", base::Quote(role.str()));
  dialect::Tx tx = db_->Begin();
  // Locking before any read means that when two owners demote each other at once, the second waits
  // and then counts one owner left.
  lockTenant(*dialect_, tx, tenant_id);
  requireRoles(tx, tenant_id, {role});
  // Read before the upsert so that a real change can be told apart from setting the same role
  // again.
  std::optional<Role> before = currentRole(tx, account_id, tenant_id);
  // Thrown before any write; the uncommitted transaction leaves nothing behind.
  if (must_exist && !before) throw ErrNotFound;
  upsertMembership(tx, account_id, tenant_id, role, now);
  // A role change, up or down, cancels what the member handed out under the
  // old role.
  if (before && *before != role) revokeMintedBy(tx, tenant_id, account_id, now);
  // Nothing is committed if any step above threw.
  tx.Commit();
}

void Control::upsertMembership(dialect::Tx& tx, const std::string& account_id, const std::string& tenant_id,
                               const Role& role, std::int64_t now) {
  // Only a move from owner to another role runs the guard; owner to owner, or any other change,
  // skips it.
  if (role != kRoleOwner) {
    std::optional<Role> current = currentRole(tx, account_id, tenant_id);
    if (current && *current == kRoleOwner) {
      guardAndFlagOwnerRoleEnd(tx, tenant_id, account_id, "member.demote.relay-key-live", now);
    }
  }
  // On conflict only the role is updated, so created_at keeps the first insert's time.
  tx.Exec(
      "INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id, tenant_id) DO UPDATE SET role = excluded.role",
      {account_id, tenant_id, role.str(), now});
}

void Control::guardAndFlagOwnerRoleEnd(dialect::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                       const std::string& action, std::int64_t now) {
  // The count includes the member being demoted or removed, so a result of 1 means that member is
  // the last owner; it is read under the tenant lock.
  std::int64_t owners =
      tx.QueryRow("SELECT COUNT(*) FROM memberships WHERE tenant_id = ? AND role = ?", {tenant_id, kOwner}).Int(0);
  // The guard throws before any audit row is written, and the whole transaction is abandoned.
  if (owners <= 1) throw ErrLastOwner;
  flagLiveRelayKeysOnCustodyEnd(tx, tenant_id, account_id, action, now);
}

// Only unrevoked keys of a tenant with a non-empty data_plane_url get a row, and the detail is the
// full key ID. With a 32-character prefix, rk_aaaaaaaaaaaaaaaa gets an ID of 32 + 16 = 48
// characters. No live key means no row.
void Control::flagLiveRelayKeysOnCustodyEnd(dialect::Executor& ex, const std::string& tenant_id,
                                            const std::string& account_id, const std::string& action,
                                            std::int64_t now) {
  // One row per live key of a self-hosted tenant. Relay key IDs start with
  // "rk_", so the fresh prefix plus the rest of the key ID keeps the rows of
  // one call apart.
  ex.Exec(
      "INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) "
      "SELECT CAST(? AS TEXT) || substr(rk.id, 4), rk.tenant_id, CAST(? AS TEXT), CAST(? AS TEXT), rk.id, "
      "CAST(? AS BIGINT) FROM relay_keys rk JOIN tenants t ON t.id = rk.tenant_id "
      "WHERE rk.tenant_id = ? AND rk.revoked_at IS NULL AND t.data_plane_url IS NOT NULL AND t.data_plane_url <> ''",
      {credential::randomHex(16), account_id, action, now, tenant_id});
}

// Locks, reads the role (missing gives ErrNotFound), guards an owner, revokes the member's API
// keys in this tenant, deletes the row and cascades, all in one transaction; it returns the
// cascade's counts.
MembershipRemoval Control::RemoveMembership(const std::string& account_id, const std::string& tenant_id,
                                            std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  lockTenant(*dialect_, tx, tenant_id);
  std::optional<Role> role = currentRole(tx, account_id, tenant_id);
  if (!role) throw ErrNotFound;
  if (*role == kRoleOwner) guardAndFlagOwnerRoleEnd(tx, tenant_id, account_id, "member.remove.relay-key-live", now);
  // Keys minted by pairing go too: they act for the member in this tenant.
  tx.Exec("UPDATE api_keys SET revoked_at = ? WHERE account_id = ? AND tenant_id = ? AND revoked_at IS NULL",
          {now, account_id, tenant_id});
  tx.Exec("DELETE FROM memberships WHERE account_id = ? AND tenant_id = ?", {account_id, tenant_id});
  // The cascade shares the transaction, so a failure in it keeps the membership and its keys as
  // they were.
  MembershipRemoval removal = cascadeMembershipRemoval(tx, tenant_id, account_id, now);
  tx.Commit();
  return removal;
}

MembershipRemoval Control::cascadeMembershipRemoval(dialect::Tx& tx, const std::string& tenant_id,
                                                    const std::string& account_id, std::int64_t now) {
  // Sessions stay: they belong to the account, not to the tenant.
  MembershipRemoval r;
  // Each helper returns how many rows it ended; OAuth grant revocations are not counted.
  r.RevokedInvites = revokeInvitesCreatedBy(tx, tenant_id, account_id, now);
  r.RevokedPairings = revokeBoxPairings(tx, tenant_id, account_id, now);
  r.ExpiredPairingCodes = expirePairingCodes(tx, tenant_id, account_id, now);
  // Seat codes are added to the pairing-code count: one own pairing code plus one seat gives 2.
  r.ExpiredPairingCodes += expireSeatsCreatedBy(tx, tenant_id, account_id, now);
  revokeMemberOAuthGrants(tx, tenant_id, account_id, now);
  return r;
}

// Returns nullopt only when no row matches; a failed query throws. Email, display name and tenant
// fields are left empty.
std::optional<control::Membership> Control::Membership(const std::string& account_id, const std::string& tenant_id) {
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT account_id, tenant_id, role, created_at FROM memberships WHERE account_id = ? AND tenant_id = ?",
      {account_id, tenant_id});
  if (!r) return std::nullopt;
  control::Membership m;
  m.AccountID = r->Text(0);
  m.TenantID = r->Text(1);
  m.Role = Role(r->Text(2));
  m.CreatedAt = r->Int(3);
  return m;
}

std::vector<control::Membership> Control::Memberships(const std::string& account_id) {
  std::vector<control::Membership> out;
  // Ties on created_at are broken by tenant ID, so the order is stable. A null data_plane_url
  // becomes an empty string.
  for (const dialect::Row& r : db_->Query(
           "SELECT m.account_id, m.tenant_id, t.name, t.data_plane_url, m.role, m.created_at "
           "FROM memberships m JOIN tenants t ON t.id = m.tenant_id WHERE m.account_id = ? "
           "ORDER BY m.created_at, m.tenant_id",
           {account_id})) {
    control::Membership m;
    m.AccountID = r.Text(0);
    m.TenantID = r.Text(1);
    m.TenantName = r.Text(2);
    m.TenantDataPlaneURL = r.OptText(3).value_or("");
    m.Role = Role(r.Text(4));
    m.CreatedAt = r.Int(5);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<control::Membership> Control::TenantMembers(const std::string& tenant_id) {
  std::vector<control::Membership> out;
  // Joined with accounts to fill email and display name; the tenant name and URL stay empty. Ties
  // on created_at are broken by account ID.
  for (const dialect::Row& r : db_->Query(
           "SELECT m.account_id, a.email, a.display_name, m.tenant_id, m.role, m.created_at "
           "FROM memberships m JOIN accounts a ON a.id = m.account_id WHERE m.tenant_id = ? "
           "ORDER BY m.created_at, m.account_id",
           {tenant_id})) {
    control::Membership m;
    m.AccountID = r.Text(0);
    m.AccountEmail = r.Text(1);
    m.AccountDisplayName = r.Text(2);
    m.TenantID = r.Text(3);
    m.Role = Role(r.Text(4));
    m.CreatedAt = r.Int(5);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vn::control
