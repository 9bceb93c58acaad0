// Runbook actions on the real daemon, on both engines, with a loopback
// receiver standing in for the target: a rule that names an action has it
// sent within a drain cycle of its alert opening, retried with back-off and
// failed at the third attempt; a muted rule queues nothing; a daemon
// without the loopback flag refuses a loopback target and says so without
// the URL's path; the routes refuse what they must; and a URL that carries
// a credential is sealed at rest once a master key is set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ActionDaemon : public IngestDaemon {
 protected:
  std::string CreateAction(const std::string& name, const std::string& url, const std::string& extra = "") {
    std::string reply;
    // Within the tenant's request rate: a refused request is asked again.
    vn::testing::Eventually(
        [&] {
          reply = Send("POST", "/v1/projects/web/actions",
                       R"({"name":")" + name + R"(","method":"POST","url":")" + url + "\"" + extra + "}", key_);
          return reply.rfind("HTTP/1.1 429", 0) != 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    return CaptureInBody(reply, R"re("id":"([0-9a-f]{32})")re");
  }
  void CreateRule(const std::string& name, const std::string& action) {
    ASSERT_THAT(Send("POST", "/v1/projects/web/rules",
                     R"({"name":")" + name + R"(","match":{"min_level":400},"actions":[")" + action + "\"]}", key_),
                StartsWith("HTTP/1.1 201"));
  }
  std::string Log(const std::string& id) {
    return ReplyBody(Send("GET", "/v1/projects/web/actions/" + id + "/executions", "", key_));
  }
  // Asks `done` a few times a second, within the tenant's request rate.
  template <class Done>
  bool WithinRate(Done done) {
    return vn::testing::Eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(250));
  }
  // Restarts the daemon reading every clock `offset` ahead.
  void RestartAhead(const std::string& offset) {
    Stop();
    extra_args_ = base_args_;
    extra_args_.insert(extra_args_.end(), {"--clock-offset", offset});
    Start();
  }
  std::vector<std::string> base_args_;
};

// Loopback targets allowed, every loop ticking each second.
class Actions : public ActionDaemon {
 protected:
  Actions() {
    base_args_ = {"--unsafe-loopback-actions", "--tick-interval", "1s"};
    extra_args_ = base_args_;
  }
  testing::StubServer receiver_;
};

TEST_P(Actions, AnOpeningAlertSendsTheRulesActionAndRetriesItToTheCap) {
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("WARNING --unsafe-loopback-actions is set; the SSRF guard allows "
                                           "loopback action targets; dev only"));
  receiver_.SetHandler([](const testing::StubRequest&) {
    return testing::StubResponse{.status = 302, .body = "moved", .headers = {{"Location", "http://10.0.0.1/"}}};
  });
  const std::string id = CreateAction("restart", receiver_.URL() + "/restart", R"(,"body":"go")");
  CreateRule("errors", "restart");
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));

  ASSERT_TRUE(WithinRate([&] { return Log(id).find(R"("attempts":1)") != std::string::npos; }))
      << Log(id) << daemon_->Stderr();
  const std::string first = Log(id);
  EXPECT_THAT(first, HasSubstr(R"("event":"alert.opened","status":"pending","status_code":302,)"
                               R"("response_prefix":"moved","error":"action: target returned 302","attempts":1)"));
  EXPECT_THAT(first, HasSubstr(R"("trigger":"alert")"));
  ASSERT_EQ(receiver_.RequestCount(), 1u) << "the redirect is not followed";
  const testing::StubRequest got = receiver_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/restart");
  EXPECT_EQ(got.body, "go");
  EXPECT_EQ(got.headers.Get("User-Agent"), "vigilnest-action/1");

  // The next attempts come 30 s and then 60 s after the failing passes.
  RestartAhead("45s");
  ASSERT_TRUE(WithinRate([&] { return Log(id).find(R"("attempts":2)") != std::string::npos; })) << Log(id);
  RestartAhead("150s");
  ASSERT_TRUE(WithinRate([&] { return Log(id).find(R"("attempts":3)") != std::string::npos; })) << Log(id);
  EXPECT_THAT(Log(id), HasSubstr(R"("status":"failed","status_code":302)"));
  EXPECT_EQ(receiver_.RequestCount(), 3u);
}

