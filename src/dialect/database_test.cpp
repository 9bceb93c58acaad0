#include "dialect/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "testing/errors.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "dialect/dialect.h"
#include "dialect/driver_error.h"
#include "dialect/sqlite_conn_internal.h"
#include "dialect/statement_context.h"

namespace vn::dialect {
namespace {

// Each test gets its own temporary directory and database named "test". The UNIQUE note column
// leaves a unique constraint that some inserts can break without touching the key.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dialect_->Open(dialect_->DSN(dir_.Str(), "test"));
    db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL, note TEXT UNIQUE)");
  }

  std::int64_t Count() { return db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0); }

  // Declared before db_, so members are destroyed in reverse order: the handle closes before the
  // temporary directory goes away.
  vn::testing::TempDir dir_;
  std::shared_ptr<const Dialect> dialect_ = NewSqliteDialect();
  std::unique_ptr<Database> db_;
};

// The rest of Exec and Query is checked on both engines in engines_test.
TEST_F(DatabaseTest, ExecReportsTheLastRowid) {
  // The table is empty, so the two rows get rowids 1 and 2, and last_insert_id reports the second.
  ExecResult r = db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?), (?, ?)", {"a", 1, "b", 2});
  EXPECT_EQ(r.rows_affected, 2);
  EXPECT_EQ(r.last_insert_id, 2);
}

// PostgreSQL refuses text holding a NUL byte; SQLite keeps it whole.
TEST_F(DatabaseTest, TextKeepsNulBytes) {
  // Built with an explicit length of 3, since a plain literal would stop at the NUL and store just
  // "a".
  const std::string with_nul("a\0b", 3);
  db_->Exec("INSERT INTO kv (k, v) VALUES (?, 1)", {with_nul});
  EXPECT_EQ(db_->QueryRow("SELECT k FROM kv").Text(0), with_nul);
}

TEST_F(DatabaseTest, ArgumentsArePassedAsSpansToo) {
  std::vector<Value> args = {"k1", 5};
  db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", args);
  std::vector<Value> key = {"k1"};
  EXPECT_EQ(db_->QueryRow("SELECT v FROM kv WHERE k = ?", key).Int(0), 5);
}

TEST_F(DatabaseTest, ScriptsRunEveryStatement) {
  // The two arguments are handed out to the placeholders in order across the whole script: 7 goes
  // to the s1 insert and "seven" to the s2 insert. The comments in the script are skipped.
  db_->Exec("CREATE TABLE s1 (x INTEGER);\n-- a comment\nCREATE TABLE s2 (y TEXT);\nINSERT INTO s1 VALUES (?);\n"
            "INSERT INTO s2 VALUES (?); /* trailing */",
            {7, "seven"});
  EXPECT_EQ(db_->QueryRow("SELECT x FROM s1").Int(0), 7);
  EXPECT_EQ(db_->QueryRow("SELECT y FROM s2").Text(0), "seven");
  // Only the rows of the script's last statement come back: one row with column b.
  Rows last = db_->Query("SELECT 1 AS a; SELECT 2 AS b");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Int("b"), 2);
  // The script has two placeholders but gets one argument. The next line has one placeholder and
  // two arguments. Both miscounts are refused.
  EXPECT_THROW_IS(db_->Exec("INSERT INTO s1 VALUES (?); INSERT INTO s1 VALUES (?)", {1}), ErrArgumentCount);
  EXPECT_THROW_IS(db_->Exec("INSERT INTO s1 VALUES (?); SELECT 1", {1, 2}), ErrArgumentCount);
}

TEST_F(DatabaseTest, CachedStatementsFollowSchemaChangesAndEviction) {
  db_->Exec("INSERT INTO kv (k, v) VALUES ('a', 1)");
  EXPECT_EQ(db_->QueryRow("SELECT * FROM kv").size(), 3u);
  // A cached "SELECT *" must notice the new column and return four values rather than the three it
  // was prepared with.
  db_->Exec("ALTER TABLE kv ADD COLUMN extra TEXT");
  EXPECT_EQ(db_->QueryRow("SELECT * FROM kv").size(), 4u);
  // Six hundred distinct texts each need a new prepared statement, driving the cache through
  // eviction while results stay right.
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(db_->QueryRow("SELECT " + std::to_string(i) + " + ?", {1}).Int(0), i + 1);
  }
  // The same text run 1000 times raises v from 1 to 1001.
  for (int i = 0; i < 1000; ++i) db_->Exec("UPDATE kv SET v = v + 1 WHERE k = ?", {"a"});
  EXPECT_EQ(db_->QueryRow("SELECT v FROM kv").Int(0), 1001);
}

