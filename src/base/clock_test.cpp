/*
 * Tests the clock helpers. The conversions and formatting are checked against fixed tables,
 * CalendarDaysBefore under zones set through TZ, and the wall and offset clocks against
 * system-clock readings taken around them. FakeClock is checked on its own and while another
 * thread advances it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "testing/fake_clock.h"

namespace vn::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Clock, UnixConversions) {
  struct Case {
    TimePoint t;
    std::int64_t seconds;
    std::int64_t millis;
  };
  // 1.5 ms past 5 s gives 5001 ms after flooring; 500 ms before the epoch floors to -1 s.
  const Case cases[] = {
      {TimePoint(), 0, 0},
      {FromUnixSeconds(1767225600), 1767225600, 1767225600000},
      {FromUnixSeconds(1) + milliseconds(999), 1, 1999},
      {FromUnixSeconds(0) - milliseconds(500), -1, -500},  // rounds toward the past
      {FromUnixSeconds(-86400), -86400, -86400000},
      {FromUnixSeconds(5) + std::chrono::microseconds(1500), 5, 5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(UnixSeconds(c.t), c.seconds);
    EXPECT_EQ(UnixMillis(c.t), c.millis);
  }
}

TEST(Clock, RFC3339) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  };
  // The cases include a leap day, one second before the epoch, and the last second of year 9999,
  // the largest year that still fits four digits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(RFC3339(c.seconds), c.want);
  }
}

// The process's zone is changed for the test only; ctest runs every test in
// its own process.
TEST(Clock, CalendarDaysBeforeFollowsTheLocalZone) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t days;
    std::int64_t want;
  };
  const Case cases[] = {
      // UTC: whole days of 86,400 seconds.
      {"UTC", 1781524800, 7, 1781524800 - 7 * 86400},
      {"UTC", 1781524800, 0, 1781524800},
      // Berlin, 2026-04-01 12:00 CEST back to 2026-03-25 12:00 CET: the
      // week across the spring change is an hour short of 7 × 86,400 s.
      {"Europe/Berlin", 1775037600, 7, 1775037600 - 7 * 86400 + 3600},
      // Berlin, 2026-11-01 12:00 CET back to 2026-10-24 12:00 CEST, across
      // the autumn change: an hour longer.
      {"Europe/Berlin", 1793530800, 8, 1793530800 - 8 * 86400 - 3600},
  };
  // TZ is saved first and restored after the loop, or removed if it was unset. Each tzset makes
  // the zone change take effect before CalendarDaysBefore reads local time.
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(CalendarDaysBefore(c.now, c.days), c.want) << c.zone << " " << c.now;
  }
  if (saved) setenv("TZ", restore.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Clock, WallAndOffset) {
  // Readings taken just before and after bound each clock's answer, since every clock reads the
  // system clock in between.
  const TimePoint before = std::chrono::system_clock::now();
  const TimePoint wall = WallClock()();
  const TimePoint ahead = OffsetClock(hours(1))();
  const TimePoint behind = OffsetClock(-hours(1))();
  const TimePoint after = std::chrono::system_clock::now();
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
  // The offset clocks must fall inside the same window shifted by one hour either way.
  EXPECT_GE(ahead, before + hours(1));
  EXPECT_LE(ahead, after + hours(1));
  EXPECT_GE(behind, before - hours(1));
  EXPECT_LE(behind, after - hours(1));
}

TEST(FakeClock, MovesOnlyWhenTold) {
  vn::testing::FakeClock clock;
  // A default FakeClock starts at kDefaultStartUnix and stays there until it is moved.
  EXPECT_EQ(UnixSeconds(clock.Now()), vn::testing::FakeClock::kDefaultStartUnix);
  const ClockFn fn = clock.Fn();
  // The function from Fn follows later moves of the same clock, as the checks after Advance and
  // Set show.
  EXPECT_EQ(fn(), clock.Now());
  clock.Advance(seconds(90));
  EXPECT_EQ(UnixSeconds(fn()), vn::testing::FakeClock::kDefaultStartUnix + 90);
  // Advance also takes negative durations: 90 s forward then 30 s back leaves 60 s past the start.
  clock.Advance(-seconds(30));
  EXPECT_EQ(UnixSeconds(fn()), vn::testing::FakeClock::kDefaultStartUnix + 60);
  clock.Set(FromUnixSeconds(42));
  EXPECT_EQ(UnixSeconds(fn()), 42);
  vn::testing::FakeClock other(FromUnixSeconds(7));
  EXPECT_EQ(UnixSeconds(other.Now()), 7);
}

TEST(FakeClock, ConcurrentReadersAndWriter) {
  vn::testing::FakeClock clock(FromUnixSeconds(0));
  const ClockFn fn = clock.Fn();
  // The writer makes 1000 steps of 1 ms while this thread reads. Readings must never go backward,
  // and after join the clock is exactly 1000 ms past the epoch.
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) clock.Advance(milliseconds(1));
  });
  TimePoint last = fn();
  for (int i = 0; i < 1000; ++i) {
    const TimePoint now = fn();
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(UnixMillis(fn()), 1000);
}

}  // namespace
}  // namespace vn::base
