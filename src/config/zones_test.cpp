/*
 * Tests of the zone module: the embedded name lists and their lower-cased index, the strict
 * loadZone set against the lenient resolveStoredZone, offsets on both sides of summer-time changes
 * before and after a zone file's last listed change, zone identity, the UTC handle that needs no
 * database, and the bisection in firstInstantAtOffset. Every offset case is written as a UTC civil
 * time through the Utc helper. It is checked one second before the change, one nanosecond before
 * it and at the change itself, so the flooring in OffsetAt(Instant) is tested too.
 */
#include "config/zones.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <map>
#include <string>
#include <utility>

namespace vn::config {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Midnight UTC of the civil date plus the hours and minutes, so Utc(2026, 3, 29, 1, 0) is 01:00
// UTC on 29 March 2026.
sys_seconds Utc(int y, unsigned m, unsigned d, int hh, int mm) {
  sys_seconds day = date::sys_days{date::year{y} / m / d};
  return day + hours{hh} + std::chrono::minutes{mm};
}

TEST(ZoneNames, EmbeddedListsHoldTheExpectedNames) {
  EXPECT_EQ(canonicalZones().size(), 524u);
  EXPECT_EQ(legacyZones().size(), 73u);

  std::map<std::string, int> per_area;
  // Groups each canonical name by the text before its first slash, so
  // "America/Argentina/Buenos_Aires" counts under "America". A name without a slash would become
  // its own key and break the map comparison below.
  for (std::string_view n : canonicalZones()) per_area[std::string(n.substr(0, n.find('/')))]++;
  // The counts add up to 524, the size checked above, so every canonical name lies in one of these
  // eleven areas.
  std::map<std::string, int> want = {{"Africa", 54}, {"America", 169}, {"Antarctica", 12}, {"Arctic", 1},
                                     {"Asia", 99},   {"Atlantic", 12}, {"Australia", 23},  {"Etc", 35},
                                     {"Europe", 64}, {"Indian", 11},   {"Pacific", 44}};
  EXPECT_EQ(per_area, want);

  for (const char* n : {"Etc/UTC", "Etc/GMT", "Europe/Berlin", "America/New_York", "America/Argentina/Buenos_Aires"}) {
    EXPECT_TRUE(canonicalZones().contains(n)) << n;
  }
  // Plain "UTC" and "GMT" are only in the legacy list, and the canonical list has their "Etc/"
  // forms instead; the empty name is in neither list.
  for (const char* n : {"UTC", "GMT", "US/Eastern", "GB-Eire", "Zulu", "Factory", ""}) {
    EXPECT_FALSE(canonicalZones().contains(n)) << n;
  }
  for (const char* n : {"Brazil/Acre", "UTC", "GMT", "US/Eastern", "Zulu", "NZ-CHAT"}) {
    EXPECT_TRUE(legacyZones().contains(n)) << n;
  }
  EXPECT_FALSE(legacyZones().contains("Factory"));
}

TEST(ZoneNames, FoldedNamesMapToTheListedSpelling) {
  // A size of exactly 524 + 73 means no canonical name and legacy name fold to the same
  // lower-cased key. For example, "UTC" and "Etc/UTC" stay separate entries.
  EXPECT_EQ(zonesByFoldedName().size(), 524u + 73u);
  EXPECT_EQ(zonesByFoldedName().at("us/eastern"), "US/Eastern");
  EXPECT_EQ(zonesByFoldedName().at("europe/berlin"), "Europe/Berlin");
  EXPECT_EQ(zonesByFoldedName().at("utc"), "UTC");
  EXPECT_EQ(zonesByFoldedName().at("etc/utc"), "Etc/UTC");
}

TEST(LoadZone, AcceptsOnlyExactListedNames) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"Europe/Berlin", true},
      {"America/New_York", true},
      {"Etc/UTC", true},
      {"Etc/GMT+5", true},
      {"UTC", true},
      {"GMT", true},
      {"", false},
      {"utc", false},
      {"europe/berlin", false},
      {"US/Eastern", false},  // legacy names are read back, never written
      {"Zulu", false},
      {"Europe/Berlin ", false},
      {"Europe/Atlantis", false},
      // Present as files under /usr/share/zoneinfo, but not zone names.
      {"posix/Europe/Berlin", false},
      {"right/UTC", false},
      {"zone.tab", false},
      {"../../../etc/passwd", false},
      {"Europe/../Europe/Berlin", false},
      {"/usr/share/zoneinfo/Europe/Berlin", false},
  };
  // A case variant, a trailing space, a legacy name or a path to a real file under the zoneinfo
  // directory must all fail, because only exact listed spellings load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = loadZone(c.name);
    // ASSERT stops the test at the first mismatch, so `zone->` below is reached only when a zone
    // was actually found.
    ASSERT_EQ(zone.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(zone->Name(), c.name);
    }
  }
}

