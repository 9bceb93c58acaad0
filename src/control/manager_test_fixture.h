// The fixture of the manager's and the backups' tests: a migrated control
// database with one account, and a manager over the engine under test whose
// erase can be made to fail, with the control database's registration and
// self-hosted tests, a fake clock, fake erase timers and per-tenant quotas.
//
//   class DropTest : public ManagerFixture {};
//   TEST_P(DropTest, Erases) { std::string id = NewTenant(); manager_->Drop(id); }
//   VN_INSTANTIATE_ENGINES(DropTest);
//
// Thread-safety: as EngineTest; the manager may be used from threads the test
// starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/control_template.h"
#include "testing/engines.h"
#include "testing/fake_clock.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/manager_test_peer.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

class ManagerFixture : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedControl());
    if (IsSkipped()) return;
    control_ = Control::OpenWith(Dialect(), DataDir());
    control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('owner1', 'o@x', 'h', 1)");
    dialect_ = std::make_shared<test_support::FaultDialect>(Dialect());
    manager_ = NewManager(
        dialect_, TenantsRoot(), std::chrono::minutes(10), clock_.Fn(),
        [this](const std::string& id) {
          std::lock_guard<std::mutex> lock(quota_mu_);
          auto it = quotas_.find(id);
          return it == quotas_.end() ? Quota{} : it->second;
        },
        [this](const std::string& id) { return control_->TenantSelfHosted(id); });
    manager_->SetTenantExists([this](const std::string& id) { return control_->TenantExists(id); });
    manager_->SetEraseAfterFuncForTest(timers_.Func());
  }

  void TearDown() override {
    if (manager_) manager_->Close();
    manager_.reset();
    if (control_) control_->Close();
    EngineTest::TearDown();
  }

  // A new tenant row owned by the fixture's account; its ID.
  std::string NewTenant(const std::string& name = "t", const std::string& data_plane_url = "") {
    return control_->CreateTenantAt(name, "owner1", data_plane_url, ++created_).ID;
  }

  // The plan limits the manager's resolver answers for the tenant.
  void SetQuota(const std::string& id, Quota q) {
    std::lock_guard<std::mutex> lock(quota_mu_);
    quotas_[id] = q;
  }

  // Whether the tenant's storage exists on the engine under test.
  bool StorageExists(const std::string& id) {
    std::string where = Dialect()->TenantDir(TenantsRoot(), id);
    if (!IsPostgres()) return std::filesystem::exists(where);
    return control_->DB()
        .QueryOne("SELECT 1 FROM information_schema.schemata WHERE schema_name = ?", {where})
        .has_value();
  }

  vn::testing::FakeClock clock_;
  test_support::FakeTimers timers_;
  std::unique_ptr<Control> control_;
  std::shared_ptr<test_support::FaultDialect> dialect_;
  std::mutex quota_mu_;
  std::map<std::string, Quota> quotas_;
  std::int64_t created_ = 1000;
  std::unique_ptr<Manager> manager_;
};

}  // namespace vn::control
