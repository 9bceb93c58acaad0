/*
 * Tests the on-call model end to end: which participant a schedule names at an instant, how layer
 * shifts are counted in the zone's wall-clock minutes across daylight-saving changes, how
 * restriction windows and upper layers cover lower ones, and how zone names resolve. Validate's
 * exact texts and their order are also checked, as is the JSON form. The helpers below build
 * schedules from UTC readings, and ExpectOnCall probes one schedule at many instants. Expected
 * participants come from the shift number modulo the participant count, as the worked comments in
 * each test show.
 */
#include "config/oncall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace vn::config {
namespace oncall_test {

using namespace std::chrono;

// The instant of a UTC reading.
Instant Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return Instant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}};
}

// Floors to whole seconds, so an instant with a sub-second part maps to the second that contains
// it; rotation_start is stored in this form.
std::int64_t Unix(Instant t) { return floor<seconds>(t).time_since_epoch().count(); }

// A zone-free wall reading, used to test OnCallRestriction::activeAt directly without going
// through a schedule.
local_seconds Local(int y, unsigned mo, unsigned d, int h, int mi) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

OnCallSchedule Sched(std::string name, std::string timezone = "", std::vector<OnCallLayer> layers = {}) {
  OnCallSchedule s;
  s.name = std::move(name);
  s.timezone = std::move(timezone);
  s.layers = std::move(layers);
  return s;
}

OnCallRestriction Window(std::int64_t start, std::int64_t end, std::vector<std::int64_t> days = {}) {
  OnCallRestriction r;
  r.start_minute = start;
  r.end_minute = end;
  r.days = std::move(days);
  return r;
}

// The start goes through Unix, so any sub-second part of `start` is dropped before it reaches the
// layer.
OnCallLayer Rotation(std::vector<std::string> who, Instant start, std::int64_t shift_minutes) {
  OnCallLayer l;
  l.participants = std::move(who);
  l.rotation_start = Unix(start);
  l.shift_minutes = shift_minutes;
  return l;
}

struct Probe {
  Instant at;
  const char* want;  // "" for nobody
};

// Checks both fields of each answer: on_call must be true exactly when a participant is expected.
// SCOPED_TRACE prints the probe's Unix seconds, so a failure names the instant that failed.
void ExpectOnCall(const OnCallSchedule& s, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    SCOPED_TRACE(Unix(p.at));
    OnCallAnswer a = s.OnCallAt(p.at);
    EXPECT_EQ(a.account_id, p.want);
    EXPECT_EQ(a.on_call, std::string(p.want) != "");
  }
}

TEST(OnCallTest, DailyHandOverKeepsLocalTimeAcrossSummerTime) {
  // Monday 2026-03-23 09:00 in Berlin is 08:00 UTC; summer time begins on
  // Sunday the 29th, after which 09:00 local is 07:00 UTC.
  OnCallSchedule s = Sched("s", "Europe/Berlin", {Rotation({"a", "b", "c"}, Utc(2026, 3, 23, 8, 0), 1440)});
  // Worked: Thursday 26 March 08:00 UTC is shift 3, and 3 mod 3 = 0 gives "a". 26 October is 217
  // days after 23 March, so 07:59:59 UTC is still shift 216 (mod 3 = 0, "a") and 08:00 UTC starts
  // shift 217 (mod 3 = 1, "b").
  ExpectOnCall(s, {
                      {Utc(2026, 3, 23, 8, 0), "a"},
                      {Utc(2026, 3, 24, 7, 59, 59), "a"},
                      {Utc(2026, 3, 24, 8, 0), "b"},
                      {Utc(2026, 3, 25, 8, 0), "c"},
                      {Utc(2026, 3, 26, 8, 0), "a"},
                      // Saturday 09:00 CET to Sunday 09:00 CEST: 23 real hours.
                      {Utc(2026, 3, 29, 6, 59, 59), "c"},
                      {Utc(2026, 3, 29, 7, 0), "a"},
                      {Utc(2026, 3, 30, 6, 59, 59), "a"},
                      {Utc(2026, 3, 30, 7, 0), "b"},
                      // Still 09:00 local at the end of October, 08:00 UTC again.
                      {Utc(2026, 10, 26, 7, 59, 59), "a"},  // shift 216
                      {Utc(2026, 10, 26, 8, 0), "b"},
                  });
}

