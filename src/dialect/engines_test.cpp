// Dialect behaviour that must be the same on both engines, run once on
// SQLite and once on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/driver_error.h"

namespace vn::dialect {
namespace engines_test {

using namespace std::chrono_literals;

// Long enough for a notification to travel through the server and back.
constexpr auto kWakeWithin = 5s;

// Fixture that VN_INSTANTIATE_ENGINES at the end runs once per engine. Each test starts with db_
// opened on the database named "control" and uses the same SQL on both engines, branching only
// where the text or column types differ.
class DialectEngineTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    vn::testing::EngineTest::SetUp();
    // When the base SetUp has marked the test skipped, no database is opened and db_ stays null.
    if (IsSkipped()) return;
    db_ = OpenDB("control");
  }

  // The binary column type is named differently on the two engines, so CREATE TABLE text takes it
  // from here.
  std::string BlobType() const { return IsPostgres() ? "BYTEA" : "BLOB"; }

  // The error `fn` throws, kept with its dynamic type; nullptr if none.
  template <class Fn>
  static std::shared_ptr<const base::Error> Failure(Fn&& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      // Clone keeps the dynamic type, so callers can still use As<DriverError>() and read codes
      // after the caught exception object is gone.
      return e.Clone();
    }
    // A null result lets a test fail plainly with ASSERT_NE when nothing was thrown.
    return nullptr;
  }

  std::unique_ptr<Database> db_;
};

// A long read holds a reader while writes commit on the handle's own
// connection: neither waits for the other, and the read keeps the snapshot
// it began with until it ends.
TEST_P(DialectEngineTest, ReadSnapshotStandsWhileAWriteCommits) {
  db_->Exec("CREATE TABLE lines (id INTEGER PRIMARY KEY, msg TEXT)");
  db_->Exec("INSERT INTO lines VALUES (1, 'a')");
  // The test needs a reader connection apart from the handle's own, so it stops here when the
  // limit is zero.
  ASSERT_GT(db_->ReaderLimit(), 0);
  ReadTx read = db_->BeginRead();
  EXPECT_TRUE(read.OnReader());
  EXPECT_EQ(read.QueryRow("SELECT COUNT(*) FROM lines").Int(0), 1);

  // Committed on the handle's connection while the read is open, from
  // another thread so that a write that waited for the read would show.
  std::atomic<bool> committed{false};
  // The commit runs on its own thread. A commit that blocked on the open read then leaves
  // committed false, so the test thread does not hang.
  std::thread writer([&] {
    Tx tx = db_->Begin();
    tx.Exec("INSERT INTO lines VALUES (2, 'b')");
    tx.Commit();
    committed.store(true);
  });
  bool wrote = vn::testing::Eventually([&] { return committed.load(); });
  EXPECT_TRUE(wrote) << "the write waited for the read";
  // If the write is stuck behind the read, ending the read lets the writer finish, so join below
  // cannot hang.
  if (!wrote) read.Commit();
  writer.join();

  // Row 2 has committed, yet the read still counts 1 because it keeps the snapshot it began with.
  EXPECT_EQ(read.QueryRow("SELECT COUNT(*) FROM lines").Int(0), 1) << "the read left its snapshot";
  read.Commit();
  // A read begun after the old one ended sees both rows: 1 + 1 = 2.
  EXPECT_EQ(db_->BeginRead().QueryRow("SELECT COUNT(*) FROM lines").Int(0), 2);
  // A read transaction refuses a write. Only the throw is checked, not which error it is.
  EXPECT_ANY_THROW(db_->BeginRead().Exec("INSERT INTO lines VALUES (3, 'c')"));
}

