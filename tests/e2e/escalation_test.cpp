// The escalation tick on the real daemon, on both engines: alerts are
// opened at the wall's time, then the daemon comes back hours ahead
// (--clock-offset) with a fast escalation loop (--tick-interval), and the
// pull feed shows how far each alert escalated. Re-notification stops at
// its cap while an uncapped rule's alert keeps climbing; a ladder pages
// whoever is on call on its schedule; a project-wide
// maintenance window holds a ladder that the same set-up in another project
// walks up.
//
// "The tick ran" is observed, never waited for: a witness alert that the
// same passes escalate shows that they went over the alert under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "testing/engines.h"

namespace vn::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One alert as the pull feed shows it.
using Pulled = PulledAlert;

class Escalation : public IngestDaemon {
 protected:
  // No escalation tick runs while the test sets up.
  Escalation() { extra_args_ = {"--tick-interval", "1h"}; }

  // The daemon again, `offset` ahead of the wall, its escalation loop
  // running every 200 ms.
  void RestartAhead(const std::string& offset) {
    Stop();
    extra_args_ = {"--tick-interval", "200ms", "--clock-offset", offset};
    Start();
  }

  void Rule(const std::string& project, const std::string& json) {
    std::string reply = Send("POST", "/v1/projects/" + project + "/rules", json, key_);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  }
  void Event(const std::string& token) {
    std::string reply = HttpExchange(port_, IngestRequest(R"({"message":"db down","level":500})", token));
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 202")) << reply;
  }

  // The one alert of the project's rule.
  Pulled AlertOf(const std::string& project, const std::string& rule) {
    for (const Pulled& p : Alerts()) {
      if (p.project == project && p.rule == rule) return p;
    }
    ADD_FAILURE() << "no alert of " << project << "/" << rule;
    return {};
  }
  // Waits, on the pull feed's long poll, until the escalation level of the
  // project's rule's alert is at least `level`; false after a generous
  // deadline.
  bool WaitForLevel(const std::string& project, const std::string& rule, std::int64_t level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::int64_t cursor = 0;
      for (const Pulled& p : Alerts(&cursor)) {
        if (p.project == project && p.rule == rule && p.escalation_level >= level) return true;
      }
      Send("GET", "/v1/pull?wait=5&cursor=" + std::to_string(cursor), "", key_);
    }
    return false;
  }

  // The signed-up owner's account ID.
  std::string OwnerID() {
    std::string me = Send("GET", "/v1/me", "", session_);
    EXPECT_THAT(me, StartsWith("HTTP/1.1 200")) << me;
    return CaptureInBody(me, R"re("id":"([^"]+)")re");
  }
};

TEST_P(Escalation, ALadderPagesWhoIsOnCallAfterOneTick) {
  const std::string owner = OwnerID();
  ASSERT_FALSE(owner.empty());
  // The owner on call around the clock, in daily shifts that began a day ago.
  const std::int64_t day_ago = base::UnixSeconds(std::chrono::system_clock::now()) - 86400;
  const std::string sched = Send("POST", "/v1/projects/web/oncall/schedules",
                                 R"({"name":"sched","layers":[{"participants":[")" + owner +
                                     R"("],"rotation_start":)" + std::to_string(day_ago) + R"(,"shift_minutes":1440}]})",
                                 key_);
  ASSERT_THAT(sched, StartsWith("HTTP/1.1 201")) << sched;
  Rule("web", R"({"name":"ladder","match":{"min_level":1},"escalations":[{"after_minutes":1,"schedules":["sched"]}]})");
  Event(token_);

  RestartAhead("1h");
  ASSERT_TRUE(WaitForLevel("web", "ladder", 1)) << daemon_->Stderr();
  const Pulled paged = AlertOf("web", "ladder");
  EXPECT_EQ(paged.state, "firing");
  EXPECT_EQ(paged.escalation_level, 1);
  EXPECT_THAT(paged.page_accounts, ElementsAre(owner));
}

TEST_P(Escalation, ReNotificationStopsAtItsCap) {
  // Rules run in name order: by the time the witness climbs, the capped
  // rule's step of the same pass has run.
  Rule("web", R"({"name":"a-capped","match":{"min_level":1},"renotify_minutes":1,"max_renotify":2})");
  Rule("web", R"({"name":"b-witness","match":{"min_level":1},"renotify_minutes":1})");
  Event(token_);

  // Each run an hour further on is a minute or more past the last
  // notification, so each climbs one level at its first pass.
  RestartAhead("1h");
  ASSERT_TRUE(WaitForLevel("web", "a-capped", 1)) << daemon_->Stderr();
  RestartAhead("2h");
  ASSERT_TRUE(WaitForLevel("web", "a-capped", 2)) << daemon_->Stderr();
  const std::int64_t witnessed = AlertOf("web", "b-witness").escalation_level;
  ASSERT_GE(witnessed, 2);
  RestartAhead("3h");
  ASSERT_TRUE(WaitForLevel("web", "b-witness", witnessed + 1)) << daemon_->Stderr();
  const Pulled capped = AlertOf("web", "a-capped");
  EXPECT_EQ(capped.state, "firing");
  EXPECT_EQ(capped.escalation_level, 2);
}

TEST_P(Escalation, AProjectWideMaintenanceWindowHoldsTheLadder) {
  const std::string owner = OwnerID();
  ASSERT_FALSE(owner.empty());
  ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"zone"})", key_), StartsWith("HTTP/1.1 201"));
  const std::string zone_token = CaptureInBody(Send("POST", "/v1/projects/zone/sources", R"({"name":"api"})", key_),
                                               R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
  ASSERT_FALSE(zone_token.empty());
  const std::string ladder = R"({"name":"ladder","match":{"min_level":1},"escalations":[)"
                             R"({"after_minutes":1,"accounts":[")" + owner + R"("]}]})";
  Rule("web", ladder);
  Rule("zone", ladder);
  // Running from this minute for a day, over the whole project (UTC wall
  // times: the first 16 characters of RFC 3339).
  const std::int64_t now = base::UnixSeconds(std::chrono::system_clock::now());
  const std::string window =
      Send("POST", "/v1/projects/web/maintenance-windows",
           R"({"name":"upgrade","timezone":"UTC","starts_at":")" + base::RFC3339(now).substr(0, 16) +
               R"(","ends_at":")" + base::RFC3339(now + 86400).substr(0, 16) + R"(","scope":{"project":true}})",
           key_);
  ASSERT_THAT(window, StartsWith("HTTP/1.1 201")) << window;
  Event(token_);
  Event(zone_token);

  // Projects run in name order: once "zone" is paged, the same pass went
  // over "web".
  RestartAhead("1h");
  ASSERT_TRUE(WaitForLevel("zone", "ladder", 1)) << daemon_->Stderr();
  EXPECT_THAT(AlertOf("zone", "ladder").page_accounts, ElementsAre(owner));
  const Pulled held = AlertOf("web", "ladder");
  EXPECT_EQ(held.state, "firing");
  EXPECT_EQ(held.escalation_level, 0);
  EXPECT_THAT(held.page_accounts, IsEmpty());
}

VN_INSTANTIATE_ENGINES(Escalation);

}  // namespace
}  // namespace vn::e2e
