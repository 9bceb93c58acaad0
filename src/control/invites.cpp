/*
 * Creates, lists, revokes and redeems tenant invites, which are stored by the hash of their token.
 * Creation checks the role and any project grants against the tenant's roles and the creator's
 * role. It then inserts under the tenant's pending-invite cap and repeats that role check inside
 * the locked insert. Redemption locks the tenant row and then the invite row, and re-reads the
 * invite. It then checks the invite's state, expiry, address, its creator's standing and that no
 * existing role would be narrowed. Finally it marks the invite redeemed and writes the membership
 * and project grants in one transaction.
 */
#include "base/log.h"
#include "control/invites.h"

#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/teams_internal.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"

namespace vn::control {
namespace {

// The invite row a redemption works on.
struct StoredInvite {
  Invite invite;
  // The digest as read from the row, which readInvite has already compared with the one looked up.
  std::string digest;
  // True when redeemed_at is non-NULL; revoked follows revoked_at the same way.
  bool redeemed = false;
  bool revoked = false;
};

// Answers nullopt on no row, on a read error (logged, not thrown) or on a stored digest that
// differs from the one asked for.
std::optional<StoredInvite> readInvite(dialect::Executor& ex, const std::string& digest) {
  std::optional<dialect::Row> r;
  try {
    r = ex.QueryOne(
        "SELECT tenant_id, email, role, expires_at, redeemed_at, revoked_at, token_sha256 FROM invites "
        "WHERE token_sha256 = ?",
        {digest});
  } catch (const base::Error& e) {
    // An unreadable invite is no invite: the token's owner cannot be probed.
    base::Log("read invite: {}", e.what());
    return std::nullopt;
  }
  if (!r || !base::ConstantTimeEqual(digest, r->Text(6))) return std::nullopt;
  // Columns 4 and 5 become flags: any non-NULL timestamp counts as redeemed or revoked.
  return StoredInvite{{r->Text(0), r->Text(1), Role(r->Text(2)), r->Int(3)}, r->Text(6), !r->IsNull(4), !r->IsNull(5)};
}

}  // namespace

// Sentinels matched with Error::Is; callers and tests compare their texts verbatim, so a wording
// change is visible outside.
const base::Error ErrRoleAboveGranter = base::Error::Sentinel("control: role is above the granter's own role");
const base::Error ErrSelfHostedMembership =
    base::Error::Sentinel("control: membership is managed on the tenant's own data plane");
const base::Error ErrInviteAlreadyRedeemed = base::Error::Sentinel("control: invite already redeemed");
const base::Error ErrInviteRevoked = base::Error::Sentinel("control: invite revoked");
const base::Error ErrInviteExpired = base::Error::Sentinel("control: invite expired");
const base::Error ErrInviteEmailMismatch = base::Error::Sentinel("control: invite addressed to a different email");
const base::Error ErrInviteWouldDemote =
    base::Error::Sentinel("control: invite would lower an existing membership role");
const base::Error ErrCreatorCannotGrant = base::Error::Sentinel("control: the creator can no longer grant this role");

// --- Creator standing ---------------------------------------------------------

void creatorCanStillGrant(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& tenant_id,
                          const std::string& creator_id, const Role& role, const std::vector<ProjectGrant>& grants) {
  // No membership, for instance after the creator left the tenant, is a refusal.
  std::optional<Role> creator = memberRole(ex, creator_id, tenant_id);
  if (!creator) throw ErrCreatorCannotGrant;
  if (!roles.Has(*creator, Permission("members:write")) || !roles.CanGrant(*creator, role)) {
    throw ErrCreatorCannotGrant;
  }
  // Each project grant's role is checked in turn; one role the creator cannot grant refuses the
  // whole invite.
  for (const ProjectGrant& g : grants) {
    if (!roles.CanGrant(*creator, g.Role)) throw ErrCreatorCannotGrant;
  }
  // A creator limited to projects may no longer bring anyone in.
  if (projectAccess(ex, creator_id, tenant_id).Limited) throw ErrCreatorCannotGrant;
}

void checkInviteCreator(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& digest,
                        const Invite& invite) {
  // created_by is empty on invites made before creators were recorded; projects is NULL on an
  // unlimited invite.
  dialect::Row r = ex.QueryRow("SELECT created_by, projects FROM invites WHERE token_sha256 = ?", {digest});
  std::string creator = r.Text(0);
  // Invites older than creator tracking have no creator to check.
  if (creator.empty()) return;
  std::vector<ProjectGrant> grants;
  if (std::optional<std::string> projects = r.OptText(1)) grants = decodeInviteProjects(*projects);
  creatorCanStillGrant(ex, roles, invite.TenantID, creator, invite.Role, grants);
}

void checkSeatCreator(dialect::Executor& ex, const std::string& digest, const Pairing& pairing) {
  // Seat pairings record their creator in a separate table; a code with no row there is not
  // checked.
  std::optional<dialect::Row> r =
      ex.QueryOne("SELECT created_by FROM pairing_creators WHERE token_sha256 = ?", {digest});
  if (!r) return;
  control::TenantRoles roles = tenantRoles(ex, pairing.TenantID);
  Role role = pairing.GrantRole.empty() ? kRoleMember : pairing.GrantRole;
  // A role the tenant no longer defines is refused by the redemption itself.
  if (!roles.Valid(role)) return;
  // Seats carry no project grants, hence the empty list.
  creatorCanStillGrant(ex, roles, pairing.TenantID, r->Text(0), role, {});
}

// --- Invites ------------------------------------------------------------------

std::string Control::CreateInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                                  const Role& creator_role, const std::string& creator_id, std::int64_t now) {
  return createInvite(tenant_id, email, role, creator_role, creator_id, std::nullopt, now);
}

