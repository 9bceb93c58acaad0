/*
 * Checks the RRule expander from rule text to wall times: a table of expansions, Count, Before,
 * the texts of parse refusals, the Build refusal, the end after the year 9999, and a cross-check
 * of BYWEEKNO against an independent week count over a whole 400-year calendar cycle. W turns
 * compact "YYYYMMDDTHHMMSS" text into a WallTime. Walk parses and builds a rule, then pulls
 * occurrences from one Iterator up to a cap. Every expectation compares whole vectors of wall
 * times, so any order, gap or extra occurrence fails the test.
 */
#include "config/recurrence_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/errors.h"

namespace vn::config {
namespace {

// "19970902T090000" as a wall time.
WallTime W(std::string_view s) {
  // Reads `len` digits at offset `at` as a number; in "19970902T090000" the date sits at 0-7, the
  // 'T' at 8 and the clock at 9-14, so n(9, 2) is 9. std::stoi throws on text that is not a
  // number, which would fail the test rather than yield a wrong date.
  auto n = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  using namespace std::chrono;
  // The date is built with year/month/day and the clock added as durations, so "19970902T090000"
  // becomes 1997-09-02 plus 9 h 0 min 0 s.
  return local_days{year{n(0, 4)} / n(4, 2) / n(6, 2)} + hours{n(9, 2)} + minutes{n(11, 2)} + seconds{n(13, 2)};
}

// Stops at `max` even when the rule goes on, since a rule without COUNT keeps yielding occurrences
// up to the year 9999; it stops earlier when Next returns nullopt.
std::vector<WallTime> Walk(std::string_view rule, std::string_view start, std::size_t max) {
  RRule r = RRule::Build(RRuleOptions::Parse(rule), W(start));
  RRule::Iterator it = r.Begin();
  std::vector<WallTime> out;
  while (out.size() < max) {
    std::optional<WallTime> t = it.Next();
    if (!t) break;
    out.push_back(*t);
  }
  return out;
}

// One expansion case: the rule text, its start in W's format, and the expected occurrences in
// order.
struct ExpandCase {
  const char* rule;
  const char* start;
  std::vector<const char*> want;  // all of them when the rule ends, else the first ones
  // When true, the rule must yield exactly `want` and then stop; Walk is asked for one more, so a
  // surplus occurrence shows up as a mismatch.
  bool ends = false;
};

// Each case gives the rule, the start, and the occurrences expected in rising order.
TEST(RRuleTest, Expansion) {
  // Worked case: HOURLY;INTERVAL=7;BYHOUR=3 from midnight reaches hour 7k mod 24, which is 3 first
  // at k = 21 (147 hours, 7 January 03:00), and then every 168 hours, one week apart. The empty
  // `want` lists with `ends` true require the iterator to stop without producing anything.
  const ExpandCase cases[] = {
      {"FREQ=DAILY;COUNT=3", "19970902T090000", {"19970902T090000", "19970903T090000", "19970904T090000"}, true},
      {"FREQ=DAILY;INTERVAL=10;COUNT=5", "19970902T090000",
       {"19970902T090000", "19970912T090000", "19970922T090000", "19971002T090000", "19971012T090000"}, true},
      {"FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH", "19970902T090000",
       {"19970902T090000", "19970904T090000", "19970909T090000", "19970911T090000", "19970916T090000",
        "19970918T090000", "19970923T090000", "19970925T090000", "19970930T090000", "19971002T090000"}, true},
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=MO,WE,FR;COUNT=10", "19970901T090000",
       {"19970901T090000", "19970903T090000", "19970905T090000", "19970915T090000", "19970917T090000",
        "19970919T090000", "19970929T090000", "19971001T090000", "19971003T090000", "19971013T090000"}, true},
      // The week start decides which days share an interval.
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19970805T090000",
       {"19970805T090000", "19970810T090000", "19970819T090000", "19970824T090000"}, true},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19970805T090000",
       {"19970805T090000", "19970817T090000", "19970819T090000", "19970831T090000"}, true},
      {"FREQ=MONTHLY;COUNT=6;BYDAY=1FR", "19970905T090000",
       {"19970905T090000", "19971003T090000", "19971107T090000", "19971205T090000", "19980102T090000",
        "19980206T090000"}, true},
      {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "19970922T090000",
       {"19970922T090000", "19971020T090000", "19971117T090000", "19971222T090000", "19980119T090000",
        "19980216T090000"}, true},
      {"FREQ=MONTHLY;BYMONTHDAY=-3", "19970928T090000",
       {"19970928T090000", "19971029T090000", "19971128T090000", "19971229T090000", "19980129T090000",
        "19980226T090000"}},
      {"FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "20070115T090000",
       {"20070115T090000", "20070130T090000", "20070215T090000", "20070315T090000", "20070330T090000"}, true},
      {"FREQ=YEARLY;COUNT=4;BYMONTH=6,7", "19970610T090000",
       {"19970610T090000", "19970710T090000", "19980610T090000", "19980710T090000"}, true},
      {"FREQ=YEARLY;BYDAY=20MO", "19970519T090000", {"19970519T090000", "19980518T090000", "19990517T090000"}},
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19970512T090000",
       {"19970512T090000", "19980511T090000", "19990517T090000"}},
      // The start is not a Friday the 13th, so it is not an occurrence.
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "19970902T090000",
       {"19980213T090000", "19980313T090000", "19981113T090000", "19990813T090000", "20001013T090000"}},
      {"FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "19970904T090000",
       {"19970904T090000", "19971007T090000", "19971106T090000"}, true},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "19970929T090000",
       {"19970929T090000", "19971030T090000", "19971127T090000", "19971230T090000", "19980129T090000"}},
      {"FREQ=HOURLY;INTERVAL=3;COUNT=3", "19970902T090000", {"19970902T090000", "19970902T120000", "19970902T150000"}, true},
      {"FREQ=DAILY;BYHOUR=9,10;BYMINUTE=0,20,40", "19970902T090000",
       {"19970902T090000", "19970902T092000", "19970902T094000", "19970902T100000", "19970902T102000"}},
      // A start that does not fit the rule is not an occurrence, and COUNT
      // counts only what is produced.
      {"FREQ=WEEKLY;BYDAY=MO;COUNT=3", "20260107T100000", {"20260112T100000", "20260119T100000", "20260126T100000"}, true},
      // Every seventh hour at 03:00 only: the hours reached from midnight.
      {"FREQ=HOURLY;INTERVAL=7;BYHOUR=3", "20260101T000000", {"20260107T030000", "20260114T030000", "20260121T030000"}},
      {"FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=5", "20260101T000000", {"20280229T050000", "20320229T050000"}},
      {"FREQ=YEARLY", "20240229T020000", {"20240229T020000", "20280229T020000", "20320229T020000"}},
      {"FREQ=DAILY;BYSECOND=5,10;COUNT=3", "20260101T000000", {"20260101T000005", "20260101T000010", "20260102T000005"}, true},
      {"FREQ=YEARLY;BYYEARDAY=1,-1;COUNT=3", "20260101T060000", {"20260101T060000", "20261231T060000", "20270101T060000"}, true},
      // Plain and numbered weekdays of one BYDAY are united.
      {"FREQ=MONTHLY;BYDAY=FR,2WE", "20260101T090000",
       {"20260102T090000", "20260109T090000", "20260114T090000", "20260116T090000", "20260123T090000",
        "20260130T090000", "20260206T090000", "20260211T090000"}},
      {"FREQ=MONTHLY;BYDAY=FR,-1FR", "20260101T090000",
       {"20260102T090000", "20260109T090000", "20260116T090000", "20260123T090000", "20260130T090000",
        "20260206T090000"}},
      {"FREQ=MONTHLY;BYDAY=-1SU,1MO,SA;BYMONTHDAY=1,2,3,4,5,6,7,25,26,27,28,29,30,31", "20260101T090000",
       {"20260103T090000", "20260105T090000", "20260125T090000", "20260131T090000", "20260202T090000",
        "20260207T090000", "20260228T090000"}},
      {"FREQ=MONTHLY;BYDAY=TU,1TH;BYSETPOS=1,-1", "20260101T090000",
       {"20260101T090000", "20260127T090000", "20260203T090000", "20260224T090000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=SU,-1MO", "20260101T090000",
       {"20260301T090000", "20260308T090000", "20260315T090000", "20260322T090000", "20260329T090000",
        "20260330T090000", "20270307T090000"}},
      {"FREQ=YEARLY;BYDAY=1MO,-1FR,53TH", "20260101T090000",
       {"20260105T090000", "20261225T090000", "20261231T090000", "20270104T090000", "20271231T090000"}},
      // A week's set positions count from its week-start day, also in the
      // week of a start that falls later in it.
      {"FREQ=WEEKLY;BYDAY=MO,SA;BYSETPOS=1", "20260106T090000", {"20260112T090000", "20260119T090000"}},
      {"FREQ=WEEKLY;BYDAY=MO,SA;BYSETPOS=2", "20260110T090000", {"20260110T090000", "20260117T090000"}},
      {"FREQ=WEEKLY;BYDAY=MO,SA;BYSETPOS=2;WKST=SU", "20260105T090000", {"20260110T090000", "20260117T090000"}},
      {"FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=-1", "20270101T090000", {"20270101T090000", "20270108T090000"}},
      {"FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=1;COUNT=2", "20270101T090000", {"20270104T090000", "20270111T090000"}, true},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;BYSETPOS=-1;COUNT=2", "20260108T090000",
       {"20260108T090000", "20260122T090000"}, true},
      // Never: no February has a 30th.
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "20260101T000000", {}, true},
      {"FREQ=DAILY;BYMONTH=4;BYMONTHDAY=31", "20260101T000000", {}, true},
      // The set of each hour has one member, so the second never exists.
      {"FREQ=HOURLY;BYSETPOS=2", "20260101T000000", {}, true},
  };
  // Each case runs independently with a new rule and iterator.
  for (const ExpandCase& c : cases) {
    // Names the rule in any failure message, since the table has no other label.
    SCOPED_TRACE(c.rule);
    std::vector<WallTime> want;
    for (const char* w : c.want) want.push_back(W(w));
    // For an ending case with COUNT=3, Walk is asked for 4 and must still return 3.
    std::vector<WallTime> got = Walk(c.rule, c.start, c.want.size() + (c.ends ? 1 : 0));
    EXPECT_EQ(got, want);
  }
}

