/*
 * Tests the project-access error texts, ValidateGrants' sorting and each of its refusals, and the
 * three ProjectAccess queries on an unlimited access, a limited one with one grant, and a limited
 * one with none.
 */
#include "control/project_access.h"

#include <gtest/gtest.h>

#include "testing/errors.h"

namespace vn::control {
namespace {

TEST(ProjectAccessErrors, Texts) {
  EXPECT_STREQ(ErrInvalidGrant.what(), "control: invalid project grant");
  EXPECT_STREQ(ErrOwnerLimited.what(), "control: an owner cannot be limited to projects");
}

TEST(ValidateGrants, SortsAndRefuses) {
  EXPECT_EQ(ValidateGrants({{"web", kRoleMember}, {"api", kRoleViewer}}),
            (std::vector<ProjectGrant>{{"api", kRoleViewer}, {"web", kRoleMember}}));
  // One list per refusal: an empty list, a repeated project, an empty project, an empty role and
  // the owner role.
  const std::vector<std::vector<ProjectGrant>> bad = {
      {},
      {{"web", kRoleMember}, {"web", kRoleViewer}},
      {{"", kRoleMember}},
      {{"web", Role()}},
      {{"web", kRoleOwner}},
  };
  for (const auto& grants : bad) {
    SCOPED_TRACE(grants.size());
    EXPECT_THROW_IS(ValidateGrants(grants), ErrInvalidGrant);
  }
}

TEST(ProjectAccess, RoleOnSeesProjects) {
  ProjectAccess open;
  EXPECT_EQ(open.RoleOn(kRoleAdmin, "any"), kRoleAdmin);
  EXPECT_TRUE(open.Sees("any"));
  EXPECT_FALSE(open.Projects());

  ProjectAccess limited{true, {{"web", kRoleResponder}}};
  // The grant's role replaces the tenant role even when it ranks lower: an admin acts as responder
  // on web and has no role on api.
  EXPECT_EQ(limited.RoleOn(kRoleAdmin, "web"), kRoleResponder);
  EXPECT_FALSE(limited.RoleOn(kRoleAdmin, "api"));
  EXPECT_TRUE(limited.Sees("web"));
  // Project matching is byte-exact, so "Web" is not seen.
  EXPECT_FALSE(limited.Sees("Web"));
  EXPECT_EQ(*limited.Projects(), limited.Grants);

  // Limited with no grants: Projects() is present but empty, unlike the unlimited nullopt, and no
  // project is seen.
  ProjectAccess none{true, {}};
  EXPECT_FALSE(none.Sees("web"));
  ASSERT_TRUE(none.Projects());
  EXPECT_TRUE(none.Projects()->empty());
}

}  // namespace
}  // namespace vn::control
