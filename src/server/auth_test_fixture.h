// Test fixture for the tenant-plane wrappers: the server fixture (a control
// database, a tenant-store manager and a Server on each engine) with a
// tenant and its owner, routes the test registers itself behind the real
// wrappers, and requests served in process through the whole chain.
//
//   class WrapperTest : public AuthTest {};
//   TEST_P(WrapperTest, X) {
//     Route("GET /v1/projects/{id}/sources", Wrapper::kAPIKey, [](auto& w, auto& r) { ... });
//     vn::testing::Reply reply = Call("GET", "/v1/projects/web/sources", "Bearer " + key);
//   }
//   VN_INSTANTIATE_ENGINES(WrapperTest);
//
// Thread-safety: one test thread; Call may be called from threads the test
// starts once Handler() has built the chain.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/manager_test_peer.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "http/mux.h"
#include "http/request.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/server_test_fixture.h"
#include "store/store.h"
#include "testing/recorder.h"

namespace vn::server {

class AuthTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped()) return;
    owner_ = NewAccount("owner");
    tenant_ = control_->CreateTenant("Team", owner_, 1).ID;
  }

  // Registers `handler` under `pattern` behind `wrapper`. Call before the
  // first Call.
  void Route(std::string pattern, Wrapper wrapper, http::Handler handler) {
    routes_.push_back({std::move(pattern), wrapper, std::move(handler)});
  }

  // Serves one request through the whole chain; `auth` is the Authorization
  // header (none when empty). Exceptions of handlers come through.
  vn::testing::Reply Call(const std::string& method, const std::string& target, const std::string& auth = "",
                          const base::Context& ctx = base::Context::Background()) {
    http::Request r = NewRequest(method, target, auth);
    r.SetContext(ctx);
    return Call(r);
  }
  vn::testing::Reply Call(http::Request& r) {
    vn::testing::Recorder w;
    Handler()(w, r);
    return w.Take();
  }

  static http::Request NewRequest(const std::string& method, const std::string& target, const std::string& auth) {
    http::Request r;
    r.SetMethod(method);
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetHost("api.example");
    if (!auth.empty()) r.MutableHeader().Add("Authorization", auth);
    return r;
  }

  // The chain around the router with the test's routes, built on first use.
  const http::Handler& Handler() {
    if (!handler_) {
      Build({[this](http::Mux& mux) {
        for (const TestRoute& route : routes_) mux.Handle(route.pattern, Wrap(route.wrapper, route.handler));
      }});
    }
    return handler_;
  }

  http::Handler Wrap(Wrapper wrapper, http::Handler h) {
    switch (wrapper) {
      case Wrapper::kIngest:
        return internalsOf(*server_).ingestAuth(std::move(h));
      case Wrapper::kAPIKey:
        return server_->apiKeyAuth(std::move(h));
      case Wrapper::kSession:
        return internalsOf(*server_).sessionAuth(std::move(h));
      case Wrapper::kAgent:
        return internalsOf(*server_).agentAuth(std::move(h));
      case Wrapper::kOperator:
        return internalsOf(*server_).operatorAuth(std::move(h));
      case Wrapper::kPublic:
        return h;
    }
    return h;
  }

  // An account "<name>@example.com" with a password nobody knows (inserted
  // directly: no bcrypt cost).
  std::string NewAccount(const std::string& name) {
    std::string id = credential::randomHex(12);
    control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, 1)",
                        {id, name + "@example.com", control::kDummyPasswordHash});
    return id;
  }

  // A member of the tenant with `role`, and an API key of it.
  std::string MemberKey(const std::string& name, const control::Role& role, std::string* account = nullptr) {
    std::string id = NewAccount(name);
    control_->AddMembership(id, tenant_, role, 1);
    if (account != nullptr) *account = id;
    return control_->MintAPIKey(id, tenant_, 1).Token;
  }

  // The tenant's leases and sweeps holding its store now; -1 when closed.
  int Holders(const std::string& tenant) { return control::ManagerTestPeer::RefCount(*manager_, tenant); }
  int ParkedOn(const std::string& tenant) { return control::ManagerTestPeer::Parked(*manager_, tenant); }

  // Adds a project row to the tenant's store.
  void AddProject(const std::string& name) {
    control::Lease lease = manager_->Acquire(tenant_);
    lease.Store().DB().Exec("INSERT INTO projects (name, created_at) VALUES (?, ?)", {name, 1});
  }

  // A source "web/<name>" of the tenant with a fresh ingest token; the token.
  std::string AddIngestToken(const std::string& name, bool retain_logs) {
    control::Lease lease = manager_->Acquire(tenant_);
    std::string token = lease.Store().MintToken();
    lease.Store().DB().Exec(
        "INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, ?, ?)",
        {"web", name, credential::hashToken(token), retain_logs ? 1 : 0, 1});
    return token;
  }

  // A source "web/host1" of the tenant with an agent token; the token.
  std::string AddAgentToken() {
    std::string token = "vnp_" + tenant_ + "_" + std::string(48, 'c');
    control::Lease lease = manager_->Acquire(tenant_);
    lease.Store().DB().Exec(
        "INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, ?, ?)",
        {"web", "host1", credential::hashToken("vni_unused"), 0, 1});
    lease.Store().DB().Exec(
        "INSERT INTO source_agent_tokens (project, name, token_sha256, created_at) VALUES (?, ?, ?, ?)",
        {"web", "host1", credential::hashToken(token), 1});
    return token;
  }

  std::string owner_;
  std::string tenant_;

 private:
  struct TestRoute {
    std::string pattern;
    Wrapper wrapper;
    http::Handler handler;
  };
  std::vector<TestRoute> routes_;
};

}  // namespace vn::server
