/*
 * Tests GET /v1/roles through the real route, using API keys of the tenant owner and of
 * project-limited members. It checks the member order of the JSON answer, the built-in and custom
 * role definitions, the project grants, and that the exported rules match exactly the served
 * routes that have a rule. The helper forms grantsJSON and roleDefOut are also tested directly,
 * without a server.
 */
#include "server/roles_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "authz/decision.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "server/auth_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// The answer's member names in the order sent, which follows the field order of each form's
// Describe table, so key lists can be compared exactly.
std::vector<std::string> Keys(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& m : v.Members()) out.emplace_back(m.Key());
  return out;
}

std::vector<std::string> Texts(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const base::JsonValue& item : v.Items()) out.emplace_back(item.Text());
  return out;
}

// Each call goes through authentication, so the handler sees the role, permissions and project
// access that the key's membership puts on the request.
class RolesHandlerTest : public AuthTest {
 protected:
  // The answer, parsed (members kept in the order sent); its text stays in
  // body_ for checks of exact forms.
  base::JsonValue Roles(const std::string& key) {
    vn::testing::Reply reply = Call("GET", "/v1/roles", "Bearer " + key);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.header.Get("Cache-Control"), "no-store");
    body_ = reply.body;
    return base::ParseJSONDocument(reply.body);
  }
  std::string body_;
};

TEST_P(RolesHandlerTest, OwnerSeesItsRoleTheBuiltInsAndEveryRule) {
  std::string key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  base::JsonValue doc = Roles(key);
  // projects stays in the key list for an unrestricted caller, because handleRoles leaves the
  // optional empty and it is written as null rather than dropped.
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"role", "role_name", "permissions", "projects", "roles", "role_defs", "routes"}));
  EXPECT_EQ(doc.Find("role")->Text(), "owner");
  EXPECT_EQ(doc.Find("role_name")->Text(), "Owner");
  std::vector<std::string> perms = Texts(*doc.Find("permissions"));
  // The handler copies PermsFromContext(r).List() as it comes, so this order is whatever that list
  // gives.
  EXPECT_TRUE(std::is_sorted(perms.begin(), perms.end()));
  EXPECT_THAT(perms, ::testing::Contains("ownership:write"));
  EXPECT_TRUE(doc.Find("projects")->IsNull()) << "an unrestricted caller";
  EXPECT_EQ(Texts(*doc.Find("roles")), (std::vector<std::string>{"owner", "admin", "member", "responder", "viewer"}));

  const base::JsonValue& defs = *doc.Find("role_defs");
  ASSERT_EQ(defs.size(), 5u);
  // Only four keys, because roleDefOut fills created_at and updated_at for custom roles only, the
  // omitempty tags drop them when empty, and in_use stays unset.
  EXPECT_EQ(Keys(defs.Items()[0]), (std::vector<std::string>{"id", "name", "builtin", "permissions"}));
  EXPECT_EQ(defs.Items()[4].Find("id")->Text(), "viewer");
  EXPECT_EQ(defs.Items()[4].Find("name")->Text(), "Viewer");
  EXPECT_TRUE(defs.Items()[4].Find("builtin")->BoolValue());

  // Exactly the served routes that have a rule, whatever the caller.
  const base::JsonValue& routes = *doc.Find("routes");
  // routes is a std::map, so its keys come out sorted; the served patterns are sorted too before
  // the two lists are compared.
  std::vector<std::string> exported = Keys(routes);
  std::vector<std::string> served;
  for (const vn::server::Route& route : Server::RouteTable()) {
    if (authz::Lookup(route.pattern) != nullptr) served.emplace_back(route.pattern);
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(exported, served);
  EXPECT_THAT(body_, HasSubstr(R"("POST /v1/tenants/{tid}/invites":{"min_role":"admin",)"
                               R"("self_only":false,"permission":"members:write","scope":"team",)"
                               R"("unrestricted_only":true})"));
  // A rule that names no permission exports it as an empty string, not as a missing key.
  EXPECT_THAT(body_, HasSubstr(R"("GET /v1/roles":{"min_role":"viewer","self_only":false,"permission":"",)"
                               R"("scope":"team","unrestricted_only":false})"));
  // exportRule only adds patterns from RouteTable, and from HostedRouteTable only when role_ is
  // "hosted", so a pattern outside those tables is absent here.
  EXPECT_EQ(routes.Find("GET /v1/regions"), nullptr) << "not served, so not shown";
}

