// Tenant migrations 5, 6 and 7: the first tables of every SQLite tenant
// store. PostgreSQL records them as no-ops and builds the same tables with
// the baseline at 14. Released texts: never edit one, add a version instead.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// The core tables. `migrations` marks one-off steps done outside the ledger;
// `seq` is the tenant's change counter and write lock, one row from the
// start. The alert identity columns and `page_accounts` are here from the
// start; the index on the identity comes from the upgrade that runs after
// the migrations, as do the integration columns of `webhook_endpoints`.
constexpr char kSqliteV5[] = R"sql(CREATE TABLE IF NOT EXISTS migrations (
  name TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS seq (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value INTEGER NOT NULL
);
INSERT INTO seq (id, value) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS projects (
  name TEXT PRIMARY KEY,
  version INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS rules (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE IF NOT EXISTS sources (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  retain_logs INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE IF NOT EXISTS templates (
  project TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  template TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (project, sha256)
);
CREATE TABLE IF NOT EXISTS logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  level INTEGER NOT NULL,
  message TEXT NOT NULL,
  keys_json TEXT,
  tags_json TEXT,
  template_sha256 TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS logs_by_source ON logs (project, source, created_at);
CREATE INDEX IF NOT EXISTS logs_by_template ON logs (project, template_sha256, created_at);
CREATE TABLE IF NOT EXISTS alerts (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  template_sha256 TEXT NOT NULL,
  template TEXT NOT NULL,
  identity TEXT NOT NULL DEFAULT '',
  identifiers_json TEXT,
  state TEXT NOT NULL,
  level INTEGER NOT NULL,
  count INTEGER NOT NULL,
  escalation_level INTEGER NOT NULL DEFAULT 0,
  investigate INTEGER NOT NULL DEFAULT 0,
  last_message TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  acked_at INTEGER,
  resolved_at INTEGER,
  last_notified_at INTEGER NOT NULL,
  updated_seq INTEGER NOT NULL,
  page_accounts TEXT
);
CREATE INDEX IF NOT EXISTS alerts_by_seq ON alerts (updated_seq);
CREATE INDEX IF NOT EXISTS alerts_firing ON alerts (project, rule, template_sha256, state);
CREATE TABLE IF NOT EXISTS rule_hits (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  identity TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS rule_hits_lookup ON rule_hits (project, rule, identity, created_at);
CREATE TABLE IF NOT EXISTS webhook_endpoints (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  event_filter TEXT NOT NULL DEFAULT '',
  last_error TEXT,
  last_error_at INTEGER,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS webhook_endpoints_by_project ON webhook_endpoints (project);
CREATE TABLE IF NOT EXISTS deliveries (
  id TEXT PRIMARY KEY,
  endpoint_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS deliveries_due ON deliveries (status, next_attempt_at);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  alert_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  public_uuid TEXT NOT NULL UNIQUE,
  view_password_hash TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_by_project ON reports (project, created_at);
CREATE TABLE IF NOT EXISTS report_entries (
  id TEXT PRIMARY KEY,
  report_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content_md TEXT NOT NULL,
  content_html TEXT NOT NULL,
  entry_type TEXT NOT NULL DEFAULT 'update',
  created_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS report_entries_by_report ON report_entries (report_id, created_at);
CREATE TABLE IF NOT EXISTS actions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  headers_json TEXT NOT NULL DEFAULT '{}',
  body TEXT NOT NULL DEFAULT '',
  timeout_seconds INTEGER NOT NULL DEFAULT 10,
  event_filter TEXT NOT NULL DEFAULT 'alert.opened',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS actions_by_project ON actions (project);
CREATE UNIQUE INDEX IF NOT EXISTS actions_by_project_name ON actions (project, name);
CREATE TABLE IF NOT EXISTS action_executions (
  id TEXT PRIMARY KEY,
  action_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  status_code INTEGER,
  response_prefix TEXT,
  error TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  duration_ms INTEGER,
  executed_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS action_executions_due ON action_executions (status, next_attempt_at);
CREATE INDEX IF NOT EXISTS action_executions_by_action ON action_executions (action_id, created_at);)sql";

// On-call schedules and their overrides. Overrides have no foreign key: they
// are removed explicitly with their schedule.
constexpr char kSqliteV6[] = R"sql(CREATE TABLE IF NOT EXISTS oncall_schedules (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS oncall_schedules_by_name ON oncall_schedules (project, name);
CREATE TABLE IF NOT EXISTS oncall_overrides (
  id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  created_by TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS oncall_overrides_by_schedule ON oncall_overrides (schedule_id, starts_at);)sql";

// The relay configuration: at most one row, always id 1.
constexpr char kSqliteV7[] = R"sql(CREATE TABLE IF NOT EXISTS relay_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)sql";

}  // namespace

// Returns a new vector on each call, one entry per version, in the same {version, SQLite text,
// PostgreSQL text} order the check, incident and ingest lists use. Every statement in these texts
// is guarded, with CREATE ... IF NOT EXISTS or ON CONFLICT DO NOTHING, so running a text over
// tables that already exist changes nothing. For example, if the seq row already holds value 42
// when version 5 runs, its INSERT of (1, 0) hits the primary key and is skipped, and the counter
// stays at 42 instead of going back to 0.
std::vector<migrate::Migration> BaseMigrations() {
  // Keep these three numbers below every version in the other lists, whose lowest is 8. Later
  // versions change these tables: 45 adds columns to sources, 53 adds row counters and triggers to
  // seq, alerts, templates and logs, and 32 and 33 add columns to reports and read reports,
  // report_entries and alerts. If versions are applied in rising order, those statements only work
  // after these tables exist. Each version number appears in one list only; reusing one would give
  // two different texts the same version.
  return {
      {5, kSqliteV5, kNoOp},  // core tables
      {6, kSqliteV6, kNoOp},  // on-call
      {7, kSqliteV7, kNoOp},  // relay configuration
  };
}

}  // namespace vn::store::internal
