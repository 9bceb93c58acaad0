/*
 * Ranks roles and builds the permission catalogue and each role's preset permission set, all
 * derived from the Areas table. Areas gives each area whether it has a read and a write
 * permission, and the lowest role that gets the write by default. Catalogue turns that table into
 * an ordered list of "area:read" and "area:write" permissions, and catalogueIndex maps each one to
 * its position, which PermSet uses as its bit index. Presets and preset names are looked up by
 * rank with the highest role first, so Roles(), rank and PresetName must keep the same order.
 */
#include "control/permissions.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace vn::control {
namespace {

// Every table below is built from literals inside a function-local static,
// so it is ready whenever the first caller arrives, even during another
// file's static initialisation.

int rank(std::string_view role) {
  // Owner ranks 5, down to viewer at 1. Any other name, including the empty role, ranks 0, which
  // Valid and AtLeast treat as invalid.
  static constexpr std::array<std::string_view, 5> kHighestFirst = {"owner", "admin", "member", "responder",
                                                                    "viewer"};
  for (std::size_t i = 0; i < kHighestFirst.size(); ++i) {
    if (role == kHighestFirst[i]) return static_cast<int>(kHighestFirst.size() - i);
  }
  return 0;
}

// Built once from Catalogue; each value is the permission's position, which doubles as its bit in
// PermSet.
const std::unordered_map<std::string, std::size_t>& catalogueIndex() {
  static const std::unordered_map<std::string, std::size_t> index = [] {
    std::unordered_map<std::string, std::size_t> m;
    const std::vector<Permission>& c = Catalogue();
    for (std::size_t i = 0; i < c.size(); ++i) m.emplace(c[i].str(), i);
    return m;
  }();
  return index;
}

// -1 when `p` is not in the catalogue.
long indexOf(const Permission& p) {
  const auto& index = catalogueIndex();
  auto it = index.find(p.str());
  return it == index.end() ? -1 : static_cast<long>(it->second);
}

// One set per role in Roles() order, owner first. Every role gets every read permission, and a
// write goes to roles at or above the area's WriteFrom. For example, responder gets alerts:write
// but not projects:write, and viewer gets no write at all.
std::vector<PermSet> buildPresets() {
  std::vector<PermSet> out;
  for (const Role& role : Roles()) {
    PermSet set;
    for (const Area& a : Areas()) {
      if (a.Read) set.Add(Permission(a.Name + ":read"));
      if (a.Write && role.AtLeast(a.WriteFrom)) set.Add(Permission(a.Name + ":write"));
    }
    out.push_back(set);
  }
  return out;
}

}  // namespace

bool Role::Valid() const { return rank(name_) > 0; }

// Both roles must be known: an unknown role is never at least another role, and no role is at
// least an unknown one.
bool Role::AtLeast(const Role& min) const {
  int mine = rank(name_);
  int theirs = rank(min.name_);
  return mine > 0 && theirs > 0 && mine >= theirs;
}

const std::vector<Role>& Roles() {
  static const std::vector<Role> roles = {Role("owner"), Role("admin"), Role("member"), Role("responder"),
                                          Role("viewer")};
  return roles;
}

const std::string& PresetName(const Role& role) {
  static const std::array<std::string, 5> names = {"Owner", "Admin", "Member", "Responder", "Viewer"};
  static const std::string none;
  int r = rank(role.str());
  // Rank 5 (owner) maps to names[0] and rank 1 (viewer) to names[4]; an unknown role gets the
  // empty string.
  return r == 0 ? none : names[names.size() - static_cast<std::size_t>(r)];
}

std::string_view Permission::Area() const {
  std::string_view t = text_;
  // Without a colon, the whole text is the area.
  return t.substr(0, t.find(':'));
}

std::string_view Permission::Level() const {
  std::string_view t = text_;
  std::size_t colon = t.find(':');
  // Without a colon, the level is empty.
  return colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
}

bool Permission::Known() const { return indexOf(*this) >= 0; }

