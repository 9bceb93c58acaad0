// Checks run by agents on the real daemon, both engines, driven by a small
// fake agent speaking HTTP: the assignment feed and its long poll, results
// that open and recover the check's alert, the scrubbing of the check's
// environment, the history and status routes, and a retried result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The capture group holds the whole token: "vnp_", 16 hex digits, an underscore and 48 hex digits.
// SetUp treats an empty capture as failure.
constexpr char kAgentTokenPattern[] = R"re("agent_token":"(vnp_[0-9a-f]{16}_[0-9a-f]{48})")re";

// What an agent program does over HTTP, and nothing more.
class FakeAgent {
 public:
  FakeAgent(int port, std::string token) : port_(port), token_(std::move(token)) {}
  std::string Get(const std::string& target) const { return Exchange("GET", target, ""); }
  std::string Post(const std::string& target, const std::string& body) const {
    return Exchange("POST", target, body);
  }

 private:
  // Builds the whole HTTP/1.1 request by hand: a fixed Host and User-Agent, the agent's bearer
  // token, a JSON content type and a Content-Length counted from the body, so a GET carries
  // "Content-Length: 0". The raw reply comes back with its status line and headers.
  std::string Exchange(const std::string& method, const std::string& target, const std::string& body) const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nUser-Agent: vigilnest-addons/0.4.0\r\n" +
                      "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return HttpExchange(port_, req);
  }
  int port_;
  std::string token_;
};

// Each test starts with a source "s" in project "web" and a FakeAgent holding that source's agent
// token.
class AgentDaemon : public IngestDaemon {
 protected:
  void SetUp() override {
    IngestDaemon::SetUp();
    // The steps below need the daemon the base setup started, so a skipped or fatally failed base
    // setup ends SetUp here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"s"})", key_), StartsWith("HTTP/1.1 201"));
    // The token is minted after the source exists, because the route names the source. From then
    // on the agent authenticates with this token alone, never with key_.
    const std::string token =
        CaptureInBody(Send("POST", "/v1/projects/web/sources/s/agent-token", "", key_), kAgentTokenPattern);
    ASSERT_FALSE(token.empty());
    agent_ = std::make_unique<FakeAgent>(port_, token);
  }
  // A create (POST, empty path) and an update (PUT, "/home") send the same body, so the PUT
  // changes no field, yet the parked poll below expects it to move the feed version. The env value
  // "ab:c d/efgh" is what the log check later looks for, and down_from 1 makes a single down
  // result fire.
  std::string SaveCheck(const std::string& method, const std::string& path) {
    return Send(method, "/v1/projects/web/checks" + path,
                R"({"name":"home","addon":"httpcheck","with":{"url":"http://93.184.216.34/","auth":"bearer"},)"
                R"("env":{"TOKEN":"ab:c d/efgh"},"interval_seconds":300,"sources":["s"],"alert_if":{"down_from":1}})",
                key_);
  }
  static base::JsonValue Json(const std::string& reply) { return base::ParseJSONDocument(ReplyBody(reply)); }
  // The assignment id and rest are spliced into one JSON object by string concatenation, so rest
  // must be comma-separated members without braces.
  std::string Result(const std::string& asg, const std::string& rest) {
    return agent_->Post("/v1/agent/results", R"({"assignment_id":")" + asg + "\"," + rest + "}");
  }

  std::unique_ptr<FakeAgent> agent_;
};

