// Test fixture for the identity layer: a Control handle on each engine and
// quick ways to make accounts and tenants without paying for bcrypt.
//
//   class SessionsTest : public IdentityTest {};
//   TEST_P(SessionsTest, X) { std::string a = NewAccount("a"); ... }
//   VN_INSTANTIATE_ENGINES(SessionsTest);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credential/tokens.h"
#include "testing/control_template.h"
#include "testing/engines.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {

class IdentityTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedControl());
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
  }
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }

  // An account "<name>@example.com" inserted directly, with a hash nobody
  // knows the password of; answers its ID.
  std::string NewAccount(const std::string& name) {
    std::string id = credential::randomHex(12);
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, 1)",
                  {id, name + "@example.com", kDummyPasswordHash});
    return id;
  }

  // A tenant owned by `owner`; answers its ID.
  std::string NewTenant(const std::string& owner, const std::string& data_plane_url = "") {
    return c_->CreateTenantAt("Team", owner, data_plane_url, 1).ID;
  }

  std::int64_t Count(const std::string& sql, const std::vector<dialect::Value>& args = {}) {
    return c_->DB().QueryRow(sql, args).Int(0);
  }

  std::unique_ptr<Control> c_;
};

}  // namespace vn::control
