// Test fixture of the team routes (tenants, plans, roles, invites, keys):
// the server fixture with the route table built, people with bearer
// sessions, and requests sent through the whole handler.
//
//   class InviteTest : public TenantRoutesTest {};
//   TEST_P(InviteTest, X) {
//     Person owner = NewPerson("owner");
//     std::string tid = NewTeam(owner);
//     vn::testing::Reply reply = Send("GET", "/v1/tenants/" + tid + "/invites", owner);
//   }
//   VN_INSTANTIATE_ENGINES(InviteTest);
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/manager.h"
#include "credential/tokens.h"
#include "server/server_test_fixture.h"
#include "store/store.h"
#include "testing/recorder.h"

namespace vn::server {

// The password of every person made WithPassword.
inline constexpr const char* kTeamPassword = "correct-horse";

struct Person {
  std::string id;
  std::string email;
  std::string token;  // a bearer session
};

class TenantRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped()) return;
    server_->SetOperatorToken(kOperatorToken);
  }

  // The handler, built on first use (configure the server before).
  const http::Handler& Handler() {
    if (!handler_) Build();
    return handler_;
  }

  std::int64_t Now() const { return base::UnixSeconds(clock_.Now()); }

  // "<name>@example.com" signed in. Only a person made with a password can
  // prove it again (bcrypt is slow, so most are made without).
  Person NewPerson(const std::string& name, bool with_password = false) {
    Person p;
    p.email = name + "@example.com";
    if (with_password) {
      p.id = control_->CreateAccount(p.email, kTeamPassword, Now()).ID;
    } else {
      p.id = credential::randomHex(12);
      control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, 1)",
                          {p.id, p.email, control::kDummyPasswordHash});
    }
    p.token = control_->CreateSession(p.id, Now());
    return p;
  }

  // A tenant owned by `owner`, made directly; its ID.
  std::string NewTeam(const Person& owner, const std::string& name = "Team", const std::string& data_plane = "") {
    return control_->CreateTenantAt(name, owner.id, data_plane, Now()).ID;
  }

  void Join(const std::string& tenant, const Person& p, const std::string& role) {
    control_->AddMembership(p.id, tenant, control::Role(role), Now());
  }

  vn::testing::Reply Send(const std::string& method, const std::string& target, const Person& as,
                          std::string body = "") {
    return SendWith(method, target, {Bearer(as.token)}, std::move(body));
  }
  vn::testing::Reply SendOperator(const std::string& method, const std::string& target, std::string body = "") {
    return SendWith(method, target, {Bearer(kOperatorToken)}, std::move(body));
  }
  vn::testing::Reply SendWith(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    Handler();
    return Serve(method, target, headers, std::move(body));
  }

  static base::JsonValue Parse(const vn::testing::Reply& reply) { return base::ParseJSONDocument(reply.body); }
  static std::string Error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

  // How many audit rows the tenant has with `action`.
  std::int64_t Audits(const std::string& tenant, const std::string& action) {
    return control_->DB()
        .QueryRow("SELECT COUNT(*) FROM audit_log WHERE tenant_id = ? AND action = ?", {tenant, action})
        .Int(0);
  }
  // The detail of the tenant's newest audit row with `action`; empty when none.
  std::string AuditDetail(const std::string& tenant, const std::string& action) {
    std::vector<control::AuditEntry> page = control_->ListAudit(tenant, "", action, 1);
    return page.empty() ? "" : page.front().Detail;
  }

  // Adds a project row to the tenant's store.
  void AddProject(const std::string& tenant, const std::string& name) {
    control::Lease lease = manager_->Acquire(tenant);
    lease.Store().DB().Exec("INSERT INTO projects (name, created_at) VALUES (?, ?)", {name, 1});
  }
};

// The team routes' fixture with a tenant, its owner's API key and the
// projects "web" and "api", for the tests of routes behind an API key.
class TeamKeyTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewPerson("owner");
    tid_ = NewTeam(owner_);
    key_ = control_->MintAPIKey(owner_.id, tid_, Now()).Token;
    AddProject(tid_, "web");
    AddProject(tid_, "api");
  }

  // A request with `key`, the owner's when empty.
  vn::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                          const std::string& key = "") {
    return SendWith(method, target, {Bearer(key.empty() ? key_ : key)}, std::move(body));
  }

  // A member with `role` and an API key of it (its account in `account`);
  // limited to `projects` with `grant_role` when any are given.
  std::string MemberKey(const std::string& name, const std::string& role, std::string* account = nullptr,
                        const std::vector<std::string>& projects = {}, const std::string& grant_role = "") {
    Person p = NewPerson(name);
    Join(tid_, p, role);
    if (!projects.empty()) {
      std::vector<control::ProjectGrant> grants;
      for (const std::string& project : projects) grants.push_back({project, control::Role(grant_role)});
      control_->SetProjectGrants(p.id, tid_, grants, Now());
    }
    if (account != nullptr) *account = p.id;
    return control_->MintAPIKey(p.id, tid_, Now()).Token;
  }
  std::string MemberKey(const std::string& name, const std::string& role, const std::vector<std::string>& projects,
                        const std::string& grant_role = "") {
    return MemberKey(name, role, nullptr, projects, grant_role);
  }

  void StoreExec(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec(sql);
  }
  std::int64_t StoreScalar(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Int(0);
  }

  Person owner_;
  std::string tid_;
  std::string key_;
};

}  // namespace vn::server
