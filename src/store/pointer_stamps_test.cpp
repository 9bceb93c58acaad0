/*
 * Checks the pointer and creator stamps and the review flags of webhook endpoints and actions.
 * Each call touches only the named project's row, and the relay row is never listed, stamped or
 * flagged. A creator is set once. Rows written under a schema older than the review flag come out
 * flagged when they had no pointing account.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dialect/dialect.h"
#include "migrate/runner.h"
#include "store/outbound_test_fixture.h"
#include "store/store_test_peer.h"
#include "store/tenant_migrations.h"

namespace vn::store {
namespace pointer_stamps_test {

constexpr std::int64_t kNow = kOutNow;

class PointerStampsTest : public OutboundStoreTest {
 protected:
  void InsertAction(const std::string& id, const std::string& project, std::int64_t created_at,
                    const std::string& created_by, const std::string& pointed_by, int review = 0, bool enabled = true) {
    // A raw insert, so that a test can set the creator, the pointer and the flag directly.
    Exec("INSERT INTO actions (id, project, name, method, url, enabled, created_at, created_by, pointed_by, "
         "pointer_review) VALUES (?, ?, ?, 'POST', ?, ?, ?, ?, ?, ?)",
         {id, project, id, "https://run.example.com/" + id, enabled ? 1 : 0, created_at, created_by, pointed_by,
          review});
  }
  std::string Endpoint(const std::string& project, std::int64_t created_at, const std::string& created_by,
                       const std::string& pointed_by, const std::string& type = "webhook") {
    // Overwrites whatever created_by and pointed_by InsertEndpoint wrote, so each test starts from
    // a known stamp state.
    const std::string id = InsertEndpoint(project, type, type == "webhook" ? "" : "n", "", created_at);
    Exec("UPDATE webhook_endpoints SET created_by = ?, pointed_by = ? WHERE id = ?", {created_by, pointed_by, id});
    return id;
  }
  void Flag(const std::string& table, const std::string& id) {
    // Raises the flag directly, the relay row included, to show that the store's reads filter that
    // row out.
    Exec("UPDATE " + table + " SET pointer_review = 1 WHERE id = ?", {id});
  }
};

TEST_P(PointerStampsTest, EndpointStampsAndReviews) {
  const std::string a = Endpoint("web", 1, "", "");
  const std::string b = Endpoint("web", 2, "", "");
  Endpoint("web", 3, "", "");  // a row made after the flagging: never flagged
  const std::string relay = InsertRelayRow("web");
  const std::string elsewhere = Endpoint("api", 1, "", "");
  // All four rows get flagged, yet "web" lists only a and b: the relay row is filtered out, and
  // elsewhere belongs to "api".
  for (const std::string& id : {a, b, relay, elsewhere}) Flag("webhook_endpoints", id);
  EXPECT_EQ(store_->EndpointPointerReviews("web"), (std::set<std::string>{a, b}));

  store_->StampEndpointPointer("web", a, "acc_1");
  store_->ClearEndpointPointerReview("web", b);
  store_->ClearEndpointPointerReview("web", elsewhere);  // another project's row stays flagged
  // Stamping the relay row, and stamping b under "api", match no row: pointed_by of relay and of b
  // stays empty, as checked below.
  store_->StampEndpointPointer("web", relay, "acc_1");
  store_->StampEndpointPointer("api", b, "acc_2");
  // a lost its flag through the stamp and b through the clear. elsewhere is still flagged because
  // its clear named the wrong project.
  EXPECT_TRUE(store_->EndpointPointerReviews("web").empty());
  EXPECT_EQ(store_->EndpointPointerReviews("api"), std::set<std::string>{elsewhere});
  EXPECT_EQ(Text("SELECT pointed_by FROM webhook_endpoints WHERE id = ?", {a}), "acc_1");
  EXPECT_EQ(Text("SELECT pointed_by FROM webhook_endpoints WHERE id = ?", {b}), "");
  EXPECT_EQ(Text("SELECT pointed_by FROM webhook_endpoints WHERE id = ?", {relay}), "");
  // A later stamp wins; an empty account is recorded as given.
  store_->StampEndpointPointer("web", a, "acc_3");
  EXPECT_EQ(Text("SELECT pointed_by FROM webhook_endpoints WHERE id = ?", {a}), "acc_3");
}

TEST_P(PointerStampsTest, ActionStampsAndReviews) {
  InsertAction("act1", "web", 1, "", "", 1);
  InsertAction("act2", "web", 2, "", "", 1);
  InsertAction("act3", "api", 1, "", "", 1);
  EXPECT_EQ(store_->ActionPointerReviews("web"), (std::set<std::string>{"act1", "act2"}));
  store_->StampActionPointer("web", "act1", "acc_1");
  store_->ClearActionPointerReview("web", "act2");
  store_->ClearActionPointerReview("web", "act3");  // another project's action stays flagged
  EXPECT_TRUE(store_->ActionPointerReviews("web").empty());
  EXPECT_EQ(store_->ActionPointerReviews("api"), std::set<std::string>{"act3"});
  EXPECT_EQ(Text("SELECT pointed_by FROM actions WHERE id = 'act1'"), "acc_1");
}

TEST_P(PointerStampsTest, CreatorIsStampedOnce) {
  const std::string e = Endpoint("web", 1, "", "");
  const std::string relay = InsertRelayRow("web");
  // An empty account returns before any write, and the wrong project below matches no row.
  store_->StampEndpointCreator("web", e, "");
  EXPECT_EQ(Text("SELECT created_by FROM webhook_endpoints WHERE id = ?", {e}), "");
  store_->StampEndpointCreator("api", e, "acc_1");
  EXPECT_EQ(Text("SELECT created_by FROM webhook_endpoints WHERE id = ?", {e}), "");
  store_->StampEndpointCreator("web", e, "acc_1");
  // Ignored: created_by is written only while it is still empty, so acc_1 stays.
  store_->StampEndpointCreator("web", e, "acc_2");
  EXPECT_EQ(Text("SELECT created_by FROM webhook_endpoints WHERE id = ?", {e}), "acc_1");
  store_->StampEndpointCreator("web", relay, "acc_1");
  EXPECT_EQ(Text("SELECT created_by FROM webhook_endpoints WHERE id = ?", {relay}), "");
}

TEST_P(PointerStampsTest, RowsFromBeforeTheFlagAwaitReview) {
  // A store whose schema stops just before the review flag came in.
  constexpr char kOld[] = "00000000000b0050";
  // Every migration before version 50, so the tables lack the review flag when the rows below go
  // in.
  std::vector<migrate::Migration> before;
  for (const migrate::Migration& m : allStoreMigrations()) {
    if (m.version < 50) before.push_back(m);
  }
  {
    std::unique_ptr<dialect::TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), kOld);
    migrate::Run(scope->DB(), *Dialect(), before);
    // e_old and a_old have no pointing account; e_pointed already has acc_1.
    scope->DB().Exec(
        "INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
        "created_at, created_by, pointed_by) VALUES ('e_old', 'web', 'https://a.example.com', '', 1, '', 0, 1, "
        "'acc_1', ''), ('e_pointed', 'web', 'https://b.example.com', '', 1, '', 0, 1, 'acc_1', 'acc_1')");
    scope->DB().Exec("INSERT INTO actions (id, project, name, method, url, created_at, pointed_by) VALUES "
                     "('a_old', 'web', 'a', 'POST', 'https://run.example.com', 1, '')");
    // Closed before the same tenant is opened as a Store below.
    scope->Close();
  }
  std::unique_ptr<Store> old = OpenTestStore(*Dialect(), TenantsRoot(), kOld);
  // Once the store is opened, only the rows without a pointing account come out flagged: e_old and
  // a_old, not e_pointed.
  EXPECT_EQ(old->EndpointPointerReviews("web"), std::set<std::string>{"e_old"});
  EXPECT_EQ(old->ActionPointerReviews("web"), std::set<std::string>{"a_old"});
  // New rows start unflagged; stamping clears the flag.
  const std::string fresh = old->CreateWebhookEndpoint("web", "https://c.example.com", "", "", kNow);
  old->StampEndpointPointer("web", "e_old", "acc_2");
  // Empty after the stamp: e_old was cleared, and the endpoint created just now starts unflagged.
  EXPECT_TRUE(old->EndpointPointerReviews("web").empty());
  EXPECT_FALSE(fresh.empty());
  old->Close();
}

VN_INSTANTIATE_ENGINES(PointerStampsTest);

}  // namespace pointer_stamps_test
}  // namespace vn::store
