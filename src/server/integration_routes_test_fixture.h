// Fixture of the integration and plain webhook routes' tests: the
// team-routes fixture with a tenant, its owner's API key, the projects
// "web" and "api", keys of other members, and direct reads and writes of
// the tenant's endpoint rows (the reserved relay row can only be made that
// way here).
//
//   class X : public IntegrationRoutesTest {};
//   TEST_P(X, Y) {
//     std::string relay = InsertRelayRow("web");
//     vn::testing::Reply reply = Call("DELETE", "/v1/projects/web/integrations/" + relay);
//   }
//
// Thread-safety: one test thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "control/control.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/endpoints.h"
#include "store/store.h"

namespace vn::server {

class IntegrationRoutesTest : public TeamKeyTest {
 protected:
  // Creates an integration through the route; its ID.
  std::string Create(const std::string& project, const std::string& body, const std::string& key = "") {
    vn::testing::Reply r = Call("POST", "/v1/projects/" + project + "/integrations", body, key);
    EXPECT_EQ(r.status, 201) << r.body;
    base::JsonValue doc = Parse(r);
    const base::JsonValue* id = doc.Find("id");
    return id == nullptr ? "" : std::string(id->Text());
  }

  // The body of a reply without its trailing newline.
  static std::string Line(const vn::testing::Reply& r) {
    std::string body = r.body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  }

  // The reserved relay row of `project`, written with SQL; its ID.
  std::string InsertRelayRow(const std::string& project, const std::string& url = "https://127.0.0.1/relay") {
    const std::string id = "relay" + project;
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec(
        "INSERT INTO webhook_endpoints (id, project, url, secret, type, name, created_at) "
        "VALUES (?, ?, ?, 'relay-secret', 'webhook', ?, 1)",
        {id, project, url, std::string(store::kReservedRelayName)});
    return id;
  }

  // One column of one endpoint row, as text.
  std::string EndpointText(const std::string& id, const std::string& column) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store()
        .DB()
        .QueryRow("SELECT CAST(" + column + " AS TEXT) FROM webhook_endpoints WHERE id = ?", {id})
        .Text(0);
  }
  std::int64_t StoreInt(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Int(0);
  }
};

}  // namespace vn::server
