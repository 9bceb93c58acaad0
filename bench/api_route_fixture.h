// The API server as the API-key benchmarks drive it: a SQLite control
// database and tenant stores in a temp dir (or PostgreSQL, BenchDialect), members with API keys spread
// over a few tenants, and the Server's whole handler (middleware chain,
// router, apiKeyAuth with its role gate) with one extra route,
// "GET /v1/bench/route", served by the caller's handler. No product route
// has that pattern, and the role gate lets only owners call a route it has
// no rule for: every key is an owner's.
//
//   APIRouteFixture f(/*tenants=*/8, /*keys_per_tenant=*/16, handler);
//   f.Handler()(writer, request);   // request with "Authorization: Bearer " + f.keys[i]
//
// Thread-safety: build on one thread; Handler() may then be called from any
// number of threads.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "http/mux.h"
#include "server/server.h"
#include "testing/temp_dir.h"

namespace vn::bench {

// SQLite in the fixture's temp dir, or the PostgreSQL database that
// VIGILNEST_BENCH_PG_URL names.
inline std::shared_ptr<const dialect::Dialect> BenchDialect() {
  const char* url = std::getenv("VIGILNEST_BENCH_PG_URL");
  if (url == nullptr || *url == '\0') return nullptr;
  return dialect::FromURL(url).dialect;
}

class APIRouteFixture {
 public:
  // `extra` registers more routes beside it (bare, without a wrapper).
  APIRouteFixture(int tenants, int keys_per_tenant, http::Handler route, std::vector<server::Registrar> extra = {}) {
    const std::shared_ptr<const dialect::Dialect> dialect = BenchDialect();
    control_ = control::Control::OpenWith(dialect, dir_.Str());
    control::Control& c = *control_;
    manager_ = control::NewManager(
        dialect, dir_.Str() + "/tenants", std::chrono::minutes(10), {},
        [&c](const std::string& id) { return c.TenantPlan(id).Quota(); },
        [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    manager_->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
    server_ = server::Server::New(c, *manager_, "api-1.1.0", "self-host");
    {
      dialect::Tx tx = c.DB().Begin();
      for (int t = 0; t < tenants; ++t) {
        std::string tenant = credential::randomHex(8);
        tenants_.push_back(tenant);
        tx.Exec("INSERT INTO tenants (id, name, created_at) VALUES (?, 'Team', 1)", {tenant});
        for (int k = 0; k < keys_per_tenant; ++k) {
          std::string account = credential::randomHex(12);
          tx.Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, 'x', 1)",
                  {account, account + "@example.com"});
          tx.Exec("INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES (?, ?, ?, 1)",
                  {account, tenant, "owner"});
          std::string token = "vnk_" + tenant + "_" + credential::randomHex(24);
          tx.Exec("INSERT INTO api_keys (id, key_sha256, account_id, tenant_id, created_at) VALUES (?, ?, ?, ?, 1)",
                  {credential::randomHex(8), credential::hashToken(token), account, tenant});
          keys.push_back(token);
        }
      }
      tx.Commit();
    }
    // The data rate is a plan limit; the benchmark measures the server, not
    // the plan, so every tenant gets the largest plan there is.
    for (const std::string& tenant : tenants_) c.SetTenantPlan(tenant, "enterprise");
    extra.push_back([this, route = std::move(route)](http::Mux& mux) {
      mux.Handle("GET /v1/bench/route", server_->apiKeyAuth(route));
    });
    handler_ = server_->Mux(extra);
  }

  ~APIRouteFixture() {
    handler_ = nullptr;
    server_.reset();
    manager_->Close();
    control_->Close();
  }

  APIRouteFixture(const APIRouteFixture&) = delete;
  APIRouteFixture& operator=(const APIRouteFixture&) = delete;

  const http::Handler& Handler() const { return handler_; }
  server::Server& Server() { return *server_; }
  control::Manager& Manager() { return *manager_; }

  // One key per member, tenant by tenant.
  std::vector<std::string> keys;

 private:
  testing::TempDir dir_;
  std::unique_ptr<control::Control> control_;
  std::unique_ptr<control::Manager> manager_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::string> tenants_;
  http::Handler handler_;
};

}  // namespace vn::bench