std::string Control::CreateLimitedInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                                         const Role& creator_role, const std::string& creator_id,
                                         const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now) {
  // A null list makes an unlimited invite exactly as CreateInvite does; an empty but present list
  // still goes to ValidateGrants.
  if (!grants) return createInvite(tenant_id, email, role, creator_role, creator_id, std::nullopt, now);
  // An owner cannot be limited to projects; this is refused before the grants themselves are
  // validated.
  if (role == kRoleOwner) throw ErrOwnerLimited;
  return createInvite(tenant_id, email, role, creator_role, creator_id, ValidateGrants(*grants), now);
}

std::string Control::createInvite(const std::string& tenant_id, const std::string& email, const Role& role,
                                  const Role& creator_role, const std::string& creator_id,
                                  const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now) {
  // Run twice, once before anything is written and once inside the locked insert, so both passes
  // refuse with the same errors.
  auto checkRoles = [&](const control::TenantRoles& roles) {
    if (!roles.Valid(role)) throw base::Wrapf(ErrInvalidRole, "control: invalid role {}", base::Quote(role.str()));
    if (!roles.CanGrant(creator_role, role)) throw ErrRoleAboveGranter;
    // value_or yields an empty list for an unlimited invite, so only the invited role is checked.
    for (const ProjectGrant& g : grants.value_or(std::vector<ProjectGrant>{})) {
      if (!roles.Valid(g.Role)) throw ErrInvalidRole;
      if (!roles.CanGrant(creator_role, g.Role)) throw ErrRoleAboveGranter;
    }
  };
  checkRoles(tenantRoles(*db_, tenant_id));
  std::string normalized = normalizeEmail(email);
  if (normalized.empty()) throw ErrEmptyEmail;
  if (TenantSelfHosted(tenant_id)) throw ErrSelfHostedMembership;
  std::optional<std::string> projects;
  // projects stays NULL on an unlimited invite, which checkInviteCreator reads as "no grants".
  if (grants) projects = encodeGrants(*grants);

  // 24 random bytes as hex give a 48-character token; only hashToken of it is stored.
  std::string token = credential::randomHex(24);
  // Only invites that are unredeemed, unrevoked and not yet expired at now count, so expired or
  // revoked ones free room; with 100 live, the next insert fails with a quota error naming
  // max_pending_invites.
  TenantCap cap{"max_pending_invites", kMaxPendingInvites, "pending invites",
                "SELECT COUNT(*) FROM invites WHERE tenant_id = ? AND redeemed_at IS NULL AND revoked_at IS NULL "
                "AND expires_at > ?",
                {tenant_id, now}};
  // The roles may have changed since the first check: under the tenant lock
  // the check runs again against the set as it stands.
  insertUnderTenantCap(
      tenant_id, [&](dialect::Tx& tx) { checkRoles(tenantRoles(tx, tenant_id)); },
      "INSERT INTO invites (token_sha256, tenant_id, email, role, created_at, expires_at, created_by, projects) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {credential::hashToken(token), tenant_id, normalized, role.str(), now, now + kInviteLife, creator_id, projects}, cap);
  // The plain token leaves only here; the database never holds it.
  return token;
}

std::vector<PendingInvite> Control::ListPendingInvites(const std::string& tenant_id, std::int64_t now) {
  std::vector<PendingInvite> out;
  // Newest first; the digest breaks ties between invites created in the same second, so the order
  // is stable.
  for (const dialect::Row& r : db_->Query(
           "SELECT token_sha256, email, role, created_by, created_at, expires_at FROM invites "
           "WHERE tenant_id = ? AND redeemed_at IS NULL AND revoked_at IS NULL AND expires_at > ? "
           "ORDER BY created_at DESC, token_sha256 DESC",
           {tenant_id, now})) {
    out.push_back({r.Text(0), r.Text(1), Role(r.Text(2)), r.Text(3), r.Int(4), r.Int(5)});
  }
  return out;
}

InviteStanding Control::PendingInviteRole(const std::string& token_digest, const std::string& tenant_id) {
  // Expiry is not tested here, so an expired invite that was never redeemed or revoked still
  // answers.
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT role, created_by FROM invites WHERE token_sha256 = ? AND tenant_id = ? "
      "AND redeemed_at IS NULL AND revoked_at IS NULL",
      {token_digest, tenant_id});
  // A redeemed, revoked or other tenant's invite gives no row, so it is reported as not found.
  if (!r) throw ErrNotFound;
  return {Role(r->Text(0)), r->Text(1)};
}

