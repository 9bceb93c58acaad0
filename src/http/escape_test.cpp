/*
 * Table tests for the two decoders and for ParseQuery. Each case lists an input with its expected
 * result, and SCOPED_TRACE labels any failure with that input.
 */
#include "http/escape.h"

#include <gtest/gtest.h>

namespace vn::http {
namespace {

TEST(EscapeTest, Unescape) {
  struct Case {
    const char* in;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  // '+' is the only input on which the two decoders differ. A bare or cut-off '%' and non-hex
  // digits give nullopt from both, even at the end of the string.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2F%2f", "//", "//"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"ab%", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathUnescape(c.in), c.path);
    EXPECT_EQ(QueryUnescape(c.in), c.query);
  }
}

TEST(EscapeTest, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* raw;
    Pairs want;
  };
  // The cases cover repeated names kept in order, a name without '=', stray '&', one malformed
  // pair dropped while its neighbour stays, and a value holding '=' kept whole.
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"q=a+b%21&n%20m=v", {{"q", "a b!"}, {"n m", "v"}}},
      {"bad=%zz&good=1", {{"good", "1"}}},
      {"eq=a=b", {{"eq", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw), c.want);
  }
}

}  // namespace
}  // namespace vn::http
