// The matching side of secret blocks: which values may be blocked, the
// tokenizer, and redaction over texts, key maps, events and JSON.
#include "store/secret_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/secret_blocks_internal.h"

namespace vn::store {
namespace {

using internal::BlockSet;
using internal::TokenSpan;

const std::string kKey(32, '\x07');

// How the blocks of a set were stored: all with a fingerprint, all from
// before blocks carried one, or every other one each way.
enum class Stored { kFingerprinted, kOlder, kMixed };

BlockSet setOf(const std::vector<std::string>& values, Stored stored = Stored::kFingerprinted) {
  std::vector<internal::BlockEntry> blocks;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    internal::BlockEntry e{internal::blockDigest(kKey, v), static_cast<std::int64_t>(v.size()), std::nullopt};
    if (stored == Stored::kFingerprinted || (stored == Stored::kMixed && i % 2 == 0)) {
      e.fingerprint = internal::blockFingerprint(kKey, v);
    }
    blocks.push_back(std::move(e));
  }
  return BlockSet(kKey, blocks);
}

constexpr Stored kEveryStorage[] = {Stored::kFingerprinted, Stored::kOlder, Stored::kMixed};

// 200 values of lengths 8 to 207 bytes, every length distinct.
std::vector<std::string> twoHundredLengths() {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) out.push_back("v" + std::to_string(i) + std::string(7 + i - std::to_string(i).size(), 'q'));
  return out;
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

TEST(BlockSetTest, FingerprintedAndOlderBlocksRedactAlike) {
  struct Case {
    std::vector<std::string> blocks;
    std::string in;
    std::string out;
  };
  const std::string longest = std::string(500, 'L') + "endOfLongest";
  const std::vector<Case> cases{
      // Glued inside a word, at its start, at its end, and the whole text.
      {{"abcdefgh12"}, "tok=xabcdefgh12y", "tok=x[redacted]y"},
      {{"abcdefgh12"}, "abcdefgh12zzzz zzzzabcdefgh12", "[redacted]zzzz zzzz[redacted]"},
      {{"abcdefgh12"}, "abcdefgh12", "[redacted]"},
      // Split by a delimiter, cut short, or in other case: not the value.
      {{"abcdefgh12"}, "abcdefgh=12 abcdefgh1 ABCDEFGH12", "abcdefgh=12 abcdefgh1 ABCDEFGH12"},
      // The shortest value that can be blocked.
      {{"MinLen08"}, "aMinLen08b MinLen0 MinLen08MinLen08", "a[redacted]b MinLen0 [redacted][redacted]"},
      // The longest one, glued.
      {{longest}, "x" + longest + "x", "x[redacted]x"},
      // Overlapping candidates are one run; a value that repeats into itself too.
      {{"abcdefgh", "efghijkl"}, "xabcdefghijkly", "x[redacted]y"},
      {{"aaaaaaaa"}, "baaaaaaaaaaab", "b[redacted]b"},
      // One value the start of another: both share their first bytes.
      {{"prefix12ABC", "prefix12XYZW"}, "zprefix12XYZWz prefix12ABCq prefix12AB", "z[redacted]z [redacted]q prefix12AB"},
      // Several values of one length.
      {{"samelen1", "samelen2", "samelen3"}, "samelen1samelen3-samelen4", "[redacted][redacted]-samelen4"},
      // Glued to characters of several bytes, and a value that begins
      // inside one: offsets are bytes.
      {{"caf\xC3\xA9-t\xC3\xB6k"}, "\xC2\xAB" "caf\xC3\xA9-t\xC3\xB6k\xC2\xBB", "\xC2\xAB[redacted]\xC2\xBB"},
      {{"\xA9" "abcdefgh"}, "caf\xC3\xA9" "abcdefgh!", "caf\xC3[redacted]!"},
      // Texts shorter than every value.
      {{"abcdefgh12"}, "abc", "abc"},
      {{"abcdefgh12"}, "", ""},
  };
  for (Stored stored : kEveryStorage) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "storage " << static_cast<int>(stored) << ": " << c.in);
      BlockSet set = setOf(c.blocks, stored);
      auto [out, changed] = set.Redact(c.in);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(changed, c.in != c.out);
      EXPECT_EQ(set.Contains(c.in), c.in != c.out);
    }
  }
}

