/*
 * Tests opening the control database on each engine the fixture provides. A fresh open records
 * versions 1 to 41 and matches SQLite's tables and columns, and a reopen applies nothing. An open
 * after dropped columns and indexes restores them and fills the tenants' box_paired_at stamps.
 * Plain tests cover the token helpers, unique-constraint detection and e-mail normalization.
 */
#include "control/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "credential/tokens.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "control/control_migrations.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

using vn::testing::ReadSchema;
using Schema = vn::testing::SchemaColumns;

// Reads the ledger in ascending order so it compares directly with OneTo(n).
std::vector<std::int64_t> LedgerVersions(Control& c) {
  std::vector<std::int64_t> out;
  for (const auto& r : c.DB().Query("SELECT version FROM schema_migrations ORDER BY version")) out.push_back(r.Int(0));
  return out;
}

// Builds the list 1 to n: n = 3 gives {1, 2, 3}, and any n below 1 gives an empty list.
std::vector<std::int64_t> OneTo(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

class ControlOpenTest : public vn::testing::EngineTest {};

TEST_P(ControlOpenTest, FreshDatabaseRecordsEveryVersionAndIndexes) {
  auto c = Control::OpenWith(Dialect(), DataDir());
  // Pins the known version, so adding a migration means updating the counts below too.
  EXPECT_EQ(KnownSchemaVersion(), 41);
  EXPECT_EQ(LedgerVersions(*c), OneTo(41));
  Schema schema = ReadSchema(c->DB(), c->Dialect());
  EXPECT_EQ(schema.size(), 43u) << "42 tables and the ledger";
  if (IsPostgres()) {
    // Both engines must end with the same tables and columns, in order.
    vn::testing::TempDir ref_dir;
    auto ref = Control::OpenWith(dialect::NewSqliteDialect(), ref_dir.Str());
    EXPECT_EQ(schema, ReadSchema(ref->DB(), ref->Dialect()));
    ref->Close();
  }
  // Only SQLite writes control.db into the data directory and carries both invites indexes on
  // created_by; counting them in sqlite_master shows that both exist.
  if (!IsPostgres()) {
    EXPECT_TRUE(std::filesystem::exists(DataDir() + "/control.db"));
    EXPECT_EQ(c->DB().QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                               "('invites_by_creator', 'invites_by_creator_account')")
                  .Int(0),
              2);
  }
  c->Close();

  // Reopening applies nothing and changes nothing.
  auto again = Control::OpenWith(Dialect(), DataDir());
  EXPECT_EQ(LedgerVersions(*again), OneTo(41));
  EXPECT_EQ(ReadSchema(again->DB(), again->Dialect()), schema);
  again->Close();
}

