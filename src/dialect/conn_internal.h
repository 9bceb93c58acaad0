// The engine side of Database: one connection (Conn) and the factory that
// makes it (Connector). SQLite implements them in sqlite_conn.cpp; the
// PostgreSQL connection implements the same pair, rewriting `?` placeholders
// inside Exec and Query, so Database, Tx and their callers stay unchanged.
//
// Thread-safety: a Conn is used by one thread at a time; the owning
// Database's mutex (or its reader pool) guarantees it. A Connector's Connect
// is called under the same mutex; ConnectReader as it says.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "dialect/database.h"
#include "dialect/rows.h"
#include "dialect/value.h"

namespace vn::dialect::internal {

class Conn {
 public:
  virtual ~Conn() = default;

  // As Executor::Exec and Executor::Query; engine failures throw
  // DriverError, a wrong argument count ErrArgumentCount. Query may stop
  // after `max_rows` rows (0: read all); a statement's writes, RETURNING
  // included, still happen in full.
  virtual ExecResult Exec(std::string_view sql, std::span<const Value> args) = 0;
  virtual Rows Query(std::string_view sql, std::span<const Value> args, std::size_t max_rows) = 0;

  virtual void Begin() = 0;
  // Begins a read-only transaction that reads one snapshot.
  virtual void BeginRead() { Begin(); }
  // On failure the transaction is rolled back before the error is thrown,
  // so the connection is never left inside a transaction.
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // True once the connection cannot serve another statement (a lost server
  // connection); the Database then replaces it. SQLite never breaks.
  virtual bool Broken() const = 0;

  // Gives back what the connection keeps only for speed: its prepared
  // statements and the cached pages no statement holds. Later statements
  // prepare and read again as needed. Never inside a transaction. Throws the
  // engine's error; the connection stays usable.
  virtual void ReleaseMemory() = 0;

  // What those caches hold now.
  virtual CacheUse Cached() const = 0;

  // Releases the connection. Called at most once, as the last call.
  virtual void Close() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // A new connection, ready for statements; throws the engine's error.
  virtual std::unique_ptr<Conn> Connect() = 0;

  // How many read-only connections a handle may keep beside its own
  // (0: none, and ConnectReader is never called).
  virtual int Readers() const { return 0; }
  // A new connection that refuses writes, for long reads beside the
  // writer. Unlike Connect, may be called from any thread, several at once,
  // and while Connect runs.
  virtual std::unique_ptr<Conn> ConnectReader() { return Connect(); }
};

}  // namespace vn::dialect::internal