TEST(ResolveStoredZone, ReadsLegacyNamesAndAnyLetterCase) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"europe/berlin", "Europe/Berlin"},
      {"EUROPE/BERLIN", "Europe/Berlin"},
      {"utc", "UTC"},
      {"UTC", "UTC"},
      {"us/eastern", "US/Eastern"},
      {"US/Eastern", "US/Eastern"},
      {"gb-eire", "GB-Eire"},
      {"etc/gmt-14", "Etc/GMT-14"},
      {"", nullptr},
      {"Factory", nullptr},
      {"posix/Europe/Berlin", nullptr},
      {"../../../etc/passwd", nullptr},
      {"Europe/Berlin/..", nullptr},
  };
  // Any letter case resolves to the listed spelling. Path-like names fail because only names in
  // the lists are looked up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = resolveStoredZone(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(zone.has_value());
      continue;
    }
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->Name(), c.want);
  }
}

TEST(Zone, OffsetsFollowDaylightSaving) {
  auto berlin = loadZone("Europe/Berlin");
  auto new_york = loadZone("America/New_York");
  // The legacy name loads only through the lenient reader, and it must give the same offsets as
  // America/New_York.
  auto eastern = resolveStoredZone("us/eastern");
  ASSERT_TRUE(berlin && new_york && eastern);

  // Berlin is one hour east in winter and two hours east in summer.
  EXPECT_EQ(berlin->OffsetAt(Utc(2026, 1, 15, 12, 0)), 3600);
  EXPECT_EQ(berlin->OffsetAt(Utc(2026, 7, 15, 12, 0)), 7200);
  // The spring change happens at 01:00 UTC on the last Sunday of March.
  EXPECT_EQ(berlin->OffsetAt(Utc(2026, 3, 29, 1, 0) - seconds{1}), 3600);
  // From the exact second of the change, the new offset already holds.
  EXPECT_EQ(berlin->OffsetAt(Utc(2026, 3, 29, 1, 0)), 7200);
  EXPECT_EQ(new_york->OffsetAt(Utc(2026, 1, 15, 12, 0)), -5 * 3600);
  EXPECT_EQ(new_york->OffsetAt(Utc(2026, 7, 15, 12, 0)), -4 * 3600);
  EXPECT_EQ(eastern->OffsetAt(Utc(2026, 7, 15, 12, 0)), -4 * 3600);

  // A nanosecond instant reads the offset of its whole second.
  EXPECT_EQ(berlin->OffsetAt(Instant{Utc(2026, 3, 29, 1, 0)} - nanoseconds{1}), 3600);

  // 12:00 UTC plus 7200 seconds reads 14:00 on the wall clock. Both sides are compared as raw
  // counts because local_seconds and sys_seconds are distinct types.
  EXPECT_EQ(berlin->ToLocal(Utc(2026, 7, 15, 12, 0)).time_since_epoch(),
            (Utc(2026, 7, 15, 14, 0)).time_since_epoch());
}