// Count reports COUNT as given and 0 when the rule has none.
TEST(RRuleTest, Count) {
  EXPECT_EQ(RRule::Build(RRuleOptions::Parse("FREQ=DAILY;COUNT=7"), W("20260101T000000")).Count(), 7);
  EXPECT_EQ(RRule::Build(RRuleOptions::Parse("FREQ=DAILY"), W("20260101T000000")).Count(), 0);
}

// A daily rule at 02:00 from 2026-01-01 tests Before's strict bound and its step limit.
TEST(RRuleTest, Before) {
  RRule r = RRule::Build(RRuleOptions::Parse("FREQ=DAILY"), W("20260101T020000"));
  // One second after the 5 January occurrence, that occurrence is the last one before t.
  EXPECT_EQ(r.Before(W("20260105T020001"), 1000), W("20260105T020000"));
  // An occurrence exactly at t is not before it, so the answer is the day before.
  EXPECT_EQ(r.Before(W("20260105T020000"), 1000), W("20260104T020000"));
  // The start is the first occurrence, so nothing lies before it.
  EXPECT_EQ(r.Before(W("20260101T020000"), 1000), std::nullopt);
  // About 1460 daily occurrences lie before 2030, far more than 10 steps, so the walk stops and
  // answers nullopt even though an earlier occurrence exists.
  EXPECT_EQ(r.Before(W("20300101T000000"), 10), std::nullopt);  // gave up
}

