// Checks on the real daemon, both engines, with a member's API key: a
// project's checks are created, read, updated and deleted; targets on
// loopback are refused without a lookup; the free plan's slot budget,
// interval floor and check count answer 429 without Retry-After; alert_if
// owns a rule; a domain expiry check lands on the one live agent reporting
// the kind; credential literals are warned about and hidden from viewers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKeyPattern[] = R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re";

class CheckDaemon : public IngestDaemon {
 protected:
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    member_ = Join("member@example.com", "member");
    viewer_ = Join("viewer@example.com", "viewer");
    ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"p"})", key_), StartsWith("HTTP/1.1 201"));
    ASSERT_THAT(Send("POST", "/v1/projects/p/sources", R"({"name":"s"})", key_), StartsWith("HTTP/1.1 201"));
  }

  // A person invited with `role`, signed up, joined, and their API key.
  std::string Join(const std::string& email, const std::string& role) {
    std::string id;
    const std::string session = IngestDaemon::Join(email, role, &id);
    std::string key = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session), kKeyPattern);
    EXPECT_FALSE(key.empty());
    return key;
  }
  std::string Checks(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& key = "") {
    return Send(method, "/v1/projects/p/checks" + path, body, key.empty() ? member_ : key);
  }
  static std::string Error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

  std::string member_, viewer_;
};

// The public address of an httpcheck: a literal, so no lookup leaves the
// machine.
constexpr char kHTTP[] = R"({"name":"w","addon":"httpcheck","with":{"url":"http://93.184.216.34/"},)"
                         R"("interval_seconds":300,"sources":["s"]})";

TEST_P(CheckDaemon, CreateUpdateDeleteWithinTheFreePlan) {
  EXPECT_EQ(ReplyBody(Checks("GET", "")), "{\"checks\":[]}\n");

  std::string loopback = Checks("POST", "", R"({"name":"l","addon":"httpcheck","with":{"url":"http://127.0.0.1/"},)"
                                            R"("interval_seconds":300,"sources":["s"]})");
  EXPECT_THAT(loopback, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(loopback),
            "{\"error\":\"request could not be processed\",\"errors\":[\"with.url: target refused\"]}\n");

  std::string browser = Checks("POST", "", R"({"name":"b","addon":"browsercheck",)"
                                           R"("with":{"url":"http://93.184.216.34/","script":"x"},)"
                                           R"("interval_seconds":300,"sources":["s"]})");
  EXPECT_THAT(browser, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(ReplyHead(browser), Not(HasSubstr("Retry-After")));
  EXPECT_EQ(ReplyBody(browser),
            Error("slot_budget: this check costs 4.00 slots and 0.00 of this plan's 3.00 are in use"));
  std::string fast = kHTTP;
  fast.replace(fast.find("300"), 3, "299");
  EXPECT_EQ(ReplyBody(Checks("POST", "", fast)),
            Error("min_check_interval_seconds: interval_seconds 299 is below this plan's floor of 300 seconds"));

  std::string created = Checks("POST", "", kHTTP);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  EXPECT_THAT(ReplyBody(created), HasSubstr(R"("timeout_seconds":10,"sources":["s"],"enabled":true,)"));
  std::string again = Checks("POST", "", kHTTP);
  EXPECT_THAT(again, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(again), Error("a check with that name already exists"));
  std::string nope = kHTTP;
  nope.replace(nope.find(R"(["s"])"), 5, R"(["nope"])");
  nope.replace(nope.find(R"("w")"), 3, R"("n")");
  std::string unknown = Checks("POST", "", nope);
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(unknown),
            "{\"error\":\"request could not be processed\",\"errors\":[\"unknown source \\\"nope\\\"\"]}\n");

  std::string renamed = kHTTP;
  renamed.replace(renamed.find(R"("w")"), 3, R"("v")");
  std::string rename = Checks("PUT", "/w", renamed);
  EXPECT_THAT(rename, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(rename), Error("a check's name is immutable; delete and recreate to rename"));
  std::string missing = Checks("PUT", "/v", renamed);
  EXPECT_THAT(missing, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(missing), Error("unknown check"));

  // alert_if creates "w is down"; dropping it detaches the rule and keeps it.
  std::string alerting = kHTTP;
  alerting.insert(alerting.size() - 1, R"(,"alert_if":{"down_from":1})");
  std::string up = Checks("PUT", "/w", alerting);
  ASSERT_THAT(up, StartsWith("HTTP/1.1 200")) << up;
  EXPECT_THAT(ReplyBody(up), HasSubstr(R"("alert_rule":"w is down")"));
  EXPECT_THAT(Send("GET", "/v1/projects/p/rules/w%20is%20down", "", member_), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(Checks("PUT", "/w", kHTTP)), HasSubstr(R"("detached_rule":"w is down")"));
  EXPECT_THAT(Send("GET", "/v1/projects/p/rules/w%20is%20down", "", member_), StartsWith("HTTP/1.1 200"));

}

