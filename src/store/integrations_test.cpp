#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "credential/sealing.h"
#include "store/outbound_test_fixture.h"
#include "store/quota_error.h"
#include "store/sealing.h"
#include "store/store_test_peer.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace integrations_test {

constexpr std::int64_t kNow = kOutNow;

const IntegrationConfig kSlack{"", "", "stray-token", "", "https://hooks.slack.com/services/T/B/x"};
// What of kSlack is kept: the stray token is dropped.
const IntegrationConfig kSlackKept{"", "", "", "", kSlack.WebhookURL};
const IntegrationConfig kTelegram{"", "", "123:bot-token", "-100200", ""};

class IntegrationsTest : public OutboundStoreTest {
 protected:
  std::optional<std::string> ConfigJSON(const std::string& id) {
    return store_->DB().QueryRow("SELECT config_json FROM webhook_endpoints WHERE id = ?", {id}).OptText(0);
  }
  std::string Secret(const std::string& id) {
    return Text("SELECT secret FROM webhook_endpoints WHERE id = ?", {id});
  }
};

TEST_P(IntegrationsTest, EachTypeStoresOnlyItsOwnFields) {
  const std::string hook = store_->CreateIntegration(
      "web", "webhook", "ops hook", {"https://a.example.com/h", "whsec_1", "t", "", ""},
      "alert.opened", kNow);
  const std::string slack = store_->CreateIntegration("web", "slack", "chat", kSlack, "", kNow + 1);
  const std::string tg = store_->CreateIntegration("web", "telegram", "tg", kTelegram, "", kNow + 2);
  const std::string apns = store_->CreateIntegration("web", "apns", "phones", kTelegram, "", kNow + 3);
  EXPECT_EQ(ConfigJSON(hook), std::nullopt);
  EXPECT_EQ(Text("SELECT url || '|' || secret FROM webhook_endpoints WHERE id = ?", {hook}),
            "https://a.example.com/h|whsec_1");
  // The stray token of the Slack configuration is dropped.
  EXPECT_EQ(ConfigJSON(slack), R"({"webhook_url":"https://hooks.slack.com/services/T/B/x"})");
  EXPECT_EQ(ConfigJSON(tg), R"({"token":"123:bot-token","chat_id":"-100200"})");
  EXPECT_EQ(ConfigJSON(apns), "{}");
  EXPECT_EQ(Text("SELECT url || '|' || secret FROM webhook_endpoints WHERE id = ?", {tg}), "|");

  EXPECT_EQ(store_->ListIntegrations("web"),
            (std::vector<Integration>{
                {hook, "web", "webhook", "ops hook", "https://a.example.com/h", true, "alert.opened", "", 0, kNow},
                {slack, "web", "slack", "chat", "", true, "", "", 0, kNow + 1},
                {tg, "web", "telegram", "tg", "", true, "", "", 0, kNow + 2},
                {apns, "web", "apns", "phones", "", true, "", "", 0, kNow + 3},
            }));
  EXPECT_EQ(store_->GetIntegration("web", slack), store_->ListIntegrations("web")[1]);
  EXPECT_EQ(store_->GetIntegration("api", slack), std::nullopt);

  const std::optional<SendConfig> send = store_->IntegrationSendConfig("web", hook);
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->Type, "webhook");
  EXPECT_EQ(send->Config, Hook("https://a.example.com/h", "whsec_1"));
  EXPECT_EQ(store_->IntegrationSendConfig("web", tg)->Config, kTelegram);
  EXPECT_EQ(store_->IntegrationSendConfig("web", slack)->Config,
            kSlackKept);
  EXPECT_EQ(store_->IntegrationSendConfig("api", tg), std::nullopt);
}