std::string Control::RevokeInvite(const std::string& token_digest, const std::string& tenant_id, std::int64_t now) {
  // One UPDATE with RETURNING both revokes the invite and shows whether a live invite of this
  // tenant existed; expiry is not tested, and the invited address is answered.
  std::optional<dialect::Row> r = db_->QueryOne(
      "UPDATE invites SET revoked_at = ? WHERE token_sha256 = ? AND tenant_id = ? "
      "AND redeemed_at IS NULL AND revoked_at IS NULL RETURNING email",
      {now, token_digest, tenant_id});
  if (!r) throw ErrNotFound;
  return r->Text(0);
}

control::Invite Control::RedeemInvite(const std::string& token, const std::string& account_id,
                                      const std::string& account_email, std::int64_t now) {
  // A token of the wrong shape, including the empty string, is refused as not found before any
  // database read.
  if (!inviteTokenShaped(token)) throw ErrNotFound;
  std::string digest = credential::hashToken(token);
  // The tenant is read first so that its row can be locked before the
  // invite's: redemption then orders with every other membership write of
  // the tenant (an account deletion erasing it, a member leaving), and takes
  // its locks in the same order as they do.
  std::optional<StoredInvite> peek = readInvite(*db_, digest);
  // A missing or unreadable invite is not found; nothing has been locked yet.
  if (!peek) throw ErrNotFound;

  dialect::Tx tx = db_->Begin();
  // Tenant row first, so the lock order matches the tenant's other membership writes.
  lockTenantRow(*dialect_, tx, peek->invite.TenantID);
  try {
    // A missing row (ErrNoRows) is tolerated here; the re-read below reports it as not found.
    dialect_->LockRow(tx, "invites", "token_sha256", digest);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  // Read again under the locks, because the peek may predate a redemption or revocation committed
  // in between.
  std::optional<StoredInvite> stored = readInvite(tx, digest);
  if (!stored) throw ErrNotFound;
  const Invite& invite = stored->invite;
  if (stored->redeemed) throw ErrInviteAlreadyRedeemed;
  if (stored->revoked) throw ErrInviteRevoked;
  // Expiry is exclusive. Created at 1000 with a 604800-second life, the invite redeems at 605799
  // and is expired at 605800.
  if (now >= invite.ExpiresAt) throw ErrInviteExpired;
  if (normalizeEmail(account_email) != normalizeEmail(invite.Email)) throw ErrInviteEmailMismatch;

  // nullopt when the account is not yet a member; then there is nothing to demote.
  std::optional<Role> current = memberRole(tx, account_id, invite.TenantID);
  control::TenantRoles roles = requireRoles(tx, invite.TenantID, {invite.Role});
  // Run inside the transaction, so the creator's standing is read under the same locks as the
  // invite.
  checkInviteCreator(tx, roles, digest, invite);
  // An invite may widen or keep a member's rights, never narrow them.
  if (current && !roles.Perms(invite.Role).Covers(roles.Perms(*current))) throw ErrInviteWouldDemote;

  // Guards the write itself: if another redemption committed first, no row changes and this one
  // fails as already redeemed; the expiry condition repeats the check above.
  if (tx.Exec("UPDATE invites SET redeemed_at = ? WHERE token_sha256 = ? AND redeemed_at IS NULL "
              "AND revoked_at IS NULL AND expires_at > ?",
              {now, digest, now})
          .rows_affected != 1) {
    throw ErrInviteAlreadyRedeemed;
  }
  upsertMembership(tx, account_id, invite.TenantID, invite.Role, now);
  // Whether the account was already a member is passed along to the project grants.
  applyInviteProjects(tx, digest, account_id, current.has_value(), now, invite);
  // Any throw above skips this commit, so a refused redemption changes neither the invite nor the
  // membership.
  tx.Commit();
  return invite;
}

}  // namespace vn::control
