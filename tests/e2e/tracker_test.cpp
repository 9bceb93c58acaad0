// Issue trackers on the real daemon, on both engines, against a loopback
// TLS stand-in of the GitHub routes (a throwaway CA that only this test's
// daemon trusts, loopback admitted by --unsafe-loopback-webhooks): the
// tracker routes' refusals, an opened incident's issue, a refused token
// tried eight times, the inbound webhook's answers, and an escalation page
// of one tenant that a hanging tracker of another does not hold up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"
#include "testing/test_certs.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Parameterised over the storage engines (see the instantiation at the end). Each test drives one
// tenant's API through key_ against a TLS stub server that answers the GitHub routes.
class Trackers : public IngestDaemon {
 protected:
  // extra_args_ must be set before the base SetUp, since Restart reuses them. The CA file must
  // exist before Restart passes it to the test-hooks binary, which replaces the daemon the base
  // started.
  void SetUp() override {
    extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s"};
    IngestDaemon::SetUp();
    // A skipped or failed base setup leaves no daemon to restart, so no certificates or stub are
    // made.
    if (IsSkipped() || HasFatalFailure()) return;
    certs_ = testing::NewTestCertificates("127.0.0.1");
    ca_file_ = Scratch().Str() + "/tracker-ca.pem";
    std::ofstream(ca_file_) << certs_.ca_pem;
    stub_ = std::make_unique<testing::StubServer>("127.0.0.1", &certs_.server);
    // refuse_ is atomic because the test thread sets it while this handler reads it.
    stub_->SetHandler([this](const testing::StubRequest& r) { return Answer(r); });
    Restart("");
  }
  // The daemon stops before the stub is destroyed, so the stub is still there for any call the
  // daemon makes while shutting down.
  void TearDown() override {
    IngestDaemon::TearDown();
    stub_.reset();
  }

