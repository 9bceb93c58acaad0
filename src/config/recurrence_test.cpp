/*
 * Tests recurrence windows from input fields to UTC occurrences: ParseRecurrence's field refusals
 * and their "field: message" texts, resolveWall across daylight-saving gaps and repeats, and the
 * expansion of parsed windows through Between and Next. Occurrences are pairs of Unix seconds,
 * start and end; the helpers build UTC instants, expected occurrences, and one-off or recurring
 * inputs. Further cases cover COUNT, UNTIL in its date, UTC and local forms, exdates given in the
 * wall or the moved reading of a skipped start, the step limit that reports errRecurrenceSpin
 * while keeping what was collected, a rule that never produces, and the JSON form of an
 * occurrence.
 */
#include "config/recurrence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/errors.h"

namespace vn::config {
namespace recurrence_test {

using namespace std::chrono;

// A UTC instant from calendar fields; `s` defaults to 0 because most cases fall on whole minutes.
sys_seconds Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::int64_t Unix(sys_seconds t) { return t.time_since_epoch().count(); }

// An expected occurrence: start and end in Unix seconds, the end being the start plus `length`.
Occurrence Occ(sys_seconds start, minutes length) { return {Unix(start), Unix(start + length)}; }

// A recurring input: zone, start, duration and rule, with exdates optional; ends_at is left unset,
// as a recurring window requires.
RecurrenceInput Recurring(std::string tz, std::string start, std::int64_t minutes_long, std::string rule,
                          std::vector<std::string> exdates = {}) {
  RecurrenceInput in;
  in.timezone = std::move(tz);
  in.starts_at = std::move(start);
  in.duration_minutes = minutes_long;
  in.rrule = std::move(rule);
  in.exdates = std::move(exdates);
  return in;
}

// A one-off input: zone, start and end; duration and exdates keep their defaults, which a one-off
// window requires.
RecurrenceInput OneOff(std::string tz, std::string start, std::string end) {
  RecurrenceInput in;
  in.timezone = std::move(tz);
  in.starts_at = std::move(start);
  in.ends_at = std::move(end);
  return in;
}

// The field error ParseRecurrence throws, as "field: message".
std::string Refusal(const RecurrenceInput& in) {
  // Returns "<accepted>" when parsing succeeds, so accepted and refused cases share one table.
  try {
    ParseRecurrence(in);
  } catch (const base::Error& e) {
    // Any other kind of base::Error gives a "not a field error" text that no expected string
    // matches, so it fails visibly.
    const auto* w = e.As<WindowFieldError>();
    if (w == nullptr) return std::string("not a field error: ") + e.what();
    // Also checks that what() is exactly the field name, ": " and the field message joined.
    EXPECT_EQ(std::string(e.what()), w->Field() + ": " + w->FieldMessage());
    return e.what();
  }
  return "<accepted>";
}

TEST(RecurrenceTest, SpinSentinelText) {
  EXPECT_STREQ(errRecurrenceSpin.what(), "store: recurrence walked too far");
}

// Each case names one input and the refusal text, or "<accepted>", that it must produce.
TEST(RecurrenceTest, FieldErrors) {
  struct Case {
    const char* name;
    RecurrenceInput in;
    const char* want;
  };
  // 201 exdates are one over the limit of 200; the count is refused before any of them is checked
  // as an occurrence.
  RecurrenceInput too_many = Recurring("UTC", "2026-01-01T00:00", 60, "FREQ=DAILY");
  too_many.exdates.assign(201, "2026-01-02T00:00");
  // ends_at on a recurring window is refused; a recurring window takes duration_minutes.
  RecurrenceInput with_end = Recurring("UTC", "2026-01-01T00:00", 60, "FREQ=DAILY");
  with_end.ends_at = "2026-01-01T01:00";
  // A one-off window must not carry a duration.
  RecurrenceInput one_off_duration = OneOff("UTC", "2026-01-01T00:00", "2026-01-01T01:00");
  one_off_duration.duration_minutes = 5;
  // A one-off window must not carry exdates.
  RecurrenceInput one_off_exdates = OneOff("UTC", "2026-01-01T00:00", "2026-01-01T01:00");
  one_off_exdates.exdates = {"2026-01-01T00:00"};
  // Worked limits: 90 days is 129600 minutes (90 × 24 × 60), and from 1 March to 30 May is 31 + 30
  // + 29 = 90 days, so one more minute is refused. Fields are checked in order: a bad start is
  // reported even when the end is "x", and exdates[0] failing its occurrence check is reported
  // before exdates[1] "x" is read. The year range 1 to 9999 is enforced for rules but not for
  // one-off windows.
  const Case cases[] = {
      {"no zone", OneOff("", "2026-01-01T00:00", "2026-01-01T01:00"), "timezone: is required"},
      {"zone in the wrong case", OneOff("utc", "2026-01-01T00:00", "2026-01-01T01:00"),
       "timezone: unknown IANA timezone \"utc\""},
      {"zone with a path", OneOff("../../etc/passwd", "2026-01-01T00:00", "2026-01-01T01:00"),
       "timezone: unknown IANA timezone \"../../etc/passwd\""},
      {"start with seconds", OneOff("UTC", "2026-01-01T00:00:00", "x"), "starts_at: want local time as YYYY-MM-DDTHH:MM"},
      {"start not a date", OneOff("UTC", "2026-02-30T00:00", "x"), "starts_at: want local time as YYYY-MM-DDTHH:MM"},
      {"start hour 24", OneOff("UTC", "2026-01-01T24:00", "x"), "starts_at: want local time as YYYY-MM-DDTHH:MM"},
      {"start one-digit minute", OneOff("UTC", "2026-01-01T10:5", "x"), "starts_at: want local time as YYYY-MM-DDTHH:MM"},
      {"start with a zone", OneOff("UTC", "2026-01-01T10:05Z", "x"), "starts_at: want local time as YYYY-MM-DDTHH:MM"},
      {"one-off without end", OneOff("UTC", "2026-01-01T00:00", ""), "ends_at: is required for a one-off window"},
      {"one-off with duration", one_off_duration,
       "duration_minutes: is for a recurring window; a one-off window takes ends_at"},
      {"one-off with exdates", one_off_exdates, "exdates: is for a recurring window"},
      {"one-off bad end", OneOff("UTC", "2026-01-01T00:00", "tomorrow"), "ends_at: want local time as YYYY-MM-DDTHH:MM"},
      {"end equal to start", OneOff("UTC", "2026-03-01T00:00", "2026-03-01T00:00"), "ends_at: must be after starts_at"},
      {"end before start", OneOff("UTC", "2026-03-01T00:00", "2026-02-28T23:59"), "ends_at: must be after starts_at"},
      {"exactly 90 days", OneOff("UTC", "2026-03-01T00:00", "2026-05-30T00:00"), "<accepted>"},
      {"one-digit hour", OneOff("UTC", "2026-03-01T9:00", "2026-03-01T10:00"), "<accepted>"},
      {"a minute over 90 days", OneOff("UTC", "2026-03-01T00:00", "2026-05-30T00:01"),
       "ends_at: a window lasts at most 90 days"},
      {"recurring with end", with_end, "ends_at: is for a one-off window; a recurring window takes duration_minutes"},
      {"recurring without duration", Recurring("UTC", "2026-01-01T00:00", 0, "FREQ=DAILY"),
       "duration_minutes: is required for a recurring window"},
      {"recurring negative duration", Recurring("UTC", "2026-01-01T00:00", -5, "FREQ=DAILY"),
       "duration_minutes: is required for a recurring window"},
      {"recurring over 90 days", Recurring("UTC", "2026-01-01T00:00", 129601, "FREQ=DAILY"),
       "duration_minutes: a window lasts at most 90 days"},
      {"recurring 90 days", Recurring("UTC", "2026-01-01T00:00", 129600, "FREQ=YEARLY"), "<accepted>"},
      {"minutely in any case", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=MiNuTeLy"),
       "rrule: FREQ=MINUTELY is not supported; the finest is HOURLY"},
      {"secondly", Recurring("UTC", "2026-01-01T00:00", 5, "RRULE:FREQ=SECONDLY"),
       "rrule: FREQ=SECONDLY is not supported; the finest is HOURLY"},
      {"dtstart", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY; dtstart=20260101T000000"),
       "rrule: must not carry DTSTART; starts_at and timezone give it"},
      {"tzid", Recurring("UTC", "2026-01-01T00:00", 5, "TZID=Europe/Berlin;FREQ=DAILY"),
       "rrule: must not carry TZID; starts_at and timezone give it"},
      {"count and until", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY;COUNT=3;UNTIL=20260110"),
       "rrule: give COUNT or UNTIL, not both"},
      {"bad until", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY;UNTIL=2026-01-10"),
       "rrule: UNTIL \"2026-01-10\" is not a date or date-time"},
      {"until not a date", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY;UNTIL=20260230"),
       "rrule: UNTIL \"20260230\" is not a date or date-time"},
      {"expander refusal", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY;BYHOUR=99"),
       "rrule: BYHOUR value \"99\" is not valid"},
      {"only until", Recurring("UTC", "2026-01-01T00:00", 5, "UNTIL=20260110"), "rrule: the rule has an empty part"},
      {"build refusal", Recurring("UTC", "2026-01-01T01:00", 5, "FREQ=HOURLY;INTERVAL=24;BYHOUR=3"),
       "rrule: BYHOUR names no hour that INTERVAL reaches from the start"},
      {"too many exdates", too_many, "exdates: at most 200"},
      {"rule from year 0", Recurring("Europe/Berlin", "0000-01-01T00:00", 5, "FREQ=DAILY"),
       "rrule: the start lies outside the years 1 to 9999"},
      {"rule from the last minute of 9999", Recurring("Europe/Berlin", "9999-12-31T23:59", 5, "FREQ=DAILY"), "<accepted>"},
      {"one-off in year 0", OneOff("Europe/Berlin", "0000-01-01T00:00", "0000-01-02T00:00"), "<accepted>"},
      {"exdate not a local time", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY", {"2026-01-02T00:00", "soon"}),
       "exdates[1]: want local time as YYYY-MM-DDTHH:MM"},
      {"exdate not an occurrence", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY", {"2026-01-02T00:01", "x"}),
       "exdates[0]: is not an occurrence of the window"},
      {"exdate before the start", Recurring("UTC", "2026-01-05T00:00", 5, "FREQ=DAILY", {"2026-01-04T00:00"}),
       "exdates[0]: is not an occurrence of the window"},
      {"exdate after the count", Recurring("UTC", "2026-01-01T00:00", 5, "FREQ=DAILY;COUNT=3", {"2026-01-04T00:00"}),
       "exdates[0]: is not an occurrence of the window"},
  };
  // The case name labels any failure, since several inputs share a refusal text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.in), c.want);
  }
}

// Each case resolves one wall time in one zone to the UTC instant it names.
TEST(RecurrenceTest, ResolveWall) {
  struct Case {
    const char* zone;
    WallTime wall;
    sys_seconds want;
  };
  auto w = [](int y, unsigned mo, unsigned d, int h, int mi) {
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
  };
  // Worked gap: 02:30 on 29 March 2026 does not exist in Berlin; moved later by the one-hour gap
  // it reads 03:30 CEST (UTC+2), which is 01:30 UTC.
  const Case cases[] = {
      // Skipped: read as the wall time moved later by the gap.
      {"Europe/Berlin", w(2026, 3, 29, 2, 30), Utc(2026, 3, 29, 1, 30)},     // 03:30 CEST
      {"America/New_York", w(2026, 3, 8, 2, 30), Utc(2026, 3, 8, 7, 30)},    // 03:30 EDT
      // Repeated: the first pass.
      {"Europe/Berlin", w(2026, 10, 25, 2, 30), Utc(2026, 10, 25, 0, 30)},   // 02:30 CEST
      {"America/New_York", w(2026, 11, 1, 1, 30), Utc(2026, 11, 1, 5, 30)},  // 01:30 EDT
      // Ordinary.
      {"Europe/Berlin", w(2026, 1, 15, 12, 0), Utc(2026, 1, 15, 11, 0)},
      {"UTC", w(2026, 1, 15, 12, 0), Utc(2026, 1, 15, 12, 0)},
      {"Australia/Lord_Howe", w(2026, 10, 4, 2, 15), Utc(2026, 10, 3, 15, 45)},  // half-hour gap: 02:30 +11
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Each case loads its own zone by IANA name.
    Zone z = *loadZone(c.zone);
    EXPECT_EQ(resolveWall(c.wall, z), c.want);
  }
}

// A daily 02:30 window in Berlin crosses the spring gap and the autumn repeat.
TEST(RecurrenceTest, DailyAcrossDaylightSavingInBerlin) {
  Recurrence r = ParseRecurrence(Recurring("Europe/Berlin", "2026-03-27T02:30", 30, "FREQ=DAILY"));
  EXPECT_TRUE(r.Recurring());
  // With a limit of 0 the whole range is answered, here the four occurrences from 27 to 30 March.
  Expansion spring = r.Between(Utc(2026, 3, 27, 0, 0), Utc(2026, 3, 31, 0, 0), 0);
  // `error` is empty when the expansion finished within its limits.
  EXPECT_FALSE(spring.error);
  EXPECT_EQ(spring.occurrences, (std::vector<Occurrence>{
                                    Occ(Utc(2026, 3, 27, 1, 30), minutes{30}),  // 02:30 CET
                                    Occ(Utc(2026, 3, 28, 1, 30), minutes{30}),
                                    Occ(Utc(2026, 3, 29, 1, 30), minutes{30}),  // 03:30 CEST: 02:30 is skipped
                                    Occ(Utc(2026, 3, 30, 0, 30), minutes{30}),  // 02:30 CEST
                                }));
  // 02:30 on 25 October 2026 happens twice in Berlin, yet there is only one occurrence that night,
  // at the first pass.
  Expansion autumn = r.Between(Utc(2026, 10, 24, 12, 0), Utc(2026, 10, 26, 12, 0), 0);
  EXPECT_EQ(autumn.occurrences, (std::vector<Occurrence>{
                                    Occ(Utc(2026, 10, 25, 0, 30), minutes{30}),  // the first 02:30
                                    Occ(Utc(2026, 10, 26, 1, 30), minutes{30}),  // 02:30 CET
                                }));
}

// Years after 2037 must follow each zone's ongoing rule, so the UTC hour keeps its summer or
// winter offset each year.
TEST(RecurrenceTest, YearlyWindowKeepsItsLocalTimeAfter2037) {
  // Zone files list their changes up to 2037; the years after follow each
  // zone's rule, northern and southern, whole and half hours alike.
  struct Case {
    const char* zone;
    const char* starts_at;
    unsigned month, day;
    int utc_hour, utc_minute;
  } cases[] = {
      {"Europe/Berlin", "2036-06-01T12:00", 6, 1, 10, 0},        // CEST
      {"America/New_York", "2036-06-01T12:00", 6, 1, 16, 0},     // EDT
      {"Australia/Lord_Howe", "2036-01-15T12:00", 1, 15, 1, 0},  // +11 in its summer
      {"Australia/Lord_Howe", "2036-07-15T12:00", 7, 15, 1, 30},  // +10:30 in its winter
      {"Australia/Sydney", "2036-01-15T12:00", 1, 15, 1, 0},     // AEDT
      {"America/Santiago", "2036-01-15T12:00", 1, 15, 15, 0},    // -03 in its summer
      {"America/Santiago", "2036-07-15T12:00", 7, 15, 16, 0},    // -04 in its winter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.starts_at);
    Recurrence r = ParseRecurrence(Recurring(c.zone, c.starts_at, 60, "FREQ=YEARLY"));
    std::vector<Occurrence> want;
    // One occurrence per year from 2036 to 2040, each at the same UTC time.
    for (int y = 2036; y <= 2040; ++y) {
      want.push_back(Occ(Utc(y, c.month, c.day, c.utc_hour, c.utc_minute), minutes{60}));
    }
    // Next from the start of 2036 with a limit of 5 yields exactly those five years.
    Expansion e = r.Next(Utc(2036, 1, 1, 0, 0), 5);
    EXPECT_FALSE(e.error);
    EXPECT_EQ(e.occurrences, want);
  }
}

// COUNT=3 yields three occurrences even when up to ten are asked for.
TEST(RecurrenceTest, CountAndExdates) {
  Recurrence three = ParseRecurrence(Recurring("UTC", "2026-01-01T10:00", 60, "FREQ=DAILY;COUNT=3"));
  Expansion all = three.Next(Utc(2025, 1, 1, 0, 0), 10);
  EXPECT_EQ(all.occurrences.size(), 3u);

  // Removing 2 January leaves two occurrences, not three: COUNT counts the removed one, so 4
  // January is not added in its place.
  Recurrence two = ParseRecurrence(Recurring("UTC", "2026-01-01T10:00", 60, "FREQ=DAILY;COUNT=3", {"2026-01-02T10:00"}));
  EXPECT_EQ(two.Next(Utc(2025, 1, 1, 0, 0), 10).occurrences,
            (std::vector<Occurrence>{Occ(Utc(2026, 1, 1, 10, 0), minutes{60}), Occ(Utc(2026, 1, 3, 10, 0), minutes{60})}));
}

TEST(RecurrenceTest, ExdateOnASkippedNightInEitherForm) {
  // On 29 March the 02:30 start is moved to 03:30; an exdate in either reading removes it.
  for (const char* exdate : {"2026-03-29T02:30", "2026-03-29T03:30"}) {
    SCOPED_TRACE(exdate);
    Recurrence r = ParseRecurrence(Recurring("Europe/Berlin", "2026-03-27T02:30", 30, "FREQ=DAILY", {exdate}));
    // The range holds the 29 and 30 March occurrences; 28 March's, at 01:30 UTC, begins before it,
    // so only 30 March is left.
    EXPECT_EQ(r.Between(Utc(2026, 3, 28, 12, 0), Utc(2026, 3, 30, 12, 0), 0).occurrences,
              (std::vector<Occurrence>{Occ(Utc(2026, 3, 30, 0, 30), minutes{30})}));
  }
  // Both forms of the one moved start, in either order.
  for (auto [first, second] : {std::pair{"2026-03-29T02:30", "2026-03-29T03:30"},
                               std::pair{"2026-03-29T03:30", "2026-03-29T02:30"}}) {
    SCOPED_TRACE(first);
    // Naming the one moved start in both forms is accepted, in either order, with the same result
    // as naming it once.
    Recurrence r = ParseRecurrence(Recurring("Europe/Berlin", "2026-03-27T02:30", 30, "FREQ=DAILY", {first, second}));
    EXPECT_EQ(r.Between(Utc(2026, 3, 28, 12, 0), Utc(2026, 3, 30, 12, 0), 0).occurrences,
              (std::vector<Occurrence>{Occ(Utc(2026, 3, 30, 0, 30), minutes{30})}));
  }
  // 03:30 on an ordinary night is no occurrence in either form.
  EXPECT_EQ(Refusal(Recurring("Europe/Berlin", "2026-03-27T02:30", 30, "FREQ=DAILY", {"2026-03-28T03:30"})),
            "exdates[0]: is not an occurrence of the window");
}

// Each case counts the occurrences of a daily Berlin window under one UNTIL form.
TEST(RecurrenceTest, Until) {
  struct Case {
    const char* name;
    const char* rule;
    std::size_t want;  // occurrences from 2026-01-08 on
  };
  // Daily at 23:00 in Berlin (22:00 UTC in winter), from 2026-01-08.
  const Case cases[] = {
      {"date alone includes 23:00 local that day", "FREQ=DAILY;UNTIL=20260110", 3},
      {"utc instant at the start", "FREQ=DAILY;UNTIL=20260110T220000Z", 3},
      {"utc instant a second before", "FREQ=DAILY;UNTIL=20260110T215959Z", 2},
      {"local date-time", "FREQ=DAILY;UNTIL=20260110T230000", 3},
      {"local date-time a second before", "FREQ=DAILY;UNTIL=20260110T225959", 2},
      {"lower-case name", "FREQ=DAILY;until=20260109", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is 23:00 local, late in the day, so a date-only UNTIL still has to include it.
    Recurrence r = ParseRecurrence(Recurring("Europe/Berlin", "2026-01-08T23:00", 30, c.rule));
    // Asking from 1 January, before the start, with a limit of 100 yields every occurrence the
    // UNTIL allows.
    Expansion e = r.Next(Utc(2026, 1, 1, 0, 0), 100);
    EXPECT_FALSE(e.error);
    EXPECT_EQ(e.occurrences.size(), c.want);
  }
}

TEST(RecurrenceTest, NextStartsWithTheOccurrenceInProgress) {
  // A one-hour daily window from 02:00 UTC.
  Recurrence r = ParseRecurrence(Recurring("UTC", "2026-01-01T02:00", 60, "FREQ=DAILY"));
  // At 02:30 the 5 January window is still running, so it comes first.
  EXPECT_EQ(r.Next(Utc(2026, 1, 5, 2, 30), 2).occurrences,
            (std::vector<Occurrence>{Occ(Utc(2026, 1, 5, 2, 0), minutes{60}), Occ(Utc(2026, 1, 6, 2, 0), minutes{60})}));
  // Ending exactly one second after now: over.
  EXPECT_EQ(r.Next(Utc(2026, 1, 5, 2, 59, 59), 1).occurrences,
            (std::vector<Occurrence>{Occ(Utc(2026, 1, 6, 2, 0), minutes{60})}));
}

TEST(RecurrenceTest, BetweenLimitAndBounds) {
  // Two-hour windows every six hours, from midnight.
  Recurrence r = ParseRecurrence(Recurring("UTC", "2026-01-01T00:00", 120, "FREQ=HOURLY;INTERVAL=6"));
  Expansion e = r.Between(Utc(2026, 1, 1, 7, 0), Utc(2026, 1, 2, 0, 0), 0);
  // Ending after 07:00 (the 06:00 one runs to 08:00), starting before midnight.
  EXPECT_EQ(e.occurrences, (std::vector<Occurrence>{Occ(Utc(2026, 1, 1, 6, 0), minutes{120}),
                                                    Occ(Utc(2026, 1, 1, 12, 0), minutes{120}),
                                                    Occ(Utc(2026, 1, 1, 18, 0), minutes{120})}));
  // A limit of 2 cuts the same three to the first two.
  EXPECT_EQ(r.Between(Utc(2026, 1, 1, 7, 0), Utc(2026, 1, 2, 0, 0), 2).occurrences.size(), 2u);
  // The range ends exactly at the first start, so that occurrence is not included.
  EXPECT_TRUE(r.Between(Utc(2025, 1, 1, 0, 0), Utc(2026, 1, 1, 0, 0), 0).occurrences.empty());
}

TEST(RecurrenceTest, OneOffBetween) {
  // The window spans the spring change in New York, 01:00 to 04:00 local.
  Recurrence r = ParseRecurrence(OneOff("America/New_York", "2026-03-08T01:00", "2026-03-08T04:00"));
  EXPECT_FALSE(r.Recurring());
  // 01:00 EST is 06:00 UTC; 04:00 EDT is 08:00 UTC.
  Occurrence want = Occ(Utc(2026, 3, 8, 6, 0), minutes{120});
  // A range starting one second before the 08:00 UTC end still overlaps the window.
  EXPECT_EQ(r.Between(Utc(2026, 3, 8, 7, 59, 59), Utc(2026, 3, 9, 0, 0), 1).occurrences, std::vector<Occurrence>{want});
  // A range starting exactly at the end does not overlap it.
  EXPECT_TRUE(r.Between(Utc(2026, 3, 8, 8, 0), Utc(2026, 3, 9, 0, 0), 0).occurrences.empty());
  // A range ending exactly at the start does not overlap it either.
  EXPECT_TRUE(r.Between(Utc(2026, 3, 8, 0, 0), Utc(2026, 3, 8, 6, 0), 0).occurrences.empty());
  // Next before the window yields the one occurrence, even with a limit of 5.
  EXPECT_EQ(r.Next(Utc(2026, 3, 1, 0, 0), 5).occurrences, std::vector<Occurrence>{want});
}

TEST(RecurrenceTest, HourlyRuleFromLongAgoSpins) {
  // More than 500000 hours (57 years) before the range asked for.
  Recurrence r = ParseRecurrence(Recurring("UTC", "1960-01-01T00:00", 30, "FREQ=HOURLY"));
  // 1960 to 2026 is about 578000 hours, past the limit, so nothing in 2026 is reached.
  Expansion e = r.Between(Utc(2026, 1, 1, 0, 0), Utc(2026, 1, 2, 0, 0), 0);
  ASSERT_TRUE(e.error.has_value());
  // The error is errRecurrenceSpin, so callers can tell it apart from other errors.
  EXPECT_TRUE(e.error->Is(errRecurrenceSpin));
  EXPECT_TRUE(e.occurrences.empty());
  // What was collected before the limit is still answered.
  Expansion early = r.Between(Utc(2016, 12, 31, 0, 0), Utc(2030, 1, 1, 0, 0), 0);
  ASSERT_TRUE(early.error.has_value());
  ASSERT_FALSE(early.occurrences.empty());
  EXPECT_EQ(early.occurrences.front(), Occ(Utc(2016, 12, 31, 0, 0), minutes{30}));
  // Steps 0 to 499999 are the hours from the start; those from the range's
  // first hour on were collected.
  auto first_step = static_cast<std::size_t>((Unix(Utc(2016, 12, 31, 0, 0)) - Unix(Utc(1960, 1, 1, 0, 0))) / 3600);
  EXPECT_EQ(early.occurrences.size(), 500000u - first_step);
}

TEST(RecurrenceTest, RuleThatNeverProducesEndsQuietly) {
  // No February has a 30th, so the rule never yields an occurrence.
  Recurrence r = ParseRecurrence(Recurring("UTC", "2026-01-01T00:00", 30, "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30"));
  Expansion e = r.Next(Utc(2026, 1, 1, 0, 0), 1);
  // Unlike the spin case, producing nothing ends without an error and with an empty answer.
  EXPECT_FALSE(e.error);
  EXPECT_TRUE(e.occurrences.empty());
}

TEST(RecurrenceTest, OccurrenceJson) {
  // An occurrence encodes as an object whose "start" and "end" hold its Unix seconds.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(Occurrence{5, 65})), R"({"start":5,"end":65})");
}

}  // namespace recurrence_test
}  // namespace vn::config
