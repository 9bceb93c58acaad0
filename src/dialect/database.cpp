#include "dialect/database.h"

#include <cassert>
#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/spin.h"
#include "dialect/conn_internal.h"
#include "dialect/statement_context.h"

namespace vn::dialect {

const base::Error ErrNoRows = base::Error::Sentinel("sql: no rows in result set");
const base::Error ErrTxDone = base::Error::Sentinel("sql: transaction has already been committed or rolled back");
const base::Error ErrDatabaseClosed = base::Error::Sentinel("sql: database is closed");
const base::Error ErrArgumentCount = base::Error::Sentinel("dialect: wrong number of statement arguments");
const base::Error ErrConnectionWait = base::Error::Sentinel("dialect: gave up waiting for a busy connection");

const base::Error ErrUnavailable = base::Error::Sentinel("dialect: database unavailable");

UnavailableError::UnavailableError(const base::Error& why)
    : base::Error(std::string(ErrUnavailable.Message()) + ": " + why.Message(), ErrUnavailable.Clone(), why.Clone()) {}

ConnectionWaitError::ConnectionWaitError(const base::Error& why)
    : base::Error(std::string(ErrConnectionWait.Message()) + ": " + why.Message(), ErrConnectionWait.Clone(),
                  why.Clone()) {}

namespace {

// How long a caller spins for a busy connection before it sleeps: about the
// length of a read transaction, so a write holding it for an fsync costs each
// waiter only this much CPU.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};
// At most this many callers spin at once; the others sleep at once. On a
// machine with more runnable threads than cores, a crowd of spinners takes
// the CPU from the very holder they wait for.
constexpr int kMaxSpinners = 1;

// How often a waiter looks whether its contexts were cancelled: a mutex or
// a condition variable cannot be woken by a cancellation, and a client gone
// a moment earlier costs nothing but this much of a wait. Deadlines are
// waited for exactly.
constexpr std::chrono::milliseconds kCancelCheck{50};

// The contexts that end this thread's waits for a connection.
class WaitBounds {
 public:
  WaitBounds() : statement_(StatementContext::Current()), waits_(ConnectionWaitContext::Current()) {}

  bool Unbounded() const { return statement_ == nullptr && waits_ == nullptr; }

  // Throws ConnectionWaitError once either context has ended.
  void ThrowIfEnded() const {
    std::optional<base::Error> err;
    if (statement_ != nullptr) err = statement_->Err();
    if (!err && waits_ != nullptr) err = waits_->Context().Err();
    if (!err) return;
    if (waits_ != nullptr) waits_->MarkGaveUp();
    throw ConnectionWaitError(*err);
  }

  // When to look again: the nearer deadline, or the next cancellation check.
  std::chrono::steady_clock::time_point NextCheck() const {
    auto next = std::chrono::steady_clock::now() + kCancelCheck;
    for (const base::Context* ctx : {statement_, waits_ ? &waits_->Context() : nullptr}) {
      if (ctx == nullptr) continue;
      if (auto d = ctx->Deadline(); d && *d < next) next = *d;
    }
    return next;
  }