// These instants fall after the changes listed in the zone files, so their offsets come from each
// file's closing rule. Lord_Howe covers a half-hour shift (11 h to 10.5 h), and Santiago covers a
// southern-hemisphere spring.
TEST(Zone, OffsetsAfterTheLastListedChangeFollowTheZonesRule) {
  struct Case {
    const char* zone;
    sys_seconds change;
    int64_t before;
    int64_t after;
  } cases[] = {
      {"Europe/Berlin", Utc(2038, 3, 28, 1, 0), 3600, 7200},
      {"Europe/Berlin", Utc(2038, 10, 31, 1, 0), 7200, 3600},
      {"Europe/Berlin", Utc(2045, 3, 26, 1, 0), 3600, 7200},
      {"America/New_York", Utc(2039, 3, 13, 7, 0), -5 * 3600, -4 * 3600},
      {"America/New_York", Utc(2039, 11, 6, 6, 0), -4 * 3600, -5 * 3600},
      {"US/Eastern", Utc(2039, 3, 13, 7, 0), -5 * 3600, -4 * 3600},
      {"Australia/Lord_Howe", Utc(2040, 3, 31, 15, 0), 39600, 37800},
      {"Australia/Lord_Howe", Utc(2040, 10, 6, 15, 30), 37800, 39600},
      {"Australia/Sydney", Utc(2039, 4, 2, 16, 0), 39600, 36000},
      {"America/Santiago", Utc(2038, 9, 5, 4, 0), -4 * 3600, -3 * 3600},
      // The last listed change itself, and the first one after it.
      {"Europe/Berlin", Utc(2037, 10, 25, 1, 0), 7200, 3600},
      {"Australia/Lord_Howe", Utc(2037, 10, 3, 15, 30), 37800, 39600},
      {"Australia/Lord_Howe", Utc(2038, 4, 3, 15, 0), 39600, 37800},
  };
  for (const Case& c : cases) {
    // Several cases share a zone name, so the trace adds the change's epoch seconds to tell them
    // apart.
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.change.time_since_epoch().count()));
    // The lenient reader is used so that the legacy "US/Eastern" case loads as well.
    auto zone = resolveStoredZone(c.zone);
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->OffsetAt(c.change - seconds{1}), c.before);
    EXPECT_EQ(zone->OffsetAt(c.change), c.after);
    // One nanosecond before the change floors to the previous second, which still has the old
    // offset.
    EXPECT_EQ(zone->OffsetAt(Instant{c.change} - nanoseconds{1}), c.before);
  }
  // Zones without summer time keep their one offset.
  for (auto [name, offset] : {std::pair{"Asia/Tokyo", 9 * 3600}, {"Etc/GMT+5", -5 * 3600}, {"UTC", 0},
                              {"Asia/Kolkata", 19800}}) {
    SCOPED_TRACE(name);
    auto zone = loadZone(name);
    ASSERT_TRUE(zone.has_value());
    for (int y : {2038, 2050, 2200}) EXPECT_EQ(zone->OffsetAt(Utc(y, 7, 1, 0, 0)), offset) << y;
  }
}

// Equality compares the database entry and the name. The strict and lenient loaders both end at
// "Europe/Berlin" with one shared entry.
TEST(Zone, LoadingANameTwiceGivesTheSameZone) {
  auto a = loadZone("Europe/Berlin");
  auto b = resolveStoredZone("europe/berlin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *loadZone("Europe/Paris"));
}

TEST(Zone, UtcNeedsNoDatabase) {
  Zone utc = Zone::Utc();
  EXPECT_EQ(utc.Name(), "UTC");
  // Zone::Utc has no database entry, yet it gives offset 0, and ToLocal returns the input
  // unchanged.
  EXPECT_EQ(utc.OffsetAt(Utc(2026, 7, 15, 12, 0)), 0);
  EXPECT_EQ(utc.ToLocal(Utc(2026, 7, 15, 12, 0)).time_since_epoch(), Utc(2026, 7, 15, 12, 0).time_since_epoch());
}

// Berlin's spring case starts 13 hours before the change at 01:00 UTC on 29 March. New York's
// starts before its change at 07:00 UTC, which is 02:00 local standard time. "never" asks for +5
// h, which Berlin never uses, so the search ends at from + 48 h, on 3 July 00:00.
TEST(FirstInstantAtOffset, FindsTheChangeToTheNanosecond) {
  auto berlin = loadZone("Europe/Berlin");
  auto new_york = loadZone("America/New_York");
  ASSERT_TRUE(berlin && new_york);

  struct Case {
    const char* name;
    Zone zone;
    Instant from;
    int64_t wanted;
    Instant want;
  } cases[] = {
      {"berlin spring", *berlin, Instant{Utc(2026, 3, 28, 12, 0)}, 7200, Instant{Utc(2026, 3, 29, 1, 0)}},
      {"berlin autumn", *berlin, Instant{Utc(2026, 10, 24, 23, 30)}, 3600, Instant{Utc(2026, 10, 25, 1, 0)}},
      {"new york spring", *new_york, Instant{Utc(2026, 3, 7, 20, 0)}, -4 * 3600, Instant{Utc(2026, 3, 8, 7, 0)}},
      // Already there: one nanosecond on.
      {"already", *berlin, Instant{Utc(2026, 7, 1, 0, 0)}, 7200, Instant{Utc(2026, 7, 1, 0, 0)} + nanoseconds{1}},
      // Never reached within the 48 hours searched: the end of the search.
      {"never", *berlin, Instant{Utc(2026, 7, 1, 0, 0)}, 5 * 3600, Instant{Utc(2026, 7, 3, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstInstantAtOffset(c.zone, c.from, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace vn::config
