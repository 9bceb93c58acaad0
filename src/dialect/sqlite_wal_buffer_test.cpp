#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "testing/temp_dir.h"

namespace vn::dialect {
namespace {

// A reader on SQLite's own VFS, as the checkpointer and other processes
// read the file: it sees only what reached the operating system.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~PlainReader() { sqlite3_close(db_); }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // "rows:sum of ids:sum of body lengths", or SQLite's error.
  std::string Summary() { return One("SELECT COUNT(*) || ':' || TOTAL(id) || ':' || TOTAL(LENGTH(body)) FROM t"); }
  std::string One(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else {
      out = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string Expected(std::int64_t rows, std::int64_t body_bytes) {
  return std::to_string(rows) + ":" + std::to_string(rows * (rows - 1) / 2) + ".0:" +
         std::to_string(rows * body_bytes) + ".0";
}

// Commits of one small row, of some frames, and of more frames than one
// write holds, at every synchronous level: each is whole for a reader that
// does not share the writer's buffer as soon as the commit returns, and the
// file passes SQLite's check.
TEST(SqliteWalBufferTest, EveryCommitIsWholeForOtherReadersAtEverySyncLevel) {
  struct Case {
    const char* synchronous;
    int rows_per_commit;
    int body_bytes;
  };
  const Case cases[] = {
      {"OFF", 1, 10}, {"OFF", 20, 3000}, {"OFF", 200, 3000},
      {"NORMAL", 1, 10}, {"NORMAL", 20, 3000}, {"NORMAL", 200, 3000},
      {"FULL", 1, 10}, {"FULL", 20, 3000}, {"FULL", 200, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synchronous) + " " + std::to_string(c.rows_per_commit));
    vn::testing::TempDir dir;
    std::shared_ptr<const Dialect> d = NewSqliteDialect();
    std::unique_ptr<Database> db = d->Open(d->DSN(dir.Str(), "store"));
    db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    db->Exec(std::string("PRAGMA synchronous = ") + c.synchronous);
    PlainReader reader((dir.Path() / "store.db").string());
    const std::string body(static_cast<std::size_t>(c.body_bytes), 'x');
    std::int64_t rows = 0;
    for (int commit = 0; commit < 5; ++commit) {
      Tx tx = db->Begin();
      for (int i = 0; i < c.rows_per_commit; ++i) tx.Exec("INSERT INTO t (id, body) VALUES (?, ?)", {rows++, body});
      tx.Commit();
      const std::string seen = reader.Summary();
      EXPECT_EQ(seen, Expected(rows, c.body_bytes)) << "after commit " << commit;
      if (seen != Expected(rows, c.body_bytes)) break;
    }
    EXPECT_EQ(reader.One("PRAGMA integrity_check"), "ok");
    db->Close();
    EXPECT_EQ(reader.Summary(), Expected(rows, c.body_bytes));
  }
}

// A transaction larger than the writer's page cache writes frames before
// its commit, then changes some of those pages again, which SQLite does by
// rewriting frames and their checksums in place. At synchronous=NORMAL no
// sync follows the commit, so what is in the files right after it is what
// a crash of the process would leave: a copy of them, recovered from its
// WAL alone, holds the whole commit.
TEST(SqliteWalBufferTest, ATransactionThatSpillsAndRewritesFramesSurvivesTheProcess) {
  vn::testing::TempDir dir;
  vn::testing::TempDir copy;
  std::shared_ptr<const Dialect> d = NewSqliteDialect();
  const std::string body(3000, 'y');
  constexpr int kRows = 2000;
  std::unique_ptr<Database> db = d->Open(d->DSN(dir.Str(), "store"));
  db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  db->Exec("PRAGMA synchronous = NORMAL");
  db->Exec("PRAGMA cache_size = 50");
  {
    Tx tx = db->Begin();
    for (int i = 0; i < kRows; ++i) tx.Exec("INSERT INTO t (id, body) VALUES (?, ?)", {i, body});
    // Back over the first pages, long since written to the WAL.
    tx.Exec("UPDATE t SET body = ? WHERE id < 100", {std::string(3000, 'z')});
    tx.Exec("UPDATE t SET body = ? WHERE id < 100", {body});
    tx.Commit();
  }
  PlainReader reader((dir.Path() / "store.db").string());
  EXPECT_EQ(reader.Summary(), Expected(kRows, 3000));

  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(dir.Path() / (std::string("store.db") + suffix),
                               copy.Path() / (std::string("store.db") + suffix));
  }
  PlainReader recovered((copy.Path() / "store.db").string());
  EXPECT_EQ(recovered.Summary(), Expected(kRows, 3000));
  EXPECT_EQ(recovered.One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vn::dialect
