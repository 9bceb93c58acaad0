// The PostgreSQL engine's pieces, shared by its files and tests: connection
// settings read from a connection string, one raw server session over libpq
// (used by the pool's connections and by a tenant's listening connection),
// the bounds that end a blocking wait, and the pool's connector.
//
//   std::optional<PgSettings> s = ParsePgSettings(dsn);
//   WaitBounds within{Clock::now() + std::chrono::seconds(10), canceller.fd()};
//   std::unique_ptr<PgSession> conn = PgSession::Connect(*s, within);
//   conn->Run("LISTEN \"vn_...\"", {}, within, 0, false);
//
// Only src/dialect includes this; libpq stays out of it (its connection type
// is only forward-declared).
//
// Thread-safety: PgSettings is a plain value. A PgSession is used by one
// thread at a time. Canceller may be used from any thread. StatementBounds
// affects only the thread that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dialect/rows.h"
#include "dialect/value.h"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace vn::dialect {
class Database;
class Dialect;
class TenantScope;
}  // namespace vn::dialect

namespace vn::dialect::internal {

class Conn;
class Connector;

using Clock = std::chrono::steady_clock;

// "dialect: invalid PostgreSQL connection configuration": Open was given a
// connection string the client library cannot read as settings.
extern const base::Error ErrInvalidPostgresOpenConfig;
// "dialect: tenant schema still present after erase": DropTenant found the
// schema after dropping it.
extern const base::Error ErrTenantSchemaStillPresent;
// "dialect: notification stream name too long": a stream name of 8000 bytes
// or more, past the server's notification payload limit.
extern const base::Error ErrStreamNameTooLong;
// "dialect: postgres connection abandoned by an interrupted statement": a
// statement on a connection whose earlier statement was given up at its
// deadline or cancellation (the server may still be answering it).
extern const base::Error ErrConnectionAbandoned;
// "dialect: COPY statements are not supported": a statement that started a
// COPY data exchange; its session is given up.
extern const base::Error ErrCopyNotSupported;
// "dialect: commit unexpectedly resulted in rollback": COMMIT of a
// transaction that an earlier failed statement had already aborted.
extern const base::Error ErrCommitRolledBack;

// Connection settings read from a connection string.
struct PgSettings {
  // Keyword/value pairs for the client library, in its own order; the
  // search path, when set, is part of "options" as a run-time parameter.
  std::vector<std::pair<std::string, std::string>> params;
  // The search_path of the connection string (its first value), "" when
  // absent or empty.
  std::string search_path;
};

// Reads a postgres:// connection string. The query parameter search_path is
// taken out (the client library refuses it) and sent to the server as the
// run-time parameter of that name; everything else is read by the client
// library. nullopt when the text is not a URL or the library refuses it.
// Never throws except std::bad_alloc.
std::optional<PgSettings> ParsePgSettings(std::string_view dsn);

// `name` as a quoted identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// What ends a blocking wait on the server early.
struct WaitBounds {
  // Give up at this time (base::ErrDeadlineExceeded); none: wait on.
  std::optional<Clock::time_point> deadline;
  // Give up once this descriptor is readable (base::ErrCanceled); -1: none.
  int cancel_fd = -1;
};

// A cancellation that blocking waits can watch: an event descriptor that
// becomes readable, for good, at Cancel.
class Canceller {
 public:
  // Throws base::OSError when the descriptor cannot be made.
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Idempotent; wakes every wait that watches fd().
  void Cancel();
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

// Sleeps for `d` unless `cancel_fd` becomes readable first; true when the
// whole time passed.
bool SleepUnlessCancelled(int cancel_fd, Clock::duration d);

// Bounds for what this thread does on pool connections (connecting,
// statements) while the object lives; a Database takes no bounds of its own,
// so Open and Notify set them around their calls. Nests: the previous bounds
// come back at destruction.
class StatementBounds {
 public:
  explicit StatementBounds(WaitBounds bounds);
  ~StatementBounds();
  StatementBounds(const StatementBounds&) = delete;
  StatementBounds& operator=(const StatementBounds&) = delete;

  // The bounds in force on this thread (none by default).
  static WaitBounds Current();

 private:
  WaitBounds previous_;
};

// What one statement (or script) gave back.
struct PgOutcome {
  // The rows of the last statement that returned rows (when asked for).
  Rows rows;
  // Rows changed by the last statement when it was an INSERT, UPDATE,
  // DELETE or MERGE; 0 otherwise.
  std::int64_t rows_affected = 0;
  // The last statement's command tag ("COMMIT", "ROLLBACK", "INSERT 0 1").
  std::string command_tag;
};

// Statement arguments in libpq's parallel-array form. Numbers and texts
// travel as text with their type left to the server, which reads them as
// whatever the statement needs in that place; blobs travel as binary bytea.
// Texts and blobs point into `args`, which must outlive the object.
class PgParams {
 public:
  explicit PgParams(std::span<const Value> args);
  PgParams(const PgParams&) = delete;
  PgParams& operator=(const PgParams&) = delete;

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  const unsigned int* types() const { return types_.data(); }  // libpq's Oid

 private:
  static std::string DoubleText(double d);
  // Keeps `s` for the object's life; its text.
  const char* Keep(std::string s);