TEST_F(DatabaseTest, EngineErrorsCarryTheirCodes) {
  try {
    // A syntax error maps to the primary code SQLITE_ERROR.
    db_->Exec("SELEC nonsense");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    const auto* d = e.As<DriverError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Code(), SQLITE_ERROR);
  }
  try {
    // Binding NULL to the NOT NULL column v gives the extended code SQLITE_CONSTRAINT_NOTNULL.
    // Being a constraint failure does not make it count as a unique violation.
    db_->Exec("INSERT INTO kv (k, v) VALUES (?, NULL)", {"x"});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    const auto* d = e.As<DriverError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ExtendedCode(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_FALSE(dialect_->IsUniqueViolation(&e));
  }
}

TEST(DatabaseErrors, SentinelTexts) {
  EXPECT_EQ(std::string(ErrTxDone.what()), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(std::string(ErrNoRows.what()), "sql: no rows in result set");
  EXPECT_EQ(std::string(ErrArgumentCount.what()), "dialect: wrong number of statement arguments");
}

TEST_F(DatabaseTest, PragmasApplyToTheConnection) {
  EXPECT_EQ(db_->QueryRow("PRAGMA journal_mode").Text(0), "wal");
  EXPECT_EQ(db_->QueryRow("PRAGMA busy_timeout").Int(0), 5000);
  EXPECT_EQ(db_->QueryRow("PRAGMA foreign_keys").Int(0), 1);
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWork) {
  db_->Close();
  // The second Close must be a harmless repeat.
  db_->Close();
  EXPECT_THROW_IS(db_->Exec("SELECT 1"), ErrDatabaseClosed);
  // Begin's result is cast to void only to discard it; the call itself must throw.
  EXPECT_THROW_IS((void)db_->Begin(), ErrDatabaseClosed);
  EXPECT_EQ(std::string(ErrDatabaseClosed.what()), "sql: database is closed");
}

TEST_F(DatabaseTest, StatementsWaitForAnOpenTransaction) {
  std::atomic<bool> done{false};
  std::optional<std::int64_t> seen;
  // The open transaction holds the handle's connection, so the other thread's statement has to
  // queue behind it.
  Tx tx = db_->Begin();
  tx.Exec("INSERT INTO kv (k, v) VALUES ('committed', 1)");
  std::thread other([&] {
    seen = db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0);
    done.store(true);
  });
  // Ends early too when the statement finishes without waiting.
  ASSERT_TRUE(vn::testing::Eventually([&] { return db_->WaitingForTest() == 1 || done.load(); }));
  EXPECT_EQ(db_->WaitingForTest(), 1) << "the statement did not wait for the transaction";
  EXPECT_FALSE(done.load());
  // Commit hands the connection back and wakes the queued statement, which then sees the committed
  // row.
  tx.Commit();
  other.join();
  EXPECT_EQ(db_->WaitingForTest(), 0);
  // It ran after the commit: beside the transaction on a connection of its
  // own it would have counted no row.
  EXPECT_EQ(seen, 1);
}

