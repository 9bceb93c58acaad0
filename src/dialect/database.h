// Database and Tx: the SQL interface every store is written on. SQL is
// written once with `?` placeholders; on PostgreSQL the connection rewrites
// them itself, so callers never rebind.
//
//   std::unique_ptr<dialect::Database> db = dialect->Open(dialect->DSN(dir, "control"));
//   db->Exec("INSERT INTO kv(k, v) VALUES (?, ?)", {"a", 1});
//   {
//     dialect::Tx tx = db->Begin();
//     dialect::Row r = tx.QueryRow("SELECT v FROM kv WHERE k = ?", {"a"});  // ErrNoRows if absent
//     tx.Exec("UPDATE kv SET v = ? WHERE k = ?", {r.Int("v") + 1, "a"});
//     tx.Commit();
//   }  // a Tx that was not committed rolls back here
//
// A Database is one connection. Every statement takes the connection for its
// own duration, and a Tx takes it from Begin until Commit, Rollback or its
// destruction, so all work on one handle is serialised and other callers
// wait. A caller that holds a Tx must issue every statement of that unit on
// the Tx: a statement on the Database from the same thread would wait for the
// connection the caller itself holds, forever.
//
// Thread-safety: a Database is safe to use from any thread. A Tx belongs to
// the thread that began it and must end there (it holds a std::mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "dialect/rows.h"
#include "dialect/value.h"

namespace vn::dialect {

namespace internal {
class Conn;
class Connector;
}  // namespace internal

// "sql: no rows in result set": QueryRow found nothing; also LockRow on a
// missing row.
extern const base::Error ErrNoRows;
// "sql: transaction has already been committed or rolled back".
extern const base::Error ErrTxDone;
// "sql: database is closed": a statement or Begin after Close.
extern const base::Error ErrDatabaseClosed;
// "dialect: wrong number of statement arguments", wrapped with the counts.
extern const base::Error ErrArgumentCount;

// What runs statements: a Database (each statement on its own) or a Tx.
// Engine failures are thrown as DriverError (see driver_error.h).
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement that returns no rows. `sql` may hold several
  // statements separated by `;` (migrations); run scripts inside a Tx to
  // make them all-or-nothing on both engines (outside one, SQLite keeps the
  // changes of the statements before a failing one, PostgreSQL keeps none).
  // On SQLite a script's `?` placeholders take the arguments in order; on
  // PostgreSQL a script takes no arguments (the server refuses several
  // statements with parameters).
  ExecResult Exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return DoExec(sql, std::span<const Value>(args.begin(), args.size()));
  }
  ExecResult Exec(std::string_view sql, std::span<const Value> args) { return DoExec(sql, args); }

  // Runs a query and reads every row.
  Rows Query(std::string_view sql, std::initializer_list<Value> args = {}) {
    return DoQuery(sql, std::span<const Value>(args.begin(), args.size()), kAllRows);
  }
  Rows Query(std::string_view sql, std::span<const Value> args) { return DoQuery(sql, args, kAllRows); }

  // The first row of a query; throws ErrNoRows when there is none.
  Row QueryRow(std::string_view sql, std::initializer_list<Value> args = {}) {
    return QueryRow(sql, std::span<const Value>(args.begin(), args.size()));
  }
  Row QueryRow(std::string_view sql, std::span<const Value> args);

  // The first row of a query, or nullopt when there is none.
  std::optional<Row> QueryOne(std::string_view sql, std::initializer_list<Value> args = {}) {
    return QueryOne(sql, std::span<const Value>(args.begin(), args.size()));
  }
  std::optional<Row> QueryOne(std::string_view sql, std::span<const Value> args);

 protected:
  virtual ExecResult DoExec(std::string_view sql, std::span<const Value> args) = 0;
  // Reads at most `max_rows` rows (kAllRows: every row); an engine may stop
  // reading early, so QueryRow does not pull a whole table.
  static constexpr std::size_t kAllRows = 0;
  virtual Rows DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) = 0;
};

class Tx;

