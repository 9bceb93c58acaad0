#include "dialect/sqlite_checkpoint_internal.h"

#include <pthread.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "base/log.h"

namespace vn::dialect::internal {
namespace {

// Checkpoints are mostly waiting for the disk; two threads keep several
// busy stores' WALs short without taking cores from the requests.
constexpr int kCheckpointThreads = 2;

std::atomic<std::int64_t> background_runs{0};

}  // namespace

// The process's checkpointer threads and their queue. The queue holds each
// database at most once (WalCheckpoint::queued_), so it never holds more
// entries than there are open databases.
class Checkpointer {
 public:
  // Created on first use and never destroyed: a database closed during exit
  // may still be in the queue, and the threads must not outlive their queue.
  static Checkpointer& Get() {
    static Checkpointer* const instance = new Checkpointer();
    return *instance;
  }

  void Enqueue(std::shared_ptr<WalCheckpoint> checkpoint) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(checkpoint));
    }
    cv_.notify_one();
  }

 private:
  Checkpointer() {
    for (int i = 0; i < kCheckpointThreads; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "vn-checkpoint");
        loop();
      }).detach();
    }
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::shared_ptr<WalCheckpoint> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next->runQueued();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<WalCheckpoint>> queue_ VN_GUARDED_BY(mu_);
};

WalCheckpoint::WalCheckpoint(std::string filename) : filename_(std::move(filename)) {}

WalCheckpoint::~WalCheckpoint() { Close(); }

void WalCheckpoint::Attach(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    busy_timeout_ms_ = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  // Replaces SQLite's auto-checkpoint, which is itself a WAL hook.
  sqlite3_wal_hook(db, &WalCheckpoint::onCommit, this);
}

void WalCheckpoint::Close() noexcept {
  std::lock_guard lock(mu_);
  closed_ = true;
  closeConnLocked();
}

std::int64_t WalCheckpoint::BackgroundRunsForTest() { return background_runs.load(); }

int WalCheckpoint::onCommit(void* self, sqlite3* db, const char*, int pages) {
  auto* checkpoint = static_cast<WalCheckpoint*>(self);
  // Fewer pages than were copied: the WAL has started over since.
  int copied = checkpoint->copied_.load();
  if (pages < copied) copied = 0;
  if (pages >= kLimitPages) {
    checkpoint->checkpointNow(db);
  } else if (pages - copied >= kAskPages && !checkpoint->queued_.exchange(true)) {
    Checkpointer::Get().Enqueue(checkpoint->shared_from_this());
  }
  // The commit stands whatever happened here: a non-zero answer would turn
  // it into an error for the caller.
  return SQLITE_OK;
}

void WalCheckpoint::runQueued() noexcept {
  // Cleared first: a commit landing during this checkpoint asks again, for
  // the frames it adds.
  queued_.store(false);
  std::lock_guard lock(mu_);
  if (closed_ || !openLocked()) return;
  int copied = -1;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
  // Busy: the writing connection is checkpointing itself (nothing copied
  // here: -1).
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
    if (copied >= 0) copied_.store(copied);
    background_runs.fetch_add(1);
    return;
  }
  base::Log("dialect: checkpoint {}: {}", filename_, sqlite3_errmsg(db_));
  // Opened afresh next time, in case the connection itself went bad.
  closeConnLocked();
}

void WalCheckpoint::checkpointNow(sqlite3* db) noexcept {
  // A checkpointer thread inside its checkpoint holds SQLite's checkpoint
  // lock: waiting for it here beats failing busy.
  std::lock_guard lock(mu_);
  // Waiting for nobody: the write lock is free between this connection's
  // transactions, and a reader in another process (a backup) would only
  // hold up every commit meanwhile; the frames it still reads are copied
  // by a later checkpoint.
  sqlite3_busy_timeout(db, 0);
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) base::Log("dialect: checkpoint {}: {}", filename_, sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, busy_timeout_ms_);
}

bool WalCheckpoint::openLocked() {
  if (db_ != nullptr) return true;
  // NOMUTEX: mu_ already keeps this connection to one thread at a time.
  int rc = sqlite3_open_v2(filename_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A checkpoint syncs the database file as a commit of the writing
  // connection would; and it finds the WAL only once a read has opened it.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous = FULL; SELECT 1 FROM sqlite_schema LIMIT 1",
                                         nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  base::Log("dialect: open {} to checkpoint: {}", filename_, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  closeConnLocked();
  return false;
}

void WalCheckpoint::closeConnLocked() {
  if (db_ == nullptr) return;
  // Only ever checkpoints: nothing of its own is lost if closing fails.
  int rc = sqlite3_close(std::exchange(db_, nullptr));
  if (rc != SQLITE_OK) base::Log("dialect: close checkpoint connection of {}: {}", filename_, sqlite3_errstr(rc));
}

}  // namespace vn::dialect::internal