// Seeds pairings and audit entries with known times. t1 has pairings at 500 and 400 and a
// pair.create entry at 450 and expects 400, the smallest. t2 has only an audit entry at 300 and
// expects 300. t3 has neither and stays NULL.
TEST_P(ControlOpenTest, RepairsRestoreMissingColumnsAndPairingStamps) {
  auto c = Control::OpenWith(Dialect(), DataDir());
  dialect::Database& db = c->DB();
  db.Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a1', 'a@x', 'h', 1)");
  db.Exec("INSERT INTO tenants (id, name, created_at) VALUES ('t1', 'one', 1), ('t2', 'two', 1), ('t3', 'three', 1)");
  db.Exec("INSERT INTO invites (token_sha256, tenant_id, email, role, created_at, expires_at) "
          "VALUES ('d1', 't1', 'b@x', 'viewer', 1, 2)");
  db.Exec("INSERT INTO box_pairings (tenant_id, account_id, box_account_id, created_at) VALUES "
          "('t1', 'a1', 'b1', 500), ('t1', 'a1', 'b2', 400)");
  db.Exec("INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) VALUES "
          "('e1', 't1', 'a1', 'pair.create', '', 450), ('e2', 't2', 'a1', 'pair.create', '', 300)");
  // The indexes on created_by go first, since SQLite refuses to drop a column that an index uses.
  db.Exec("DROP INDEX IF EXISTS invites_by_creator");
  db.Exec("DROP INDEX IF EXISTS invites_by_creator_account");
  db.Exec("ALTER TABLE invites DROP COLUMN created_by");
  db.Exec("ALTER TABLE invites DROP COLUMN projects");
  c->Close();

  // The reopen runs the repairs, which must add both columns back even though the ledger already
  // lists every version.
  c = Control::OpenWith(Dialect(), DataDir());
  EXPECT_TRUE(c->Dialect().HasColumn(c->DB(), "invites", "created_by"));
  EXPECT_TRUE(c->Dialect().HasColumn(c->DB(), "invites", "projects"));
  EXPECT_EQ(c->DB().QueryRow("SELECT created_by FROM invites WHERE token_sha256 = 'd1'").Text(0), "");
  std::map<std::string, std::optional<std::int64_t>> stamps;
  // OptInt keeps NULL apart from 0, so a tenant with no pairing reads as nullopt.
  for (const auto& r : c->DB().Query("SELECT id, box_paired_at FROM tenants")) stamps[r.Text(0)] = r.OptInt(1);
  EXPECT_EQ(stamps["t1"], std::optional<std::int64_t>(400));
  EXPECT_EQ(stamps["t2"], std::optional<std::int64_t>(300)) << "an old pair.create entry counts as a pairing";
  EXPECT_EQ(stamps["t3"], std::nullopt);
  c->Close();
}

VN_INSTANTIATE_ENGINES(ControlOpenTest);

// randomHex(n) yields 2n hex characters: 0 gives "", 8 gives 16 and 24 gives 48.
// isUniqueConstraint recognises SQLite's unique-failure message and returns false for a null
// error.
TEST(ControlHelpers, TokensIdsAndEmails) {
  EXPECT_EQ(credential::hashToken(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(credential::randomHex(0), "");
  EXPECT_EQ(credential::randomHex(8).size(), 16u);
  EXPECT_EQ(credential::randomHex(24).size(), 48u);
  base::Error dup("UNIQUE constraint failed: accounts.email (SQLITE_CONSTRAINT_UNIQUE)");
  EXPECT_TRUE(isUniqueConstraint(&dup));
  EXPECT_FALSE(isUniqueConstraint(nullptr));
}

// Trimming covers white space beyond ASCII, such as U+00A0, U+2003 and U+3000, at both ends, and
// lower-casing covers Greek and Cyrillic. Input made only of white space becomes empty.
TEST(ControlHelpers, NormalizeEmail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Alice@Example.COM\n", "alice@example.com"},
      {"  \u00C9LODIE@X.COM\u00A0", "\u00E9lodie@x.com"},
      {"\u3000\u2003J\u00DCRGEN@B\u00DCRO.DE\u2029", "j\u00FCrgen@b\u00FCro.de"},
      {"\u0394\u0397\u039C\u0397\u03A4\u03A1\u0397\u03A3@X.GR", "\u03B4\u03B7\u03BC\u03B7\u03C4\u03C1\u03B7\u03C3@x.gr"},
      {"\u0418\u0412\u0410\u041D@\u041F\u0420\u0418\u041C\u0415\u0420.\u0420\u0424",
       "\u0438\u0432\u0430\u043D@\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444"},
      {"STRASSE@\u00DF.DE", "strasse@\u00DF.de"},  // lower case, not folding: \u00DF stays
      {"a\u200Bb@x", "a\u200Bb@x"},                // a zero-width space is no white space
      {"\t\xff" "A@X\xff ", "\xff" "a@x\xff"},       // bytes that are not UTF-8 stay as they are
      {" \u00A0\t", ""},
  };
  for (const Case& c : cases) {
    // Tags each failure with its input, so a failing case can be told apart from the others.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeEmail(c.in), c.want);
  }
}

}  // namespace
}  // namespace vn::control
