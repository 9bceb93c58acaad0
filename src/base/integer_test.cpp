/*
 * Tests that ParseInteger accepts only text that is wholly one integer, keeps to the target type's
 * range and sign, and reads other radices without any base prefix.
 */
#include "base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vn::base {
namespace {

TEST(ParseInteger, TakesOnlyTextThatIsWhollyOneInteger) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // one past the top
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},  // a NUL ends nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // Every case is read as int64_t, so the edge cases sit at INT64_MIN and INT64_MAX. A trailing
    // NUL counts as unread text, because the view's length, not a terminator, sets where the text
    // ends.
    EXPECT_EQ(ParseInteger<std::int64_t>(c.in), c.want);
  }
}

TEST(ParseInteger, KeepsToTheTypesRangeAndSign) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> u16;
    std::optional<int> i;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"65535", 65535, 65535, 65535},
      {"65536", std::nullopt, 65536, 65536},
      {"-1", std::nullopt, -1, std::nullopt},  // no sign for an unsigned type
      {"2147483648", std::nullopt, std::nullopt, 2147483648u},
      {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
  };
  // The same text is read as three types to show the checks depend on the type: 65536 overflows
  // only uint16_t, and "-1" is refused by both unsigned types.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseInteger<std::uint16_t>(c.in), c.u16);
    EXPECT_EQ(ParseInteger<int>(c.in), c.i);
    EXPECT_EQ(ParseInteger<std::uint64_t>(c.in), c.u64);
  }
}

TEST(ParseInteger, ReadsOtherBases) {
  struct Case {
    std::string_view in;
    int radix;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"1f", 16, 31},
      {"1F", 16, 31},
      {"ff", 10, std::nullopt},
      {"0x1f", 16, std::nullopt},
      {"101", 2, 5},
      {"102", 2, std::nullopt},
  };
  // "0x1f" in base 16 fails because parsing stops after the leading '0' at the 'x', leaving text
  // unread; "ff" in base 10 fails because letters are not digits there.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " in base " + std::to_string(c.radix));
    EXPECT_EQ(ParseInteger<std::size_t>(c.in, c.radix), c.want);
  }
}

}  // namespace
}  // namespace vn::base