// Many callers fighting for the one connection, in statements and in
// transactions (short reads mostly, as requests make them): every one gets
// it, in turn, and lets it go again, whether it slept for it or took it
// while spinning.
TEST_F(DatabaseTest, ContendedHandleServesEveryCaller) {
  // Every thread writes once every 100 rounds, 20 times each, so 8 threads give 160 increments.
  // Reading and writing inside one transaction keeps any increment from being lost.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kWriteEvery = 100;
  db_->Exec("INSERT INTO kv (k, v) VALUES ('n', 0)");
  std::atomic<int> finished{0};
  // jthread joins in its destructor; clearing the vector below waits for every thread.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        Tx tx = db_->Begin();
        std::int64_t n = tx.QueryRow("SELECT v FROM kv WHERE k = 'n'").Int(0);
        if (i % kWriteEvery == 0) tx.Exec("UPDATE kv SET v = ? WHERE k = 'n'", {n + 1});
        tx.Commit();
        db_->QueryRow("SELECT COUNT(*) FROM kv");
      }
      finished.fetch_add(1);
    });
  }
  // Allows up to 120 seconds for all eight threads to finish.
  if (!vn::testing::Eventually([&] { return finished.load() == kThreads; }, std::chrono::seconds(120))) {
    // The callers are stuck on the connection for good: joining them would
    // hang the binary instead of failing it.
    ADD_FAILURE() << "callers still waiting for the connection: " << kThreads - finished.load();
    // _Exit skips the normal flushing of stdio, so the failure text is flushed by hand first.
    std::fflush(stdout);
    std::_Exit(1);
  }
  threads.clear();
  // 8 * 2000 / 100 = 160, the count of updates the threads made.
  EXPECT_EQ(db_->QueryRow("SELECT v FROM kv WHERE k = 'n'").Int(0), kThreads * kRounds / kWriteEvery);
  EXPECT_EQ(db_->WaitingForTest(), 0);
}

TEST(DatabaseErrors, ConnectionWaitTexts) {
  EXPECT_EQ(std::string(ErrConnectionWait.what()), "dialect: gave up waiting for a busy connection");
  // The wrapped cause is added after a colon, and Is matches both the sentinel and the cause.
  ConnectionWaitError e(base::ErrDeadlineExceeded);
  EXPECT_EQ(std::string(e.what()), "dialect: gave up waiting for a busy connection: context deadline exceeded");
  EXPECT_TRUE(e.Is(ErrConnectionWait));
  EXPECT_TRUE(e.Is(base::ErrDeadlineExceeded));
}

TEST(DatabaseErrors, UnavailableTexts) {
  EXPECT_EQ(std::string(ErrUnavailable.what()), "dialect: database unavailable");
  // The DriverError stays reachable through As, with its SQLSTATE intact.
  UnavailableError e(DriverError::Postgres("FATAL: sorry, too many clients already (SQLSTATE 53300)", "53300"));
  EXPECT_EQ(std::string(e.what()),
            "dialect: database unavailable: FATAL: sorry, too many clients already (SQLSTATE 53300)");
  EXPECT_TRUE(e.Is(ErrUnavailable));
  ASSERT_NE(e.As<DriverError>(), nullptr);
  EXPECT_EQ(e.As<DriverError>()->SqlState(), "53300");
}

// A caller waiting for a connection another caller holds stops waiting when
// its context ends (deadline or cancellation, on the statements' context or
// on the waits' own), throws without having run anything, and the holder
// carries on undisturbed.
TEST_F(DatabaseTest, WaitForTheConnectionEndsWithTheCallersContext) {
  // The deadline cases bound the wait with a 20 ms timeout. The cancel case has no deadline and is
  // ended by hand.
  enum class Bound { kStatementDeadline, kWaitDeadline, kWaitCancelled };
  struct Case {
    const char* name;
    Bound bound;
    const base::Error& want;
  };
  const Case cases[] = {
      {"statement context deadline", Bound::kStatementDeadline, base::ErrDeadlineExceeded},
      {"wait context deadline", Bound::kWaitDeadline, base::ErrDeadlineExceeded},
      {"wait context cancelled", Bound::kWaitCancelled, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tx tx = db_->Begin();
    tx.Exec("INSERT INTO kv (k, v) VALUES ('held', 1)");
    // Built fresh for each case, so a context used up by one case never affects the next.
    base::Context ctx = c.bound == Bound::kWaitCancelled
                            ? base::Context::WithCancel(base::Context::Background())
                            : base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    std::shared_ptr<const base::Error> failure;
    bool gave_up = false;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      std::optional<StatementContext> statements;
      std::optional<ConnectionWaitContext> waits;
      // A StatementContext bounds the statement as a whole; a ConnectionWaitContext bounds only
      // the wait, and it alone records that the wait gave up.
      if (c.bound == Bound::kStatementDeadline) {
        statements.emplace(ctx);
      } else {
        waits.emplace(ctx);
      }
      try {
        db_->Exec("INSERT INTO kv (k, v) VALUES ('waiter', 2)");
      } catch (const base::Error& e) {
        failure = e.Clone();
      }
      gave_up = waits && waits->GaveUp();
      done.store(true);
    });
    // Cancels only once the waiter is counted as waiting, so the cancel ends a real wait rather
    // than arriving first.
    if (c.bound == Bound::kWaitCancelled) {
      ASSERT_TRUE(vn::testing::Eventually([&] { return db_->WaitingForTest() == 1; }));
      ctx.Cancel();
    }
    bool ended = vn::testing::Eventually([&] { return done.load(); });
    if (!ended) tx.Rollback();  // frees the waiter, so the test fails instead of hanging
    waiter.join();
    ASSERT_TRUE(ended) << "the wait outlived its context";
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->Is(ErrConnectionWait)) << failure->what();
    EXPECT_TRUE(failure->Is(c.want)) << failure->what();
    // GaveUp is read only from a wait context, so it is false in the statement-deadline case.
    EXPECT_EQ(gave_up, c.bound != Bound::kStatementDeadline);
    tx.Commit();
    // The waiter's insert never ran, while the holder's row is committed.
    EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv WHERE k = 'waiter'").Int(0), 0);
    EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv WHERE k = 'held'").Int(0), 1);
    // Empties the table because the next case inserts 'held' again under the same primary key.
    db_->Exec("DELETE FROM kv");
  }
}

