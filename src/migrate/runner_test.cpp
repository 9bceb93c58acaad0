/*
 * Tests migrate::Run and LockMigrations on each engine that VN_INSTANTIATE_ENGINES instantiates
 * the fixture for. SetUp opens the "ledgertest" database. Each test runs Run with a migration
 * list, then checks the result through the ledger read by Versions, through the tables the
 * migrations made, or through the exact error text. Together the cases cover version order, checks
 * that refuse a list before the database is touched, fingerprint mismatches, upgrading an old
 * ledger, rollback of a failed migration, the one-by-one fallback, racing runners and the wait
 * behind the migration lock.
 */
#include "migrate/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::migrate {
namespace {

using vn::testing::ErrorText;

Migration Same(std::int64_t v, std::string sql) { return {v, sql, sql}; }

class RunnerTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped engine leaves db_ null, which is why TearDown checks it before closing.
    if (IsSkipped()) return;
    db_ = OpenDB("ledgertest");
  }
  void TearDown() override {
    if (db_) db_->Close();
    EngineTest::TearDown();
  }

  std::vector<std::int64_t> Versions() {
    std::vector<std::int64_t> out;
    for (const auto& row : db_->Query("SELECT version FROM schema_migrations ORDER BY version")) out.push_back(row.Int(0));
    return out;
  }

  std::unique_ptr<dialect::Database> db_;
};

// Even with nothing to apply, Run creates the ledger, and it includes the fingerprint column.
TEST_P(RunnerTest, EmptyListCreatesLedger) {
  migrate::Run(*db_, *Dialect(), {});
  EXPECT_TRUE(Dialect()->HasColumn(*db_, "schema_migrations", "sql_sha256"));
  EXPECT_TRUE(Versions().empty());
}

TEST_P(RunnerTest, AppliesInVersionOrderAndRecordsFingerprints) {
  // The list is out of order on purpose: version 2 inserts into the table that version 1 creates,
  // so it only succeeds if Run sorts by version. Version 3 is only a comment, but its text is not
  // empty, so it still counts and gets a ledger row.
  std::vector<Migration> list = {Same(2, "INSERT INTO t (v) VALUES (7)"), Same(1, "CREATE TABLE t (v INTEGER)"),
                                 Same(3, "-- explicit per-engine no-op")};
  migrate::Run(*db_, *Dialect(), list);
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(db_->QueryRow("SELECT v FROM t").Int(0), 7);
  EXPECT_EQ(db_->QueryRow("SELECT sql_sha256 FROM schema_migrations WHERE version = 1").Text(0),
            Fingerprint("CREATE TABLE t (v INTEGER)"));
  // Running again applies nothing (the insert would add a second row).
  migrate::Run(*db_, *Dialect(), list);
  // If the second run had re-applied version 2, the table would hold 2 rows instead of 1.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM t").Int(0), 1);
}

// The final HasColumn check shows that none of these lists created the ledger. In the second case,
// the valid version 1 is not applied either, because -3 is rejected first.
TEST_P(RunnerTest, RefusesBadListsBeforeTouchingTheDatabase) {
  struct Case {
    std::vector<Migration> list;
    std::string want;
  } cases[] = {
      {{Same(0, "SELECT 1")}, "migrate: migration version must be positive, got 0"},
      {{Same(1, "SELECT 1"), Same(-3, "SELECT 1")}, "migrate: migration version must be positive, got -3"},
      {{Same(5, "SELECT 1"), Same(5, "SELECT 2")}, "migrate: duplicate migration version 5"},
      {{Same(1, "SELECT 1"), {2, "", ""}},
       std::string("migrate: version 2 has no SQL for ") + std::string(Dialect()->Name())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorText([&] { migrate::Run(*db_, *Dialect(), c.list); }), c.want);
  }
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "schema_migrations", "version"));
}

// Having version 1 already recorded does not skip the text check for version 2.
TEST_P(RunnerTest, EmptyTextRefusedEvenAfterEarlierVersionsApplied) {
  migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE t (v INTEGER)")});
  EXPECT_EQ(ErrorText([&] { migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE t (v INTEGER)"), {2, "", ""}}); }),
            std::string("migrate: version 2 has no SQL for ") + std::string(Dialect()->Name()));
}

TEST_P(RunnerTest, ChangedTextIsRefusedWithTheMismatchMessage) {
  migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE t (v INTEGER)")});
  std::string old_fp = Fingerprint("CREATE TABLE t (v INTEGER)");
  // A single extra space is enough to change the fingerprint. The message shows the first 12 hex
  // digits of both the old and the new fingerprint.
  std::string new_fp = Fingerprint("CREATE TABLE t (v  INTEGER)");
  EXPECT_EQ(ErrorText([&] {
              migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE t (v  INTEGER)"), Same(2, "CREATE TABLE u (v INTEGER)")});
            }),
            "migrate: version 1: recorded fingerprint " + old_fp.substr(0, 12) + " does not match compiled-in SQL (" +
                new_fp.substr(0, 12) +
                ") \u2014 a migration must never be renumbered once it has left a developer's machine; give the new "
                "SQL a higher version instead");
  // Version 2 is valid, but it is not applied, because the mismatch at version 1 stops the run.
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1})) << "nothing after a mismatch is applied";
}

TEST_P(RunnerTest, OldLedgerGainsFingerprintColumnAndNullsNeverMismatch) {
  // This builds a ledger in the old form, without the sql_sha256 column.
  db_->Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)");
  db_->Exec("INSERT INTO schema_migrations (version) VALUES (1), (99)");
  // Version 1's text is not valid SQL, so the run only succeeds because the existing row with a
  // NULL fingerprint is accepted as already applied.
  migrate::Run(*db_, *Dialect(), {Same(1, "anything at all, never run"), Same(2, "CREATE TABLE t (v INTEGER)")});
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1, 2, 99})) << "unknown ledger versions are ignored";
  EXPECT_TRUE(db_->QueryRow("SELECT sql_sha256 FROM schema_migrations WHERE version = 1").IsNull(0));
}

