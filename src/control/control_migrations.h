// The control database's schema history: every migration of the control
// database (accounts, tenants, memberships, credentials, the audit log and
// the global registries), versions 1 to KnownSchemaVersion() without gaps.
//
//   migrate::Run(db, dialect, vn::control::controlMigrations());
//   fmt::print("{}\n", vn::control::KnownSchemaVersion());  // 41
//
// On SQLite every version does its own step. On PostgreSQL versions 1 to 17
// are recorded without doing anything, version 18 creates the whole schema as
// SQLite has it after version 18, and from 19 on both engines take the same
// steps. After the last version both engines hold the same tables with the
// same columns; the two invites indexes on `created_by` come on SQLite only
// from the additive repairs that run after the migrations.
//
// Thread-safety: the list is built once, on first use, and never changed; both
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "migrate/migration.h"

namespace vn::control {

// Every control migration, sorted by ascending version. The texts are
// released: each one's fingerprint ends up in the ledger of every control
// database it touched, so a text is never edited; a change is a new version.
// The returned list lives as long as the process.
const std::vector<migrate::Migration>& controlMigrations();

// The highest version of controlMigrations(): the schema version that this
// build brings a control database to.
std::int64_t KnownSchemaVersion();

}  // namespace vn::control