 private:
  const base::Context* statement_;
  ConnectionWaitContext* waits_;
};

// Closes `conn`, logging a failure: for connections whose close error no
// caller is waiting to hear.
void CloseQuietly(std::unique_ptr<internal::Conn> conn, const char* what) noexcept {
  try {
    conn->Close();
  } catch (...) {
    base::Log("dialect: close {}: {}", what, base::FromCurrentException().what());
  }
}

}  // namespace

Row Executor::QueryRow(std::string_view sql, std::span<const Value> args) {
  Rows rows = DoQuery(sql, args, 1);
  if (rows.empty()) throw ErrNoRows;
  return rows.front();
}

std::optional<Row> Executor::QueryOne(std::string_view sql, std::span<const Value> args) {
  Rows rows = DoQuery(sql, args, 1);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

Database::Database(std::unique_ptr<internal::Connector> connector)
    : max_readers_(connector != nullptr ? connector->Readers() : 0), connector_(std::move(connector)) {
  std::lock_guard lock(readers_mu_);
  reader_connector_ = connector_;
}

Database::~Database() {
  try {
    Close();
  } catch (...) {
    base::Log("dialect: close database: {}", base::FromCurrentException().what());
  }
}

internal::Conn& Database::ConnLocked() {
  if (closed_) throw ErrDatabaseClosed;
  if (conn_ != nullptr && conn_->Broken()) {
    // A broken connection has nothing left to flush; its close error would
    // only repeat the failure the caller already saw, so it is logged, not
    // thrown, and the statement goes on with a new connection.
    try {
      conn_->Close();
    } catch (const base::Error& e) {
      base::Log("dialect: close broken connection: {}", e.what());
    }
    conn_.reset();
  }
  if (conn_ == nullptr) conn_ = connector_->Connect();
  return *conn_;
}

namespace {

// ThreadSanitizer (GCC 12's) does not intercept pthread_mutex_clocklock,
// which a timed_mutex's steady-clock wait uses, so it would not see the
// lock taken and would report the connection's uses as races. Under it the
// wait polls with try_lock, which it does see; everywhere else it blocks.
bool timedLock(std::unique_lock<std::timed_mutex>& lock, std::chrono::steady_clock::time_point until) {
#if defined(__SANITIZE_THREAD__)
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
#else
  return lock.try_lock_until(until);
#endif
}

}  // namespace

std::unique_lock<std::timed_mutex> Database::Acquire() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // Statements and read transactions hold the connection for a few tens of
  // microseconds; waiting that long beats sleeping (see base/spin.h). This
  // took an API-key route from 15,400 to 26,300 requests/s on 8 cores.
  if (spinners_.fetch_add(1, std::memory_order_acquire) < kMaxSpinners) {
    bool got = base::SpinTryLock(lock, kSpinBeforeSleep);
    spinners_.fetch_sub(1, std::memory_order_release);
    if (got) return lock;
  } else {
    spinners_.fetch_sub(1, std::memory_order_release);
  }
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  struct Arrived {
    std::atomic<int>& waiting;
    ~Arrived() { waiting.fetch_sub(1, std::memory_order_acq_rel); }
  } arrived{waiting_};
  WaitBounds bounds;
  if (bounds.Unbounded()) {
    lock.lock();
    return lock;
  }
  for (;;) {
    bounds.ThrowIfEnded();
    if (timedLock(lock, bounds.NextCheck())) return lock;
  }
}

std::unique_ptr<internal::Conn> Database::TakeReader() {
  WaitBounds bounds;
  std::unique_lock lock(readers_mu_);
  bool counted = false;
  struct Uncount {
    std::atomic<int>& waiting;
    bool& counted;
    ~Uncount() {
      if (counted) waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
  } uncount{reader_waiting_, counted};
  for (;;) {
    if (readers_closed_) throw ErrDatabaseClosed;
    if (!idle_readers_.empty()) {
      std::unique_ptr<internal::Conn> conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return conn;
    }
    if (readers_ < max_readers_) {
      ++readers_;
      std::shared_ptr<internal::Connector> connector = reader_connector_;
      // Connecting (a file open, or a round trip to the server) happens
      // outside the lock, so returning readers are not held up by it.
      lock.unlock();
      try {
        return connector->ConnectReader();
      } catch (...) {
        lock.lock();
        --readers_;
        readers_cv_.notify_one();
        throw;
      }
    }
    if (!counted) {
      counted = true;
      reader_waiting_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (bounds.Unbounded()) {
      readers_cv_.wait(lock);
    } else {
      bounds.ThrowIfEnded();
      readers_cv_.wait_until(lock, bounds.NextCheck());
    }
  }
}

void Database::ReturnReader(std::unique_ptr<internal::Conn> conn) noexcept {
  std::unique_lock lock(readers_mu_);
  if (!readers_closed_ && !conn->Broken()) {
    idle_readers_.push_back(std::move(conn));
    lock.unlock();
    readers_cv_.notify_one();
    return;
  }
  --readers_;
  lock.unlock();
  // A broken reader makes room for a new one; a closed pool takes none back.
  readers_cv_.notify_one();
  CloseQuietly(std::move(conn), "reader connection");
}

void Database::CloseReaders() {
  std::vector<std::unique_ptr<internal::Conn>> idle;
  {
    std::lock_guard lock(readers_mu_);
    readers_closed_ = true;
    reader_connector_.reset();
    idle.swap(idle_readers_);
    readers_ -= static_cast<int>(idle.size());
  }
  readers_cv_.notify_all();
  std::optional<base::Error> first;
  for (auto& conn : idle) {
    try {
      conn->Close();
    } catch (const base::Error& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

ReadTx Database::BeginRead() {
  if (max_readers_ == 0) return ReadTx(Begin());
  std::unique_ptr<internal::Conn> conn = TakeReader();
  try {
    conn->BeginRead();
  } catch (...) {
    ReturnReader(std::move(conn));
    throw;
  }
  return ReadTx(this, std::move(conn));
}

void Database::AssertNotInOwnTx() const {
  assert(tx_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id() &&
         "statement on a Database whose connection this thread holds in a Tx");
}

ExecResult Database::DoExec(std::string_view sql, std::span<const Value> args) {
  AssertNotInOwnTx();
  std::unique_lock lock = Acquire();
  return ConnLocked().Exec(sql, args);
}

Rows Database::DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) {
  AssertNotInOwnTx();
  std::unique_lock lock = Acquire();
  return ConnLocked().Query(sql, args, max_rows);
}

Tx Database::Begin() {
  AssertNotInOwnTx();
  std::unique_lock lock = Acquire();
  internal::Conn& conn = ConnLocked();
  conn.Begin();
  tx_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return Tx(this, std::move(lock), &conn);
}

void Database::Close() {
  AssertNotInOwnTx();
  // Closing waits for the statements before it, whoever asked for it.
  const base::Context background = base::Context::Background();
  ConnectionWaitContext unbounded(background);
  StatementContext unbounded_statements(background);
  std::unique_lock lock = Acquire();
  if (closed_) return;
  closed_ = true;
  connector_.reset();
  // Readers first: the writer, closing last, folds the WAL back into the
  // database file.
  std::optional<base::Error> readers_err;
  try {
    CloseReaders();
  } catch (const base::Error& e) {
    readers_err = e;
  }
  if (conn_ != nullptr) {
    std::unique_ptr<internal::Conn> conn = std::move(conn_);
    conn->Close();
  }
  if (readers_err) throw *readers_err;
}

bool Database::ReleaseMemory() noexcept {
  // An idle-time chore: a connection in use is not idle, and whoever holds
  // it is better served by its caches than by waiting here. A thread
  // holding this connection's Tx must not even try the lock it owns.
  if (tx_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || closed_ || conn_ == nullptr || conn_->Broken()) return false;
  try {
    conn_->ReleaseMemory();
  } catch (...) {
    base::Log("dialect: release connection caches: {}", base::FromCurrentException().what());
  }
  lock.unlock();
  // Idle readers too; they are taken out while they shed their caches, so
  // the pool's lock is not held across the engine's calls.
  std::vector<std::unique_ptr<internal::Conn>> idle;
  {
    std::unique_lock readers(readers_mu_, std::try_to_lock);
    if (!readers.owns_lock()) return true;
    idle.swap(idle_readers_);
  }
  for (auto& conn : idle) {
    try {
      conn->ReleaseMemory();
    } catch (...) {
      base::Log("dialect: release reader caches: {}", base::FromCurrentException().what());
    }
  }
  for (auto& conn : idle) ReturnReader(std::move(conn));
  return true;
}

CacheUse Database::Cached() {
  AssertNotInOwnTx();
  std::unique_lock lock = Acquire();
  if (closed_ || conn_ == nullptr) return {};
  return conn_->Cached();
}

Tx::Tx(Database* db, std::unique_lock<std::timed_mutex> lock, internal::Conn* conn)
    : db_(db), lock_(std::move(lock)), conn_(conn) {}

Tx::Tx(Tx&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), conn_(std::exchange(other.conn_, nullptr)) {}

Tx::~Tx() {
  if (conn_ == nullptr) return;
  try {
    Finish(false);
  } catch (...) {
    base::Log("dialect: roll back transaction: {}", base::FromCurrentException().what());
  }
}

internal::Conn& Tx::LiveConn() {
  if (conn_ == nullptr) throw ErrTxDone;
  return *conn_;
}

void Tx::Finish(bool commit) {
  internal::Conn& conn = LiveConn();
  conn_ = nullptr;
  // The lock is released on every path out, so a failed end never leaves
  // the handle stuck.
  std::unique_lock lock = std::move(lock_);
  db_->tx_thread_.store(std::thread::id(), std::memory_order_relaxed);
  if (commit) {
    conn.Commit();
  } else {
    conn.Rollback();
  }
}

void Tx::Commit() { Finish(true); }

void Tx::Rollback() { Finish(false); }

ExecResult Tx::DoExec(std::string_view sql, std::span<const Value> args) { return LiveConn().Exec(sql, args); }

Rows Tx::DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) {
  return LiveConn().Query(sql, args, max_rows);
}

ReadTx::ReadTx(Database* db, std::unique_ptr<internal::Conn> reader) : db_(db), reader_(std::move(reader)) {}

ReadTx::ReadTx(Tx tx) { tx_.emplace(std::move(tx)); }

ReadTx::ReadTx(ReadTx&& other) noexcept
    : db_(other.db_), reader_(std::move(other.reader_)), tx_(std::move(other.tx_)) {
  other.tx_.reset();
}

ReadTx::~ReadTx() {
  if (reader_ != nullptr) {
    std::unique_ptr<internal::Conn> conn = std::move(reader_);
    try {
      conn->Rollback();
    } catch (...) {
      base::Log("dialect: end read transaction: {}", base::FromCurrentException().what());
    }
    db_->ReturnReader(std::move(conn));
  }
  // tx_, if still open, rolls back as it goes.
}

void ReadTx::Commit() {
  if (reader_ != nullptr) {
    std::unique_ptr<internal::Conn> conn = std::move(reader_);
    struct Back {
      Database* db;
      std::unique_ptr<internal::Conn>& conn;
      ~Back() { db->ReturnReader(std::move(conn)); }
    } back{db_, conn};
    conn->Commit();
    return;
  }
  if (!tx_) throw ErrTxDone;
  Tx tx = std::move(*tx_);
  tx_.reset();
  tx.Commit();
}

ExecResult ReadTx::DoExec(std::string_view sql, std::span<const Value> args) {
  if (reader_ != nullptr) return reader_->Exec(sql, args);
  if (!tx_) throw ErrTxDone;
  return tx_->DoExec(sql, args);
}

Rows ReadTx::DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) {
  if (reader_ != nullptr) return reader_->Query(sql, args, max_rows);
  if (!tx_) throw ErrTxDone;
  return tx_->DoQuery(sql, args, max_rows);
}

}  // namespace vn::dialect
