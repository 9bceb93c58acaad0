/*
 * Answers role questions for one tenant by combining built-in presets with a shared, immutable map
 * of custom roles; it also defines the role error sentinels and checks role names. Built-in roles
 * are recognised by Role::Valid, and their definitions are rebuilt from the presets on each call.
 * Custom roles are looked up by their ID string in custom_, which the constructor fills with
 * permission sets already filtered to grantable permissions. CanGrant builds on Valid and Perms;
 * OutranksMember and All build on CanGrant and Custom. ValidateRoleName checks UTF-8, the trimmed
 * length in code points, control characters, and a case-folded clash with built-in names.
 */
#include "control/roles.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "base/utf8.h"

namespace vn::control {
namespace {

RoleDef builtinDef(const Role& role) {
  // Built-in definitions have Builtin set, their permissions listed from the preset, and both
  // times 0.
  return RoleDef{role, PresetName(role), true, PresetPerms(role).List(), 0, 0};
}

}  // namespace

const base::Error ErrRoleName = base::Error::Sentinel("control: role name must be 1 to 40 characters");
const base::Error ErrRoleNameReserved = base::Error::Sentinel("control: role name is reserved");
const base::Error ErrRoleNameTaken = base::Error::Sentinel("control: role name taken");
const base::Error ErrCustomRoleLimit = base::Error::Sentinel("control: custom role limit reached");
const base::Error ErrRoleInUse = base::Error::Sentinel("control: role in use");
const base::Error ErrBuiltinRole = base::Error::Sentinel("control: built-in roles cannot be changed");
const base::Error ErrInvalidReplaceWith = base::Error::Sentinel("control: invalid replace_with");

RoleInUseError::RoleInUseError(RoleUsage usage)
    : base::Error(ErrRoleInUse.Message(), ErrRoleInUse.Clone()), usage_(usage) {}

TenantRoles::TenantRoles(std::vector<RoleDef> custom) {
  // The map is filled here and then handed to a pointer to const, so every copy of the TenantRoles
  // shares this one snapshot.
  auto map = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  for (RoleDef& def : custom) {
    // A custom role can never shadow a built-in one.
    if (def.ID.empty() || def.ID.Valid()) continue;
    PermSet perms;
    for (const Permission& p : def.Permissions) {
      // Permissions that are not grantable, such as ownership or names outside the catalogue, are
      // left out of the set used for checks. def.Permissions still keeps the stored list, so Def
      // can report entries that Perms will never grant.
      if (p.Grantable()) perms.Add(p);
    }
    std::string id = def.ID.str();
    (*map)[id] = Entry{std::move(def), perms};
  }
  // An empty input, or one whose entries were all skipped, leaves custom_ null; every lookup then
  // takes the null path.
  if (!map->empty()) custom_ = std::move(map);
}

std::optional<RoleDef> TenantRoles::Def(const Role& role) const {
  if (role.Valid()) return builtinDef(role);
  if (!custom_) return std::nullopt;
  auto it = custom_->find(role.str());
  if (it == custom_->end()) return std::nullopt;
  return it->second.def;
}

bool TenantRoles::Valid(const Role& role) const {
  return role.Valid() || (custom_ && custom_->find(role.str()) != custom_->end());
}

// A role the set lacks, such as the ID of a deleted custom role, gets an empty set and so passes
// no Has check.
PermSet TenantRoles::Perms(const Role& role) const {
  if (role.Valid()) return PresetPerms(role);
  if (!custom_) return PermSet();
  auto it = custom_->find(role.str());
  return it == custom_->end() ? PermSet() : it->second.perms;
}

bool TenantRoles::Has(const Role& role, const Permission& p) const { return Perms(role).Has(p); }

std::string TenantRoles::Name(const Role& role) const {
  std::optional<RoleDef> def = Def(role);
  return def ? def->Name : "Custom role";
}

bool TenantRoles::CanGrant(const Role& granter, const Role& other) const {
  if (!Valid(granter) || !Valid(other)) return false;
  if (other == kRoleOwner && granter != kRoleOwner) return false;
  // Example: admin cannot grant owner because of the owner rule alone. ops, holding checks:read
  // and checks:write, cannot grant viewer because it does not cover viewer's preset. Any defined
  // role can grant itself, since its set covers itself.
  return Perms(granter).Covers(Perms(other));
}

bool TenantRoles::OutranksMember(const Role& actor, const Role& target, const ProjectAccess& target_access) const {
  if (!CanGrant(actor, target)) return false;
  // With no project grants, all_of is true, so the membership role alone decides.
  return std::all_of(target_access.Grants.begin(), target_access.Grants.end(),
                     [&](const ProjectGrant& g) { return CanGrant(actor, g.Role); });
}

std::vector<RoleDef> TenantRoles::All() const {
  std::vector<RoleDef> out;
  for (const Role& r : Roles()) out.push_back(builtinDef(r));
  for (RoleDef& d : Custom()) out.push_back(std::move(d));
  return out;
}

std::vector<RoleDef> TenantRoles::Custom() const {
  std::vector<std::pair<std::string, RoleDef>> keyed;
  if (custom_) {
    // Entries are copied, not moved, because custom_ is shared and const. The folded name is the
    // primary sort key.
    for (const auto& [id, entry] : *custom_) keyed.emplace_back(base::FoldCase(entry.def.Name), entry.def);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Folding puts "ops" among names starting with "O" rather than after every capitalised name;
    // the ID breaks ties between names that fold alike.
    if (a.first != b.first) return a.first < b.first;
    return a.second.ID < b.second.ID;
  });
  std::vector<RoleDef> out;
  out.reserve(keyed.size());
  for (auto& [key, def] : keyed) out.push_back(std::move(def));
  return out;
}

std::string ValidateRoleName(std::string_view name) {
  // The whole input must decode, so bad bytes in the white space that trimming would drop are
  // refused as well.
  if (!base::DecodeUTF8(name)) throw ErrRoleName;
  const std::string_view trimmed = base::TrimSpace(name);
  const std::optional<std::u32string> cps = base::DecodeUTF8(trimmed);
  // Length is counted in code points after trimming: 40 "é" (80 bytes) pass, and 41 fail.
  if (!cps || cps->empty() || cps->size() > kMaxRoleNameLength) throw ErrRoleName;
  // The rule display and team names follow: C1 controls (U+0080 to
  // U+009F) are refused as well as C0 and DEL.
  if (std::any_of(cps->begin(), cps->end(), base::IsControl)) throw ErrRoleName;
  std::string key = base::FoldCase(trimmed);
  for (const Role& builtin : Roles()) {
    // Built-in names are lower-case ASCII, which folding leaves alone.
    if (key == builtin.str()) throw ErrRoleNameReserved;
  }
  // The trimmed original is returned, with its case kept, not the folded key.
  return std::string(trimmed);
}

}  // namespace vn::control
