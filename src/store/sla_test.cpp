/*
 * Checks the SLA arithmetic on hand-built inputs, then the two store reads on a database through
 * the StatusStoreTest fixture. Each table-driven test runs one case per row under SCOPED_TRACE, so
 * a failure names its case. The pure tests need no database. The parameterized ones insert rows
 * and compare the store's figures.
 */
#include "store/sla.h"

#include <gtest/gtest.h>

#include "store/status_test_fixture.h"

namespace vn::store {
namespace sla_test {

// Builds a status phase; every call below passes an end time.
StatusPhase Ph(const std::string& state, std::int64_t start, std::optional<std::int64_t> end, bool hidden = false) {
  StatusPhase p;
  p.State = state;
  p.StartedAt = start;
  p.EndedAt = end;
  p.Hidden = hidden;
  return p;
}

TEST(SlaTest, MeanTimesRoundHalvesAwayFromZero) {
  const struct {
    std::int64_t seconds;
    std::int64_t count;
    std::optional<std::int64_t> mean;
  } cases[] = {{5, 2, 3}, {7, 2, 4}, {0, 1, 0}, {4, 3, 1}, {0, 0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "/" + std::to_string(c.count));
    ResponseTimes t{.Alerts = c.count, .Acknowledged = c.count, .Resolved = c.count, .AckSeconds = c.seconds,
                    .FixSeconds = c.seconds};
    EXPECT_EQ(t.MTTA(), c.mean);
    EXPECT_EQ(t.MTTR(), c.mean);
  }
  ResponseTimes sum{.Alerts = 1, .Acknowledged = 1, .Resolved = 0, .AckSeconds = 2, .FixSeconds = 0};
  // After Add there are three alerts, ack 5 s over 2 rounds to 3, and the one resolution of 9 s is
  // the whole MTTR.
  sum.Add({.Alerts = 2, .Acknowledged = 1, .Resolved = 1, .AckSeconds = 3, .FixSeconds = 9});
  EXPECT_EQ(sum.Alerts, 3);
  EXPECT_EQ(sum.MTTA(), std::optional<std::int64_t>(3));
  EXPECT_EQ(sum.MTTR(), std::optional<std::int64_t>(9));
}

TEST(SlaTest, ComponentOutages) {
  const struct {
    const char* name;
    std::vector<StatusPhase> phases;
    std::vector<Span> spans;
    std::int64_t outages;
    std::int64_t down;
    std::int64_t longest;
  } cases[] = {
      {"major then partial, touching", {Ph("major", 100, 200), Ph("partial", 200, 300)}, {}, 1, 130, 130},
      {"with a gap", {Ph("major", 100, 200), Ph("partial", 250, 350)}, {}, 2, 130, 100},
      {"split by maintenance", {Ph("major", 100, 300)}, {{150, 160}}, 2, 190, 140},
      {"hidden major", {Ph("major", 100, 300, true)}, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traces: a touching major 100 s and partial 100 s make one outage of 130 s; a 50 s gap makes
    // two, the longest 100; maintenance from 150 to 160 cuts 200 s of major into 50 s and 140 s.
    auto [u, maint] = ComponentUptime(c.phases, 0, 0, 1000, c.spans);
    EXPECT_EQ(u.Outages, c.outages);
    EXPECT_EQ(u.DowntimeSeconds, c.down);
    EXPECT_EQ(u.LongestDowntimeSeconds, c.longest);
    ASSERT_TRUE(u.UptimePercent);
  }
  // Nothing observed: created after the period, or all in maintenance.
  auto [late, late_maint] = ComponentUptime({}, 2000, 0, 1000, {});
  EXPECT_FALSE(late.UptimePercent);
  EXPECT_EQ(late_maint, 0);
  // Maintenance covers all of [100, 1000) left after creation, so 900 s are reported and there is
  // no percentage.
  auto [covered, covered_maint] = ComponentUptime({}, 100, 0, 1000, {{0, 2000}});
  EXPECT_FALSE(covered.UptimePercent);
  EXPECT_EQ(covered_maint, 900);
  // Half the period is in maintenance: 100 s down over 500 s observed.
  auto [half, half_maint] = ComponentUptime({Ph("major", 0, 100)}, 0, 0, 1000, {{500, 1000}});
  EXPECT_DOUBLE_EQ(*half.UptimePercent, 80.0);
  EXPECT_EQ(half_maint, 500);
}

TEST(SlaTest, CheckOutages) {
  // Builds an hour with no degraded or maintenance runs; the runs neither down nor errored are up.
  auto H = [](std::int64_t start, std::int64_t runs, std::int64_t down, std::int64_t errors = 0) {
    return CheckHour{"c", start, runs, runs - down - errors, 0, down, errors, 0};
  };
  const struct {
    const char* name;
    std::vector<CheckHour> hours;
    std::int64_t outages;
    std::int64_t down;
  } cases[] = {
      {"4 runs, 1 down", {H(36000, 4, 1)}, 1, 900},
      {"10:00 and 11:00", {H(36000, 4, 1), H(39600, 4, 1)}, 1, 1800},
      {"10:00 and 12:00", {H(36000, 4, 1), H(43200, 4, 1)}, 2, 1800},
      {"an all-error hour between", {H(36000, 4, 1), H(39600, 4, 0, 4), H(43200, 4, 1)}, 2, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each down hour here is 1 of 4 runs, or 900 s. Hours at 10:00 and 11:00 touch and make one
    // outage; 12:00, or an all-error hour between, makes two.
    auto [u, judged] = CheckUptime(c.hours, 0, 86400);
    EXPECT_EQ(u.Outages, c.outages);
    EXPECT_EQ(u.DowntimeSeconds, c.down);
    EXPECT_GT(judged, 0);
  }
  // No hours means no judged runs, so there is no percentage and no outage.
  auto [none, judged] = CheckUptime({}, 0, 86400);
  EXPECT_FALSE(none.UptimePercent);
  EXPECT_EQ(none.Outages, 0);
  EXPECT_EQ(judged, 0);
}

TEST(SlaTest, ACheckIsDownNoLongerThanItWasWatched) {
  auto H = [](std::int64_t start, std::int64_t runs, std::int64_t down) {
    return CheckHour{"c", start, runs, runs - down, 0, down, 0, 0};
  };
  // Created at 10:43, read at 11:07: its first hour was watched for 17
  // minutes, the hour it is read in for 7.
  constexpr std::int64_t ten = 36000;
  constexpr std::int64_t created = ten + 43 * 60;
  // Created 17 minutes before 11:00 and read 7 minutes after it, so at most 1440 s can be watched.
  constexpr std::int64_t now = ten + 3600 + 7 * 60;
  const struct {
    const char* name;
    std::vector<CheckHour> hours;
    std::int64_t down;
    std::int64_t longest;
  } cases[] = {
      {"all down in its first hour", {H(ten, 2, 2)}, 17 * 60, 17 * 60},
      {"half down in its first hour", {H(ten, 2, 1)}, 17 * 60, 17 * 60},
      {"a quarter down in its first hour", {H(ten, 4, 1)}, 900, 900},
      {"down in both hours", {H(ten, 1, 1), H(ten + 3600, 2, 1)}, 24 * 60, 24 * 60},
      {"only the hour it is read in", {H(ten + 3600, 1, 1)}, 7 * 60, 7 * 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traces: 3600 s or 1800 s of down share is capped at 1020 s; 900 s stays under; both hours
    // give 1020 s plus 1800 s capped at 420 s, one outage of 1440 s.
    auto [u, judged] = CheckUptime(c.hours, created, now);
    EXPECT_EQ(u.DowntimeSeconds, c.down);
    EXPECT_EQ(u.LongestDowntimeSeconds, c.longest);
    EXPECT_EQ(u.Outages, 1);
    EXPECT_LE(u.DowntimeSeconds, now - created);
  }
  // Rows of an hour that ended before the check was made (a check of the
  // same name deleted before) add no downtime.
  auto [before, judged] = CheckUptime({H(ten - 3600, 1, 1)}, created, now);
  EXPECT_EQ(before.DowntimeSeconds, 0);
  EXPECT_EQ(before.Outages, 0);
  EXPECT_EQ(judged, 1);
}

class SlaStoreTest : public StatusStoreTest {};

// The history copy of 'in' shares a live id and is left out; 'old' exists only in history and adds
// one resolution of 10 s. 'api' has no alerts but still gets a zeroed entry.
TEST_P(SlaStoreTest, ResponseTimesCountAlertsByOpening) {
  constexpr std::int64_t from = 1000;
  constexpr std::int64_t to = 2000;
  Alert("in", "resolved", 1100, 1105, 2500);
  Alert("same", "acked", 1200, 1200);
  Alert("firing", "firing", 1300);
  Alert("before", "acked", 900, 1500);
  Exec("INSERT INTO alert_history (id, project, rule, first_seen, acked_at, resolved_at) VALUES "
       "('old', 'web', 'errors', 1400, NULL, 1410), ('in', 'web', 'errors', 1100, 1105, 2500)");
  std::map<std::string, ResponseTimes> got = s_->AlertResponseTimes({"web", "api"}, from, to);
  ASSERT_EQ(got.size(), 2U);
  const ResponseTimes& web = got["web"];
  EXPECT_EQ(web.Alerts, 4);
  EXPECT_EQ(web.Acknowledged, 2);
  EXPECT_EQ(web.AckSeconds, 5);
  EXPECT_EQ(web.Resolved, 2);
  EXPECT_EQ(web.FixSeconds, 1400 + 10);
  EXPECT_EQ(got["api"].Alerts, 0);
  EXPECT_TRUE(s_->AlertResponseTimes({}, from, to).empty());
}

TEST_P(SlaStoreTest, CheckHoursSumSources) {
  for (const char* source : {"a", "b"}) {
    // Each source writes an hourly row and a 300-second row for the same hour; only the hourly
    // ones are summed, 4 + 4 runs and 1 + 1 down.
    Exec("INSERT INTO check_buckets (project, check_name, source, grain, bucket_start, runs, up, degraded, down, "
         "errors, latency_sum, latency_count, latency_max, maintenance) VALUES "
         "('web', 'home', ?, 3600, 3600, 4, 2, 1, 1, 0, 0, 0, 0, 0), "
         "('web', 'home', ?, 300, 3600, 4, 2, 1, 1, 0, 0, 0, 0, 0)",
         {source, source});
  }
  std::vector<CheckHour> hours = s_->CheckHours("web", 0, 7200);
  ASSERT_EQ(hours.size(), 1U);
  EXPECT_EQ(hours[0].Runs, 8);
  EXPECT_EQ(hours[0].Down, 2);
}

VN_INSTANTIATE_ENGINES(SlaStoreTest);

}  // namespace sla_test
}  // namespace vn::store
