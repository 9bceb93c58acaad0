/*
 * Table tests for the ASCII case helpers: only ASCII letters change, while non-ASCII bytes and the
 * punctuation bordering the letter ranges pass through unchanged.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace vn::base {
namespace {

TEST(ASCIICase, CasesOnlyASCIILetters) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // The characters @ [ ` { sit right beside A–Z and a–z, so they catch an off-by-one in the range
  // checks. The two UTF-8 bytes of É stay as they are while the ASCII letters after them change.
  const Case cases[] = {
      {"", "", ""},
      {"HTTPS", "https", "HTTPS"},
      {"Content-Type: 1@[`{", "content-type: 1@[`{", "CONTENT-TYPE: 1@[`{"},
      {"\xC3\x89lodie", "\xC3\x89lodie", "\xC3\x89LODIE"},  // É stays: not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerASCII(c.in), c.lower);
    EXPECT_EQ(UpperASCII(c.in), c.upper);
  }
}

TEST(ASCIICase, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // "abc" against "abcd" fails on length before any byte is compared.
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"MON", "mon", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@", "`", false},               // neighbours of the letters are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII folds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vn::base
