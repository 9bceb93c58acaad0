/*
 * Checks CheckJSONPath against a table of queries, each paired with whether it must be accepted,
 * plus targeted tests of error wording and of the nesting bound. The Table test runs every row
 * and, on a mismatch, prints the query through SCOPED_TRACE and the refusal's Text(). A second
 * test pins the byte offset and message of two refusals. A third builds very deep queries of each
 * recursive form and expects a nesting refusal instead of a stack overflow, then checks that a
 * query just under kMaxJSONPathDepth still passes.
 */
#include "config/jsonpath.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::config {
namespace {

// One table row: valid is true when CheckJSONPath must return nullopt and false when it must
// return an error.
struct Case {
  std::string query;
  bool valid;
};

// Queries of RFC 9535's examples (sections 1.5, 2.3 to 2.7 and 2.4's
// well-typedness table), then faults of each rule the parser enforces.
const Case kCases[] = {
    // Overview examples.
    {"$.store.book[*].author", true},
    {"$..author", true},
    {"$.store.*", true},
    {"$.store..price", true},
    {"$..book[2]", true},
    {"$..book[2].author", true},
    {"$..book[2].publisher", true},
    {"$..book[-1]", true},
    {"$..book[0,1]", true},
    {"$..book[:2]", true},
    {"$..book[?@.isbn]", true},
    {"$..book[?@.price<10]", true},
    {"$..*", true},
    // Root and name selectors.
    {"$", true},
    {"$.o['j j']", true},
    {"$.o['j j']['k.k']", true},
    {"$.o[\"j j\"][\"k.k\"]", true},
    {"$[\"'\"][\"@\"]", true},
    {"$['\\'']", true},
    {"$['\\u000b']", true},
    {"$['\\ud83d\\ude00']", true},
    {"$['\xe2\x82\xac']", true},
    {"$.\xe2\x82\xac", true},
    {"$._a1", true},
    // Wildcard, index, slice.
    {"$[*]", true},
    {"$.o[*]", true},
    {"$.o[*, *]", true},
    {"$.a[*]", true},
    {"$[1]", true},
    {"$[-2]", true},
    {"$[0]", true},
    {"$[1:3]", true},
    {"$[5:]", true},
    {"$[1:5:2]", true},
    {"$[5:1:-2]", true},
    {"$[::-1]", true},
    {"$[:]", true},
    {"$[ 1 : 3 : 1 ]", true},
    {"$[9007199254740991]", true},
    {"$[-9007199254740991]", true},
    // Filter selectors.
    {"$.a[?@.b == 'kilo']", true},
    {"$.a[?(@.b == 'kilo')]", true},
    {"$.a[?@>3.5]", true},
    {"$.a[?@.b]", true},
    {"$[?@.*]", true},
    {"$[?@[?@.b]]", true},
    {"$.o[?@<3, ?@<3]", true},
    {"$.a[?@<2 || @.b == \"k\"]", true},
    {"$.a[?match(@.b, \"[jk]\")]", true},
    {"$.a[?search(@.b, \"[jk]\")]", true},
    {"$.o[?@>1 && @<4]", true},
    {"$.o[?@.u || @.x]", true},
    {"$.a[?@.b == $.x]", true},
    {"$.a[?@ == @]", true},
    {"$.a[?!@.b]", true},
    {"$.a[?!(@.b == 1)]", true},
    {"$.b[?@==null]", true},
    {"$.a[?@.b == true && @.c != false]", true},
    {"$.a[?@.b <= -1.5e+3]", true},
    {"$.a[?@.b >= -0.0]", true},
    {"$.a[?@['b'][0] == 1]", true},
    // Function extensions and well-typedness.
    {"$[?length(@) < 3]", true},
    {"$[?length(@.*) < 3]", false},
    {"$[?count(@.*) == 1]", true},
    {"$[?count(1) == 1]", false},
    {"$[?count(foo(@.*)) == 1]", false},
    {"$[?match(@.timezone, 'Europe/.*')]", true},
    {"$[?match(@.timezone,'Europe/.*') == true]", false},
    {"$[?value(@..color) == \"red\"]", true},
    {"$[?value(@..color)]", false},
    {"$[?length(value(@.a)) > 1]", true},
    {"$[?length(@.a, @.b) > 1]", false},
    {"$[?match(@.a) ]", false},
    {"$[?length(@.a)]", false},
    {"$[?match(@.a == 1, 'x')]", false},
    // Descendant segments, null and normalized paths.
    {"$..j", true},
    {"$..[0]", true},
    {"$..[*]", true},
    {"$..o", true},
    {"$.o..[*, *]", true},
    {"$.a..[0, 1]", true},
    {"$.null", true},
    {"$['a']", true},
    {"$[0, 3]", true},
    {"$[0:2, 5]", true},
    {"$ .a", true},
    // Faults.
    {"", false},
    {"@.a", false},
    {" $", false},
    {"$ ", false},
    {"$.", false},
    {"$..", false},
    {"$.1a", false},
    {"$. a", false},
    {"$[", false},
    {"$[]", false},
    {"$['a'", false},
    {"$['a]", false},
    {"$[01]", false},
    {"$[-0]", false},
    {"$[9007199254740992]", false},
    {"$[-9007199254740992]", false},
    {"$[1:2:3:4]", false},
    {"$[\"\\'\"]", false},
    {"$['\\x']", false},
    {"$['\\ud800']", false},
    {"$['\\udc00']", false},
    {"$['\\ud800\\u0041']", false},
    {"$['\x01']", false},
    {"$['\xff']", false},
    {"$.\xc3", false},
    {"$[?@.a==1", false},
    {"$[?(@.a]", false},
    {"$[?!@.a==1]", false},
    {"$[?@.a == @.*]", false},
    {"$[?@..a == 1]", false},
    {"$[?@.a == 1 == 1]", false},
    {"$[?true]", false},
    {"$[?'a']", false},
    {"$[?@.a==TRUE]", false},
    {"$[?@.a === 1]", false},
    {"$[?@.a = 1]", false},
    {"$[?@.a==01]", false},
    {"$[?@.a==1.]", false},
    {"$[?@.a==.5]", false},
    {"$[?@.a==1e]", false},
    {"$[?nosuch(@.a)]", false},
    {"$[?Length(@.a) == 1]", false},
    {"$[?length (@.a) == 1]", false},
    {"$[?@.a &&]", false},
    {"$[?@.a & @.b]", false},
    {"$[?@.a || ]", false},
    {"$[?!!@.a]", false},
    {"$.a]", false},
};

TEST(JsonPathTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    std::optional<JsonPathError> err = CheckJSONPath(c.query);
    // A valid query yields no error, so !has_value() must equal c.valid; the streamed Text() shows
    // why an expected-valid query was refused, and is empty when a bad query slipped through.
    EXPECT_EQ(!err.has_value(), c.valid) << (err ? err->Text() : "");
  }
}