TEST(BlockSetTest, FingerprintedAndOlderBlocksAgreeOnRandomTexts) {
  // Few letters, so values and their near misses turn up often, glued
  // every way, with delimiters and characters of several bytes between.
  std::mt19937 rng(20261217);
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> pieces{"a", "b", "ab", "=", " ", "\xC3\xA9", "\xA9"};
  auto randomText = [&](std::size_t parts, const std::vector<std::string>& values) {
    std::string t;
    for (std::size_t i = 0; i < parts; ++i) t += pick(4) == 0 ? values[pick(values.size())] : pieces[pick(pieces.size())];
    return t;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> values;
    for (std::size_t n = 1 + pick(6); values.size() < n;) {
      std::string v = randomText(8 + pick(8), {"ab", "ba", "\xC3\xA9"});
      v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '=' || c == ' '; }), v.end());
      if (ValidBlockValue(v)) values.push_back(v);
    }
    BlockSet fingerprinted = setOf(values, Stored::kFingerprinted);
    BlockSet mixed = setOf(values, Stored::kMixed);
    for (int i = 0; i < 20; ++i) {
      const std::string text = randomText(pick(200), values);
      SCOPED_TRACE(text);
      // A set per text, as ingest makes one per event: the search for
      // older blocks inside words is bounded per set.
      const auto want = setOf(values, Stored::kOlder).Redact(text);
      EXPECT_EQ(fingerprinted.Redact(text), want);
      EXPECT_EQ(mixed.Redact(text), want);
      EXPECT_EQ(fingerprinted.Contains(text), want.second);
    }
  }
}

TEST(BlockSetTest, ALongWordDigestsOnlyWhereAFingerprintMatches) {
  // One 64 KiB word against 200 values of 200 lengths: a digest at every
  // byte offset for every length would be 13 million.
  const std::vector<std::string> values = twoHundredLengths();
  BlockSet set = setOf(values);
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
  std::string word;
  while (word.size() < 64 * 1024) word += alphabet[std::uniform_int_distribution<std::size_t>(0, 63)(rng)];
  const std::string text = word.substr(0, 1000) + values[0] + word.substr(1000, 30000) + values[199] + word.substr(31000);
  const std::string want = word.substr(0, 1000) + "[redacted]" + word.substr(1000, 30000) + "[redacted]" + word.substr(31000);
  EXPECT_EQ(set.Redact(text), std::make_pair(want, true));
  EXPECT_LT(set.DigestsForTest(), 64) << "digests for one 64 KiB word";

  // A word that is one value over and over matches at every offset: each
  // distinct candidate is digested once.
  BlockSet repeated = setOf({"aaaaaaaa"});
  EXPECT_EQ(repeated.Redact(std::string(64 * 1024, 'a')).first, "[redacted]");
  EXPECT_LT(repeated.DigestsForTest(), 64) << "digests for one 64 KiB run of a value";
}

