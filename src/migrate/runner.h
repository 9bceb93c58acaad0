// The migration runner: brings one database to the schema of a migration
// list, recording each applied version with the fingerprint of its text in
// the ledger table `schema_migrations`.
//
//   migrate::Run(*db, *dialect, control::controlMigrations());
//
// Safe when two processes migrate the same database at once: the loser of a
// race finds the winner's ledger row and takes it as its own success.
// Thread-safety: Run may be called from any thread; it holds no state.
#pragma once

#include <string>
#include <vector>

#include "migrate/migration.h"

namespace vn::dialect {
class Database;
class Dialect;
}  // namespace vn::dialect

namespace vn::migrate {

// Applies, in version order, every migration of `list` the ledger does not
// hold, each with its ledger row. All of them go in one transaction (one
// durable commit); when that fails, nothing of it stays and they are applied
// again one by one, each in its own transaction, so the outcome and the
// errors are those of applying them singly. Throws base::Error:
// "migrate: migration version must be positive, got N", "migrate: duplicate
// migration version N", "migrate: unsupported engine \"x\"", "migrate:
// version N has no SQL for E" (all before touching the database); "migrate:
// meta table: ...", the fingerprint mismatch, or "migrate: version N: ..."
// for a failed migration. Migrations before a failing one stay applied.
void Run(dialect::Database& db, const dialect::Dialect& engine, const std::vector<Migration>& list);

// The lowercase hex SHA-256 of a migration text: what the ledger records.
std::string Fingerprint(const std::string& text);

}  // namespace vn::migrate
