// DriverError: a failure reported by a database engine (SQLite or the
// PostgreSQL server), with the engine's own message and codes. Engine text
// enters the error family only through the two factories below.
//
//   catch (const base::Error& e) {
//     if (auto* d = e.As<dialect::DriverError>(); d && d->Code() == 5) { ... }
//   }
//
// Callers outside src/dialect ask the dialect (IsUniqueViolation) instead of
// reading codes, so the same store code runs on both engines.
//
// Thread-safety: immutable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::dialect {

class DriverError : public base::Error {
 public:
  enum class Engine { kSqlite, kPostgres };

  // SQLite: `message` is the engine's message, `code` the primary result
  // code (SQLITE_BUSY, ...), `extended_code` the extended one
  // (SQLITE_CONSTRAINT_UNIQUE, ...). The text is the message followed by the
  // code's name in parentheses: "database is locked (SQLITE_BUSY)".
  static DriverError Sqlite(std::string_view message, int code, int extended_code);

  // PostgreSQL: the server's or client library's message and the SQLSTATE
  // ("23505"), empty when the failure did not come from the server.
  static DriverError Postgres(std::string_view message, std::string sqlstate);

  Engine engine() const noexcept { return engine_; }
  // SQLite primary and extended result codes; 0 on PostgreSQL.
  int Code() const noexcept { return code_; }
  int ExtendedCode() const noexcept { return extended_code_; }
  // PostgreSQL SQLSTATE; empty on SQLite.
  const std::string& SqlState() const noexcept { return sqlstate_; }

  VN_ERROR_CLONE(DriverError)

 private:
  DriverError(std::string message, Engine engine, int code, int extended_code, std::string sqlstate);

  Engine engine_;
  int code_;
  int extended_code_;
  std::string sqlstate_;
};

}  // namespace vn::dialect
