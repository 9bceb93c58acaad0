#include "authz/decision.h"

#include <gtest/gtest.h>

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

TEST(Table, DerivedScopes) {
  auto table = Table();
  EXPECT_EQ(table.size(), 182u);
  int project = 0, object = 0, team = 0, unrestricted = 0, grant_read = 0, body = 0, self_only = 0;
  for (const auto& [pattern, rule] : table) {
    if (rule.Scope == kScopeProject) ++project;
    if (rule.Scope == kScopeObject) ++object;
    if (rule.Scope == kScopeTeam) ++team;
    unrestricted += rule.UnrestrictedOnly;
    grant_read += rule.GrantRead;
    body += rule.BodyProject;
    self_only += rule.SelfOnly;
    // The least role is the least built-in role whose preset holds Perm.
    if (!rule.Perm.str().empty()) {
      SCOPED_TRACE(pattern);
      EXPECT_TRUE(control::PresetPerms(rule.Min).Has(rule.Perm));
    }
  }
  EXPECT_EQ(project, 82);
  EXPECT_EQ(object, 20);
  EXPECT_EQ(team, 80);
  EXPECT_EQ(unrestricted, 27);
  EXPECT_EQ(grant_read, 13);
  EXPECT_EQ(body, 1);
  EXPECT_EQ(self_only, 2);
  const Rule* ack = Lookup("POST /v1/alerts/{id}/ack");
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->Object, "alert");
  EXPECT_EQ(ack->Min, control::kRoleResponder);
  EXPECT_EQ(Lookup("DELETE /v1/projects/{id}")->Scope, kScopeProject);
  EXPECT_EQ(Lookup("GET /v1/projects")->Scope, kScopeTeam);
  EXPECT_EQ(Lookup("GET /v1/projectsx"), nullptr);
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

TEST(Decide, BuiltInRolesUnrestricted) {
  struct Case {
    const char* pattern;
    const char* refused_below;  // the least role that passes
    const char* text;
  } cases[] = {
      {"POST /v1/incidents/{number}/accept", "responder", "responder role or above required"},
      {"POST /v1/projects/{id}/checks", "member", "member role or above required"},
      {"DELETE /v1/projects/{id}", "admin", "owner or admin role required"},
      {"POST /v1/tenants/{tid}/delete", "owner", "owner role required"},
      {"GET /v1/pull", "viewer", ""},
      {"GET /v1/roles", "viewer", ""},
      {"GET /no/such/route", "owner", "owner role required"},
  };
  TenantRoles roles;
  for (const Case& c : cases) {
    bool passes = false;
    // Lowest first, so every role from the least one up passes.
    for (auto it = control::Roles().rbegin(); it != control::Roles().rend(); ++it) {
      SCOPED_TRACE(std::string(c.pattern) + " as " + it->str());
      passes = passes || it->str() == c.refused_below;
      Decision d = Decide(c.pattern, roles, *it, ProjectAccess{}, {});
      if (passes) {
        EXPECT_TRUE(d.Allowed()) << d.Message;
      } else {
        EXPECT_EQ(d, (Decision{403, c.text}));
      }
      EXPECT_EQ(Allows(c.pattern, control::PresetPerms(*it)), passes);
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

TEST(SelfOnly, OverrideRoutes) {
  const char* p = "POST /v1/projects/{id}/oncall/schedules/{sid}/overrides";
  EXPECT_TRUE(SelfOnly(p, control::PresetPerms(control::kRoleResponder)));
  EXPECT_FALSE(SelfOnly(p, control::PresetPerms(control::kRoleMember)));
  EXPECT_FALSE(SelfOnly("GET /v1/pull", control::PresetPerms(control::kRoleViewer)));
}

}  // namespace
}  // namespace vn::authz
