// The SQLite engine under Database: connection string parsing, the
// connector, and the engine's error tests. Only src/dialect includes this.
//
// Thread-safety: free functions are pure; the connector is driven by one
// Database under its mutex.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dialect/conn_internal.h"

namespace vn::dialect::internal {

// "dialect: invalid SQLite connection string", wrapped with the reason.
extern const base::Error ErrSqliteDSN;

// A SQLite connection string taken apart.
struct SqliteDSN {
  std::string path;                  // the database file, percent escapes undone
  std::vector<std::string> pragmas;  // each `_pragma` value in order, e.g. "busy_timeout(5000)"
};

// Parses "file:PATH?_pragma=P&_pragma=Q". Every %HH in the path and in the
// query values is decoded exactly once; query keys other than `_pragma` are
// ignored. Throws ErrSqliteDSN for a string without "file:", an empty path,
// or a pragma that is not `name(arg)` or `name=arg` with plain words.
SqliteDSN ParseSqliteDSN(std::string_view dsn);

// Database files are private to the daemon unless a caller says otherwise.
inline constexpr mode_t kDatabaseFileMode = 0600;

// The busy timeout every connection's DSN sets, in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

// A connector that opens the parsed file and applies every pragma, in order,
// to each new connection. Before each connection the file is created with
// `file_mode` when missing, and it and its -wal, -shm and -journal files lose
// any permission bit `file_mode` does not grant (base::OSError when that
// fails). Throws ErrSqliteDSN.
std::unique_ptr<Connector> NewSqliteConnector(std::string_view dsn, mode_t file_mode = kDatabaseFileMode);

// True when `err`, or an error it wraps, is SQLite's busy failure
// (SQLITE_BUSY and its extended codes).
// Runs "VACUUM INTO `dest`" on the database file `path` through a
// connection of its own (never creating `path`), with the busy timeout of
// every connection; interrupted soon after `ctx` is done (at once when it
// is done already), then throws the context's error. Throws the engine's
// error otherwise.
void VacuumFileInto(const std::string& path, const std::string& dest, const base::Context& ctx);

bool IsSqliteBusy(const base::Error& err);

// True when `err`, or an error it wraps, is SQLite's unique or primary-key
// constraint failure ("UNIQUE constraint failed: ...").
bool IsSqliteUniqueViolation(const base::Error& err);

}  // namespace vn::dialect::internal
