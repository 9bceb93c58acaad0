#include "config/zone_rule_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace vn::config::internal {
namespace {

std::int64_t Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  std::chrono::sys_days day{std::chrono::year{y} / m / d};
  return (day + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss})
      .time_since_epoch()
      .count();
}

TEST(PosixZoneRule, ParsesTheFormsZoneFilesUse) {
  const char* good[] = {
      "UTC0",
      "<+03>-3",
      "<+0330>-3:30",
      "<-0930>9:30",
      "AAA+1:02:03",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "IST-1GMT0,M10.5.0,M3.5.0/1",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
      "EST5EDT4,0/0,J365/25",
      "STD0DST,J60/0,59/167",
      "STD0DST,M3.5.0/-167,M10.5.0/+2:30:15",
  };
  for (const char* text : good) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(PosixZoneRule::Parse(text).has_value());
  }
  const char* bad[] = {
      "",
      "CE-1",                          // a name of two letters
      "CET",                           // no offset
      "CET-1CEST",                     // summer time without its rules
      "CET-1CEST,M3.5.0",              // one rule of two
      "CET-1CEST,M3.5.0,M10.5.0,",     // a third
      "CET-1CEST,M13.5.0,M10.5.0",     // month 13
      "CET-1CEST,M3.6.0,M10.5.0",      // week 6
      "CET-1CEST,M3.5.7,M10.5.0",      // weekday 7
      "CET-1CEST,M3.5.0,M10.5.0/168",  // past the widest change time
      "CET-1CEST,J0,J365",             // Julian days start at 1
      "CET-1CEST,366,0",               // zero-based days end at 365
      "CET25",                         // past a day
      "CET-1:60",
      "CET-1:5",
      "<+1>-1",                        // a quoted name of two characters
      "<+03-3",                        // unclosed
      "<+0 3>-3",
      "CET-1 ",
      "CET-1CEST-2x",
      "CET-1CEST,M3.5.0/2:3,M10.5.0",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PosixZoneRule::Parse(text).has_value());
  }
}

TEST(PosixZoneRule, OffsetsAroundEachChange) {
  struct Case {
    const char* rule;
    std::int64_t change;  // the instant the offset changes
    std::int64_t before;
    std::int64_t after;
  } cases[] = {
      // Europe/Berlin: the last Sundays of March and October.
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2038, 3, 28, 1, 0), 3600, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2038, 10, 31, 1, 0), 7200, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2040, 3, 25, 1, 0), 3600, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2040, 10, 28, 1, 0), 7200, 3600},
      // America/New_York: the second Sunday of March, the first of November.
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2038, 3, 14, 7, 0), -18000, -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2038, 11, 7, 6, 0), -14400, -18000},
      // Australia/Lord_Howe: half an hour, in the southern summer.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Utc(2038, 4, 3, 15, 0), 39600, 37800},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Utc(2038, 10, 2, 15, 30), 37800, 39600},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Utc(2040, 3, 31, 15, 0), 39600, 37800},
      // America/Santiago: 24:00 of a Saturday.
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", Utc(2038, 4, 4, 3, 0), -10800, -14400},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", Utc(2038, 9, 5, 4, 0), -14400, -10800},
      // America/Nuuk: an hour before midnight, written as -1.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", Utc(2038, 3, 28, 1, 0), -7200, -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", Utc(2038, 10, 31, 1, 0), -3600, -7200},
      // Asia/Jerusalem: 26:00 of the fourth Thursday of March.
      {"IST-2IDT,M3.4.4/26,M10.5.0", Utc(2038, 3, 26, 0, 0), 7200, 10800},
      {"IST-2IDT,M3.4.4/26,M10.5.0", Utc(2038, 10, 30, 23, 0), 10800, 7200},
      // Europe/Dublin: summer is its standard time, winter the saving.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", Utc(2038, 3, 28, 1, 0), 0, 3600},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", Utc(2038, 10, 31, 1, 0), 3600, 0},
      // Pacific/Chatham: saving of the default hour, changes at odd minutes.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", Utc(2038, 9, 25, 14, 0), 45900, 49500},
      // Julian day 60 is March 1 in every year; zero-based day 59 is
      // February 29 in a leap year.
      {"STD0DST,J60/0,J61/0", Utc(2040, 3, 1, 0, 0), 0, 3600},
      {"STD0DST,J60/0,J61/0", Utc(2040, 3, 1, 23, 0), 3600, 0},
      {"STD0DST,59/0,60/0", Utc(2040, 2, 29, 0, 0), 0, 3600},
      {"STD0DST,59/0,60/0", Utc(2041, 3, 1, 0, 0), 0, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + std::to_string(c.change));
    auto rule = PosixZoneRule::Parse(c.rule);
    ASSERT_TRUE(rule.has_value());
    EXPECT_TRUE(rule->HasDaylightSaving());
    EXPECT_EQ(rule->OffsetAt(c.change - 1), c.before);
    EXPECT_EQ(rule->OffsetAt(c.change), c.after);
  }
}