TEST_P(IntegrationsTest, WithAKeyCredentialsAreSealed) {
  store_->SetSecretKey(kOutKey);
  const std::string hook =
      store_->CreateIntegration("web", "webhook", "", Hook("https://a.example.com", "s1"), "", kNow);
  const std::string other =
      store_->CreateIntegration("web", "webhook", "", Hook("https://b.example.com", "s2"), "", kNow);
  const std::string tg = store_->CreateIntegration("web", "telegram", "tg", kTelegram, "", kNow);
  EXPECT_TRUE(Secret(hook).starts_with(credential::kSealedV2Prefix));
  EXPECT_TRUE(ConfigJSON(tg)->starts_with(credential::kSealedV1Prefix));
  EXPECT_EQ(store_->IntegrationSendConfig("web", tg)->Config, kTelegram);
  // A secret copied into another row does not open there.
  Exec("UPDATE webhook_endpoints SET secret = ? WHERE id = ?", {Secret(hook), other});
  EXPECT_THROW_IS(store_->IntegrationSendConfig("web", other), credential::errSealedAuth);
}

TEST_P(IntegrationsTest, LookAlikeNamesAreRefused) {
  for (const std::string name : {"VIGILNEST.COM RELAY", "  vigilnest.com relay ", "vigilnest.com relay"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW_IS(store_->CreateIntegration("web", "webhook", name, Hook("https://a.example.com"), "", kNow),
                    ErrRelayNameReserved);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints"), 0);
}

TEST_P(IntegrationsTest, TheCapCountsTheRelayRow) {
  for (int i = 0; i < 49; ++i) store_->CreateIntegration("web", "apns", "p", {}, "", kNow);
  InsertRelayRow("web");
  try {
    store_->CreateIntegration("web", "slack", "one more", kSlack, "", kNow);
    ADD_FAILURE() << "accepted past the cap";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_integrations_per_project");
    EXPECT_EQ(e.Message(), "a project may hold at most 50 webhooks and integrations and 50 exist");
  }
}

TEST_P(IntegrationsTest, UpdateMergesAndReseals) {
  const std::string hook =
      store_->CreateIntegration("web", "webhook", "h", Hook("https://a.example.com", "s1"), "", kNow);
  const std::string slack = store_->CreateIntegration("web", "slack", "chat", kSlack, "", kNow);
  const std::string tg = store_->CreateIntegration("web", "telegram", "tg", kTelegram, "", kNow);
  // Without a key; then a key arrives and every update seals afresh.
  store_->SetSecretKey(kOutKey);
  // Installing the key sealed the plain configurations already.
  EXPECT_TRUE(ConfigJSON(tg)->starts_with(credential::kSealedV1Prefix));
  EXPECT_TRUE(Secret(hook).starts_with(credential::kSealedV2Prefix));
  Exec("UPDATE webhook_endpoints SET secret = 's1' WHERE id = ?", {hook});

  // Every configuration field empty: credentials kept, the secret resealed.
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h2", "alert.acked", {}));
  EXPECT_TRUE(Secret(hook).starts_with(credential::kSealedV2Prefix));
  EXPECT_EQ(store_->IntegrationSendConfig("web", hook)->Config,
            Hook("https://a.example.com", "s1"));
  EXPECT_EQ(store_->GetIntegration("web", hook)->Name, "h2");
  EXPECT_EQ(store_->GetIntegration("web", hook)->EventFilter, "alert.acked");
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h2", "", Hook("https://c.example.com", "s3")));
  EXPECT_EQ(store_->IntegrationSendConfig("web", hook)->Config,
            Hook("https://c.example.com", "s3"));

  // A token given to Slack changes nothing of what is stored.
  ASSERT_TRUE(store_->UpdateIntegration("web", slack, "chat", "", {"", "", "t2", "", ""}));
  EXPECT_EQ(store_->IntegrationSendConfig("web", slack)->Config, kSlackKept);
  ASSERT_TRUE(store_->UpdateIntegration("web", tg, "tg", "", {"", "", "", "42", ""}));
  EXPECT_EQ(store_->IntegrationSendConfig("web", tg)->Config,
            (IntegrationConfig{"", "", kTelegram.Token, "42", ""}));

  EXPECT_FALSE(store_->UpdateIntegration("api", tg, "tg", "", {}));
  EXPECT_FALSE(store_->UpdateIntegration("web", "no-such-id", "tg", "", {}));
}

TEST_P(IntegrationsTest, RelayRowAndRelayNames) {
  const std::string relay = InsertRelayRow("web");
  EXPECT_THROW_IS(store_->UpdateIntegration("web", relay, "x", "", Hook("https://evil.example.com")),
                  ErrRelayManaged);
  EXPECT_EQ(Text("SELECT name FROM webhook_endpoints WHERE id = ?", {relay}), kReservedRelayName);
  const std::string hook = store_->CreateIntegration("web", "webhook", "h", Hook("https://a.example.com"), "", kNow);
  EXPECT_THROW_IS(store_->UpdateIntegration("web", hook, " Vigilnest.com relay", "", {}), ErrRelayNameReserved);
  EXPECT_THROW_IS(store_->UpdateIntegration("web", hook, std::string(kReservedRelayName), "", {}),
                  ErrRelayNameReserved);
  // A look-alike stored before names were checked is kept while unchanged.
  const std::string old = InsertEndpoint("web", "slack", "VIGILNEST.COM RELAY");
  EXPECT_TRUE(store_->UpdateIntegration("web", old, "VIGILNEST.COM RELAY", "alert.opened", {}));
}

TEST_P(IntegrationsTest, PlainConfigsAreSealedWhenAKeyIsInstalled) {
  const std::string slack = store_->CreateIntegration("web", "slack", "chat", kSlack, "", kNow);
  const std::string tg = store_->CreateIntegration("web", "telegram", "tg", kTelegram, "", kNow);
  const std::string empty = InsertEndpoint("web", "discord", "d");
  Exec("UPDATE webhook_endpoints SET config_json = '' WHERE id = ?", {empty});
  const std::string plain_tg = *ConfigJSON(tg);
  store_->SetSecretKey(kOutKey);
  EXPECT_TRUE(ConfigJSON(slack)->starts_with(credential::kSealedV1Prefix));
  EXPECT_TRUE(ConfigJSON(tg)->starts_with(credential::kSealedV1Prefix));
  EXPECT_EQ(ConfigJSON(empty), "");
  EXPECT_EQ(StoreTestPeer::openSecret(*store_, *ConfigJSON(tg)), plain_tg);
  EXPECT_EQ(store_->IntegrationSendConfig("web", slack)->Config, kSlackKept);
  // Installing the key again changes nothing.
  const std::string sealed = *ConfigJSON(tg);
  store_->SetSecretKey(kOutKey);
  EXPECT_EQ(ConfigJSON(tg), sealed);

  // With sealed configurations only, the store refuses to go keyless and
  // refuses another key.
  EXPECT_THROW_IS(store_->SetSecretKey(""), errSealedNoKey);
  EXPECT_THROW_IS(store_->CheckSecretKey("another key"), credential::ErrWrongSecretKey);
  store_->CheckSecretKey(kOutKey);
}

TEST_P(IntegrationsTest, ASealingFailureIsLoggedAndTheStoreOpens) {
  store_->CreateIntegration("web", "telegram", "tg", kTelegram, "", kNow);
  // Every update that writes a configuration fails.
  vn::testing::RefuseUpdate(store_->DB(), IsPostgres(), "webhook_endpoints", "config_json", "NEW.config_json");
  vn::testing::LogCapture logs;
  store_->SetSecretKey(kOutKey);
  bool logged = false;
  for (const std::string& line : logs.Lines()) logged |= line.find("seal integration config") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(ConfigJSON(Text("SELECT id FROM webhook_endpoints")), R"({"token":"123:bot-token","chat_id":"-100200"})");
}

// URLs are stored with scheme and host in lower case, as the client sends
// them, so the text at rest is the text a transport error quotes.
TEST_P(IntegrationsTest, URLsAreStoredNormalised) {
  const std::string plain =
      store_->CreateWebhookEndpoint("web", "HTTPS://Hooks.Example.COM/In/Path", "whsec_1", "", kNow);
  const std::string hook =
      store_->CreateIntegration("web", "webhook", "h", Hook("Http://A.Example.com:8080/X", "s1"), "", kNow);
  const std::string slack = store_->CreateIntegration(
      "web", "slack", "chat", {"", "", "", "", "HTTPS://HOOKS.SLACK.COM/services/T0/B0/XyZ"}, "", kNow);
  EXPECT_EQ(Text("SELECT url FROM webhook_endpoints WHERE id = ?", {plain}), "https://hooks.example.com/In/Path");
  EXPECT_EQ(Text("SELECT url FROM webhook_endpoints WHERE id = ?", {hook}), "http://a.example.com:8080/X");
  EXPECT_EQ(ConfigJSON(slack), R"({"webhook_url":"https://hooks.slack.com/services/T0/B0/XyZ"})");
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h", "", Hook("HTTPS://B.Example.com/Y")));
  EXPECT_EQ(store_->IntegrationSendConfig("web", hook)->Config.URL, "https://b.example.com/Y");
  ASSERT_TRUE(store_->UpdateIntegration("web", slack, "chat", "", {"", "", "", "", "HTTPS://Hooks.Slack.com/s/Q"}));
  EXPECT_EQ(store_->IntegrationSendConfig("web", slack)->Config.WebhookURL, "https://hooks.slack.com/s/Q");
}

// A URL that carries a credential (user information, a path, a query, a
// fragment) is sealed for its own row like the endpoint's secret, and every
// reader answers it opened; a URL of scheme and host alone stays in the
// clear.
TEST_P(IntegrationsTest, WithAKeyURLsWithCredentialsAreSealed) {
  store_->SetSecretKey(kOutKey);
  const std::string with_token = "https://ops:pa55@hooks.example.com/in?token=s3cr3t";
  const std::string plain = store_->CreateWebhookEndpoint("web", "HTTPS://ops:pa55@Hooks.Example.com/in?token=s3cr3t",
                                                          "whsec_1", "", kNow);
  const std::string hook = store_->CreateIntegration("web", "webhook", "h", Hook(with_token, "s1"), "", kNow + 1);
  const std::string clear =
      store_->CreateIntegration("web", "webhook", "c", Hook("https://c.example.com/"), "", kNow + 2);
  const std::string fragment =
      store_->CreateIntegration("web", "webhook", "f", Hook("https://d.example.com/in#key"), "", kNow + 3);
  const std::string path = store_->CreateIntegration(
      "web", "webhook", "p", Hook("https://hooks.example.com/services/T0/B0/PathS3cr3t"), "", kNow + 4);
  auto raw = [&](const std::string& id) { return Text("SELECT url FROM webhook_endpoints WHERE id = ?", {id}); };
  for (const std::string& id : {plain, hook, fragment, path}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(raw(id).starts_with(credential::kSealedV2Prefix)) << raw(id);
    EXPECT_EQ(raw(id).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(raw(id).find("pa55"), std::string::npos);
    EXPECT_EQ(raw(id).find("S3cr3t"), std::string::npos);
    EXPECT_EQ(raw(id).find("/in"), std::string::npos);
  }
  EXPECT_EQ(raw(clear), "https://c.example.com/");
  EXPECT_EQ(store_->GetIntegration("web", path)->URL, "https://hooks.example.com/services/T0/B0/PathS3cr3t");

  // Every reader answers the URL opened.
  EXPECT_EQ(store_->ListWebhookEndpoints("web")[0].URL, with_token);
  EXPECT_EQ(store_->GetIntegration("web", hook)->URL, with_token);
  EXPECT_EQ(store_->ListIntegrations("web")[3].URL, "https://d.example.com/in#key");
  EXPECT_EQ(store_->IntegrationSendConfig("web", plain)->Config, Hook(with_token, "whsec_1"));
  Exec("UPDATE webhook_endpoints SET created_by = 'acc_gone' WHERE id = ?", {hook});
  const std::vector<CreatedObject> disabled = store_->DisableOutboundCreatedBy("acc_gone");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].URL, with_token);
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", hook, true));
  std::optional<DueDelivery> due;
  InsertDelivery(hook, kNow);
  for (DueDelivery& d : store_->DueDeliveries(kNow + 10, 10, /*lease=*/0)) {
    if (d.EndpointID == hook) due = std::move(d);
  }
  ASSERT_TRUE(due.has_value());
  EXPECT_FALSE(due->ConfigErr.has_value());
  EXPECT_EQ(due->Config, Hook(with_token, "s1"));

  // An update without a URL keeps it, sealed afresh; one with a plain URL
  // stores it in the clear.
  const std::string before = raw(hook);
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h", "", {}));
  EXPECT_TRUE(raw(hook).starts_with(credential::kSealedV2Prefix));
  EXPECT_NE(raw(hook), before);
  EXPECT_EQ(store_->GetIntegration("web", hook)->URL, with_token);
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h", "", Hook("https://e.example.com")));
  EXPECT_EQ(raw(hook), "https://e.example.com");
  ASSERT_TRUE(store_->UpdateIntegration("web", hook, "h", "", Hook("https://e.example.com/x")));
  EXPECT_TRUE(raw(hook).starts_with(credential::kSealedV2Prefix));

  // A sealed URL copied into another row does not open there: the send
  // fails, and a listing shows the row without its URL rather than failing.
  Exec("UPDATE webhook_endpoints SET url = ? WHERE id = ?", {raw(plain), clear});
  EXPECT_THROW_IS(store_->IntegrationSendConfig("web", clear), credential::errSealedAuth);
  vn::testing::LogCapture logs;
  EXPECT_EQ(store_->GetIntegration("web", clear)->URL, "");
  EXPECT_EQ(logs.Lines().size(), 1u);

  // Sealed URLs alone keep the key required.
  Exec("UPDATE webhook_endpoints SET secret = ''");
  EXPECT_THROW_IS(store_->SetSecretKey(""), errSealedNoKey);
  EXPECT_THROW_IS(store_->CheckSecretKey("another key"), credential::ErrWrongSecretKey);
}

TEST_P(IntegrationsTest, WithoutAKeyURLsStayInTheClear) {
  const std::string hook = store_->CreateIntegration(
      "web", "webhook", "h", Hook("https://ops:pa55@hooks.example.com/in?token=s3cr3t", "s1"), "", kNow);
  EXPECT_EQ(Text("SELECT url FROM webhook_endpoints WHERE id = ?", {hook}),
            "https://ops:pa55@hooks.example.com/in?token=s3cr3t");
  EXPECT_NO_THROW(store_->SetSecretKey(""));
}

// Rows written in the clear by older builds keep working, and a key seals
// the ones that carry a credential in place, as they were written.
TEST_P(IntegrationsTest, InstallingAKeySealsStoredURLsWithCredentials) {
  const std::string token = InsertEndpoint("web", "webhook", "");
  const std::string user = InsertEndpoint("web", "webhook", "");
  const std::string path = InsertEndpoint("web", "webhook", "");
  const std::string clear = InsertEndpoint("web", "webhook", "");
  Exec("UPDATE webhook_endpoints SET url = 'HTTPS://Hooks.Example.com/in?token=s3cr3t' WHERE id = ?", {token});
  Exec("UPDATE webhook_endpoints SET url = 'https://ops:pa55@hooks.example.com/in' WHERE id = ?", {user});
  Exec("UPDATE webhook_endpoints SET url = 'https://hooks.example.com/services/T0/B0/XyZ' WHERE id = ?", {path});
  Exec("UPDATE webhook_endpoints SET url = 'https://hooks.example.com/' WHERE id = ?", {clear});
  const std::string clear_url = Text("SELECT url FROM webhook_endpoints WHERE id = ?", {clear});
  EXPECT_EQ(store_->GetIntegration("web", token)->URL, "HTTPS://Hooks.Example.com/in?token=s3cr3t");

  store_->SetSecretKey(kOutKey);
  auto raw = [&](const std::string& id) { return Text("SELECT url FROM webhook_endpoints WHERE id = ?", {id}); };
  EXPECT_TRUE(raw(token).starts_with(credential::kSealedV2Prefix));
  EXPECT_TRUE(raw(user).starts_with(credential::kSealedV2Prefix));
  EXPECT_TRUE(raw(path).starts_with(credential::kSealedV2Prefix)) << raw(path);
  EXPECT_EQ(store_->GetIntegration("web", path)->URL, "https://hooks.example.com/services/T0/B0/XyZ");
  EXPECT_EQ(raw(clear), clear_url);
  EXPECT_EQ(store_->GetIntegration("web", token)->URL, "HTTPS://Hooks.Example.com/in?token=s3cr3t");
  EXPECT_EQ(store_->IntegrationSendConfig("web", user)->Config.URL, "https://ops:pa55@hooks.example.com/in");
  // A second installation finds nothing left to seal.
  const std::string sealed = raw(token);
  store_->SetSecretKey(kOutKey);
  EXPECT_EQ(raw(token), sealed);
}

TEST_P(IntegrationsTest, DeliveryListing) {
  const std::string hook = store_->CreateIntegration("web", "webhook", "h", Hook("https://a.example.com"), "", kNow);
  const std::string other = store_->CreateIntegration("web", "webhook", "o", Hook("https://b.example.com"), "", kNow);
  for (int i = 0; i < 60; ++i) {
    Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
         "created_at) VALUES (?, ?, 'a1', 'alert.opened', '{}', 0, 0, 'pending', ?)",
         {"d" + std::to_string(i), hook, kNow + i});
  }
  InsertDelivery(other, kNow + 1000);
  std::vector<Delivery> listed = store_->ListDeliveries("web", hook, 0);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().ID, "d59");
  EXPECT_EQ(listed.back().ID, "d10");
  EXPECT_EQ(store_->ListDeliveries("web", hook, 3).size(), 3u);
  EXPECT_TRUE(store_->ListDeliveries("api", hook, 0).empty());

  store_->InsertTestDelivery(hook, R"({"event":"alert.test"})", std::string("webhook: status 500"), kNow + 100);
  store_->InsertTestDelivery(hook, R"({"event":"alert.test"})", std::nullopt, kNow + 99);
  listed = store_->ListDeliveries("web", hook, -1);
  EXPECT_EQ(listed[0], (Delivery{listed[0].ID, "test", "alert.test", "dropped", 1, "webhook: status 500", kNow + 100,
                                 kNow + 100}));
  EXPECT_EQ(listed[1], (Delivery{listed[1].ID, "test", "alert.test", "delivered", 1, "", kNow + 99, kNow + 99}));
  // Neither is ever due.
  for (const DueDelivery& d : store_->DueDeliveries(kNow + 10000, 1000, /*lease=*/0)) EXPECT_NE(d.Event, "alert.test");

  ASSERT_TRUE(store_->DeleteWebhookEndpoint("web", hook));
  EXPECT_TRUE(store_->ListDeliveries("web", hook, 0).empty());
}

VN_INSTANTIATE_ENGINES(IntegrationsTest);

}  // namespace integrations_test
}  // namespace vn::store
