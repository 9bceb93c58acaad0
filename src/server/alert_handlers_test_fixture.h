// Fixture of the alert routes' tests (the pull feed, acknowledge,
// resolve): the team-routes fixture with a tenant, its owner's API key, two
// projects, alert rows written straight into the tenant's store, and
// requests through the whole chain.
//
//   class PullTest : public AlertRoutesTest {};
//   TEST_P(PullTest, X) {
//     InsertAlert({.id = "a1"});
//     vn::testing::Reply reply = Call("GET", "/v1/pull");
//   }
//
// Thread-safety: one test thread; Call may run on threads the test starts
// once the handler is built (Handler()).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/alert_rows.h"

namespace vn::server {

class AlertRoutesTest : public TenantRoutesTest {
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

  vn::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                          const std::string& key = "") {
    return SendWith(method, target, {Bearer(key.empty() ? key_ : key)}, std::move(body));
  }

  // A member with `role` and an API key of it; limited to `projects` with
  // `grant_role` when any are given.
  std::string MemberKey(const std::string& name, const std::string& role, const std::vector<std::string>& projects = {},
                        const std::string& grant_role = "") {
    Person p = NewPerson(name);
    Join(tid_, p, role);
    if (!projects.empty()) {
      std::vector<control::ProjectGrant> grants;
      for (const std::string& project : projects) grants.push_back({project, control::Role(grant_role)});
      control_->SetProjectGrants(p.id, tid_, grants, Now());
    }
    return control_->MintAPIKey(p.id, tid_, Now()).Token;
  }

  void InsertAlert(const vn::testing::AlertRow& a) {
    control::Lease lease = manager_->Acquire(tid_);
    vn::testing::InsertAlert(lease.Store().DB(), a);
  }
  std::string StoreText(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Text(0);
  }
  void StoreExec(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec(sql);
  }

  Person owner_;
  std::string tid_;
  std::string key_;
};

}  // namespace vn::server
