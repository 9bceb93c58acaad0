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
// Long read-only work (searches, histories, exports) takes a ReadTx instead:
// on engines that offer them, it runs on one of a few read-only connections
// of its own over the same data, in one snapshot, and never holds up the
// writes and short reads queued for the handle's connection (nor they it).
//
//   {
//     dialect::ReadTx read = db->BeginRead();   // a snapshot from the first read
//     dialect::Rows rows = read.Query("SELECT ... FROM log_lines WHERE ...");
//   }
//
// Waiting for a connection: a caller that finds the connection (or every
// reader) busy waits for it, unless the context of its statements
// (StatementContext) or of its waits (ConnectionWaitContext) ends first;
// then it throws a ConnectionWaitError (Is ErrConnectionWait, and the
// context's own error) without having run anything.
//
// Thread-safety: a Database is safe to use from any thread. A Tx or a ReadTx
// belongs to the thread that began it and must end there (it holds a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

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
// "dialect: gave up waiting for a busy connection": the caller's context
// ended while it waited for the handle's connection or a reader; nothing ran.
extern const base::Error ErrConnectionWait;

// "dialect: database unavailable": no connection to the database server
// could be made (it is down or restarting, or refuses more clients), or the
// one in use was lost with the server. Nothing is wrong with the statement:
// it may succeed once the server is back.
extern const base::Error ErrUnavailable;

// What a statement throws for ErrUnavailable: "dialect: database
// unavailable: " and the engine's failure. Is ErrUnavailable and whatever
// `why` is.
class UnavailableError final : public base::Error {
 public:
  explicit UnavailableError(const base::Error& why);
  VN_ERROR_CLONE(UnavailableError)
};

// What a wait for a connection that gave up throws: "dialect: gave up
// waiting for a busy connection: context deadline exceeded". Is
// ErrConnectionWait and the ending context's error (base::ErrDeadlineExceeded
// or base::ErrCanceled).
class ConnectionWaitError final : public base::Error {
 public:
  explicit ConnectionWaitError(const base::Error& why);
  VN_ERROR_CLONE(ConnectionWaitError)
};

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
class ReadTx;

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

  // Starts a read-only transaction for long reads: on one of the handle's
  // reader connections when the engine has them (made on first use, at
  // most ReaderLimit of them), reading one snapshot of the committed data;
  // waits for a reader when all are taken. On an engine without readers it
  // is a Tx on the handle's connection. Writes through it fail. Throws
  // ErrDatabaseClosed, ConnectionWaitError or a DriverError. The Database
  // must outlive the ReadTx.
  [[nodiscard]] ReadTx BeginRead();

  // How many reader connections the handle may open (0: none; BeginRead
  // then takes the handle's connection).
  int ReaderLimit() const { return max_readers_; }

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
  // Test hook: how many BeginRead callers are waiting for a free reader.
  int ReaderWaitingForTest() const { return reader_waiting_.load(std::memory_order_acquire); }

 protected:
  ExecResult DoExec(std::string_view sql, std::span<const Value> args) override;
  Rows DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override;

 private:
  friend class Tx;
  friend class ReadTx;

  // The live connection, made or remade as needed. Throws ErrDatabaseClosed
  // after Close, or the connector's error.
  // REQUIRES: mu_ held.
  internal::Conn& ConnLocked() VN_REQUIRES(mu_);

  // Takes mu_, counting the caller in waiting_ while it has to wait; gives
  // up as the class comment says.
  std::unique_lock<std::timed_mutex> Acquire();

  // A reader connection for a ReadTx, made when none is idle and the limit
  // allows, else waited for; and its return.
  std::unique_ptr<internal::Conn> TakeReader();
  void ReturnReader(std::unique_ptr<internal::Conn> conn) noexcept;
  // Closes every idle reader and marks the pool closed; readers in use
  // close when they come back. Throws the first close error.
  void CloseReaders();

  // Debug builds assert that a thread holding a Tx never waits for its own
  // connection (the deadlock described above).
  void AssertNotInOwnTx() const;

  // The thread that holds an open Tx, or a default id; read without mu_.
  std::atomic<std::thread::id> tx_thread_{};
  // Callers blocked in Acquire; read without mu_.
  std::atomic<int> waiting_{0};
  // Callers spinning in Acquire before they block.
  std::atomic<int> spinners_{0};

  // How many readers the connector offers; fixed at construction.
  const int max_readers_;
  // Callers waiting in TakeReader; read without readers_mu_.
  std::atomic<int> reader_waiting_{0};

  // Held for one statement, or by a Tx for its whole life. Timed, so a wait
  // for it can end with the caller's context.
  std::timed_mutex mu_;
  // Shared with the reader pool, which makes readers without mu_.
  std::shared_ptr<internal::Connector> connector_ VN_GUARDED_BY(mu_);
  std::unique_ptr<internal::Conn> conn_ VN_GUARDED_BY(mu_);
  bool closed_ VN_GUARDED_BY(mu_) = false;

  // The reader pool. Never held across a statement or a connect.
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;  // a reader came back, or the pool closed
  std::shared_ptr<internal::Connector> reader_connector_ VN_GUARDED_BY(readers_mu_);
  std::vector<std::unique_ptr<internal::Conn>> idle_readers_ VN_GUARDED_BY(readers_mu_);
  // Readers alive or being made, idle ones included.
  int readers_ VN_GUARDED_BY(readers_mu_) = 0;
  bool readers_closed_ VN_GUARDED_BY(readers_mu_) = false;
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
  friend class ReadTx;
  Tx(Database* db, std::unique_lock<std::timed_mutex> lock, internal::Conn* conn);

  internal::Conn& LiveConn();
  // Ends the transaction with `commit` or rollback, then releases the lock.
  void Finish(bool commit);

  Database* db_;
  std::unique_lock<std::timed_mutex> lock_;  // the Database's mu_, held while open
  internal::Conn* conn_;               // owned by the Database; null when done
};

// A read-only transaction from Database::BeginRead: an Executor over one
// reader connection (or, on an engine without readers, over a Tx). Ends when
// destroyed or on Commit; either way the reader goes back to its pool.
// Movable, not copyable.
class ReadTx final : public Executor {
 public:
  ReadTx(ReadTx&& other) noexcept;
  ReadTx& operator=(ReadTx&&) = delete;
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;
  ~ReadTx() override;

  // Ends the transaction and gives the reader back. Throws ErrTxDone after
  // Commit, or the engine's error (the reader is given back anyway).
  void Commit();

  // Whether this transaction runs on a reader connection (false: on the
  // handle's own connection).
  bool OnReader() const { return reader_ != nullptr; }

 protected:
  ExecResult DoExec(std::string_view sql, std::span<const Value> args) override;
  Rows DoQuery(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override;

 private:
  friend class Database;
  ReadTx(Database* db, std::unique_ptr<internal::Conn> reader);
  explicit ReadTx(Tx tx);

  Database* db_ = nullptr;
  std::unique_ptr<internal::Conn> reader_;  // null on the handle's connection, or once done
  std::optional<Tx> tx_;                    // set on the handle's connection until done
};

}  // namespace vn::dialect
