// The tenant store's schema history: the numbered migrations that bring one
// tenant store (a SQLite file, or a PostgreSQL schema) to the current schema,
// and the tables that carry a `project` column.
//
//   migrate::Run(db, dialect, vn::store::allStoreMigrations());
//   for (std::string_view table : vn::store::projectTables())
//     tx.Exec(fmt::format("UPDATE {} SET project = ? WHERE project = ?", table), {to, from});
//
// Versions run from 5 to 57 without 17. On SQLite every version takes its
// own step. On PostgreSQL 5 to 13 are recorded without doing anything, 14 builds
// in one go the schema that SQLite has after 14 (kPostgresBaseline), and from
// 15 on both engines take the same steps, written with each engine's types:
// INTEGER, REAL, BLOB and INTEGER PRIMARY KEY AUTOINCREMENT on SQLite are
// BIGINT, DOUBLE PRECISION, BYTEA and BIGSERIAL PRIMARY KEY on PostgreSQL,
// except `pointer_review`, whose text is shared and stays INTEGER.
//
// The store runs additive column upgrades after the migrations on every open.
// After both, the two engines hold the same tables, columns, defaults, keys
// and indexes. On a new SQLite store the `webhook_endpoints` columns `type`,
// `name` and `config_json` and the index `alerts_firing_identity` come only
// from those upgrades (PostgreSQL has them from version 14), so on SQLite the
// three columns follow `pointer_review` while on PostgreSQL they precede
// `created_by`; nothing reads columns by position.
//
// Thread-safety: every list is built once, on first use, and never changed;
// all functions may be called from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "migrate/migration.h"

namespace vn::store {

// The base migrations, versions 5, 6 and 7 (the core tables, on-call and the
// relay configuration), sorted by version. The list lives as long as the
// process.
const std::vector<migrate::Migration>& storeMigrations();

// Every tenant migration, versions 5 to 57 without 17 (52 records), sorted by
// ascending version: storeMigrations() followed by the feature migrations.
// The texts are released: each one's fingerprint ends up in the ledger of
// every store it touched, so a text is never edited; a change is a new
// version. The list lives as long as the process.
const std::vector<migrate::Migration>& allStoreMigrations();

// The PostgreSQL text of version 14: the whole schema as SQLite has it after
// version 14, plus the index `alerts_firing_identity`, the `webhook_endpoints`
// columns `type`, `name` and `config_json`, and the `seq` row with value 0.
// A NUL-terminated literal with static storage.
extern const char* const kPostgresBaseline;

// The 36 tables that carry a `project` column, in the order in which project
// rename and project delete walk them. A table that gains a project column
// must be added here. The views point at literals with static storage.
const std::vector<std::string_view>& projectTables();

}  // namespace vn::store
