/*
 * Checks the log query parser from the outside. Parse turns a query into either an error that
 * carries a byte offset and a message, or a list of terms. Each table of cases runs under
 * SCOPED_TRACE, so a failure names its query. Failure cases pin both where the error points and
 * its exact wording, while term cases compare whole term lists built by small helpers. LevelBand
 * and MatchKeys are then checked on their own, MatchKeys on queries that must parse first.
 */
#include "logquery/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn::logquery {
namespace {

// One query that must fail, the byte offset its error must report, and the exact message.
struct FailCase {
  std::string query;
  std::int64_t offset;
  std::string message;
};

TEST(ParseTest, Failures) {
  const std::vector<FailCase> cases = {
      {"-", 0, "- must be followed by a term"},
      {"- x", 0, "- must be followed by a term"},
      {"x -", 2, "- must be followed by a term"},
      {"\"\"", 0, "an empty phrase matches nothing"},
      {"-\"\"", 0, "an empty phrase matches nothing"},
      {"ab \"cd", 3, "unterminated quote"},
      {"\"abc", 0, "unterminated quote"},
      {"\"ab\\\"", 0, "unterminated quote"},  // the escaped quote closes nothing
      {"\"ab\"c", 4, "a closing quote must end the term"},
      {"ab\"c", 2, "a quote may only start a phrase or a value"},
      {"host:a\"b", 6, "a quote may only start a phrase or a value"},
      {":x", 0, "a name must come before ':'"},
      {"host:", 5, "host: needs a value"},
      {"host:\"\"", 5, "host: needs a value"},
      {"HOST:", 5, "HOST: needs a value"},
      {"host:>a", 5, "host: takes a value, not a comparison"},
      {"level:-1", 6, "level takes debug, info, warn, error, critical or a number"},
      {"level:loud", 6, "level takes debug, info, warn, error, critical or a number"},
      {"User:>bob", 5, "User: a comparison needs a number"},
      {"k:>", 2, "k: needs a value"},
      {"x\"", 1, "a quote may only start a phrase or a value"},
      {"a\tb\n\"c", 4, "unterminated quote"},
      // A non-breaking space is no separator: it stays inside the word,
      // and the quote after it is inside the word too.
      {"a\xC2\xA0\"b\"", 3, "a quote may only start a phrase or a value"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.query);
    ParseResult p = Parse(c.query);
    // ASSERT rather than EXPECT, because error is dereferenced next: a query that parses must end
    // the case before that read.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error->Offset, c.offset);
    EXPECT_EQ(p.error->Message, c.message);
  }
}

TEST(ParseTest, ErrorText) {
  // Text puts "offset N: " before the message.
  EXPECT_EQ(Parse("\"x").error->Text(), "offset 0: unterminated quote");
}

// 1024 bytes pass. 1025 spaces fail at offset 1024, so the length check applies to white space too
// and points at the first byte past the limit.
TEST(ParseTest, LengthAndTermLimits) {
  std::string exact(1024, 'a');
  EXPECT_TRUE(Parse(exact).ok());
  ParseResult over = Parse(std::string(1025, ' '));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error->Offset, 1024);
  EXPECT_EQ(over.error->Message, "the query is longer than 1024 bytes");

  // q holds 32 "w " pairs, 64 bytes. Trailing spaces add no term, but "  xyz" starts a 33rd term
  // at 64 + 2 = 66, and the error points there.
  std::string q;
  for (int i = 0; i < 32; ++i) q += "w ";
  ParseResult full = Parse(q + "   ");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.query->Terms.size(), 32u);
  ParseResult extra = Parse(q + "  xyz");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error->Offset, static_cast<std::int64_t>(q.size() + 2));
  EXPECT_EQ(extra.error->Message, "a query holds at most 32 terms");
}

// A query and the full term list it must parse to, compared with Term's ==.
struct TermCase {
  std::string query;
  std::vector<Term> terms;
};

