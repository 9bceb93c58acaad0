/*
 * Builds a route-pattern-to-Rule table once from static records and answers lookups, refusal texts
 * and decisions from it. Each rule's scope, object kind and unrestricted-only, body-project and
 * grant-read marks are derived from its pattern, not taken from the record. Decide is the main
 * path: a missing rule demands ownership:write, and a project-limited caller passes through the
 * unrestricted, body-project, grant-read and scope checks before the permission test. GrantPerms
 * supplies grant-role permissions for those checks, and Narrow/NarrowTo trim a limited caller's
 * grants to those whose role holds a rule's permission.
 */
#include "authz/decision.h"

#include <algorithm>

#include "authz/rule_table_internal.h"

namespace vn::authz {
namespace {

using RuleMap = std::map<std::string, Rule, std::less<>>;

bool Contains(const std::vector<std::string_view>& list, std::string_view pattern) {
  return std::find(list.begin(), list.end(), pattern) != list.end();
}

// The rules with their derived fields; whatever a static record might say
// about scope and flags is replaced from the pattern.
RuleMap Build() {
  RuleMap table;
  for (const internal::StaticRule& s : internal::StaticRules()) {
    Rule r;
    r.Min = control::Role(std::string(s.min));
    r.Perm = control::Permission(std::string(s.perm));
    r.SelfOnly = s.self_only;
    std::string_view p = s.pattern;
    r.Scope = std::string(kScopeTeam);
    // The leading space anchors the match at the start of the path: "GET
    // /v1/projects/{id}/sources" becomes project scope, while "POST /v1/projects" stays team.
    if (p.ends_with(" /v1/projects/{id}") || p.find(" /v1/projects/{id}/") != std::string_view::npos) {
      r.Scope = std::string(kScopeProject);
    }
    // Runs after the project test, so an object route overrides project scope.
    for (const auto& [pattern, object] : internal::ObjectRoutes()) {
      if (pattern == p) {
        r.Scope = std::string(kScopeObject);
        r.Object = std::string(object);
      }
    }
    r.UnrestrictedOnly = Contains(internal::UnrestrictedOnly(), p);
    r.BodyProject = p == "POST /v1/incidents";
    r.GrantRead = Contains(internal::GrantReads(), p);
    // std::map::emplace does not replace an existing key, so if a pattern is recorded twice, its
    // first record is kept.
    table.emplace(std::string(p), std::move(r));
  }
  return table;
}

const RuleMap& Rules() {
  // A function-local static is initialised once, even under concurrent first calls, and only read
  // afterwards.
  static const RuleMap table = Build();
  return table;
}

const control::Permission& OwnershipWrite() {
  static const control::Permission p("ownership:write");
  return p;
}

// An empty Object, as on project-scope rules, yields "unknown project".
std::string NotFound(std::string_view object) {
  if (object == "alert") return "unknown alert";
  if (object == "log") return "unknown log line";
  if (object == "incident") return "unknown incident";
  return "unknown project";
}

// An empty permission admits any set, including an empty one.
bool Admits(const Rule& rule, const control::PermSet& perms) { return rule.Perm.str().empty() || perms.Has(rule.Perm); }

}  // namespace

const Rule* Lookup(std::string_view pattern) {
  const RuleMap& t = Rules();
  auto it = t.find(pattern);
  // The pointer refers into the static table and stays valid for the process.
  return it == t.end() ? nullptr : &it->second;
}

std::map<std::string, Rule> Table() {
  const RuleMap& t = Rules();
  return std::map<std::string, Rule>(t.begin(), t.end());
}

std::string Refusal(const control::Role& min) {
  if (min == control::kRoleAdmin) return "owner or admin role required";
  if (min == control::kRoleOwner) return "owner role required";
  return min.str() + " role or above required";
}

std::string RefusalFor(std::string_view pattern) {
  const Rule* r = Lookup(pattern);
  return r ? Refusal(r->Min) : "owner role required";
}

bool Allows(std::string_view pattern, const control::PermSet& perms) {
  const Rule* r = Lookup(pattern);
  return r ? Admits(*r, perms) : perms.Has(OwnershipWrite());
}

bool SelfOnly(std::string_view pattern, const control::PermSet& perms) {
  static const control::Permission kOncallWrite("oncall:write");
  const Rule* r = Lookup(pattern);
  return r != nullptr && r->SelfOnly && !perms.Has(kOncallWrite);
}

Decision Decide(std::string_view pattern, const control::TenantRoles& roles, const control::Role& role,
                const control::ProjectAccess& access, const std::vector<std::string>& projects) {
  const Rule* rule = Lookup(pattern);
  if (rule == nullptr) {
    // Without a rule, project limitation plays no part; only the tenant role's ownership:write
    // counts.
    if (!roles.Perms(role).Has(OwnershipWrite())) return {403, "owner role required"};
    return {};
  }
  if (rule->UnrestrictedOnly && access.Limited) return {403, "not available to project-limited members"};
  // Allowed before any permission check; the project named in the body is left to the handler.
  if (access.Limited && rule->BodyProject) return {};
  control::PermSet perms = roles.Perms(role);
  if (access.Limited && rule->GrantRead) {
    std::vector<std::string> granted;
    granted.reserve(access.Grants.size());
    for (const control::ProjectGrant& g : access.Grants) granted.push_back(g.Project);
    // The tenant role's permissions are replaced by the union over all grants; with no grants the
    // set is empty, so only a rule with an empty permission passes.
    perms = GrantPerms(roles, access, granted).first;
  }
  if (access.Limited && rule->Scope != kScopeTeam) {
    // With a viewer grant on "p" and projects {"q"} or {}, reached is false and the result is 404.
    // With {"p"}, the viewer's permissions replace a tenant admin's, so acking an alert gets 403.
    auto [set, reached] = GrantPerms(roles, access, projects);
    if (!reached) return {404, NotFound(rule->Object)};
    perms = set;
  }
  if (!Admits(*rule, perms)) return {403, Refusal(rule->Min)};
  return {};
}

std::pair<control::PermSet, bool> GrantPerms(const control::TenantRoles& roles, const control::ProjectAccess& access,
                                             const std::vector<std::string>& projects) {
  control::PermSet set;
  bool reached = false;
  for (const std::string& project : projects) {
    auto grant = std::find_if(access.Grants.begin(), access.Grants.end(),
                              [&](const control::ProjectGrant& g) { return g.Project == project; });
    // Only the first grant for a project counts. Projects without a grant add nothing and do not
    // set reached.
    if (grant == access.Grants.end()) continue;
    for (const control::Permission& p : roles.Perms(grant->Role).List()) set.Add(p);
    reached = true;
  }
  return {set, reached};
}

control::ProjectAccess Narrow(std::string_view pattern, const control::TenantRoles& roles,
                              const control::ProjectAccess& access) {
  const Rule* r = Lookup(pattern);
  if (r == nullptr || !r->GrantRead) return access;
  return NarrowTo(r->Perm, roles, access);
}

control::ProjectAccess NarrowTo(const control::Permission& perm, const control::TenantRoles& roles,
                                const control::ProjectAccess& access) {
  // An unlimited access or empty permission is returned unchanged. Otherwise the kept grants stay
  // in input order, and the result may be limited with no grants at all.
  if (!access.Limited || perm.str().empty()) return access;
  control::ProjectAccess out;
  out.Limited = true;
  for (const control::ProjectGrant& g : access.Grants) {
    if (roles.Has(g.Role, perm)) out.Grants.push_back(g);
  }
  return out;
}

}  // namespace vn::authz
