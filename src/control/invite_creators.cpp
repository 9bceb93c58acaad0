/*
 * Checks, at redemption time, that whoever created an invite or a seat pairing could still grant
 * what it grants. The invite and seat checks each find the creator by token digest in their own
 * table and pass it to one shared test of the creator's current membership, permissions and
 * project limit. Every refusal raises the same error, ErrCreatorCannotGrant, and a token with no
 * recorded creator is let through.
 */
#include <optional>

#include "control/control.h"
#include "control/teams_internal.h"

namespace vn::control {

// Refuses unless the creator is still a member holding members:write, may grant the invited role
// and each project grant's role, and is not itself limited to projects.
void creatorCanStillGrant(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& tenant_id,
                          const std::string& creator_id, const Role& role, const std::vector<ProjectGrant>& grants) {
  std::optional<Role> creator = memberRole(ex, creator_id, tenant_id);
  if (!creator) throw ErrCreatorCannotGrant;
  if (!roles.Has(*creator, Permission("members:write")) || !roles.CanGrant(*creator, role)) {
    throw ErrCreatorCannotGrant;
  }
  for (const ProjectGrant& g : grants) {
    if (!roles.CanGrant(*creator, g.Role)) throw ErrCreatorCannotGrant;
  }
  // A creator limited to projects may no longer bring anyone in.
  if (projectAccess(ex, creator_id, tenant_id).Limited) throw ErrCreatorCannotGrant;
}

void checkInviteCreator(dialect::Executor& ex, const control::TenantRoles& roles, const std::string& digest,
                        const Invite& invite) {
  dialect::Row r = ex.QueryRow("SELECT created_by, projects FROM invites WHERE token_sha256 = ?", {digest});
  std::string creator = r.Text(0);
  // Invites older than creator tracking have no creator to check.
  if (creator.empty()) return;
  std::vector<ProjectGrant> grants;
  // A NULL projects column means the invite grants no projects, so only the invited role is
  // checked.
  if (std::optional<std::string> projects = r.OptText(1)) grants = decodeInviteProjects(*projects);
  creatorCanStillGrant(ex, roles, invite.TenantID, creator, invite.Role, grants);
}

void checkSeatCreator(dialect::Executor& ex, const std::string& digest, const Pairing& pairing) {
  std::optional<dialect::Row> r =
      ex.QueryOne("SELECT created_by FROM pairing_creators WHERE token_sha256 = ?", {digest});
  if (!r) return;
  control::TenantRoles roles = tenantRoles(ex, pairing.TenantID);
  // An empty GrantRole stands for the member role, which still needs a creator holding
  // members:write.
  Role role = pairing.GrantRole.empty() ? kRoleMember : pairing.GrantRole;
  // A role the tenant no longer defines is refused by the redemption itself.
  if (!roles.Valid(role)) return;
  creatorCanStillGrant(ex, roles, pairing.TenantID, r->Text(0), role, {});
}

}  // namespace vn::control
