// The matching side of secret blocks: which values may be blocked, the
// tokenizer, and redaction over texts, key maps, events and JSON.
#include "store/secret_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/secret_blocks_internal.h"

namespace vn::store {
namespace {

using internal::BlockSet;
using internal::TokenSpan;

const std::string kKey(32, '\x07');

BlockSet setOf(const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::int64_t>> blocks;
  for (const std::string& v : values) {
    blocks.emplace_back(internal::blockDigest(kKey, v), static_cast<std::int64_t>(v.size()));
  }
  return BlockSet(kKey, blocks);
}

TEST(SecretBlockErrorsTest, TextsAreExact) {
  EXPECT_STREQ(ErrBlockValueInvalid.what(), "store: a blocked value must be 8-512 bytes with no spaces or delimiters");
  EXPECT_STREQ(ErrBlockExists.what(), "store: that value is already blocked");
  EXPECT_STREQ(ErrBlockCapReached.what(), "store: a project may hold at most 200 blocked values");
  EXPECT_STREQ(ErrBlockNotFound.what(), "store: unknown blocked value");
}

TEST(ValidBlockValueTest, LengthsAndForbiddenCharacters) {
  struct Case {
    std::string value;
    bool valid;
  };
  std::vector<Case> cases{
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"abc-def.gh_ij+kl", true},
      {"caf\xC3\xA9" "abcd", true},         // non-ASCII letters are fine
      {"abcd\xFF" "efgh", true},            // a stray byte is a character, not a space
      {"abcd\xC2\xA0" "efgh", false},       // no-break space
      {"abcd\xC2\x85" "efgh", false},       // next line
      {"abcd\xE3\x80\x80" "efgh", false},   // ideographic space
      {"abcd\xE2\x80\xA8" "efgh", false},   // line separator
      {" abcdefgh", false},
      {"abcdefgh ", false},
  };
  for (char c : std::string(" \t\n\v\f\r=:,;\"'&?/{}[]()<>")) {
    cases.push_back({std::string("abcd") + c + "efgh", false});
  }
  for (const Case& c : cases) EXPECT_EQ(ValidBlockValue(c.value), c.valid) << c.value;
}

TEST(SplitTokensTest, SplitsAtAsciiDelimitersOnly) {
  EXPECT_THAT(internal::splitTokens(""), ::testing::IsEmpty());
  EXPECT_THAT(internal::splitTokens(" =:(){} "), ::testing::IsEmpty());
  EXPECT_THAT(internal::splitTokens("a=bc (d\xC2\xA0" "e)"),
              ::testing::ElementsAre(TokenSpan{0, 1}, TokenSpan{2, 4}, TokenSpan{6, 10}));
}

TEST(BlockSetTest, EmptySetChangesNothing) {
  BlockSet none;
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.Redact("abcdefgh12"), std::make_pair(std::string("abcdefgh12"), false));
  EXPECT_FALSE(none.Contains("abcdefgh12"));
  EXPECT_EQ(none.RedactJSON("{ \"a\" : 1 }"), std::make_pair(std::string("{ \"a\" : 1 }"), false));
}

TEST(BlockSetTest, RedactsEveryOccurrenceAndKeepsOtherBytes) {
  BlockSet set = setOf({"abcdefgh12"});
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"Authorization: Bearer abcdefgh12", "Authorization: Bearer [redacted]"},
      {"k=abcdefgh12;x=\"abcdefgh12\" (abcdefgh12)", "k=[redacted];x=\"[redacted]\" ([redacted])"},
      // Glued inside longer words: still the value's bytes.
      {"tok=xabcdefgh12y", "tok=x[redacted]y"},
      {"a.abcdefgh12 b-abcdefgh12 c_abcdefgh12 d+abcdefgh12", "a.[redacted] b-[redacted] c_[redacted] d+[redacted]"},
      {"abcdefgh12abcdefgh12", "[redacted][redacted]"},
      {"abcdefgh1 ABCDEFGH12", "abcdefgh1 ABCDEFGH12"},
  };
  for (const Case& c : cases) {
    auto [out, changed] = set.Redact(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(changed, c.in != c.out) << c.in;
  }
}

TEST(BlockSetTest, APrefixOfAnotherBlockLeavesNoByteOfEither) {
  BlockSet set = setOf({"abcdefgh", "abcdefgh12345"});
  EXPECT_EQ(set.Redact("x=abcdefgh12345 y=abcdefgh").first, "x=[redacted] y=[redacted]");
  // Overlapping values are replaced as one run.
  BlockSet overlap = setOf({"abcdefgh", "efghijkl"});
  EXPECT_EQ(overlap.Redact("abcdefghijkl").first, "[redacted]");
}

TEST(BlockSetTest, KeysMoveToFreeRedactedNames) {
  BlockSet set = setOf({"abcdefgh12"});
  auto [keys, changed] = set.RedactKeys(
      {{"[redacted]", "kept"}, {"zabcdefgh12", "second"}, {"abcdefgh12", "first abcdefgh12"}, {"user", "bob"}});
  EXPECT_TRUE(changed);
  EXPECT_THAT(keys, ::testing::ElementsAre(::testing::Pair("[redacted]", "kept"),
                                           ::testing::Pair("[redacted]-2", "first [redacted]"),
                                           ::testing::Pair("[redacted]-3", "second"), ::testing::Pair("user", "bob")));
  const std::map<std::string, std::string> plain{{"user", "bob"}};
  EXPECT_EQ(set.RedactKeys(plain), std::make_pair(plain, false));
}

TEST(BlockSetTest, LineRedactsTagsAndFieldsWhole) {
  BlockSet set = setOf({"abcdefgh12"});
  internal::BlockedLine line{"m abcdefgh12", {{"k", "v"}}, {"ok", "t:abcdefgh12x"}, {"prod", "hostabcdefgh12", "", ""}};
  auto [out, changed] = set.RedactLine(line);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.Message, "m [redacted]");
  EXPECT_THAT(out.Tags, ::testing::ElementsAre("ok", "[redacted]"));
  EXPECT_EQ(out.Fields.Env, "prod");
  EXPECT_EQ(out.Fields.Host, "[redacted]");
  EXPECT_EQ(line.Tags[1], "t:abcdefgh12x");  // the caller's copy stays
}

TEST(BlockSetTest, JsonUnchangedIsByteIdenticalChangedIsSortedCompact) {
  BlockSet set = setOf({"abcdefgh12"});
  const std::string untouched = "{ \"b\" : 1.50, \"a\": [true, null] }";
  EXPECT_EQ(set.RedactJSON(untouched), std::make_pair(untouched, false));
  EXPECT_EQ(set.RedactJSON("{\"z\": {\"y\": \"x-abcdefgh12\", \"b\": 1.50e3}, \"a\": \"<&>\"} trailing").first,
            "{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":{\"b\":1.50e3,\"y\":\"x-[redacted]\"}}");
  EXPECT_EQ(set.RedactJSON("{\"[redacted]\": 1, \"abcdefgh12\": 2}").first, "{\"[redacted]\":1,\"[redacted]-2\":2}");
  EXPECT_EQ(set.RedactJSON("not json abcdefgh12 {").first, "not json [redacted] {");
}

TEST(FreeRedactedNameTest, TakesTheSmallestFreeNumber) {
  EXPECT_EQ(internal::freeRedactedName([](const std::string&) { return false; }), "[redacted]");
  EXPECT_EQ(internal::freeRedactedName([](const std::string& n) { return n == "[redacted]" || n == "[redacted]-2"; }),
            "[redacted]-3");
}

}  // namespace
}  // namespace vn::store
