#include "authz/decision.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authz/rule_table_internal.h"
#include "http/mux.h"

namespace vn::authz {
namespace {

using control::Permission;
using control::PermSet;
using control::ProjectAccess;
using control::ProjectGrant;
using control::Role;
using control::TenantRoles;

const Role kCustomNoLogs("cr_00000000000000a1");    // alerts:read only
const Role kCustomNothing("cr_00000000000000a2");  // no permission at all

TenantRoles Roles() {
  return TenantRoles({
      control::RoleDef{kCustomNoLogs, "Alert reader", false, {Permission("alerts:read")}, 1, 1},
      control::RoleDef{kCustomNothing, "Nothing", false, {}, 1, 1},
  });
}

ProjectAccess Limited(std::vector<ProjectGrant> grants) { return ProjectAccess{true, std::move(grants)}; }

// The method and the path of a pattern ("GET", "/v1/roles").
std::pair<std::string_view, std::string_view> Split(std::string_view pattern) {
  std::size_t space = pattern.find(' ');
  if (space == std::string_view::npos) return {"", pattern};
  return {pattern.substr(0, space), pattern.substr(space + 1)};
}

// A request path of the pattern's shape, each wildcard filled with a value
// that no literal segment uses.
std::string PathOfShape(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t close = path[i] == '{' ? path.find('}', i) : std::string_view::npos;
    if (close != std::string_view::npos) {
      out += "w7";
      i = close + 1;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// Read from the static records, not from Table(): a map would hide a pattern
// recorded twice.
TEST(Table, EveryPatternIsARouteTheRouterAccepts) {
  http::Mux mux;
  const http::Handler unused = [](http::ResponseWriter&, http::Request&) {};
  for (const internal::StaticRule& r : internal::StaticRules()) {
    SCOPED_TRACE(r.pattern);
    auto [method, path] = Split(r.pattern);
    EXPECT_THAT(method, ::testing::AnyOf("GET", "POST", "PUT", "PATCH", "DELETE"));
    EXPECT_EQ(path.find("..."), std::string_view::npos) << "a rule's wildcards match one segment each";
    // Throws http::ErrInvalidPattern for a malformed pattern or wildcard, and
    // http::ErrDuplicatePattern for a second record of the same method and
    // shape (the same pattern, or one with other wildcard names).
    EXPECT_NO_THROW(mux.Handle(r.pattern, unused));
  }
  // The router picks each pattern for a request of its shape, so no rule is
  // shadowed by a more specific one.
  for (const auto& [pattern, rule] : Table()) {
    auto [method, path] = Split(pattern);
    EXPECT_EQ(mux.Match(method, PathOfShape(path)).value_or("<no match>"), pattern);
  }
}

TEST(Table, DerivedListsNameRecordedPatterns) {
  auto expect_recorded = [](std::string_view list, const std::vector<std::string_view>& patterns) {
    std::set<std::string_view> seen;
    for (std::string_view p : patterns) {
      SCOPED_TRACE(std::string(list) + ": " + std::string(p));
      EXPECT_NE(Lookup(p), nullptr) << "no rule";
      EXPECT_TRUE(seen.insert(p).second) << "listed twice";
    }
  };
  std::vector<std::string_view> objects;
  for (const auto& [pattern, object] : internal::ObjectRoutes()) objects.push_back(pattern);
  expect_recorded("object routes", objects);
  expect_recorded("unrestricted-only", internal::UnrestrictedOnly());
  expect_recorded("grant reads", internal::GrantReads());
}

// What a project-limited member's grants are checked against follows from
// the path: a project route names its project as /v1/projects/{id}; the
// object routes are the alert actions, one log line, and one incident with
// everything below it. A route left at team scope by mistake would let a
// limited member act on projects they have no grant for.
TEST(Table, ScopeFollowsThePath) {
  for (const auto& [pattern, rule] : Table()) {
    SCOPED_TRACE(pattern);
    std::string_view path = Split(pattern).second;
    std::string_view scope = kScopeTeam, object;
    if (path == "/v1/projects/{id}" || path.starts_with("/v1/projects/{id}/")) scope = kScopeProject;
    if (path.starts_with("/v1/alerts/{id}/")) scope = kScopeObject, object = "alert";
    if (path == "/v1/logs/{id}") scope = kScopeObject, object = "log";
    if (path == "/v1/incidents/{number}" || path.starts_with("/v1/incidents/{number}/")) {
      scope = kScopeObject, object = "incident";
    }
    EXPECT_EQ(rule.Scope, scope);
    EXPECT_EQ(rule.Object, object);
    EXPECT_EQ(rule.BodyProject, pattern == "POST /v1/incidents");
  }
}

// The least role only words the refusal, so nothing else would show a record
// whose least role does not match its permission.
TEST(Table, LeastRoleIsTheLeastThatHoldsThePermission) {
  for (const auto& [pattern, rule] : Table()) {
    SCOPED_TRACE(pattern);
    if (rule.Perm.str().empty()) {
      EXPECT_EQ(rule.Min, control::kRoleViewer);
      continue;
    }
    const Role* least = nullptr;
    for (const Role& role : control::Roles()) {  // highest first
      if (control::PresetPerms(role).Has(rule.Perm)) least = &role;
    }
    ASSERT_NE(least, nullptr) << "no built-in role holds " << rule.Perm.str();
    EXPECT_EQ(rule.Min, *least);
  }
}

// The routes that act for the caller only unless the role may manage the
// whole rota: the on-call overrides, which a responder may take and drop.
TEST(Table, SelfOnlyRoutes) {
  std::set<std::string> self_only;
  for (const auto& [pattern, rule] : Table()) {
    if (rule.SelfOnly) self_only.insert(pattern);
  }
  EXPECT_EQ(self_only, (std::set<std::string>{
                           "POST /v1/projects/{id}/oncall/schedules/{sid}/overrides",
                           "DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}",
                       }));
}

TEST(Refusal, Texts) {
  EXPECT_EQ(Refusal(control::kRoleOwner), "owner role required");
  EXPECT_EQ(Refusal(control::kRoleAdmin), "owner or admin role required");
  EXPECT_EQ(Refusal(control::kRoleMember), "member role or above required");
  EXPECT_EQ(Refusal(control::kRoleResponder), "responder role or above required");
  EXPECT_EQ(Refusal(control::kRoleViewer), "viewer role or above required");
  EXPECT_EQ(RefusalFor("GET /nope"), "owner role required");
  EXPECT_EQ(RefusalFor("DELETE /v1/projects/{id}"), "owner or admin role required");
}

// How a route relates to projects, as the route table marks it.
enum class Reach {
  kTeam,          // the tenant as a whole
  kProject,       // the {id} project of the path
  kAlert,         // the project of the alert {id}
  kLog,           // the project of the log line {id}
  kIncident,      // the projects of the incident {number}
  kGrantRead,     // a team-wide list filtered to the caller's projects
  kUnrestricted,  // refused to project-limited members
  kBodyProject,   // the project is named in the body
};

struct Sample {
  const char* pattern;
  const char* min;   // the least built-in role the route admits
  const char* perm;  // empty: any member passes
  Reach reach;
};

// Routes of the table with their least role, permission and marks, written
// down from the route table: every permission, every least role, every scope
// and object kind, and each of the marks.
const Sample kSamples[] = {
    {"GET /v1/pull", "viewer", "alerts:read", Reach::kGrantRead},
    {"POST /v1/alerts/{id}/ack", "responder", "alerts:write", Reach::kAlert},
    {"GET /v1/incidents/{number}", "viewer", "incidents:read", Reach::kIncident},
    {"POST /v1/incidents", "responder", "incidents:write", Reach::kBodyProject},
    {"POST /v1/incidents/{number}/accept", "responder", "incidents:write", Reach::kIncident},
    {"GET /v1/projects/{id}/mutes", "viewer", "mutes:read", Reach::kProject},
    {"PUT /v1/projects/{id}/rules/{name}/mute", "responder", "mutes:write", Reach::kProject},
    {"GET /v1/projects/{id}/oncall/schedules/{sid}/overrides", "viewer", "oncall_overrides:read", Reach::kProject},
    {"DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}", "responder", "oncall_overrides:write",
     Reach::kProject},
    {"PUT /v1/incidents/{number}/publish", "member", "incident_publishing:write", Reach::kIncident},
    {"GET /v1/oncall/schedules", "viewer", "oncall:read", Reach::kGrantRead},
    {"POST /v1/projects/{id}/oncall/schedules", "member", "oncall:write", Reach::kProject},
    {"GET /v1/projects", "viewer", "projects:read", Reach::kGrantRead},
    {"POST /v1/projects", "member", "projects:write", Reach::kUnrestricted},
    {"GET /v1/projects/{id}/sources", "viewer", "sources:read", Reach::kProject},
    {"PUT /v1/projects/{id}/sources/{name}", "member", "sources:write", Reach::kProject},
    {"GET /v1/projects/{id}/rules/{name}", "viewer", "rules:read", Reach::kProject},
    {"DELETE /v1/projects/{id}/rules/{name}", "member", "rules:write", Reach::kProject},
    {"POST /v1/projects/{id}/maintenance-windows/preview", "viewer", "maintenance:read", Reach::kProject},
    {"PUT /v1/projects/{id}/maintenance-windows/{wid}", "member", "maintenance:write", Reach::kProject},
    {"GET /v1/projects/{id}/checks/{name}/runs/{run}/artifacts/{kind}", "viewer", "checks:read", Reach::kProject},
    {"POST /v1/projects/{id}/checks", "member", "checks:write", Reach::kProject},
    {"GET /v1/views", "viewer", "views:read", Reach::kTeam},
    {"DELETE /v1/views/{id}", "member", "views:write", Reach::kTeam},
    {"GET /v1/projects/{id}/webhooks", "viewer", "webhooks:read", Reach::kProject},
    {"PATCH /v1/projects/{id}/webhooks/{wid}", "member", "webhooks:write", Reach::kProject},
    {"GET /v1/integrations", "viewer", "integrations:read", Reach::kGrantRead},
    {"POST /v1/projects/{id}/integrations/{iid}/test", "member", "integrations:write", Reach::kProject},
    {"GET /v1/projects/{id}/actions/{aid}/executions", "viewer", "actions:read", Reach::kProject},
    {"POST /v1/projects/{id}/actions/{aid}/run", "member", "actions:write", Reach::kProject},
    {"GET /v1/projects/{id}/reports/{rid}", "viewer", "reports:read", Reach::kProject},
    {"POST /v1/projects/{id}/reports/{rid}/rotate-uuid", "member", "reports:write", Reach::kProject},
    {"DELETE /v1/projects/{id}/reports/{rid}", "admin", "project_admin:write", Reach::kProject},
    {"DELETE /v1/projects/{id}", "admin", "project_admin:write", Reach::kProject},
    {"GET /v1/logs/{id}", "viewer", "logs:read", Reach::kLog},
    {"GET /v1/logs/facets", "viewer", "logs:read", Reach::kGrantRead},
    {"DELETE /v1/logs/{id}", "admin", "logs:write", Reach::kLog},
    {"GET /v1/secret-findings", "viewer", "secrets:read", Reach::kGrantRead},
    {"POST /v1/projects/{id}/secret-findings/{fid}/dismiss", "admin", "secrets:write", Reach::kProject},
    {"GET /v1/sla/components", "viewer", "sla:read", Reach::kTeam},
    {"GET /v1/sla/response-times", "viewer", "sla:read", Reach::kGrantRead},
    {"GET /v1/status-pages/{pid}/components/{cid}/timeline", "viewer", "status_pages:read", Reach::kTeam},
    {"DELETE /v1/status-pages/{pid}/components/{cid}/phases/{phid}", "admin", "status_pages:write",
     Reach::kUnrestricted},
    {"GET /v1/issue-trackers", "viewer", "incident_settings:read", Reach::kTeam},
    {"PUT /v1/incident-settings", "admin", "incident_settings:write", Reach::kTeam},
    {"POST /v1/issue-trackers/{id}/webhook-secret", "admin", "incident_settings:write", Reach::kUnrestricted},
    {"GET /v1/relay", "viewer", "team_settings:read", Reach::kTeam},
    {"POST /v1/tenants/{tid}/rename", "admin", "team_settings:write", Reach::kTeam},
    {"PUT /v1/tenants/{tid}/ai-actions", "admin", "team_settings:write", Reach::kTeam},
    {"GET /v1/tenants/{tid}/members", "viewer", "members:read", Reach::kTeam},
    {"GET /v1/tenants/{tid}/invites", "admin", "members:write", Reach::kUnrestricted},
    {"GET /v1/tenants/{tid}/audit", "viewer", "audit:read", Reach::kTeam},
    {"GET /v1/tenants/{tid}/plan", "viewer", "billing:read", Reach::kTeam},
    {"POST /v1/tenants/{tid}/delete", "owner", "ownership:write", Reach::kTeam},
    {"DELETE /v1/tenants/{tid}/roles/{rid}", "owner", "ownership:write", Reach::kTeam},
    {"GET /v1/roles", "viewer", "", Reach::kTeam},
    {"DELETE /v1/tenants/{tid}/keys/{kid}", "viewer", "", Reach::kTeam},
};

// The built-in roles from the lowest up: each holds every permission of the
// ones below it.
const char* const kLowestFirst[] = {"viewer", "responder", "member", "admin", "owner"};

int Rank(std::string_view role) {
  for (int i = 0; i < 5; ++i) {
    if (role == kLowestFirst[i]) return i + 1;
  }
  return 0;
}

std::string RefusalText(std::string_view min) {
  if (min == "owner") return "owner role required";
  if (min == "admin") return "owner or admin role required";
  if (min == "member") return "member role or above required";
  if (min == "responder") return "responder role or above required";
  return "viewer role or above required";
}

// A caller acting with built-in role `role`.
Decision Expected(const Sample& s, std::string_view role) {
  if (std::string_view(s.perm).empty() || Rank(role) >= Rank(s.min)) return {};
  return {403, RefusalText(s.min)};
}

// A project-limited caller with tenant role `tenant_role` and, when `grant`
// is not empty, a grant on project "p" with that role, on a request that
// touches `project`.
Decision ExpectedLimited(const Sample& s, std::string_view tenant_role, std::string_view grant,
                         std::string_view project) {
  bool reached = !grant.empty() && project == "p";
  switch (s.reach) {
    case Reach::kUnrestricted:
      return {403, "not available to project-limited members"};
    case Reach::kBodyProject:
      return {};
    case Reach::kTeam:
      return Expected(s, tenant_role);
    case Reach::kGrantRead:
      // The union of the grants' permissions; no grant holds none.
      if (grant.empty()) return std::string_view(s.perm).empty() ? Decision{} : Decision{403, RefusalText(s.min)};
      return Expected(s, grant);
    case Reach::kProject:
      return reached ? Expected(s, grant) : Decision{404, "unknown project"};
    case Reach::kAlert:
      return reached ? Expected(s, grant) : Decision{404, "unknown alert"};
    case Reach::kLog:
      return reached ? Expected(s, grant) : Decision{404, "unknown log line"};
    case Reach::kIncident:
      return reached ? Expected(s, grant) : Decision{404, "unknown incident"};
  }
  return {};
}

TEST(Decide, SampleCoversEveryPermissionAndLeastRole) {
  std::set<std::string> perms, mins;
  for (const Sample& s : kSamples) {
    perms.insert(s.perm);
    mins.insert(s.min);
  }
  for (const Permission& p : control::Catalogue()) EXPECT_TRUE(perms.count(p.str())) << p.str();
  EXPECT_TRUE(perms.count("")) << "a route without a permission";
  EXPECT_EQ(mins.size(), 5u);
}

TEST(Decide, BuiltInRolesOnSampleRoutes) {
  TenantRoles roles;
  for (const Sample& s : kSamples) {
    EXPECT_EQ(RefusalFor(s.pattern), RefusalText(s.min)) << s.pattern;
    for (const char* role : kLowestFirst) {
      SCOPED_TRACE(std::string(s.pattern) + " as " + role);
      Decision want = Expected(s, role);
      EXPECT_EQ(Decide(s.pattern, roles, Role(role), ProjectAccess{}, {}), want);
      EXPECT_EQ(Allows(s.pattern, control::PresetPerms(Role(role))), want.Allowed());
    }
  }
}

// A custom role passes exactly when it holds the route's permission, and is
// refused in the words of the route's least built-in role.
TEST(Decide, CustomRolesOnSampleRoutes) {
  const Role only("cr_00000000000000b1");
  const Role all_but("cr_00000000000000b2");
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.pattern);
    std::vector<Permission> others;
    for (const Permission& p : control::Catalogue()) {
      if (p.str() != s.perm) others.push_back(p);
    }
    TenantRoles roles({
        control::RoleDef{only, "Only", false, {Permission(s.perm)}, 1, 1},
        control::RoleDef{all_but, "All but", false, others, 1, 1},
    });
    const std::string_view perm = s.perm;
    // No custom role can hold ownership:write.
    if (perm.empty() || perm != "ownership:write") {
      EXPECT_TRUE(Decide(s.pattern, roles, only, ProjectAccess{}, {}).Allowed());
    } else {
      EXPECT_EQ(Decide(s.pattern, roles, only, ProjectAccess{}, {}), (Decision{403, "owner role required"}));
    }
    if (perm.empty()) {
      EXPECT_TRUE(Decide(s.pattern, roles, all_but, ProjectAccess{}, {}).Allowed());
    } else {
      EXPECT_EQ(Decide(s.pattern, roles, all_but, ProjectAccess{}, {}), (Decision{403, RefusalText(s.min)}));
    }
  }
}

TEST(Decide, ProjectLimitedMembersOnSampleRoutes) {
  TenantRoles roles;
  std::vector<std::string> grants(std::begin(kLowestFirst), std::end(kLowestFirst));
  grants.push_back("");  // no grant at all
  for (const Sample& s : kSamples) {
    for (const char* tenant_role : kLowestFirst) {
      for (const std::string& grant : grants) {
        ProjectAccess access = grant.empty() ? Limited({}) : Limited({{"p", Role(grant)}});
        for (const char* project : {"p", "q"}) {
          SCOPED_TRACE(fmt::format("{} as {} granted {} on p, touching {}", s.pattern, tenant_role,
                                   grant.empty() ? "nothing" : grant, project));
          EXPECT_EQ(Decide(s.pattern, roles, Role(tenant_role), access, {project}),
                    ExpectedLimited(s, tenant_role, grant, project));
        }
      }
    }
  }
}

TEST(Decide, PatternsWithoutRuleAdmitOnlyTheOwner) {
  TenantRoles roles;
  for (const char* pattern : {"GET /v1/me", "GET /healthz", "GET /no/such/route"}) {
    for (const char* role : kLowestFirst) {
      SCOPED_TRACE(std::string(pattern) + " as " + role);
      Decision want = std::string_view(role) == "owner" ? Decision{} : Decision{403, "owner role required"};
      EXPECT_EQ(Decide(pattern, roles, Role(role), ProjectAccess{}, {}), want);
      EXPECT_EQ(Decide(pattern, roles, Role(role), Limited({}), {}), want) << "limitation plays no part";
    }
  }
}

TEST(Decide, LimitedMembers) {
  TenantRoles roles = Roles();
  ProjectAccess viewer_on_p = Limited({{"p", control::kRoleViewer}});
  EXPECT_EQ(Decide("POST /v1/alerts/{id}/ack", roles, control::kRoleAdmin, viewer_on_p, {"p"}),
            (Decision{403, "responder role or above required"}));
  EXPECT_EQ(Decide("POST /v1/alerts/{id}/ack", roles, control::kRoleAdmin, viewer_on_p, {"q"}),
            (Decision{404, "unknown alert"}));
  EXPECT_EQ(Decide("POST /v1/alerts/{id}/ack", roles, control::kRoleAdmin, viewer_on_p, {}),
            (Decision{404, "unknown alert"})) << "an alert that does not exist";
  EXPECT_EQ(Decide("GET /v1/projects/{id}/sources", roles, control::kRoleAdmin, viewer_on_p, {"other"}),
            (Decision{404, "unknown project"}));
  EXPECT_EQ(Decide("GET /v1/logs/{id}", roles, control::kRoleAdmin, viewer_on_p, {"x"}),
            (Decision{404, "unknown log line"}));
  EXPECT_EQ(Decide("POST /v1/projects", roles, control::kRoleAdmin, Limited({{"p", control::kRoleAdmin}}), {}),
            (Decision{403, "not available to project-limited members"}));
  EXPECT_TRUE(Decide("POST /v1/projects", roles, control::kRoleMember, ProjectAccess{}, {}).Allowed());
  EXPECT_TRUE(Decide("POST /v1/incidents", roles, control::kRoleViewer, Limited({}), {}).Allowed());

  // An incident in p1 and p2, granted p2 as responder: reachable with those rights.
  ProjectAccess p2 = Limited({{"p2", control::kRoleResponder}});
  EXPECT_TRUE(Decide("POST /v1/incidents/{number}/accept", roles, control::kRoleViewer, p2, {"p1", "p2"}).Allowed());
  EXPECT_EQ(Decide("POST /v1/incidents/{number}/accept", roles, control::kRoleViewer, Limited({}), {"p1", "p2"}),
            (Decision{404, "unknown incident"}));

  // A team route judges by the tenant role.
  EXPECT_TRUE(Decide("PUT /v1/incident-settings", roles, control::kRoleAdmin, viewer_on_p, {}).Allowed());
  EXPECT_FALSE(Decide("PUT /v1/incident-settings", roles, control::kRoleMember, viewer_on_p, {}).Allowed());
}

TEST(Decide, GrantReadUnionAndNarrow) {
  TenantRoles roles = Roles();
  ProjectAccess mixed = Limited({{"p1", control::kRoleViewer}, {"p2", kCustomNoLogs}});
  EXPECT_TRUE(Decide("GET /v1/logs", roles, control::kRoleViewer, mixed, {}).Allowed());
  ProjectAccess narrowed = Narrow("GET /v1/logs", roles, mixed);
  EXPECT_TRUE(narrowed.Limited);
  EXPECT_EQ(narrowed.Grants, (std::vector<ProjectGrant>{{"p1", control::kRoleViewer}}));
  EXPECT_EQ(mixed.Grants.size(), 2u) << "the caller's list is not changed";
  EXPECT_EQ(Decide("GET /v1/logs", roles, control::kRoleOwner, Limited({}), {}),
            (Decision{403, "viewer role or above required"}));
  EXPECT_EQ(Narrow("GET /v1/projects/{id}/sources", roles, mixed), mixed) << "not a grant-read route";
}

TEST(Decide, CustomRoles) {
  TenantRoles roles = Roles();
  // An empty permission admits every member, even one whose role holds nothing.
  EXPECT_TRUE(Decide("GET /v1/roles", roles, kCustomNothing, ProjectAccess{}, {}).Allowed());
  // The refusal names a built-in role even for a custom one.
  EXPECT_EQ(Decide("GET /v1/logs", roles, kCustomNoLogs, ProjectAccess{}, {}),
            (Decision{403, "viewer role or above required"}));
  EXPECT_TRUE(Decide("GET /v1/pull", roles, kCustomNoLogs, ProjectAccess{}, {}).Allowed());
  // Only the built-in owner holds ownership:write: a missing rule admits nobody else.
  EXPECT_EQ(Decide("GET /unknown", roles, kCustomNoLogs, ProjectAccess{}, {}), (Decision{403, "owner role required"}));
  EXPECT_TRUE(Decide("GET /unknown", roles, control::kRoleOwner, ProjectAccess{}, {}).Allowed());
}

TEST(NarrowTo, Cases) {
  TenantRoles roles = Roles();
  ProjectAccess open;
  EXPECT_EQ(NarrowTo(Permission("logs:read"), roles, open), open);
  ProjectAccess mixed = Limited({{"p1", control::kRoleViewer}, {"p2", kCustomNoLogs}});
  EXPECT_EQ(NarrowTo(Permission(""), roles, mixed), mixed);
  ProjectAccess none = NarrowTo(Permission("incidents:write"), roles, mixed);
  EXPECT_TRUE(none.Limited);
  EXPECT_TRUE(none.Grants.empty());
}

TEST(GrantPerms, UnionAndReach) {
  TenantRoles roles = Roles();
  ProjectAccess a = Limited({{"p1", control::kRoleViewer}, {"p2", control::kRoleMember}});
  auto [perms, reached] = GrantPerms(roles, a, {"p2", "zz"});
  EXPECT_TRUE(reached);
  EXPECT_TRUE(perms.Has(Permission("rules:write")));
  auto [none, reached_none] = GrantPerms(roles, a, {"zz"});
  EXPECT_FALSE(reached_none);
  EXPECT_TRUE(none.empty());
}

// Only a role that may change the whole rota (oncall:write, member and up)
// acts for others on the override routes.
TEST(SelfOnly, OverrideRoutes) {
  for (const char* p : {"POST /v1/projects/{id}/oncall/schedules/{sid}/overrides",
                        "DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}"}) {
    for (const char* role : kLowestFirst) {
      SCOPED_TRACE(std::string(p) + " as " + role);
      EXPECT_EQ(SelfOnly(p, control::PresetPerms(Role(role))), Rank(role) < Rank("member"));
    }
  }
  EXPECT_FALSE(SelfOnly("GET /v1/pull", control::PresetPerms(control::kRoleViewer)));
  EXPECT_FALSE(SelfOnly("GET /no/such/route", PermSet()));
}

}  // namespace
}  // namespace vn::authz
