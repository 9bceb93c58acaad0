// The tenant migrations, one list per owning feature, assembled into
// allStoreMigrations() (tenant_migrations.h). A feature's list names only its
// own versions; the assembly sorts and checks the whole.
//
// Thread-safety: each function builds a fresh list; callable from any thread.
#pragma once

#include <vector>

#include "migrate/migration.h"

namespace vn::store::internal {

// The PostgreSQL text of versions 5 to 13: PostgreSQL builds the whole schema
// at 14, so there is nothing to do earlier.
inline constexpr char kNoOp[] = "-- explicit per-engine no-op";

// Versions 5, 6 and 7: the core tables, on-call, the relay configuration.
std::vector<migrate::Migration> BaseMigrations();

// Ingest, sources and logs: versions 9, 10, 11, 12, 13, 15, 19, 20, 21, 22,
// 23, 25, 27, 43, 49, 53, 54 and 55.
std::vector<migrate::Migration> IngestMigrations();

// Alert rules, on-call and maintenance: versions 14 (whose PostgreSQL text is
// the baseline), 28 and 37.
std::vector<migrate::Migration> RuleMigrations();

// Outbound rows and their stamps, runbook actions, issue trackers, the
// claims on queued rows and the order of deliveries: versions 16, 18, 24,
// 36, 42, 50, 56 and 57.
std::vector<migrate::Migration> OutboundMigrations();

// Incidents: versions 32, 33, 34, 35, 38, 40 and 52.
std::vector<migrate::Migration> IncidentMigrations();

// Status pages and the SLA history: versions 29, 30, 31, 39 and 41.
std::vector<migrate::Migration> StatusPageMigrations();

// Checks, their history and browser runs: versions 8, 26, 44, 45, 46, 47,
// 48 and 51.
std::vector<migrate::Migration> CheckMigrations();

}  // namespace vn::store::internal
