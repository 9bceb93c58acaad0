#include "base/text_find.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "base/unicode.h"

namespace vn::base {
namespace {

TEST(FoldedFinder, Cases) {
  struct Case {
    std::string text, word;
    bool want;
  } cases[] = {
      {"request TIMEOUT after 5s", "timeout", true},
      {"request TimeOut", "timeout", true},
      {"time out", "timeout", false},
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"xabcabd", "abcabd", true},
      {"abcabcabd", "abcabd", true},
      {"aaaaaaaaab", "aaab", true},
      {"aaaaaaaaaa", "aaab", false},
      {"50%_x", "%_", true},
      {"ÉLAN vital", "élan", true},
      {"Straße", "straße", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      // Lower-casing may lengthen a text (Ⱥ is two bytes, ⱥ three) or
      // shorten it (the Kelvin sign is three bytes, k one).
      {"Ⱥ", "ⱥ", true},
      {"xȾ", "xⱦ", true},
      {"ȺȾ", "ⱥⱦ", true},
      {"\xe2\x84\xaa", "k", true},
      {"\xe2\x84\xaa" "B", "kb", true},
      {"bad \xff byte ABC", "abc", true},
      {"bad \xff byte", "\xff byte", true},
      {"tab\there", "\th", true},
      {std::string("nul\0inside", 10), std::string("\0ins", 4), true},
  };
  std::string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.word);
    EXPECT_EQ(FoldedFinder(c.word).FoundIn(c.text, scratch), c.want);
  }
}

// The adversarial word of a slow scan: a thousand "a" then "b", over texts
// of "a" with and without the word at the end.
TEST(FoldedFinder, RepetitiveWords) {
  const std::string word = std::string(1000, 'a') + "b";
  const FoldedFinder find(word);
  std::string scratch;
  EXPECT_FALSE(find.FoundIn(std::string(65536, 'a'), scratch));
  EXPECT_FALSE(find.FoundIn(std::string(65536, 'A'), scratch));
  EXPECT_TRUE(find.FoundIn(std::string(65536, 'A') + "B", scratch));
  EXPECT_TRUE(find.FoundIn(std::string(999, 'a') + word, scratch));
  EXPECT_FALSE(find.FoundIn(std::string(999, 'a') + "b" + std::string(1000, 'a'), scratch));
}

// Against the plain definition over random texts of a small alphabet, where
// partial matches and fallbacks abound; some of its letters keep their length
// when lower-cased (É), some grow (Ⱥ, two bytes to three) and one shrinks
// (the Kelvin sign, three bytes to one).
TEST(FoldedFinder, AgreesWithLowerCaseFind) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "b", "A", "B", "k",
                                  "\xc3\x89", "\xc3\xa9",       // É é
                                  "\xc8\xba", "\xe2\xb1\xa5",  // Ⱥ ⱥ
                                  "\xe2\x84\xaa"};            // Kelvin sign
  auto draw = [&](std::size_t max) {
    std::string s;
    std::size_t n = rng() % (max + 1);
    while (s.size() < n) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  std::string scratch;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = draw(40);
    const std::string word = LowerCase(draw(6));
    SCOPED_TRACE(text + " / " + word);
    ASSERT_EQ(FoldedFinder(word).FoundIn(text, scratch), LowerCase(text).find(word) != std::string::npos);
  }
}

}  // namespace
}  // namespace vn::base
