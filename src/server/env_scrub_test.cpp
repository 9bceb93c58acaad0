/*
 * These tests pin the exact list and order of encodings that envValueForms gives for one value.
 * They then run table cases through Make and Text: each encoding, a longer value beating its
 * prefix, no rescanning, and short values replaced only as a whole text. Further tests check that
 * Make gives nothing without a non-empty value, and that forms are unique across values and
 * ordered by length. The last tests show Value and Names scrubbing nested strings and member
 * names, with numbered suffixes where names collide.
 */
#include "server/env_scrub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"

namespace vn::server {
namespace {

TEST(EnvValueFormsTest, TheEncodingsOfOneValue) {
  // The value holds ':', space, '/', '"', '<' and '&', which the encoders treat differently. With
  // none of the bytes that tell the query and path sets apart, those two forms come out equal.
  const std::vector<std::string> forms = envValueForms("ab:c d/e\"<&");
  const std::vector<std::string> want = {
      "ab:c d/e\"<&",                              // itself
      "ab:c d/e\\\"<&",                            // JSON, plain
      "ab:c d/e\\\"\\u003c\\u0026",                // JSON, HTML-safe
      "ab%3Ac%20d%2Fe%22%3C%26",                   // component
      "ab%3Ac+d%2Fe%22%3C%26",                     // form
      "ab:c%20d%2Fe%22%3C&",                       // path segment
      "ab:c%20d/e%22%3C&",                         // query set
      "ab:c%20d/e%22%3C&",                         // path set
      "ab:c d/e\\\"<&",                            // JSON as stored
      "%61%62%3A%63%20%64%2F%65%22%3C%26",         // every byte, upper-case hex
      "%61%62%3a%63%20%64%2f%65%22%3c%26",         // every byte, lower-case hex
  };
  EXPECT_EQ(forms, want);
}

TEST(EnvScrubberTest, ReplacesEveryFormLongestFirstWithoutRescanning) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string in;
    std::string want;
  };
  // "json html" uses a 5-byte value, so it is searched inside text. "names never" shows that the
  // env name itself is left alone. "no rescan" scrubs a value that looks like the marker itself.
  const Case cases[] = {
      {"raw", {{"T", "ab:c d/efgh"}}, "token ab:c d/efgh!", "token [redacted]!"},
      {"component", {{"T", "ab:c d/efgh"}}, "q=ab%3Ac%20d%2Fefgh&", "q=[redacted]&"},
      {"form", {{"T", "ab:c d/efgh"}}, "q=ab%3Ac+d%2Fefgh", "q=[redacted]"},
      {"path segment", {{"T", "ab:c d/efgh"}}, "/x/ab:c%20d%2Fefgh/y", "/x/[redacted]/y"},
      {"query set", {{"T", "ab:c d/efgh"}}, "?ab:c%20d/efgh", "?[redacted]"},
      {"json quote", {{"T", "pa\"ss"}}, "{\"p\":\"pa\\\"ss\"} pa\"ss", "{\"p\":\"[redacted]\"} [redacted]"},
      {"json html", {{"T", "a<bcd"}}, "a\\u003cbcd and a<bcd", "[redacted] and [redacted]"},
      {"prefix loses to longer", {{"A", "secret"}, {"B", "secret-longer"}}, "x secret-longer y secret",
       "x [redacted] y [redacted]"},
      {"no rescan", {{"T", "[redacted]x"}}, "[redacted]x", "[redacted]"},
      {"three bytes not inside text", {{"T", "abc"}}, "abcdef abc", "abcdef abc"},
      {"three bytes as a whole", {{"T", "abc"}}, "abc", "[redacted]"},
      {"names never", {{"PASSWORD", "hunter22"}}, "PASSWORD=hunter22", "PASSWORD=[redacted]"},
      {"utf-8 percent", {{"T", "p\xC3\xA4ss"}}, "p%C3%A4ss", "[redacted]"},
      {"every byte encoded", {{"T", "jklmnopq"}}, "u=%6A%6B%6C%6D%6E%6F%70%71&l=%6a%6b%6c%6d%6e%6f%70%71",
       "u=[redacted]&l=[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvScrubber> s = EnvScrubber::Make(c.env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text(c.in), c.want);
  }
}

TEST(EnvScrubberTest, NoValuesNoScrubber) {
  // Both an empty env and an env of empty values yield nullopt.
  EXPECT_FALSE(EnvScrubber::Make({}));
  EXPECT_FALSE(EnvScrubber::Make({{"EMPTY", ""}}));
}

TEST(EnvScrubberTest, FormsAreListedOnceLongestFirst) {
  // Most encoders leave "plainvalue" unchanged, so the two values collapse to three forms. The two
  // equal-length hex forms keep their order through the stable sort.
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"A", "plainvalue"}, {"B", "plainvalue"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Forms(), (std::vector<std::string>{"%70%6C%61%69%6E%76%61%6C%75%65", "%70%6c%61%69%6e%76%61%6c%75%65",
                                                  "plainvalue"}));
  // "a b" is under four bytes and goes only to whole_, so only the longer value's forms are
  // ordered here.
  s = EnvScrubber::Make({{"A", "a b"}, {"B", "a bcdef"}});
  ASSERT_TRUE(s);
  for (std::size_t i = 1; i < s->Forms().size(); ++i) EXPECT_GE(s->Forms()[i - 1].size(), s->Forms()[i].size());
}

TEST(EnvScrubberTest, ValuesAndNamesAtAnyDepth) {
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"T", "topsecret"}});
  ASSERT_TRUE(s);
  // A member named by the value loses that name too; names that would then
  // repeat are told apart.
  const base::JsonValue in = base::ParseJSONDocument(
      R"({"topsecret":{"list":[1,"x topsecret",true,null,{"deep":["topsecret"],"a-topsecret":2}]},"n":2,)"
      R"("[redacted]":3,"topsecret!":4})");
  EXPECT_EQ(base::EncodeJSON(s->Value(in)),
            R"({"[redacted]":3,"[redacted]!":4,"[redacted]-2":{"list":[1,"x [redacted]",true,null,)"
            R"({"a-[redacted]":2,"deep":["[redacted]"]}]},"n":2})");
}

TEST(EnvScrubberTest, ScrubbedNamesTakeTheFirstFreeSuffix) {
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"T", "topsecret"}});
  ASSERT_TRUE(s);
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  };
  // When "[redacted]-2" is already a name that stays, the scrubbed name takes "-3".
  const Case cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"topsecret"}, {"[redacted]"}},
      // A name that stays keeps it even when a scrubbed one comes first.
      {{"topsecret", "[redacted]"}, {"[redacted]-2", "[redacted]"}},
      {{"topsecret", "x topsecret", "topsecret"}, {"[redacted]", "x [redacted]", "[redacted]-2"}},
      {{"topsecret", "[redacted]", "[redacted]-2"}, {"[redacted]-3", "[redacted]", "[redacted]-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.empty() ? std::string("(none)") : std::string(c.in.front()));
    EXPECT_EQ(s->Names(c.in), c.want);
  }
}

}  // namespace
}  // namespace vn::server
