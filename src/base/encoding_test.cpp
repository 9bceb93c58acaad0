/*
 * Table tests for the base64, percent-decoding and HTML reference helpers. Each case is checked
 * both ways where the function has an inverse, and refusal is checked as std::nullopt or a zero
 * length. Every loop runs under SCOPED_TRACE so a failure names its input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vn::base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Inputs of 0 to 4 bytes cover each remainder mod 3: one leftover byte gives "==", two give "=",
  // a whole group none; the last case holds a NUL, so the encoder may not stop at a zero byte.
  const Case cases[] = {
      {"", ""},
      {"h", "aA=="},
      {"hi", "aGk="},
      {"hi!", "aGkh"},
      {"hi!?", "aGkhPw=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64, URLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URLEncode(""), "");
  EXPECT_EQ(Base64URLEncode("h"), "aA");
  EXPECT_EQ(Base64URLEncode("hi!?"), "aGkhPw");
  EXPECT_EQ(Base64URLEncode(std::string("\xff\xfe\x00\xfb", 4)), "__4A-w");
}

TEST(Base64, DecodeRefusesAnythingButWholePaddedQuads) {
  // Each input breaks one rule: a short quad, data after padding, three pads, a pad inside a quad,
  // a second padded quad, a space, and the two URL-alphabet characters.
  for (std::string_view bad : {"aGk", "aGk=a", "a===", "aG=k", "aGk=aGk=", "aG k", "aGk-", "aGk_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Base64Decode(bad), std::nullopt);
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // '+' turns into a space only with plus_is_space, hex digits of either case decode, and an
  // incomplete or non-hex escape fails wherever it stands, including at the very end ("100%").
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2F%2f", false, "//"},
      {"%00", false, std::string("\0", 1)},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%4g", true, std::nullopt},
      {"100%", true, std::nullopt},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want);
  }
}

TEST(HTMLEscapeTest, EscapesMarkupAndKeepsEveryOtherByte) {
  std::string out = "kept:";
  AppendHTMLEscaped(out, "<a href=\"x\" title='y'>A & B</a>\xc3\xa9&amp;");
  EXPECT_EQ(out, "kept:&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;A &amp; B&lt;/a&gt;\xc3\xa9&amp;amp;");
}

// Lengths count the whole reference from '&' through ';', so "&amp;rest" answers 5 and leaves
// "rest"; nine digits, no ';', or a reference not at offset 0 answers 0.
TEST(DecodeHTMLReference, Table) {
  struct Case {
    std::string text;
    std::size_t length;  // 0: no reference
    char32_t cp;
  } cases[] = {
      {"&amp;rest", 5, U'&'},  {"&quot;", 6, U'"'},     {"&#47;", 5, U'/'},     {"&#x2F;", 6, U'/'},
      {"&#X2f;", 6, U'/'},     {"&#233;", 6, U'\u00E9'}, {"&#0;", 4, U'\uFFFD'}, {"&#xD800;", 8, U'\uFFFD'},
      {"&#x110000;", 10, U'\uFFFD'}, {"&#47", 0, 0},   {"&#;", 0, 0},         {"&#x;", 0, 0},
      {"&#123456789;", 0, 0},  {"&unknown;", 0, 0},     {"&amp", 0, 0},         {"x&amp;", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char32_t cp = 0;
    EXPECT_EQ(DecodeHTMLReference(c.text, cp), c.length);
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

}  // namespace
}  // namespace vn::base
