/*
 * Checks the PostgreSQL dialect through FromURL: its name and fixed flags, how DSN rewrites a
 * URL's query around search_path, how TenantDir derives a schema name, and that Snapshot refuses.
 * Each test builds its own dialect from a URL, and the DSN and TenantDir checks compare plain
 * strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "dialect/dialect.h"

namespace vn::dialect {
namespace postgres_dialect_test {

std::shared_ptr<const Dialect> Pg(const std::string& url) { return FromURL(url).dialect; }

TEST(PostgresDialectTest, NameAndFlags) {
  auto pg = Pg("postgres://db/vn");
  EXPECT_EQ(pg->Name(), "postgres");
  EXPECT_TRUE(pg->SupportsReturning());
  EXPECT_TRUE(pg->TransactionalDDL());
}

struct DSNCase {
  std::string url;
  std::string data_dir;
  std::string name;
  std::string want;
};

// Each case gives the base URL, the data_dir and name passed to DSN, and the whole URL expected
// back.
TEST(PostgresDialectTest, DSNSetsSearchPath) {
  const DSNCase cases[] = {
      // A tenant schema is used only with the tenant database name.
      {"postgres://u:p@h:5432/db", "vn_abc", "vigilnest", "postgres://u:p@h:5432/db?search_path=vn_abc"},
      {"postgres://h/db", "vn_abc", "control", "postgres://h/db?search_path=control"},
      {"postgres://h/db", "other", "vigilnest", "postgres://h/db?search_path=vigilnest"},
      {"postgres://h/db", "", "control", "postgres://h/db?search_path=control"},
      // Keys sorted, an earlier search_path replaced, values form-encoded.
      {"postgres://h/db?sslmode=disable&application_name=vn", "", "control",
       "postgres://h/db?application_name=vn&search_path=control&sslmode=disable"},
      {"postgres://h/db?search_path=public&sslmode=disable&search_path=x", "", "control",
       "postgres://h/db?search_path=control&sslmode=disable"},
      {"postgres://h/db?application_name=my%20app&options=-c%20x%3Dy", "", "control",
       "postgres://h/db?application_name=my+app&options=-c+x%3Dy&search_path=control"},
      {"postgres://h/db?#", "", "control", "postgres://h/db?search_path=control"},
      {"postgres://h/db?&sslmode=disable&&", "", "control",
       "postgres://h/db?search_path=control&sslmode=disable"},
      {"postgres://h/db?sslmode=disable&connect_timeout=5&sslmode=require", "", "control",
       "postgres://h/db?connect_timeout=5&search_path=control&sslmode=disable&sslmode=require"},
  };
  for (const DSNCase& c : cases) {
    SCOPED_TRACE(c.url + " " + c.data_dir + " " + c.name);
    EXPECT_EQ(Pg(c.url)->DSN(c.data_dir, c.name), c.want);
  }
}

TEST(PostgresDialectTest, TenantSchemaIsStableAndFitsAnIdentifier) {
  auto pg = Pg("postgres://h/db");
  // "vn_" and the first 60 hex digits of SHA-256("tenant-1"); the root plays no part.
  EXPECT_EQ(pg->TenantDir("/ignored", "tenant-1"), "vn_0a96abb33b07ff0e8f48bcc4893e0e7346bff899dd316979517fa06509a4");
  EXPECT_EQ(pg->TenantDir("", "tenant-1"), pg->TenantDir("/x", "tenant-1"));
  // TenantDir itself checks no ID, so "", "a/b" and ".." still hash to a schema here; those IDs
  // are refused only by OpenTenant and DropTenant.
  for (const char* id : {"", "a", "a/b", "..", "a very long tenant id that goes on and on and on and on and on"}) {
    SCOPED_TRACE(id);
    std::string schema = pg->TenantDir("", id);
    // "vn_" plus 64 hex digits is 67 characters, cut to PostgreSQL's 63-character identifier
    // limit.
    EXPECT_EQ(schema.size(), 63u);
    EXPECT_TRUE(schema.starts_with("vn_"));
  }
  EXPECT_NE(pg->TenantDir("", "a"), pg->TenantDir("", "b"));
}

TEST(PostgresDialectTest, SnapshotIsRefused) {
  // Snapshot needs a Database, so a SQLite control database in a temporary directory supplies one.
  vn::testing::TempDir dir;
  auto sqlite = NewSqliteDialect();
  auto db = sqlite->Open(sqlite->DSN(dir.Str(), "control"));
  auto pg = Pg("postgres://h/db");
  EXPECT_THROW_IS(pg->Snapshot(*db, dir.Str() + "/snap.db"), ErrBackupNotOwnedByDaemon);
  // The refusal must leave neither the target file nor a temporary file beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "snap.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "snap.db.tmp"));
  EXPECT_EQ(std::string(ErrBackupNotOwnedByDaemon.what()),
            "postgres backups are not owned by the daemon; use pg_dump, pg_basebackup, or provider snapshots");
}

}  // namespace postgres_dialect_test
}  // namespace vn::dialect
