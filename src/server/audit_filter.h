// The audit log as a member limited to some projects reads it: an entry is
// hidden when its detail names a project they may not see as a whole word,
// or when it is about an alert, incident or saved view of such a project.
//
//   AuditFilter f{access, hidden, &store};   // store may be null
//   if (f.shows(entry)) page.push_back(entry);
//   bool named = auditNamesAny("api-gateway/errors", {"api"});  // false
//
// Thread-safety: an AuditFilter is used by one request on one thread; the
// store it points to is shared and must outlive it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "control/project_access.h"

namespace vn::control {
struct AuditEntry;
}  // namespace vn::control

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

// The actions whose detail carries project names: "project.create" (the
// name) and "project.rename" (old name, " -> ", new name).
inline constexpr std::array<std::string_view, 2> auditNameActions = {"project.create", "project.rename"};

// What separates the two names of a "project.rename" detail.
inline constexpr std::string_view kAuditRenameArrow = " -> ";

// Whether `c` belongs to a word for the name match: ASCII letters, digits,
// '-', '_' and '.'.
bool auditWordByte(unsigned char c);

// Whether any of `hidden` occurs in `detail` as a whole word: neither the
// byte before an occurrence nor the one after it (where there is one) is a
// word byte. Empty names never match.
bool auditNamesAny(std::string_view detail, const std::vector<std::string>& hidden);

// The filter of one limited caller's request.
struct AuditFilter {
  // The caller's project access; a grant on a project is what lets them see
  // entries about it.
  control::ProjectAccess access;
  // Every project name ever seen in the tenant that the caller holds no
  // grant on.
  std::vector<std::string> hidden;
  // The tenant's store; null when the tenant's data lives on its own box,
  // and then only the names decide.
  store::Store* st = nullptr;

  // Whether the caller may see `e`. Throws the store's read error.
  bool shows(const control::AuditEntry& e) const;
  // Whether an "incident." entry with this detail may be shown: a detail
  // that names no incident ("INC-" and a number), or one about no incident
  // kept, is shown; otherwise whether a grant covers one of the projects the
  // incident touches. Throws the store's read error.
  bool showsIncident(std::string_view detail) const;
  // Whether an entry about saved view `id` may be shown: a view no longer
  // kept is; otherwise only when the caller sees every project it names.
  // Throws the store's read error.
  bool showsView(std::string_view id) const;
};

}  // namespace vn::server
