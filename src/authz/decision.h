// The authorization decision: each tenant-plane route pattern has one rule
// saying which permission the caller's role must hold and how the route
// relates to projects; these functions judge a caller against it.
//
//   vn::authz::Decision d = vn::authz::Decide("POST /v1/alerts/{id}/ack", roles, role, access, {"api"});
//   if (!d.Allowed()) return vn::httpx::WriteError(w, d.Status, d.Message);
//   // 403 "responder role or above required", or 404 "unknown alert" for a
//   // project-limited member without a grant on api
//
// A caller who is not limited to projects is judged by Allows on the
// permissions of their tenant role (refused with 403 and RefusalFor); a
// project-limited caller by Decide with the projects the request touches,
// and then carries Narrow's access. Decide without limitation reduces to
// Allows and RefusalFor.
//
// Thread-safety: the rule table is built once on first use and only read
// afterwards; every function is pure and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/permissions.h"
#include "control/project_access.h"
#include "control/roles.h"

namespace vn::authz {

// What a project-limited member's grants are checked against.
inline constexpr std::string_view kScopeTeam = "team";        // the tenant as a whole
inline constexpr std::string_view kScopeProject = "project";  // the {id} project of the path
inline constexpr std::string_view kScopeObject = "object";    // the project(s) of the named object

// The authorization rule of one route pattern.
struct Rule {
  control::Role Min;         // least built-in role that passes; words the refusal only
  control::Permission Perm;  // needed permission; empty: none
  bool SelfOnly = false;     // acts for the caller only without "oncall:write"
  std::string Scope;         // kScopeTeam, kScopeProject or kScopeObject
  std::string Object;        // "alert", "log", "incident", or empty
  bool UnrestrictedOnly = false;  // refused to project-limited members
  bool BodyProject = false;       // the project is in the body; the handler checks it
  bool GrantRead = false;         // a team-wide list filtered to visible projects
  bool operator==(const Rule&) const = default;
};

// The outcome of a check: Status 0 when allowed, else the HTTP status and
// the refusal sentence.
struct Decision {
  int Status = 0;
  std::string Message;
  bool Allowed() const { return Status == 0; }
  bool operator==(const Decision&) const = default;
};

// The rule of `pattern` ("POST /v1/alerts/{id}/ack", exactly as
// registered), or nullptr. The rule lives as long as the process.
const Rule* Lookup(std::string_view pattern);

// A copy of the whole table.
std::map<std::string, Rule> Table();

// "owner or admin role required" for admin, "owner role required" for owner,
// else "<min> role or above required".
std::string Refusal(const control::Role& min);

// Refusal of the pattern's Min; "owner role required" without a rule.
std::string RefusalFor(std::string_view pattern);

// Whether `perms` holds the pattern's permission (any set passes an empty
// one); without a rule, whether it holds "ownership:write".
bool Allows(std::string_view pattern, const control::PermSet& perms);

// True when the pattern's rule is self-only and `perms` lacks
// "oncall:write": the handler then acts only on the caller's own account.
bool SelfOnly(std::string_view pattern, const control::PermSet& perms);

// Judges a caller with tenant role `role` and `access` on `pattern`, for a
// request touching `projects`.
Decision Decide(std::string_view pattern, const control::TenantRoles& roles, const control::Role& role,
                const control::ProjectAccess& access, const std::vector<std::string>& projects);

// The union of the permissions of the caller's grant roles on `projects`,
// and whether any of them has a grant.
std::pair<control::PermSet, bool> GrantPerms(const control::TenantRoles& roles, const control::ProjectAccess& access,
                                             const std::vector<std::string>& projects);

// On a grant-read pattern, NarrowTo its permission; otherwise `access`.
control::ProjectAccess Narrow(std::string_view pattern, const control::TenantRoles& roles,
                              const control::ProjectAccess& access);

// A limited access keeping only the grants whose role holds `perm`;
// `access` itself when not limited or `perm` is empty.
control::ProjectAccess NarrowTo(const control::Permission& perm, const control::TenantRoles& roles,
                                const control::ProjectAccess& access);

}  // namespace vn::authz
