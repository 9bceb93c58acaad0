#include "server/env_scrub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"

namespace vn::server {
namespace {

TEST(EnvValueFormsTest, EightEncodingsOfOneValue) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvScrubber> s = EnvScrubber::Make(c.env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text(c.in), c.want);
  }
}

TEST(EnvScrubberTest, NoValuesNoScrubber) {
  EXPECT_FALSE(EnvScrubber::Make({}));
  EXPECT_FALSE(EnvScrubber::Make({{"EMPTY", ""}}));
}

TEST(EnvScrubberTest, FormsAreListedOnceLongestFirst) {
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"A", "plainvalue"}, {"B", "plainvalue"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Forms(), std::vector<std::string>{"plainvalue"});
  s = EnvScrubber::Make({{"A", "a b"}, {"B", "a bcdef"}});
  ASSERT_TRUE(s);
  for (std::size_t i = 1; i < s->Forms().size(); ++i) EXPECT_GE(s->Forms()[i - 1].size(), s->Forms()[i].size());
}

TEST(EnvScrubberTest, ValuesAtAnyDepthKeepTheirNames) {
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"T", "topsecret"}});
  ASSERT_TRUE(s);
  const base::JsonValue in = base::ParseJSONDocument(
      R"({"topsecret":{"list":[1,"x topsecret",true,null,{"deep":["topsecret"]}]},"n":2})");
  EXPECT_EQ(base::EncodeJSON(s->Value(in)),
            R"({"n":2,"topsecret":{"list":[1,"x [redacted]",true,null,{"deep":["[redacted]"]}]}})");
}

}  // namespace
}  // namespace vn::server
