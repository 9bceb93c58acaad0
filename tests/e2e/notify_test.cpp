// Notifications on the real daemon, on both engines, with loopback
// receivers standing in for the outside world: webhooks and integrations
// are created, listed and refused over HTTP; an alert that opens reaches a
// signed webhook within a drain cycle and a Telegram chat through the
// development Telegram base; a receiver that keeps failing has its endpoint
// switched off; and a daemon without the loopback flag refuses to connect
// to loopback, saying so without showing the URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "egress/client.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(30);

// A daemon that may deliver to loopback, with every loop (the drain
// included) ticking each second and Telegram reached at a loopback stub.
class Notify : public IngestDaemon {
 protected:
  Notify() {
    extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s", "--telegram-base", telegram_.URL()};
  }
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
                StartsWith("HTTP/1.1 201"));
  }

  // Creates a plain webhook to `url`; answers the creation reply.
  std::string CreateWebhook(const std::string& url, const std::string& extra = "") {
    return Send("POST", "/v1/projects/web/webhooks", R"({"url":")" + url + "\"" + extra + "}", key_);
  }
  // Asks `done` a few times a second, within the tenant's request rate,
  // for up to 30 seconds; a settle follows the receiver's answer closely.
  template <class Done>
  bool WithinRate(Done done) {
    return vn::testing::Eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(250));
  }
  base::JsonValue Endpoints() {
    std::string reply = Send("GET", "/v1/projects/web/webhooks", "", key_);
    if (reply.rfind("HTTP/1.1 200", 0) != 0) {
      ADD_FAILURE() << reply;
      return base::ParseJSONDocument("{}");
    }
    return base::ParseJSONDocument(ReplyBody(reply));
  }

  testing::StubServer receiver_;
  testing::StubServer telegram_;
};

TEST_P(Notify, CreatingAWebhookShowsItsSecretOnce) {
  const std::string created = CreateWebhook(receiver_.URL() + "/hook");
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string secret = CaptureInBody(created, R"re("secret":"(whsec_[0-9a-f]{48})")re");
  EXPECT_FALSE(secret.empty()) << created;
  const std::string listed = Send("GET", "/v1/projects/web/webhooks", "", key_);
  EXPECT_THAT(listed, HasSubstr(receiver_.URL() + "/hook"));
  EXPECT_THAT(listed, Not(HasSubstr("whsec_")));
  EXPECT_THAT(Send("GET", "/v1/projects/web/integrations", "", key_), Not(HasSubstr("whsec_")));

  // A secret the caller supplies is the one answered.
  const std::string own = CreateWebhook(receiver_.URL() + "/own", R"(,"secret":"my-own-secret")");
  ASSERT_THAT(own, StartsWith("HTTP/1.1 201")) << own;
  EXPECT_THAT(ReplyBody(own), HasSubstr(R"("secret":"my-own-secret")"));
}

TEST_P(Notify, TheTwoRoutesCheckTheirBodiesEachInItsOwnWay) {
  // Port 0: the plain route asks for a valid port, the integrations route
  // only for a host.
  const std::string strict = CreateWebhook("http://127.0.0.1:0/hook");
  EXPECT_THAT(strict, StartsWith("HTTP/1.1 400")) << strict;
  EXPECT_THAT(ReplyBody(strict), HasSubstr(R"("field":"url")"));
  const std::string loose =
      Send("POST", "/v1/projects/web/integrations", R"({"type":"webhook","url":"http://127.0.0.1:0/hook"})", key_);
  EXPECT_THAT(loose, StartsWith("HTTP/1.1 201")) << loose;

  // The reserved prefix of sealed values, on both routes.
  const std::string sealed = CreateWebhook(receiver_.URL(), R"(,"secret":"enc:v1:abc")");
  EXPECT_THAT(sealed, StartsWith("HTTP/1.1 400")) << sealed;
  EXPECT_THAT(ReplyBody(sealed), HasSubstr(R"("rule":"reserved_prefix")"));
  const std::string sealed_integration =
      Send("POST", "/v1/projects/web/integrations",
           R"({"type":"webhook","url":")" + receiver_.URL() + R"(","secret":"enc:v2:abc"})", key_);
  EXPECT_THAT(sealed_integration, StartsWith("HTTP/1.1 422")) << sealed_integration;
  EXPECT_THAT(ReplyBody(sealed_integration), HasSubstr(R"(secret must not begin with the reserved \"enc:v1:\" prefix)"));

  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {R"({"type":"email"})", "type must be webhook, telegram, slack, discord, or apns"},
      {R"({"type":"apns","token":"abc"})", "apns accepts no credential fields"},
  };
  for (const Case& c : cases) {
    const std::string reply = Send("POST", "/v1/projects/web/integrations", c.body, key_);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 422")) << c.body;
    EXPECT_EQ(ReplyBody(reply), R"({"error":"request could not be processed","errors":[")" + c.message + "\"]}\n")
        << c.body;
  }
  // Only the one integration made above exists.
  const base::JsonValue left = Endpoints();
  ASSERT_NE(left.Find("endpoints"), nullptr);
  EXPECT_EQ(left.Find("endpoints")->Items().size(), 1u);
}

