// Tenant migrations of alert rules, on-call and maintenance: the ordering of
// on-call overrides, rule mutes and maintenance windows. Released texts:
// never edit one, add a version instead.

#include "store/tenant_migrations.h"
#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// Overrides created in the same second are ordered by a change number drawn
// from the tenant sequence. Existing overrides take the numbers just above
// the sequence's current value, in insertion (rowid) order, and the sequence
// moves past them so that later overrides draw larger numbers. PostgreSQL
// builds its whole schema here instead, the column included.
constexpr char kSqliteV14[] =
    R"sql(ALTER TABLE oncall_overrides ADD COLUMN created_seq INTEGER NOT NULL DEFAULT 0;
UPDATE oncall_overrides
  SET created_seq = (SELECT value FROM seq WHERE id = 1)
    + (SELECT COUNT(*) FROM oncall_overrides AS earlier WHERE earlier.rowid <= oncall_overrides.rowid);
UPDATE seq SET value = value + (SELECT COUNT(*) FROM oncall_overrides) WHERE id = 1;)sql";

// Muted rules and the alerts held while their rule is muted.
constexpr char kSqliteV28[] = R"sql(CREATE TABLE IF NOT EXISTS rule_mutes (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  until INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, rule)
);
CREATE TABLE IF NOT EXISTS muted_alerts (
  alert_id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV28[] = R"sql(CREATE TABLE IF NOT EXISTS rule_mutes (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  until BIGINT NOT NULL,
  created_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (project, rule)
);
CREATE TABLE IF NOT EXISTS muted_alerts (
  alert_id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at BIGINT NOT NULL
);)sql";

// Maintenance windows (live and archived copies), what a window covers, its
// materialised occurrences, and the count of check runs that fell in one.
constexpr char kSqliteV37[] = R"sql(CREATE TABLE IF NOT EXISTS maintenance_windows (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  timezone TEXT NOT NULL,
  starts_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL,
  rrule TEXT NOT NULL,
  exdates TEXT NOT NULL,
  all_project INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  filled_until INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS maintenance_windows_by_project ON maintenance_windows (project);
CREATE TABLE IF NOT EXISTS maintenance_scope (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  PRIMARY KEY (window_id, kind, target)
);
CREATE INDEX IF NOT EXISTS maintenance_scope_by_target ON maintenance_scope (project, kind, target);
CREATE TABLE IF NOT EXISTS maintenance_occurrences (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  occ_start INTEGER NOT NULL,
  occ_end INTEGER NOT NULL,
  PRIMARY KEY (window_id, occ_start)
);
CREATE INDEX IF NOT EXISTS maintenance_occurrences_by_project
  ON maintenance_occurrences (project, occ_start);
ALTER TABLE check_buckets ADD COLUMN maintenance INTEGER NOT NULL DEFAULT 0;)sql";

constexpr char kPostgresV37[] = R"sql(CREATE TABLE IF NOT EXISTS maintenance_windows (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  timezone TEXT NOT NULL,
  starts_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  duration_minutes BIGINT NOT NULL,
  rrule TEXT NOT NULL,
  exdates TEXT NOT NULL,
  all_project BIGINT NOT NULL,
  created_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  filled_until BIGINT NOT NULL,
  deleted_at BIGINT
);
CREATE INDEX IF NOT EXISTS maintenance_windows_by_project ON maintenance_windows (project);
CREATE TABLE IF NOT EXISTS maintenance_scope (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  PRIMARY KEY (window_id, kind, target)
);
CREATE INDEX IF NOT EXISTS maintenance_scope_by_target ON maintenance_scope (project, kind, target);
CREATE TABLE IF NOT EXISTS maintenance_occurrences (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  occ_start BIGINT NOT NULL,
  occ_end BIGINT NOT NULL,
  PRIMARY KEY (window_id, occ_start)
);
CREATE INDEX IF NOT EXISTS maintenance_occurrences_by_project
  ON maintenance_occurrences (project, occ_start);
ALTER TABLE check_buckets ADD COLUMN maintenance BIGINT NOT NULL DEFAULT 0;)sql";

}  // namespace

std::vector<migrate::Migration> RuleMigrations() {
  return {
      {14, kSqliteV14, kPostgresBaseline},  // oncallOrderMigration
      {28, kSqliteV28, kPostgresV28},       // muteMigration
      {37, kSqliteV37, kPostgresV37},       // maintenanceMigration
  };
}

}  // namespace vn::store::internal
