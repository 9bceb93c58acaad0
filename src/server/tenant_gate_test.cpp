#include "server/tenant_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "server/server_test_fixture.h"
#include "valid/record.h"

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

VN_INSTANTIATE_ENGINES(TenantGateTest);

}  // namespace
}  // namespace vn::server