  std::vector<std::string> scratch_;  // reserved up front: pointers stay valid
  std::vector<const char*> values_;   // nullptr: NULL
  std::vector<int> lengths_;          // for binary values only
  std::vector<int> formats_;          // 0 text, 1 binary
  std::vector<unsigned int> types_;   // 0: the server decides
};

// The rows of a successful result (at most `max_rows`, 0: all): integers of
// every width as int64, floating and numeric as double (text past double's
// range), bytea as a blob, booleans as 1 or 0, NULL as NULL, anything else
// as its text.
Rows ReadPgRows(const pg_result* res, std::size_t max_rows);

// One server connection.
class PgSession {
 public:
  // Connects and waits until the session is ready. Server and library
  // failures throw DriverError (never showing a password); `bounds` throw
  // base::ErrDeadlineExceeded or base::ErrCanceled. A connect_timeout
  // setting also bounds the attempt.
  static std::unique_ptr<PgSession> Connect(const PgSettings& settings, const WaitBounds& bounds);

  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs `sql` as written ($n placeholders). Without arguments the text may
  // hold several statements; with arguments it is one statement and the
  // arguments travel as parameters (text form, blobs as binary bytea). Reads
  // at most `max_rows` rows into the outcome (0: all) when `want_rows`.
  // Throws DriverError for a failure, base::ErrDeadlineExceeded or
  // base::ErrCanceled when `bounds` end the wait (the session is then
  // abandoned), ErrCopyNotSupported for a COPY (also abandoned),
  // ErrConnectionAbandoned on an abandoned session. While the thread has a
  // StatementContext, its end stops the statement: the server is asked to
  // cancel it, the session is abandoned, and the context's error thrown.
  PgOutcome Run(std::string_view sql, std::span<const Value> args, const WaitBounds& bounds, std::size_t max_rows,
                bool want_rows);

  // Prepares `sql` ($n placeholders, parameter types left to the server) as
  // the named statement `name`, which lives as long as the session (a
  // transaction rolled back does not take it). Throws as Run.
  void Prepare(const std::string& name, const std::string& sql, int params, const WaitBounds& bounds);

  // Runs the prepared statement `name` with `args`, as Run runs a text.
  PgOutcome RunPrepared(const std::string& name, std::span<const Value> args, const WaitBounds& bounds,
                        std::size_t max_rows, bool want_rows);

  // Waits for notifications on a session that runs LISTEN: their payloads,
  // or nullopt once `cancel_fd` is readable. Throws DriverError when the
  // connection fails.
  std::optional<std::vector<std::string>> WaitNotifications(int cancel_fd);

  // True once the session cannot serve another statement: the server
  // connection is lost or ended, or a statement was abandoned.
  bool Broken() const;

  // For a session outside any transaction: whether the server ended it
  // while it sat idle (a restart, or its backend terminated), which it
  // tells by a last message and closing the connection. Reads what the
  // server sent, without waiting; true also when Broken.
  bool DiedWhileIdle();

  // Whether `e`, thrown by this session, says the connection to the server
  // is gone: it broke, or the server ended the session (shutdown, crash
  // recovery, an administrator's termination). A session this side
  // abandoned (a deadline, a cancellation) is not lost.
  bool LostWith(const base::Error& e) const;

  // True inside a transaction block (also an aborted one).
  bool InTransaction() const;

 private:
  explicit PgSession(pg_conn* conn) : conn_(conn) {}

  // Collects every result of the statement just sent.
  PgOutcome Collect(const WaitBounds& bounds, std::size_t max_rows, bool want_rows);
  // Marks the session abandoned and throws base::ErrCanceled (`cancelled`)
  // or base::ErrDeadlineExceeded.
  [[noreturn]] void Abandon(bool cancelled);
  // Waits until the socket is readable, as WaitSocket, and also ends when
  // the thread's StatementContext does: then asks the server to cancel the
  // running statement, abandons the session and throws the context's error.
  void AwaitReadable(int sock, const WaitBounds& bounds);

  // The library's notice receiver: notes a FATAL message that arrived
  // between statements (`arg` is the session).
  static void OnNotice(void* arg, const pg_result* res);

  pg_conn* conn_;
  bool abandoned_ = false;
  bool ended_by_server_ = false;  // the server said it ends the session
};

// A tenant scope over `db` (the pool, search path set to the tenant's
// schema) that listens on `channel` with a connection of its own made from
// `settings`, opened by the first Wait of any of its notifiers (which throws
// the failure to listen). After the listening connection breaks, the scope
// tries to listen again once a second until it succeeds or is closed.
std::unique_ptr<TenantScope> newPGScope(std::shared_ptr<const Dialect> dialect, std::unique_ptr<Database> db,
                                        PgSettings settings, std::string channel, std::string tenant_id);

// Test hook: the pause between attempts to listen again, for scopes opened
// from now on (one second unless a test changes it). Returns the previous
// pause.
Clock::duration SetRelistenPauseForTest(Clock::duration pause);

// Test hook: how many attempts to listen again have failed since `scope`, a
// scope made by newPGScope, opened. A rising count shows the listener is
// down and retrying; it stops rising once listening works again.
int FailedRelistensForTest(const TenantScope& scope);

// The process's record of database outages: the first failure to reach the
// server logs the outage's start ("WARNING database unavailable (...)"),
// the next connection made logs its end, so a restart costs two lines
// however many requests meet it. throwUnavailable records `why` (a failure
// to connect, or a connection lost with its server), marks the thread's
// ConnectionWaitContext (statement_context.h) and throws it as
// UnavailableError; noteConnected records a connection made. Both are
// thread-safe and cheap while nothing is down.
[[noreturn]] void throwUnavailable(const base::Error& why);
void noteConnected();

// A connector whose connections rewrite `?` placeholders on every statement
// and obey the caller thread's StatementBounds. A connection that cannot be
// made or is lost with its server throws UnavailableError; one the server
// ended while it sat idle is replaced before its next statement.
std::unique_ptr<Connector> NewPgConnector(PgSettings settings);

}  // namespace vn::dialect::internal
