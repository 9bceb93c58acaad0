#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"a b~", R"("a b~")"},
      // Valid UTF-8 that prints stays as it is.
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u00a0", "\"\u00a0\""},
      {"\ufffd", "\"\ufffd\""},
      // Valid but non-printable characters.
      {"\u0080", R"("\u0080")"},
      {"\u009f", R"("\u009f")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\ufeffx", R"("\ufeffx")"},
      // Bytes that are not valid UTF-8, one \x each.
      {"\xff", R"("\xff")"},
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                            // truncated sequence
      {"\xc3(", R"("\xc3(")"},                          // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                    // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},    // past U+10FFFF
      {"\x80\x85", R"("\x80\x85")"},                    // lone continuation bytes
      {"\xe6\x97\xa5\xe6\x97", "\"\u65e5\\xe6\\x97\""},  // valid, then truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(OctalMode, Table) {
  struct Case {
    unsigned mode;
    std::string want;
  };
  const Case cases[] = {
      {0, "0000"},        {0644, "0644"},      {0755, "0755"},     {0600, "0600"},
      {0100644, "0644"},  // file-type bits dropped
      {040755, "0755"},   {01777, "1777"},     {04755, "4755"},    {02750, "2750"},
      {07777, "7777"},    {0170777, "0777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(OctalMode(c.mode), c.want);
  }
}

}  // namespace
}  // namespace vn::base
