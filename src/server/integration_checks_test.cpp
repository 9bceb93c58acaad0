#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/integration_internal.h"

namespace vn::server::internal {
namespace {

using Problems = std::vector<std::string>;

IntegrationRequest Req(std::string type) {
  IntegrationRequest r;
  r.type = std::move(type);
  return r;
}

const char* const kDiscordMessage = "webhook_url must be a Discord webhook URL (https://discord.com/api/webhooks/...)";
const char* const kReservedPrefix = "secret must not begin with the reserved \"enc:v1:\" prefix";

TEST(ValidateIntegrationTest, Cases) {
  struct Case {
    const char* name;
    IntegrationRequest req;
    bool creating;
    Problems want;
  };
  auto with = [](IntegrationRequest r, auto&& edit) {
    edit(r);
    return r;
  };
  const std::string url2048 = "https://example.com/" + std::string(2048 - 20, 'a');
  const std::string slack2049 = "https://hooks.slack.com/" + std::string(2049 - 24, 'b');
  const Case cases[] = {
      {"webhook ok", with(Req("webhook"), [](auto& r) { r.url = "https://example.com/hook"; }), true, {}},
      {"webhook url of 2048 characters", with(Req("webhook"), [&](auto& r) { r.url = url2048; }), true, {}},
      {"webhook url of 2049 characters", with(Req("webhook"), [&](auto& r) { r.url = url2048 + "a"; }), true,
       {"url too long"}},
      {"secret in characters, not bytes", with(Req("webhook"), [&](auto& r) {
         for (int i = 0; i < 256; ++i) r.secret += "\xC3\xA9";
       }),
       false, {}},
      {"port 0 and 70000 pass", with(Req("webhook"), [](auto& r) { r.url = "http://example.com:70000/x"; }), true, {}},
      {"port 0", with(Req("webhook"), [](auto& r) { r.url = "http://example.com:0/x"; }), true, {}},
      {"ftp", with(Req("webhook"), [](auto& r) { r.url = "ftp://example.com/x"; }), true,
       {"url must be an http or https URL"}},
      {"no host", with(Req("webhook"), [](auto& r) { r.url = "http:///x"; }), true,
       {"url must be an http or https URL"}},
      {"scheme in capitals", with(Req("webhook"), [](auto& r) { r.url = "HTTPS://example.com"; }), true, {}},
      {"url required on create", Req("webhook"), true, {"url is required"}},
      {"url kept on update", Req("webhook"), false, {}},
      {"enc:v1 secret", with(Req("webhook"), [](auto& r) {
         r.url = "https://example.com";
         r.secret = "enc:v1:abc";
       }),
       true, {kReservedPrefix}},
      {"enc:v2 secret, same message", with(Req("webhook"), [](auto& r) { r.secret = "enc:v2:abc"; }), false,
       {kReservedPrefix}},
      {"secret too long", with(Req("webhook"), [](auto& r) { r.secret = std::string(257, 's'); }), false,
       {"secret too long"}},
      {"two messages together", with(Req("webhook"), [](auto& r) { r.events = std::vector<std::string>(17, "a"); }),
       true, {"url is required", "too many events"}},
      {"telegram ok", with(Req("telegram"), [](auto& r) {
         r.token = "123:AB_c-d";
         r.chat_id = "-100";
       }),
       true, {}},
      {"telegram required", Req("telegram"), true, {"token is required", "chat_id is required"}},
      {"telegram update keeps", Req("telegram"), false, {}},
      {"telegram bad token", with(Req("telegram"), [](auto& r) { r.token = "12 34"; }), false,
       {"token has an invalid format"}},
      {"telegram long values", with(Req("telegram"), [](auto& r) {
         r.token = std::string(257, 'a');
         r.chat_id = std::string(129, '1');
       }),
       false, {"token too long", "chat_id too long"}},
      {"slack ok", with(Req("slack"), [](auto& r) { r.webhook_url = "https://hooks.slack.com/services/x"; }), true, {}},
      {"slack required", Req("slack"), true, {"webhook_url is required"}},
      {"slack 2049 bytes", with(Req("slack"), [&](auto& r) { r.webhook_url = slack2049; }), true,
       {"webhook_url too long"}},
      {"slack not a URL", with(Req("slack"), [](auto& r) { r.webhook_url = "hooks.slack.com"; }), true,
       {"webhook_url must be an http or https URL"}},
      {"discord exact prefix", with(Req("discord"), [](auto& r) {
         r.webhook_url = "https://discord.com/api/webhooks/";
       }),
       true, {}},
      {"discord older domain", with(Req("discord"), [](auto& r) {
         r.webhook_url = "https://discordapp.com/api/webhooks/1/t";
       }),
       true, {}},
      {"discord canary", with(Req("discord"), [](auto& r) {
         r.webhook_url = "https://canary.discord.com/api/webhooks/1/t";
       }),
       true, {}},
      {"discord explicit port", with(Req("discord"), [](auto& r) {
         r.webhook_url = "https://discord.com:443/api/webhooks/1/t";
       }),
       true, {kDiscordMessage}},
      {"discord over http", with(Req("discord"), [](auto& r) {
         r.webhook_url = "http://discord.com/api/webhooks/1/t";
       }),
       true, {kDiscordMessage}},
      {"discord other host", with(Req("discord"), [](auto& r) {
         r.webhook_url = "https://discord.com.evil.example/api/webhooks/1/t";
       }),
       true, {kDiscordMessage}},
      {"discord other path", with(Req("discord"), [](auto& r) { r.webhook_url = "https://discord.com/api/x"; }), true,
       {kDiscordMessage}},
      {"apns ok", Req("apns"), true, {}},
      {"apns with a token", with(Req("apns"), [](auto& r) { r.token = "t"; }), true,
       {"apns accepts no credential fields"}},
      {"email", Req("email"), true, {"type must be webhook, telegram, slack, discord, or apns"}},
      {"no type", Req(""), true, {"type must be webhook, telegram, slack, discord, or apns"}},
      {"name of 128 bytes", with(Req("apns"), [](auto& r) { r.name = std::string(128, 'n'); }), true, {}},
      {"name of 129 bytes", with(Req("apns"), [](auto& r) { r.name = std::string(129, 'n'); }), true,
       {"name too long"}},
      {"16 events", with(Req("apns"), [](auto& r) { r.events = std::vector<std::string>(16, "alert.opened"); }), true,
       {}},
      {"long event names, one message", with(Req("apns"), [](auto& r) {
         r.events = std::vector<std::string>{"ok", std::string(65, 'e'), std::string(70, 'f')};
       }),
       true, {"event name too long"}},
      {"event of 64 characters", with(Req("apns"), [](auto& r) {
         r.events = std::vector<std::string>{std::string(64, 'e')};
       }),
       true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateIntegration(c.req, c.creating), c.want);
  }
}

TEST(ValidateIntegrationTest, PointsElsewhere) {
  EXPECT_FALSE(Req("slack").pointsElsewhere());
  for (auto field : {&IntegrationRequest::url, &IntegrationRequest::secret, &IntegrationRequest::token,
                     &IntegrationRequest::chat_id, &IntegrationRequest::webhook_url}) {
    IntegrationRequest r = Req("slack");
    r.*field = "x";
    EXPECT_TRUE(r.pointsElsewhere());
  }
}

TEST(RandomSecretTest, Form) {
  const std::string a = randomSecret();
  EXPECT_THAT(a, ::testing::MatchesRegex("whsec_[0-9a-f]{48}"));
  EXPECT_EQ(a.size(), 54u);
  EXPECT_NE(a, randomSecret());
}

TEST(JoinEventsTest, Joins) {
  EXPECT_EQ(joinEvents({}), "");
  EXPECT_EQ(joinEvents({"alert.opened"}), "alert.opened");
  EXPECT_EQ(joinEvents({"a", "b"}), "a,b");
}

}  // namespace
}  // namespace vn::server::internal