TEST(OnCallTest, DailyHandOverKeepsLocalTimeWhenSummerTimeEnds) {
  // Monday 2026-10-19 09:00 CEST is 07:00 UTC; on Sunday the 25th Berlin
  // goes back to CET, after which 09:00 local is 08:00 UTC.
  OnCallSchedule s = Sched("s", "Europe/Berlin", {Rotation({"a", "b", "c"}, Utc(2026, 10, 19, 7, 0), 1440)});
  // Worked: at 07:00 UTC on the 25th the local clock reads 08:00 CET, which is 5 days 23 hours of
  // wall time after the start. That is still shift 5 (mod 3 = 2, "c"), so Saturday's shift runs 25
  // real hours. A year later is 365 days, and 365 mod 3 = 2 gives "c".
  ExpectOnCall(s, {
                      {Utc(2026, 10, 25, 6, 59, 59), "c"},  // shift 5 (Saturday's)
                      {Utc(2026, 10, 25, 7, 0), "c"},       // 08:00 CET Sunday: still Saturday's
                      {Utc(2026, 10, 25, 8, 0), "a"},       // 09:00 CET Sunday: shift 6
                      {Utc(2026, 10, 26, 7, 59, 59), "a"},
                      {Utc(2026, 10, 26, 8, 0), "b"},
                      // A year on (shift 365) the hand-over is at 09:00 CEST again.
                      {Utc(2027, 10, 19, 6, 59, 59), "b"},
                      {Utc(2027, 10, 19, 7, 0), "c"},
                  });
}

TEST(OnCallTest, HandOverKeepsLocalTimeAfter2037) {
  // From Monday 2037-06-01 09:00 CEST (07:00 UTC), daily: the zone file
  // lists no change after 2037, and summer time still moves the hand-over.
  OnCallSchedule s = Sched("s", "Europe/Berlin", {Rotation({"a", "b"}, Utc(2037, 6, 1, 7, 0), 1440)});
  // Worked: 2038-07-01 is 395 days after the start, and with two participants an odd shift is "b".
  // The probes in 2040 check that both CET and CEST offsets are still applied beyond the zone
  // data's listed years.
  ExpectOnCall(s, {
                      {Utc(2038, 7, 1, 6, 59, 59), "a"},  // shift 394
                      {Utc(2038, 7, 1, 7, 0), "b"},       // 09:00 CEST
                      {Utc(2040, 1, 15, 7, 59, 59), "b"},  // shift 957
                      {Utc(2040, 1, 15, 8, 0), "a"},       // 09:00 CET
                      {Utc(2040, 7, 1, 6, 59, 59), "b"},  // shift 1125
                      {Utc(2040, 7, 1, 7, 0), "a"},
                  });
}

TEST(OnCallTest, ShiftNumberFarFromTheStart) {
  // Hand-overs stay on the local hour after hundreds of shifts and several
  // offset changes, in both directions of the estimate.
  OnCallLayer l = Rotation({"a"}, Utc(2020, 1, 6, 8, 0), 1440);  // 09:00 CET
  // Loads the zone directly because shiftsElapsed takes a Zone rather than a schedule; the
  // dereference assumes the name resolves.
  Zone berlin = *loadZone("Europe/Berlin");
  // 2026-07-15 09:00 CEST is 07:00 UTC; days since 2020-01-06: 2382.
  EXPECT_EQ(l.shiftsElapsed(Utc(2026, 7, 15, 7, 0), berlin), 2382);
  // Worked: 15 December is 153 days after 15 July, so 2382 + 153 = 2535. Each pair brackets a
  // hand-over by one second, once in summer time and once in winter time.
  EXPECT_EQ(l.shiftsElapsed(Utc(2026, 7, 15, 6, 59, 59), berlin), 2381);
  EXPECT_EQ(l.shiftsElapsed(Utc(2026, 12, 15, 8, 0), berlin), 2535);
  EXPECT_EQ(l.shiftsElapsed(Utc(2026, 12, 15, 7, 59, 59), berlin), 2534);
  // One second before rotation_start the layer has not started, which is reported as nullopt
  // rather than as a negative shift.
  EXPECT_EQ(l.shiftsElapsed(Utc(2020, 1, 6, 7, 59, 59), berlin), std::nullopt);
  EXPECT_EQ(l.shiftsElapsed(Utc(2020, 1, 6, 8, 0), berlin), 0);
}

