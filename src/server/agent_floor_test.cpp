/*
 * Tests the agent release floor: the warning text agentTooOld gives for each check kind and
 * release, and the once-a-day throttle of agentFloorDue together with its shedding of day-old
 * entries once the log reaches kAgentFloorLogPrune keys.
 */
#include "server/agent_floor_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace vn::server::internal {
namespace {

TEST(AgentTooOldTest, OnlySyntheticChecksBelowTheFloorWarn) {
  struct Case {
    const char* kind;
    const char* release;
    const char* want;  // "" for no warning
  };
  // A two-part release such as "0.3" is read as 0.3.0 and still warns, while "0.3.x" or a
  // four-part release does not parse and so gives no warning; any kind other than synthetic never
  // warns.
  const Case cases[] = {
      {"synthetic", "0.3.2",
       "source \"edge\" runs addons agent 0.3.2; the synthetic addon needs addons agent 0.4.0 or later, and an "
       "older agent reports it as an unknown addon. Upgrade the agent on that host."},
      {"synthetic", "",
       "source \"edge\" runs an addons agent too old to report its version; the synthetic addon needs addons agent "
       "0.4.0 or later, and an older agent reports it as an unknown addon. Upgrade the agent on that host."},
      {"synthetic", "0.3", "source \"edge\" runs addons agent 0.3.0; the synthetic addon needs addons agent 0.4.0 "
                           "or later, and an older agent reports it as an unknown addon. Upgrade the agent on that "
                           "host."},
      {"synthetic", "0.4", ""},
      {"synthetic", "0.4.0", ""},
      {"synthetic", "1.0.0", ""},
      {"synthetic", "0.3.x", ""},  // does not read as a release
      {"synthetic", "0.3.2.1", ""},
      {"synthetic", "1234567890.0.0", ""},
      {"httpcheck", "", ""},
      {"httpcheck", "0.1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.release);
    EXPECT_EQ(agentTooOld(c.kind, "edge", c.release), c.want);
  }
  // The name is quoted with escapes.
  EXPECT_EQ(agentTooOld("synthetic", "a\"b", "0.1").rfind("source \"a\\\"b\" runs ", 0), 0u);
}

TEST(AgentFloorDueTest, OnceADayPerKeyAndOldEntriesShedPastTheMark) {
  using std::chrono::hours;
  std::map<std::string, base::TimePoint> log;
  // Any fixed instant serves, since agentFloorDue only compares differences between times.
  const base::TimePoint t0{std::chrono::seconds(1'767'225'600)};
  EXPECT_TRUE(agentFloorDue(log, "a", t0));
  EXPECT_FALSE(agentFloorDue(log, "a", t0 + hours(23)));
  EXPECT_TRUE(agentFloorDue(log, "b", t0 + hours(23)));
  // Exactly 24 hours later is due again, because the throttle refuses only while the gap is
  // strictly under a day.
  EXPECT_TRUE(agentFloorDue(log, "a", t0 + hours(24)));
  EXPECT_FALSE(agentFloorDue(log, "a", t0 + hours(25)));

  // Below the mark nothing is shed; at it, only entries a day old go.
  log.clear();
  // The "old" keys stop one short of the mark, so "recent" brings the log to exactly
  // kAgentFloorLogPrune without any shedding.
  for (std::size_t i = 0; i + 1 < kAgentFloorLogPrune; ++i) {
    ASSERT_TRUE(agentFloorDue(log, "old" + std::to_string(i), t0));
  }
  ASSERT_TRUE(agentFloorDue(log, "recent", t0 + hours(1)));
  ASSERT_EQ(log.size(), kAgentFloorLogPrune);
  // At t0+24h the log is at the mark, so every "old" key (exactly 24 hours old) is shed, while
  // "recent" (23 hours old) stays and "new" is added.
  EXPECT_TRUE(agentFloorDue(log, "new", t0 + hours(24)));
  EXPECT_EQ(log.size(), 2u);  // "recent" and "new"
  EXPECT_FALSE(agentFloorDue(log, "recent", t0 + hours(24)));
}

}  // namespace
}  // namespace vn::server::internal
