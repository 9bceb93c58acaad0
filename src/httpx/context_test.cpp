/*
 * gtest checks that absent values read as empty defaults, that set values read back, that
 * permissions come from the role set for the role, and that a value under another module's key
 * stays invisible.
 */
#include "httpx/context.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "store/store.h"

namespace vn::httpx {
namespace {

TEST(Context, AbsentValuesReadEmpty) {
  http::Request r;
  EXPECT_EQ(StoreFromContext(r), nullptr);
  EXPECT_EQ(TenantIDFromContext(r), "");
  EXPECT_EQ(AccountIDFromContext(r), "");
  EXPECT_TRUE(RoleFromContext(r).empty());
  EXPECT_EQ(AccountFromContext(r), control::Account{});
  EXPECT_EQ(SourceIdentityFromContext(r), store::SourceIdentity{});
  EXPECT_EQ(AgentIdentityFromContext(r), AgentIdentity{});
  EXPECT_TRUE(ScopesFromContext(r).empty());
  control::ProjectAccess access = ProjectAccessFromContext(r);
  EXPECT_FALSE(access.Limited);
  EXPECT_TRUE(access.Sees("anything"));
  // NoCustom reports the default role set, which holds only the built-in roles.
  EXPECT_TRUE(TenantRolesFromContext(r).NoCustom());
}

TEST(Context, ValuesReadBack) {
  http::Request r;
  SetTenantID(r, "t1");
  SetAccountID(r, "a1");
  SetRole(r, control::kRoleResponder);
  // Only the Email field is read back below.
  WithAccount(r, control::Account{"a1", "a@b.c", "A", 5});
  SetSourceIdentity(r, store::SourceIdentity{"p", "s", true});
  SetAgentIdentity(r, AgentIdentity{"p", "agent", false});
  SetScopes(r, {"x"});
  // Limited with a single grant for "api", so "web" is hidden.
  SetProjectAccess(r, control::ProjectAccess{true, {{"api", control::kRoleViewer}}});
  EXPECT_EQ(TenantIDFromContext(r), "t1");
  EXPECT_EQ(AccountIDFromContext(r), "a1");
  EXPECT_EQ(RoleFromContext(r), control::kRoleResponder);
  EXPECT_EQ(AccountFromContext(r).Email, "a@b.c");
  EXPECT_TRUE(SourceIdentityFromContext(r).RetainLogs);
  EXPECT_EQ(AgentIdentityFromContext(r).Name, "agent");
  EXPECT_EQ(ScopesFromContext(r), std::vector<std::string>{"x"});
  EXPECT_TRUE(ProjectAccessFromContext(r).Limited);
  EXPECT_FALSE(ProjectAccessFromContext(r).Sees("web"));
}

TEST(Context, PermsComeFromTheRoleSetForTheRole) {
  http::Request r;
  EXPECT_TRUE(PermsFromContext(r).empty()) << "no role";
  SetRole(r, control::kRoleViewer);
  // Without SetTenantRoles, the preset permissions of a built-in role still apply.
  EXPECT_EQ(PermsFromContext(r), control::PresetPerms(control::kRoleViewer)) << "built-in roles without a set";
  // A custom role grants exactly one permission; the list compared below must match it element for
  // element.
  control::RoleDef custom{control::Role("cr_0123456789abcdef"), "Readers", false,
                          {control::Permission("alerts:read")}, 1, 1};
  SetTenantRoles(r, control::TenantRoles({custom}));
  SetRole(r, custom.ID);
  EXPECT_EQ(PermsFromContext(r).List(), std::vector<control::Permission>{control::Permission("alerts:read")});
  // A role the custom set lacks yields no permissions; it does not fall back to the presets.
  SetRole(r, control::Role("cr_ffffffffffffffff"));
  EXPECT_TRUE(PermsFromContext(r).empty()) << "a role the set lacks";
}

TEST(Context, SameTypeUnderAnotherKeyIsAbsent) {
  // A text under some other module's key is not the tenant ID.
  static const http::Key<std::string> kOther("other");
  http::Request r;
  // The value is stored under the same type but a different key, so the tenant ID stays "".
  r.SetValue(kOther, std::string("t9"));
  EXPECT_EQ(TenantIDFromContext(r), "");
}

}  // namespace
}  // namespace vn::httpx