TEST(OnCallTest, HandOverInSkippedHour) {
  // Daily shifts from 02:30 local the day before the clocks jump from 02:00
  // to 03:00: the hand-over at 02:30, which does not exist that night.
  struct Case {
    const char* zone;
    Instant start;     // 02:30 local the day before
    Instant hand_over; // where the next shift begins
  };
  const Case cases[] = {
      // New York (08 March 2026, 07:00 UTC): at the change, 03:00 EDT.
      {"America/New_York", Utc(2026, 3, 7, 7, 30), Utc(2026, 3, 8, 7, 0)},
      // Berlin (29 March 2026, 01:00 UTC): one nanosecond after 03:30 CEST.
      {"Europe/Berlin", Utc(2026, 3, 28, 1, 30), Utc(2026, 3, 29, 1, 30) + nanoseconds{1}},
  };
  // Each zone pins the exact instant of the next hand-over to nanosecond precision. The instant
  // one nanosecond earlier must still answer "a", and the hand-over itself must answer "b".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    OnCallSchedule s = Sched("s", c.zone, {Rotation({"a", "b"}, c.start, 1440)});
    EXPECT_EQ(s.OnCallAt(c.hand_over - nanoseconds{1}).account_id, "a");
    EXPECT_EQ(s.OnCallAt(c.hand_over).account_id, "b");
  }
}

TEST(OnCallTest, RepeatedHourCountsWallMinutes) {
  // Hourly shifts from 00:00 CEST on 25 October 2026 in Berlin, where the
  // hour from 02:00 repeats: the wall time 02:00 is taken on its second
  // pass (01:00 UTC), so shift 1 runs two real hours.
  OnCallSchedule s = Sched("s", "Europe/Berlin", {Rotation({"a", "b", "c"}, Utc(2026, 10, 24, 22, 0), 60)});
  // Worked: shift 0 is 00:00 to 01:00 CEST. Shift 1 runs from 01:00 CEST (23:00 UTC) until wall
  // 02:00 on its second pass (01:00 UTC), so 00:30 UTC is still "b". Shift 3 starts at 03:00 CET
  // (02:00 UTC) and wraps round to "a".
  ExpectOnCall(s, {
                      {Utc(2026, 10, 24, 22, 59, 59), "a"},
                      {Utc(2026, 10, 24, 23, 0), "b"},
                      {Utc(2026, 10, 25, 0, 30), "b"},
                      {Utc(2026, 10, 25, 1, 0), "c"},
                      {Utc(2026, 10, 25, 2, 0), "a"},
                  });
}

TEST(OnCallTest, UpperLayerCoversLowerWithinItsWindow) {
  OnCallLayer lower = Rotation({"night"}, Utc(2026, 1, 1, 0, 0), 10080);
  OnCallLayer upper = Rotation({"day"}, Utc(2026, 1, 1, 0, 0), 10080);
  upper.name = "business hours";
  // 540 to 1020 is 09:00 to 17:00, Monday to Friday. Both layers use weekly shifts of 10080
  // minutes with a single participant, so only the window decides which layer answers.
  upper.restriction = Window(540, 1020, {1, 2, 3, 4, 5});
  OnCallSchedule s = Sched("s", "UTC", {lower, upper});

  OnCallAnswer weekday_noon = s.OnCallAt(Utc(2026, 3, 4, 12, 0));  // a Wednesday
  EXPECT_EQ(weekday_noon.account_id, "day");
  EXPECT_EQ(weekday_noon.layer, "business hours");
  EXPECT_TRUE(weekday_noon.on_call);

  // On Saturday the upper window is closed. The unnamed lower layer answers with the label "layer
  // 1", counted from 1.
  OnCallAnswer saturday_noon = s.OnCallAt(Utc(2026, 3, 7, 12, 0));
  EXPECT_EQ(saturday_noon.account_id, "night");
  EXPECT_EQ(saturday_noon.layer, "layer 1");

  EXPECT_EQ(s.OnCallAt(Utc(2026, 3, 4, 20, 0)).account_id, "night");
  EXPECT_EQ(s.OnCallAt(Utc(2026, 3, 4, 17, 0)).account_id, "night");  // the end is exclusive
  EXPECT_EQ(s.OnCallAt(Utc(2026, 3, 4, 9, 0)).account_id, "day");
}