// Each helper sets only the fields of its kind and leaves the rest as a default Term has them, so
// equality also checks that Parse leaves those fields alone.
Term text(std::string v, bool neg = false) {
  Term t;
  t.Kind = Kind::kText;
  t.Value = std::move(v);
  t.Negate = neg;
  return t;
}
Term field(std::string col, std::string v, bool neg = false) {
  Term t;
  t.Kind = Kind::kField;
  t.Field = std::move(col);
  t.Value = std::move(v);
  t.Negate = neg;
  return t;
}
Term level(Op op, double n) {
  Term t;
  t.Kind = Kind::kLevel;
  t.Op = op;
  t.Num = n;
  return t;
}
// A numeric comparison carries an empty Value and its number in Num, as "duration_ms:>=250"
// expects.
Term key(std::string k, Op op, std::string v, double n = 0, bool neg = false) {
  Term t;
  t.Kind = Kind::kKey;
  t.Key = std::move(k);
  t.Op = op;
  t.Value = std::move(v);
  t.Num = n;
  t.Negate = neg;
  return t;
}

// Known field names match in any case and map to stored names: SERVICE becomes source and trace
// becomes trace_id. An unknown name such as User stays a key with its case kept. Level names
// become numbers, e.g. warn is 300.
TEST(ParseTest, Terms) {
  const std::vector<TermCase> cases = {
      {"", {}},
      {" \t\r\n ", {}},
      {"Timeout", {text("Timeout")}},
      {"--x", {text("-x", true)}},
      {"\"a \\\" b\"", {text("a \" b")}},
      {"\"a\\\\b\"", {text("a\\b")}},
      {"\"a\\nb\"", {text("a\\nb")}},
      {"\"50%_\"", {text("50%_")}},
      {"SERVICE:api", {field("source", "api")}},
      {"trace:abc -env:prod", {field("trace_id", "abc"), field("env", "prod", true)}},
      {"host:\"a b\"", {field("host", "a b")}},
      {"Level:WARN", {level(Op::kEq, 300)}},
      {"level:>=warn", {level(Op::kGe, 300)}},
      {"level:250", {level(Op::kEq, 250)}},
      {"level:<error", {level(Op::kLt, 400)}},
      {"duration_ms:>=250", {key("duration_ms", Op::kGe, "", 250)}},
      {"a:b:c", {key("a", Op::kEq, "b:c")}},
      {"User:bob", {key("User", Op::kEq, "bob")}},
      {"-k:<=1.5", {key("k", Op::kLe, "", 1.5, true)}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.query);
    ParseResult p = Parse(c.query);
    ASSERT_TRUE(p.ok()) << p.error->Text();
    EXPECT_EQ(p.query->Terms, c.terms);
  }
}

// Names match in any case, and a non-negative integer with an optional '+' is taken as is.
// Negative, fractional, empty or overflowing input gives nullopt.
TEST(LevelBandTest, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"debug", 100}, {"INFO", 200}, {"Warning", 300}, {"fatal", 500}, {"250", 250}, {"+7", 7},
      {"0", 0},       {"-1", std::nullopt}, {"loud", std::nullopt}, {"", std::nullopt},
      {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(LevelBand(in), want);
  }
}

struct MatchCase {
  std::string query;
  std::map<std::string, std::string> keys;
  bool want;
};

// Only key terms are judged, so text and host terms pass an empty map. Names and values compare by
// exact case, and numbers are read with spaces trimmed (" 42 " > 41). A value that is no number
// fails its comparison, and negation turns that failure into a match. Every term must hold.
TEST(MatchKeysTest, Cases) {
  const std::vector<MatchCase> cases = {
      {"", {{"a", "b"}}, true},
      {"timeout host:x", {}, true},
      {"user:bob", {{"user", "bob"}}, true},
      {"User:bob", {{"user", "bob"}}, false},
      {"user:bob", {{"user", "Bob"}}, false},
      {"-user:bob", {}, true},
      {"n:>41", {{"n", " 42 "}}, true},
      {"n:>=42", {{"n", "42"}}, true},
      {"n:<42", {{"n", "42"}}, false},
      {"n:>1", {{"n", "n/a"}}, false},
      {"-n:>1", {{"n", "n/a"}}, true},
      {"n:>1", {{"n", "nan"}}, false},
      {"n:<=1 m:x", {{"n", "1"}, {"m", "y"}}, false},
      {"n:<=1 m:x", {{"n", "1"}, {"m", "x"}}, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.query);
    ParseResult p = Parse(c.query);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.query->MatchKeys(c.keys), c.want);
  }
  // Only a key term counts: field, level and text terms do not.
  EXPECT_TRUE(Parse("a:b").query->HasKeyTerms());
  EXPECT_FALSE(Parse("host:b level:1 x").query->HasKeyTerms());
}

}  // namespace
}  // namespace vn::logquery