TEST_P(RunnerTest, FailureHalfWayLeavesNeitherChangesNorLedgerRow) {
  std::string text = "CREATE TABLE t (v INTEGER); INSERT INTO nowhere VALUES (1)";
  std::string got = ErrorText([&] { migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE a (v INTEGER)"), Same(2, text)}); });
  EXPECT_EQ(got.rfind("migrate: version 2: ", 0), 0u) << got;
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "t", "v"));
}

TEST_P(RunnerTest, FailingStepAmongManyPendingKeepsThoseBeforeItAndTheLedgerConsistent) {
  std::vector<Migration> list = {Same(1, "CREATE TABLE a (v INTEGER)"), Same(2, "INSERT INTO a (v) VALUES (2)"),
                                 Same(3, "CREATE TABLE b (v INTEGER)"),
                                 Same(4, "CREATE TABLE c (v INTEGER); INSERT INTO nowhere VALUES (1)"),
                                 Same(5, "CREATE TABLE d (v INTEGER)")};
  // The five pending migrations first fail together in one transaction, then are applied one by
  // one, which stops at version 4.
  std::string got = ErrorText([&] { migrate::Run(*db_, *Dialect(), list); });
  EXPECT_EQ(got.rfind("migrate: version 4: ", 0), 0u) << got;
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1, 2, 3}));
  // A count of 1 shows version 2's insert survives only once: the failed batch left nothing
  // behind, and the one-by-one pass applied it again.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM a").Int(0), 1);
  EXPECT_TRUE(Dialect()->HasColumn(*db_, "b", "v"));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "c", "v"));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "d", "v"));
  for (std::int64_t v : {1, 2, 3}) {
    EXPECT_EQ(db_->QueryRow("SELECT sql_sha256 FROM schema_migrations WHERE version = ?", {v}).Text(0),
              Fingerprint(list[static_cast<std::size_t>(v - 1)].sql));
  }

  // A corrected build goes on from where the failure stopped.
  list[3] = Same(4, "CREATE TABLE c (v INTEGER)");
  // On this run, only versions 4 and 5 are pending. Versions 1 to 3 keep their rows and are not
  // run again.
  migrate::Run(*db_, *Dialect(), list);
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM a").Int(0), 1) << "nothing applied twice";
  EXPECT_TRUE(Dialect()->HasColumn(*db_, "d", "v"));
}

TEST_P(RunnerTest, RacingRunnersBothSucceedAndApplyOnce) {
  std::vector<Migration> list;
  for (int v = 1; v <= 8; ++v) {
    // Each migration creates a table and inserts one row into it, so a row count above 1 would
    // show that some version ran twice.
    list.push_back(Same(v, "CREATE TABLE t" + std::to_string(v) + " (v INTEGER); INSERT INTO t" + std::to_string(v) +
                               " (v) VALUES (" + std::to_string(v) + ")"));
  }
  auto other = OpenDB("ledgertest");
  std::string errors[2];
  // db_ and other are separate connections to the same database, so the two Run calls compete like
  // two processes.
  std::thread a([&] { errors[0] = ErrorText([&] { migrate::Run(*db_, *Dialect(), list); }); });
  std::thread b([&] { errors[1] = ErrorText([&] { migrate::Run(*other, *Dialect(), list); }); });
  a.join();
  b.join();
  other->Close();
  EXPECT_EQ(errors[0], "<no error>");
  EXPECT_EQ(errors[1], "<no error>");
  EXPECT_EQ(Versions().size(), 8u);
  for (int v = 1; v <= 8; ++v) {
    EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM t" + std::to_string(v)).Int(0), 1);
  }
}

TEST_P(RunnerTest, RunnersOfOneSchemaTakeTurnsBehindTheMigrationLock) {
  // Only PostgreSQL has advisory locks to inspect in pg_locks.
  if (!IsPostgres()) GTEST_SKIP() << "SQLite's writers take turns by themselves";
  // Another daemon is migrating the same schema: it holds the lock.
  auto holder = OpenDB("ledgertest");
  std::optional<dialect::Tx> held(holder->Begin());
  // The lock is tied to the `held` transaction, so it stays taken until that transaction ends.
  LockMigrations(*held, *Dialect());
  std::string error;
  std::thread runner([&] {
    error = ErrorText([&] { migrate::Run(*db_, *Dialect(), {Same(1, "CREATE TABLE t (v INTEGER)")}); });
  });
  // The runner waits for its turn before it makes the ledger.
  auto monitor = OpenDB("ledgertest");
  // The test polls every 10 ms, for up to 60 s, until exactly one advisory lock in this database
  // is waiting and not granted. That waiting lock is the runner's.
  const bool waiting = vn::testing::Eventually(
      [&] {
        return monitor
                   ->QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
                   .Int(0) == 1;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  EXPECT_TRUE(waiting);
  // The ledger does not exist yet, which shows the runner waits before it creates the ledger, not
  // after.
  EXPECT_FALSE(Dialect()->HasColumn(*monitor, "schema_migrations", "version"));
  // Committing ends the transaction and frees the lock. Calling join before this line would block
  // forever.
  held->Commit();
  held.reset();
  runner.join();
  monitor->Close();
  holder->Close();
  EXPECT_EQ(error, "<no error>");
  EXPECT_EQ(Versions(), (std::vector<std::int64_t>{1}));
}

VN_INSTANTIATE_ENGINES(RunnerTest);

}  // namespace
}  // namespace vn::migrate