// The other way round: a long read never waits for a write transaction
// that holds the handle's connection.
TEST_P(DialectEngineTest, ReadRunsBesideAnOpenWriteTransaction) {
  db_->Exec("CREATE TABLE lines (id INTEGER PRIMARY KEY, msg TEXT)");
  db_->Exec("INSERT INTO lines VALUES (1, 'a')");
  // The open write transaction holds the handle's connection from here until it ends. The reader
  // thread must get its count without that connection.
  Tx tx = db_->Begin();
  tx.Exec("INSERT INTO lines VALUES (2, 'b')");
  // seen starts at -1 so Eventually can tell "no count yet" apart from a count of zero.
  std::atomic<std::int64_t> seen{-1};
  std::thread reader([&] {
    ReadTx read = db_->BeginRead();
    seen.store(read.QueryRow("SELECT COUNT(*) FROM lines").Int(0));
  });
  bool read = vn::testing::Eventually([&] { return seen.load() >= 0; });
  EXPECT_TRUE(read) << "the read waited for the write transaction";
  // On failure, rolling back frees the connection so the reader can finish and join returns.
  if (!read) tx.Rollback();
  reader.join();
  // Row 2 is still uncommitted, so the reader counts only row 1.
  EXPECT_EQ(seen.load(), 1);
  // Commit only on the path that did not roll back, since ending a transaction twice throws
  // ErrTxDone.
  if (read) tx.Commit();
}

