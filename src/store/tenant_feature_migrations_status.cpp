// Tenant migrations of status pages: pages, components and their bindings,
// phases, incidents and maintenance shown on pages, and the resolved-alert
// history behind response times. Released texts: never edit one, add a
// version instead.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// Pages, their components, and what each component is bound to. No foreign
// keys: the deletes remove dependent rows themselves.
constexpr char kSqliteV29[] = R"sql(CREATE TABLE IF NOT EXISTS status_pages (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  visibility TEXT NOT NULL,
  timezone TEXT NOT NULL,
  ack_gate INTEGER NOT NULL,
  ack_fallback_minutes INTEGER NOT NULL,
  accent TEXT NOT NULL,
  support_url TEXT NOT NULL,
  logo BLOB,
  logo_type TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS status_components (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL,
  group_name TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  position INTEGER NOT NULL,
  show_latency INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS status_components_by_page ON status_components (page_id, position);
CREATE TABLE IF NOT EXISTS status_bindings (
  component_id TEXT NOT NULL,
  project TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  impact TEXT NOT NULL,
  PRIMARY KEY (component_id, project, kind, target)
);
CREATE INDEX IF NOT EXISTS status_bindings_by_project ON status_bindings (project, kind, target);)sql";

// PostgreSQL counterpart of version 29 with the same tables, keys and index names: INTEGER columns
// become BIGINT and the logo BLOB becomes BYTEA, so flags such as ack_gate and show_latency are
// BIGINT here. The slug is unique across the tenant's pages. The composite key on status_bindings
// lets a component bind a given (project, kind, target) only once, so a second insert of the same
// four values is rejected rather than stored twice.
constexpr char kPostgresV29[] = R"sql(CREATE TABLE IF NOT EXISTS status_pages (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  visibility TEXT NOT NULL,
  timezone TEXT NOT NULL,
  ack_gate BIGINT NOT NULL,
  ack_fallback_minutes BIGINT NOT NULL,
  accent TEXT NOT NULL,
  support_url TEXT NOT NULL,
  logo BYTEA,
  logo_type TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS status_components (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL,
  group_name TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  position BIGINT NOT NULL,
  show_latency BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS status_components_by_page ON status_components (page_id, position);
CREATE TABLE IF NOT EXISTS status_bindings (
  component_id TEXT NOT NULL,
  project TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  impact TEXT NOT NULL,
  PRIMARY KEY (component_id, project, kind, target)
);
CREATE INDEX IF NOT EXISTS status_bindings_by_project ON status_bindings (project, kind, target);)sql";

// Spans during which a component shows a state other than operational.
constexpr char kSqliteV30[] = R"sql(CREATE TABLE IF NOT EXISTS status_phases (
  id TEXT PRIMARY KEY,
  component_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  origin TEXT NOT NULL,
  origin_ref TEXT NOT NULL,
  hidden INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS status_phases_by_component ON status_phases (component_id, started_at);
CREATE INDEX IF NOT EXISTS status_phases_by_origin ON status_phases (origin, origin_ref);)sql";

// ended_at is the only nullable time here, so a phase can be stored before its end is known. The
// first index serves reading a component's phases in start order. The second finds the phases that
// came from one origin and reference, for example every phase made from the same source row.
constexpr char kPostgresV30[] = R"sql(CREATE TABLE IF NOT EXISTS status_phases (
  id TEXT PRIMARY KEY,
  component_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  ended_at BIGINT,
  origin TEXT NOT NULL,
  origin_ref TEXT NOT NULL,
  hidden BIGINT NOT NULL,
  created_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS status_phases_by_component ON status_phases (component_id, started_at);
CREATE INDEX IF NOT EXISTS status_phases_by_origin ON status_phases (origin, origin_ref);)sql";

// Incidents published on status pages: the switch, the stage an entry
// announces, and the components an incident affects.
constexpr char kSqliteV31[] =
    R"sql(ALTER TABLE reports ADD COLUMN status_page INTEGER NOT NULL DEFAULT 0;
