#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vn::base {
namespace {

TEST(Unicode, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00A0\u3000x\u2003\u205F", "x"},
      {"\u0085\u2028\u2029\u1680y\u202F", "y"},
      {"\u200B z \u200B", "\u200B z \u200B"},  // zero width space is not White_Space
      {"\xff \xff", "\xff \xff"},              // invalid bytes stop the trimming
      {" \xffx ", "\xffx"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Unicode, LowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÉLODIE", "élodie"},
      {"STRASSE Straße", "strasse straße"},  // lower-casing never lengthens: ß stays
      {"ΣΟΦΊΑ", "σοφία"},
      {"ДЕЖУРНЫЕ", "дежурные"},
      {"İ", "i"},                              // simple mapping: one code point
      {"\u212A", "k"},                         // Kelvin sign
      {"ǅ", "ǆ"},
      {"ՀԱՅ", "հայ"},
      {"\U00010400", "\U00010428"},             // Deseret, four bytes
      {"日本", "日本"},
      {"A\xff" "B", "a\xff" "b"},
      {"\xC8\xBA\xC8\xBE", "\xE2\xB1\xA5\xE2\xB1\xA6"},  // Ⱥ Ⱦ lengthen: two bytes to three
      {"\xE2\x82" "A\xF0\x90\x90" "\xC3", "\xE2\x82" "a\xF0\x90\x90" "\xC3"},  // cut sequences kept
      {"\xED\xA0\x80" "\xC0\x80", "\xED\xA0\x80" "\xC0\x80"},  // a surrogate, an overlong NUL
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerCase(c.in), c.want);
    std::string out = "kept ";
    AppendLowerCase(c.in, out);
    EXPECT_EQ(out, "kept " + c.want);
  }
  EXPECT_EQ(ToLower(U'Z'), U'z');
  EXPECT_EQ(ToLower(U'z'), U'z');
  EXPECT_EQ(ToLower(0x10FFFF), char32_t{0x10FFFF});
}

TEST(Unicode, ToUpper) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'a', U'A'},        {U'Z', U'Z'},        {U'7', U'7'},        {0x00E9, 0x00C9},  // é É
      {0x00FF, 0x0178},    {0x00DF, 0x00DF},    {0x0131, U'I'},      {0x01C6, 0x01C4},  // ÿ Ÿ, ß, ı, ǆ Ǆ
      {0x01C5, 0x01C4},    {0x03C9, 0x03A9},    {0x03C2, 0x03A3},    {0x0434, 0x0414},  // ǅ Ǆ, ω Ω, ς Σ, д Д
      {0x1F80, 0x1F88},    {0x1F88, 0x1F88},    {0xFB00, 0xFB00},    {0x10428, 0x10400},
      {0x6771, 0x6771},    {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.in));
    EXPECT_EQ(ToUpper(c.in), c.want);
  }
}

TEST(Unicode, FoldCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ops", "ops"},           {"STRASSE", "strasse"},       {"Straße", "strasse"},
      {"ΣΟΦΊΑ", "σοφία"},       {"σοφίας", "σοφίασ"},         {"ДЕЖУРНЫЕ", "дежурные"},
      {"ÆØÅ", "æøå"},           {"\u212a", "k"},              {"Ǆ", "ǆ"},
      {"ﬁx", "fix"},            {"ՀԱՅ", "հայ"},               {"日本", "日本"},
      {"\xff", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FoldCase(c.in), c.want);
  }
}

TEST(Unicode, IsUnicodeSpace) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {0x00, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Unicode, ControlAndFormatCharacters) {
  // C0, DEL and C1 are controls; the first code points either side are not.
  for (char32_t cp : {0x00, 0x0A, 0x1F, 0x7F, 0x80, 0x85, 0x9B, 0x9F}) {
    EXPECT_TRUE(IsControl(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {0x20, 0x7E, 0xA0, 0xAD, 0x2028, 0x202E}) {
    EXPECT_FALSE(IsControl(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Bidi embeddings, overrides, isolates and marks, zero-width characters,
  // the soft hyphen, the byte order mark and tags are format characters.
  for (char32_t cp : {0xAD, 0x61C, 0x200B, 0x200D, 0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069, 0xFEFF,
                      0xE0041}) {
    EXPECT_TRUE(IsFormatChar(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {0x41, 0x85, 0x200A, 0x2010, 0x2028, 0x2070, 0xFEFE}) {
    EXPECT_FALSE(IsFormatChar(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Unicode, HasHiddenCharacters) {
  struct Case {
    std::string text;
    bool hidden;
  };
  const Case cases[] = {
      {"", false},
      {"Ops team", false},
      {"\u00c9quipe \u00a0 caf\u00e9", false},
      {"a\tb", true},
      {"a\u0085b", true},
      {"a\u202eb", true},
      {"a\u2066b", true},
      {"bad\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HasHiddenCharacters(c.text), c.hidden);
  }
}

}  // namespace
}  // namespace vn::base