TEST_P(DialectEngineTest, EveryValueTypeRoundTrips) {
  // The rows probe edge values: int64 extremes, every byte value in a blob, empty text and an
  // empty blob, NULL written as std::nullopt or an empty optional, a filled optional, and
  // booleans.
  db_->Exec("CREATE TABLE vals (id INTEGER PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, t TEXT, b " + BlobType() +
            ", n TEXT, f INTEGER)");
  Bytes all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
  // The text holds quotes, '?' and "$1". Reading it back unchanged shows that bound values are not
  // taken as SQL or as placeholders.
  const std::string unicode = "h\xc3\xa9llo \xe2\x9c\x93 '\"?$1";
  db_->Exec("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?)",
            {1, std::numeric_limits<std::int64_t>::min(), 0.1, unicode, all_bytes, std::nullopt, true});
  db_->Exec("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?)",
            {2, std::numeric_limits<std::int64_t>::max(), -1e300, "", Bytes{}, std::optional<int>(), false});
  db_->Exec("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?)",
            {3, std::int64_t{-9007199254740993}, 2.5, std::optional<std::string>("x"), Bytes{0}, "n", 7});
  Rows rows = db_->Query("SELECT i, d, t, b, n, f FROM vals ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"i", "d", "t", "b", "n", "f"}));

  // At compares whole Values, so the type read back matters as well as the number. For example, an
  // integer read back as a double would fail here.
  EXPECT_EQ(rows[0].At("i"), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(rows[0].At("d"), Value(0.1));
  EXPECT_EQ(rows[0].At("t"), Value(unicode));
  EXPECT_EQ(rows[0].At("b"), Value(all_bytes));
  EXPECT_TRUE(rows[0].IsNull("n"));
  EXPECT_EQ(rows[0].At("f"), Value(1));
  // Bool reads the stored 1 as true.
  EXPECT_TRUE(rows[0].Bool("f"));

  EXPECT_EQ(rows[1].At("i"), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(rows[1].At("d"), Value(-1e300));
  EXPECT_EQ(rows[1].At("t"), Value(""));
  EXPECT_EQ(rows[1].At("b"), Value(Bytes{}));
  EXPECT_TRUE(rows[1].IsNull("n"));
  EXPECT_EQ(rows[1].At("f"), Value(0));

  // Row 3 is read through typed accessors instead of whole Values. Its f holds 7, a plain integer
  // rather than a boolean.
  EXPECT_EQ(rows[2].Int("i"), -9007199254740993);
  EXPECT_DOUBLE_EQ(rows[2].Double("d"), 2.5);
  EXPECT_EQ(rows[2].Blob("b"), Bytes{0});
  EXPECT_EQ(rows[2].Int("f"), 7);

  // Aggregates come back as numbers on both engines.
  Row agg = db_->QueryRow("SELECT COUNT(*) AS c, SUM(f) AS s, MAX(d) AS m FROM vals");
  // COUNT is the integer 3. SUM(f) is 1 + 0 + 7 = 8, and MAX(d) over 0.1, -1e300 and 2.5 is 2.5.
  EXPECT_EQ(agg.At("c"), Value(3));
  EXPECT_EQ(agg.Int("s"), 8);
  EXPECT_DOUBLE_EQ(agg.Double("m"), 2.5);
  // A blob compares as a blob argument.
  EXPECT_EQ(db_->QueryRow("SELECT id FROM vals WHERE b = ?", {all_bytes}).Int(0), 1);
}

TEST_P(DialectEngineTest, ExecReportsChangesAndReturningReadsThem) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
  // One multi-row VALUES clause reports both rows it inserted.
  EXPECT_EQ(db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?), (?, ?)", {"a", 1, "b", 2}).rows_affected, 2);
  EXPECT_EQ(db_->Exec("UPDATE kv SET v = v + 1").rows_affected, 2);
  // A WHERE that matches nothing reports 0 rows, not an error.
  EXPECT_EQ(db_->Exec("UPDATE kv SET v = v WHERE k = ?", {"none"}).rows_affected, 0);
  // A SELECT run through Exec changes nothing and reports 0.
  EXPECT_EQ(db_->Exec("SELECT k FROM kv").rows_affected, 0);
  EXPECT_EQ(db_->Exec("DELETE FROM kv WHERE k = ?", {"b"}).rows_affected, 1);
  Row r = db_->QueryRow("INSERT INTO kv (k, v) VALUES (?, ?) RETURNING k, v", {"c", 30});
  EXPECT_EQ(r.Text("k"), "c");
  EXPECT_EQ(r.Int("v"), 30);
  // A single-row read of a many-row RETURNING still makes every change.
  Row first = db_->QueryRow("UPDATE kv SET v = v * 10 RETURNING v");
  EXPECT_GT(first.Int(0), 0);
  // QueryRow read only the first returned value, yet every row was updated. After the delete, a=2
  // and c=30 become 20 and 300, so the sum is 320.
  EXPECT_EQ(db_->QueryRow("SELECT SUM(v) FROM kv").Int(0), 320);
  // QueryOne also runs the whole update: 21 + 301 = 322.
  std::optional<Row> one = db_->QueryOne("UPDATE kv SET v = v + 1 RETURNING v");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(db_->QueryRow("SELECT SUM(v) FROM kv").Int(0), 322);
  EXPECT_EQ(db_->Query("SELECT k FROM kv").size(), 2u);
  // QueryOne gives nullopt when no row matches, while QueryRow throws ErrNoRows for the same
  // query.
  EXPECT_EQ(db_->QueryOne("SELECT v FROM kv WHERE k = ?", {"zz"}), std::nullopt);
  EXPECT_THROW_IS(db_->QueryRow("SELECT v FROM kv WHERE k = ?", {"zz"}), ErrNoRows);
}

TEST_P(DialectEngineTest, WrongArgumentCountIsRefused) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
  // One argument for two placeholders is refused before the statement runs.
  EXPECT_THROW_IS(db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a"}), ErrArgumentCount);
  EXPECT_THROW_MSG(db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a", 1, 2}),
                   "2 placeholders, 3 arguments: dialect: wrong number of statement arguments");
  // A `?` inside a string is text, not a placeholder.
  db_->Exec("INSERT INTO kv (k, v) VALUES ('what?', ?)", {1});
  // Only the '?' outside the quotes counted as a placeholder, so the single argument was right and
  // the text 'what?' was stored as written.
  EXPECT_EQ(db_->QueryRow("SELECT k FROM kv WHERE v = ?", {1}).Text(0), "what?");
  // A statement refused once still runs when called right, and is refused
  // again when called wrong after that (the statement cache keeps no
  // half-checked entry).
  db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a", 1});
  EXPECT_THROW_IS(db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a"}), ErrArgumentCount);
  // Two rows: 'what?' and 'a'. The refused calls inserted nothing.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0), 2);
}

TEST_P(DialectEngineTest, SyntaxErrorsAreDriverErrorsOfTheEngine) {
  // Failure keeps the DriverError type, so the engine and codes can be checked below.
  auto failure = Failure([&] { db_->Exec("SELEC nonsense"); });
  ASSERT_NE(failure, nullptr);
  const auto* d = failure->As<DriverError>();
  ASSERT_NE(d, nullptr) << failure->what();
  if (IsPostgres()) {
    EXPECT_EQ(d->engine(), DriverError::Engine::kPostgres);
    // The server's SQLSTATE is kept both in SqlState and in the error text.
    EXPECT_EQ(d->SqlState(), "42601");
    EXPECT_EQ(std::string(failure->what()), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  } else {
    EXPECT_EQ(d->engine(), DriverError::Engine::kSqlite);
    // The SQLite text is the engine message followed by the code name that DriverError::Sqlite
    // appends.
    EXPECT_EQ(std::string(failure->what()), "near \"SELEC\": syntax error (SQLITE_ERROR)");
  }
  // The handle is fine afterwards.
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
}

TEST_P(DialectEngineTest, ScriptsInATransactionAreAllOrNothing) {
  {
    Tx tx = db_->Begin();
    // One Exec runs a whole script. The ';' inside the line comment must not split a statement,
    // and the trailing block comment must not be run as one.
    tx.Exec("CREATE TABLE s1 (x INTEGER);\n-- a comment; with a semicolon\nCREATE TABLE s2 (y TEXT);\n"
            "INSERT INTO s1 VALUES (7);\nINSERT INTO s2 VALUES ('seven'); /* trailing */");
    tx.Commit();
  }
  EXPECT_EQ(db_->QueryRow("SELECT x FROM s1").Int(0), 7);
  EXPECT_EQ(db_->QueryRow("SELECT y FROM s2").Text(0), "seven");
  {
    Tx tx = db_->Begin();
    // The third statement names a missing table. tx then leaves scope without Commit, so the table
    // s3 and the insert of 8 are undone with it.
    EXPECT_THROW(tx.Exec("CREATE TABLE s3 (z INTEGER); INSERT INTO s1 VALUES (8); INSERT INTO missing VALUES (1)"),
                 DriverError);
  }
  // The count stays 1 (only the 7) and s3 has no column z, so the failed script left nothing
  // behind.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM s1").Int(0), 1);
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "s3", "z"));
}

TEST_P(DialectEngineTest, TransactionsCommitOrRollBack) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
  {
    Tx tx = db_->Begin();
    tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a", 1});
    EXPECT_EQ(tx.QueryRow("SELECT COUNT(*) FROM kv").Int(0), 1);
    tx.Commit();
    // After Commit, every further use of tx throws ErrTxDone.
    EXPECT_THROW_IS(tx.Exec("SELECT 1"), ErrTxDone);
    EXPECT_THROW_IS(tx.Commit(), ErrTxDone);
    EXPECT_THROW_IS(tx.Rollback(), ErrTxDone);
  }
  {
    Tx tx = db_->Begin();
    // Leaving scope without Commit or Rollback discards this insert of b.
    tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"b", 2});
  }
  {
    Tx tx = db_->Begin();
    tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"c", 3});
    tx.Rollback();
  }
  // Only a remains: b was dropped at scope end and c was rolled back.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0), 1);
  // A moved transaction is ended once, by its new owner.
  {
    Tx tx = db_->Begin();
    tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"d", 4});
    // The moved-from tx leaving scope must not end the transaction that moved now owns. The count
    // of 2 below checks this.
    Tx moved = std::move(tx);
    moved.Commit();
  }
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0), 2);
}