TEST(OnCallTest, LayerBeforeItsStartLeavesItToTheLayerBelow) {
  OnCallLayer lower = Rotation({"x"}, Utc(2026, 1, 1, 0, 0), 60);
  OnCallLayer upper = Rotation({"y"}, Utc(2026, 6, 1, 0, 0), 60);
  // The empty timezone reads in UTC. A layer before its rotation_start has nobody, so the layer
  // below it answers.
  OnCallSchedule s = Sched("s", "", {lower, upper});
  OnCallAnswer before = s.OnCallAt(Utc(2026, 5, 31, 23, 59, 59));
  EXPECT_EQ(before.account_id, "x");
  EXPECT_EQ(before.layer, "layer 1");
  OnCallAnswer after = s.OnCallAt(Utc(2026, 6, 1, 0, 0));
  EXPECT_EQ(after.account_id, "y");
  EXPECT_EQ(after.layer, "layer 2");

  // With no layer answering, every field of the answer is empty or false.
  OnCallSchedule only_future = Sched("s", "", {upper});
  OnCallAnswer nobody = only_future.OnCallAt(Utc(2026, 1, 1, 0, 0));
  EXPECT_FALSE(nobody.on_call);
  EXPECT_EQ(nobody.account_id, "");
  EXPECT_EQ(nobody.layer, "");
}

TEST(OnCallTest, LayersThatCannotAnswer) {
  OnCallLayer empty = Rotation({}, Utc(2026, 1, 1, 0, 0), 60);
  OnCallLayer no_shift = Rotation({"a"}, Utc(2026, 1, 1, 0, 0), 0);
  OnCallLayer negative = Rotation({"a"}, Utc(2026, 1, 1, 0, 0), -5);
  OnCallLayer huge = Rotation({"a", "b"}, Utc(2026, 1, 1, 0, 0), std::int64_t{1} << 62);
  OnCallLayer ancient = Rotation({"a"}, Utc(2026, 1, 1, 0, 0), 60);
  ancient.rotation_start = std::numeric_limits<std::int64_t>::min();
  // `huge` is left out of this loop; it is checked separately below because it does answer.
  for (const OnCallLayer& l : {empty, no_shift, negative, ancient}) {
    OnCallSchedule s = Sched("s", "", {l});
    EXPECT_FALSE(s.OnCallAt(Utc(2026, 2, 1, 0, 0)).on_call);
  }
  // A shift longer than time can hold never hands over.
  OnCallSchedule s = Sched("s", "", {huge});
  // A shift of 2^62 minutes never ends within the range of an Instant, so shift 0's participant
  // "a" stays on call even in 2200.
  EXPECT_EQ(s.OnCallAt(Utc(2200, 2, 1, 0, 0)).account_id, "a");
}

TEST(OnCallTest, RestrictionWindows) {
  struct Case {
    const char* name;
    OnCallRestriction r;
    local_seconds at;
    bool want;
  };
  // 2026-03-06 is a Friday.
  const OnCallRestriction night = Window(1320, 360, {5});
  const Case cases[] = {
      {"past midnight: friday 23:00", night, Local(2026, 3, 6, 23, 0), true},
      {"past midnight: saturday 03:00 belongs to friday", night, Local(2026, 3, 7, 3, 0), true},
      {"past midnight: friday 03:00 belongs to thursday", night, Local(2026, 3, 6, 3, 0), false},
      {"past midnight: saturday 06:00 is closed", night, Local(2026, 3, 7, 6, 0), false},
      {"past midnight: friday 12:00 is between", night, Local(2026, 3, 6, 12, 0), false},
      {"past midnight: saturday 22:00 is not a window day", night, Local(2026, 3, 7, 22, 0), false},
      {"whole day", Window(0, 0), Local(2026, 3, 8, 0, 0), true},
      {"whole day on chosen days", Window(0, 0, {1}), Local(2026, 3, 8, 12, 0), false},
      {"end 1440 closes at midnight", Window(1200, 1440), Local(2026, 3, 8, 23, 59), true},
      {"start equals end runs a full day", Window(600, 600), Local(2026, 3, 8, 5, 0), true},
      {"open at the start minute", Window(540, 1020), Local(2026, 3, 8, 9, 0), true},
      {"closed before it", Window(540, 1020), Local(2026, 3, 8, 8, 59), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.activeAt(c.at), c.want);
  }
}

