/*
 * Table tests for the hex helpers. They cover encoding of empty, NUL and high bytes, the value of
 * every accepted digit and of characters just outside each digit range, decoding of mixed case and
 * of malformed input, and a round trip through all 256 byte values.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vn::base {
namespace {

TEST(Hex, EncodeTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\0", 1), "00"},
      {"\x01\xab\xff", "01abff"},
      {"hello", "68656c6c6f"},
      {"\x7f\x80", "7f80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexEncode(c.in), c.want);
  }
}

TEST(Hex, DigitValue) {
  for (char c : std::string_view("0123456789")) EXPECT_EQ(HexDigitValue(c), c - '0') << c;
  for (char c : std::string_view("abcdef")) EXPECT_EQ(HexDigitValue(c), c - 'a' + 10) << c;
  for (char c : std::string_view("ABCDEF")) EXPECT_EQ(HexDigitValue(c), c - 'A' + 10) << c;
  // The explicit length 10 keeps the embedded NUL in the view; '/', ':', '@' and '`' sit one past
  // the ends of the '0'-'9', 'A'-'F' and 'a'-'f' ranges, so they test each bound.
  for (char c : std::string_view("gG/:@`x \0\xff", 10)) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"00", std::string("\0", 1)},
      {"01abff", std::string("\x01\xab\xff")},
      {"01ABFF", std::string("\x01\xab\xff")},
      {"aBcD", std::string("\xab\xcd")},
      {"0", std::nullopt},       // odd length
      {"abc", std::nullopt},     // odd length
      {"0g", std::nullopt},      // not a digit
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x12", std::nullopt},
      {"12\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexDecode(c.in), c.want);
  }
}

TEST(Hex, RoundTripEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Decoding the encoding of every byte checks that the two functions are exact inverses,
  // including bytes 0x80 to 0xff, which are negative wherever char is signed.
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

}  // namespace
}  // namespace vn::base