TEST_P(DialectEngineTest, FailedCommitReleasesTheConnection) {
  db_->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // The foreign key is checked only at commit. So the insert below of a child with no parent
  // succeeds, and Commit is the step that fails.
  db_->Exec("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  Tx tx = db_->Begin();
  tx.Exec("INSERT INTO child VALUES (42)");
  EXPECT_THROW(tx.Commit(), DriverError);
  // The transaction is gone and the handle usable again.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM child").Int(0), 0);
  // This Begin needs the connection that the failed commit must have released. Rolling back right
  // away ends the test cleanly.
  Tx again = db_->Begin();
  again.Rollback();
}

TEST_P(DialectEngineTest, ConcurrentTransactionsAreSerialised) {
  db_->Exec("CREATE TABLE counter (k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
  db_->Exec("INSERT INTO counter (k, v) VALUES ('n', 0)");
  db_->Exec("CREATE TABLE events (id INTEGER PRIMARY KEY, t INTEGER NOT NULL)");
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures t by value. The event id t * kRounds + i is unique across threads
    // (thread 2, round 5 gives 45), so the inserts never conflict on the key.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write: a lost update would show if two transactions
        // ever interleaved.
        Tx tx = db_->Begin();
        // The row is locked before it is read, so no other transaction can read the old value
        // between this read and the update.
        Dialect()->LockRow(tx, "counter", "k", "n");
        std::int64_t v = tx.QueryRow("SELECT v FROM counter WHERE k = 'n'").Int(0);
        // Yielding widens the gap between read and write, which makes an overlap more likely to
        // show if the code allowed one.
        std::this_thread::yield();
        tx.Exec("UPDATE counter SET v = ? WHERE k = 'n'", {v + 1});
        tx.Commit();
        // A statement on the handle between transactions waits its turn too.
        db_->Exec("INSERT INTO events (id, t) VALUES (?, ?)", {t * kRounds + i, t});
      }
    });
  }
  for (auto& t : threads) t.join();
  // 6 threads × 20 rounds = 120. A lost update would leave the counter below that.
  EXPECT_EQ(db_->QueryRow("SELECT v FROM counter").Int(0), kThreads * kRounds);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM events").Int(0), kThreads * kRounds);
}