TEST(OnCallTest, RestrictionIsReadInTheScheduleZone) {
  // 22:00 to 06:00 in New York; 03:00 UTC on a Tuesday is 22:00 EST Monday.
  OnCallLayer l = Rotation({"a"}, Utc(2026, 1, 1, 0, 0), 1440);
  // Worked: 03:00 UTC on Tuesday 13 January is 22:00 EST on Monday, the opening minute of the
  // Monday window. At 02:59 UTC it is 21:59 local, so the window is still closed.
  l.restriction = Window(1320, 360, {1});
  OnCallSchedule s = Sched("s", "America/New_York", {l});
  EXPECT_TRUE(s.OnCallAt(Utc(2026, 1, 13, 3, 0)).on_call);
  EXPECT_FALSE(s.OnCallAt(Utc(2026, 1, 13, 2, 59)).on_call);
}

TEST(OnCallTest, Location) {
  struct Case {
    const char* timezone;
    const char* want;
  };
  // A name that does not resolve, including one shaped like a file path, falls back to UTC rather
  // than failing.
  const Case cases[] = {
      {"", "UTC"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"europe/berlin", "Europe/Berlin"},  // stored in another letter case
      {"US/Eastern", "US/Eastern"},        // a legacy name
      {"Nowhere/Land", "UTC"},
      {"../../etc/passwd", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timezone);
    OnCallSchedule s = Sched("s", c.timezone);
    EXPECT_EQ(s.Location().Name(), c.want);
  }
}