TEST_P(Actions, AMutedRuleQueuesNothing) {
  const std::string muted = CreateAction("muted", receiver_.URL() + "/muted");
  const std::string probe = CreateAction("probe", receiver_.URL() + "/probe");
  CreateRule("quiet", "muted");
  CreateRule("loud", "probe");
  ASSERT_THAT(Send("PUT", "/v1/projects/web/rules/quiet/mute", R"({"minutes":60})", key_),
              StartsWith("HTTP/1.1 200"));
  // One event opens an alert of each rule in one transaction: once the
  // probe's execution has run, the muted rule's would have been queued too.
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  ASSERT_TRUE(WithinRate([&] { return Log(probe).find(R"("status":"ok")") != std::string::npos; })) << Log(probe);
  EXPECT_EQ(Log(muted), "{\"executions\":[]}\n");
  for (const testing::StubRequest& r : receiver_.Requests()) EXPECT_EQ(r.target, "/probe");
}

// No loopback flag: the guard refuses loopback targets.
class StrictActions : public ActionDaemon {};

TEST_P(StrictActions, ATestToLoopbackIsRefusedAndLoggedWithoutThePath) {
  const std::string id = CreateAction("probe", "http://127.0.0.1:9/x?token=t0ps3cret");
  const std::string tested = Send("POST", "/v1/projects/web/actions/" + id + "/test", "", key_);
  ASSERT_THAT(tested, StartsWith("HTTP/1.1 200")) << tested;
  EXPECT_EQ(ReplyBody(tested),
            R"({"ok":false,"status_code":0,"error":"Post \"http://127.0.0.1:9/…\": webhook: refusing to connect: )"
            R"(the host does not resolve, or resolves to a blocked address"})"
            "\n");
  const std::string log = Log(id);
  EXPECT_THAT(log, HasSubstr(R"("alert_id":"test","event":"alert.test","status":"failed")"));
  EXPECT_THAT(log, Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("--unsafe-loopback-actions is set")));
}

