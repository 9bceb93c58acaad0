// The labels and time forms of public status pages.
#include "server/status_render.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include "config/zones.h"

namespace vn::server::internal {
namespace {

// Converts a UTC civil time to Unix seconds by taking whole days since the epoch and adding the
// clock; for example, At(1970, 1, 1, 1, 30) gives 5400.
std::int64_t At(int y, unsigned m, unsigned d, int hh, int mm) {
  return std::chrono::sys_seconds{date::sys_days{date::year{y} / m / d}}.time_since_epoch().count() + hh * 3600 +
         mm * 60;
}

TEST(StatusLabelsTest, TimeFormsCarryTheZonesAbbreviation) {
  const config::Zone berlin = *config::loadZone("Europe/Berlin");
  const config::Zone istanbul = *config::loadZone("Europe/Istanbul");
  const std::int64_t t = At(2026, 3, 5, 8, 7);  // 09:07 in Berlin, a Thursday
  EXPECT_EQ(fullForm(t, berlin), "Mar 5, 09:07 CET");
  EXPECT_EQ(dateClockForm(t, berlin), "Mar 5, 09:07");
  EXPECT_EQ(clockZoneForm(t, berlin), "09:07 CET");
  EXPECT_EQ(clockForm(t, berlin), "09:07");
  EXPECT_EQ(dayForm(t, berlin), "Mar 5");
  EXPECT_EQ(weekdayForm(t, berlin), "Thursday");
  EXPECT_EQ(monthForm(t, berlin), "Mar");
  EXPECT_EQ(dayNumberForm(t, berlin), "5");
  // The expected text shows a numeric offset here instead of letters, so the forms print whatever
  // abbreviation the zone data carries.
  EXPECT_EQ(clockZoneForm(t, istanbul), "11:07 +03");
  EXPECT_EQ(clockZoneForm(At(2026, 7, 15, 12, 0), *config::loadZone("America/New_York")), "08:00 EDT");
  // In summer, Berlin runs two hours ahead and uses the summer abbreviation, so 12:00 UTC becomes
  // 14:00 CEST.
  EXPECT_EQ(fullForm(At(2026, 7, 1, 12, 0), berlin), "Jul 1, 14:00 CEST");
  EXPECT_EQ(fullForm(t, config::Zone::Utc()), "Mar 5, 08:07 UTC");
  // 23:30 UTC is already the next day in Berlin.
  EXPECT_FALSE(sameDay(At(2026, 3, 5, 22, 0), At(2026, 3, 5, 23, 30), berlin));
  // In UTC both instants fall on March 5, so the same pair that splits across days in Berlin
  // counts as one day here.
  EXPECT_TRUE(sameDay(At(2026, 3, 5, 22, 0), At(2026, 3, 5, 23, 30), config::Zone::Utc()));
  // Across the spring change a calendar day is 23 hours.
  EXPECT_EQ(calendarDaysBefore(At(2026, 3, 29, 12, 0), 1, berlin), At(2026, 3, 28, 13, 0));
  // The day after the change is a full 24 hours, so the same wall-clock time is kept.
  EXPECT_EQ(calendarDaysBefore(At(2026, 3, 30, 12, 0), 1, berlin), At(2026, 3, 29, 12, 0));
  EXPECT_EQ(calendarDaysBefore(At(2026, 3, 30, 12, 0), 1, config::Zone::Utc()), At(2026, 3, 29, 12, 0));
}

TEST(StatusLabelsTest, SpanLabels) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {{0, "under a minute"},   {59, "under a minute"}, {60, "1 min"},       {3599, "59 min"},
               {3600, "1 h"},           {5400, "1 h 30 min"},   {2879 * 60, "47 h 59 min"},
               {2880 * 60, "2 d"},      {3000 * 60, "2 d 2 h"}, {-5, "under a minute"}};
  // Minutes are truncated, so 3599 s gives 59 min. Days start at 48 h, so 3000 min is 50 h, shown
  // as 2 d 2 h. Negative spans read as under a minute.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(spanLabel(c.seconds), c.want);
  }
}

TEST(StatusLabelsTest, BarClassesAndLabels) {
  struct Case {
    std::optional<double> up;
    std::int64_t down;
    const char* worst;
    const char* cls;
    const char* label;
  } cases[] = {
      {std::nullopt, 0, "maintenance", "maintenance", "2026-03-05: under maintenance"},
      {std::nullopt, 0, "operational", "nodata", "2026-03-05: no data"},
      {0.979, 1800, "major", "major", "2026-03-05: 97.90% up, 30 min down (major outage)"},
      {0.9965, 300, "partial", "minor", "2026-03-05: 99.65% up, 5 min down (partial outage)"},
      {0.99, 1799, "partial", "minor", "2026-03-05: 99.00% up, 30 min down (partial outage)"},
      {1.0, 0, "degraded", "degraded", "2026-03-05: 100.00% up (degraded performance)"},
      {1.0, 0, "maintenance", "maintenance", "2026-03-05: 100.00% up (under maintenance)"},
      {1.0, 0, "operational", "ok", "2026-03-05: 100.00% up"},
  };
  // A day with no ratio is shown as maintenance only when that is its worst state; otherwise it
  // has no data. A partial outage maps to the class "minor". Downtime minutes round up, so 1799 s
  // shows as 30 min.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store::DayUptime d{.Date = "2026-03-05", .Uptime = c.up, .DowntimeSeconds = c.down, .MaintenanceSeconds = 0,
                       .Worst = c.worst};
    EXPECT_EQ(barClass(d), c.cls);
    EXPECT_EQ(barLabel(d), c.label);
  }
}