TEST(PosixZoneRule, FixedAndAllYearOffsets) {
  auto fixed = PosixZoneRule::Parse("<+0330>-3:30");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_FALSE(fixed->HasDaylightSaving());
  EXPECT_EQ(fixed->OffsetAt(Utc(2050, 6, 1, 0, 0)), 12600);
  EXPECT_EQ(fixed->OffsetAt(Utc(1900, 1, 1, 0, 0)), 12600);

  // Saving from January 1 00:00 to December 31 25:00 leaves no standard
  // time in the year: the saving offset holds all year, at the turn too.
  auto all_year = PosixZoneRule::Parse("EST5EDT4,0/0,J365/25");
  ASSERT_TRUE(all_year.has_value());
  for (std::int64_t t : {Utc(2040, 1, 1, 4, 0) - 1, Utc(2040, 1, 1, 4, 0), Utc(2040, 1, 1, 5, 0),
                         Utc(2040, 7, 1, 0, 0), Utc(2040, 12, 31, 23, 59), Utc(2041, 1, 1, 4, 0)}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(all_year->OffsetAt(t), -14400);
  }
}

TEST(PosixZoneRule, FarInstantsFollowTheFourHundredYearCycle) {
  auto rule = PosixZoneRule::Parse("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(rule.has_value());
  constexpr std::int64_t kCycle = 146097LL * 86400;  // 400 Gregorian years
  for (std::int64_t t : {Utc(2038, 4, 3, 15, 0) - 1, Utc(2038, 4, 3, 15, 0), Utc(2038, 10, 2, 15, 30) - 1,
                         Utc(2038, 10, 2, 15, 30), Utc(2038, 7, 1, 0, 0), Utc(2039, 1, 1, 0, 0)}) {
    SCOPED_TRACE(t);
    // Up to 2^40 seconds (the far end a recurrence asks about) and before
    // 1970.
    for (std::int64_t k : {1, 10, 87, -1, -10}) EXPECT_EQ(rule->OffsetAt(t + k * kCycle), rule->OffsetAt(t)) << k;
  }
}

std::string Tzif(char version, std::string_view footer_part) {
  std::string bytes = "TZif";
  bytes += version;
  bytes += std::string(39, '\0');  // the rest of the header
  bytes += std::string("\x01\x02\n\x03", 4);  // data, a newline byte among it
  bytes += footer_part;
  return bytes;
}

TEST(TzifFooter, TakesTheTextBetweenTheLastNewlines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"version 2", Tzif('2', "\nCET-1CEST,M3.5.0,M10.5.0/3\n"), "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"version 3", Tzif('3', "\n<+03>-3\n"), "<+03>-3"},
      {"version 4", Tzif('4', "\nUTC0\n"), "UTC0"},
      {"empty footer", Tzif('2', "\n\n"), std::nullopt},
      {"version 1", Tzif('\0', "\nCET-1\n"), std::nullopt},
      {"no final newline", Tzif('2', "\nCET-1"), std::nullopt},
      {"not tzif", "TZxf2" + std::string(39, '\0') + "\nCET-1\n", std::nullopt},
      {"short", "TZif2\nCET-1\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tzifFooter(c.bytes), c.want);
  }
}

TEST(TzifFooter, ReadsTheSystemZoneFile) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  ASSERT_TRUE(in.is_open());
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(tzifFooter(bytes.str()), "CET-1CEST,M3.5.0,M10.5.0/3");
}

}  // namespace
}  // namespace vn::config::internal
