/*
 * Checks the JSON writer's exact canonical bytes and float forms, bad UTF-8 handling on both
 * sides, the reader's refusals, where it stops, its nesting bound and duplicate-key lookup, plus
 * the fixed error texts.
 */
#include "valid/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/errors.h"

namespace vn::valid {
namespace {

// Parses one value, requires only white space after the stop offset, and re-encodes it, so each
// case compares its input with the canonical output.
std::string RoundTrip(std::string_view text) {
  JsonValue v;
  std::size_t end = ParseJSON(text, v);
  EXPECT_TRUE(IsJSONSpace(text.substr(end))) << text;
  return EncodeJSON(v);
}

TEST(JSONWriter, ExactBytes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"z":{"y":1,"x":[3,2,1]},"a":null})", R"({"a":null,"z":{"x":[3,2,1],"y":1}})"},
      {R"("<b>&</b>")", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", R"("\u2028 \u2029")"},
      {R"("tab\there\nq\"b\\")", R"("tab\there\nq\"b\\")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {R"("\b\f")", R"("\u0008\u000c")"},
      {R"("é€😀")", R"("é€😀")"},
      {R"("\u00e9\ud83d\ude00")", R"("é😀")"},
      {R"("\ud800x")", R"("�x")"},
      {R"("\udc00")", R"("�")"},
      {"[true,false,null,-0,1.50,1e400000000000000000000000000000]",
       "[true,false,null,-0,1.50,1e400000000000000000000000000000]"},
      {" [ ] ", "[]"},
      {"{ }", "{}"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.want);
  }
}

TEST(JSONWriter, InvalidUTF8WritesReplacement) {
  std::string out;
  AppendJSONString(out, "a\xFF" "b\xC3(\xED\xA0\x80");
  EXPECT_EQ(out, R"("a\ufffdb\ufffd(\ufffd\ufffd\ufffd")");
}

TEST(JSONReader, InvalidUTF8ReadsAsReplacement) {
  JsonValue v;
  ParseJSON("\"a\xFF" "b\"", v);
  EXPECT_EQ(v.Text(), "a\xEF\xBF\xBD" "b");
}

// Plain notation holds from 1e-6 to 1e20; past either end the writer uses exponent form, with "+"
// only for positive exponents.
TEST(JSONWriter, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},         {-2.5, "-2.5"},          {0.1, "0.1"},         {100, "100"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {1.5e300, "1.5e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_THROW_IS(AppendJSONFloat(out, std::numeric_limits<double>::quiet_NaN()), ErrUnsupportedValue);
  EXPECT_THROW_IS(JsonValue::Float(std::numeric_limits<double>::infinity()), ErrUnsupportedValue);
}

// Each input must throw ErrJSONSyntax or parse only a prefix followed by a non-space tail.
TEST(JSONReader, Refusals) {
  const char* bad[] = {
      "",         "{",          "[1,]",      R"({"a":1,})", R"({"a" 1})", "tru",       "nul",
      "01x",      "-",          "1.",        "1e",          "\"abc",      "\"a\nb\"",  R"("\x")",
      R"("\u12")", "{1:2}",     "[1 2]",     "]",           "+1",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    JsonValue v;
    try {
      std::size_t end = ParseJSON(text, v);
      // A prefix may parse ("01x" is 0 then "1x"); then the rest is not space.
      EXPECT_FALSE(IsJSONSpace(std::string_view(text).substr(end)));
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrJSONSyntax)) << e.what();
    }
  }
}

TEST(JSONReader, StopsAfterFirstValue) {
  JsonValue v;
  std::string_view text = R"({"a":1} {"b":2})";
  std::size_t end = ParseJSON(text, v);
  EXPECT_EQ(text.substr(end), R"( {"b":2})");
  // Trailing white space is not consumed: the offset stops right after the value.
  EXPECT_EQ(ParseJSON("null\n", v), 4u);
  EXPECT_TRUE(v.IsNull());
}

// Exactly kMaxJSONDepth nested arrays parse and one more throws. The unclosed inputs throw the
// depth error, not a syntax error, so depth is checked as containers open.
TEST(JSONReader, NestingBound) {
  std::string ok(kMaxJSONDepth, '[');
  ok += std::string(kMaxJSONDepth, ']');
  JsonValue v;
  EXPECT_EQ(ParseJSON(ok, v), ok.size());
  std::string deep(kMaxJSONDepth + 1, '[');
  deep += std::string(kMaxJSONDepth + 1, ']');
  EXPECT_THROW_IS(ParseJSON(deep, v), ErrJSONTooDeep);
  std::string huge(200000, '[');
  EXPECT_THROW_IS(ParseJSON(huge, v), ErrJSONTooDeep);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_THROW_IS(ParseJSON(objects, v), ErrJSONTooDeep);
}

// Find returns the last member of a repeated key and matches names case-sensitively.
TEST(JSONReader, FindLastDuplicate) {
  JsonValue v;
  ParseJSON(R"({"k":1,"k":2})", v);
  ASSERT_NE(v.Find("k"), nullptr);
  EXPECT_EQ(v.Find("k")->Text(), "2");
  EXPECT_EQ(v.Find("K"), nullptr);
}

TEST(JSONErrors, SentinelTexts) {
  EXPECT_STREQ(ErrJSONSyntax.what(), "json: syntax error");
  EXPECT_STREQ(ErrJSONTooDeep.what(), "json: nesting too deep");
  EXPECT_STREQ(ErrUnsupportedValue.what(), "json: unsupported value");
}

}  // namespace
}  // namespace vn::valid