TEST_P(AgentDaemon, AnAgentRunsItsChecksAndReportsThem) {
  ASSERT_THAT(SaveCheck("POST", ""), StartsWith("HTTP/1.1 201"));

  // The feed.
  std::string config = agent_->Get("/v1/agent/config");
  ASSERT_THAT(config, StartsWith("HTTP/1.1 200")) << config;
  base::JsonValue doc = Json(config);
  // The first fetch names no version, so the feed reports changed and lists the single assignment
  // that the check's one source yields.
  EXPECT_TRUE(doc.Find("changed")->BoolValue());
  const std::string version(doc.Find("version")->Text());
  ASSERT_EQ(doc.Find("assignments")->size(), 1u);
  const std::string asg(doc.Find("assignments")->Items()[0].Find("id")->Text());
  EXPECT_THAT(asg, MatchesRegex("asg_[0-9a-f]{24}"));
  // Asking with the current version returns only the version and changed false, with no
  // assignments field.
  EXPECT_EQ(ReplyBody(agent_->Get("/v1/agent/config?version=" + version)),
            "{\"version\":" + version + ",\"changed\":false}\n");
  std::string too_long = agent_->Get("/v1/agent/config?wait=61");
  EXPECT_THAT(too_long, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(too_long),
            R"({"error":"validation failed","fields":[{"field":"wait","rule":"lte","message":"wait must be \u003c= 60"}]})"
            "\n");

  // A parked poll answers the next save with the next version.
  std::future<std::string> parked = std::async(std::launch::async, [&] {
    // Passing the current version with wait=30 makes this poll wait until the version moves or 30
    // seconds pass.
    return agent_->Get("/v1/agent/config?version=" + version + "&wait=30");
  });
  // The save runs while the poll waits. Its wakened reply must carry the next version: a version
  // of "7" gives "8".
  ASSERT_THAT(SaveCheck("PUT", "/home"), StartsWith("HTTP/1.1 200"));
  const std::string woken = parked.get();
  ASSERT_THAT(woken, StartsWith("HTTP/1.1 200")) << woken;
  EXPECT_EQ(std::string(Json(woken).Find("version")->Text()), std::to_string(std::stoll(version) + 1));
  EXPECT_TRUE(Json(woken).Find("changed")->BoolValue());

  // Results.
  std::string unknown = Result("asg_000000000000000000000000", R"("message":"x")");
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(unknown), "{\"error\":\"unknown assignment\"}\n");
  // Level 400 with tag "status:down". Because down_from is 1, this single result opens the alert,
  // and the reply reports alerted true and a template_id of 64 characters.
  std::string down = Result(asg, R"("message":"GET failed","level":400,"tags":["status:down"],"keys":{"run":"1"})");
  ASSERT_THAT(down, StartsWith("HTTP/1.1 202")) << down;
  EXPECT_THAT(ReplyBody(down), StartsWith(R"({"alerted":true,"template_id":")"));
  EXPECT_EQ(Json(down).Find("template_id")->Text().size(), 64u);
  base::JsonValue status = Json(Send("GET", "/v1/projects/web/checks/home/status", "", key_));
  EXPECT_EQ(status.Find("regions_status")->Text(), "down");
  EXPECT_FALSE(status.Find("alert")->IsNull());
  const base::JsonValue& src = status.Find("sources")->Items()[0];
  EXPECT_EQ(src.Find("status")->Text(), "down");
  // Text() returns the number as text, so the count of one down run in a row is compared with "1".
  EXPECT_EQ(src.Find("consecutive")->Text(), "1");
  EXPECT_FALSE(src.Find("stale")->BoolValue());

  // One up run recovers the alert (one source, firing from one).
  ASSERT_THAT(Result(asg, R"("message":"ok","tags":["status:up"],"keys":{"run":"2","total_ms":8})"),
              StartsWith("HTTP/1.1 202"));
  // With one source and down_from 1, a single up result clears the alert and the region reads up
  // again.
  status = Json(Send("GET", "/v1/projects/web/checks/home/status", "", key_));
  EXPECT_TRUE(status.Find("alert")->IsNull());
  EXPECT_EQ(status.Find("regions_status")->Text(), "up");

  // The environment value, percent-encoded and raw, never reaches the logs.
  ASSERT_THAT(Result(asg, R"("message":"sent ab%3Ac%20d%2Fefgh and ab:c d/efgh","keys":{"run":"3"})"),
              StartsWith("HTTP/1.1 202"));
  // Logs are read from an hour before now, which takes in the results just posted.
  std::string logs = Send("GET", "/v1/logs?since=" + std::to_string(std::time(nullptr) - 3600), "", key_);
  ASSERT_THAT(logs, StartsWith("HTTP/1.1 200")) << logs;
  // Both the percent-encoded and the raw form of the env value become "[redacted]". The absent
  // "efgh" shows no fragment of either form remains.
  EXPECT_THAT(ReplyBody(logs), HasSubstr("sent [redacted] and [redacted]"));
  EXPECT_THAT(ReplyBody(logs), Not(HasSubstr("efgh")));

  // A retry of a result already recorded counts once.
  const std::string retried = R"("message":"ok","keys":{"run":"4"})";
  // Both posts carry run "4". Each is accepted with 202, and the history summary below counts it
  // once.
  ASSERT_THAT(Result(asg, retried), StartsWith("HTTP/1.1 202"));
  ASSERT_THAT(Result(asg, retried), StartsWith("HTTP/1.1 202"));

  // History.
  std::string bad = Send("GET", "/v1/projects/web/checks/home/history?range=1y", "", key_);
  EXPECT_THAT(bad, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(bad), R"({"error":"validation failed","fields":[{"field":"range","rule":"oneof",)"
                            R"("message":"range takes 24h, 7d, 30d or 90d"}]})"
                            "\n");
  base::JsonValue history = Json(Send("GET", "/v1/projects/web/checks/home/history?range=24h", "", key_));
  // The grain equals the check's interval of 300 seconds.
  EXPECT_EQ(history.Find("grain_seconds")->Text(), "300");
  const std::int64_t from = std::stoll(std::string(history.Find("from")->Text()));
  const std::int64_t to = std::stoll(std::string(history.Find("to")->Text()));
  // The 24h window spans exactly 86400 seconds and ends on a grain boundary.
  EXPECT_EQ(to - from, 86400);
  EXPECT_EQ(to % 300, 0);
  // Runs 1 to 4, the retry of 4 not counted.
  EXPECT_EQ(history.Find("summary")->Find("runs")->Text(), "4");
}

// Every test in this suite runs once per storage engine.
VN_INSTANTIATE_ENGINES(AgentDaemon);

}  // namespace
}  // namespace vn::e2e
