/*
 * Tests the visibility helpers with requests built by Caller, which stores a role and a
 * ProjectAccess on a bare request. The cases cover unrestricted callers, limited callers with and
 * without a grant, and access narrowed for one permission. They also cover writes across several
 * touched projects, including a touched-projects resolver that throws.
 */
#include "authz/visibility.h"

#include <gtest/gtest.h>

#include "authz/decision.h"
#include "http/request.h"

namespace vn::authz {
namespace {

using control::ProjectAccess;
using control::ProjectGrant;

// Tenant roles are left unset, so the built-in roles apply unless a test stores its own.
http::Request Caller(control::Role role, ProjectAccess access) {
  http::Request r;
  httpx::SetRole(r, std::move(role));
  httpx::SetProjectAccess(r, std::move(access));
  return r;
}

TEST(Visibility, Unrestricted) {
  http::Request r = Caller(control::kRoleMember, ProjectAccess{});
  // An unrestricted caller sees any name, even one that no project carries.
  EXPECT_TRUE(callerSees(r, "not-even-a-project"));
  EXPECT_FALSE(grantedProjects(r).has_value());
  EXPECT_EQ(projectRole(r, "web"), control::kRoleMember);
  // A request with nothing stored in its context behaves as unrestricted.
  http::Request bare;
  EXPECT_TRUE(callerSees(bare, "x")) << "outside the tenant plane: unrestricted";
}

TEST(Visibility, LimitedRoles) {
  // The tenant role is admin, but the grants decide: each project gets its grant's role, and a
  // project without a grant gets the empty role and no permissions.
  http::Request r = Caller(control::kRoleAdmin,
                           ProjectAccess{true, {{"api", control::kRoleViewer}, {"web", control::kRoleResponder}}});
  EXPECT_EQ(projectRole(r, "web"), control::kRoleResponder);
  EXPECT_EQ(projectRole(r, "api"), control::kRoleViewer);
  EXPECT_TRUE(projectRole(r, "shop").empty());
  EXPECT_TRUE(projectPerms(r, "shop").empty());
  EXPECT_TRUE(projectPerms(r, "web").Has(control::Permission("alerts:write")));
  // Projects come back in the order of the grants.
  EXPECT_EQ(grantedProjects(r), (std::vector<std::string>{"api", "web"}));
  EXPECT_FALSE(callerSees(r, "shop"));
}

TEST(Visibility, IncidentReadAccess) {
  // A custom role defined with no permissions is the sole grant's role, so narrowing to
  // incidents:read leaves the access limited but with no grants: the caller sees no project rather
  // than all.
  const control::Role custom("cr_00000000000000b1");
  http::Request r = Caller(control::kRoleViewer, ProjectAccess{true, {{"api", custom}}});
  httpx::SetTenantRoles(r, control::TenantRoles({control::RoleDef{custom, "x", false, {}, 1, 1}}));
  ProjectAccess a = incidentReadAccess(r);
  EXPECT_TRUE(a.Limited);
  EXPECT_TRUE(a.Grants.empty());
}

TEST(Visibility, FilterByProjectOnGrantReadRoute) {
  struct Alert {
    std::string id, project;
  };
  const control::Role custom("cr_00000000000000c1");  // no alerts:read
  control::TenantRoles roles({control::RoleDef{custom, "x", false, {control::Permission("logs:read")}, 1, 1}});
  ProjectAccess access{true, {{"api", custom}, {"web", control::kRoleViewer}}};
  // After narrowing for GET /v1/pull, the api grant is gone because its custom role lacks
  // alerts:read. Api alerts then drop out like shop's, leaving only web's alerts 2 and 4, in their
  // original order.
  http::Request r = Caller(control::kRoleViewer, Narrow("GET /v1/pull", roles, access));
  std::vector<Alert> alerts = {{"1", "api"}, {"2", "web"}, {"3", "shop"}, {"4", "web"}};
  auto seen = filterByProject(r, alerts, &Alert::project);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "2");
  EXPECT_EQ(seen[1].id, "4");
  http::Request open = Caller(control::kRoleViewer, ProjectAccess{});
  // Unrestricted keeps all four; the lambda shows project_of may be any callable, not only a
  // member pointer.
  EXPECT_EQ(filterByProject(open, alerts, [](const Alert& a) { return a.project; }).size(), 4u);
}

TEST(Visibility, VisibleGrants) {
  ProjectAccess viewer{true, {{"api", control::kRoleViewer}}};
  std::vector<ProjectGrant> member = {{"api", control::kRoleMember}, {"web", control::kRoleViewer}};
  // The viewer sees only api, so the member's web grant is hidden, while the api grant keeps the
  // member's own role rather than the viewer's.
  EXPECT_EQ(visibleGrants(viewer, member), (std::vector<ProjectGrant>{{"api", control::kRoleMember}}));
  EXPECT_FALSE(visibleGrants(viewer, std::nullopt).has_value());
  EXPECT_EQ(visibleGrants(ProjectAccess{}, member), member);
}

TEST(Visibility, WritesAcross) {
  // Every call below touches both api and web.
  auto touched = [](const http::Request&) { return std::vector<std::string>{"api", "web"}; };
  http::Request r = Caller(control::kRoleViewer,
                           ProjectAccess{true, {{"api", control::kRoleViewer}, {"web", control::kRoleMember}}});
  // One touched project whose grant allows the write (web, member) is enough, even though the
  // tenant role is viewer.
  EXPECT_TRUE(writesAcross(r, "incident_publishing", touched));
  http::Request both_viewer = Caller(control::kRoleAdmin,
                                     ProjectAccess{true, {{"api", control::kRoleViewer}, {"web", control::kRoleViewer}}});
  // An admin tenant role does not help a limited caller whose grants are all viewer.
  EXPECT_FALSE(writesAcross(both_viewer, "incident_publishing", touched));
  http::Request none = Caller(control::kRoleAdmin, ProjectAccess{true, {}});
  // Limited with no grants reaches no touched project, so the answer is false.
  EXPECT_FALSE(writesAcross(none, "incident_publishing", touched));
  http::Request open = Caller(control::kRoleMember, ProjectAccess{});
  // Unrestricted callers are judged by the tenant role alone: member passes, responder does not.
  EXPECT_TRUE(writesAcross(open, "incident_publishing", touched));
  EXPECT_FALSE(writesAcross(Caller(control::kRoleResponder, ProjectAccess{}), "incident_publishing", touched));
  // The resolver's error passes through writesAcross to its caller.
  auto failing = [](const http::Request&) -> std::vector<std::string> { throw base::Error("storage"); };
  EXPECT_THROW(writesAcross(r, "incident_publishing", failing), base::Error);
}

}  // namespace
}  // namespace vn::authz
