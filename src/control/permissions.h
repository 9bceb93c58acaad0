// Roles and permissions: the vocabulary of what a member may do in a tenant.
// A permission is an area, ":" and a level ("alerts:read"); the catalogue
// holds the 48 permissions of the 27 areas; the five built-in roles rank
// owner > admin > member > responder > viewer and each carries a preset set.
//
//   PermSet perms = PresetPerms(kRoleResponder);
//   if (perms.Has(Permission("alerts:write"))) { ... }
//   std::vector<Permission> stored = NormalizePermissions(requested);  // custom roles
//
// Thread-safety: Role, Permission and PermSet are plain values. The tables
// (Areas, Roles, Catalogue, the presets) are built once on first use and only
// read afterwards, so every function here is safe from any thread.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::control {

// A role name: one of the five built-in roles, or a custom role's ID
// ("cr_" and 16 lowercase hex digits), which only the tenant's role set
// knows.
class Role {
 public:
  Role() = default;
  explicit Role(std::string name) : name_(std::move(name)) {}

  const std::string& str() const { return name_; }
  bool empty() const { return name_.empty(); }

  // True for the five built-in names only (byte for byte, lower case).
  bool Valid() const;
  // True when both this role and `min` are built in and this one ranks at
  // least as high. Custom, empty or unknown roles on either side give false.
  bool AtLeast(const Role& min) const;

  friend bool operator==(const Role&, const Role&) = default;
  friend auto operator<=>(const Role&, const Role&) = default;

 private:
  std::string name_;
};

inline const Role kRoleOwner{"owner"};
inline const Role kRoleAdmin{"admin"};
inline const Role kRoleMember{"member"};
inline const Role kRoleResponder{"responder"};
inline const Role kRoleViewer{"viewer"};

// The built-in roles, highest first.
const std::vector<Role>& Roles();

// The display name of a built-in role ("Owner", ..., "Viewer"); empty for
// any other role.
const std::string& PresetName(const Role& role);

// One permission: "<area>:<level>", the level "read" or "write".
class Permission {
 public:
  Permission() = default;
  explicit Permission(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }
  // The text before the first ":" (all of it when there is none).
  std::string_view Area() const;
  // The text after the first ":" (empty when there is none).
  std::string_view Level() const;
  // True when the permission is in the catalogue (exact comparison).
  bool Known() const;
  // Known and outside the "ownership" area: what a custom role may hold.
  bool Grantable() const;

  friend bool operator==(const Permission&, const Permission&) = default;
  friend auto operator<=>(const Permission&, const Permission&) = default;

 private:
  std::string text_;
};

// One row of the area table.
struct Area {
  std::string Name;
  bool Read = false;   // the area has a read permission
  bool Write = false;  // the area has a write permission
  Role WriteFrom;      // least built-in role whose preset holds the write; empty when !Write
};

// The 27 areas, in catalogue order.
const std::vector<Area>& Areas();

// The 48 permissions: for each area in order, its read then its write.
const std::vector<Permission>& Catalogue();

// A set of catalogue permissions (a bit per catalogue entry). Permissions
// outside the catalogue cannot be members: nothing grants them.
class PermSet {
 public:
  PermSet() = default;

  // Adds `p`; false (and no change) when `p` is not in the catalogue.
  bool Add(const Permission& p);
  bool Has(const Permission& p) const;
  // True when every member of `other` is in this set (the empty set is
  // covered by any set).
  bool Covers(const PermSet& other) const { return (other.bits_ & ~bits_).none(); }
  // The members sorted in ascending byte order; empty (never absent) for an
  // empty set.
  std::vector<Permission> List() const;
  std::size_t size() const { return bits_.count(); }
  bool empty() const { return bits_.none(); }

  friend bool operator==(const PermSet&, const PermSet&) = default;

 private:
  static constexpr std::size_t kCatalogueSize = 48;
  std::bitset<kCatalogueSize> bits_;
};

// A fresh copy of the built-in role's preset set; empty for any other role.
PermSet PresetPerms(const Role& role);

// "control: ownership permissions cannot be granted".
extern const base::Error ErrOwnershipPermission;

// A permission outside the catalogue: "unknown permission: <permission>".
class InvalidPermissionError : public base::Error {
 public:
  explicit InvalidPermissionError(control::Permission p);
  const control::Permission& Permission() const { return permission_; }
  VN_ERROR_CLONE(InvalidPermissionError)

 private:
  control::Permission permission_;
};

// The stored form of a custom role's permissions: each write brings the read
// of its area (when the area has one), sorted in byte order, without
// duplicates. The first offending element decides the error: a permission
// outside the catalogue throws InvalidPermissionError, "ownership:write"
// throws ErrOwnershipPermission.
std::vector<Permission> NormalizePermissions(const std::vector<Permission>& perms);

}  // namespace vn::control
