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

class AlertRoutesTest : public TeamKeyTest {
 protected:
  void InsertAlert(const vn::testing::AlertRow& a) {
    control::Lease lease = manager_->Acquire(tid_);
    vn::testing::InsertAlert(lease.Store().DB(), a);
  }
  std::string StoreText(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Text(0);
  }
};

}  // namespace vn::server
