#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vn::base {
namespace {

TEST(UTF8, PrefixCountAndDecode) {
  struct Case {
    std::string_view text;
    std::size_t prefix;  // ValidUTF8Prefix
    std::size_t runes;   // RuneCount
    bool valid;          // DecodeUTF8 succeeds
  } cases[] = {
      {"", 0, 0, true},
      {"a", 1, 1, true},
      {"\xC3\xA9t\xC3\xA9", 2, 3, true},
      {"\xE2\x82\xAC!", 3, 2, true},
      {"\xF0\x9F\x98\x80", 4, 1, true},
      {"\xC0\xAF", 0, 2, false},          // overlong
      {"\xED\xA0\x80", 0, 3, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 4, false},  // past U+10FFFF
      {"\xE2\x82", 0, 2, false},          // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ValidUTF8Prefix(c.text), c.prefix);
    EXPECT_EQ(RuneCount(c.text), c.runes);
    std::optional<std::u32string> cps = DecodeUTF8(c.text);
    EXPECT_EQ(cps.has_value(), c.valid);
    if (cps) {
      std::string back;
      for (char32_t cp : *cps) AppendRune(back, cp);
      EXPECT_EQ(back, c.text);
    }
  }
}

}  // namespace
}  // namespace vn::base
