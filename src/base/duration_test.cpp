/*
 * Tests ParseDuration and FormatDuration through tables of inputs and expected results, plus round
 * trips between the two. The valid cases cover signs, a bare zero, fractions with a leading or
 * trailing dot, every unit spelling, mixed units in any order, and the exact ends of the int64
 * nanosecond range written several ways. The invalid cases compare the whole error text and the
 * recorded Input, so both the wording and Quote's escaping of raw bytes are pinned down. A
 * separate test checks that a DurationError survives Wrap and is still found by As.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "testing/errors.h"

namespace vn::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The negative limit has one more nanosecond of magnitude than the positive one, which is why the
// parser accepts "-…808ns" but rejects "…808ns".
constexpr Duration kMax = Duration(std::numeric_limits<std::int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<std::int64_t>::min());

TEST(ParseDuration, Valid) {
  struct Case {
    std::string in;
    Duration want;
  };
  // "100.00100s" keeps the fraction's leading zeros in the scale: frac=100 and scale=1e5, so
  // 100*1e9/1e5 adds 1,000,000ns, giving 100001ms. "9007199254740993ns" is 2^53+1, which a double
  // cannot hold. It parses exactly because integer parts use uint64 arithmetic only. The negative
  // minimum has magnitude 2^63, which is allowed as a total and then wraps to int64 min.
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"500ms", milliseconds(500)},
      {"1h30m", minutes(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  // Comparing count() makes a failure print plain integers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in).count(), c.want.count());
  }
}

TEST(ParseDuration, Invalid) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The unit is every character up to the next '.' or digit. So "1 s" has unit " s", "1e3s" stops
  // at '3' with unit "e", and "1h30" has nothing after 30. "3000000h" fails the v > max/unit
  // check, and "99999999999999999999s" overflows in LeadingInt. In "9223372036854ms775us808ns"
  // each part fits, but the positive sum reaches 2^63 and fails the final range check.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"3sec", R"(time: unknown unit "sec" in duration "3sec")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A parse that returns counts as a failure. An exception that is not a DurationError escapes
    // the catch and fails the test.
    try {
      ParseDuration(c.in);
      ADD_FAILURE() << "no error";
    } catch (const DurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.Input(), c.in);
    }
  }
}

TEST(ParseDuration, ErrorIsTypedThroughWrap) {
  try {
    ParseDuration("soon");
  } catch (const Error& e) {
    // Wrap builds a new Error, and As must still find the DurationError inside it with Input
    // intact.
    const Error wrapped = Wrap(e, "tick interval");
    ASSERT_NE(wrapped.As<DurationError>(), nullptr);
    EXPECT_EQ(wrapped.As<DurationError>()->Input(), "soon");
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    Duration in;
    std::string want;
  };
  // "8m0.000000001s" shows that a zero seconds count is still written, since FormatInt writes at
  // least one digit. It also shows that fraction digits keep their leading zeros and drop only
  // trailing ones. "1h0m0s" keeps the zero minutes and seconds once hours appear. kMin ends in
  // 808, not 807, because the unsigned negation gives a magnitude one above kMax.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(-1), "-1h0m0s"},
      {seconds(-1), "-1s"},
      {nanoseconds(-1), "-1ns"},
      {milliseconds(-1500), "-1.5s"},
      {microseconds(-250), "-250\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Duration, RoundTrips) {
  const Duration values[] = {
      Duration::zero(),  nanoseconds(1),       nanoseconds(1234567), microseconds(1), milliseconds(500),
      seconds(30),       minutes(90),          hours(-1),            -milliseconds(1), hours(100) + nanoseconds(7),
      kMax,              kMin,                 nanoseconds(-999),    seconds(59) + nanoseconds(999999999),
  };
  // Both range ends must survive a format and parse. The listed texts are already in
  // FormatDuration's form, so a parse and format gives them back unchanged.
  for (Duration d : values) {
    SCOPED_TRACE(d.count());
    EXPECT_EQ(ParseDuration(FormatDuration(d)).count(), d.count());
  }
  for (const char* text : {"1h30m0s", "500ms", "1.5s", "-1h0m0s", "0s", "1\u00b5s", "8m0.000000001s"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatDuration(ParseDuration(text)), text);
  }
}

}  // namespace
}  // namespace vn::base
