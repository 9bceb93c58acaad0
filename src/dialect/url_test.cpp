#include <gtest/gtest.h>

#include <string>

#include "testing/errors.h"
#include "dialect/dialect.h"

namespace vn::dialect {
namespace {

constexpr const char* kPercentTail =
    "): SQLite's file DSN decodes it again and would open a different directory";

struct FromURLCase {
  std::string url;
  // Empty when the URL is accepted.
  std::string error;
  // For accepted URLs: the engine and the SQLite directory.
  std::string engine = "";
  std::string dir = "";
};

TEST(FromURLTest, Table) {
  const FromURLCase cases[] = {
      // Accepted SQLite URLs; the path is cleaned.
      {"sqlite:///var/lib/x", "", "sqlite", "/var/lib/x"},
      {"SQLITE:///var/lib/x/", "", "sqlite", "/var/lib/x"},
      {"SqLite:///var/lib/../x//y/.", "", "sqlite", "/var/x/y"},
      {"sqlite:///data%20dir/%C3%A9", "", "sqlite", "/data dir/é"},
      {"sqlite:///", "", "sqlite", "/"},
      {"sqlite:/var/lib/x", "", "sqlite", "/var/lib/x"},
      {"sqlite:////var//lib/", "", "sqlite", "/var/lib"},
      // Accepted PostgreSQL URLs.
      {"postgres://db.example/vn", "", "postgres", ""},
      {"postgresql://alice:hunter2@db.example:5432/vn?sslmode=disable", "", "postgres", ""},
      {"POSTGRESQL://db.example/vn", "", "postgres", ""},
      {"postgres://db.example/vn#", "", "postgres", ""},
      {"postgres://db.example/vn?#", "", "postgres", ""},
      {"postgres://db.example/vn?search_path=x", "", "postgres", ""},
      // Not a URL at all.
      {"::", "database URL [invalid database URL]: invalid URL syntax"},
      {"sqlite:///a b", "database URL [invalid database URL]: invalid URL syntax"},
      {"sqlite:///a%zz", "database URL [invalid database URL]: invalid URL syntax"},
      // No scheme.
      {"/var/lib/x",
       "database URL [invalid database URL]: a bare path is not a database URL; use sqlite:///absolute/path"},
      {"data", "database URL [invalid database URL]: a bare path is not a database URL; use sqlite:///absolute/path"},
      {"", "database URL [invalid database URL]: a bare path is not a database URL; use sqlite:///absolute/path"},
      // SQLite refusals, in their order.
      {"sqlite://data", "database URL sqlite://data: sqlite requires an empty host; use sqlite:///data instead of "
                        "sqlite://data"},
      {"sqlite://host:1/x", "database URL sqlite://host:1/x: sqlite requires an empty host; use sqlite:///data "
                            "instead of sqlite://data"},
      {"sqlite://:1/x", "database URL sqlite://:1/x: sqlite requires an empty host; use sqlite:///data instead of "
                        "sqlite://data"},
      {"sqlite://alice:hunter2@/x", "database URL sqlite://REDACTED@/x: sqlite requires an absolute path and no "
                                    "userinfo; use sqlite:///absolute/path"},
      {"sqlite://@/x", "database URL sqlite://REDACTED@/x: sqlite requires an absolute path and no userinfo; use "
                       "sqlite:///absolute/path"},
      {"sqlite:var/lib/x", "database URL [invalid database URL]: sqlite requires an absolute path and no userinfo; "
                           "use sqlite:///absolute/path"},
      {"sqlite:", "database URL sqlite:: sqlite requires a non-empty absolute directory path"},
      {"sqlite://", "database URL sqlite://: sqlite requires a non-empty absolute directory path"},
      {"sqlite:?x=1", "database URL sqlite:?x=1: sqlite requires a non-empty absolute directory path"},
      {"sqlite:///x?", "database URL sqlite:///x: sqlite query strings and fragments are not supported; the dialect "
                       "owns its pragmas"},
      {"sqlite:///x?_pragma=foo", "database URL sqlite:///x?_pragma=foo: sqlite query strings and fragments are not "
                                  "supported; the dialect owns its pragmas"},
      {"sqlite:///x#frag", "database URL sqlite:///x: sqlite query strings and fragments are not supported; the "
                           "dialect owns its pragmas"},
      {"sqlite:///x#", "database URL sqlite:///x: sqlite query strings and fragments are not supported; the dialect "
                       "owns its pragmas"},
      {"sqlite:///a%3Fb", "database URL sqlite:///a%3Fb: sqlite directory paths cannot contain ?, #, or NUL"},
      {"sqlite:///a%23b", "database URL sqlite:///a%23b: sqlite directory paths cannot contain ?, #, or NUL"},
      {"sqlite:///a%00b", "database URL sqlite:///a%00b: sqlite directory paths cannot contain ?, #, or NUL"},
      {"sqlite:///a%2541", std::string("database URL sqlite:///a%2541: sqlite directory paths cannot contain a "
                                       "percent escape (%41") + kPercentTail},
      {"sqlite:///a%25zz%252f/%253A", std::string("database URL sqlite:///a%25zz%252f/%253A: sqlite directory paths "
                                                  "cannot contain a percent escape (%2f") + kPercentTail},
      // PostgreSQL refusals.
      {"postgres:///vn", "database URL postgres:///vn: postgres requires a host and no fragment"},
      {"postgres:db", "database URL [invalid database URL]: postgres requires a host and no fragment"},
      {"postgresql://alice:hunter2@db/vn#x",
       "database URL postgresql://REDACTED@db/vn: postgres requires a host and no fragment"},
      {"postgres://alice:hunter2@db/vn?bogus=1&password=hunter3",
       "database URL postgres://REDACTED@db/vn?bogus=1&password=REDACTED: invalid PostgreSQL connection "
       "configuration"},
      // Other schemes.
      {"mysql://db/vn", "database URL mysql://db/vn: unknown backend scheme; supported schemes are sqlite, postgres, "
                        "and postgresql"},
      {"file:///var/lib/x", "database URL file:///var/lib/x: unknown backend scheme; supported schemes are sqlite, "
                            "postgres, and postgresql"},
  };
  for (const FromURLCase& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.error.empty()) {
      Backend b;
      ASSERT_NO_THROW(b = FromURL(c.url));
      ASSERT_NE(b.dialect, nullptr);
      EXPECT_EQ(b.dialect->Name(), c.engine);
      EXPECT_EQ(b.sqlite_dir, c.dir);
      continue;
    }
    std::string text = vn::testing::ErrorText([&] { FromURL(c.url); });
    EXPECT_EQ(text, c.error);
    EXPECT_EQ(text.find("hunter"), std::string::npos);
  }
}

TEST(FromURLTest, PostgresRefusalKeepsItsKind) {
  EXPECT_THROW_IS(FromURL("postgres://db/vn?bogus=1"), ErrInvalidPostgresConfig);
  EXPECT_EQ(std::string(ErrInvalidPostgresConfig.what()), "invalid PostgreSQL connection configuration");
}

TEST(FromURLTest, PostgresqlSchemeIsNormalised) {
  Backend b = FromURL("PostgreSQL://alice:pw@db.example:5432/vn?sslmode=disable");
  // The dialect's URL shows through its connection string.
  EXPECT_EQ(b.dialect->DSN("", "control"),
            "postgres://alice:pw@db.example:5432/vn?search_path=control&sslmode=disable");
}

struct RedactCase {
  std::string in;
  std::string want;
};

TEST(CleanPathTest, Cases) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"/a/b/", "/a/b"}, {"a//b/./c", "a/b/c"}, {"/../a", "/a"},
      {"../a/..", ".."}, {"a/../..", ".."}, {"/a/b/../../..", "/"}, {"./", "."}, {"a/./", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(RedactURLTest, Table) {
  const RedactCase cases[] = {
      {"postgres://alice:hunter2@db:5432/vn?sslmode=require#frag", "postgres://REDACTED@db:5432/vn?sslmode=require"},
      {"postgres://alice@db/vn", "postgres://REDACTED@db/vn"},
      {"postgres://:hunter2@db/vn", "postgres://REDACTED@db/vn"},
      {"postgres://db/vn?password=hunter2&sslmode=disable", "postgres://db/vn?password=REDACTED&sslmode=disable"},
      {"postgres://db/vn?sslmode=disable&password=hunter2&password=x", "postgres://db/vn?sslmode=disable&password=REDACTED"},
      {"postgres://db/vn?", "postgres://db/vn"},
      {"postgres://db/vn?#", "postgres://db/vn"},
      {"postgres://db/vn?#frag", "postgres://db/vn"},
      {"postgres://db/vn?&sslmode=disable&&password=a;b#", "postgres://db/vn?sslmode=disable&password=REDACTED"},
      {"postgres://db/vn?pass%77ord=hunter2", "postgres://db/vn?password=REDACTED"},
      {"sqlite:///var/lib/x", "sqlite:///var/lib/x"},
      {"sqlite:", "sqlite:"},
      {"not a url", "[invalid database URL]"},
      {"/var/lib/x", "[invalid database URL]"},
      {"sqlite:opaque", "[invalid database URL]"},
      {"", "[invalid database URL]"},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace vn::dialect
