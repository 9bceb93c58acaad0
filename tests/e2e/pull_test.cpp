// The pull feed on the real daemon: alerts opened by ingested events are
// pulled with their last hour of activity, a long poll parked on the feed
// returns with the alert once another client acknowledges it, and the
// feed's parameters are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace pull_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOperatorToken = "vno_0123456789abcdef0123456789abcdef";

class PullFeed : public IngestDaemon {
 protected:
  PullFeed() { extra_args_ = {"--operator-token", kOperatorToken}; }

  void AddRule(const std::string& body) {
    std::string reply = Send("POST", "/v1/projects/web/rules", body, key_);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  }
  // The long polls parked right now, from the daemon's metrics.
  std::string ParkedPolls() {
    std::string metrics = ReplyBody(HttpExchange(
        port_, std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kOperatorToken + "\r\n\r\n"));
    std::smatch m;
    static const std::regex kGauge("\nvigilnest_longpoll_parked ([0-9.e+]+)");
    return std::regex_search(metrics, m, kGauge) ? m[1].str() : "";
  }
};

TEST_P(PullFeed, AnAlertComesWithItsLastHourInTwelveBuckets) {
  AddRule(R"({"name":"boom","match":{"template_contains":"boom"}})");
  for (int i = 0; i < 2; ++i) {
    std::string reply = Ingest(R"({"message":"boom in the engine room"})");
    ASSERT_THAT(ReplyBody(reply), StartsWith(R"({"alerted":true,)")) << reply;
  }
  std::string pulled = Send("GET", "/v1/pull", "", key_);
  ASSERT_THAT(pulled, StartsWith("HTTP/1.1 200"));
  const std::string body = ReplyBody(pulled);
  EXPECT_THAT(body, HasSubstr(R"("count":2)"));
  EXPECT_THAT(body, HasSubstr(R"("reported_by":[{"source":"api")"));
  std::string slots = CaptureInBody(pulled, R"re("recent_counts":\[([0-9,]*)\])re");
  std::vector<int> counts;
  for (std::size_t at = 0; at < slots.size();) {
    std::size_t comma = slots.find(',', at);
    if (comma == std::string::npos) comma = slots.size();
    counts.push_back(std::stoi(slots.substr(at, comma - at)));
    at = comma + 1;
  }
  ASSERT_EQ(counts.size(), 12u) << body;
  // Both events fell into the newest bucket, or into the two newest when a
  // five-minute boundary passed between them.
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 2) << body;
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end() - 2, 0), 0) << body;
  EXPECT_GE(counts.back(), 1) << body;
}

TEST_P(PullFeed, AParkedPullReturnsWithTheAcknowledgedAlert) {
  AddRule(R"({"name":"boom","match":{"template_contains":"boom"}})");
  ASSERT_THAT(ReplyBody(Ingest(R"({"message":"boom in the engine room"})")), StartsWith(R"({"alerted":true,)"));

  std::string first = Send("GET", "/v1/pull", "", key_);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 200"));
  std::string id = CaptureInBody(first, R"re("id":"([^"]+)")re");
  std::string cursor = CaptureInBody(first, R"re("cursor":([0-9]+))re");
  ASSERT_FALSE(id.empty()) << first;
  EXPECT_THAT(ReplyBody(first), HasSubstr(R"("state":"firing")"));

  std::future<std::string> parked = std::async(std::launch::async, [&] {
    return Send("GET", "/v1/pull?cursor=" + cursor + "&wait=30", "", key_);
  });
  ASSERT_TRUE(vn::testing::Eventually([&] { return ParkedPolls() == "1"; })) << daemon_->Stderr();
  ASSERT_THAT(Send("POST", "/v1/alerts/" + id + "/ack", "", key_), StartsWith("HTTP/1.1 200"));
  // The answer carries the acknowledgement: a poll that ran out its 30
  // seconds would answer an empty list instead.
  std::string woken = parked.get();
  EXPECT_THAT(woken, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(woken), HasSubstr("\"id\":\"" + id + "\""));
  EXPECT_THAT(ReplyBody(woken), HasSubstr(R"("state":"acked")"));
  EXPECT_EQ(CaptureInBody(woken, R"re("cursor":([0-9]+))re"), std::to_string(std::stoll(cursor) + 1));
}

TEST_P(PullFeed, AWaitPastAMinuteIsRefused) {
  std::string refused = Send("GET", "/v1/pull?wait=61", "", key_);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(refused),
            R"({"error":"validation failed","fields":[{"field":"wait","rule":"lte","message":"wait must be \u003c= 60"}]})"
            "\n");
  std::string empty = Send("GET", "/v1/pull?wait=0", "", key_);
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(empty), StartsWith(R"({"alerts":[],"config_versions":{"web":)"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PullFeed, ::testing::Values(vn::testing::Engine::kSqlite), vn::testing::EngineName);

}  // namespace pull_test
}  // namespace vn::e2e
