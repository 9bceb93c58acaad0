/*
 * Checks the integration test-send and delivery-listing routes on top of IntegrationRoutesTest,
 * with each case run once per engine VN_INSTANTIATE_ENGINES names. Each test chooses its sender
 * before calling: none, a strict one that refuses loopback destinations, a loopback-permitting one
 * pointed at a local StubServer, or one whose push channel is a FakePush the test steers. The
 * fixture owns the sender in sender_ and gives server_ only a raw pointer. Outcomes are checked
 * through the reply bodies, the listing route and direct SQL reads of delivery and endpoint rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/integration_routes_test_fixture.h"
#include "testing/engines.h"
#include "testing/stub_server.h"
#include "webhook/sender.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class IntegrationSendsTest : public IntegrationRoutesTest {
 protected:
  // The strict sender: loopback destinations are refused.
  static webhook::SenderOptions Options() {
    webhook::SenderOptions options;
    options.version = "test";
    return options;
  }
  void UseStrictSender() {
    sender_ = webhook::Sender::New(std::chrono::seconds(5), Options());
    server_->SetSender(sender_.get());
  }
  void UseLoopbackSender() {
    sender_ = webhook::Sender::NewLoopbackForTests(std::chrono::seconds(5), Options());
    server_->SetSender(sender_.get());
  }

  // The server holds only the raw pointer from SetSender, so the sender is released after the
  // parent's teardown has run, not before.
  void TearDown() override {
    IntegrationRoutesTest::TearDown();
    sender_.reset();
  }

  std::unique_ptr<webhook::Sender> sender_;
};

// No SetSender call here, so the route finds no sender and answers 503.
TEST_P(IntegrationSendsTest, NoSender) {
  const std::string id = Create("web", R"({"type":"apns"})");
  vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations/" + id + "/test");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Error("sender not configured"));
  // The project is resolved first.
  EXPECT_EQ(Call("POST", "/v1/projects/nope/integrations/" + id + "/test").status, 404);
}

// A push channel that answers what the test says.
class FakePush : public webhook::PushChannel {
 public:
  // The default outcome returns normally, which the sender treats as a delivered push; tests swap
  // in a throwing lambda to simulate a failure.
  std::function<void()> outcome = [] {};
  std::optional<base::Error> fault;
  // Mutable because RemoveDeadDevices is a const override yet must record the tokens it is given.
  mutable std::vector<std::string> pruned;
  void Send(const base::Context&, std::string_view, std::int64_t, const store::DueDelivery&) const override {
    outcome();
  }
  void RemoveDeadDevices(const std::vector<std::string>& tokens) const override {
    pruned.insert(pruned.end(), tokens.begin(), tokens.end());
  }
  // Returns the set fault whatever the time, so one assignment makes every later test send report
  // it.
  std::optional<base::Error> PushCredentialFault(std::int64_t) const override { return fault; }
};

TEST_P(IntegrationSendsTest, APushTestSettlesDeadTokensAndReportsAnUnusableKey) {
  FakePush push;
  webhook::SenderOptions options = Options();
  options.push = &push;
  sender_ = webhook::Sender::New(std::chrono::seconds(5), options);
  server_->SetSender(sender_.get());
  const std::string id = Create("web", R"({"type":"apns"})");
  auto test = [&] { return Call("POST", "/v1/projects/web/integrations/" + id + "/test").body; };

  // The only failure is a dead token, so the route answers ok:true and the token "gone" is passed
  // on for removal.
  push.outcome = [] { throw webhook::DeadTokensError({"gone"}, nullptr); };
  EXPECT_EQ(test(), "{\"ok\":true}\n");
  EXPECT_EQ(push.pruned, std::vector<std::string>{"gone"});

  // Nothing failed on the way, but the key would fail every Apple device.
  push.outcome = [] {};
  // With the send now clean, the apns credential check is the only source of failure, and its
  // message becomes the reply's error verbatim.
  push.fault = base::Error("webhook: apns p8 key is not PEM");
  EXPECT_EQ(test(), R"({"error":"webhook: apns p8 key is not PEM","ok":false})" "\n");
}

TEST_P(IntegrationSendsTest, TestSendReachesTheEndpoint) {
  UseLoopbackSender();
  vn::testing::StubServer stub;
  // The stub answers 204 with no body, which the sender counts as a delivery.
  stub.SetHandler([](const vn::testing::StubRequest&) { return vn::testing::StubResponse{.status = 204}; });
  const std::string id =
      Create("web", R"({"type":"webhook","url":")" + stub.URL() + R"(/hook","secret":"whsec_test"})");
  vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations/" + id + "/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_EQ(stub.RequestCount(), 1u);
  const vn::testing::StubRequest got = stub.Requests()[0];
  EXPECT_EQ(got.target, "/hook");
  // The payload keys appear in the order of the test event's fields, and "at" equals the fixture
  // clock's Now(), since the route takes its time from that clock.
  EXPECT_THAT(got.body, StartsWith(R"({"event":"alert.test","alert_id":"test","project":"web","rule":"test",)"));
  EXPECT_THAT(got.body, HasSubstr(R"("state":"firing",)"));
  EXPECT_THAT(got.body, HasSubstr(R"("message":"test delivery from vigilnest","at":)" + std::to_string(Now())));

  vn::testing::Reply list = Call("GET", "/v1/projects/web/integrations/" + id + "/deliveries");
  ASSERT_EQ(list.status, 200) << list.body;
  // The settled row shows status "delivered", one attempt, and next_attempt_at equal to
  // created_at, both the send time.
  EXPECT_THAT(list.body, HasSubstr(R"(","alert_id":"test","event":"alert.test","status":"delivered","attempts":1,)"
                                   R"("next_attempt_at":)" + std::to_string(Now()) + R"(,"created_at":)" +
                                   std::to_string(Now()) + "}]}"));
}

TEST_P(IntegrationSendsTest, RefusedDestinationAnswersTheRedactedError) {
  UseStrictSender();
  // A loopback address on port 9 with a credential in the query: the strict sender refuses it, and
  // the reply must carry neither the token nor the full URL.
  const std::string url = "http://127.0.0.1:9/hook?token=t0ps3cret";
  const std::string id = Create("web", R"({"type":"webhook","url":")" + url + R"(","secret":"whsec_x"})");
  vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations/" + id + "/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, StartsWith(R"({"error":")"));
  EXPECT_THAT(r.body, HasSubstr("webhook: refusing to connect"));
  EXPECT_THAT(r.body, HasSubstr("[redacted]"));
  EXPECT_THAT(r.body, HasSubstr(R"("ok":false})"));
  EXPECT_THAT(r.body, Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(r.body, Not(HasSubstr(url)));
  // A test send writes no audit entry.
  EXPECT_EQ(Audits(tid_, "integration.test"), 0);

  // The attempt is recorded as a settled row; the streak is untouched.
  vn::testing::Reply list = Call("GET", "/v1/projects/web/integrations/" + id + "/deliveries");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, StartsWith(R"({"deliveries":[{"id":")"));
  EXPECT_THAT(list.body, HasSubstr(R"(","alert_id":"test","event":"alert.test","status":"dropped","attempts":1,)"
                                   R"("last_error":")"));
  EXPECT_THAT(list.body, HasSubstr("refusing to connect"));
  EXPECT_THAT(list.body, Not(HasSubstr("t0ps3cret")));
  // Though the send failed, the endpoint's consecutive failure count stays 0.
  EXPECT_EQ(EndpointText(id, "consecutive_failures"), "0");
}

TEST_P(IntegrationSendsTest, DisabledIntegration) {
  UseStrictSender();
  const std::string id = Create("web", R"({"type":"apns"})");
  // A disabled integration answers 409 before any send is tried; an unknown ID answers 404 with
  // readIntegration's wording.
  ASSERT_EQ(Call("POST", "/v1/projects/web/integrations/" + id + "/disable").status, 200);
  vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations/" + id + "/test");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Error("integration is disabled"));
  vn::testing::Reply unknown = Call("POST", "/v1/projects/web/integrations/nope/test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Error("unknown integration"));
}

// The strict sender here has no push channel, so an apns test fails; the status is still 200 and
// the error text mentions apns.
TEST_P(IntegrationSendsTest, PushWithoutChannelFails) {
  UseStrictSender();
  const std::string id = Create("web", R"({"type":"apns"})");
  vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations/" + id + "/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("ok":false})"));
  EXPECT_THAT(r.body, HasSubstr("apns"));
}

TEST_P(IntegrationSendsTest, RelayTestAdmission) {
  UseStrictSender();
  const std::string relay = InsertRelayRow("web");
  const std::string target = "/v1/projects/web/integrations/" + relay + "/test";
  // A plain member is refused with 403 by the relay admission.
  const std::string member = MemberKey("mem", "member");
  vn::testing::Reply refused = Call("POST", target, "", member);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Error("owner or admin role required"));
  // The refused call spent nothing: the admin still has five.
  const std::string admin = MemberKey("adm", "admin");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    vn::testing::Reply r = Call("POST", target, "", admin);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"("ok":false})"));
  }
  vn::testing::Reply sixth = Call("POST", target, "", admin);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, Error("rate limit exceeded"));
  // The sixth call is limited for 60 seconds, and the owner's key, being of the same tenant, is
  // refused too.
  EXPECT_EQ(sixth.header.Get("Retry-After"), std::optional<std::string_view>("60"));
  // The limit is the tenant's, and other integrations are not under it.
  EXPECT_EQ(Call("POST", target).status, 429);
  // A non-relay integration's test skips the relay admission, so it still answers 200.
  const std::string plain = Create("web", R"({"type":"apns"})");
  EXPECT_EQ(Call("POST", "/v1/projects/web/integrations/" + plain + "/test").status, 200);
}

TEST_P(IntegrationSendsTest, DeliveriesLimit) {
  const std::string id = Create("web", R"({"type":"apns"})");
  const std::string target = "/v1/projects/web/integrations/" + id + "/deliveries";
  struct Case {
    const char* query;
    std::string fields;
  };
  const Case cases[] = {
      {"?limit=0", R"([{"field":"limit","rule":"gte","message":"limit must be \u003e= 1"}])"},
      {"?limit=abc", R"([{"field":"limit","rule":"numeric","message":"limit must be an integer"}])"},
      {"?limit=500", R"([{"field":"limit","rule":"lte","message":"limit must be \u003c= 200"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    vn::testing::Reply r = Call("GET", target + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"validation failed","fields":)" + c.fields + "}\n");
  }
  // An empty query and an empty value both fall back to the default, and both bounds 1 and 200 are
  // accepted.
  for (const char* query : {"", "?limit=", "?limit=1", "?limit=200"}) {
    SCOPED_TRACE(query);
    vn::testing::Reply r = Call("GET", target + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"deliveries\":[]}\n");
  }
}

TEST_P(IntegrationSendsTest, SwitchingOnAgainGivesWaitingRowsTheirAttemptsBack) {
  // Two endpoints switched off after failing for a while, one switched on
  // by the plain webhook route, one by the integrations route.
  const std::string hook = Create("web", R"({"type":"slack","webhook_url":"https://hooks.slack.com/x"})");
  const std::string chat = Create("web", R"({"type":"apns"})");
  // Each endpoint gets one pending row at 20 attempts and one dropped row at 25, with failures at
  // 10 and the endpoint disabled.
  for (const std::string& id : {hook, chat}) {
    StoreExec("UPDATE webhook_endpoints SET enabled = 0, consecutive_failures = 10 WHERE id = '" + id + "'");
    StoreExec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
              "last_error, created_at) VALUES ('wait" + id + "', '" + id + "', 'a1', 'alert.opened', '{}', 20, 1, "
              "'pending', 'webhook: endpoint returned 503', 1)");
    StoreExec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
              "last_error, created_at) VALUES ('gone" + id + "', '" + id + "', 'a0', 'alert.opened', '{}', 25, 1, "
              "'dropped', 'webhook: endpoint returned 410', 0)");
  }
  // One endpoint is re-enabled through the plain webhook PATCH route, the other through the
  // integrations enable route, so both paths are covered.
  ASSERT_EQ(Call("PATCH", "/v1/projects/web/webhooks/" + hook, R"({"enabled":true})").status, 200);
  ASSERT_EQ(Call("POST", "/v1/projects/web/integrations/" + chat + "/enable").status, 200);
  for (const std::string& id : {hook, chat}) {
    SCOPED_TRACE(id);
    // Re-enabling resets the pending row's attempts to 0 but leaves the dropped row at 25.
    EXPECT_EQ(StoreInt("SELECT attempts FROM deliveries WHERE id = 'wait" + id + "'"), 0);
    EXPECT_EQ(StoreInt("SELECT attempts FROM deliveries WHERE id = 'gone" + id + "'"), 25);
  }
  // A row given up is listed so, with the error it was given up on.
  vn::testing::Reply list = Call("GET", "/v1/projects/web/integrations/" + hook + "/deliveries");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr(R"({"id":"gone)" + hook + R"(","alert_id":"a0","event":"alert.opened",)"
                                   R"("status":"dropped","attempts":25,"last_error":"webhook: endpoint returned 410",)"));
  EXPECT_THAT(list.body, HasSubstr(R"({"id":"wait)" + hook + R"(","alert_id":"a1","event":"alert.opened",)"
                                   R"("status":"pending","attempts":0,)"));
}

VN_INSTANTIATE_ENGINES(IntegrationSendsTest);

}  // namespace
}  // namespace vn::server
