/*
 * Tests of JsonValue and of the encoder. Values are built, copied, moved and edited through the
 * value API. Text is round-tripped through ParseJSON and EncodeJSON to fix the exact bytes of the
 * reply and stored forms. The reply-form cases show that objects parsed from text are maps, and so
 * come out sorted with repeated keys kept. The stored-form cases show sorting with only the last
 * value of a repeated key kept. The float and error-text tests pin AppendJSONFloat's notation and
 * the texts of the sentinel errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json_reader.h"
#include "testing/errors.h"

namespace vn::base {
namespace {

// The helper fails the test if anything but white space follows the first value, then encodes in
// the requested form, the reply form by default.
std::string RoundTrip(std::string_view text, JsonForm form = JsonForm::kReply) {
  JsonValue v;
  std::size_t end = ParseJSON(text, v);
  EXPECT_TRUE(IsJSONSpace(text.substr(end))) << text;
  return EncodeJSON(v, form);
}

TEST(JsonValue, TextsShortAndLong) {
  // The last byte is set to 'y' so a copy that lost or reordered bytes would not compare equal.
  for (std::size_t n : {0, 1, 13, 14, 15, 16, 100, 70000}) {
    SCOPED_TRACE(n);
    std::string s(n, 'x');
    if (n > 0) s[n - 1] = 'y';
    JsonValue v = JsonValue::String(s);
    EXPECT_EQ(v.kind(), JsonValue::Kind::kString);
    EXPECT_EQ(v.Text(), s);
    JsonValue copy = v;
    EXPECT_EQ(copy.Text(), s);
    JsonValue moved = std::move(copy);
    EXPECT_EQ(moved.Text(), s);
    EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): a moved-from value is null
    EXPECT_EQ(moved, v);
  }
  // A number keeps its literal text, so 30 digits survive where no integer type could hold them.
  EXPECT_EQ(JsonValue::NumberLiteral("123456789012345678901234567890").Text(), "123456789012345678901234567890");
  EXPECT_EQ(JsonValue::Int(-42).Text(), "-42");
  EXPECT_EQ(JsonValue::Uint(18446744073709551615u).Text(), "18446744073709551615");
  EXPECT_EQ(JsonValue::Float(0.5).Text(), "0.5");
  EXPECT_TRUE(JsonValue::Bool(true).BoolValue());
  EXPECT_FALSE(JsonValue::Bool(false).BoolValue());
  // A bool keeps its value apart from Text, which is empty for it.
  EXPECT_EQ(JsonValue::Bool(true).Text(), "");
}

TEST(JsonValue, ArraysGrowAndCopyDeeply) {
  JsonValue a = JsonValue::Array();
  for (int i = 0; i < 100; ++i) a.Push(JsonValue::Int(i));
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a.Items()[99].Text(), "99");
  JsonValue outer = JsonValue::Array({a, JsonValue::String(std::string(40, 'z'))});
  JsonValue copy = outer;
  // Editing an element nested two levels deep in the copy must leave the original unchanged.
  copy.MutableItems()[0].MutableItems()[0] = JsonValue::String("changed");
  EXPECT_EQ(outer.Items()[0].Items()[0].Text(), "0") << "copies share nothing";
  EXPECT_NE(copy, outer);
  // Assigning a value its own element.
  copy = std::move(copy.MutableItems()[1]);
  EXPECT_EQ(copy.Text(), std::string(40, 'z'));
  JsonValue self = outer;
  // Self-assignment must leave the value intact.
  self = self;
  EXPECT_EQ(self, outer);
}

TEST(JsonValue, ObjectsFindSetAdd) {
  JsonValue o = JsonValue::Object({{"b", JsonValue::Int(1)}, {"a", JsonValue::Int(2)}});
  // Add appends even when the key is already present. Find then answers with the later member.
  o.Add("b", JsonValue::Int(3));
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(o.Find("b")->Text(), "3") << "the last of a repeated key";
  EXPECT_EQ(o.Find("B"), nullptr);
  // Set rewrites the last member with the key in place: the size stays 3, and the first "b" keeps
  // 1.
  o.Set("b", JsonValue::Int(4));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.Members()[0].Value().Text(), "1");
  EXPECT_EQ(o.Members()[2].Value().Text(), "4");
  // Set with a new key appends it. A default JsonValue encodes as null.
  o.Set("c", JsonValue());
  EXPECT_EQ(EncodeJSON(o), R"({"b":1,"a":2,"b":4,"c":null})");
  // A key taken from the object itself while it regrows.
  JsonValue p = JsonValue::Object();
  for (int i = 0; i < 4; ++i) p.Add(std::string(20, static_cast<char>('a' + i)), JsonValue::Int(i));
  p.Add(p.Members()[0].Key(), JsonValue::Int(9));
  EXPECT_EQ(p.Members()[4].Key(), std::string(20, 'a'));
}

TEST(JsonValue, RecordsKeepTheirOrderMapsAreSorted) {
  JsonValue record = JsonValue::Object();
  record.Add("field", JsonValue::String("name"));
  record.Add("rule", JsonValue::String("required"));
  record.Add("message", JsonValue::String("name is required"));
  EXPECT_EQ(EncodeJSON(record), R"({"field":"name","rule":"required","message":"name is required"})");
  JsonValue map = JsonValue::Map();
  map.Add("z", JsonValue::Int(1));
  map.Add("a", record);
  map.Add("m", JsonValue::Int(2));
  EXPECT_TRUE(map.IsMap());
  EXPECT_FALSE(record.IsMap());
  // A map is encoded sorted by key, while the record nested in it keeps the order it was built in.
  EXPECT_EQ(EncodeJSON(map),
            R"({"a":{"field":"name","rule":"required","message":"name is required"},"m":2,"z":1})");
  EXPECT_EQ(map.Members()[0].Key(), "z") << "held in the order added";
  JsonValue same = JsonValue::Object();
  // A record holding the same members in the same order compares equal to the map, so equality
  // does not look at the map flag.
  for (const auto& m : map.Members()) same.Add(m.Key(), m.Value());
  EXPECT_EQ(same, map);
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
      {R"({"b":2,"a":1,"b":0})", R"({"a":1,"b":2,"b":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.want);
  }
}

// The stored form sorts objects and keeps only the last value of a repeated key. It writes <, >,
// &, '/' and non-ASCII characters as they are, and uses the short escapes for \b and \f.
TEST(JSONWriter, StoredForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"name":"cpu","expr":"x > 1 && y < 2"})", R"({"expr":"x > 1 && y < 2","name":"cpu"})"},
      {R"({"k":1,"a":{"z":0,"y":[{"b":1,"a":2}]},"k":2})", R"({"a":{"y":[{"a":2,"b":1}],"z":0},"k":2})"},
      {R"("\b\f\n\r\t\u0001\u2028é/")", "\"\\b\\f\\n\\r\\t\\u0001\xE2\x80\xA8\xC3\xA9/\""},
      {R"(["alerts:read","alerts:write"])", R"(["alerts:read","alerts:write"])"},
      {"[1.50,-0,1e2]", "[1.50,-0,1e2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in, JsonForm::kStored), c.want);
  }
  // Records are stored sorted too, so equal documents give equal bytes.
  JsonValue grant = JsonValue::Object();
  grant.Add("role", JsonValue::String("viewer"));
  grant.Add("project", JsonValue::String("docs"));
  EXPECT_EQ(EncodeJSON(grant, JsonForm::kStored), R"({"project":"docs","role":"viewer"})");
  std::string out;
  AppendJSONString(out, "a\xFF", JsonForm::kStored);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\"");
}

TEST(JSONWriter, InvalidUTF8WritesReplacement) {
  std::string out;
  AppendJSONString(out, "a\xFF" "b\xC3(\xED\xA0\x80");
  EXPECT_EQ(out, R"("a\ufffdb\ufffd(\ufffd\ufffd\ufffd")");
}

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
  EXPECT_THROW_IS(AppendJSONFloat(out, std::numeric_limits<double>::quiet_NaN()), ErrJSONUnsupportedValue);
  // Even building a value from infinity throws, so no JsonValue can hold a number that cannot be
  // written.
  EXPECT_THROW_IS(JsonValue::Float(std::numeric_limits<double>::infinity()), ErrJSONUnsupportedValue);
}

TEST(JSONErrors, SentinelTexts) {
  EXPECT_STREQ(ErrJSONSyntax.what(), "json: syntax error");
  EXPECT_STREQ(ErrJSONTooDeep.what(), "json: nesting too deep");
  EXPECT_STREQ(ErrJSONUnsupportedValue.what(), "json: unsupported value");
  EXPECT_STREQ(ErrJSONType.what(), "json: value of the wrong type");
  EXPECT_STREQ(ErrJSONOverBudget.what(), "json: document over its memory budget");
}

}  // namespace
}  // namespace vn::base
