/*
 * Tests the text helpers of check_format.h: quoting text and names with escapes, cutting text to a
 * byte count, writing durations as text and parsing them back, and reading a JSON document as a
 * number. Each table test runs its cases under SCOPED_TRACE, so a failure names the case it came
 * from.
 */
#include "config/check_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"

namespace vn::config {
namespace {

using namespace std::chrono_literals;

TEST(CheckFormat, QuoteText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // letters stay as they are
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // a symbol past U+FFFF too
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},              // no-break space is not printed raw
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},  // a format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},                 // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},         // a noncharacter past U+FFFF
      {"\xc2\x85", R"("\u0085")"},                     // a C1 control
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // a surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                   // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteText(c.in), c.want);
  }
}

// quoteName keeps at most 64 bytes of the name: 70 bytes lose 6, and 64 stay whole. 63 bytes plus
// a two-byte letter make 65, so the cut leaves the letter's first byte alone; that byte is no
// longer valid UTF-8 and is escaped.
TEST(CheckFormat, QuoteNameCutsAt64Bytes) {
  EXPECT_EQ(quoteName(std::string(70, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(quoteName(std::string(64, 'b')), "\"" + std::string(64, 'b') + "\"");
  // A cut through a two-byte letter leaves its first byte escaped.
  EXPECT_EQ(quoteName(std::string(63, 'c') + "\xc3\xa9"), "\"" + std::string(63, 'c') + "\\xc3\"");
}

// cutText keeps the first n bytes and leaves shorter text as it is.
TEST(CheckFormat, CutText) {
  EXPECT_EQ(cutText("abcdef", 3), "abc");
  EXPECT_EQ(cutText("ab", 3), "ab");
}

// Zero prints as 0s. Below a second, the largest unit that keeps the value at least 1 is used,
// with a fraction. From a minute up, minutes (and from an hour, hours) come first and seconds
// always follow, even when they are 0. The last case traces the largest duration:
// 9223372036854775807 ns is 9223372036.854775807 s, and 9223372036 s is 2562047 h (9223369200 s)
// plus 2836 s, which is 47 m 16 s.
TEST(CheckFormat, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-1s, "-1s"},
      {Duration{INT64_MAX}, "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.d), c.want);
  }
}

// Parsing takes an optional sign, then number-and-unit pairs with fractions allowed: "1.5h" is
// 5400 s, and "2h45m" is 7200 + 2700 = 9900 s. A bare "0" needs no unit, but any other number
// does. Spaces, unknown units such as "d", and a lone sign are refused, and both microsecond
// spellings are read. "9999999h" is refused because the largest duration holds only 2562047 hours.
TEST(CheckFormat, ParseDurationText) {
  struct Case {
    const char* in;
    std::optional<Duration> want;
  } cases[] = {
      {"300ms", 300ms},
      {"1.5h", 5400s},
      {"2h45m", 9900s},
      {"0", 0ns},
      {"-1s", -1s},
      {"+2s", 2s},
      {"1\xc2\xb5s", 1us},
      {"1us", 1us},
      {".5s", 500ms},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1.5 s", std::nullopt},
      {" 1s", std::nullopt},
      {"1d", std::nullopt},
      {"9999999h", std::nullopt},  // past the range of a duration
      {"-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseDurationText(c.in), c.want);
  }
}

// numberValue reads a JSON number as a double. Exponents past the double range give an infinity of
// the same sign, and one too small gives 0. A JSON string gives nullopt, even when it holds
// digits.
TEST(CheckFormat, NumberValue) {
  EXPECT_EQ(numberValue(base::ParseJSONDocument("1.5")), 1.5);
  EXPECT_EQ(numberValue(base::ParseJSONDocument("-2e3")), -2000);
  EXPECT_EQ(numberValue(base::ParseJSONDocument("1e400")), INFINITY);
  EXPECT_EQ(numberValue(base::ParseJSONDocument("-1e400")), -INFINITY);
  EXPECT_EQ(numberValue(base::ParseJSONDocument("1e-400")), 0);
  EXPECT_EQ(numberValue(base::ParseJSONDocument("\"1\"")), std::nullopt);
}

}  // namespace
}  // namespace vn::config
