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

TEST(Base64, DecodeRefusesAnythingButWholePaddedQuads) {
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

}  // namespace
}  // namespace vn::base
