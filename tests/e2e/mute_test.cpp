// Rule mutes on the real daemon, on both engines: a rule muted for an hour
// shows its end in the rule's answer and in the project's list of mutes,
// and unmuting it a second time finds nothing to unmute; ends in the past
// or beyond 90 days, bodies with both or neither of until and minutes, and
// unknown rules are refused with nothing stored. An alert that opens while
// its rule is muted is held, and a later pass of the escalation loop lets
// it go once the mute has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Mutes : public IngestDaemon {
 protected:
  Mutes() { extra_args_ = {"--tick-interval", "1h"}; }
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
                StartsWith("HTTP/1.1 201"));
  }
  std::string Mute(const std::string& rule, const std::string& body) {
    return Send("PUT", "/v1/projects/web/rules/" + rule + "/mute", body, key_);
  }
};

TEST_P(Mutes, MuteShowsItsEndAndUnmutingTwiceFindsNothing) {
  const std::int64_t before = WallSeconds();
  const std::string muted = Mute("errors", R"({"minutes":60})");
  ASSERT_THAT(muted, StartsWith("HTTP/1.1 200")) << muted;
  const std::string until = CaptureInBody(muted, R"re("until":(\d+))re");
  ASSERT_FALSE(until.empty()) << muted;
  EXPECT_GE(std::stoll(until), before + 3600);
  EXPECT_LE(std::stoll(until), WallSeconds() + 3600);
  EXPECT_THAT(ReplyBody(muted), StartsWith(R"({"rule":"errors","until":)" + until + R"(,"created_by":")"));

  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/rules/errors", "", key_)),
              HasSubstr(R"("muted_until":)" + until));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/rules", "", key_)), HasSubstr(R"("muted_until":)" + until));
  const std::string list = Send("GET", "/v1/projects/web/mutes", "", key_);
  ASSERT_THAT(list, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(list), StartsWith(R"({"mutes":[{"rule":"errors","until":)" + until + ","));

  const std::string first = Send("DELETE", "/v1/projects/web/rules/errors/mute", "", key_);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(first), "{\"unmuted\":true}\n");
  const std::string second = Send("DELETE", "/v1/projects/web/rules/errors/mute", "", key_);
  EXPECT_THAT(second, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(second), "{\"error\":\"rule is not muted\"}\n");
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/mutes", "", key_)), "{\"mutes\":[]}\n");
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/rules/errors", "", key_)),
              ::testing::Not(HasSubstr("muted_until")));
}

TEST_P(Mutes, RefusalsStoreNothing) {
  const std::int64_t now = WallSeconds();
  struct Case {
    std::string name, rule, body, status, error;
  };
  const Case cases[] = {
      {"an end in the past", "errors", R"({"until":)" + std::to_string(now - 60) + "}", "400", R"("rule":"range")"},
      {"an end beyond 90 days", "errors", R"({"until":)" + std::to_string(now + 91 * 86400) + "}", "400",
       R"("rule":"range")"},
      {"both", "errors", R"({"until":)" + std::to_string(now + 600) + R"(,"minutes":5})", "400",
       R"("rule":"one_of")"},
      {"neither", "errors", "{}", "400", R"("rule":"one_of")"},
      {"minutes past 90 days", "errors", R"({"minutes":129601})", "400", R"("field":"minutes")"},
      {"an unknown rule", "nope", R"({"minutes":60})", "404", R"({"error":"unknown rule"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Mute(c.rule, c.body);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status)) << reply;
    EXPECT_THAT(ReplyBody(reply), HasSubstr(c.error));
  }
  EXPECT_THAT(ReplyBody(Mute("errors", "{}")),
              HasSubstr(R"({"field":"until","rule":"one_of","message":"give exactly one of until or minutes"})"));
  EXPECT_THAT(ReplyBody(Mute("errors", R"({"until":1})")),
              HasSubstr(R"("message":"store: mute must end in the future and within 90 days")"));
  EXPECT_THAT(Send("PUT", "/v1/projects/nope/rules/errors/mute", R"({"minutes":60})", key_),
              StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/mutes", "", key_)), "{\"mutes\":[]}\n");
  Stop();
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM rule_mutes"), 0);
}

TEST_P(Mutes, AnAlertOpenedWhileMutedIsHeldUntilAPassAfterTheMute) {
  ASSERT_THAT(Mute("errors", R"({"minutes":1})"), StartsWith("HTTP/1.1 200"));
  const std::int64_t opened = WallSeconds();
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  Stop();
  ASSERT_EQ(StoreCount("SELECT COUNT(*) FROM muted_alerts"), 1);

  // An hour later the mute has ended: a pass of the loop lets the alert go
  // and announces it again, which restarts its re-notify clock.
  extra_args_ = {"--tick-interval", "200ms", "--clock-offset", "1h"};
  Start();
  std::string last;
  EXPECT_TRUE(vn::testing::Eventually([&] {
    last = Send("GET", "/v1/pull?cursor=0", "", key_);
    const std::string at = CaptureInBody(last, R"re("last_notified_at":(\d+))re");
    return !at.empty() && std::stoll(at) >= opened + 3000;
  })) << last;
  Stop();
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM muted_alerts"), 0);
}

VN_INSTANTIATE_ENGINES(Mutes);

}  // namespace
}  // namespace vn::e2e