// Ownership permissions are known but never grantable.
bool Permission::Grantable() const { return Known() && Area() != "ownership"; }

const std::vector<Area>& Areas() {
  // The fields are, in order: name, has read, has write, and the lowest role that gets the write
  // by default. Areas without a write carry an empty role, which buildPresets never reads because
  // it checks Write first. The order here fixes catalogue order and bit positions.
  static const std::vector<Area> areas = {
      {"alerts", true, true, Role("responder")},
      {"incidents", true, true, Role("responder")},
      {"mutes", true, true, Role("responder")},
      {"oncall_overrides", true, true, Role("responder")},
      {"incident_publishing", false, true, Role("member")},
      {"oncall", true, true, Role("member")},
      {"projects", true, true, Role("member")},
      {"sources", true, true, Role("member")},
      {"rules", true, true, Role("member")},
      {"maintenance", true, true, Role("member")},
      {"checks", true, true, Role("member")},
      {"views", true, true, Role("member")},
      {"webhooks", true, true, Role("member")},
      {"integrations", true, true, Role("member")},
      {"actions", true, true, Role("member")},
      {"reports", true, true, Role("member")},
      {"project_admin", false, true, Role("admin")},
      {"logs", true, true, Role("admin")},
      {"secrets", true, true, Role("admin")},
      {"sla", true, false, Role()},
      {"status_pages", true, true, Role("admin")},
      {"incident_settings", true, true, Role("admin")},
      {"team_settings", true, true, Role("admin")},
      {"members", true, true, Role("admin")},
      {"audit", true, false, Role()},
      {"billing", true, false, Role()},
      {"ownership", false, true, Role("owner")},
  };
  return areas;
}

const std::vector<Permission>& Catalogue() {
  static const std::vector<Permission> catalogue = [] {
    std::vector<Permission> c;
    for (const Area& a : Areas()) {
      if (a.Read) c.emplace_back(a.Name + ":read");
      if (a.Write) c.emplace_back(a.Name + ":write");
    }
    return c;
  }();
  return catalogue;
}

// An unknown permission returns false and leaves the set unchanged.
bool PermSet::Add(const Permission& p) {
  long i = indexOf(p);
  if (i < 0) return false;
  bits_.set(static_cast<std::size_t>(i));
  return true;
}

bool PermSet::Has(const Permission& p) const {
  long i = indexOf(p);
  return i >= 0 && bits_.test(static_cast<std::size_t>(i));
}

std::vector<Permission> PermSet::List() const {
  std::vector<Permission> out;
  const std::vector<Permission>& c = Catalogue();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (bits_.test(i)) out.push_back(c[i]);
  }
  // The list is sorted by Permission's ordering, not by catalogue order.
  std::sort(out.begin(), out.end());
  return out;
}

PermSet PresetPerms(const Role& role) {
  static const std::vector<PermSet> presets = buildPresets();
  int r = rank(role.str());
  // Uses the same rank-to-index rule as PresetName; an unknown role gets an empty set.
  return r == 0 ? PermSet() : presets[presets.size() - static_cast<std::size_t>(r)];
}

const base::Error ErrOwnershipPermission = base::Error::Sentinel("control: ownership permissions cannot be granted");

InvalidPermissionError::InvalidPermissionError(control::Permission p)
    : base::Error("unknown permission: " + p.str()), permission_(std::move(p)) {}

// One bad entry throws, and nothing is returned. Duplicates collapse, and a write brings its read
// with it, so {alerts:write, alerts:write} gives alerts:read and alerts:write.
std::vector<Permission> NormalizePermissions(const std::vector<Permission>& perms) {
  PermSet set;
  for (const Permission& p : perms) {
    if (!p.Known()) throw InvalidPermissionError(p);
    if (!p.Grantable()) throw ErrOwnershipPermission;
    set.Add(p);
    if (p.Level() == "write") {
      // Write-only areas have no read to add; Add refuses it.
      set.Add(Permission(std::string(p.Area()) + ":read"));
    }
  }
  return set.List();
}

}  // namespace vn::control