ALTER TABLE report_entries ADD COLUMN stage TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS report_components (
  project TEXT NOT NULL,
  report_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  impact TEXT NOT NULL,
  PRIMARY KEY (report_id, component_id)
);
CREATE INDEX IF NOT EXISTS report_components_by_component ON report_components (component_id);)sql";

// Unlike the SQLite text, both column additions use ADD COLUMN IF NOT EXISTS, which SQLite does
// not accept, so on PostgreSQL an existing status_page or stage column is left as it is. Reports
// that already existed read status_page 0 and entries read stage ''. The report_components key
// allows each component once per report, with one impact.
constexpr char kPostgresV31[] =
    R"sql(ALTER TABLE reports ADD COLUMN IF NOT EXISTS status_page BIGINT NOT NULL DEFAULT 0;
ALTER TABLE report_entries ADD COLUMN IF NOT EXISTS stage TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS report_components (
  project TEXT NOT NULL,
  report_id TEXT NOT NULL,
  component_id TEXT NOT NULL,
  impact TEXT NOT NULL,
  PRIMARY KEY (report_id, component_id)
);
CREATE INDEX IF NOT EXISTS report_components_by_component ON report_components (component_id);)sql";

// Resolved alerts outlive the alert store's horizon here, for response
// times over a year; both tables are read by project and opening time.
constexpr char kSqliteV39[] = R"sql(CREATE TABLE IF NOT EXISTS alert_history (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  acked_at INTEGER,
  resolved_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS alert_history_by_opened ON alert_history (project, first_seen);
CREATE INDEX IF NOT EXISTS alerts_by_opened ON alerts (project, first_seen);)sql";

// first_seen and resolved_at are required while acked_at may be NULL, so a history row can lack an
// acknowledgement time. The second index goes on the existing alerts table with the same (project,
// first_seen) key, so live alerts and history rows can both be read by project and opening-time
// range.
constexpr char kPostgresV39[] = R"sql(CREATE TABLE IF NOT EXISTS alert_history (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  acked_at BIGINT,
  resolved_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS alert_history_by_opened ON alert_history (project, first_seen);
CREATE INDEX IF NOT EXISTS alerts_by_opened ON alerts (project, first_seen);)sql";

// Maintenance windows shown on status pages, and the components each one
// is shown on.
constexpr char kSqliteV41[] =
    R"sql(ALTER TABLE maintenance_windows ADD COLUMN status_page INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS maintenance_components (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  component_id TEXT NOT NULL,
  synced_until INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (window_id, component_id)
);
CREATE INDEX IF NOT EXISTS maintenance_components_by_component
  ON maintenance_components (component_id);)sql";

// The column addition is guarded by IF NOT EXISTS on this engine only. Windows that already
// existed read status_page 0, and each new window-component pair starts with synced_until 0 unless
// the insert sets it. The key allows one row per window and component; the extra index serves
// finding the windows shown on a given component.
constexpr char kPostgresV41[] =
    R"sql(ALTER TABLE maintenance_windows ADD COLUMN IF NOT EXISTS status_page BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS maintenance_components (
  window_id TEXT NOT NULL,
  project TEXT NOT NULL,
  component_id TEXT NOT NULL,
  synced_until BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (window_id, component_id)
);
CREATE INDEX IF NOT EXISTS maintenance_components_by_component
  ON maintenance_components (component_id);)sql";

}  // namespace

// Returns versions 29, 30, 31, 39 and 41 in ascending order. Version 41 alters
// maintenance_windows, which version 37 in RuleMigrations creates, so it relies on 37 having been
// applied first. No version number appears twice across this list, RuleMigrations and
// OutboundMigrations.
std::vector<migrate::Migration> StatusPageMigrations() {
  // Each entry gives the version, then the SQLite text, then the PostgreSQL text, in the same
  // order as the entries of the other two lists.
  return {
      {29, kSqliteV29, kPostgresV29},  // statusPageMigration
      {30, kSqliteV30, kPostgresV30},  // statusPhaseMigration
      {31, kSqliteV31, kPostgresV31},  // statusReportMigration
      {39, kSqliteV39, kPostgresV39},  // alertHistoryMigration
      {41, kSqliteV41, kPostgresV41},  // statusMaintenanceMigration
  };
}

}  // namespace vn::store::internal