// The plan's requests per second are few: the count gets a daemon of its own.
TEST_P(CheckDaemon, TheSixthCheckOfTheFreePlanIsRefused) {
  for (const char* name : {"w", "c1", "c2", "c3", "c4"}) {
    std::string body = kHTTP;
    body.replace(body.find(R"("w")"), 3, std::string("\"") + name + "\"");
    ASSERT_THAT(Checks("POST", "", body), StartsWith("HTTP/1.1 201")) << name;
  }
  std::string sixth = kHTTP;
  sixth.replace(sixth.find(R"("w")"), 3, R"("c5")");
  std::string refused = Checks("POST", "", sixth);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(ReplyHead(refused), Not(HasSubstr("Retry-After")));
  EXPECT_EQ(ReplyBody(refused), Error("max_checks: this plan allows 5 checks and 5 exist"));

  EXPECT_EQ(ReplyBody(Checks("DELETE", "/w")), "{\"deleted\":true}\n");
  EXPECT_THAT(Checks("DELETE", "/w"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(Checks("POST", "", sixth), StartsWith("HTTP/1.1 201")) << "a deleted check frees its place";
}

TEST_P(CheckDaemon, ADomainExpiryCheckLandsOnTheLiveAgentReportingIt) {
  const std::string expiry = R"({"name":"e","addon":"domainexpiry","with":{"domain":"example.com"}})";
  std::string unplaced = Checks("POST", "", expiry);
  ASSERT_THAT(unplaced, StartsWith("HTTP/1.1 201")) << unplaced;
  EXPECT_THAT(ReplyBody(unplaced), HasSubstr(R"("sources":[],"enabled":true,"placement_note":"no live agent in )"
                                             R"(this project reports domainexpiry; update an agent or enable the )"
                                             R"(addon, and the check runs once one does")"));
  ASSERT_THAT(Checks("DELETE", "/e"), StartsWith("HTTP/1.1 200"));

  ASSERT_THAT(Send("POST", "/v1/projects/p/sources", R"({"name":"t"})", key_), StartsWith("HTTP/1.1 201"));
  for (const char* source : {"s", "t"}) {
    std::string agent = CaptureInBody(Send("POST", std::string("/v1/projects/p/sources/") + source + "/agent-token",
                                           "", key_),
                                      R"re("agent_token":"(vnp_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_FALSE(agent.empty());
    const std::string body = std::string(R"({"message":"up","addons":[")") +
                             (std::string(source) == "t" ? "domainexpiry" : "tcpcheck") + R"("]})";
    std::string req = "POST /v1/agent/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer " + agent + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ASSERT_THAT(HttpExchange(port_, req), StartsWith("HTTP/1.1 202"));
  }
  std::string placed = Checks("POST", "", expiry);
  ASSERT_THAT(placed, StartsWith("HTTP/1.1 201")) << placed;
  EXPECT_THAT(ReplyBody(placed), HasSubstr(R"("interval_seconds":86400,"timeout_seconds":30,"sources":["t"],)"
                                           R"("enabled":true,"placement_note":"")"));
}

TEST_P(CheckDaemon, ABearerLiteralIsWarnedAboutOnceAndRedactedForViewers) {
  const std::string body = R"({"name":"h","addon":"httpcheck","with":{"url":"http://93.184.216.34/",)"
                           R"("headers":{"Authorization":"Bearer abcdefgh12345"}},"interval_seconds":300,)"
                           R"("sources":["s"]})";
  std::string created = Checks("POST", "", body);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  EXPECT_THAT(ReplyBody(created),
              HasSubstr(R"("secret_warnings":[{"field":"with.headers.Authorization","kind":"bearer token"}]})"));
  EXPECT_THAT(ReplyBody(Checks("GET", "/h")), HasSubstr("Bearer abcdefgh12345"));
  std::string seen = Checks("GET", "/h", "", viewer_);
  ASSERT_THAT(seen, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(seen), HasSubstr(R"("headers":{"Authorization":"[redacted]"})"));
  EXPECT_THAT(ReplyBody(Checks("GET", "", "", viewer_)), Not(HasSubstr("abcdefgh12345")));
  EXPECT_THAT(Checks("DELETE", "/h", "", viewer_), StartsWith("HTTP/1.1 403"));
}

TEST_P(CheckDaemon, ABodyPastTheRoutesLimitStoresNothing) {
  std::string big = R"({"name":"big","addon":"httpcheck","with":{"url":"http://93.184.216.34/","body":")" +
                    std::string(1'048'576, 'x') + R"("},"interval_seconds":300,"sources":["s"]})";
  std::string reply = Checks("POST", "", big);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 400")) << ReplyHead(reply);
  EXPECT_EQ(ReplyBody(Checks("GET", "")), "{\"checks\":[]}\n");
}

VN_INSTANTIATE_ENGINES(CheckDaemon);

}  // namespace
}  // namespace vn::e2e