TEST_P(StrictActions, TheRoutesRefuseWhatTheyMust) {
  const std::string reserved = Send(
      "POST", "/v1/projects/web/actions",
      R"({"name":"a","method":"POST","url":"https://ops.example.com/x","body":"enc:v2:x"})", key_);
  EXPECT_THAT(reserved, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(reserved), HasSubstr(R"({"field":"body","rule":"reserved_prefix")"));
  const std::string slow = Send("POST", "/v1/projects/web/actions",
                                R"({"name":"a","method":"POST","url":"https://ops.example.com/x","timeout_seconds":61})",
                                key_);
  EXPECT_THAT(slow, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(slow), HasSubstr(R"("field":"timeout_seconds")"));

  const std::string id =
      CreateAction("restart", "https://ops.example.com/x", R"(,"headers":{"X-Token":"hdr-s3cret"})");
  const std::string got = ReplyBody(Send("GET", "/v1/projects/web/actions/" + id, "", key_));
  EXPECT_THAT(got, HasSubstr(R"("header_keys":["X-Token"])"));
  EXPECT_THAT(got, Not(HasSubstr("hdr-s3cret")));
  const std::string moved = Send("PUT", "/v1/projects/web/actions/" + id,
                                 R"({"name":"restart","method":"POST","url":"https://ops.example.com/y"})", key_);
  EXPECT_THAT(moved, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(moved), HasSubstr(R"({"field":"headers","rule":"required_on_redirect")"));

  for (int i = 1; i < 50; ++i) CreateAction("a" + std::to_string(i), "https://ops.example.com/x");
  std::string full;
  vn::testing::Eventually(
      [&] {
        full = Send("POST", "/v1/projects/web/actions",
                    R"({"name":"more","method":"POST","url":"https://ops.example.com/x"})", key_);
        return full.rfind("HTTP/1.1 429", 0) != 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  EXPECT_THAT(full, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(full), "{\"error\":\"action limit reached\"}\n");
}

// Loopback targets allowed; started without a master key, as a daemon
// before --secret-key was set.
class SealedActions : public ActionDaemon {
 protected:
  SealedActions() {
    base_args_ = {"--unsafe-loopback-actions"};
    extra_args_ = base_args_;
  }
  void RestartWithKey() {
    Stop();
    StartWithKey();
  }
  void StartWithKey() {
    extra_args_ = base_args_;
    extra_args_.insert(extra_args_.end(), {"--secret-key", "a-master-key-of-32-characters-ok"});
    Start();
  }
  // A URL to the receiver whose password, path and query carry `marker`.
  std::string SecretURL(const std::string& marker) {
    const std::string url = receiver_.URL();
    return "http://user:" + marker + "PW@" + url.substr(url.find("://") + 3) + "/" + marker + "PATH/x?token=" +
           marker + "Q";
  }
  // How many stored action URLs hold any of `marker`'s three parts in the
  // clear (the daemon stopped, for SQLite).
  std::int64_t ClearURLs(const std::string& marker) {
    return StoreCount("SELECT COUNT(*) FROM actions WHERE url LIKE ? OR url LIKE ? OR url LIKE ?",
                      {"%" + marker + "PW%", "%" + marker + "PATH%", "%" + marker + "Q%"});
  }
  // On SQLite, whether the tenant's database files hold `text` anywhere.
  bool FilesHold(const std::string& text) {
    if (IsPostgres()) return false;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(data_ + "/tenants/" + tid_ + "/vigilnest.db" + suffix, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }
  testing::StubServer receiver_;
};

TEST_P(SealedActions, URLsWithCredentialsAreSealedAtRestBeforeAndAfterARestart) {
  // Written in the clear before the key: sealed once the store opens with it.
  const std::string legacy = CreateAction("legacy", SecretURL("LEGACY"));
  const std::string plain_url = receiver_.URL() + "/";
  const std::string plain = CreateAction("plain", plain_url);
  Stop();
  EXPECT_EQ(ClearURLs("LEGACY"), 1) << "without a key the URL is stored as given";
  Start();

  RestartWithKey();
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/actions/" + legacy, "", key_)),
              HasSubstr(R"("url":")" + SecretURL("LEGACY") + "\""));
  const std::string fresh = CreateAction("fresh", SecretURL("SECRET"), R"(,"headers":{"X-Token":"hdr-value"})");
  // The destination an update is compared with is the opened URL: the same
  // URL again is no new destination, so the sealed header may stay.
  const std::string same = Send("PUT", "/v1/projects/web/actions/" + fresh,
                                R"({"name":"fresh","method":"POST","url":")" + SecretURL("SECRET") + "\"}", key_);
  EXPECT_THAT(same, StartsWith("HTTP/1.1 200")) << same;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before a restart" : "after a restart");
    Stop();
    EXPECT_EQ(ClearURLs("LEGACY"), 0);
    EXPECT_EQ(ClearURLs("SECRET"), 0);
    EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM actions WHERE url = ?", {plain_url}), 1)
        << "a URL without a credential is stored as given";
    for (const char* part : {"SECRETPW", "SECRETPATH", "SECRETQ"}) EXPECT_FALSE(FilesHold(part)) << part;
    StartWithKey();
    const std::string tested = Send("POST", "/v1/projects/web/actions/" + fresh + "/test", "", key_);
    EXPECT_THAT(ReplyBody(tested), HasSubstr(R"("ok":true)")) << tested;
    EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/actions/" + fresh, "", key_)),
                HasSubstr(R"("url":")" + SecretURL("SECRET") + "\""));
  }
  ASSERT_EQ(receiver_.RequestCount(), 2u);
  for (const testing::StubRequest& got : receiver_.Requests()) {
    EXPECT_EQ(got.target, "/SECRETPATH/x?token=SECRETQ");
    EXPECT_EQ(got.headers.Get("X-Token"), "hdr-value");
  }
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/actions/" + plain, "", key_)),
              HasSubstr(R"("url":")" + plain_url + "\""));
}

VN_INSTANTIATE_ENGINES(Actions);
VN_INSTANTIATE_ENGINES(StrictActions);
VN_INSTANTIATE_ENGINES(SealedActions);

}  // namespace
}  // namespace vn::e2e
