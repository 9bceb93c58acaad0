/*
 * Builds DriverError values from engine failures. The SQLite factory appends the symbolic name of
 * the result code to the engine's message; it uses the extended name when the extended code is one
 * of the listed ones and the primary name otherwise. The PostgreSQL factory stores the message as
 * given, leaves both codes at zero and records the SQLSTATE. Both go through the private
 * constructor, which stores the engine and codes beside the base::Error message.
 */
#include "dialect/driver_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace vn::dialect {
namespace {

// The symbolic name of a SQLite result code: the extended name for the codes
// callers meet in practice, else the primary name.
std::string_view SqliteCodeName(int code, int extended_code) {
  // The extended code is tried first, so a unique-key conflict is named SQLITE_CONSTRAINT_UNIQUE
  // rather than the plain SQLITE_CONSTRAINT. Extended codes that are not listed here fall through
  // to the primary switch.
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE: return "SQLITE_CONSTRAINT_UNIQUE";
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "SQLITE_CONSTRAINT_PRIMARYKEY";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "SQLITE_CONSTRAINT_FOREIGNKEY";
    case SQLITE_CONSTRAINT_NOTNULL: return "SQLITE_CONSTRAINT_NOTNULL";
    case SQLITE_CONSTRAINT_CHECK: return "SQLITE_CONSTRAINT_CHECK";
    case SQLITE_BUSY_SNAPSHOT: return "SQLITE_BUSY_SNAPSHOT";
    case SQLITE_BUSY_RECOVERY: return "SQLITE_BUSY_RECOVERY";
    default: break;
  }
  switch (code) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_NOTICE: return "SQLITE_NOTICE";
    case SQLITE_WARNING: return "SQLITE_WARNING";
    // Any code not in this list, including an out-of-range value, gets "SQLITE_UNKNOWN" instead of
    // failing.
    default: return "SQLITE_UNKNOWN";
  }
}

}  // namespace

DriverError::DriverError(std::string message, Engine engine, int code, int extended_code, std::string sqlstate)
    : base::Error(std::move(message)),
      engine_(engine),
      code_(code),
      extended_code_(extended_code),
      sqlstate_(std::move(sqlstate)) {}

DriverError DriverError::Sqlite(std::string_view message, int code, int extended_code) {
  // Example: message "database is locked" with code SQLITE_BUSY and an unlisted extended code
  // gives "database is locked (SQLITE_BUSY)". The SQLSTATE is left empty on this engine.
  return DriverError(fmt::format("{} ({})", message, SqliteCodeName(code, extended_code)), Engine::kSqlite, code,
                     extended_code, "");
}

DriverError DriverError::Postgres(std::string_view message, std::string sqlstate) {
  // Both SQLite codes are zero here. Callers tell the engines apart by engine() or SqlState(), and
  // the message gets no suffix.
  return DriverError(std::string(message), Engine::kPostgres, 0, 0, std::move(sqlstate));
}

}  // namespace vn::dialect