// A connection's caches are given back on request, never by waiting for a
// connection in use, and later statements prepare and read again.
TEST_P(DialectEngineTest, ReleaseMemoryGivesBackCachesWithoutWaiting) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v BIGINT)");
  for (int i = 0; i < 200; ++i) db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"k" + std::to_string(i), i});
  EXPECT_EQ(db_->QueryRow("SELECT v FROM kv WHERE k = ?", {"k7"}).Int(0), 7);
  // After the inserts and the select, at least those two statements are cached.
  const CacheUse before = db_->Cached();
  EXPECT_GE(before.statements, 2u);
  // Cached bytes are checked only on SQLite.
  if (!IsPostgres()) {
    EXPECT_GT(before.bytes, 0);
  }

  {
    Tx tx = db_->Begin();
    tx.Exec("UPDATE kv SET v = v + 1 WHERE k = ?", {"k1"});
    bool released = true;
    // From another thread, ReleaseMemory returns false at once instead of waiting. That is why
    // join returns while the transaction stays open.
    std::thread([&] { released = db_->ReleaseMemory(); }).join();
    EXPECT_FALSE(released) << "the transaction holds the connection";
    EXPECT_FALSE(db_->ReleaseMemory()) << "nor from the transaction's own thread";
    tx.Commit();
  }
  // The update inside the transaction may have cached one more statement, so the count is not
  // below before.
  EXPECT_GE(db_->Cached().statements, before.statements);

  // With the connection free, the release succeeds and empties the statement cache.
  EXPECT_TRUE(db_->ReleaseMemory());
  const CacheUse after = db_->Cached();
  EXPECT_EQ(after.statements, 0u);
  if (!IsPostgres()) {
    EXPECT_LT(after.bytes, before.bytes);
  }

  // k1 was 1 and the update made it 2. The select is prepared anew, so exactly one statement is
  // cached again.
  EXPECT_EQ(db_->QueryRow("SELECT v FROM kv WHERE k = ?", {"k1"}).Int(0), 2);
  EXPECT_EQ(db_->Cached().statements, 1u);

  db_->Close();
  // After Close nothing is released and nothing stays cached.
  EXPECT_FALSE(db_->ReleaseMemory());
  EXPECT_EQ(db_->Cached().statements, 0u);
}

