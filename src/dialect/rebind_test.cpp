#include <gtest/gtest.h>

#include <string>

#include "dialect/dialect.h"

namespace vn::dialect {
namespace {

struct RebindCase {
  std::string in;
  std::string want;
};

class RebindTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Dialect> pg_ = FromURL("postgres://db.example/vn").dialect;
};

TEST_F(RebindTest, Table) {
  const RebindCase cases[] = {
      // No placeholder: returned as it is, positional parameters included.
      {"SELECT 1", "SELECT 1"},
      {"SELECT $1 FROM t WHERE a = 'x'", "SELECT $1 FROM t WHERE a = 'x'"},
      {"", ""},
      // Plain placeholders, counted in order; existing $n are not counted.
      {"SELECT ?, ?", "SELECT $1, $2"},
      {"??", "$1$2"},
      {"SELECT $1, ?", "SELECT $1, $1"},
      {"a$b?", "a$b$1"},
      // Every kind of text that hides a `?`, around three real placeholders.
      {"SELECT ?, 'it''s ?', \"we?ird\" FROM t -- tail ?\nWHERE a = ? /* x /* ? */ ? */ AND b = $fn$ body ? $fn$ "
       "AND c = E'\\' ?' AND d = ?",
       "SELECT $1, 'it''s ?', \"we?ird\" FROM t -- tail ?\nWHERE a = $2 /* x /* ? */ ? */ AND b = $fn$ body ? $fn$ "
       "AND c = E'\\' ?' AND d = $3"},
      // A line comment ends at a carriage return too.
      {"-- x ?\r?", "-- x ?\r$1"},
      // Doubled quote inside an identifier.
      {"\"a\"\"?\" ?", "\"a\"\"?\" $1"},
      // A backslash does not escape in a plain string.
      {"SELECT 'a\\' , ?", "SELECT 'a\\' , $1"},
      // An E that ends a longer word does not make an escape string.
      {"WHERE'\\' = ?", "WHERE'\\' = $1"},
      {"x = someE'\\' , ?", "x = someE'\\' , $1"},
      // E or e at the start, or after a non-word byte, does.
      {"E'\\'?' ?", "E'\\'?' $1"},
      {"e'\\'?' ?", "e'\\'?' $1"},
      {"(E'\\'?') ?", "(E'\\'?') $1"},
      {"_E'\\'?' ?", "_E'\\'$1' ?"},
      // Dollar quotes: empty tag, tags with digits, a tag that opens nothing.
      {"SELECT $$ ? $$, ?", "SELECT $$ ? $$, $1"},
      {"$a1$ ? $a1$ ?", "$a1$ ? $a1$ $1"},
      {"$a$ ? $b$ ? $a$ ?", "$a$ ? $b$ ? $a$ $1"},
      {"SELECT $abc ?", "SELECT $abc $1"},
      // Nested block comments close at depth zero.
      {"/* /* */ ? */ ?", "/* /* */ ? */ $1"},
      {"/**/?", "/**/$1"},
      // Non-ASCII text passes through unchanged.
      {"SELECT 'é?', ? AS ü", "SELECT 'é?', $1 AS ü"},
      {"SELECT ü? ", "SELECT ü$1 "},
      // Unterminated runs swallow the rest of the query.
      {"SELECT ? 'abc ?", "SELECT $1 'abc ?"},
      {"SELECT ? \"a?", "SELECT $1 \"a?"},
      {"SELECT ? /* ? /* */ ?", "SELECT $1 /* ? /* */ ?"},
      {"SELECT ? $a$ ?", "SELECT $1 $a$ ?"},
      {"SELECT ? -- ?", "SELECT $1 -- ?"},
      {"SELECT ? E'\\", "SELECT $1 E'\\"},
  };
  for (const RebindCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pg_->Rebind(c.in), c.want);
  }
}

TEST_F(RebindTest, SqliteLeavesQueriesAlone) {
  EXPECT_EQ(NewSqliteDialect()->Rebind("SELECT ?, '?'"), "SELECT ?, '?'");
}

}  // namespace
}  // namespace vn::dialect
