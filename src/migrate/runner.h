// The migration runner: brings one database to the schema of a migration
// list, recording each applied version with the fingerprint of its text in
// the ledger table `schema_migrations`.
//
//   migrate::Run(*db, *dialect, control::controlMigrations());
//
// Safe when two processes migrate the same database at once: on PostgreSQL
// they take turns behind a transaction-scoped advisory lock on the schema
// (the second finds the work done, and neither runs into the other's
// tables or ledger rows); on SQLite, or should the locked attempt fail, the
// loser of a race finds the winner's ledger row and takes it as its own
// success.
// Thread-safety: Run may be called from any thread; it holds no state.
#pragma once

#include <string>
#include <vector>

#include "migrate/migration.h"

namespace vn::dialect {
class Database;
class Dialect;
class Tx;
}  // namespace vn::dialect

namespace vn::migrate {

// Applies, in version order, every migration of `list` the ledger does not
// hold, each with its ledger row. A ledger that holds them all is only read.
// Otherwise the ledger is made or completed and all pending migrations go in
// one transaction under the migration lock (one durable commit); when that
// fails, nothing of it stays and they are applied again one by one, each in
// its own transaction, so the outcome and the errors are those of applying
// them singly. Throws base::Error:
// "migrate: migration version must be positive, got N", "migrate: duplicate
// migration version N", "migrate: unsupported engine \"x\"", "migrate:
// version N has no SQL for E" (all before touching the database); "migrate:
// meta table: ...", the fingerprint mismatch, or "migrate: version N: ..."
// for a failed migration. Migrations before a failing one stay applied.
void Run(dialect::Database& db, const dialect::Dialect& engine, const std::vector<Migration>& list);

// The lowercase hex SHA-256 of a migration text: what the ledger records.
std::string Fingerprint(const std::string& text);

// Takes, until `tx` ends, the lock under which runners apply migrations to
// the database (on PostgreSQL, the schema) `tx` works on: on PostgreSQL a
// transaction-scoped advisory lock keyed on the schema's name; on SQLite
// nothing, its writers take turns already. Throws the engine's error.
void LockMigrations(dialect::Tx& tx, const dialect::Dialect& engine);

}  // namespace vn::migrate
