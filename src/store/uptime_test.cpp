/*
 * Checks DailyUptime, serviceSpans and worstSegments against hand-computed figures, on fixed UTC
 * instants and on a zone with clock changes. Each table case runs under its name, and the expected
 * downtimes follow the weights in the header: for example, a 10-hour partial phase gives 36000 ×
 * 0.3 = 10800 seconds.
 */
#include "store/uptime.h"

#include <gtest/gtest.h>

#include "config/zones.h"

namespace vn::store {
namespace uptime_test {

// Builds a phase; an absent end leaves it open, so it covers whatever range is asked for.
StatusPhase Ph(const std::string& state, std::int64_t start, std::optional<std::int64_t> end,
               bool hidden = false) {
  StatusPhase p;
  p.State = state;
  p.StartedAt = start;
  p.EndedAt = end;
  p.Hidden = hidden;
  return p;
}

constexpr std::int64_t kJune10 = 1686355200;  // 2023-06-10T00:00Z
constexpr std::int64_t kDay = 86400;

TEST(DailyUptimeTest, Days) {
  const config::Zone utc = config::Zone::Utc();
  const std::int64_t now = kJune10 + kDay;  // the next midnight: June 10 is whole
  const struct {
    const char* name;
    std::vector<StatusPhase> phases;
    std::vector<Span> spans;
    std::optional<double> uptime;
    std::int64_t down;
    std::int64_t maintenance;
    const char* worst;
  } cases[] = {
      {"degraded all day", {Ph("degraded", 0, std::nullopt)}, {}, 1.0, 0, 0, "degraded"},
      {"partial 10 hours", {Ph("partial", kJune10, kJune10 + 36000)}, {}, 1 - 10800.0 / kDay, 10800, 0, "partial"},
      {"major over partial counts once",
       {Ph("partial", kJune10, kJune10 + 200), Ph("major", kJune10 + 100, kJune10 + 300)}, {},
       1 - (30.0 + 200.0) / kDay, 230, 0, "major"},
      {"partial 5 s shows 2", {Ph("partial", kJune10, kJune10 + 5)}, {}, 1 - 1.5 / kDay, 2, 0, "partial"},
      {"partial 1 s shows 0", {Ph("partial", kJune10, kJune10 + 1)}, {}, 1 - 0.3 / kDay, 0, 0, "partial"},
      {"hidden major", {Ph("major", 0, std::nullopt, true)}, {}, 1.0, 0, 0, "operational"},
      {"maintenance phase all day", {Ph("maintenance", 0, std::nullopt)}, {}, std::nullopt, 0, kDay, "maintenance"},
      {"maintenance span all day", {Ph("major", 0, std::nullopt)}, {{kJune10 - 5, kJune10 + kDay + 5}},
       std::nullopt, 0, kDay, "operational"},
  };
  // Day 0 is the whole of June 10. Partial over 200 s under a major over 300 s counts [0,100)
  // partial at 0.3 plus [100,300) major, 30 + 200 = 230. DowntimeSeconds is rounded (1.5 to 2, 0.3
  // to 0), while Uptime keeps the exact weighted seconds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UptimeSummary two = DailyUptime(c.phases, 0, 2, now, utc, c.spans);
    ASSERT_EQ(two.Days.size(), 2U);
    const DayUptime& d = two.Days[0];
    EXPECT_EQ(d.Date, "2023-06-10");
    ASSERT_EQ(d.Uptime.has_value(), c.uptime.has_value());
    if (c.uptime) {
      EXPECT_DOUBLE_EQ(*d.Uptime, *c.uptime);
      // A tiny downtime such as 0.3 s must still show as below 1, not as full uptime.
      if (*c.uptime < 1) {
        EXPECT_LT(*d.Uptime, 1.0);
      }
    }
    EXPECT_EQ(d.DowntimeSeconds, c.down);
    EXPECT_EQ(d.MaintenanceSeconds, c.maintenance);
    EXPECT_EQ(d.Worst, c.worst);
  }
}

TEST(DailyUptimeTest, DaylightSavingDays) {
  const std::optional<config::Zone> berlin = config::loadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  const struct {
    const char* date;
    std::int64_t now;  // 30 s into the next local day
    // The length of the first local day: 23 hours on the spring change, 25 on the autumn one.
    std::int64_t seconds;
  } cases[] = {{"2023-03-26", 1679868030, 82800}, {"2023-10-29", 1698620430, 90000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    UptimeSummary s = DailyUptime({Ph("major", 0, std::nullopt)}, 0, 2, c.now, *berlin, {});
    ASSERT_EQ(s.Days.size(), 2U);
    EXPECT_EQ(s.Days[0].Date, c.date);
    EXPECT_EQ(s.Days[0].DowntimeSeconds, c.seconds);
    // The open major phase reaches into the next day only as far as now, which is 30 s.
    EXPECT_EQ(s.Days[1].DowntimeSeconds, 30);
  }
}

TEST(DailyUptimeTest, RangeEdges) {
  const config::Zone utc = config::Zone::Utc();
  UptimeSummary none = DailyUptime({}, 0, 0, kJune10, utc, {});
  EXPECT_TRUE(none.Days.empty());
  EXPECT_FALSE(none.Uptime.has_value());

  // Created today at noon: earlier days observe nothing.
  const std::int64_t now = kJune10 + 18 * 3600;
  // Observed time starts at created_at, so today counts from 12:00 to 18:00, 6 hours, of which 1
  // hour is down; earlier days observe nothing.
  UptimeSummary young = DailyUptime({Ph("major", kJune10 + 12 * 3600, kJune10 + 13 * 3600)}, kJune10 + 12 * 3600, 3,
                                    now, utc, {});
  ASSERT_EQ(young.Days.size(), 3U);
  EXPECT_FALSE(young.Days[0].Uptime.has_value());
  EXPECT_EQ(young.Days[0].Worst, "operational");
  EXPECT_EQ(young.Days[0].MaintenanceSeconds, 0);
  EXPECT_EQ(young.Days[2].DowntimeSeconds, 3600);
  EXPECT_DOUBLE_EQ(*young.Days[2].Uptime, 1 - 3600.0 / (6 * 3600));

  // An open major phase from yesterday 18:00 counts today from midnight.
  UptimeSummary open = DailyUptime({Ph("major", kJune10 - 6 * 3600, std::nullopt)}, 0, 1, now, utc, {});
  // Only the part inside today, from 00:00 to 18:00, is counted.
  EXPECT_EQ(open.Days[0].DowntimeSeconds, 18 * 3600);

  // Days weigh by observed time: 0.5 over a whole day, 1 over a quarter.
  UptimeSummary weighed = DailyUptime({Ph("major", kJune10 - kDay, kJune10 - kDay / 2)}, 0, 2, kJune10 + kDay / 4,
                                      utc, {});
  ASSERT_TRUE(weighed.Uptime);
  // Downtime of 43200 over observed 86400 + 21600 = 108000 seconds gives 0.6; averaging the two
  // days' uptimes, 0.5 and 1, would give 0.75.
  EXPECT_DOUBLE_EQ(*weighed.Uptime, 1 - 43200.0 / 108000.0);
}

TEST(UptimeSpansTest, ServiceSpansAndSegments) {
  // Maintenance spans are cut out of [0, 100); spans that reach past the edges are clipped, which
  // leaves only [10, 90).
  EXPECT_EQ(serviceSpans(0, 100, {{10, 20}, {30, 40}}), (std::vector<Span>{{0, 10}, {20, 30}, {40, 100}}));
  EXPECT_EQ(serviceSpans(0, 100, {{-5, 10}, {90, 200}}), (std::vector<Span>{{10, 90}}));
  EXPECT_TRUE(worstSegments({Ph("major", 0, 10)}, 5, 5).empty());
  // Over [5, 30): partial alone until 10, major over partial until 20, then major alone until 30.
  // The phase end at 20 still starts a new segment, although the state stays major.
  std::vector<StateSegment> seg = worstSegments({Ph("partial", 0, 20), Ph("major", 10, std::nullopt)}, 5, 30);
  ASSERT_EQ(seg.size(), 3U);
  EXPECT_EQ(seg[0].State, "partial");
  EXPECT_EQ(seg[1].State, "major");
  EXPECT_EQ(seg[1].Start, 10);
  EXPECT_EQ(seg[2].End, 30);
}

}  // namespace uptime_test
}  // namespace vn::store