TEST_P(DialectEngineTest, LockRowFindsTheRowAndChangesNothing) {
  db_->Exec("CREATE TABLE projects (name TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  db_->Exec("INSERT INTO projects (name, n) VALUES ('p1', 5)");
  {
    Tx tx = db_->Begin();
    Dialect()->LockRow(tx, "projects", "name", "p1");
    // A key with no row throws ErrNoRows, so a lock can never silently cover nothing.
    EXPECT_THROW_IS(Dialect()->LockRow(tx, "projects", "name", "missing"), ErrNoRows);
    tx.Rollback();
  }
  {
    Tx tx = db_->Begin();
    Dialect()->LockRow(tx, "projects", "name", "p1");
    tx.Commit();
  }
  // Locking and committing left the row unchanged: p1 with n 5.
  Row r = db_->QueryRow("SELECT name, n FROM projects");
  EXPECT_EQ(r.Text("name"), "p1");
  EXPECT_EQ(r.Int("n"), 5);
}

TEST_P(DialectEngineTest, HasColumn) {
  db_->Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, sql_sha256 TEXT)");
  EXPECT_TRUE(Dialect()->HasColumn(*db_, "schema_migrations", "version"));
  EXPECT_TRUE(Dialect()->HasColumn(*db_, "schema_migrations", "sql_sha256"));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "schema_migrations", "missing"));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "no_such_table", "version"));
  // Neither a system column nor a dropped one, nor a column of an index.
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "schema_migrations", "ctid"));
  db_->Exec("ALTER TABLE schema_migrations ADD COLUMN gone TEXT");
  db_->Exec("ALTER TABLE schema_migrations DROP COLUMN gone");
  // A dropped column is no longer reported.
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "schema_migrations", "gone"));
  db_->Exec("CREATE INDEX by_sha ON schema_migrations (sql_sha256)");
  // by_sha names an index, and its columns do not count as columns of a table.
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "by_sha", "sql_sha256"));
  Tx tx = db_->Begin();
  tx.Exec("ALTER TABLE schema_migrations ADD COLUMN extra TEXT");
  // A column added inside the transaction is visible there, and it is gone after the rollback.
  EXPECT_TRUE(Dialect()->HasColumn(tx, "schema_migrations", "extra"));
  tx.Rollback();
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "schema_migrations", "extra"));
}

TEST_P(DialectEngineTest, HasColumnLooksOnlyAtItsOwnSchemaOrFile) {
  std::unique_ptr<Database> other = OpenDB("other");
  other->Exec("CREATE TABLE only_there (c INTEGER)");
  // The table exists only in other, so db_ does not report it.
  EXPECT_TRUE(Dialect()->HasColumn(*other, "only_there", "c"));
  EXPECT_FALSE(Dialect()->HasColumn(*db_, "only_there", "c"));
}

