// TenantRoles: one tenant's role set, the five built-in roles plus the
// tenant's custom roles (at most 20, each a name and a set of grantable
// permissions). It answers, for built-in and custom roles alike, what a role
// may do and whether one role may hand out another. Also the custom-role
// records and errors; the operations that change custom roles are methods
// of Control (control.h).
//
//   TenantRoles roles = control.TenantRoles(tenant_id);
//   if (!roles.Has(member_role, Permission("alerts:write"))) return Forbidden();
//   if (!roles.CanGrant(caller_role, invite_role)) throw ErrRoleAboveGranter;
//
// A role set is a snapshot read once per request; a change to the tenant's
// roles reaches the next request. The empty value (no custom roles) is valid
// and means built-in roles only.
//
// Thread-safety: TenantRoles is immutable after construction (copies share
// the snapshot); RoleDef and RoleUsage are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/permissions.h"
#include "control/project_access.h"

namespace vn::control {

// Custom roles one tenant may define.
inline constexpr std::int64_t kMaxCustomRoles = 20;
// Longest role name, in Unicode code points after trimming.
inline constexpr std::size_t kMaxRoleNameLength = 40;

// One role definition.
struct RoleDef {
  control::Role ID;  // a built-in name, or "cr_" and 16 lowercase hex digits
  std::string Name;  // display name: "Owner", ..., or the custom role's name
  bool Builtin = false;
  std::vector<Permission> Permissions;  // sorted in byte order
  std::int64_t CreatedAt = 0;  // Unix seconds; 0 for built-in roles
  std::int64_t UpdatedAt = 0;  // Unix seconds; 0 for built-in roles
  bool operator==(const RoleDef&) const = default;
};

// What still uses one custom role.
struct RoleUsage {
  std::int64_t Members = 0;    // memberships holding the role
  std::int64_t Grants = 0;     // project grants holding the role
  std::int64_t Invites = 0;    // live invites naming it, as role or in a project grant
  std::int64_t PairCodes = 0;  // live pairing codes granting it
  std::int64_t Total() const { return Members + Grants + Invites + PairCodes; }
  bool operator==(const RoleUsage&) const = default;
};

class TenantRoles {
 public:
  // Built-in roles only.
  TenantRoles() = default;
  // The built-in roles plus `custom`. A definition whose ID is empty or a
  // built-in name is ignored; later duplicates of an ID replace earlier ones.
  explicit TenantRoles(std::vector<RoleDef> custom);

  // The definition of a built-in role (its preset permissions, sorted, zero
  // times) or of a custom role of the set (a copy); nullopt for anything
  // else, the empty role included.
  std::optional<RoleDef> Def(const Role& role) const;
  // True when Def finds the role.
  bool Valid(const Role& role) const;
  // The role's permissions; empty for a role the set lacks.
  PermSet Perms(const Role& role) const;
  bool Has(const Role& role, const Permission& p) const;
  // The display name; "Custom role" for a role the set lacks (an ID left
  // behind by a deleted custom role).
  std::string Name(const Role& role) const;

  // True when `granter` may hand out `other`: both are defined, "owner" only
  // by "owner", and the granter's permissions cover the other's. A role can
  // always grant itself.
  bool CanGrant(const Role& granter, const Role& other) const;
  // May an actor holding `actor` act on a member holding `target`: exactly
  // CanGrant(actor, target).
  bool Outranks(const Role& actor, const Role& target) const { return CanGrant(actor, target); }
  // CanGrant(actor, target), and CanGrant(actor, role) for the role of every
  // project grant the target holds.
  bool OutranksMember(const Role& actor, const Role& target, const ProjectAccess& target_access) const;

  // The five built-in definitions, owner first, then Custom().
  std::vector<RoleDef> All() const;
  // The custom definitions sorted by case-folded name, ties by ID.
  std::vector<RoleDef> Custom() const;
  // True when the tenant defines no custom role.
  bool NoCustom() const { return custom_ == nullptr || custom_->empty(); }

 private:
  struct Entry {
    RoleDef def;
    PermSet perms;
  };
  // Keyed by custom role ID; null for the empty set.
  std::shared_ptr<const std::map<std::string, Entry, std::less<>>> custom_;
};

// "control: role name must be 1 to 40 characters": empty or too long after
// trimming, not valid UTF-8, or holding a control character (base::IsControl:
// below U+0020, U+007F, or U+0080 to U+009F).
extern const base::Error ErrRoleName;
// "control: role name is reserved": the name of a built-in role, compared
// with full Unicode case folding.
extern const base::Error ErrRoleNameReserved;
// "control: role name taken": another custom role of the tenant has the same
// name after case folding.
extern const base::Error ErrRoleNameTaken;
// "control: custom role limit reached".
extern const base::Error ErrCustomRoleLimit;
// "control: role in use"; thrown as RoleInUseError, which carries the usage.
extern const base::Error ErrRoleInUse;
// "control: built-in roles cannot be changed".
extern const base::Error ErrBuiltinRole;
// "control: invalid replace_with": a replacement equal to the deleted role,
// "owner", or not a role of the tenant.
extern const base::Error ErrInvalidReplaceWith;

// A custom role still in use was to be deleted without a replacement. Text
// "control: role in use"; Is(ErrRoleInUse) holds.
class RoleInUseError : public base::Error {
 public:
  explicit RoleInUseError(RoleUsage usage);
  const RoleUsage& Usage() const { return usage_; }
  VN_ERROR_CLONE(RoleInUseError)

 private:
  RoleUsage usage_;
};

// `name` trimmed of white space at both ends, when it is a usable custom
// role name. Throws ErrRoleName or ErrRoleNameReserved.
std::string ValidateRoleName(std::string_view name);

}  // namespace vn::control