TEST(JsonPathTest, ErrorNamesWhereReadingStopped) {
  std::optional<JsonPathError> err = CheckJSONPath("$[?@.a]]");
  ASSERT_TRUE(err.has_value());
  // Counting from 0 at '$', the filter's closing ']' is byte 6, so reading stops at the stray
  // second ']' at byte 7.
  EXPECT_EQ(err->offset, 7u);
  EXPECT_EQ(err->Text(), "unexpected ']' after the query at byte 7");

  err = CheckJSONPath("$[?nosuch(@)]");
  ASSERT_TRUE(err.has_value());
  // The offset names where the function name starts: "$[?" takes bytes 0 to 2, so "nosuch" begins
  // at byte 3.
  EXPECT_EQ(err->Text(), "unknown function nosuch at byte 3");
}

// Deep nesting of each recursive form is refused, never overflows the stack.
TEST(JsonPathTest, DeepNestingIsRefused) {
  // n is 100000, far past kMaxJSONPathDepth (64), so a parser without the bound would recurse that
  // deep; each form reaches the limit by a different route: parentheses, negation, nested filters
  // and nested function calls.
  const int n = 100000;
  const struct {
    std::string open;
    std::string middle;
    std::string close;
  } forms[] = {
      {"(", "@.a", ")"},
      {"!(", "@.a", ")"},
      {"@[?", "@.a", "]"},
      {"length(value(", "@", "))"},
  };
  // Each query is "$[?", then n copies of open, then middle, then n copies of close, then "]". For
  // example, the "@[?" form gives "$[?@[?@[?…@.a…]]]". The test passes only when the refusal
  // reason contains "nesting deeper than", not some other fault.
  for (const auto& f : forms) {
    SCOPED_TRACE(f.open);
    std::string q = "$[?";
    for (int i = 0; i < n; ++i) q += f.open;
    q += f.middle;
    for (int i = 0; i < n; ++i) q += f.close;
    q += "]";
    std::optional<JsonPathError> err = CheckJSONPath(q);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->reason.find("nesting deeper than"), std::string::npos) << err->Text();
  }

  // Just inside the bound is fine.
  std::string q = "$[?";
  // The loop starts at 1, so it adds 63 parentheses, one fewer than kMaxJSONPathDepth, inside the
  // single filter. The query must be accepted, which shows the bound refuses only nesting deeper
  // than this.
  for (int i = 1; i < kMaxJSONPathDepth; ++i) q += "(";
  q += "@.a";
  for (int i = 1; i < kMaxJSONPathDepth; ++i) q += ")";
  q += "]";
  EXPECT_FALSE(CheckJSONPath(q).has_value());
}

}  // namespace
}  // namespace vn::config
