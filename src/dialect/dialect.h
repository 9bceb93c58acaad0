// Dialect: the storage engine of the daemon, SQLite (a data directory with
// control.db and tenants/<id>/vigilnest.db) or PostgreSQL (one database, a
// schema per tenant). The control database, the migration runner and the
// tenant stores reach their engine only through it, so the same code runs on
// both. TenantScope is one tenant's open database with its named notifiers.
//
//   dialect::Backend b = dialect::FromURL("sqlite:///var/lib/vigilnest");
//   auto control = b.dialect->Open(b.dialect->DSN(b.sqlite_dir, "control"));
//   auto scope = b.dialect->OpenTenant(tenants_root, tenant_id);
//   scope->DB().Exec("...");
//   scope->Notifier("alerts").Notify();
//   scope->Close();
//
// Thread-safety: a Dialect is immutable and shared freely across threads
// (always held by std::shared_ptr). A TenantScope is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dialect/database.h"
#include "dialect/notifier.h"

namespace vn::base {
class Context;
}  // namespace vn::base

namespace vn::dialect {

// "dialect: tenant storage resolved outside the tenants root": a tenant ID
// that would not name one entry directly under the tenants root (empty, ".",
// "..", or holding a path separator), wrapped with the ID in double quotes.
extern const base::Error ErrTenantOutsideRoot;
// "postgres backups are not owned by the daemon; use pg_dump,
// pg_basebackup, or provider snapshots": Snapshot on PostgreSQL.
extern const base::Error ErrBackupNotOwnedByDaemon;
// "invalid PostgreSQL connection configuration": a postgres URL the client
// library cannot read as connection settings.
extern const base::Error ErrInvalidPostgresConfig;

class TenantScope;

class Dialect : public std::enable_shared_from_this<Dialect> {
 public:
  virtual ~Dialect() = default;

  // The connection string for database `name` in `data_dir`. SQLite: the
  // "file:" string of <data_dir>/<name>.db with its pragmas. PostgreSQL: the
  // dialect's URL with its search_path set (to `data_dir` for a tenant
  // schema, else to `name`).
  virtual std::string DSN(std::string_view data_dir, std::string_view name) const = 0;

  // Erases one tenant's storage under `root` and confirms it is gone. A
  // tenant that never had storage is erased already. Throws
  // ErrTenantOutsideRoot, or the erase or confirmation failure.
  virtual void DropTenant(std::string_view root, std::string_view tenant_id) const = 0;

  // True when `table` has `column` in the database `db` runs on; false for a
  // missing table. Throws engine errors.
  virtual bool HasColumn(Executor& db, std::string_view table, std::string_view column) const = 0;

  // True when `err` (or an error it wraps) is a unique or primary-key
  // conflict; false for nullptr.
  virtual bool IsUniqueViolation(const base::Error* err) const = 0;

  // Locks the row of `table` whose `key_column` equals `key` until `tx`
  // ends, so writers that lock it first are ordered. `table` and
  // `key_column` are code constants, never outside input. Throws ErrNoRows
  // when the row does not exist.
  virtual void LockRow(Tx& tx, std::string_view table, std::string_view key_column, const Value& key) const = 0;

  // "sqlite" or "postgres".
  virtual std::string_view Name() const = 0;

  // Opens a database handle for a connection string made by DSN. Throws
  // the engine's error; on SQLite a busy database is retried for 5 seconds
  // first. On PostgreSQL the server is reached and the schema of the search
  // path created (or found) within 10 seconds, and every failure reads
  // "dialect: postgres open database URL <redacted url>: <cause>".
  virtual std::unique_ptr<Database> Open(std::string_view dsn) const = 0;

  // Opens (creating when missing) one tenant's storage under `root`. The
  // scope keeps this dialect alive. On PostgreSQL the scope also keeps a
  // connection listening for the tenant's notifications from the first
  // Wait of one of its notifiers on. Throws ErrTenantOutsideRoot, or the
  // engine's or file system's error.
  virtual std::unique_ptr<TenantScope> OpenTenant(std::string_view root, std::string_view tenant_id) const = 0;

  // `query` with its `?` placeholders in the engine's form. Connections
  // already do this for every statement; callers never need it.
  virtual std::string Rebind(std::string_view query) const = 0;

  // Writes a consistent copy of `db` to `dest` (mode 0600), replacing any
  // file there only once the copy is complete. Throws the engine's or file
  // system's error, unwrapped; on PostgreSQL always
  // ErrBackupNotOwnedByDaemon.
  virtual void Snapshot(Database& db, std::string_view dest) const = 0;

  // As Snapshot, for the database file at `path` (a file this dialect
  // made), read through a connection of its own: work on the database
  // through other connections goes on meanwhile, and nothing is opened
  // anywhere else. Stops with the context's error (base::ErrCanceled,
  // base::ErrDeadlineExceeded) soon after `ctx` is done, leaving nothing at
  // `dest`. A missing file is an error. On PostgreSQL always
  // ErrBackupNotOwnedByDaemon.
  virtual void SnapshotFile(std::string_view path, std::string_view dest, const base::Context& ctx) const = 0;

  // RETURNING clauses work (yes on both engines).
  virtual bool SupportsReturning() const = 0;

  // Where one tenant's data lives: a directory under `root` (SQLite) or a
  // schema name (PostgreSQL, `root` ignored). Does not check the ID.
  virtual std::string TenantDir(std::string_view root, std::string_view tenant_id) const = 0;

  // Schema changes take part in transactions (yes on both engines).
  virtual bool TransactionalDDL() const = 0;
};

// One tenant's open database.
class TenantScope {
 public:
  virtual ~TenantScope() = default;

  // Stops listening (PostgreSQL, waiting for the listener to end), closes
  // the database handle, then wakes every notifier of the scope so no
  // waiter stays parked on a closed tenant. Runs once; a later call repeats
  // the first outcome. Throws the close failure.
  virtual void Close() = 0;

  // The tenant's database handle, owned by the scope; valid until the scope
  // is destroyed (statements throw ErrDatabaseClosed after Close).
  virtual Database& DB() = 0;

  virtual const dialect::Dialect& Dialect() const = 0;

  // The scope's notifier for `stream` ("alerts", "logs", any name), made
  // on first use. The same name gives the same notifier for the scope's
  // whole life; the reference is valid as long as the scope.
  virtual dialect::Notifier& Notifier(std::string_view stream) = 0;

  virtual const std::string& TenantID() const = 0;
};

// The engine chosen by a database URL.
struct Backend {
  std::shared_ptr<const Dialect> dialect;
  // SQLite: the directory that holds control.db and the tenants root.
  // PostgreSQL: empty.
  std::string sqlite_dir;
};

// Chooses the engine for a database URL: "sqlite:///absolute/dir", or
// "postgres://..." / "postgresql://..." (scheme case-insensitive). Every
// refusal reads "database URL <redacted url>: <reason>".
Backend FromURL(std::string_view url);

// Lexical path cleaning, as FromURL applies it to a SQLite directory and as
// the tenant paths are built: repeated separators collapse, "." elements
// go, ".." removes the element before it (and is dropped at the root), no
// trailing separator, and an empty result is ".". Touches no file system.
// A directory compared with FromURL's sqlite_dir must be cleaned with it.
std::string CleanPath(std::string_view path);

// `url` safe for logs: user information replaced by "REDACTED" (no
// password), a `password` query parameter set to "REDACTED", no fragment.
// "[invalid database URL]" for text that is not an absolute URL.
std::string RedactURL(std::string_view url);

// The SQLite engine.
std::shared_ptr<const Dialect> NewSqliteDialect();

}  // namespace vn::dialect
