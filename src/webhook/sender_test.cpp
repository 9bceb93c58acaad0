/*
 * Tests for the Sender. Each test builds a DueDelivery with the small helpers below and sends it
 * through a sender that may dial loopback, so a StubServer can record the request; the test then
 * checks that request's target, body and headers, or the error text. Webhooks are checked for a
 * signature over the exact body, relay rows for the audience FixedAudience supplies, and Slack,
 * Discord and Telegram for their bodies. Failures are checked for hiding URLs, tokens and secrets.
 * The last two tests check the user agent and the Telegram URL join without sending anything.
 */
#include "webhook/sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "egress/client.h"
#include "store/endpoints.h"
#include "testing/errors.h"
#include "testing/stub_server.h"
#include "webhook/chat_text.h"
#include "webhook/sender_internal.h"
#include "webhook/webhook_test_util.h"

namespace vn::webhook {
namespace {

using namespace std::chrono_literals;
using testing::StubRequest;
using testing::StubResponse;
using testing::StubServer;

using testutil::kNow;

// Gives the audience ["acc1"] for project "web" and an empty list for any other project, whatever
// the first argument, so the relay test covers both a filled and an empty audience.
class FixedAudience : public RelayAudience {
 public:
  std::vector<std::string> ProjectAudience(std::string_view, std::string_view project) override {
    if (project == "web") return {"acc1"};
    return {};
  }
};

std::string alertPayload(std::string_view project) {
  store::WebhookEvent ev = testutil::AlertEvent(project, "load <high>");
  ev.Level = 2;
  ev.Count = 1;
  return store::EncodeWebhookEvent(ev);
}

// IDs are fixed, and the event "alert.opened" becomes the bracketed prefix of every chat text
// checked below.
store::DueDelivery due(std::string type, store::IntegrationConfig config, std::string payload) {
  store::DueDelivery d;
  d.ID = "d1";
  d.EndpointID = "e1";
  d.Type = std::move(type);
  d.Config = std::move(config);
  d.Event = "alert.opened";
  d.Payload = std::move(payload);
  return d;
}

store::IntegrationConfig webhookConfig(std::string url, std::string secret) {
  store::IntegrationConfig c;
  c.URL = std::move(url);
  c.Secret = std::move(secret);
  return c;
}

store::IntegrationConfig chatConfig(std::string webhook_url) {
  store::IntegrationConfig c;
  c.WebhookURL = std::move(webhook_url);
  return c;
}

store::IntegrationConfig telegramConfig(std::string token, std::string chat_id) {
  store::IntegrationConfig c;
  c.Token = std::move(token);
  c.ChatID = std::move(chat_id);
  return c;
}

SenderOptions options(std::string version, std::string telegram_base = "", RelayAudience* audience = nullptr) {
  SenderOptions o;
  o.version = std::move(version);
  o.telegram_base = std::move(telegram_base);
  o.relay_audience = audience;
  return o;
}

// A missing header reads as an empty string, so absence is checked by comparing with "".
std::string header(const StubRequest& r, const std::string& name) {
  return std::string(r.headers.Get(name).value_or(""));
}

class SenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Sender> loopbackSender(std::string telegram_base = "") {
    return Sender::NewLoopbackForTests(10s, options("api-1.1.0", std::move(telegram_base), &audience_));
  }
  const base::Context ctx_ = base::Context::Background();
  FixedAudience audience_;
  StubServer stub_;
};

// The signature is recomputed with egress::Sign over the body the stub received and kNow; since
// that body equals the payload, the signature covers exactly the bytes that were sent.
TEST_F(SenderTest, WebhookIsSignedOverTheExactBody) {
  auto sender = loopbackSender();
  const std::string payload = alertPayload("web");
  sender->Send(ctx_, "t1", kNow, due("webhook", webhookConfig(stub_.URL() + "/hook", "whsec_x"), payload));
  ASSERT_EQ(stub_.RequestCount(), 1u);
  const StubRequest r = stub_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook");
  EXPECT_EQ(r.body, payload);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "User-Agent"), "vigilnest-webhook/1 (vigilnest/api-1.1.0)");
  EXPECT_EQ(header(r, "X-Vigilnest-Timestamp"), std::to_string(kNow));
  EXPECT_EQ(header(r, "X-Vigilnest-Signature"), egress::Sign("whsec_x", r.body, kNow));
}

// Both projects go to the same stub, so each pass counts requests before sending and reads the
// newest request with back().
TEST_F(SenderTest, RelayRowCarriesTheAudience) {
  auto sender = loopbackSender();
  for (const auto& [project, audience] : std::vector<std::pair<std::string, std::string>>{
           {"web", R"(["acc1"])"}, {"db", "[]"}}) {
    SCOPED_TRACE(project);
    store::DueDelivery d = due("webhook", webhookConfig(stub_.URL() + "/relay", "relay-secret"),
                               alertPayload(project));
    d.Relay = true;
    const std::size_t before = stub_.RequestCount();
    sender->Send(ctx_, "t1", kNow, d);
    ASSERT_EQ(stub_.RequestCount(), before + 1);
    const StubRequest r = stub_.Requests().back();
    // The expected body comes from relayBody with the same audience and tenant, and the signature
    // is checked over that relay body rather than over the original payload.
    EXPECT_EQ(r.body, relayBody(&audience_, "t1", d.Payload));
    EXPECT_NE(r.body.find("\"relay_audience\":" + audience), std::string::npos) << r.body;
    EXPECT_EQ(header(r, "X-Vigilnest-Signature"), egress::Sign("relay-secret", r.body, kNow));
  }
}