TEST_P(RolesHandlerTest, LimitedMemberWithACustomRole) {
  control::RoleDef triage = control_->CreateCustomRole(
      tenant_, "Triage", {control::Permission("alerts:write"), control::Permission("incidents:read")}, 1'767'225'600);
  std::string account;
  std::string key = MemberKey("t", triage.ID, &account);
  // The grants are stored as web, then api; handleRoles stable-sorts them by project, so api comes
  // first, and each role_name comes from roles.Name.
  control_->SetProjectGrants(
      account, tenant_,
      std::vector<control::ProjectGrant>{{"web", triage.ID}, {"api", control::kRoleViewer}}, 2);
  base::JsonValue doc = Roles(key);
  EXPECT_EQ(doc.Find("role")->Text(), triage.ID.str());
  EXPECT_EQ(doc.Find("role_name")->Text(), "Triage");
  // The caller's permissions and the stored definition both list alerts:read, although only
  // alerts:write and incidents:read were passed at creation.
  EXPECT_EQ(Texts(*doc.Find("permissions")),
            (std::vector<std::string>{"alerts:read", "alerts:write", "incidents:read"}));
  EXPECT_EQ(base::EncodeJSON(*doc.Find("projects")),
            R"([{"project":"api","role":"viewer","role_name":"Viewer"},)"
            R"({"project":"web","role":")" + triage.ID.str() + R"(","role_name":"Triage"}])");

  const base::JsonValue& defs = *doc.Find("role_defs");
  // Five built-ins plus Triage; a custom definition carries its created_at and updated_at as RFC
  // 3339 text.
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_THAT(body_, HasSubstr(R"({"id":")" + triage.ID.str() +
                               R"(","name":"Triage","builtin":false,)"
                               R"("permissions":["alerts:read","alerts:write","incidents:read"],)"
                               R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})"));
}

// After its only grant is deleted, the member is still project-limited, so grantsJSON gets a
// present but empty list and answers [] rather than null.
TEST_P(RolesHandlerTest, LimitedMemberWithoutGrantsGetsAnEmptyList) {
  std::string account;
  std::string key = MemberKey("l", control::kRoleViewer, &account);
  control_->SetProjectGrants(account, tenant_, std::vector<control::ProjectGrant>{{"web", control::kRoleViewer}}, 2);
  control_->DeleteProjectGrants(tenant_, "web");
  base::JsonValue doc = Roles(key);
  EXPECT_EQ(base::EncodeJSON(*doc.Find("projects")), "[]");
}

// All three are refused before the handler runs: no header, a lowercase scheme, and a well-formed
// key that names no stored key.
TEST_P(RolesHandlerTest, RefusalsOfTheRealRoute) {
  EXPECT_EQ(Call("GET", "/v1/roles", "").body, "{\"error\":\"missing or invalid api key\"}\n");
  EXPECT_EQ(Call("GET", "/v1/roles", "bearer vnk_x").body, "{\"error\":\"missing or invalid api key\"}\n");
  EXPECT_EQ(Call("GET", "/v1/roles", "Bearer vnk_" + tenant_ + "_" + std::string(48, 'a')).body,
            "{\"error\":\"unknown api key\"}\n");
}

TEST(RoleFormsTest, GrantsAndDefs) {
  control::TenantRoles roles;
  // Absent grants stay absent, which is what makes projects JSON null.
  EXPECT_EQ(grantsJSON(roles, std::nullopt), std::nullopt);
  std::optional<std::vector<GrantJSON>> out =
      grantsJSON(roles, std::vector<control::ProjectGrant>{{"web", control::Role("cr_0000000000000000")}});
  ASSERT_TRUE(out);
  // roles.Name falls back to "Custom role" for an id the tenant does not define.
  EXPECT_EQ((*out)[0].role_name, "Custom role") << "a role the tenant no longer has";
  RoleDefJSON viewer = roleDefOut(*roles.Def(control::kRoleViewer));
  // A built-in definition gets no timestamps and no usage.
  EXPECT_EQ(viewer.created_at, "");
  EXPECT_FALSE(viewer.in_use);
}

VN_INSTANTIATE_ENGINES(RolesHandlerTest);

}  // namespace
}  // namespace vn::server