TEST_P(DialectEngineTest, IsUniqueViolation) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL, note TEXT UNIQUE)");
  db_->Exec("INSERT INTO kv (k, v, note) VALUES ('a', 1, 'n')");
  auto pk = Failure([&] { db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"a", 2}); });
  ASSERT_NE(pk, nullptr);
  EXPECT_TRUE(Dialect()->IsUniqueViolation(pk.get())) << pk->what();
  auto unique = Failure([&] { db_->Exec("INSERT INTO kv (k, v, note) VALUES ('b', 2, 'n')"); });
  ASSERT_NE(unique, nullptr);
  EXPECT_TRUE(Dialect()->IsUniqueViolation(unique.get())) << unique->what();
  base::Error wrapped = base::Wrap(base::Wrap(*unique, "create thing"), "handler");
  EXPECT_TRUE(Dialect()->IsUniqueViolation(&wrapped));
  db_->Exec("CREATE UNIQUE INDEX kv_v ON kv (v)");
  auto index = Failure([&] { db_->Exec("INSERT INTO kv (k, v) VALUES ('c', 1)"); });
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(Dialect()->IsUniqueViolation(index.get())) << index->what();
  // An integer primary key (SQLite's rowid) too.
  db_->Exec("CREATE TABLE r (id INTEGER PRIMARY KEY)");
  db_->Exec("INSERT INTO r VALUES (1)");
  auto rowid = Failure([&] { db_->Exec("INSERT INTO r VALUES (1)"); });
  ASSERT_NE(rowid, nullptr);
  EXPECT_TRUE(Dialect()->IsUniqueViolation(rowid.get())) << rowid->what();

  auto not_null = Failure([&] { db_->Exec("INSERT INTO kv (k, v) VALUES ('d', NULL)"); });
  ASSERT_NE(not_null, nullptr);
  EXPECT_FALSE(Dialect()->IsUniqueViolation(not_null.get())) << not_null->what();
  EXPECT_FALSE(Dialect()->IsUniqueViolation(nullptr));
  base::Error other("UNIQUE constraint failed (SQLSTATE 23505), but only in words");
  EXPECT_FALSE(Dialect()->IsUniqueViolation(&other));
  // A conflict inside a transaction is recognised too.
  Tx tx = db_->Begin();
  auto in_tx = Failure([&] { tx.Exec("INSERT INTO kv (k, v) VALUES ('a', 9)"); });
  ASSERT_NE(in_tx, nullptr);
  EXPECT_TRUE(Dialect()->IsUniqueViolation(in_tx.get()));
}

TEST_P(DialectEngineTest, TenantsOpenKeepDataAndDrop) {
  {
    std::unique_ptr<TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), "tenant-1");
    EXPECT_EQ(scope->TenantID(), "tenant-1");
    EXPECT_EQ(&scope->Dialect(), Dialect().get());
    // Each scope has its own database. The table created here is invisible to the control handle,
    // as checked below.
    scope->DB().Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    scope->DB().Exec("INSERT INTO notes (id, body) VALUES (?, ?)", {1, "hello"});
    // The scope is closed before the same tenant is opened again.
    scope->Close();
  }
  {
    std::unique_ptr<TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), "tenant-1");
    // The row written before Close is still there after reopening.
    EXPECT_EQ(scope->DB().QueryRow("SELECT body FROM notes WHERE id = ?", {1}).Text(0), "hello");
    // Tenants do not see each other's tables.
    std::unique_ptr<TenantScope> other = Dialect()->OpenTenant(TenantsRoot(), "tenant-2");
    // tenant-2, tenant-1 and the control database each see only their own tables.
    EXPECT_FALSE(Dialect()->HasColumn(other->DB(), "notes", "body"));
    EXPECT_TRUE(Dialect()->HasColumn(scope->DB(), "notes", "body"));
    EXPECT_FALSE(Dialect()->HasColumn(*db_, "notes", "body"));
    other->Close();
    scope->Close();
  }
  // Dropping removes the tenant's storage, so reopening below gives a tenant without the notes
  // table.
  Dialect()->DropTenant(TenantsRoot(), "tenant-1");
  {
    std::unique_ptr<TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), "tenant-1");
    EXPECT_FALSE(Dialect()->HasColumn(scope->DB(), "notes", "body"));
    scope->Close();
  }
  // Dropping a tenant that never had storage, or twice, succeeds.
  Dialect()->DropTenant(TenantsRoot(), "never-opened");
  Dialect()->DropTenant(TenantsRoot(), "tenant-1");
  Dialect()->DropTenant(TenantsRoot(), "tenant-1");
}