  // The stand-in's GitHub: team/api is private and opens issue 77; with
  // refuse_ set every call is refused; team/hang never answers.
  testing::StubResponse Answer(const testing::StubRequest& r) {
    // team/hang answers the GET that tracker creation makes, so the tracker is accepted; every
    // other call is held for 60 seconds.
    if (r.target.starts_with("/repos/team/hang")) {
      if (r.method == "GET") return {.status = 200, .body = R"({"private":true})"};
      return {.status = 200, .body = "{}", .delay = std::chrono::seconds(60)};
    }
    // This is checked after the hang branch, so refuse_ never affects team/hang.
    if (refuse_) return {.status = 401, .body = R"({"message":"Bad credentials"})"};
    if (r.method == "GET") return {.status = 200, .body = R"({"private":true})"};
    if (r.method == "POST" && r.target.ends_with("/issues")) {
      return {.status = 201, .body = R"({"number":77,"html_url":"https://github.com/team/api/issues/77"})"};
    }
    return {.status = 200, .body = "{}"};
  }

  // The daemon with the test hooks (the stand-in's CA trusted), its clocks
  // `offset` ahead when not empty.
  void Restart(const std::string& offset) {
    // The restarted daemon reuses data_, so trackers, incidents and pending jobs survive each
    // restart.
    if (daemon_) Stop();
    std::vector<std::string> args{"--data-dir", data_};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    // --clock-offset moves the daemon's clocks ahead, so timed work falls due without waiting in
    // real time.
    if (!offset.empty()) args.insert(args.end(), {"--clock-offset", offset});
    // Only this env var makes the test-hooks daemon trust the stub's CA.
    StartDaemon(std::move(args), {{"VIGILNEST_TEST_TRACKER_CA", ca_file_}}, kTestHooksBinary);
  }

  // A request within the tenant's request rate: a 429 is asked again.
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    // Retries every 100 ms while the reply is 429, for up to 60 s. Any other reply is returned at
    // once; after the timeout the last reply is returned whatever it is.
    std::string reply;
    vn::testing::Eventually(
        [&] {
          reply = Send(method, path, body, key_);
          // rfind at position 0 is a starts-with test.
          return reply.rfind("HTTP/1.1 429", 0) != 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return reply;
  }
  // As a side effect, stores the new tracker's 64-hex webhook secret in secret_; it returns the
  // tracker's 24-hex id.
  std::string Tracker(const std::string& repo, const std::string& trigger) {
    const std::string reply = Call("POST", "/v1/issue-trackers",
                                   R"({"provider":"github","base_url":")" + stub_->URL() + R"(","repo":")" + repo +
                                       R"(","token":"ghp_e2e_token","trigger":")" + trigger + "\"}");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    secret_ = CaptureInBody(reply, R"re("webhook_secret":"([0-9a-f]{64})")re");
    return CaptureInBody(reply, R"re("id":"([0-9a-f]{24})")re");
  }
  // Returns the incident number as text, used both in paths and inside the issue title.
  std::string Incident(const std::string& title) {
    const std::string reply = Call("POST", "/v1/incidents", R"({"title":")" + title + "\"}");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    return CaptureInBody(reply, R"re("number":([0-9]+))re");
  }
  // Counts every recorded request whose target starts with prefix, including the GETs made when a
  // tracker is created.
  std::size_t Calls(const std::string& prefix) {
    std::size_t n = 0;
    for (const testing::StubRequest& r : stub_->Requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string Hook(const std::string& tracker, const std::string& body, const std::string& event,
                   const std::string& signature_secret, const std::string& delivery = "",
                   const std::string& content_type = "application/json") {
    // Signs the exact body bytes with HMAC-SHA256 under signature_secret and sends them
    // hex-encoded. Passing any secret other than secret_ yields a signature the daemon must
    // reject.
    std::string req = "POST /v1/issue-webhooks/" + tid_ + "/" + tracker + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                      content_type + "\r\nX-GitHub-Event: " + event + "\r\nX-Hub-Signature-256: sha256=" +
                      base::HexEncode(base::HmacSha256(signature_secret, body)) + "\r\n";
    // The delivery header is sent only when given; a repeated value is what the daemon reports as
    // a duplicate.
    if (!delivery.empty()) req += "X-GitHub-Delivery: " + delivery + "\r\n";
    // Content-Length is the body's byte count, written by hand because the request is sent raw.
    return HttpExchange(port_, req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  testing::TestCertificates certs_;
  std::string ca_file_;
  std::unique_ptr<testing::StubServer> stub_;
  std::atomic<bool> refuse_{false};
  std::string secret_;
};

TEST_P(Trackers, RoutesRefuseAndAnOpenedIncidentOpensItsIssue) {
  // A repo without a slash is refused before anything is stored.
  const std::string owner_only =
      Call("POST", "/v1/issue-trackers", R"({"provider":"github","repo":"team","token":"xxxxxxxx","trigger":"manual"})");
  EXPECT_THAT(owner_only, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(owner_only), HasSubstr(R"("message":"a GitHub repo is \"owner/name\"")"));
  // A plain-http base URL fails the format rule.
  const std::string plain = Call("POST", "/v1/issue-trackers",
                                 R"({"provider":"github","repo":"team/api","base_url":"http://gh.local",)"
                                 R"("token":"xxxxxxxx","trigger":"manual"})");
  EXPECT_THAT(plain, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(plain), HasSubstr(R"("field":"base_url","rule":"format")"));

  const std::string tracker = Tracker("team/api", "on_open");
  ASSERT_FALSE(tracker.empty());
  // The list includes the tracker but must expose neither the token nor the webhook secret field.
  const std::string list = ReplyBody(Call("GET", "/v1/issue-trackers", ""));
  EXPECT_THAT(list, HasSubstr(tracker));
  EXPECT_THAT(list, Not(HasSubstr("token")));
  EXPECT_THAT(list, Not(HasSubstr("\"webhook_secret\"")));

  const std::string n = Incident("Checkout errors");
  // Opening the issue happens asynchronously, so the stub's log is polled rather than read once.
  ASSERT_TRUE(vn::testing::Eventually([&] { return Calls("/repos/team/api/issues") >= 1; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << daemon_->Stderr();
  testing::StubRequest opened;
  // Keeps the last request to the issues route, i.e. the one that opened the issue.
  for (const testing::StubRequest& r : stub_->Requests()) {
    if (r.target == "/repos/team/api/issues") opened = r;
  }
  EXPECT_EQ(opened.method, "POST");
  EXPECT_THAT(opened.body, HasSubstr(R"("title":"INC-)" + n + R"(: Checkout errors")"));
  EXPECT_EQ(opened.headers.Get("Authorization"), "Bearer ghp_e2e_token");
  // The number 77 that the stub returns must eventually appear on the incident.
  ASSERT_TRUE(vn::testing::Eventually(
      [&] { return ReplyBody(Call("GET", "/v1/incidents/" + n, "")).find(R"("number":77)") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));

  // A non-https link is refused with the url format rule.
  const std::string bad_link =
      Call("POST", "/v1/incidents/999999/links", R"({"url":"http://github.com/team/api/issues/1"})");
  EXPECT_THAT(bad_link, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(bad_link), HasSubstr(R"("field":"url","rule":"format")"));

  // A suggested incident opens no issue on request.
  const std::string suggested = Incident("Maybe nothing");
  // The daemon is stopped so the tenant store can be changed directly, moving this incident back
  // to the suggested state 'triage'.
  Stop();
  {
    // Dialect() picks the engine of this instantiation, so the write reaches the same store the
    // daemon uses.
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    st->DB().Exec("UPDATE reports SET state = 'triage' WHERE number = ?", {std::stoll(suggested)});
    st->Close();
  }
  Restart("");
  const std::string refused =
      Call("POST", "/v1/incidents/" + suggested + "/issues", R"({"tracker_id":")" + tracker + "\"}");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 409"));
  // The exact message tells the user to accept the incident first.
  EXPECT_EQ(ReplyBody(refused), "{\"error\":\"accept the incident first: a suggested incident opens no issues\"}\n");
}

TEST_P(Trackers, ARefusedTokenIsTriedEightTimesThenLeavesOneFailureEvent) {
  const std::string tracker = Tracker("team/api", "manual");
  const std::string n = Incident("Checkout errors");
  // From here on, every call to a repo other than team/hang is answered 401.
  refuse_ = true;
  // The baseline includes the GET made when the tracker was created, so each try adds exactly one
  // call.
  const std::size_t before = Calls("/repos/team/api");
  // 202: the issue is queued rather than opened during the request.
  ASSERT_THAT(Call("POST", "/v1/incidents/" + n + "/issues", R"({"tracker_id":")" + tracker + "\"}"),
              StartsWith("HTTP/1.1 202"));
  // Each try is one refused call; the next is due 1, 2, 4 ... 64 minutes on.
  const char* offsets[] = {"", "61s", "181s", "421s", "901s", "1861s", "3781s", "7621s"};
  // Each restart jumps the clock to the next due time; the loop waits for one more refused call
  // each round, eight in all.
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) Restart(offsets[i]);
    ASSERT_TRUE(vn::testing::Eventually([&] { return Calls("/repos/team/api") >= before + i + 1; },
                                        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << daemon_->Stderr();
  }
  // After the eighth refusal the incident must show an issue_failed event.
  ASSERT_TRUE(vn::testing::Eventually(
      [&] {
        return ReplyBody(Call("GET", "/v1/incidents/" + n, "")).find("issue_failed") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250)))
      << daemon_->Stderr();
  EXPECT_THAT(ReplyBody(Call("GET", "/v1/issue-trackers", "")),
              HasSubstr(R"x("last_error":"the provider refused the token (401/403)")x"));
  const std::string view = ReplyBody(Call("GET", "/v1/incidents/" + n, ""));
  // find equal to rfind means issue_failed occurs once; the wait above ensured it occurs at all.
  EXPECT_EQ(view.find("issue_failed"), view.rfind("issue_failed")) << "one event";
  EXPECT_THAT(view, HasSubstr(R"x("status":"failed","attempts":8,"last_error":"the provider refused the token (401/403)")x"));
  // The tracker token must never appear in stderr.
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("ghp_e2e_token")));
}

TEST_P(Trackers, InboundWebhooks) {
  const std::string tracker = Tracker("team/api", "manual");
  const std::string ping = R"({"zen":"z","repository":{"full_name":"team/api"}})";
  // A correctly signed ping is answered 200 with zero events.
  const std::string pinged = Hook(tracker, ping, "ping", secret_);
  EXPECT_THAT(pinged, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(pinged), "{\"ok\":true,\"events\":0}\n");

  const std::string closed = R"({"action":"closed","repository":{"full_name":"team/api"},"issue":{"number":5}})";
  // The second delivery repeats delivery-1 and is marked as a duplicate.
  EXPECT_EQ(ReplyBody(Hook(tracker, closed, "issues", secret_, "delivery-1")), "{\"ok\":true,\"events\":0}\n");
  EXPECT_EQ(ReplyBody(Hook(tracker, closed, "issues", secret_, "delivery-1")),
            "{\"ok\":true,\"events\":0,\"duplicate\":true}\n");
  // A correctly signed delivery with the wrong content type is refused with 400.
  const std::string text = Hook(tracker, ping, "ping", secret_, "", "text/plain");
  EXPECT_THAT(text, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(text), "{\"error\":\"set the webhook's content type to application/json\"}\n");

  // The failure budget holds 20 and refills one a second, so a slow
  // machine may be answered more than 20 times before the refusal: never
  // fewer, and every one of them the signature's refusal.
  std::string limited;
  int refused = 0;
  // Sends wrongly signed pings, at most 1000, until one is answered with something other than 401.
  for (; refused < 1000; ++refused) {
    limited = Hook(tracker, ping, "ping", "wrong");
    if (!limited.starts_with("HTTP/1.1 401")) break;
    EXPECT_EQ(ReplyBody(limited), "{\"error\":\"invalid signature\"}\n");
  }
  EXPECT_GE(refused, 20);
  // The reply that ended the loop must be a 429 carrying Retry-After.
  EXPECT_THAT(limited, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(limited, HasSubstr("Retry-After: "));
  // The budget is spent, but a signed delivery is judged by what it holds.
  const std::string typed = Hook(tracker, ping, "ping", secret_, "", "text/plain");
  EXPECT_THAT(typed, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(typed), "{\"error\":\"set the webhook's content type to application/json\"}\n");
  EXPECT_EQ(ReplyBody(Hook(tracker, ping, "ping", secret_)), "{\"ok\":true,\"events\":0}\n");
}

TEST_P(Trackers, AHangingTrackerHoldsUpNoOtherTenantsPaging) {
  // The first team's tracker hangs on every issue it is asked to open.
  Tracker("team/hang", "on_open");
  for (int i = 0; i < 5; ++i) Incident("Checkout errors " + std::to_string(i));
  // A second, younger team with a rule that re-notifies every minute.
  const std::string other = CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Other"})", session_),
                                          R"re("id":"([0-9a-f]{16})")re");
  ASSERT_FALSE(other.empty());
  const std::string first_key = key_;
  key_ = CaptureInBody(Send("POST", "/v1/tenants/" + other + "/keys", "", session_),
                       R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  ASSERT_THAT(Call("POST", "/v1/projects", R"({"name":"web"})"), StartsWith("HTTP/1.1 201"));
  const std::string source = CaptureInBody(Call("POST", "/v1/projects/web/sources", R"({"name":"api"})"),
                                           R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
  // renotify_minutes 1 makes this alert due again within a minute of being raised.
  ASSERT_THAT(Call("POST", "/v1/projects/web/rules",
                   R"({"name":"renotify","match":{"min_level":1},"renotify_minutes":1})"),
              StartsWith("HTTP/1.1 201"));
  // One ingested event at level 500 raises the alert the rule matches.
  ASSERT_THAT(HttpExchange(port_, IngestRequest(R"({"message":"db down","level":500})", source)),
              StartsWith("HTTP/1.1 202"));

  // An hour on, with the escalation loop every 200 ms: the second team's
  // alert climbs while the first team's issue jobs still wait on the
  // stand-in (five of them, each held until the 10 s request limit).
  extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "200ms"};
  // The baseline is taken before the restart, so only hanging calls made afterwards are counted.
  const std::size_t at_restart = Calls("/repos/team/hang/issues");
  // One hour ahead is well past the one-minute re-notify, so escalation is due at once.
  Restart("1h");
  bool climbed = false;
  std::size_t hanging_then = 0;
  ASSERT_TRUE(vn::testing::Eventually(
      [&] {
        for (const PulledAlert& a : Alerts()) {
          if (a.rule == "renotify" && a.escalation_level >= 1) climbed = true;
        }
        hanging_then = Calls("/repos/team/hang/issues");
        return climbed;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << daemon_->Stderr();
  // If escalation had waited for all five hanging jobs, at least five new calls would have reached
  // the stub before the alert climbed.
  EXPECT_LT(hanging_then - at_restart, 5u) << "the page waited for every hanging issue job";
  // key_ is restored to the first team before teardown.
  key_ = first_key;
}

// Runs every Trackers test once per storage engine.
VN_INSTANTIATE_ENGINES(Trackers);

}  // namespace
}  // namespace vn::e2e
