#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/sqlite_checkpoint_internal.h"
#include "testing/temp_dir.h"

namespace vn::dialect {
namespace {

namespace fs = std::filesystem;
using internal::WalCheckpoint;

constexpr std::int64_t kPageSize = 4096;
// Rows of about one page each, so the WAL grows by a known page count.
constexpr std::size_t kRowBytes = 3000;
constexpr int kRowsPerCommit = 50;

std::uintmax_t WalBytes(const fs::path& db_file) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(db_file.string() + "-wal", ec);
  return ec ? 0 : n;
}

// Commits `commits` transactions of kRowsPerCommit rows into table t,
// numbering the rows from `first`.
void WriteRows(Database& db, int first, int commits) {
  const std::string blob(kRowBytes, 'x');
  for (int c = 0; c < commits; ++c) {
    Tx tx = db.Begin();
    for (int i = 0; i < kRowsPerCommit; ++i) {
      tx.Exec("INSERT INTO t (id, body) VALUES (?, ?)", {first + c * kRowsPerCommit + i, blob});
    }
    tx.Commit();
  }
}

class SqliteCheckpointTest : public ::testing::Test {
 protected:
  std::unique_ptr<Database> Open() { return d_->Open(d_->DSN(dir_.Str(), "store")); }
  fs::path File() const { return dir_.Path() / "store.db"; }

  vn::testing::TempDir dir_;
  std::shared_ptr<const Dialect> d_ = NewSqliteDialect();
};

// A writer that never pauses keeps the WAL under the limit (plus the one
// commit that crosses it), the checkpointer threads do the copying, and
// every committed row is in the file after close and reopen, with the WAL
// gone.
TEST_F(SqliteCheckpointTest, WalStaysBoundedUnderSustainedWritesAndCloseKeepsEveryRow) {
  auto db = Open();
  db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  const std::int64_t runs_before = WalCheckpoint::BackgroundRunsForTest();
  // Twice the limit's worth of pages, one commit at a time.
  const int commits = 2 * WalCheckpoint::kLimitPages / kRowsPerCommit;
  const std::uintmax_t bound = (WalCheckpoint::kLimitPages + 2 * kRowsPerCommit) * (kPageSize + 24) + 32;
  std::uintmax_t largest = 0;
  for (int c = 0; c < commits; ++c) {
    WriteRows(*db, c * kRowsPerCommit, 1);
    largest = std::max(largest, WalBytes(File()));
  }
  EXPECT_LE(largest, bound);
  EXPECT_GT(WalCheckpoint::BackgroundRunsForTest(), runs_before);
  db->Close();
  EXPECT_FALSE(fs::exists(File().string() + "-wal"));

  auto reopened = Open();
  Row r = reopened->QueryRow("SELECT COUNT(*), MIN(id), MAX(id) FROM t");
  EXPECT_EQ(r.Int(0), commits * kRowsPerCommit);
  EXPECT_EQ(r.Int(1), 0);
  EXPECT_EQ(r.Int(2), commits * kRowsPerCommit - 1);
}

// Databases closed while their checkpoints are asked for or running: each
// close waits for its own checkpoint, and every row written before it is
// there on reopen. (Under ThreadSanitizer, any use of a closed connection
// by a checkpointer thread shows here.)
TEST_F(SqliteCheckpointTest, CloseDuringCheckpointsLosesNothing) {
  constexpr int kDatabases = 4;
  constexpr int kRounds = 3;
  // Enough pages per round to ask for a checkpoint.
  const int commits = WalCheckpoint::kAskPages / kRowsPerCommit + 2;
  std::vector<std::thread> writers;
  for (int n = 0; n < kDatabases; ++n) {
    writers.emplace_back([&, n] {
      const std::string dsn = d_->DSN(dir_.Str(), "db" + std::to_string(n));
      for (int round = 0; round < kRounds; ++round) {
        auto db = d_->Open(dsn);
        db->Exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        WriteRows(*db, round * commits * kRowsPerCommit, commits);
        db->Close();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int n = 0; n < kDatabases; ++n) {
    SCOPED_TRACE(n);
    auto db = d_->Open(d_->DSN(dir_.Str(), "db" + std::to_string(n)));
    EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t").Int(0), kRounds * commits * kRowsPerCommit);
  }
}

}  // namespace
}  // namespace vn::dialect
