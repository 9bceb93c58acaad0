// The operations routes of the real daemon: /healthz for anyone, /metrics
// for the operator, the version handshake in front of both, and the
// endpoint-coverage file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"

namespace vn::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Given as --operator-token in the tests that configure one and sent as the bearer credential
// wherever the right token is meant.
constexpr const char* kToken = "vno_0123456789abcdef0123456789abcdef";


// Builds a raw HTTP/1.1 request; each header in extra_headers must end in CRLF, since the final
// CRLF only closes the header block.
std::string Get(int port, const std::string& path, const std::string& extra_headers = "") {
  return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

// Each test starts its own daemon, so it chooses the flags and environment, and the data directory
// lies in a temporary directory of its own.
class OpsRoutes : public DaemonTest<> {
 protected:
  // --data-dir always comes first, with the test's flags after it.
  void Start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--data-dir", tmp_.Str() + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    StartDaemon(std::move(args), std::move(env));
  }

  // Also holds the coverage file in the coverage test, so it is gone when the test ends.
  testing::TempDir tmp_;
};

TEST_F(OpsRoutes, HealthzForAnyone) {
  Start({});
  std::string reply = Get(port_, "/healthz");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nX-Vigilnest-Version: 1.1.0\r\n"));
  EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
  // The health reply carries no no-store directive, while the API 404 below does.
  EXPECT_THAT(reply, Not(HasSubstr("no-store")));
  // Keys in ascending order, no portal_origin without a portal, a newline
  // at the end.
  EXPECT_EQ(ReplyBody(reply),
            "{\"min_clients\":{\"addons\":{\"required\":\"0.4.0\",\"supported\":\"0.4.0\"},\"android\":{\"required\":"
            "\"0.0.0\",\"supported\":\"0.0.0\"},\"ios\":{\"required\":\"0.0.0\",\"supported\":\"0.0.0\"},\"macos\":{"
            "\"required\":\"0.0.0\",\"supported\":\"0.0.0\"}},\"ok\":true,\"release\":\"1.1.0\",\"role\":\"self-"
            "host\",\"tenants\":0,\"version\":\"api-1.1.0\"}\n");

  // HEAD answers the same status as GET with an empty body.
  std::string head = HttpExchange(port_, "HEAD /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ReplyBody(head), "");

  // An API path is never stored; an unknown one is not found.
  std::string api = Get(port_, "/v1/no-such-route");
  EXPECT_THAT(api, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(ReplyHead(api), HasSubstr("\r\nCache-Control: no-store\r\n"));
  Stop();
}

TEST_F(OpsRoutes, MetricsWithoutAConfiguredToken) {
  Start({});
  // Without a configured token the daemon warns once at startup, and /metrics refuses even a
  // well-formed bearer.
  EXPECT_THAT(daemon_->Stderr(),
              HasSubstr("vigilnest: no --operator-token is set; operator-plane routes (plan changes) are refused\n"));
  std::string reply = Get(port_, "/metrics", std::string("Authorization: Bearer ") + kToken + "\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"operator credential required\"}\n");
  Stop();
}

TEST_F(OpsRoutes, MetricsForTheOperator) {
  Start({"--operator-token", kToken});
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("no --operator-token")));

  // A request with no Authorization header gets 401 in JSON, not in the text metrics format.
  std::string none = Get(port_, "/metrics");
  EXPECT_THAT(none, StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(ReplyHead(none), HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(ReplyBody(none), "{\"error\":\"operator credential required\"}\n");

  std::string ok = Get(port_, "/metrics", std::string("Authorization: Bearer ") + kToken + "\r\n");
  EXPECT_THAT(ok, StartsWith("HTTP/1.1 200 OK\r\n"));
  // A successful scrape switches to the text exposition format.
  EXPECT_THAT(ReplyHead(ok), HasSubstr("\r\nContent-Type: text/plain; version=0.0.4\r\n"));
  EXPECT_THAT(ReplyBody(ok), HasSubstr("\nvigilnest_build_info{version=\"api-1.1.0\"} 1\n"));
  EXPECT_THAT(ReplyBody(ok), StartsWith("# HELP vigilnest_tenants Registered tenants.\n"));
  // The requests above are in the request metrics.
  EXPECT_THAT(ReplyBody(ok), HasSubstr("\nvigilnest_http_requests_total{group=\"ops\",class=\"4xx\"} 1\n"));

  // One budget of ten failures for everyone (the one above was the first),
  // refilled at one a second, then 429; the right token passes all along.
  // However slowly the requests go, the budget runs out long before the
  // attempts do.
  std::string last;
  // Starts at 1 because the unauthenticated request above already spent one of the ten failures.
  int failures = 1;
  // Stops at the first 429, or after 100 attempts; each attempt sends a different wrong token, so
  // all of them count as failures.
  for (int i = 0; i < 100 && !last.starts_with("HTTP/1.1 429"); ++i) {
    last = Get(port_, "/metrics", "Authorization: Bearer vno_wrong" + std::to_string(i) + "\r\n");
    // Only 401s are counted; refills between slow requests can let more than ten through, so only
    // a lower bound is checked below.
    if (last.starts_with("HTTP/1.1 401")) ++failures;
  }
  ASSERT_THAT(last, StartsWith("HTTP/1.1 429"));
  EXPECT_GE(failures, 10);
  // Retry-After of one second matches the refill rate of one failure a second.
  EXPECT_THAT(ReplyHead(last), HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_EQ(ReplyBody(last), "{\"error\":\"rate limit exceeded\"}\n");
  // An exhausted failure budget does not block the right token.
  EXPECT_THAT(Get(port_, "/metrics", std::string("Authorization: Bearer ") + kToken + "\r\n"),
              StartsWith("HTTP/1.1 200"));
  Stop();
}

TEST_F(OpsRoutes, OutdatedAgentIsRefused) {
  Start({});
  // The version gate runs before authentication: 0.3.9 is below the required 0.4.0 for addons, so
  // the answer is 426 and not 401.
  std::string reply = Get(port_, "/v1/agent/config", "User-Agent: vigilnest-addons/0.3.9 (linux; amd64)\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 426"));
  EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nX-Vigilnest-Version: 1.1.0\r\n"));
  EXPECT_EQ(ReplyBody(reply),
            "{\"client\":\"addons\",\"code\":\"client_outdated\",\"error\":\"client version too old; update the "
            "app\",\"min_version\":\"0.4.0\"}\n");
  // A current agent passes the version gate and meets the token check.
  EXPECT_THAT(Get(port_, "/v1/agent/config", "User-Agent: vigilnest-addons/0.4.0\r\n"), StartsWith("HTTP/1.1 401"));
  // The refusal is logged after the reply is written.
  EXPECT_TRUE(daemon_->WaitForLog("vigilnest: refused addons 0.3.9: below required 0.4.0\n")) << daemon_->Stderr();
  Stop();
}

// Bad headers are answered, and the daemon keeps serving.
TEST_F(OpsRoutes, BadHeadersAreAnsweredWithoutHarm) {
  Start({"--operator-token", kToken});
  // Control characters give 400; 2 << 20 = 2,097,152 bytes of token exceed the header limit (431),
  // while 200,000 bytes fit and meet the token check (401). With two Authorization headers the
  // first decides, and the scheme is matched with its case, so "bearer" fails.
  struct Case {
    const char* name;
    std::string headers;
    const char* status;
  } cases[] = {
      {"control character in a value", "Authorization: Bearer vno_\x01x\r\n", "HTTP/1.1 400"},
      {"control character in a name", "Autho\x01rization: x\r\n", "HTTP/1.1 400"},
      {"absurdly long Authorization", "Authorization: Bearer vno_" + std::string(2 << 20, 'a') + "\r\n",
       "HTTP/1.1 431"},
      {"long but within the header limit", "Authorization: Bearer vno_" + std::string(200'000, 'a') + "\r\n",
       "HTTP/1.1 401"},
      {"repeated, wrong first",
       std::string("Authorization: Bearer vno_wrong\r\nAuthorization: Bearer ") + kToken + "\r\n", "HTTP/1.1 401"},
      {"repeated, right first",
       std::string("Authorization: Bearer ") + kToken + "\r\nAuthorization: Bearer vno_wrong\r\n", "HTTP/1.1 200"},
      {"lower-case scheme", std::string("Authorization: bearer ") + kToken + "\r\n", "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Get(port_, "/metrics", c.headers), StartsWith(c.status));
  }
  // After every bad request the daemon still answers.
  EXPECT_THAT(Get(port_, "/healthz"), StartsWith("HTTP/1.1 200"));
  Stop();
}

// Reads the file line by line without the line feeds; a file that cannot be opened gives an empty
// vector.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(OpsRoutes, CoverageFileRecordsRoutedRequests) {
  std::string file = tmp_.Str() + "/coverage.jsonl";
  // The coverage file is named through the environment, not a flag.
  Start({}, {{"VIGILNEST_ENDPOINT_COVERAGE_FILE", file}});
  Get(port_, "/healthz");
  // The unknown route leaves no line in the file, so only two lines are expected.
  Get(port_, "/nowhere");
  // The two headers fill the test and scenario fields of the record; /healthz, sent without them,
  // is recorded as test "unknown".
  Get(port_, "/metrics", "X-Vigilnest-Coverage-Test: OpsRoutes\r\nX-Vigilnest-Coverage-Scenario: attempted\r\n");
  // The file is read only after the daemon stops, so no request is still being recorded.
  Stop();
  EXPECT_THAT(FileLines(file),
              ::testing::ElementsAre(
                  R"({"test":"unknown","suite":"e2e","route":"GET /healthz","scenario":"attempted","status":200})",
                  R"({"test":"OpsRoutes","suite":"e2e","route":"GET /metrics","scenario":"attempted","status":401})"));
}

// Pointing the coverage file at "/" is refused during startup, and the process exits with status 1
// instead of serving.
TEST(OpsStartup, UnusableCoverageFileEndsStartup) {
  testing::TempDir tmp;
  RunResult r = RunDaemon({"--listen", "127.0.0.1:0", "--data-dir", tmp.Str()},
                          {{"VIGILNEST_ENDPOINT_COVERAGE_FILE", "/"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: endpoint coverage: unsafe endpoint coverage path\n"));
}

TEST(OpsStartup, BadClientIPHeaderEndsStartup) {
  testing::TempDir tmp;
  // A header name with spaces is refused; the startup log names the bad header and then a general
  // configuration error.
  RunResult r = RunDaemon({"--listen", "127.0.0.1:0", "--data-dir", tmp.Str(), "--client-ip-header", "X Real IP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid client_ip_header: client IP header \"X Real IP\" is not a valid "
                               "HTTP header name\n"));
  EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid configuration\n"));
}

}  // namespace
}  // namespace vn::e2e