TEST_P(DialectEngineTest, TenantIDsThatNameNoSingleEntryAreRefused) {
  // Each ID is empty, a dot entry, or holds a '/'. None names a single entry under the root, so
  // opening and dropping both refuse it with the same sentinel.
  for (const char* id : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW_IS(Dialect()->OpenTenant(TenantsRoot(), id), ErrTenantOutsideRoot);
    EXPECT_THROW_IS(Dialect()->DropTenant(TenantsRoot(), id), ErrTenantOutsideRoot);
  }
  // The text is the sentinel, then ": " and the quoted ID, as OutsideRootError builds it.
  EXPECT_THROW_MSG(Dialect()->OpenTenant(TenantsRoot(), "a/b"),
                   "dialect: tenant storage resolved outside the tenants root: \"a/b\"");
}

TEST_P(DialectEngineTest, NotifiersWakeTheirWaiters) {
  std::unique_ptr<TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), "t");
  Notifier& alerts = scope->Notifier("alerts");
  // The same name returns the same notifier object, and another name returns a different one.
  EXPECT_EQ(&alerts, &scope->Notifier("alerts"));
  EXPECT_NE(&alerts, &scope->Notifier("logs"));
  // Both signals are taken before Notify because Notify closes the signal that Wait handed out. A
  // signal taken after it is a new, open one.
  std::shared_ptr<base::Signal> a = alerts.Wait();
  std::shared_ptr<base::Signal> l = scope->Notifier("logs").Wait();
  EXPECT_FALSE(a->IsClosed());
  alerts.Notify();
  EXPECT_TRUE(a->WaitUntil(base::Signal::Clock::now() + kWakeWithin));
  // Only the named stream wakes.
  EXPECT_FALSE(l->IsClosed());
  // Two waiters that took the signal before one Notify are both woken.
  std::vector<std::shared_ptr<base::Signal>> taken = {alerts.Wait(), alerts.Wait()};
  // Both Wait calls above came before the single Notify below, so that one Notify must close both
  // signals and woken must reach 2.
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (const auto& s : taken) {
    // s is captured by value, so each thread holds its own shared_ptr to the signal.
    waiters.emplace_back([&woken, s] {
      if (s->WaitUntil(base::Signal::Clock::now() + kWakeWithin)) woken.fetch_add(1);
    });
  }
  alerts.Notify();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  scope->Close();
}

TEST_P(DialectEngineTest, CloseWakesEveryWaiterAndRepeatsItsOutcome) {
  std::unique_ptr<TenantScope> scope = Dialect()->OpenTenant(TenantsRoot(), "t");
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  std::shared_ptr<base::Signal> l = scope->Notifier("logs").Wait();
  // Close wakes waiters on every stream, not just one.
  scope->Close();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_TRUE(l->IsClosed());
  // A second Close answers with the first one's outcome and does not close
  // again: a signal taken after the first Close is not released by it.
  std::shared_ptr<base::Signal> later = scope->Notifier("alerts").Wait();
  // The second Close repeats the first one's outcome, here no error, without running the closing
  // steps again. That is why later stays open.
  EXPECT_NO_THROW(scope->Close());
  EXPECT_FALSE(later->IsClosed());
  // After Close, the scope's database refuses statements with ErrDatabaseClosed.
  EXPECT_THROW_IS(scope->DB().Exec("SELECT 1"), ErrDatabaseClosed);
}

// Runs every test of the fixture once per engine.
VN_INSTANTIATE_ENGINES(DialectEngineTest);

}  // namespace engines_test
}  // namespace vn::dialect
