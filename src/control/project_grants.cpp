/*
 * Stores and edits per-project limits on tenant memberships, and keeps invite grant lists in step
 * with them. A limited membership has project_limited set and one membership_project_grants row
 * per granted project. projectAccess and TenantProjectAccess read these back sorted by project,
 * and setProjectGrants replaces them wholesale. Invites carry their grants as a JSON list in
 * invites.projects, written by encodeGrants and read by parseGrants; applyInviteProjects copies
 * that list onto a new member when an invite is redeemed. Project renames and deletions change
 * grant rows and invite lists inside one transaction that locks the tenant row first.
 */
#include <algorithm>
#include <functional>

#include "base/json.h"
#include "base/json_reader.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/teams_internal.h"

namespace vn::control {
namespace {

void sortByProject(std::vector<ProjectGrant>& grants) {
  // Byte order in C++ rather than ORDER BY: PostgreSQL would sort by the
  // database's collation.
  std::sort(grants.begin(), grants.end(),
            [](const ProjectGrant& a, const ProjectGrant& b) { return a.Project < b.Project; });
}

// A grant's text member: absent reads as empty.
std::string grantText(const base::JsonValue& grant, std::string_view name) {
  // An absent member gives empty text; a present member of any other kind, null included, throws.
  const base::JsonValue* v = grant.Find(name);
  if (v == nullptr) return "";
  if (v->kind() != base::JsonValue::Kind::kString) throw base::Wrapf(base::ErrJSONType, "want {} text", name);
  return std::string(v->Text());
}

// The decoded list (null reads as none), or the reader's complaint.
std::vector<ProjectGrant> parseGrants(std::string_view text) {
  std::vector<ProjectGrant> out;
  base::JsonValue list = base::ParseJSONDocument(text);
  if (list.IsNull()) return out;
  if (list.kind() != base::JsonValue::Kind::kArray) throw base::Wrapf(base::ErrJSONType, "want a list of project grants");
  for (const base::JsonValue& g : list.Items()) {
    if (g.kind() != base::JsonValue::Kind::kObject) throw base::Wrapf(base::ErrJSONType, "want a project grant");
    // Only project and role are read, so other members of the object are ignored and a missing one
    // becomes empty text.
    out.push_back({grantText(g, "project"), Role(grantText(g, "role"))});
  }
  return out;
}

// What becomes of a grant naming the edited project: a replacement, or
// nullopt to drop it.
using GrantEdit = std::function<std::optional<ProjectGrant>(const ProjectGrant&)>;

// Applies `edit` to every grant naming `project` in every invite list of the
// tenant, whatever the invite's state; lists left untouched are not
// rewritten.
void rewriteInviteGrants(dialect::Tx& tx, const std::string& tenant_id, const std::string& project,
                         const GrantEdit& edit) {
  // Updates wait until every list has decoded, so one bad list throws before any invite is
  // changed.
  std::vector<std::pair<std::string, std::string>> rewritten;  // digest, new list
  for (const dialect::Row& r : tx.Query(
           "SELECT token_sha256, projects FROM invites WHERE tenant_id = ? AND projects IS NOT NULL", {tenant_id})) {
    std::vector<ProjectGrant> grants;
    try {
      grants = parseGrants(r.Text(1));
    } catch (const base::Error& e) {
      // Throwing here leaves the caller's transaction uncommitted.
      throw base::Wrap(e, "invite projects");
    }
    std::vector<ProjectGrant> kept;
    bool touched = false;
    for (const ProjectGrant& g : grants) {
      if (g.Project != project) {
        kept.push_back(g);
        continue;
      }
      touched = true;
      // The edit either replaces the grant (rename) or drops it (delete); dropping the last grant
      // stores "[]", not NULL.
      if (std::optional<ProjectGrant> replaced = edit(g)) kept.push_back(std::move(*replaced));
    }
    if (touched) {
      // Re-sorted because a rename can move a grant, e.g. web renamed to shop now sorts after
      // docs.
      sortByProject(kept);
      rewritten.emplace_back(r.Text(0), encodeGrants(kept));
    }
  }
  for (const auto& [digest, list] : rewritten) {
    tx.Exec("UPDATE invites SET projects = ? WHERE token_sha256 = ?", {list, digest});
  }
}

}  // namespace

// Writes each grant as an object with project and role text, in the order given.
std::string encodeGrants(const std::vector<ProjectGrant>& grants) {
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(grants.size());
  for (const ProjectGrant& g : grants) {
    list.Push(base::JsonValue::Object({{"project", base::JsonValue::String(g.Project)},
                                       {"role", base::JsonValue::String(g.Role.str())}}));
  }
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

// Same result as parseGrants, but any error carries the "control: invite projects" prefix.
std::vector<ProjectGrant> decodeInviteProjects(std::string_view text) {
  try {
    return parseGrants(text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "control: invite projects");
  }
}

control::ProjectAccess projectAccess(dialect::Executor& ex, const std::string& account_id,
                                     const std::string& tenant_id) {
  std::optional<dialect::Row> m = ex.QueryOne(
      "SELECT project_limited FROM memberships WHERE account_id = ? AND tenant_id = ?", {account_id, tenant_id});
  // A non-member and an unlimited member both get the default, unlimited access.
  if (!m || m->Int(0) == 0) return {};
  control::ProjectAccess access{true, {}};
  for (const dialect::Row& r : ex.Query(
           "SELECT project, role FROM membership_project_grants WHERE tenant_id = ? AND account_id = ?",
           {tenant_id, account_id})) {
    access.Grants.push_back({r.Text(0), Role(r.Text(1))});
  }
  sortByProject(access.Grants);
  return access;
}

void setProjectGrants(dialect::Tx& tx, const std::string& account_id, const std::string& tenant_id,
                      const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now) {
  // The tenant role decides the owner check; a missing membership throws before anything is
  // written.
  std::optional<Role> role = memberRole(tx, account_id, tenant_id);
  if (!role) throw ErrNotFound;
  // Only setting a limit is refused for an owner; lifting one with nullopt goes through.
  if (grants && *role == kRoleOwner) throw ErrOwnerLimited;
  if (grants) {
    std::vector<Role> roles;
    for (const ProjectGrant& g : *grants) roles.push_back(g.Role);
    // An unknown role throws here, still before any write.
    requireRoles(tx, tenant_id, roles);
  }
  // Old grants are always deleted first, so a new list replaces rather than merges, and lifting
  // the limit leaves no rows behind.
  tx.Exec("DELETE FROM membership_project_grants WHERE tenant_id = ? AND account_id = ?", {tenant_id, account_id});
  tx.Exec("UPDATE memberships SET project_limited = ? WHERE account_id = ? AND tenant_id = ?",
          {grants.has_value(), account_id, tenant_id});
  if (!grants) return;
  for (const ProjectGrant& g : *grants) {
    tx.Exec("INSERT INTO membership_project_grants (tenant_id, account_id, project, role, created_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {tenant_id, account_id, g.Project, g.Role.str(), now});
  }
}

void applyInviteProjects(dialect::Tx& tx, const std::string& digest, const std::string& account_id,
                         bool was_member, std::int64_t now, const Invite& invite) {
  if (was_member) {
    // An existing member keeps its access; an owner invite cannot make a
    // limited member an owner.
    if (invite.Role == kRoleOwner && projectAccess(tx, account_id, invite.TenantID).Limited) throw ErrOwnerLimited;
    return;
  }
  // Only a new member takes the invite's grants. A NULL list leaves it unlimited, while "[]"
  // limits it to no projects.
  std::optional<std::string> projects =
      tx.QueryRow("SELECT projects FROM invites WHERE token_sha256 = ?", {digest}).OptText(0);
  if (!projects) return;
  // Decoded grants do not pass through ValidateGrants, which is how an emptied list can still take
  // effect; setProjectGrants still checks the roles.
  setProjectGrants(tx, account_id, invite.TenantID, decodeInviteProjects(*projects), now);
}

control::ProjectAccess Control::ProjectAccess(const std::string& account_id, const std::string& tenant_id) {
  return projectAccess(*db_, account_id, tenant_id);
}

// One read for all limited members and one for all grants, rather than a projectAccess call per
// member.
std::map<std::string, control::ProjectAccess> Control::TenantProjectAccess(const std::string& tenant_id) {
  std::map<std::string, control::ProjectAccess> out;
  for (const dialect::Row& r :
       db_->Query("SELECT account_id FROM memberships WHERE tenant_id = ? AND project_limited = 1", {tenant_id})) {
    out[r.Text(0)] = control::ProjectAccess{true, {}};
  }
  for (const dialect::Row& r : db_->Query(
           "SELECT account_id, project, role FROM membership_project_grants WHERE tenant_id = ?", {tenant_id})) {
    auto it = out.find(r.Text(0));
    // Grants of a member that is not limited mean nothing.
    if (it != out.end()) it->second.Grants.push_back({r.Text(1), Role(r.Text(2))});
  }
  for (auto& [account, access] : out) sortByProject(access.Grants);
  return out;
}

void Control::SetProjectGrants(const std::string& account_id, const std::string& tenant_id,
                               const std::optional<std::vector<ProjectGrant>>& grants, std::int64_t now) {
  std::optional<std::vector<ProjectGrant>> valid;
  // Validation runs before the transaction opens, so an empty, repeated or owner grant list throws
  // with nothing written.
  if (grants) valid = ValidateGrants(*grants);
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  // The old access is read in the same transaction as the write, for the comparison below.
  control::ProjectAccess before = projectAccess(tx, account_id, tenant_id);
  setProjectGrants(tx, account_id, tenant_id, valid, now);
  std::vector<ProjectGrant> after = valid.value_or(std::vector<ProjectGrant>{});
  // The comparison ignores order: the limit flag and the count must match, and each new grant must
  // carry the role it had before. E.g. old web:member, api:viewer against new api:viewer,
  // web:member is the same; changing api to member, or lifting the limit, is not.
  bool same = before.Limited == valid.has_value() && before.Grants.size() == after.size() &&
              std::all_of(after.begin(), after.end(), [&](const ProjectGrant& g) {
                std::optional<Role> had = before.RoleOn(Role(), g.Project);
                return had && *had == g.Role;
              });
  // What the member handed out under its old access may exceed the new one.
  if (!same) revokeMintedBy(tx, tenant_id, account_id, now);
  tx.Commit();
}

void Control::RenameProjectGrants(const std::string& tenant_id, const std::string& from, const std::string& to) {
  // One transaction, so a failure leaves grants, reservations and invite
  // lists all under the old name, and the swapped call undoes exactly this.
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  tx.Exec("UPDATE membership_project_grants SET project = ? WHERE tenant_id = ? AND project = ?",
          {to, tenant_id, from});
  // Reservations follow a rename; DeleteProjectGrants leaves them untouched.
  tx.Exec("UPDATE fleet_reservations SET project = ? WHERE tenant_id = ? AND project = ?", {to, tenant_id, from});
  // Each matching invite grant keeps its role under the new name, whether the invite is pending or
  // redeemed.
  rewriteInviteGrants(tx, tenant_id, from, [&](const ProjectGrant& g) -> std::optional<ProjectGrant> {
    return ProjectGrant{to, g.Role};
  });
  tx.Commit();
}

void Control::DeleteProjectGrants(const std::string& tenant_id, const std::string& project) {
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  tx.Exec("DELETE FROM membership_project_grants WHERE tenant_id = ? AND project = ?", {tenant_id, project});
  // Matching invite grants are dropped; a list that loses its last grant becomes "[]".
  rewriteInviteGrants(tx, tenant_id, project, [](const ProjectGrant&) { return std::nullopt; });
  tx.Commit();
}

// Keyed by the stored token digest. Invites whose projects are NULL are absent, and one
// undecodable list fails the whole call.
std::map<std::string, std::vector<ProjectGrant>> Control::InviteProjects(const std::string& tenant_id) {
  std::map<std::string, std::vector<ProjectGrant>> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT token_sha256, projects FROM invites WHERE tenant_id = ? AND projects IS NOT NULL", {tenant_id})) {
    out[r.Text(0)] = decodeInviteProjects(r.Text(1));
  }
  return out;
}

}  // namespace vn::control