// The messages quote the name in upper case even when the text is in another case ("secondly"
// becomes SECONDLY), and reject RSCALE as an unknown part.
TEST(RRuleTest, Refusals) {
  struct Case {
    const char* rule;
    const char* want;
  };
  const Case cases[] = {
      {"FREQ=MINUTELY", "FREQ=MINUTELY is not supported; the finest is HOURLY"},
      {"FREQ=secondly", "FREQ=SECONDLY is not supported; the finest is HOURLY"},
      {"FREQ=FORTNIGHTLY", "unknown FREQ \"FORTNIGHTLY\""},
      {"COUNT=3", "FREQ is required"},
      {"FREQ=DAILY;;COUNT=2", "the rule has an empty part"},
      {"FREQ=DAILY;", "the rule has an empty part"},
      {"FREQ", "part \"FREQ\" is not NAME=VALUE"},
      {"FREQ=DAILY;X-FOO=1", "unknown part \"X-FOO\""},
      {"FREQ=DAILY;RSCALE=GREGORIAN", "unknown part \"RSCALE\""},
      {"FREQ=DAILY;BYDAY=", "BYDAY has no value"},
      {"FREQ=DAILY;freq=WEEKLY", "FREQ is given more than once"},
      {"FREQ=DAILY;COUNT=0", "COUNT must be a whole number from 1 to 2147483647"},
      {"FREQ=DAILY;COUNT=99999999999", "COUNT must be a whole number from 1 to 2147483647"},
      {"FREQ=DAILY;COUNT=-1", "COUNT must be a whole number from 1 to 2147483647"},
      {"FREQ=DAILY;INTERVAL=40000", "INTERVAL must be a whole number from 1 to 32767"},
      {"FREQ=DAILY;BYHOUR=25", "BYHOUR value \"25\" is not valid"},
      {"FREQ=DAILY;BYDAY=XX", "BYDAY value \"XX\" is not valid"},
      {"FREQ=DAILY;BYMONTH=13", "BYMONTH value 13 is outside 1-12"},
      {"FREQ=YEARLY;BYMONTH=2L", "BYMONTH does not take leap months"},
      {"FREQ=DAILY;BYSECOND=60", "BYSECOND value 60 is outside 0-59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Parse alone is enough to reach each of these refusals; no start is needed.
    EXPECT_THROW_MSG(RRuleOptions::Parse(c.rule), c.want);
  }
}

// INTERVAL=24 keeps the hour of day fixed, so from 01:00 every period falls at 01:00 and BYHOUR=3
// never matches; from 03:00 every period does.
TEST(RRuleTest, BuildRefusesAnHourTheIntervalNeverReaches) {
  RRuleOptions o = RRuleOptions::Parse("FREQ=HOURLY;INTERVAL=24;BYHOUR=3");
  EXPECT_THROW_MSG(RRule::Build(o, W("20260101T010000")), "BYHOUR names no hour that INTERVAL reaches from the start");
  EXPECT_NO_THROW(RRule::Build(o, W("20260101T030000")));
}

TEST(RRuleTest, EndsAfterTheYear9999) {
  // From 7999 with INTERVAL=1000 the years are 7999, 8999 and 9999; the next, 10999, is past the
  // end, so Walk gets 3 although it asks for 10.
  std::vector<WallTime> got = Walk("FREQ=YEARLY;INTERVAL=1000", "79990101T000000", 10);
  EXPECT_EQ(got, (std::vector<WallTime>{W("79990101T000000"), W("89990101T000000"), W("99990101T000000")}));
}

}  // namespace
}  // namespace vn::config

