/*
 * Tests cron parsing and firing. For parsing, the exact refusal texts with their field prefixes,
 * the cause chain, and the bit sets of accepted expressions. For firing, the day-matching rule and
 * Next and Prev across daylight-saving changes in several zones, including later dates and
 * half-hour changes. Every expected instant is written in UTC through At, so a local time is
 * checked by its UTC equivalent, for example 09:00 in Berlin as 08:00 UTC in winter and 07:00 UTC
 * in summer. Zones come from loadZone through Load, which makes a missing zone fail loudly.
 */
#include "config/cron.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "testing/errors.h"

namespace vn::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
namespace chr = std::chrono;

// Builds an instant from a UTC date and time, with no zone involved.
Instant At(int y, unsigned m, unsigned d, int hh, int mm) {
  sys_days day{chr::year{y} / chr::month{m} / chr::day{d}};
  return Instant{sys_seconds{day} + hours{hh} + minutes{mm}};
}

chr::year_month_day Date(int y, unsigned m, unsigned d) { return chr::year{y} / chr::month{m} / chr::day{d}; }

// Sets bit v for each listed value, matching CronSchedule's layout where bit n stands for value n.
std::uint64_t Bits(std::initializer_list<int> values) {
  std::uint64_t set = 0;
  for (int v : values) set |= std::uint64_t{1} << v;
  return set;
}

// Throws instead of dereferencing an empty result, so a zone missing from the system fails the
// test with its name.
Zone Load(const char* name) {
  auto zone = loadZone(name);
  if (!zone) throw std::runtime_error(std::string("zone does not load: ") + name);
  return *zone;
}

// Each message is compared in full, with the field-name prefix that ParseCron adds. "-1" reports
// an empty value because the dash splits it into an empty lower bound and 1, and "mon-" does the
// same with its empty upper bound.
TEST(ParseCron, Refusals) {
  struct Case {
    std::string expression;
    const char* want;
  } cases[] = {
      {std::string(129, '*'), "longer than 128 bytes"},
      {"", "has 0 fields, want 5 (minute hour day-of-month month day-of-week)"},
      {"* * * *", "has 4 fields, want 5 (minute hour day-of-month month day-of-week)"},
      {"* * * * * *", "has 6 fields, want 5 (minute hour day-of-month month day-of-week)"},
      {"1,,2 * * * *", "minute: empty list item"},
      {"1, * * * *", "minute: empty list item"},
      {"5-1 * * * *", "minute: range \"5-1\" runs backwards"},
      {"60 * * * *", "minute: value \"60\" is outside 0-59"},
      {"-1 * * * *", "minute: value \"\" is outside 0-59"},
      {"0 24 * * *", "hour: value \"24\" is outside 0-23"},
      {"0 0 0 * *", "day of month: value \"0\" is outside 1-31"},
      {"0 0 * 13 *", "month: value \"13\" is outside 1-12"},
      {"0 0 * foo *", "month: value \"foo\" is outside 1-12"},
      {"0 0 * * 8", "day of week: value \"8\" is outside 0-7"},
      {"0 0 * * mon-", "day of week: value \"\" is outside 0-7"},
      {"0 0 * * monday", "day of week: value \"monday\" is outside 0-7"},
      {"0 0 * * \"x", "day of week: value \"\\\"x\" is outside 0-7"},
      {"* * * * */8", "day of week: bad step \"8\""},
      {"*/0 * * * *", "minute: bad step \"0\""},
      {"*/-5 * * * *", "minute: bad step \"-5\""},
      {"*/+-5 * * * *", "minute: bad step \"+-5\""},
      {"*/x * * * *", "minute: bad step \"x\""},
      {"*/ * * * *", "minute: bad step \"\""},
      {"*/5/2 * * * *", "minute: bad step \"5/2\""},
      {"*/99999999999999999999999 * * * *", "minute: bad step \"99999999999999999999999\""},
      {"99999999999999999999999 * * * *", "minute: value \"99999999999999999999999\" is outside 0-59"},
      // The step is checked before the range it belongs to.
      {"5-1/0 * * * *", "minute: bad step \"0\""},
      {"0 0 30 2 *", "never fires: no month has that day"},
      {"0 0 31 2 *", "never fires: no month has that day"},
      {"0 0 31 4,6,9,11 *", "never fires: no month has that day"},
      {"0 0 30,31 feb *", "never fires: no month has that day"},
      {"0 0 31 4 */2", "never fires: no month has that day"},
  };
  // Any accepted expression is reported as a failure, and any other exception type escapes and
  // fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    try {
      ParseCron(c.expression);
      ADD_FAILURE() << "accepted";
    } catch (const CronError& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
}

