// Test fixture for the team operations and the account lifecycle: the
// identity fixture (a Control handle on each engine) with one owner and one
// tenant made up front, and quick ways to add members, raw invites and
// pairing codes.
//
//   class InvitesTest : public TeamsTest {};
//   TEST_P(InvitesTest, X) { std::string m = NewMember("m", kRoleAdmin); ... }
//   VN_INSTANTIATE_ENGINES(InvitesTest);
#pragma once

#include <optional>
#include <string>

#include "control/identity_test_fixture.h"

namespace vn::control {

class TeamsTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewAccount("owner");
    tenant_ = NewTenant(owner_);
  }

  // A new account "<name>@example.com" holding `role` in the fixture's
  // tenant; its ID.
  std::string NewMember(const std::string& name, const Role& role) {
    std::string id = NewAccount(name);
    c_->AddMembership(id, tenant_, role, 2);
    return id;
  }

  // A raw invite row of the fixture's tenant.
  void AddInviteRow(const std::string& digest, const std::string& role, std::int64_t expires_at,
                    const std::string& created_by = "", std::optional<std::string> projects = std::nullopt,
                    std::optional<std::int64_t> redeemed_at = std::nullopt) {
    c_->DB().Exec(
        "INSERT INTO invites (token_sha256, tenant_id, email, role, created_at, expires_at, created_by, projects, "
        "redeemed_at) VALUES (?, ?, 'x@example.com', ?, 1, ?, ?, ?, ?)",
        {digest, tenant_, role, expires_at, created_by, projects, redeemed_at});
  }

  // A raw pairing code of the fixture's tenant granting `role`.
  void AddPairingCode(const std::string& digest, const std::string& role, std::int64_t expires_at,
                      std::optional<std::int64_t> consumed_at = std::nullopt) {
    c_->DB().Exec(
        "INSERT INTO pairings (token_sha256, tenant_id, grant_role, created_at, expires_at, consumed_at) "
        "VALUES (?, ?, ?, 1, ?, ?)",
        {digest, tenant_, role, expires_at, consumed_at});
  }

  std::string Text(const std::string& sql, const std::vector<dialect::Value>& args = {}) {
    return c_->DB().QueryRow(sql, args).Text(0);
  }

  std::string owner_;
  std::string tenant_;
};

}  // namespace vn::control