// What a connection keeps between statements only for speed.
struct CacheUse {
  // Prepared statements kept for reuse.
  std::size_t statements = 0;
  // Bytes this process holds for them and for cached database pages
  // (SQLite); 0 where the engine keeps them on the server (PostgreSQL).
  std::int64_t bytes = 0;
};

// A database handle: one connection to one database (a SQLite file, or a
// PostgreSQL database with its search path). Made by Dialect::Open.
class Database final : public Executor {
 public:
  // Takes ownership of the engine's connector. The first connection is made
  // on first use; a connection the engine reports broken is replaced on the
  // next statement.
  explicit Database(std::unique_ptr<internal::Connector> connector);
  ~Database() override;

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Starts a transaction that holds the connection until it ends. Waits for
  // any other statement or transaction on this handle. On SQLite the
  // transaction is deferred: the file's write lock is taken by its first
  // write (Dialect::LockRow takes it up front). Throws ErrDatabaseClosed or
  // a DriverError. The Database must outlive the Tx.
  [[nodiscard]] Tx Begin();

  // Closes the connection after any running statement or transaction ends.
  // Later statements throw ErrDatabaseClosed; a second Close does nothing.
  // Throws the engine's close error, if any (the handle is closed anyway).
  void Close();

  // Gives back what the connection keeps only for speed (CacheUse), unless
  // another caller holds the connection: it never waits for one. The next
  // statements prepare and read again what they need. Returns whether it
  // ran; false too when closed or not yet connected. Never throws: a
  // failure is logged, and the connection serves on.
  bool ReleaseMemory() noexcept;

  // What the connection's caches hold now, waiting for the connection like
  // a statement; empty when closed or not yet connected.
  CacheUse Cached();

  // Test hook: how many callers (statements, Begin, Close) are blocked right
  // now waiting for the connection that another caller holds.
  int WaitingForTest() const { return waiting_.load(std::memory_order_acquire); }

 protected:
  ExecResult DoExec(std::string_view sql, std::span<const Value> args) override;
  Rows DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override;

 private:
  friend class Tx;

  // The live connection, made or remade as needed. Throws ErrDatabaseClosed
  // after Close, or the connector's error.
  // REQUIRES: mu_ held.
  internal::Conn& ConnLocked() VN_REQUIRES(mu_);

  // Takes mu_, counting the caller in waiting_ while it has to wait.
  std::unique_lock<std::mutex> Acquire();

  // Debug builds assert that a thread holding a Tx never waits for its own
  // connection (the deadlock described above).
  void AssertNotInOwnTx() const;

  // The thread that holds an open Tx, or a default id; read without mu_.
  std::atomic<std::thread::id> tx_thread_{};
  // Callers blocked in Acquire; read without mu_.
  std::atomic<int> waiting_{0};
  // Callers spinning in Acquire before they block.
  std::atomic<int> spinners_{0};

  // Held for one statement, or by a Tx for its whole life.
  std::mutex mu_;
  std::unique_ptr<internal::Connector> connector_ VN_GUARDED_BY(mu_);
  std::unique_ptr<internal::Conn> conn_ VN_GUARDED_BY(mu_);
  bool closed_ VN_GUARDED_BY(mu_) = false;
};

// A transaction: an Executor bound to its Database's connection. Rolls back
// on destruction unless Commit or Rollback ran. Movable, not copyable.
class Tx final : public Executor {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Commits and releases the connection. On failure the transaction is
  // rolled back, the connection released, and the engine's error thrown.
  // Throws ErrTxDone after Commit or Rollback.
  void Commit();

  // Rolls back and releases the connection. Throws ErrTxDone after Commit
  // or Rollback, or the engine's error (the connection is released anyway).
  void Rollback();

 protected:
  ExecResult DoExec(std::string_view sql, std::span<const Value> args) override;
  Rows DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override;

 private:
  friend class Database;
  Tx(Database* db, std::unique_lock<std::mutex> lock, internal::Conn* conn);

  internal::Conn& LiveConn();
  // Ends the transaction with `commit` or rollback, then releases the lock.
  void Finish(bool commit);

  Database* db_;
  std::unique_lock<std::mutex> lock_;  // the Database's mu_, held while open
  internal::Conn* conn_;               // owned by the Database; null when done
};

}  // namespace vn::dialect
