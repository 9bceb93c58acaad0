/*
 * Tests the store's webhook endpoint calls on each engine the suite is instantiated for, using the
 * outbound fixture's store and its helpers for direct SQL. They cover the id and the listing
 * order, secret sealing once a key is set, the per-project cap on webhooks and integrations, the
 * guard that keeps the reserved relay row out of delete and enable, and what delete and enable
 * answer for missing, foreign or repeated targets. Rows the create call would refuse, such as
 * integrations, relay rows and look-alike names, are inserted directly through InsertEndpoint and
 * InsertRelayRow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "credential/sealing.h"
#include "store/outbound_test_fixture.h"
#include "store/quota_error.h"
#include "store/sealing.h"
#include "store/store_test_peer.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

constexpr std::int64_t kNow = kOutNow;

class EndpointsTest : public OutboundStoreTest {};

TEST_P(EndpointsTest, CreateAndList) {
  // Created one second after `b`, so the listing below puts it second.
  const std::string a = store_->CreateWebhookEndpoint("web", "https://a.example.com/h", "whsec_a", "", kNow + 1);
  const std::string b =
      store_->CreateWebhookEndpoint("web", "https://b.example.com/h", "", "alert.opened,alert.resolved", kNow);
  // An integration row, inserted directly; it lists like a webhook but with an empty URL.
  const std::string chat = InsertEndpoint("web", "slack", "chat", "", kNow + 2);
  // Belongs to another project, so it must not show up in the "web" listing.
  store_->CreateWebhookEndpoint("api", "https://c.example.com/h", "whsec_c", "", kNow);
  // Ids are 32 lowercase hex characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Failure fields are set by hand so the listing can be shown to carry them through unchanged.
  Exec("UPDATE webhook_endpoints SET last_error = 'webhook: status 500', consecutive_failures = 3 WHERE id = ?", {a});
  // The listing is ordered by creation time (b at kNow, a at kNow+1, chat at kNow+2), not by
  // insertion order, and it holds no secret.
  EXPECT_EQ(store_->ListWebhookEndpoints("web"),
            (std::vector<WebhookEndpoint>{
                {b, "web", "https://b.example.com/h", true, "alert.opened,alert.resolved", "", 0, kNow},
                {a, "web", "https://a.example.com/h", true, "", "webhook: status 500", 3, kNow + 1},
                {chat, "web", "", true, "", "", 0, kNow + 2},
            }));
  EXPECT_TRUE(store_->ListWebhookEndpoints("nope").empty());
  // Without a key the secret is stored as given; the row is a plain webhook.
  EXPECT_EQ(Text("SELECT secret FROM webhook_endpoints WHERE id = ?", {a}), "whsec_a");
  // COALESCE turns a NULL config_json into 'null', so this reads: type "webhook", empty name, no
  // config.
  EXPECT_EQ(Text("SELECT type || '/' || name || '/' || COALESCE(config_json, 'null') FROM webhook_endpoints "
                 "WHERE id = ?",
                 {a}),
            "webhook//null");
}

TEST_P(EndpointsTest, SecretsAreSealedForTheirRow) {
  // Once a key is set, non-empty secrets are sealed before they are stored.
  store_->SetSecretKey(kOutKey);
  const std::string a = store_->CreateWebhookEndpoint("web", "https://a.example.com/h", "whsec_a", "", kNow);
  const std::string empty = store_->CreateWebhookEndpoint("web", "https://b.example.com/h", "", "", kNow);
  const std::string stored = Text("SELECT secret FROM webhook_endpoints WHERE id = ?", {a});
  EXPECT_TRUE(stored.starts_with(credential::kSealedV2Prefix)) << stored;
  // The sealed value opens only when bound to its own table, row id and column.
  EXPECT_EQ(StoreTestPeer::openBound(*store_, "webhook_endpoints", a, "secret", stored), "whsec_a");
  // An empty secret stays empty and is not sealed.
  EXPECT_EQ(Text("SELECT secret FROM webhook_endpoints WHERE id = ?", {empty}), "");
}

// 30 webhooks, 19 integrations alternating between slack and apns, and one relay row make 50, so
// the cap counts the relay row and integrations as well as webhooks.
TEST_P(EndpointsTest, TheCapCountsEveryRowOfTheProject) {
  for (int i = 0; i < 30; ++i) store_->CreateWebhookEndpoint("web", "https://a.example.com", "", "", kNow);
  for (int i = 0; i < 19; ++i) InsertEndpoint("web", i % 2 ? "slack" : "apns", "n");
  InsertRelayRow("web");
  try {
    store_->CreateWebhookEndpoint("web", "https://a.example.com", "", "", kNow);
    ADD_FAILURE() << "the 51st row was accepted";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_integrations_per_project");
    EXPECT_EQ(e.Message(), "a project may hold at most 50 webhooks and integrations and 50 exist");
  }
  // The refused create left no row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE project = 'web'"), 50);
  // Other projects are counted apart.
  store_->CreateWebhookEndpoint("api", "https://a.example.com", "", "", kNow);
}

TEST_P(EndpointsTest, TheRelayRowIsGuarded) {
  const std::string relay = InsertRelayRow("web");
  // Puts the relay row in a state that the refused calls below must not change.
  Exec("UPDATE webhook_endpoints SET enabled = 0, consecutive_failures = 4 WHERE id = ?", {relay});
  EXPECT_THROW_IS(store_->DeleteWebhookEndpoint("web", relay), ErrRelayManaged);
  EXPECT_THROW_IS(store_->SetWebhookEndpointEnabled("web", relay, true), ErrRelayManaged);
  EXPECT_THROW_IS(store_->SetWebhookEndpointEnabled("web", relay, false), ErrRelayManaged);
  // Checks that the refused calls did not re-enable the row or reset its failures.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE id = ? AND enabled = 0 AND consecutive_failures = 4",
                {relay}),
            1);
  // Named from another project the row is simply not there.
  EXPECT_FALSE(store_->DeleteWebhookEndpoint("api", relay));
  EXPECT_FALSE(store_->SetWebhookEndpointEnabled("api", relay, true));
  // A look-alike name is an ordinary row for the guards (creation refuses
  // such names; rows from before that are still manageable).
  const std::string upper = InsertEndpoint("web", "webhook", "VIGILNEST.COM RELAY");
  // The exact relay name under a non-webhook type is not the relay row either, since
  // isRelayEndpoint needs type "webhook" and the exact name.
  const std::string typed = InsertEndpoint("web", "slack", std::string(kReservedRelayName));
  EXPECT_TRUE(store_->SetWebhookEndpointEnabled("web", upper, false));
  EXPECT_TRUE(store_->DeleteWebhookEndpoint("web", typed));
}

TEST_P(EndpointsTest, DeleteAndEnable) {
  const std::string a = store_->CreateWebhookEndpoint("web", "https://a.example.com", "", "", kNow);
  // The row belongs to "web", so deleting it from "api" finds nothing.
  EXPECT_FALSE(store_->DeleteWebhookEndpoint("api", a));
  EXPECT_FALSE(store_->SetWebhookEndpointEnabled("web", "no-such-id", true));
  // Enabling an enabled row still answers changed.
  EXPECT_TRUE(store_->SetWebhookEndpointEnabled("web", a, true));
  // A delivery queued for the endpoint before the delete.
  const std::string d = InsertDelivery(a, kNow);
  EXPECT_TRUE(store_->DeleteWebhookEndpoint("web", a));
  // A second delete of the same id answers false.
  EXPECT_FALSE(store_->DeleteWebhookEndpoint("web", a));
  // Deleting an endpoint keeps its delivery rows, but DueDeliveries no longer hands them out.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE id = ?", {d}), 1);
  EXPECT_TRUE(store_->DueDeliveries(kNow, 100, /*lease=*/0).empty());
}

// Runs every test above once for each engine in the instantiation.
VN_INSTANTIATE_ENGINES(EndpointsTest);

}  // namespace
}  // namespace vn::store
