// WalCheckpoint: the checkpoints of one SQLite database in WAL mode, run off
// the committing thread. SQLite's own auto-checkpoint runs inside the COMMIT
// that takes the WAL past its threshold: the request that happens to commit
// then copies a thousand pages into the database file and waits for its
// fsync, while every request queued behind it waits too. Here the writing
// connection's WAL hook only asks, and a checkpointer thread copies the
// pages through a connection of its own with a PASSIVE checkpoint, which
// never waits for the writer or for readers. Only a WAL far past the
// threshold (the checkpointer falling behind a writer that never pauses)
// makes the writing connection checkpoint it whole itself, so the WAL stays
// bounded. Durability is unchanged: a commit is durable once its WAL frames
// are synced, whoever copies them into the database file later.
//
//   auto checkpoint = std::make_shared<WalCheckpoint>(filename);
//   checkpoint->Attach(db);  // the writing connection, once it is open
//   ...                      // commits; checkpoints happen meanwhile
//   checkpoint->Close();     // waits for a running checkpoint; none after
//   sqlite3_close(db);       // the last connection: SQLite checkpoints the rest
//
// Thread-safety: Attach and the WAL hook run on whichever thread uses the
// writing connection (one at a time); Close may be called from any thread,
// more than once. The checkpointer threads are the process's own, shared by
// every database and never stopped (as LevelDB's background thread), so a
// database has no thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"

struct sqlite3;

namespace vn::dialect::internal {

class WalCheckpoint : public std::enable_shared_from_this<WalCheckpoint> {
 public:
  // WAL pages not yet copied into the database file past which a commit
  // asks a checkpointer to run (SQLite's own auto-checkpoint threshold).
  static constexpr int kAskPages = 1000;
  // WAL pages after a commit past which the writing connection checkpoints
  // the whole WAL itself before its next transaction (some 32 MiB of 4 KiB
  // pages).
  static constexpr int kLimitPages = 8 * kAskPages;

  // `filename` is the database file as SQLite opens it.
  explicit WalCheckpoint(std::string filename);
  ~WalCheckpoint();
  WalCheckpoint(const WalCheckpoint&) = delete;
  WalCheckpoint& operator=(const WalCheckpoint&) = delete;

  // Turns off the auto-checkpoint of the writing connection `db` and hooks
  // its commits. This object must be owned by a shared_ptr and be closed
  // before `db` is.
  void Attach(sqlite3* db);

  // Ends checkpointing: waits for a checkpoint in progress, closes the
  // checkpointer's connection and runs none after. Never throws.
  void Close() noexcept;

  // Test hook: checkpoints the checkpointer threads completed, over the
  // whole process.
  static std::int64_t BackgroundRunsForTest();

 private:
  friend class Checkpointer;

  // The WAL hook: after each commit of the writing connection.
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);

  // On a checkpointer thread: one PASSIVE checkpoint, unless closed.
  void runQueued() noexcept;

  // On the writing connection, between its transactions: the whole WAL,
  // waiting for nobody, so the next write starts the WAL over.
  void checkpointNow(sqlite3* db) noexcept;

  // Opens the checkpointer's connection; false (logged) when it cannot.
  // REQUIRES: mu_ held.
  bool openLocked() VN_REQUIRES(mu_);
  // REQUIRES: mu_ held.
  void closeConnLocked() VN_REQUIRES(mu_);

  const std::string filename_;
  // The writing connection's busy timeout, restored after checkpointNow.
  int busy_timeout_ms_ = 0;
  // Set while this database waits in the checkpointer's queue: it is queued
  // once however many commits ask.
  std::atomic<bool> queued_{false};
  // WAL pages the last background checkpoint left copied; more than the WAL
  // holds once the WAL has started over.
  std::atomic<int> copied_{0};

  // Held for a whole checkpoint and by Close, so a closed database is never
  // checkpointed and two checkpoints never meet.
  std::mutex mu_;
  sqlite3* db_ VN_GUARDED_BY(mu_) = nullptr;  // the checkpointer's connection; null until first used
  bool closed_ VN_GUARDED_BY(mu_) = false;
};

}  // namespace vn::dialect::internal