// A wait context may be made from a temporary context (a deadline computed
// in place): it keeps a handle of its own, and the deadline still ends the
// wait.
TEST_F(DatabaseTest, AWaitContextMadeFromATemporaryKeepsItsDeadline) {
  Tx tx = db_->Begin();
  std::shared_ptr<const base::Error> failure;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The context is a temporary that dies at the end of this statement. The wait context must
    // keep its own handle for the deadline to still apply.
    ConnectionWaitContext waits(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20)));
    // Other work reuses the memory the temporary had.
    std::vector<base::Context> churn;
    for (int i = 0; i < 64; ++i) churn.push_back(base::Context::WithCancel(base::Context::Background()));
    try {
      db_->Exec("INSERT INTO kv (k, v) VALUES ('waiter', 2)");
    } catch (const base::Error& e) {
      failure = e.Clone();
    }
    done.store(true);
  });
  bool ended = vn::testing::Eventually([&] { return done.load(); });
  if (!ended) tx.Rollback();
  waiter.join();
  ASSERT_TRUE(ended) << "the wait outlived its context";
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->Is(base::ErrDeadlineExceeded)) << failure->what();
}

// Readers are few: once every one is taken, the next long read waits for
// one to come back, or gives up with its context like any other wait.
TEST_F(DatabaseTest, LongReadsWaitForAFreeReader) {
  // Two readers. The two transactions below take both, so a third read has to wait.
  ASSERT_EQ(db_->ReaderLimit(), 2);
  ReadTx first = db_->BeginRead();
  ReadTx second = db_->BeginRead();
  EXPECT_TRUE(first.OnReader());
  EXPECT_EQ(first.QueryRow("SELECT COUNT(*) FROM kv").Int(0), 0);
  {
    // A 20 ms bound on the statements, so the third BeginRead stops waiting and throws instead of
    // blocking.
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    StatementContext under(ctx);
    EXPECT_THROW_IS((void)db_->BeginRead(), ErrConnectionWait);
  }
  std::atomic<bool> done{false};
  std::thread third([&] {
    ReadTx r = db_->BeginRead();
    r.Commit();
    done.store(true);
  });
  ASSERT_TRUE(vn::testing::Eventually([&] { return db_->ReaderWaitingForTest() == 1 || done.load(); }));
  EXPECT_FALSE(done.load());
  // Committing the first read transaction returns its reader, which the waiting thread then takes.
  first.Commit();
  third.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(db_->ReaderWaitingForTest(), 0);
  // Writes through a reader are refused by the engine.
  EXPECT_ANY_THROW(second.Exec("INSERT INTO kv (k, v) VALUES ('no', 1)"));
}

#ifndef NDEBUG
// Only in debug builds: a statement on the handle from a thread that already holds a Tx on it
// would wait on itself. An assertion stops the process with that message instead.
TEST_F(DatabaseTest, StatementOnTheHandleInsideOwnTransactionIsCaught) {
  EXPECT_DEATH(
      {
        Tx tx = db_->Begin();
        db_->Exec("SELECT 1");
      },
      "holds in a Tx");
}
#endif

