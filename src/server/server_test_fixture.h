// The fixture of the server's tests: a migrated control database on the
// engine under test, a tenant-store manager over it, a Server on a fake
// clock, and a helper that sends a request through the whole handler that
// Mux returns (middleware chain, router, wrapper, handler).
//
//   class HealthTest : public ServerFixture {};
//   TEST_P(HealthTest, Answers) {
//     Build();
//     testing::Reply reply = Serve("GET", "/healthz");
//     EXPECT_EQ(reply.status, 200);
//   }
//   VN_INSTANTIATE_ENGINES(HealthTest);
//
// Configure the server (setters, extra registrars) between SetUp and Build.
// Thread-safety: one test thread; Serve may be called from threads the test
// starts once Build has run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/control_template.h"
#include "testing/engines.h"
#include "testing/fake_clock.h"
#include "testing/recorder.h"
#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "http/mux.h"
#include "http/request.h"
#include "server/server.h"

namespace vn::server {

class ServerFixture : public vn::testing::EngineTest {
 protected:
  static constexpr std::string_view kOperatorToken = "vno_0123456789abcdef0123456789abcdef";

  void SetUp() override {
    SetUpFrom(vn::testing::MigratedControl());
    if (IsSkipped()) return;
    control_ = control::Control::OpenWith(Dialect(), DataDir());
    control::Control& c = *control_;
    manager_ = control::NewManager(
        Dialect(), TenantsRoot(), std::chrono::minutes(10), clock_.Fn(),
        [&c](const std::string& id) { return c.TenantPlan(id).Quota(); },
        [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    manager_->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
    server_ = Server::New(*control_, *manager_, version_, "self-host", clock_.Fn());
  }

  void TearDown() override {
    handler_ = nullptr;
    server_.reset();
    if (manager_) manager_->Close();
    manager_.reset();
    if (control_) control_->Close();
    EngineTest::TearDown();
  }

  // Builds the handler; call once, after configuring the server.
  void Build(const std::vector<Registrar>& extra = {}) { handler_ = server_->Mux(extra); }

  // Rebuilds the server with another version text (before Build).
  void UseVersion(std::string version) {
    version_ = std::move(version);
    server_ = Server::New(*control_, *manager_, version_, "self-host", clock_.Fn());
  }

  // A new tenant owned by a fresh account (inserted directly: no bcrypt);
  // its ID.
  std::string NewTenant(const std::string& name = "Team") {
    std::string owner = "acct" + std::to_string(++accounts_);
    control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, 'x', 1)",
                        {owner, owner + "@example.com"});
    return control_->CreateTenant(name, owner, 1).ID;
  }

  // Sends one request through the handler. `headers` are added in order, so
  // a name may repeat.
  vn::testing::Reply Serve(const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string body = "") {
    http::Request r;
    r.SetMethod(method);
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetHost("localhost");
    for (const auto& [name, value] : headers) r.MutableHeader().Add(name, value);
    if (!body.empty()) r.SetContentLength(body.size());
    r.SetBody(std::move(body));
    r.SetRemote("127.0.0.1", 40000);
    vn::testing::Recorder w;
    handler_(w, r);
    return w.Take();
  }

  // The Authorization header of a bearer token.
  static std::pair<std::string, std::string> Bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
  }

  vn::testing::FakeClock clock_;
  std::string version_ = "api-1.1.0";
  std::unique_ptr<control::Control> control_;
  std::unique_ptr<control::Manager> manager_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  int accounts_ = 0;
};

// For suites that do not touch storage: SQLite only.
#define VN_INSTANTIATE_SQLITE(Suite)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Sqlite, Suite, ::testing::Values(::vn::testing::Engine::kSqlite), \
                           ::vn::testing::EngineName)

}  // namespace vn::server
