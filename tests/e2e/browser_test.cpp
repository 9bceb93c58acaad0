// Browser checks on the real daemon, both engines: script versions follow
// the check's writes, run-now answers that this daemon runs no fleet, and
// an agent's browser run is checked, recorded once and listed, and a
// runner box's streamed upload is answered without its body being read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kAgentTokenPattern[] = R"re("agent_token":"(vnp_[0-9a-f]{16}_[0-9a-f]{48})")re";

class BrowserDaemon : public IngestDaemon {
 protected:
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"s"})", key_), StartsWith("HTTP/1.1 201"));
    agent_token_ =
        CaptureInBody(Send("POST", "/v1/projects/web/sources/s/agent-token", "", key_), kAgentTokenPattern);
    ASSERT_FALSE(agent_token_.empty());
  }
  // A browser check "journey" on the agent "s", once an hour (within the
  // free plan's slot budget).
  std::string Save(const std::string& method, const std::string& script) {
    return Send(method, method == "POST" ? "/v1/projects/web/checks" : "/v1/projects/web/checks/journey",
                R"({"name":"journey","addon":"browsercheck","with":{"url":"http://93.184.216.34/","script":")" +
                    script + R"("},"interval_seconds":3600,"sources":["s"]})",
                key_);
  }
  std::string Agent(const std::string& method, const std::string& target, const std::string& body = "") {
    return HttpExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: x\r\nUser-Agent: vigilnest-addons/0.4.0\r\n" +
                                   "Authorization: Bearer " + agent_token_ + "\r\nContent-Type: application/json\r\n" +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string agent_token_;
};

TEST_P(BrowserDaemon, ScriptVersionsRunsAndRunNow) {
  ASSERT_THAT(Save("POST", "A"), StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Save("PUT", "B"), StartsWith("HTTP/1.1 200"));
  ASSERT_THAT(Save("PUT", "A"), StartsWith("HTTP/1.1 200"));
  const std::string versions = Send("GET", "/v1/projects/web/checks/journey/script/versions", "", key_);
  EXPECT_THAT(ReplyBody(versions), StartsWith(R"({"versions":[{"version":3,)"));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/checks/journey/script/versions/2", "", key_)),
              HasSubstr(R"("script":"B")"));
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/checks/journey/script/versions/0", "", key_)),
            R"({"error":"validation failed","fields":[{"field":"version","rule":"numeric",)"
            R"("message":"version must be a positive integer"}]})"
            "\n");

  const std::string bad_source = Send("POST", "/v1/projects/web/checks/journey/run?source=zzz", "", key_);
  EXPECT_THAT(bad_source, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(bad_source), HasSubstr("source must be one of the check's sources"));
  const std::string run_now = Send("POST", "/v1/projects/web/checks/journey/run", "", key_);
  EXPECT_THAT(run_now, StartsWith("HTTP/1.1 501"));
  EXPECT_THAT(ReplyBody(run_now), HasSubstr(R"("reason":"run_now_unsupported")"));

  // The agent's assignment carries the newest script version.
  const std::string config = Agent("GET", "/v1/agent/config");
  EXPECT_THAT(ReplyBody(config), HasSubstr(R"("script_version":3)"));
  const std::string asg = CaptureInBody(config, R"re("id":"(asg_[0-9a-f]{24})")re");
  ASSERT_FALSE(asg.empty()) << config;
  const std::string sha(64, 'c');
  const std::string twice = Agent(
      "POST", "/v1/agent/results",
      R"({"assignment_id":")" + asg + R"(","message":"ok","browser":{"run_id":"r-1","artifacts":[)" +
          R"({"kind":"screenshot","bytes":1,"sha256":")" + sha + R"("},{"kind":"screenshot","bytes":1,"sha256":")" +
          sha + R"("}]}})");
  EXPECT_THAT(twice, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(twice), HasSubstr(R"("field":"browser.artifacts[1].kind","rule":"unique")"));
  const std::string run = R"({"assignment_id":")" + asg +
                          R"(","message":"ok","browser":{"run_id":"r-1","script_version":3,"duration_ms":900}})";
  EXPECT_THAT(Agent("POST", "/v1/agent/results", run), StartsWith("HTTP/1.1 202"));
  const std::string runs = ReplyBody(Send("GET", "/v1/projects/web/checks/journey/runs", "", key_));
  EXPECT_THAT(runs, HasSubstr(R"("run_id":"r-1","source":"s","script_version":3,"status":"up")"));
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/checks/journey/runs/r-1/artifacts/video", "", key_)),
            "{\"error\":\"this run kept no video\"}\n");
}

// A runner box streaming a 50 MB video up: the daemon takes no uploads, and
// answers on the header alone, without waiting for the body, holding any of
// it, or keeping the connection.
TEST_P(BrowserDaemon, AStreamedUploadIsAnsweredWithoutItsBody) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /v1/fleet/artifacts/r-1/video HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + agent_token_ +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: 52428800\r\n\r\n";
  // Far less than the 256 KiB the front reads of other bodies, and then
  // nothing more: a front waiting for it would answer 503 instead.
  const std::string reply = Exchange(fd, head + std::string(64 << 10, 'v'));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"not found\"}\n");
  ::close(fd);
  // Another content type on the same path is read like any body.
  const std::string json = Send("POST", "/v1/fleet/artifacts/r-1/video", "{}", key_);
  EXPECT_THAT(json, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("Connection: close")));
}

VN_INSTANTIATE_ENGINES(BrowserDaemon);

}  // namespace
}  // namespace vn::e2e