// Catches the base type so that As shows the refusal is still a CronError. Cause() holds the bare
// field message without the "day of week: " prefix.
TEST(ParseCron, FieldErrorsKeepTheirKind) {
  try {
    ParseCron("0 0 * * 9");
    FAIL() << "accepted";
  } catch (const base::Error& e) {
    ASSERT_NE(e.As<CronError>(), nullptr);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Cause()->Message(), "value \"9\" is outside 0-7");
  }
}

TEST(ParseCron, Accepted) {
  // Bits 0 to 59, one per minute.
  const std::uint64_t all_minutes = (std::uint64_t{1} << 60) - 1;
  // Bits 1 to 31, with bit 0 cleared because days of month start at 1.
  const std::uint64_t all_days = ((std::uint64_t{1} << 32) - 1) & ~std::uint64_t{1};
  // No bit 7: weekday 7 is always folded into bit 0.
  const std::uint64_t all_weekdays = Bits({0, 1, 2, 3, 4, 5, 6});
  // The want schedules are filled in field order: minute, hour, dom, month, dow, dom_star,
  // dow_star. A plain 1 means bit 0 only, that is the value 0.
  struct Case {
    const char* expression;
    CronSchedule want;
  } cases[] = {
      {"* * * * *", {all_minutes, (1u << 24) - 1, all_days, Bits({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                     all_weekdays, true, true}},
      {"*/15 0 1 1 0", {Bits({0, 15, 30, 45}), 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
      {"5/20 0 1 1 0", {Bits({5, 25, 45}), 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
      {"*/8 0 1 1 0", {Bits({0, 8, 16, 24, 32, 40, 48, 56}), 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
      {"0-10/5,59 0 1 1 0", {Bits({0, 5, 10, 59}), 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
      // Weekday 7 is Sunday.
      {"0 0 1 1 7", {1, 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
      {"0 0 1 1 0-7", {1, 1, Bits({1}), Bits({1}), all_weekdays, false, false}},
      {"0 0 1 1 5-7", {1, 1, Bits({1}), Bits({1}), Bits({0, 5, 6}), false, false}},
      // Names in any letter case.
      {"0 9 1 JAN,Jul MON-fri", {1, Bits({9}), Bits({1}), Bits({1, 7}), Bits({1, 2, 3, 4, 5}), false, false}},
      {"0 0 1 mar-may sun/2", {1, 1, Bits({1}), Bits({3, 4, 5}), Bits({0, 2, 4, 6}), false, false}},
      // A field beginning with "*" counts as a star, steps included.
      {"0 0 */10 * mon", {1, 1, Bits({1, 11, 21, 31}), Bits({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), Bits({1}),
                          true, false}},
      {"0 0 29 2 *", {1, 1, Bits({29}), Bits({2}), all_weekdays, false, true}},
      {"0 0 31 4 mon", {1, 1, Bits({31}), Bits({4}), Bits({1}), false, false}},
      // Runs of white space of any kind separate fields.
      {" 0\t0  1\n1 \u00a00 ", {1, 1, Bits({1}), Bits({1}), Bits({0}), false, false}},
  };
  // Each field is compared on its own so a failure names the set that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    CronSchedule got = ParseCron(c.expression);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.dom, c.want.dom);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.dow, c.want.dow);
    EXPECT_EQ(got.dom_star, c.want.dom_star);
    EXPECT_EQ(got.dow_star, c.want.dow_star);
  }
}

// Dates in June 2026: the 1st is a Monday, the 8th a Monday, the 9th a Tuesday, the 11th a
// Thursday, the 20th a Saturday and the 21st a Sunday.
TEST(CronSchedule, DayMatchesAndOrRule) {
  struct Case {
    const char* expression;
    chr::year_month_day date;
    bool want;
  } cases[] = {
      // Day-of-month a star: both fields must hold.
      {"0 0 */10 * mon", Date(2026, 6, 1), true},    // the 1st, a Monday
      {"0 0 */10 * mon", Date(2026, 6, 8), false},   // a Monday, not a listed day
      {"0 0 */10 * mon", Date(2026, 6, 11), false},  // a listed day, a Thursday
      // Neither a star: either field suffices.
      {"0 0 1,11,21,31 * mon", Date(2026, 6, 8), true},
      {"0 0 1,11,21,31 * mon", Date(2026, 6, 11), true},
      {"0 0 1,11,21,31 * mon", Date(2026, 6, 9), false},
      {"0 0 31 4 mon", Date(2026, 4, 6), true},
      {"0 0 31 4 mon", Date(2026, 5, 4), false},  // a Monday of May
      {"0 0 * * 7", Date(2026, 6, 21), true},     // Sunday
      {"0 0 * * 7", Date(2026, 6, 20), false},
      {"0 0 * * 0-7", Date(2026, 6, 20), true},
      {"0 0 29 2 *", Date(2028, 2, 29), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(ParseCron(c.expression).dayMatches(c.date), c.want);
  }
}

// from and want are both built with At, so they are UTC instants whatever the zone.
struct StepCase {
  const char* name;
  const char* expression;
  const char* zone;
  Instant from;
  Instant want;
};

// Example, "berlin spring": the start 08:00 UTC is exactly 09:00 CET on Friday the 27th, which is
// not strictly after itself. The answer is therefore Monday 09:00 CEST, 07:00 UTC. "leap across
// 2100" needs the full walk, because 2104-02-29 is 2920 days after 2096-03-01, or 2921 dates into
// a walk that starts a day earlier.
TEST(CronSchedule, Next) {
  const StepCase cases[] = {
      // Friday 09:00 local to Monday 09:00 local, across both changes.
      {"berlin spring", "0 9 * * mon-fri", "Europe/Berlin", At(2026, 3, 27, 8, 0), At(2026, 3, 30, 7, 0)},
      {"berlin autumn", "0 9 * * mon-fri", "Europe/Berlin", At(2026, 10, 23, 7, 0), At(2026, 10, 26, 8, 0)},
      {"berlin same day", "0 9 * * mon-fri", "Europe/Berlin", At(2026, 3, 30, 6, 59), At(2026, 3, 30, 7, 0)},
      // A skipped wall time fires at the change (03:00 CEST), the next day as usual.
      {"gap", "30 2 * * *", "Europe/Berlin", At(2026, 3, 28, 12, 0), At(2026, 3, 29, 1, 0)},
      {"after gap", "30 2 * * *", "Europe/Berlin", At(2026, 3, 29, 1, 0), At(2026, 3, 30, 0, 30)},
      // A repeated wall time fires once, at its first pass.
      {"repeat", "30 1 * * *", "America/New_York", At(2026, 10, 31, 12, 0), At(2026, 11, 1, 5, 30)},
      {"after repeat", "30 1 * * *", "America/New_York", At(2026, 11, 1, 5, 30), At(2026, 11, 2, 6, 30)},
      // Strictly after: the firing instant itself moves on.
      {"quarter", "*/15 * * * *", "UTC", At(2026, 6, 1, 10, 7), At(2026, 6, 1, 10, 15)},
      {"quarter exact", "*/15 * * * *", "UTC", At(2026, 6, 1, 10, 15), At(2026, 6, 1, 10, 30)},
      {"quarter just before", "*/15 * * * *", "UTC", At(2026, 6, 1, 10, 15) - nanoseconds{1},
       At(2026, 6, 1, 10, 15)},
      {"offset 5", "5/20 * * * *", "UTC", At(2026, 6, 1, 10, 45), At(2026, 6, 1, 11, 5)},
      {"sunday as 7", "0 0 * * 7", "UTC", At(2026, 6, 15, 0, 0), At(2026, 6, 21, 0, 0)},
      // February 29 is found even eight years on (2100 is no leap year).
      {"leap", "0 0 29 2 *", "UTC", At(2028, 3, 1, 0, 0), At(2032, 2, 29, 0, 0)},
      {"leap across 2100", "0 0 29 2 *", "UTC", At(2096, 3, 1, 0, 0), At(2104, 2, 29, 0, 0)},
      {"april mondays", "0 0 31 4 mon", "UTC", At(2026, 4, 1, 0, 0), At(2026, 4, 6, 0, 0)},
      {"tokyo", "0 12 * * *", "Asia/Tokyo", At(2026, 6, 1, 0, 0), At(2026, 6, 1, 3, 0)},
  };
  // Next must find a firing in every case; ASSERT stops the loop before dereferencing an empty
  // result.
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Instant> got = ParseCron(c.expression).Next(c.from, Load(c.zone));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// "monday morning" starts at 08:00 CEST on Monday, before 09:00, so it lands on Friday 09:00 CET,
// 08:00 UTC. "gap" starts at 04:00 CEST and returns the change at 01:00 UTC that stands in for the
// skipped 02:30.
TEST(CronSchedule, Prev) {
  const StepCase cases[] = {
      {"monday morning", "0 9 * * mon-fri", "Europe/Berlin", At(2026, 3, 30, 6, 0), At(2026, 3, 27, 8, 0)},
      {"not after t", "0 9 * * mon-fri", "Europe/Berlin", At(2026, 3, 30, 7, 0), At(2026, 3, 30, 7, 0)},
      {"gap", "30 2 * * *", "Europe/Berlin", At(2026, 3, 29, 2, 0), At(2026, 3, 29, 1, 0)},
      {"repeat", "30 1 * * *", "America/New_York", At(2026, 11, 1, 7, 0), At(2026, 11, 1, 5, 30)},
      {"quarter", "*/15 * * * *", "UTC", At(2026, 6, 1, 10, 14), At(2026, 6, 1, 10, 0)},
      {"leap", "0 0 29 2 *", "UTC", At(2032, 2, 28, 0, 0), At(2028, 2, 29, 0, 0)},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Instant> got = ParseCron(c.expression).Prev(c.from, Load(c.zone));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Lord Howe moves between +10:30 and +11, so the skipped 02:15 resolves to 15:30 UTC, which is
// 02:00 local at the old offset. The first 01:45 pass is 14:45 UTC at +11, and the next day's
// 01:45 is 15:15 UTC at +10:30.
TEST(CronSchedule, ChangesAfter2037FollowEachZonesRule) {
  struct Case {
    const char* name;
    const char* expression;
    const char* zone;
    bool next;  // else Prev
    Instant from;
    Instant want;
  } cases[] = {
      {"berlin gap", "30 2 * * *", "Europe/Berlin", true, At(2038, 3, 27, 12, 0), At(2038, 3, 28, 1, 0)},
      {"berlin after gap", "30 2 * * *", "Europe/Berlin", true, At(2038, 3, 28, 1, 0), At(2038, 3, 29, 0, 30)},
      {"berlin gap back", "30 2 * * *", "Europe/Berlin", false, At(2038, 3, 28, 2, 0), At(2038, 3, 28, 1, 0)},
      {"berlin repeat", "30 2 * * *", "Europe/Berlin", true, At(2038, 10, 30, 12, 0), At(2038, 10, 31, 0, 30)},
      {"berlin after repeat", "30 2 * * *", "Europe/Berlin", true, At(2038, 10, 31, 0, 30), At(2038, 11, 1, 1, 30)},
      {"berlin summer weekdays", "0 9 * * mon-fri", "Europe/Berlin", true, At(2038, 6, 4, 7, 0), At(2038, 6, 7, 7, 0)},
      {"new york gap", "30 2 * * *", "America/New_York", true, At(2039, 3, 12, 12, 0), At(2039, 3, 13, 7, 0)},
      {"new york repeat", "30 1 * * *", "America/New_York", true, At(2039, 11, 5, 12, 0), At(2039, 11, 6, 5, 30)},
      {"new york after repeat", "30 1 * * *", "America/New_York", true, At(2039, 11, 6, 5, 30), At(2039, 11, 7, 6, 30)},
      {"new york repeat back", "30 1 * * *", "America/New_York", false, At(2039, 11, 6, 7, 0), At(2039, 11, 6, 5, 30)},
      // Half-hour changes: 02:00 to 02:30 skipped, 01:30 to 02:00 repeated.
      {"lord howe gap", "15 2 * * *", "Australia/Lord_Howe", true, At(2040, 10, 6, 0, 0), At(2040, 10, 6, 15, 30)},
      {"lord howe repeat", "45 1 * * *", "Australia/Lord_Howe", true, At(2040, 3, 31, 0, 0), At(2040, 3, 31, 14, 45)},
      {"lord howe after repeat", "45 1 * * *", "Australia/Lord_Howe", true, At(2040, 3, 31, 14, 45),
       At(2040, 4, 1, 15, 15)},
      {"lord howe repeat back", "45 1 * * *", "Australia/Lord_Howe", false, At(2040, 3, 31, 16, 0),
       At(2040, 3, 31, 14, 45)},
      // Santiago skips the first hour of a Sunday in September.
      {"santiago midnight", "0 0 * * *", "America/Santiago", true, At(2038, 9, 4, 12, 0), At(2038, 9, 5, 4, 0)},
      {"santiago midnight back", "0 0 * * *", "America/Santiago", false, At(2038, 9, 5, 5, 0), At(2038, 9, 5, 4, 0)},
  };
  // The zone is loaded once for each case, for whichever direction the case asks for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CronSchedule s = ParseCron(c.expression);
    std::optional<Instant> got = c.next ? s.Next(c.from, Load(c.zone)) : s.Prev(c.from, Load(c.zone));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Walks every weekday firing from 20 March to 10 November 2026, a span that holds both Berlin
// changes. Each result must be after its start, fall at 09:00 local on a Monday to Friday, and be
// returned by Prev from itself.
TEST(CronSchedule, WeekdayMorningsAcrossBothChangesKeepTheirWallTime) {
  Zone berlin = Load("Europe/Berlin");
  CronSchedule s = ParseCron("0 9 * * mon-fri");
  Instant t = At(2026, 3, 20, 0, 0);
  int fired = 0;
  // Each step starts from the previous firing, so Next's strictly-after rule is what moves the
  // loop forward.
  while (t < At(2026, 11, 10, 0, 0)) {
    std::optional<Instant> next = s.Next(t, berlin);
    ASSERT_TRUE(next.has_value());
    ASSERT_GT(*next, t);
    // The local time of day is derived the same way readWall does, flooring to seconds and then to
    // the day.
    sys_seconds at = chr::floor<seconds>(*next);
    auto local = berlin.ToLocal(at).time_since_epoch();
    auto day = chr::floor<chr::days>(local);
    EXPECT_EQ(local - day, hours{9});
    unsigned wd = chr::weekday{sys_days{day}}.c_encoding();
    EXPECT_TRUE(wd >= 1 && wd <= 5) << wd;
    // Each firing is its own Prev.
    EXPECT_EQ(s.Prev(*next, berlin), next);
    t = *next;
    ++fired;
  }
  // About 33 weeks of weekdays give well over 100 firings, so a loop that exits early fails here.
  EXPECT_GT(fired, 100);
}

// In Berlin, 02:30 on the spring day is skipped and 03:00 CEST is the first wall time after the
// gap, so both map to 01:00 UTC. On the autumn day 02:30 repeats, and its first pass, in CEST, is
// 00:30 UTC. In New York the skipped 02:15 maps to 07:00 UTC, which is 03:00 EDT, and the repeated
// 01:30 maps to its EDT pass at 05:30 UTC.
TEST(ResolveCronWall, Policies) {
  Zone berlin = Load("Europe/Berlin");
  Zone new_york = Load("America/New_York");
  EXPECT_EQ(resolveCronWall(Date(2026, 3, 29), 2, 30, berlin), At(2026, 3, 29, 1, 0));
  EXPECT_EQ(resolveCronWall(Date(2026, 3, 29), 3, 0, berlin), At(2026, 3, 29, 1, 0));
  EXPECT_EQ(resolveCronWall(Date(2026, 10, 25), 2, 30, berlin), At(2026, 10, 25, 0, 30));
  EXPECT_EQ(resolveCronWall(Date(2026, 3, 8), 2, 15, new_york), At(2026, 3, 8, 7, 0));
  EXPECT_EQ(resolveCronWall(Date(2026, 11, 1), 1, 30, new_york), At(2026, 11, 1, 5, 30));
  EXPECT_EQ(resolveCronWall(Date(2026, 6, 1), 12, 0, Zone::Utc()), At(2026, 6, 1, 12, 0));
}

}  // namespace
}  // namespace vn::config