// Chat bodies carry no signature header. The third send shows that a payload which is not JSON is
// sent as the Discord content verbatim, wrapped with an empty allowed_mentions parse list and
// flags 4.
TEST_F(SenderTest, ChatBodies) {
  auto sender = loopbackSender();
  const std::string payload = alertPayload("web");
  sender->Send(ctx_, "t1", kNow, due("slack", chatConfig(stub_.URL() + "/slack"), payload));
  sender->Send(ctx_, "t1", kNow, due("discord", chatConfig(stub_.URL() + "/discord"), payload));
  sender->Send(ctx_, "t1", kNow, due("discord", chatConfig(stub_.URL() + "/discord"), "not json"));
  ASSERT_EQ(stub_.RequestCount(), 3u);
  const std::vector<StubRequest> got = stub_.Requests();
  EXPECT_EQ(got[0].target, "/slack");
  EXPECT_EQ(got[0].body,
            R"json({"text":"[alert.opened] web / cpu: load \u0026lt;high\u0026gt; (level 2, count 1, escalation 0)"})json");
  EXPECT_TRUE(header(got[0], "X-Vigilnest-Signature").empty());
  EXPECT_EQ(got[1].target, "/discord");
  EXPECT_EQ(got[1].body, discordBody(eventText(payload)));
  EXPECT_EQ(got[2].body, R"({"allowed_mentions":{"parse":[]},"content":"not json","flags":4})");
}

// The base ends in a slash and the target still has a single slash before "bot", followed by the
// raw token and "/sendMessage".
TEST_F(SenderTest, Telegram) {
  auto sender = loopbackSender(stub_.URL() + "/tg/");
  const store::IntegrationConfig cfg = telegramConfig("123:AbC", "-100200");
  sender->Send(ctx_, "t1", kNow, due("telegram", cfg, alertPayload("web")));
  ASSERT_EQ(stub_.RequestCount(), 1u);
  const StubRequest r = stub_.Requests()[0];
  EXPECT_EQ(r.target, "/tg/bot123:AbC/sendMessage");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"json({"chat_id":"-100200","text":"[alert.opened] web / cpu: load \u003chigh\u003e )json"
                    R"json((level 2, count 1, escalation 0)"})json");

  // From here on, every request to the stub is answered 403, and the send throws with that status
  // in its message.
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 403, .body = "nope"}; });
  EXPECT_THROW_MSG(sender->Send(ctx_, "t1", kNow, due("telegram", cfg, "x")), "webhook: telegram returned 403");
}

TEST_F(SenderTest, TelegramTransportErrorHidesTokenAndChat) {
  // The port of a destroyed stub is closed, so dialling it fails at the transport level, and that
  // error text would otherwise contain the full URL.
  int port = 0;
  {
    StubServer gone;  // its port is closed once it is destroyed
    port = gone.Port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto sender = loopbackSender(base);
  const store::IntegrationConfig cfg = telegramConfig("987:SeCrEt", "424242");
  const std::string text = testing::ErrorText([&] { sender->Send(ctx_, "t1", kNow, due("telegram", cfg, "x")); });
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << "the transport error names the URL: " << text;
  EXPECT_EQ(text.find("987:SeCrEt"), std::string::npos) << text;
  // The token's percent-encoded form is checked as well, since the request URL may carry the token
  // escaped.
  EXPECT_EQ(text.find("987%3ASeCrEt"), std::string::npos) << text;
  EXPECT_EQ(text.find("424242"), std::string::npos) << text;
  if (text.find(base) != std::string::npos) ADD_FAILURE() << "the URL is not redacted: " << text;
}

// The client sends, and names in its transport errors, the URL with its
// scheme lower-cased; a URL saved with the scheme in capitals must not
// slip past the redaction in that form.
TEST_F(SenderTest, ChatErrorsHideAURLWrittenInCapitals) {
  int port = 0;
  {
    StubServer gone;
    port = gone.Port();
  }
  auto sender = loopbackSender();
  // Two capitalised spellings of the scheme are tried for each chat type. The secret path segment
  // "s3cr3tPath" must not survive in the error text.
  for (const std::string scheme : {"HTTP", "Http"}) {
    for (const std::string type : {"slack", "discord"}) {
      SCOPED_TRACE(scheme + " " + type);
      const std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + "/services/T0/B0/s3cr3tPath";
      const std::string text =
          testing::ErrorText([&] { sender->Send(ctx_, "t1", kNow, due(type, chatConfig(url), "{}")); });
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << "the transport error names the URL: " << text;
      EXPECT_EQ(text.find("s3cr3tPath"), std::string::npos) << text;
    }
  }
}

// First half: the stub answers 500, and the error names only the status. Second half: Sender::New
// refuses the loopback stub before dialling.
TEST_F(SenderTest, WebhookErrorsHideTheURLAndSecret) {
  auto sender = loopbackSender();
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 500}; });
  const std::string url = stub_.URL() + "/hook/s3cr3t-path";
  EXPECT_THROW_MSG(sender->Send(ctx_, "t1", kNow, due("webhook", webhookConfig(url, "whsec_0123"), "{}")),
                   "webhook: endpoint returned 500");

  // A refused destination: the strict sender never dials loopback.
  auto strict = Sender::New(10s, options(""));
  const std::string text =
      testing::ErrorText([&] { strict->Send(ctx_, "t1", kNow, due("webhook", webhookConfig(url, "whsec_0123"), "{}")); });
  EXPECT_NE(text, "<no error>");
  EXPECT_EQ(text.find("s3cr3t-path"), std::string::npos) << text;
  // The refused send never reached the stub, so the count stays at the one request from the first
  // half.
  EXPECT_EQ(stub_.RequestCount(), 1u) << "only the first send reached the stub";
}

