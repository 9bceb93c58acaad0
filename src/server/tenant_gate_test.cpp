#include "server/tenant_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "server/server_internal.h"
#include "server/server_test_fixture.h"
#include "valid/record.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

class TenantGateTest : public ServerFixture {};

TEST_P(TenantGateTest, MembershipsNameBuiltInCustomAndUnknownRoles) {
  std::string tenant = NewTenant("Ops");
  control::RoleDef oncall = control_->CreateCustomRole(tenant, "On-call lead", {}, 1);
  RoleNamer names(*control_);
  std::vector<control::Membership> list = {
      {"a1", "", "", tenant, "Ops", "", control::Role("admin"), 1},
      {"a2", "e@example.com", "Em", tenant, "Ops", "", oncall.ID, 1},
      {"a3", "", "", tenant, "", "https://box.example", control::Role("gone_role"), 1},
  };
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(membershipsJSON(list, names))),
            R"([{"tenant_id":")" + tenant + R"(","tenant_name":"Ops","account_id":"a1","role":"admin","role_name":"Admin"},)"
            R"({"tenant_id":")" + tenant + R"(","tenant_name":"Ops","account_id":"a2","role":")" + oncall.ID.str() +
                R"(","role_name":"On-call lead","email":"e@example.com","display_name":"Em"},)"
            R"({"tenant_id":")" + tenant + R"(","tenant_name":"","account_id":"a3","role":"gone_role","role_name":"Custom role",)"
            R"("data_plane_url":"https://box.example"}])");
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(membershipsJSON({}, names))), "[]");
}

TEST_P(TenantGateTest, UnreadableRoleSetKeepsBuiltInNames) {
  std::string tenant = NewTenant("Ops");
  control::RoleDef def = control_->CreateCustomRole(tenant, "Lead", {}, 1);
  // A stored permission list that cannot be decoded makes the set unreadable.
  control_->DB().Exec("UPDATE custom_roles SET permissions = 'not json' WHERE id = ?", {def.ID.str()});
  RoleNamer names(*control_);
  EXPECT_EQ(names(tenant, control::Role("viewer")), "Viewer");
  EXPECT_EQ(names(tenant, def.ID), "Custom role");
}

TEST_P(TenantGateTest, TenantObjectNamesBuiltInRolesOnly) {
  control::Tenant t{"00000000000000ab", "Ops", "", 1};
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(tenantJSON(t, control::kRoleOwner))),
            R"({"id":"00000000000000ab","name":"Ops","role":"owner","role_name":"Owner"})");
  t.DataPlaneURL = "https://box.example";
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(tenantJSON(t, control::Role("cr_00000000000000ff")))),
            R"({"id":"00000000000000ab","name":"Ops","role":"cr_00000000000000ff","role_name":"Custom role",)"
            R"("data_plane_url":"https://box.example"})");
}

TEST_P(TenantGateTest, HostedGuardRefusesSelfHostedAndUnreadableTenants) {
  std::string hosted = NewTenant("Ops");
  std::string boxed = control_->CreateTenantAt("Edge", "acct1", "https://box.example", 1).ID;
  vn::testing::Recorder w1;
  EXPECT_TRUE(internalsOf(*server_).requireHostedTenant(w1, hosted, "reason"));
  vn::testing::Recorder w2;
  EXPECT_FALSE(internalsOf(*server_).requireHostedTenant(w2, boxed, "membership is managed on the data plane"));
  vn::testing::Reply boxed_reply = w2.Take();
  EXPECT_EQ(boxed_reply.status, 409);
  EXPECT_EQ(boxed_reply.body, "{\"error\":\"membership is managed on the data plane\"}\n");

  // An outage is no licence: the change could touch a tenant whose members
  // its own box manages.
  vn::testing::HideTable(control_->DB(), "tenants");
  vn::testing::Recorder w3;
  EXPECT_FALSE(internalsOf(*server_).requireHostedTenant(w3, hosted, "reason"));
  vn::testing::Reply failed = w3.Take();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"storage failure\"}\n");
}

VN_INSTANTIATE_ENGINES(TenantGateTest);

}  // namespace
}  // namespace vn::server