// Blocks stored before blocks carried a fingerprint cost a digest per
// offset of a word: an event pays for that only in words of a few KiB and
// up to a budget, past which such a block is found only as a whole word.
TEST(BlockSetTest, OlderBlocksCostABoundedSearchPerEvent) {
  const std::vector<std::string> values = twoHundredLengths();
  const std::size_t budget = BlockSet::kOlderGlueDigests;
  std::mt19937 rng(11);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
  auto word = [&](std::size_t n) {
    std::string w;
    while (w.size() < n) w += alphabet[std::uniform_int_distribution<std::size_t>(0, 63)(rng)];
    return w;
  };
  struct Case {
    std::string name, text;
  };
  std::string many;
  for (int i = 0; i < 64; ++i) many += word(4000) + " ";
  const std::vector<Case> cases = {
      {"one 65,000-byte word", word(65000)},
      {"64 words of 4,000 bytes", many},
      {"a value as a word among long ones", word(65000) + " " + values[150] + " " + many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSet set = setOf(values, Stored::kOlder);
    const auto [out, changed] = set.Redact(c.text);
    // Without the bounds: a digest per offset per length, millions.
    EXPECT_LE(set.DigestsForTest(), static_cast<std::int64_t>(budget + 2 * c.text.size() / 1000));
    EXPECT_EQ(changed, c.text.find(values[150]) != std::string::npos);
  }
  // Within the bounds a glued value is still found.
  BlockSet set = setOf(values, Stored::kOlder);
  EXPECT_EQ(set.Redact("x=ab" + values[3] + "cd").first, "x=ab[redacted]cd");
}

// Ingest builds a list's tables once and gives each event a set of its own
// over them, on whichever request thread prepares it: sets sharing the
// tables answer as a set built alone does, each with its own digest state.
TEST(BlockSetTest, SetsSharingTablesAcrossThreadsMatchASetBuiltAlone) {
  const std::vector<std::string> values = {"abcdefgh12", "tok_9f8e7d6c5b4a3921", "zz99zz99", "q1w2e3r4t5y6"};
  std::vector<internal::BlockEntry> blocks;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    blocks.push_back({internal::blockDigest(kKey, v), static_cast<std::int64_t>(v.size()), std::nullopt});
    if (i % 2 == 0) blocks.back().fingerprint = internal::blockFingerprint(kKey, v);
  }
  const std::shared_ptr<const BlockSet::Tables> tables = BlockSet::Build(kKey, blocks);
  const std::vector<std::string> texts = {
      "auth=abcdefgh12 ok", "glued-tok_9f8e7d6c5b4a3921.x", "none here at all", "zz99zz99zz99zz99 q1w2e3r4t5y6!",
  };
  BlockSet alone(kKey, blocks);
  std::vector<std::pair<std::string, bool>> want;
  for (const std::string& t : texts) want.push_back(alone.Redact(t));
  std::vector<std::vector<std::pair<std::string, bool>>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&tables, &texts, &out] {
      BlockSet set(tables);
      for (int round = 0; round < 50; ++round) {
        out.clear();
        for (const std::string& t : texts) out.push_back(set.Redact(t));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& out : got) EXPECT_EQ(out, want);
  EXPECT_TRUE(BlockSet(nullptr).Empty());
  EXPECT_EQ(BlockSet(nullptr).Redact("abcdefgh12"), std::make_pair(std::string("abcdefgh12"), false));
}

TEST(BlockFingerprintTest, IsKeyedAndFitsItsBits) {
  const std::int64_t f = internal::blockFingerprint(kKey, "abcdefgh12");
  EXPECT_GE(f, 0);
  EXPECT_LT(f, std::int64_t{1} << (internal::kWindowFingerprintBits + internal::kValueFingerprintBits));
  EXPECT_EQ(internal::blockFingerprint(kKey, "abcdefgh12"), f);
  // Another key, or another value, almost surely gives another one; these
  // are fixed inputs, so the answer never changes between runs.
  EXPECT_NE(internal::blockFingerprint(std::string(32, '\x08'), "abcdefgh12"), f);
  EXPECT_NE(internal::blockFingerprint(kKey, "abcdefgh13"), f);
}

TEST(FreeRedactedNameTest, TakesTheSmallestFreeNumber) {
  EXPECT_EQ(internal::freeRedactedName([](const std::string&) { return false; }), "[redacted]");
  EXPECT_EQ(internal::freeRedactedName([](const std::string& n) { return n == "[redacted]" || n == "[redacted]-2"; }),
            "[redacted]-3");
}

}  // namespace
}  // namespace vn::store
