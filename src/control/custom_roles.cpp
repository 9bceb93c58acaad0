/*
 * Stores a tenant's custom roles and keeps their uses consistent. Create, update and delete each
 * run in one transaction that first locks the tenant's row, then checks limits and the folded name
 * key before writing. Delete counts the live uses (memberships, project grants, open pairing codes
 * and pending invites) and either refuses or first moves them onto a replacement role. Permissions
 * are stored as a sorted JSON list and filtered to grantable ones on read.
 */
#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/unicode.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/teams_internal.h"
#include "credential/tokens.h"

namespace vn::control {
namespace {

// A checked custom role, ready to store.
struct CheckedRole {
  std::string name;      // trimmed
  // Full Unicode case folding, not lower-casing: "STRASSE" and "straße"
  // would otherwise be two roles that members cannot tell apart.
  std::string name_key;  // unique within the tenant
  // After NormalizePermissions; permissions_json is encoded from this same list, so the stored
  // text and the returned RoleDef agree.
  std::vector<Permission> permissions;
  std::string permissions_json;  // compact, sorted: ["alerts:read","alerts:write"]
};

// Does every check that needs no database, so Create and Update throw before they open a
// transaction.
CheckedRole checkCustomRole(const std::string& name, const std::vector<Permission>& permissions) {
  CheckedRole c;
  c.name = ValidateRoleName(name);
  c.name_key = base::FoldCase(c.name);
  c.permissions = NormalizePermissions(permissions);
  base::JsonValue list = base::JsonValue::Array();
  for (const Permission& p : c.permissions) list.Push(base::JsonValue::String(p.str()));
  c.permissions_json = base::EncodeJSON(list, base::JsonForm::kStored);
  return c;
}

// Throws ErrRoleNameTaken when another custom role of the tenant (not
// `except_id`) has the name key.
void nameFree(dialect::Executor& ex, const std::string& tenant_id, const std::string& name_key,
              const std::string& except_id) {
  // Update passes the role's own id, so keeping the same name is not a conflict with itself.
  std::int64_t n = ex.QueryRow("SELECT COUNT(*) FROM custom_roles WHERE tenant_id = ? AND name_key = ? AND id <> ?",
                               {tenant_id, name_key, except_id})
                       .Int(0);
  if (n > 0) throw ErrRoleNameTaken;
}

// The names in a stored permissions list (null reads as none).
std::vector<std::string> permissionNames(std::string_view text) {
  base::JsonValue list = base::ParseJSONDocument(text);
  // Any kind other than null or a list, such as an object or a number, is a type error.
  if (!list.IsNull() && list.kind() != base::JsonValue::Kind::kArray) {
    throw base::Wrapf(base::ErrJSONType, "want a list of permissions");
  }
  std::vector<std::string> names;
  for (const base::JsonValue& p : list.Items()) {
    // One non-string entry rejects the whole list rather than being skipped.
    if (p.kind() != base::JsonValue::Kind::kString) throw base::Wrapf(base::ErrJSONType, "want a permission name");
    names.emplace_back(p.Text());
  }
  return names;
}

std::vector<Permission> decodePermissions(const std::string& id, const std::string& text) {
  std::vector<std::string> names;
  try {
    names = permissionNames(text);
  } catch (const base::Error& e) {
    // Adds the role id, so an error from a malformed row says which role it came from.
    throw base::Wrapf(e, "control: custom role {} permissions", id);
  }
  std::vector<Permission> out;
  for (std::string& name : names) {
    Permission perm(std::move(name));
    // Ownership, and permissions that left the catalogue, never come back.
    if (perm.Grantable()) out.push_back(std::move(perm));
  }
  // Sorting, then std::unique, drops repeats in the stored text: a stored list of b, a, a decodes
  // to a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The custom_roles insert or update, with the unique name key's conflict
// turned into ErrRoleNameTaken.
void execNamed(const dialect::Dialect& dialect, dialect::Tx& tx, std::string_view sql,
               std::initializer_list<dialect::Value> args) {
  try {
    tx.Exec(sql, args);
  } catch (const base::Error& e) {
    // nameFree checks first; this also catches the constraint itself, recognised either by the
    // dialect or by SQLite's message. Any other error is rethrown unchanged.
    if (dialect.IsUniqueViolation(&e) || isUniqueConstraint(&e)) throw ErrRoleNameTaken;
    throw;
  }
}

// Moves every live use of `from` onto `to`; redeemed, revoked and expired
// invites and spent pairing codes keep the old ID.
void replaceRole(dialect::Tx& tx, const std::string& tenant_id, const Role& from, const Role& to, std::int64_t now) {
  // Uses the same now as the usage count, so exactly the invites that were counted get rewritten.
  for (const std::string& digest : pendingInvitesNaming(tx, tenant_id, from, now)) {
    dialect::Row r = tx.QueryRow("SELECT role, projects FROM invites WHERE token_sha256 = ?", {digest});
    // The invite's main role changes only when it is `from`; an invite that names the role only
    // through a project grant keeps its main role.
    std::string role = r.Text(0) == from.str() ? to.str() : r.Text(0);
    std::optional<std::string> projects = r.OptText(1);
    // A NULL projects column stays NULL; only an existing list is decoded, rewritten and
    // re-encoded.
    if (projects) {
      std::vector<ProjectGrant> grants = decodeInviteProjects(*projects);
      for (ProjectGrant& g : grants) {
        if (g.Role == from) g.Role = to;
      }
      projects = encodeGrants(grants);
    }
    tx.Exec("UPDATE invites SET role = ?, projects = ? WHERE token_sha256 = ?", {role, projects, digest});
  }
  tx.Exec("UPDATE pairings SET grant_role = ? WHERE tenant_id = ? AND grant_role = ? AND consumed_at IS NULL "
          "AND expires_at > ?",
          {to.str(), tenant_id, from.str(), now});
  // Memberships and project grants have no time condition: every row naming `from` moves.
  tx.Exec("UPDATE memberships SET role = ? WHERE tenant_id = ? AND role = ?", {to.str(), tenant_id, from.str()});
  tx.Exec("UPDATE membership_project_grants SET role = ? WHERE tenant_id = ? AND role = ?",
          {to.str(), tenant_id, from.str()});
}

}  // namespace

// Reads every custom role of the tenant. One unreadable permissions column throws and fails the
// whole read.
control::TenantRoles tenantRoles(dialect::Executor& ex, const std::string& tenant_id) {
  std::vector<RoleDef> defs;
  for (const dialect::Row& r : ex.Query(
           "SELECT id, name, permissions, created_at, updated_at FROM custom_roles WHERE tenant_id = ?",
           {tenant_id})) {
    RoleDef d;
    d.ID = Role(r.Text(0));
    d.Name = r.Text(1);
    d.Permissions = decodePermissions(d.ID.str(), r.Text(2));
    d.CreatedAt = r.Int(3);
    d.UpdatedAt = r.Int(4);
    defs.push_back(std::move(d));
  }
  return control::TenantRoles(std::move(defs));
}

// Throws ErrInvalidRole at the first role the tenant's set rejects; an empty list only returns the
// set.
control::TenantRoles requireRoles(dialect::Executor& ex, const std::string& tenant_id, const std::vector<Role>& roles) {
  control::TenantRoles set = tenantRoles(ex, tenant_id);
  for (const Role& role : roles) {
    if (!set.Valid(role)) throw ErrInvalidRole;
  }
  return set;
}

std::vector<std::string> pendingInvitesNaming(dialect::Executor& ex, const std::string& tenant_id, const Role& role,
                                              std::int64_t now) {
  std::vector<std::string> out;
  for (const dialect::Row& r : ex.Query(
           "SELECT token_sha256, role, projects FROM invites WHERE tenant_id = ? AND redeemed_at IS NULL "
           "AND revoked_at IS NULL AND expires_at > ?",
           {tenant_id, now})) {
    // An invite names the role when its main role does, or when any of its project grants does.
    bool names = r.Text(1) == role.str();
    if (!names) {
      if (std::optional<std::string> projects = r.OptText(2)) {
        for (const ProjectGrant& g : decodeInviteProjects(*projects)) names = names || g.Role == role;
      }
    }
    if (names) out.push_back(r.Text(0));
  }
  return out;
}

// Makes three counts plus the pending-invite scan, all at the same now, so the four numbers
// describe one moment.
RoleUsage roleUsage(dialect::Executor& ex, const std::string& tenant_id, const Role& role, std::int64_t now) {
  RoleUsage u;
  u.Members = ex.QueryRow("SELECT COUNT(*) FROM memberships WHERE tenant_id = ? AND role = ?", {tenant_id, role.str()})
                  .Int(0);
  u.Grants = ex.QueryRow("SELECT COUNT(*) FROM membership_project_grants WHERE tenant_id = ? AND role = ?",
                         {tenant_id, role.str()})
                 .Int(0);
  u.PairCodes = ex.QueryRow("SELECT COUNT(*) FROM pairings WHERE tenant_id = ? AND grant_role = ? "
                            "AND consumed_at IS NULL AND expires_at > ?",
                            {tenant_id, role.str(), now})
                    .Int(0);
  u.Invites = static_cast<std::int64_t>(pendingInvitesNaming(ex, tenant_id, role, now).size());
  return u;
}

// Reads through db_ directly, outside any transaction.
control::TenantRoles Control::TenantRoles(const std::string& tenant_id) { return tenantRoles(*db_, tenant_id); }

std::map<std::string, RoleUsage> Control::CustomRoleUsage(const std::string& tenant_id, std::int64_t now) {
  std::map<std::string, RoleUsage> out;
  // Runs four queries per custom role.
  for (const RoleDef& def : tenantRoles(*db_, tenant_id).Custom()) {
    out[def.ID.str()] = roleUsage(*db_, tenant_id, def.ID, now);
  }
  return out;
}

RoleDef Control::CreateCustomRole(const std::string& tenant_id, const std::string& name,
                                  const std::vector<Permission>& permissions, std::int64_t now) {
  CheckedRole c = checkCustomRole(name, permissions);
  dialect::Tx tx = db_->Begin();
  // Locking the tenant's row serializes role changes for that tenant, so the count and the name
  // check still hold when the insert runs.
  lockTenantRow(*dialect_, tx, tenant_id);
  // Uses >=, so a tenant already holding kMaxCustomRoles roles cannot add another.
  if (tx.QueryRow("SELECT COUNT(*) FROM custom_roles WHERE tenant_id = ?", {tenant_id}).Int(0) >= kMaxCustomRoles) {
    throw ErrCustomRoleLimit;
  }
  nameFree(tx, tenant_id, c.name_key, "");
  // The id is "cr_" followed by randomHex(8), 19 characters in all; both timestamps start at now.
  RoleDef def{Role("cr_" + credential::randomHex(8)), c.name, false, c.permissions, now, now};
  execNamed(*dialect_, tx,
            "INSERT INTO custom_roles (tenant_id, id, name, name_key, permissions, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {tenant_id, def.ID.str(), c.name, c.name_key, c.permissions_json, now, now});
  tx.Commit();
  return def;
}

RoleDef Control::UpdateCustomRole(const std::string& tenant_id, const Role& role_id, const std::string& name,
                                  const std::vector<Permission>& permissions, std::int64_t now) {
  // Ids that Valid() accepts on their own get ErrBuiltinRole before any database work.
  if (role_id.Valid()) throw ErrBuiltinRole;
  CheckedRole c = checkCustomRole(name, permissions);
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  // Reading created_at proves the role exists and also supplies the original creation time for the
  // returned RoleDef.
  std::optional<dialect::Row> r = tx.QueryOne("SELECT created_at FROM custom_roles WHERE tenant_id = ? AND id = ?",
                                              {tenant_id, role_id.str()});
  if (!r) throw ErrNotFound;
  nameFree(tx, tenant_id, c.name_key, role_id.str());
  execNamed(*dialect_, tx,
            "UPDATE custom_roles SET name = ?, name_key = ?, permissions = ?, updated_at = ? "
            "WHERE tenant_id = ? AND id = ?",
            {c.name, c.name_key, c.permissions_json, now, tenant_id, role_id.str()});
  tx.Commit();
  return RoleDef{role_id, c.name, false, c.permissions, r->Int(0), now};
}

RoleUsage Control::DeleteCustomRole(const std::string& tenant_id, const Role& role_id, const Role& replace_with,
                                    std::int64_t now) {
  if (role_id.Valid()) throw ErrBuiltinRole;
  dialect::Tx tx = db_->Begin();
  lockTenantRow(*dialect_, tx, tenant_id);
  // The roles are read inside the transaction after the lock, so they cannot change before the
  // delete.
  control::TenantRoles roles = tenantRoles(tx, tenant_id);
  if (!roles.Valid(role_id)) throw ErrNotFound;
  // An empty replace_with means none was given. Otherwise the replacement may not be the role
  // being deleted or the owner role, and it must be valid for this tenant.
  if (!replace_with.empty() &&
      (replace_with == role_id || replace_with == kRoleOwner || !roles.Valid(replace_with))) {
    throw ErrInvalidReplaceWith;
  }
  RoleUsage usage = roleUsage(tx, tenant_id, role_id, now);
  // An unused role is deleted without needing a replacement; a used one with no replacement
  // throws, carrying the counts.
  if (usage.Total() > 0) {
    if (replace_with.empty()) throw RoleInUseError(usage);
    replaceRole(tx, tenant_id, role_id, replace_with, now);
  }
  // Runs only after the uses have moved, so no row is left naming a role that no longer exists.
  tx.Exec("DELETE FROM custom_roles WHERE tenant_id = ? AND id = ?", {tenant_id, role_id.str()});
  tx.Commit();
  // Returns the counts taken before the move, that is, how many uses went to the replacement.
  return usage;
}

}  // namespace vn::control
