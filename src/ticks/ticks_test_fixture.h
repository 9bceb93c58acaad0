// The fixture of the loops' tests: a migrated control database with one
// account on the engine under test, a tenant-store manager over it (with the
// control database's registration and self-hosted tests) and an API server,
// all on a fake wall clock.
//
//   class WalkTest : public TicksFixture {};
//   TEST_P(WalkTest, Visits) { std::string id = NewTenant(); ... }
//   VN_INSTANTIATE_ENGINES(WalkTest);
//
// Thread-safety: as EngineTest; the manager and control handle may be used
// from threads the test starts.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "server/server.h"
#include "testing/control_template.h"
#include "testing/engines.h"
#include "testing/fake_clock.h"

namespace vn::ticks {

// Read-outs of the tick metric families for one loop's label; 0 while the
// family or the series does not exist (reading never creates a family, so
// the runner's own help texts stay).
inline const obs::Family* TickFamily(std::string_view name) {
  for (const obs::Family* f : obs::Default().Families()) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}
inline const obs::Series* TickSeries(std::string_view family, const std::string& label) {
  const obs::Family* f = TickFamily(family);
  return f != nullptr ? f->Find({"tick", label}) : nullptr;
}
inline std::uint64_t TickRuns(const std::string& label) {
  const obs::Series* s = TickSeries("vigilnest_tick_duration_seconds", label);
  return s != nullptr ? s->count.load() : 0;
}
inline double TickSecondsTotal(const std::string& label) {
  const obs::Series* s = TickSeries("vigilnest_tick_duration_seconds", label);
  return s != nullptr ? std::bit_cast<double>(s->sum_bits.load()) : 0;
}
inline double TickLag(const std::string& label) {
  const obs::Series* s = TickSeries("vigilnest_tick_lag_seconds", label);
  return s != nullptr ? std::bit_cast<double>(s->value.load()) : 0;
}
inline std::uint64_t TickOverruns(const std::string& label) {
  const obs::Series* s = TickSeries("vigilnest_tick_overruns_total", label);
  return s != nullptr ? s->value.load() : 0;
}
inline double TickLastCompletion(const std::string& label) {
  const obs::Series* s = TickSeries("vigilnest_tick_last_completion_timestamp_seconds", label);
  return s != nullptr ? std::bit_cast<double>(s->value.load()) : 0;
}

class TicksFixture : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedControl());
    if (IsSkipped()) return;
    control_ = control::Control::OpenWith(Dialect(), DataDir());
    control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('owner1', 'o@x', 'h', 1)");
    control::Control& c = *control_;
    manager_ = control::NewManager(Dialect(), TenantsRoot(), std::chrono::minutes(10), clock_.Fn(), {},
                                   [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    manager_->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
    server_ = server::Server::New(*control_, *manager_, "api-1.1.0", "self-host", clock_.Fn());
  }

  void TearDown() override {
    server_.reset();
    if (manager_) manager_->Close();
    manager_.reset();
    if (control_) control_->Close();
    control_.reset();
    EngineTest::TearDown();
  }

  // A new tenant owned by the fixture's account, created after every earlier
  // one; its ID.
  std::string NewTenant(const std::string& name = "t", const std::string& data_plane_url = "") {
    return control_->CreateTenantAt(name, "owner1", data_plane_url, ++created_).ID;
  }

  // A tenant row whose ID no store can have, listed after every earlier one.
  void NewBrokenTenant(const std::string& id) {
    control_->DB().Exec("INSERT INTO tenants (id, name, created_at) VALUES (?, 'broken', ?)", {id, ++created_});
  }

  vn::testing::FakeClock clock_;
  std::unique_ptr<control::Control> control_;
  std::unique_ptr<control::Manager> manager_;
  std::unique_ptr<server::Server> server_;
  std::int64_t created_ = 1000;
};

}  // namespace vn::ticks