TEST_P(Notify, AnOpeningAlertReachesTheWebhookSigned) {
  const std::string created = CreateWebhook(receiver_.URL() + "/hook");
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string secret = CaptureInBody(created, R"re("secret":"(whsec_[0-9a-f]{48})")re");

  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  ASSERT_TRUE(receiver_.WaitForRequests(1, kWait)) << daemon_->Stderr();
  const testing::StubRequest got = receiver_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/hook");
  EXPECT_THAT(got.body, StartsWith(R"({"event":"alert.opened","alert_id":")"));
  EXPECT_THAT(got.body, HasSubstr(R"("project":"web","rule":"errors")"));
  EXPECT_THAT(got.body, HasSubstr(R"("message":"disk full")"));
  const std::string ts(got.headers.Get("X-Vigilnest-Timestamp").value_or(""));
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(got.headers.Get("X-Vigilnest-Signature").value_or(""), egress::Sign(secret, got.body, std::stoll(ts)));
  EXPECT_THAT(std::string(got.headers.Get("User-Agent").value_or("")), StartsWith("vigilnest-webhook/1"));

  // The delivery is listed as delivered.
  const std::string id = CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  EXPECT_TRUE(WithinRate([&] {
    return ReplyBody(Send("GET", "/v1/projects/web/integrations/" + id + "/deliveries", "", key_))
               .find(R"("status":"delivered")") != std::string::npos;
  }));
}

TEST_P(Notify, TenFailuresSwitchTheEndpointOff) {
  receiver_.SetHandler([](const testing::StubRequest&) { return testing::StubResponse{.status = 500}; });
  ASSERT_THAT(CreateWebhook(receiver_.URL() + "/hook"), StartsWith("HTTP/1.1 201"));
  // Ten alerts opened: ten deliveries, all due in the next pass (the events
  // of one alert would go one at a time, each after the one before).
  for (const char* disk : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                           "juliet"}) {
    ASSERT_THAT(Ingest(std::string(R"({"message":"disk )") + disk + R"( full","level":500})"),
                StartsWith("HTTP/1.1 2"));
  }
  ASSERT_TRUE(receiver_.WaitForRequests(10, kWait)) << daemon_->Stderr();
  ASSERT_TRUE(WithinRate([&] {
    const base::JsonValue doc = Endpoints();
    const base::JsonValue* eps = doc.Find("endpoints");
    return eps != nullptr && !eps->Items().empty() && !eps->Items()[0].Find("enabled")->BoolValue();
  })) << daemon_->Stderr();
  const base::JsonValue doc = Endpoints();
  ASSERT_TRUE(doc.Find("endpoints") != nullptr && !doc.Find("endpoints")->Items().empty());
  const base::JsonValue& ep = doc.Find("endpoints")->Items()[0];
  EXPECT_EQ(ep.Find("consecutive_failures")->Text(), "10");
  EXPECT_EQ(ep.Find("last_error")->Text(), "webhook: endpoint returned 500");
  EXPECT_EQ(receiver_.RequestCount(), 10u);
}

TEST_P(Notify, TelegramGetsTheMessageThroughItsBase) {
  const std::string created = Send("POST", "/v1/projects/web/integrations",
                                   R"({"type":"telegram","name":"ops chat","token":"123:abc","chat_id":"42"})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  EXPECT_THAT(ReplyBody(created), Not(HasSubstr("secret")));
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  ASSERT_TRUE(telegram_.WaitForRequests(1, kWait)) << daemon_->Stderr();
  const testing::StubRequest got = telegram_.Requests()[0];
  EXPECT_EQ(got.target, "/bot123:abc/sendMessage");
  EXPECT_THAT(got.body, StartsWith(R"({"chat_id":"42","text":"[alert.opened] web / errors: disk full)"));
  // The token is a credential: no answer shows it.
  EXPECT_THAT(Send("GET", "/v1/projects/web/integrations", "", key_), Not(HasSubstr("123:abc")));
}

VN_INSTANTIATE_ENGINES(Notify);

// The strict daemon: no loopback flag, so the guard refuses every loopback
// destination, and says so without the URL.
class StrictNotify : public IngestDaemon {};

TEST_P(StrictNotify, ATestSendToLoopbackIsRefusedAndRedacted) {
  testing::StubServer receiver;
  const std::string url = receiver.URL() + "/hook?token=very-secret";
  const std::string created =
      Send("POST", "/v1/projects/web/integrations", R"({"type":"webhook","url":")" + url + "\"}", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string id = CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  const std::string tested = Send("POST", "/v1/projects/web/integrations/" + id + "/test", "", key_);
  ASSERT_THAT(tested, StartsWith("HTTP/1.1 200")) << tested;
  const std::string body = ReplyBody(tested);
  EXPECT_THAT(body, HasSubstr(R"("ok":false)"));
  EXPECT_THAT(body, HasSubstr("refusing to connect"));
  EXPECT_THAT(body, HasSubstr("[redacted]"));
  EXPECT_THAT(body, Not(HasSubstr("very-secret")));
  EXPECT_THAT(body, Not(HasSubstr(receiver.URL())));
  EXPECT_EQ(receiver.ConnectionCount(), 0u);
  // The failed test is listed, dropped, with the same redacted text.
  const std::string listed = ReplyBody(Send("GET", "/v1/projects/web/integrations/" + id + "/deliveries", "", key_));
  EXPECT_THAT(listed, HasSubstr(R"("status":"dropped")"));
  EXPECT_THAT(listed, Not(HasSubstr("very-secret")));
  // Nor does the audit log hold the URL's query.
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("very-secret")));
}

VN_INSTANTIATE_ENGINES(StrictNotify);

}  // namespace
}  // namespace vn::e2e