// Three refusals happen before any request: an unknown type, a ConfigErr wrapped under "config
// undecryptable", and a relay payload "[]" that is not an event object. A request count of zero
// proves that none of them dialled.
TEST_F(SenderTest, RefusedBeforeTheNetwork) {
  auto sender = loopbackSender();
  store::DueDelivery apns = due("apns", {}, alertPayload("web"));
  EXPECT_THROW_MSG(sender->Send(ctx_, "t1", kNow, apns), "webhook: unknown integration type \"apns\"");

  store::DueDelivery sealed = due("webhook", webhookConfig(stub_.URL(), ""), "{}");
  sealed.ConfigErr = base::Error("store: encrypted secret but no key configured");
  EXPECT_THROW_MSG(sender->Send(ctx_, "t1", kNow, sealed),
                   "webhook: config undecryptable: store: encrypted secret but no key configured");

  store::DueDelivery relay = due("webhook", webhookConfig(stub_.URL(), ""), "[]");
  relay.Relay = true;
  // rfind(prefix, 0) == 0 is a prefix test; the rest of the message is the JSON decoder's error.
  EXPECT_EQ(testing::ErrorText([&] { sender->Send(ctx_, "t1", kNow, relay); })
                .rfind("webhook: relay payload is not an event: ", 0),
            0u);
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST(UserAgent, FromTheVersion) {
  struct Case {
    std::string version, want;
  };
  // The cases cover surrounding whitespace trimmed away, exactly 64 bytes kept and 65 dropped, a
  // space or either parenthesis dropped, and empty dropped. A dropped version leaves the bare
  // "vigilnest-webhook/1".
  const std::vector<Case> cases = {
      {"api-1.1.0", "vigilnest-webhook/1 (vigilnest/api-1.1.0)"},
      {"  api-1.1.0\n", "vigilnest-webhook/1 (vigilnest/api-1.1.0)"},
      {std::string(64, 'v'), "vigilnest-webhook/1 (vigilnest/" + std::string(64, 'v') + ")"},
      {std::string(65, 'v'), "vigilnest-webhook/1"},
      {"1.0 beta", "vigilnest-webhook/1"},
      {"1.0(x", "vigilnest-webhook/1"},
      {"1.0)", "vigilnest-webhook/1"},
      {"", "vigilnest-webhook/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(userAgentFor(c.version), c.want);
  }
  // A sender built with a version the rule refuses uses that same bare user agent.
  EXPECT_EQ(Sender::New(10s, options("1.0 beta"))->Guarded().UserAgent(), "vigilnest-webhook/1");
}

TEST(TelegramURL, JoinsTheBase) {
  struct Case {
    std::string base, token, want;
  };
  const std::vector<Case> cases = {
      {"", "123:AbC", "https://api.telegram.org/bot123:AbC/sendMessage"},
      {"http://127.0.0.1:8080", "1:x", "http://127.0.0.1:8080/bot1:x/sendMessage"},
      {"http://127.0.0.1:8080/tg/", "1:x", "http://127.0.0.1:8080/tg/bot1:x/sendMessage"},
      // A token cannot reach another path or a query.
      {"", "1:x/../../y?z#w", "https://api.telegram.org/bot1:x%2F..%2F..%2Fy%3Fz%23w/sendMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.token);
    EXPECT_EQ(Sender::New(10s, options("", c.base))->telegramRequestURL(c.token), c.want);
  }
  // A base that is not a URL throws when the sender is constructed. Only the message prefix is
  // compared.
  EXPECT_EQ(testing::ErrorText([] { Sender::New(10s, options("", "not a url")); })
                .rfind("webhook: invalid telegram base url \"not a url\": ", 0),
            0u);
}

}  // namespace
}  // namespace vn::webhook
