/*
 * Tests of the reader side of the JSON API. Malformed, truncated and too-deep texts go through
 * both ParseJSON and JsonReader::Skip, so the two ways of reading must refuse the same texts in
 * the same way. Other tests check that well-formed text parses into maps that keep repeated keys,
 * read piece by piece with Peek and the Begin/Next calls, and stay within a tree budget. The
 * nesting tests show that the depth bound counts the containers a caller opened by hand, as well
 * as those ReadValue or Skip open themselves.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/errors.h"

namespace vn::base {
namespace {

TEST(JSONReader, Refusals) {
  const char* bad[] = {
      "",         "{",          "[1,]",      R"({"a":1,})", R"({"a" 1})", "tru",       "nul",
      "01x",      "-",          "1.",        "1e",          "\"abc",      "\"a\nb\"",  R"("\x")",
      R"("\u12")", "{1:2}",     "[1 2]",     "]",           "+1",         "[1}",        R"({"a":1])",
      "{,}",      "[,1]",       "truex",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    JsonValue v;
    try {
      // Some bad texts start with a valid value: "01x" reads 0 and stops at offset 1, and "truex"
      // reads true and stops at 4. Then the rest of the text must not be white space alone.
      std::size_t end = ParseJSON(text, v);
      // A prefix may parse ("01x" is 0 then "1x"); then the rest is not space.
      EXPECT_FALSE(IsJSONSpace(std::string_view(text).substr(end)));
    } catch (const Error& e) {
      // Every refusal must be a syntax error. None of these texts nests deeply enough to give
      // ErrJSONTooDeep.
      EXPECT_TRUE(e.Is(ErrJSONSyntax)) << e.what();
    }
    // Skipping checks exactly as much.
    JsonReader r(text);
    try {
      r.Skip();
      // Skip is held to the same rule as ParseJSON: it must either throw or stop before text that
      // is not white space.
      EXPECT_FALSE(IsJSONSpace(std::string_view(text).substr(r.Offset())));
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrJSONSyntax)) << e.what();
    }
  }
}

// Each case says whether the failure came from text that stopped short. "[}" and "trux" are wrong
// rather than short. A raw control byte inside a string is also wrong. Empty text and text of
// white space alone count as running out.
TEST(JSONReader, HitEndTellsShortTextFromWrongText) {
  struct Case {
    const char* text;
    bool end;
  } cases[] = {
      {"{", true},          {R"({"a":)", true},   {R"({"a":1)", true},   {"[1,", true},      {"tru", true},
      {"\"ab", true},       {R"("\u12)", true},    {"\"\\", true},        {"-", true},        {"1.", true},
      {"1e+", true},        {"", true},           {"   ", true},         {R"({"a")", true},  {"[}", false},
      {"trux", false},      {R"("\u12x")", false}, {R"({"a" 1})", false}, {"[1 2]", false},   {"\"a\x01\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader whole(c.text);
    JsonValue v;
    EXPECT_THROW_IS(whole.ReadValue(v), ErrJSONSyntax);
    // ReadValue and Skip must agree on the flag for the same text.
    EXPECT_EQ(whole.HitEnd(), c.end);
    JsonReader skip(c.text);
    EXPECT_THROW_IS(skip.Skip(), ErrJSONSyntax);
    EXPECT_EQ(skip.HitEnd(), c.end);
  }
}

TEST(JSONReader, InvalidUTF8ReadsAsReplacement) {
  JsonValue v;
  // The literal is split after \xFF because a hex escape would otherwise take the following 'b' as
  // one of its digits.
  ParseJSON("\"a\xFF" "b\"", v);
  EXPECT_EQ(v.Text(), "a\xEF\xBF\xBD" "b");
}

TEST(JSONReader, StopsAfterFirstValue) {
  JsonValue v;
  std::string_view text = R"({"a":1} {"b":2})";
  std::size_t end = ParseJSON(text, v);
  // The offset lands just past the first '}', at 7, so the space before the second object is left
  // unread.
  EXPECT_EQ(text.substr(end), R"( {"b":2})");
  // The trailing newline is not consumed, so the offset is 4 rather than 5.
  EXPECT_EQ(ParseJSON("null\n", v), 4u);
  EXPECT_TRUE(v.IsNull());
}

TEST(JSONReader, WholeDocuments) {
  EXPECT_EQ(EncodeJSON(ParseJSONDocument(" [1, {\"a\": true}] \n")), R"([1,{"a":true}])");
  EXPECT_THROW_IS(ParseJSONDocument(R"({} {})"), ErrJSONSyntax);
  EXPECT_THROW_IS(ParseJSONDocument("1 x"), ErrJSONSyntax);
  EXPECT_THROW_IS(ParseJSONDocument(""), ErrJSONSyntax);
}

TEST(JSONReader, NestingBound) {
  // Exactly kMaxJSONDepth nested arrays (512) must pass, and one more level must be refused.
  std::string ok(kMaxJSONDepth, '[');
  ok += std::string(kMaxJSONDepth, ']');
  JsonValue v;
  EXPECT_EQ(ParseJSON(ok, v), ok.size());
  JsonReader skip_ok(ok);
  skip_ok.Skip();
  EXPECT_EQ(skip_ok.Offset(), ok.size());
  std::string deep(kMaxJSONDepth + 1, '[');
  deep += std::string(kMaxJSONDepth + 1, ']');
  EXPECT_THROW_IS(ParseJSON(deep, v), ErrJSONTooDeep);
  JsonReader skip_deep(deep);
  EXPECT_THROW_IS(skip_deep.Skip(), ErrJSONTooDeep);
  // The closing brackets are missing here, yet the error is ErrJSONTooDeep rather than running out
  // of text, because depth is checked as each bracket opens.
  std::string huge(200000, '[');
  EXPECT_THROW_IS(ParseJSON(huge, v), ErrJSONTooDeep);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_THROW_IS(ParseJSON(objects, v), ErrJSONTooDeep);

  // The bound counts from the top of the document, whoever opened the outer
  // containers.
  JsonReader r(ok);
  // Ten levels opened by hand leave 502 for ReadValue, which fits. In the deep text, 10 plus the
  // remaining 503 levels passes the bound.
  for (int i = 0; i < 10; ++i) {
    r.BeginArray();
    ASSERT_TRUE(r.NextItem());
  }
  r.ReadValue(v);
  JsonReader r2(deep);
  for (int i = 0; i < 10; ++i) {
    r2.BeginArray();
    ASSERT_TRUE(r2.NextItem());
  }
  EXPECT_THROW_IS(r2.Skip(), ErrJSONTooDeep);
}

TEST(JSONReader, ObjectsParseAsMapsInArrivalOrder) {
  JsonValue v;
  // The repeated key "k" is kept as a separate member, so the size is 3. Find answers with the
  // later one.
  ParseJSON(R"({"k":1,"b":{},"k":2})", v);
  EXPECT_TRUE(v.IsMap());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.Members()[0].Key(), "k");
  EXPECT_EQ(v.Members()[1].Key(), "b");
  ASSERT_NE(v.Find("k"), nullptr);
  EXPECT_EQ(v.Find("k")->Text(), "2");
  EXPECT_EQ(v.Find("K"), nullptr);
}

TEST(JSONReader, PieceByPiece) {
  // The text after the object ("@tail") starts no value, so the final Peek says kOther and does
  // not fail.
  JsonReader r(R"( {"name" : "db", "n": -1.5e3, "on": true, "off": false, "none": null,
                    "list": [ "a" , [ ] , {} ], "junk": {"deep": [[1, "x"], {"y": null}]} } @tail)");
  std::string key, text;
  std::vector<std::string> keys;
  ASSERT_EQ(r.Peek(), JsonReader::Next::kObject);
  r.BeginObject();
  while (r.NextMember(key)) {
    keys.push_back(key);
    if (key == "name") {
      ASSERT_EQ(r.Peek(), JsonReader::Next::kString);
      r.ReadString(text);
      EXPECT_EQ(text, "db");
    } else if (key == "n") {
      EXPECT_EQ(r.ReadNumber(), "-1.5e3");
    } else if (key == "on" || key == "off") {
      EXPECT_EQ(r.ReadBool(), key == "on");
    } else if (key == "none") {
      ASSERT_EQ(r.Peek(), JsonReader::Next::kNull);
      r.ReadNull();
    } else if (key == "list") {
      r.BeginArray();
      int n = 0;
      while (r.NextItem()) {
        ++n;
        r.Skip();
      }
      EXPECT_EQ(n, 3);
    } else {
      r.Skip();
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "n", "on", "off", "none", "list", "junk"}));
  EXPECT_EQ(r.Peek(), JsonReader::Next::kOther);
  JsonReader empty("  ");
  EXPECT_EQ(empty.Peek(), JsonReader::Next::kEnd);
}

TEST(JSONReader, TreeBudget) {
  // 1000 one-element lists: each costs its own block.
  std::string text = "[";
  // The text is 4001 bytes: one bracket at each end, "[0]" once, and ",[0]" 999 times.
  for (int i = 0; i < 1000; ++i) text += i == 0 ? "[0]" : ",[0]";
  text += "]";
  JsonValue v;
  JsonReader unlimited(text);
  unlimited.ReadValue(v);
  EXPECT_EQ(v.size(), 1000u);

  JsonReader tight(text);
  tight.SetTreeBudget(20 * text.size());
  JsonValue w;
  tight.ReadValue(w);
  JsonReader tighter(text);
  tighter.SetTreeBudget(4 * text.size());
  JsonValue x;
  EXPECT_THROW_IS(tighter.ReadValue(x), ErrJSONOverBudget);
  // The sizing pass throws before any node is built, so the output keeps its default null.
  EXPECT_TRUE(x.IsNull()) << "refused before anything is built";

  // Long texts count; short ones live in their node.
  std::string longs = "[\"" + std::string(1000, 'a') + "\",\"" + std::string(1000, 'b') + "\"]";
  JsonReader texts(longs);
  texts.SetTreeBudget(1500);
  EXPECT_THROW_IS(texts.ReadValue(x), ErrJSONOverBudget);
  std::string one = "\"" + std::string(100, 'c') + "\"";
  JsonReader scalar(one);
  scalar.SetTreeBudget(50);
  EXPECT_THROW_IS(scalar.ReadValue(x), ErrJSONOverBudget);
}

}  // namespace
}  // namespace vn::base