TEST(OnCallTest, Participants) {
  OnCallSchedule s = Sched("s", "", {Rotation({"a", "b"}, Utc(2026, 1, 1, 0, 0), 60),
                              Rotation({"b", "c", "a"}, Utc(2026, 1, 1, 0, 0), 60)});
  // Ordered by first appearance across layers, so "c" comes after "a" and "b" even though the
  // second layer lists it first. Duplicates are dropped.
  EXPECT_EQ(s.Participants(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(OnCallSchedule{}.Participants().empty());
}

// A minimal layer that passes Validate; each case copies it and spoils one field.
OnCallLayer Valid() { return Rotation({"a"}, Utc(2026, 1, 1, 0, 0), 60); }

TEST(OnCallValidateTest, Texts) {
  struct Case {
    const char* name;
    OnCallSchedule s;
    std::vector<std::string> want;
  };
  OnCallLayer empty_participant = Valid();
  empty_participant.participants = {"a", "", "b"};
  OnCallLayer long_names = Valid();
  long_names.name = std::string(201, 'n');
  long_names.participants = {std::string(129, 'p'), std::string(128, 'q')};
  OnCallLayer no_one = Valid();
  no_one.participants.clear();
  OnCallLayer crowd = Valid();
  crowd.participants.assign(201, "p");
  OnCallLayer bad_numbers = Valid();
  bad_numbers.shift_minutes = 5256001;
  bad_numbers.rotation_start = 0;
  OnCallLayer edge_numbers = Valid();
  // The edge values are accepted: 5256000 is the largest shift length, and rotation_start 1 passes
  // while 0 is rejected.
  edge_numbers.shift_minutes = 5256000;
  edge_numbers.rotation_start = 1;
  OnCallLayer bad_window = Valid();
  // Start 1440 is out of range, and start equal to end counts as an empty window. Each of the two
  // bad days (7 and -1) gives its own message, so the same text appears twice.
  bad_window.restriction = Window(1440, 1440, {7, 3, -1});
  OnCallLayer empty_window = Valid();
  // Validate rejects 600 to 600 as empty, although activeAt treats an equal start and end as open
  // for a full day.
  empty_window.restriction = Window(600, 600);
  OnCallLayer edge_window = Valid();
  edge_window.restriction = Window(1439, 1440, {0, 6});

  // Texts quote the schedule name with its quotes escaped. Layers are numbered from 0 here, unlike
  // the "layer N" answer labels. An empty name suppresses every other message, including the
  // unknown timezone and the layer without participants.
  const Case cases[] = {
      {"empty name alone", Sched("", "Mars/Base", {no_one}), {"every schedule needs a name"}},
      {"valid", Sched("s", "Europe/Berlin", {Valid(), edge_numbers, edge_window}), {}},
      {"no layers", Sched("s"), {}},
      {"long name",
       Sched(std::string(201, 'x')),
       {"schedule \"" + std::string(201, 'x') + "\": name exceeds 200 characters"}},
      {"unknown timezone quoted", Sched("on \"call\"", "utc"),
       {R"(schedule "on \"call\"": unknown timezone "utc")"}},
      {"empty participant", Sched("s", "", {empty_participant}),
       {R"(schedule "s": layer 0: empty participant)"}},
      {"long layer name and participant", Sched("s", "", {Valid(), long_names}),
       {R"(schedule "s": layer 1: name exceeds 200 characters)",
        R"(schedule "s": layer 1: participant id exceeds 128 characters)"}},
      {"no participant", Sched("s", "", {no_one}), {R"(schedule "s": layer 0 needs at least one participant)"}},
      {"too many participants", Sched("s", "", {crowd}),
       {R"(schedule "s": layer 0: at most 200 participants are allowed)"}},
      {"numbers", Sched("s", "", {bad_numbers}),
       {R"(schedule "s": layer 0: shift_minutes must be between 1 and 5256000)",
        R"(schedule "s": layer 0: rotation_start must be a unix timestamp)"}},
      {"bad window", Sched("s", "", {bad_window}),
       {R"(schedule "s": layer 0: restriction minutes must be within one day)",
        R"(schedule "s": layer 0: restriction window is empty)",
        R"(schedule "s": layer 0: restriction days must be 0 (Sunday) through 6)",
        R"(schedule "s": layer 0: restriction days must be 0 (Sunday) through 6)"}},
      {"empty window", Sched("s", "", {empty_window}), {R"(schedule "s": layer 0: restriction window is empty)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Validate(), c.want);
  }
}

TEST(OnCallValidateTest, TooManyLayersStillChecksEachLayer) {
  OnCallSchedule s = Sched("s");
  // Exceeding 50 layers is reported first, and the per-layer checks still run for each layer:
  // index 50 gets its own message.
  s.layers.assign(51, Valid());
  s.layers[50].participants.clear();
  std::vector<std::string> want = {R"(schedule "s": at most 50 layers are allowed)",
                                   R"(schedule "s": layer 50 needs at least one participant)"};
  EXPECT_EQ(s.Validate(), want);
}

TEST(OnCallJsonTest, RoundTripLeavesOutEmptyFields) {
  OnCallLayer upper = Valid();
  upper.name = "day";
  upper.restriction = Window(540, 1020, {1, 5});
  OnCallLayer lower = Rotation({}, Utc(2026, 1, 1, 0, 0), 0);
  lower.restriction = OnCallRestriction{};
  OnCallSchedule s = Sched("primary", "", {lower, upper});
  // 1767225600 is 2026-01-01 00:00 UTC. The empty name and timezone and the zero or empty
  // restriction fields are left out, but empty participants and a zero shift_minutes stay in the
  // output.
  std::string text = base::EncodeJSON(valid::ToJSON(s));
  EXPECT_EQ(text,
            R"({"name":"primary","layers":[{"participants":[],"rotation_start":1767225600,"shift_minutes":0,)"
            R"("restriction":{}},{"name":"day","participants":["a"],"rotation_start":1767225600,"shift_minutes":60,)"
            R"("restriction":{"start_minute":540,"end_minute":1020,"days":[1,5]}}]})");

  OnCallSchedule back;
  // Unknown keys at any level are skipped. A layer without a restriction key decodes to nullopt,
  // not to a default window.
  valid::Decode(R"({"name":"primary","timezone":"UTC","extra":{"x":1},"layers":[{"participants":["a"],)"
                R"("rotation_start":5,"shift_minutes":60,"unknown":true}]})",
                back);
  EXPECT_EQ(back.timezone, "UTC");
  ASSERT_EQ(back.layers.size(), 1u);
  EXPECT_EQ(back.layers[0].rotation_start, 5);
  EXPECT_FALSE(back.layers[0].restriction.has_value());
}

}  // namespace oncall_test
}  // namespace vn::config