// Holds an exclusive lock on a rollback-journal database file from a
// separate connection, as another process would.
class ExclusiveHolder {
 public:
  // The exclusive locking mode and the open exclusive transaction keep the file locked against
  // every other connection until Release commits. The inserted row is what the opening test later
  // counts.
  explicit ExclusiveHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS t (x); PRAGMA locking_mode = EXCLUSIVE; "
                                "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~ExclusiveHolder() { Release(); }
  // Safe to call twice: the null check lets both the releasing thread and the destructor run it.
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The lock is dropped after 200 ms, well inside the 5 seconds Open keeps retrying a busy database,
// so Open succeeds.
TEST(OpenTest, BusyDatabaseIsWaitedFor) {
  vn::testing::TempDir dir;
  auto d = NewSqliteDialect();
  ExclusiveHolder holder(dir.Str() + "/busy.db");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Release();
  });
  std::unique_ptr<Database> db;
  EXPECT_NO_THROW(db = d->Open(d->DSN(dir.Str(), "busy")));
  release.join();
  ASSERT_NE(db, nullptr);
  // Release committed the holder's row, so the newly opened handle sees it.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t").Int(0), 1);
}

// The lock outlasts Open's retry window, so Open gives up with a busy error whose text names
// SQLITE_BUSY.
TEST(OpenTest, BusyPastTheDeadlineFails) {
  vn::testing::TempDir dir;
  auto d = NewSqliteDialect();
  ExclusiveHolder holder(dir.Str() + "/busy.db");
  try {
    d->Open(d->DSN(dir.Str(), "busy"));
    FAIL() << "opened a locked database";
  } catch (const base::Error& e) {
    EXPECT_TRUE(internal::IsSqliteBusy(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("SQLITE_BUSY"), std::string::npos);
  }
}

TEST(OpenTest, OtherFailuresAreNotRetried) {
  vn::testing::TempDir dir;
  auto d = NewSqliteDialect();
  // The directory does not exist: SQLite cannot create the file.
  try {
    // A CANTOPEN failure is reported at once, not retried like a busy one.
    d->Open(d->DSN(dir.Str() + "/missing", "x"));
    FAIL() << "opened a file in a missing directory";
  } catch (const base::Error& e) {
    const auto* de = e.As<DriverError>();
    ASSERT_NE(de, nullptr) << e.what();
    EXPECT_EQ(de->Code(), SQLITE_CANTOPEN);
  }
  // A string without the "file:" prefix is refused by the parser before anything is opened.
  EXPECT_THROW_IS(d->Open("/not/a/file/uri.db"), internal::ErrSqliteDSN);
}

struct ParseCase {
  std::string dsn;
  std::string path;
  std::vector<std::string> pragmas;
};

TEST(SqliteDSNTest, ParsesOnceAndKeepsPragmaOrder) {
  const ParseCase cases[] = {
      {"file:/a/b.db", "/a/b.db", {}},
      {"file:/a%25b%3Fc%23d/x.db?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(ON)",
       "/a%b?c#d/x.db",
       {"journal_mode(WAL)", "busy_timeout(5000)", "foreign_keys(ON)"}},
      // Decoded exactly once: %2525 becomes %25, not %.
      {"file:/a%2525/x.db", "/a%25/x.db", {}},
      {"file:/a%zz/x.db?mode=ro&_pragma=synchronous%3DNORMAL", "/a%zz/x.db", {"synchronous=NORMAL"}},
      {"file:rel/x.db#ignored", "rel/x.db", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    internal::SqliteDSN got = internal::ParseSqliteDSN(c.dsn);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.pragmas, c.pragmas);
  }
  for (const char* bad : {"/a/b.db", "file:", "file:?_pragma=x(1)", "file:/x?_pragma=x(1);DROP", "file:/x?_pragma=",
                          "file:/x?_pragma=a(b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_IS(internal::ParseSqliteDSN(bad), internal::ErrSqliteDSN);
  }
  EXPECT_EQ(std::string(internal::ErrSqliteDSN.what()), "dialect: invalid SQLite connection string");
}

}  // namespace
}  // namespace vn::dialect