namespace vn::config {
namespace {

// Week numbers counted the ISO way for any week start, independently of the
// expander: week 1 of a year is the week (from `wkst`, 0 Monday to 6
// Sunday) that holds 4 January, and a year has as many weeks as lie
// between its week 1 and the next year's.
struct WeekCount {
  // The first day of the week, 0 Monday to 6 Sunday, as in RRuleOptions::wkst.
  int wkst;

  // The first day of week 1 of year `y`: the week-start day on or before 4 January.
  std::chrono::sys_days Week1(int y) const {
    using namespace std::chrono;
    const sys_days jan4{year{y} / January / 4};
    // iso_encoding numbers Monday 1 to Sunday 7, so subtracting 1 gives the 0-Monday numbering
    // that `wkst` uses.
    const int wd = static_cast<int>(weekday{jan4}.iso_encoding()) - 1;  // 0 Monday
    // Steps back to the week start; 4 January 2026 is a Sunday (6), so with wkst 0 it goes back 6
    // days to 2025-12-29.
    return jan4 - days{(wd - wkst + 7) % 7};
  }
  // (week number, weeks in its week-year) of day `d`.
  std::pair<int, int> Of(std::chrono::sys_days d) const {
    using namespace std::chrono;
    // A day's calendar year and its week-year can differ, so the calendar year is only the first
    // guess.
    int y = static_cast<int>(year_month_day{d}.year());
    // Days before this year's week 1 belong to the last week of the previous year; days on or
    // after next year's week 1 belong to that year, as 2025-12-29 belongs to 2026 with a Monday
    // week start.
    if (d < Week1(y)) {
      --y;
    } else if (d >= Week1(y + 1)) {
      ++y;
    }
    // The week number counts whole weeks from week 1; the week count is 52 or 53, depending on how
    // far apart the two week 1 starts lie.
    return {static_cast<int>((d - Week1(y)).count() / 7) + 1, static_cast<int>((Week1(y + 1) - Week1(y)).count() / 7)};
  }
};

// Every day of one 400-year cycle of the calendar, for every week start, in
// the weeks BYWEEKNO names, against the count above.
TEST(RRuleTest, WeekNumbersFollowTheCalendarOverAWholeCycle) {
  using namespace std::chrono;
  // 2000 to 2400 spans one full 400-year Gregorian cycle of 146097 days, a whole number of weeks,
  // so every layout of weeks in a year occurs.
  const sys_days from{year{2000} / January / 1};
  const sys_days to{year{2400} / January / 1};
  const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int wkst = 0; wkst < 7; ++wkst) {
    const WeekCount count{wkst};
    // 52 and 53 cover the last weeks of short and long years, and -1 counts the last week from the
    // end, whichever number it has.
    for (int weekno : {1, 52, 53, -1}) {
      const std::string rule =
          "FREQ=YEARLY;BYWEEKNO=" + std::to_string(weekno) + ";WKST=" + std::string(kDays[wkst]);
      SCOPED_TRACE(rule);
      std::vector<sys_days> want;
      for (sys_days d = from; d < to; d += days{1}) {
        auto [n, weeks] = count.Of(d);
        // For -1 the match is weeks + 1 - 1, the year's last week; for 53 nothing matches in a
        // 52-week year.
        if (weekno > 0 ? n == weekno : n == weeks + 1 + weekno) want.push_back(d);
      }
      std::vector<sys_days> got;
      // A YEARLY rule with only BYWEEKNO is expected to produce every day of the named week, which
      // is what the day-by-day list above holds.
      RRule::Iterator it = RRule::Build(RRuleOptions::Parse(rule), local_days{from.time_since_epoch()}).Begin();
      while (std::optional<WallTime> t = it.Next()) {
        // Floors the wall time to whole days, so the occurrence's date can be compared with the
        // list; the clock part is midnight from the start.
        const sys_days d{floor<days>(t->time_since_epoch())};
        // The rule keeps going up to 9999, so the walk is cut at the end of the cycle.
        if (d >= to) break;
        got.push_back(d);
      }
      // Sizes are compared first so that the indexing below stays within both vectors.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Prints both dates as year-month-day, so a mismatch among tens of thousands of days names
        // the day that differs.
        ASSERT_EQ(got[i], want[i]) << "occurrence " << i << ": got "
                                  << static_cast<int>(year_month_day{got[i]}.year()) << "-"
                                  << static_cast<unsigned>(year_month_day{got[i]}.month()) << "-"
                                  << static_cast<unsigned>(year_month_day{got[i]}.day()) << ", want "
                                  << static_cast<int>(year_month_day{want[i]}.year()) << "-"
                                  << static_cast<unsigned>(year_month_day{want[i]}.month()) << "-"
                                  << static_cast<unsigned>(year_month_day{want[i]}.day());
      }
    }
  }
}

}  // namespace
}  // namespace vn::config