TEST(StatusLabelsTest, AccentInkInitialsAndCounts) {
  // A dark accent gets white ink and a bright one gets dark ink; input that cannot be parsed,
  // including empty input, falls back to white.
  EXPECT_EQ(onAccent("#7c3aed"), "#ffffff");
  EXPECT_EQ(onAccent("#ffff00"), "#15181c");
  EXPECT_EQ(onAccent("nonsense"), "#ffffff");
  EXPECT_EQ(onAccent(""), "#ffffff");
  struct Initial {
    std::string title, want;
  } initials[] = {
      {"  acme", "A"},
      {"Acme", "A"},
      {"élan", "É"},
      {"état", "É"},
      {"\u00A0ørsted", "Ø"},
      {"ßeta", "ß"},  // its upper case is two letters: kept
      {"ǆungla", "Ǆ"},
      {"ωmega", "Ω"},
      {"дом", "Д"},
      {"7 seas", "7"},
      {"東京", "東"},
      {"", ""},
      {"\xff" "abc", ""},
  };
  // Leading spaces, including a no-break space, are skipped, and the first letter is upper-cased.
  // A title that starts with a byte that is not valid UTF-8 yields no initial.
  for (const Initial& c : initials) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(initialOf(c.title), c.want);
  }
  EXPECT_EQ(countLabel(1, "component"), "1 component");
  EXPECT_EQ(countLabel(3, "component"), "3 components");
  // 0.99951 is 99.951 percent, printed with two decimals.
  EXPECT_EQ(formatUptime(0.99951), "99.95%");
}

TEST(StatusLabelsTest, GroupBarsNameTheWorstMember) {
  auto day = [](std::optional<double> up, std::int64_t down, const char* worst) {
    return store::DayUptime{.Date = "2026-03-05", .Uptime = up, .DowntimeSeconds = down, .MaintenanceSeconds = 0,
                            .Worst = worst};
  };
  std::vector<GroupMember> members = {
      {"API", {day(1.0, 0, "operational"), day(1.0, 0, "operational"), day(std::nullopt, 0, "operational")}},
      {"Web", {day(1.0, 0, "operational"), day(0.97, 2000, "major"), day(std::nullopt, 0, "operational")}},
  };
  // Bars are built per day index across the members, so two members with three days each give
  // three bars.
  std::vector<StatusBar> bars = groupBars(members);
  ASSERT_EQ(bars.size(), 3u);
  // When every member is fully up, the label says "no downtime" instead of giving a percentage.
  EXPECT_EQ(bars[0].label, "2026-03-05: no downtime");
  EXPECT_EQ(bars[1].cls, "major");
  EXPECT_EQ(bars[1].x, 5);
  // The bar names the worst member and its figures: 2000 s is 33.3 min, rounded up to 34.
  EXPECT_EQ(bars[1].label, "2026-03-05: Web, 97.00% up, 34 min down (major outage)");
  EXPECT_EQ(bars[2].label, "2026-03-05: no data");
  // With no members, no bars are produced.
  EXPECT_TRUE(groupBars({}).empty());
}

TEST(StatusLabelsTest, IncidentSteps) {
  const config::Zone utc = config::Zone::Utc();
  store::PageIncident inc;
  inc.StartedAt = At(2026, 3, 5, 9, 0);
  inc.State = "resolved";
  inc.ResolvedAt = At(2026, 3, 6, 10, 0);
  inc.Updates = {{.Title = "", .ContentHTML = "", .Stage = "identified", .At = At(2026, 3, 5, 9, 30)}};
  std::vector<StatusStep> done = incidentSteps(inc, "resolved", utc);
  // A resolved incident marks all five steps as done.
  ASSERT_EQ(done.size(), 5u);
  for (const StatusStep& s : done) EXPECT_EQ(s.status, "done") << s.label;
  // The third step takes its time from the "identified" update. The time is clock-only because it
  // falls on the start's day, while the resolution on the next day also carries its date.
  EXPECT_EQ(done[2].at, "09:30");
  EXPECT_EQ(done[4].label, "Resolved");
  EXPECT_EQ(done[4].at, "Mar 6, 10:00");

  inc.State = "open";
  std::vector<StatusStep> unknown = incidentSteps(inc, "weird", utc);
  // With an unknown stage, only the first step is current.
  EXPECT_EQ(unknown[0].status, "cur");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(unknown[i].status, "todo");
}

TEST(StatusLabelsTest, MeanUptimeCountsOnlyDaysWithARatio) {
  store::UptimeSummary a, b;
  a.Days = {{.Date = "", .Uptime = 0.5, .DowntimeSeconds = 0, .MaintenanceSeconds = 0, .Worst = "major"},
            {.Date = "", .Uptime = 1.0, .DowntimeSeconds = 0, .MaintenanceSeconds = 0, .Worst = "operational"}};
  b.Days = {{.Date = "", .Uptime = std::nullopt, .DowntimeSeconds = 0, .MaintenanceSeconds = 0, .Worst = "operational"}};
  // Days with no ratio are skipped: (0.5 + 1.0) / 2 = 0.75.
  EXPECT_DOUBLE_EQ(*meanUptime({a, b}, 90), 0.75);
  // A window of 1 keeps only each summary's last day, so a contributes 1.0 and b contributes
  // nothing.
  EXPECT_DOUBLE_EQ(*meanUptime({a, b}, 1), 1.0);
  // With no ratio at all, whether from days without one or from no summaries, there is no mean.
  EXPECT_FALSE(meanUptime({b}, 90));
  EXPECT_FALSE(meanUptime({}, 90));
}

}  // namespace
}  // namespace vn::server::internal
