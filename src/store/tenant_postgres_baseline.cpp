// The PostgreSQL text of tenant migration 14. Released text: never edit it,
// add a version instead.

#include "store/tenant_migrations.h"

namespace vn::store {
namespace {

// The 24 tables that SQLite has after version 14, in the order SQLite made
// them and with the same column order, BIGINT for integers and BIGSERIAL for
// the log line number. Beyond SQLite's state after 14 it holds what SQLite
// gets from the upgrades run after the migrations: the integration columns
// of `webhook_endpoints` (after its first ten columns) and the index
// `alerts_firing_identity`. A PostgreSQL schema starts here, so the tables
// are created without existence tests: finding one already there is an
// error, not something to paper over.
constexpr char postgresBaseline[] = R"sql(CREATE TABLE migrations (
  name TEXT PRIMARY KEY
);
CREATE TABLE seq (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  value BIGINT NOT NULL
);
INSERT INTO seq (id, value) VALUES (1, 0);
CREATE TABLE projects (
  name TEXT PRIMARY KEY,
  version BIGINT NOT NULL DEFAULT 1,
  created_at BIGINT NOT NULL
);
CREATE TABLE rules (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE sources (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  retain_logs BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE templates (
  project TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  template TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (project, sha256)
);
CREATE TABLE logs (
  id BIGSERIAL PRIMARY KEY,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  level BIGINT NOT NULL,
  message TEXT NOT NULL,
  keys_json TEXT,
  tags_json TEXT,
  template_sha256 TEXT,
  created_at BIGINT NOT NULL
);
CREATE INDEX logs_by_source ON logs (project, source, created_at);
CREATE INDEX logs_by_template ON logs (project, template_sha256, created_at);
CREATE INDEX logs_by_id ON logs (project, id);
CREATE INDEX logs_by_template_id ON logs (project, template_sha256, id);
CREATE INDEX logs_by_source_id ON logs (project, source, id);
CREATE TABLE alerts (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  template_sha256 TEXT NOT NULL,
  template TEXT NOT NULL,
  identity TEXT NOT NULL DEFAULT '',
  identifiers_json TEXT,
  state TEXT NOT NULL,
  level BIGINT NOT NULL,
  count BIGINT NOT NULL,
  escalation_level BIGINT NOT NULL DEFAULT 0,
  investigate BIGINT NOT NULL DEFAULT 0,
  last_message TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  acked_at BIGINT,
  resolved_at BIGINT,
  last_notified_at BIGINT NOT NULL,
  updated_seq BIGINT NOT NULL,
  page_accounts TEXT
);
CREATE INDEX alerts_by_seq ON alerts (updated_seq);
CREATE INDEX alerts_firing ON alerts (project, rule, template_sha256, state);
CREATE INDEX alerts_firing_identity ON alerts (project, rule, identity, state);
CREATE TABLE rule_hits (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  identity TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX rule_hits_lookup ON rule_hits (project, rule, identity, created_at);
CREATE TABLE webhook_endpoints (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  enabled BIGINT NOT NULL DEFAULT 1,
  event_filter TEXT NOT NULL DEFAULT '',
  last_error TEXT,
  last_error_at BIGINT,
  consecutive_failures BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  type TEXT NOT NULL DEFAULT 'webhook',
  name TEXT NOT NULL DEFAULT '',
  config_json TEXT
);
CREATE INDEX webhook_endpoints_by_project ON webhook_endpoints (project);
CREATE TABLE deliveries (
  id TEXT PRIMARY KEY,
  endpoint_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  payload TEXT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  next_attempt_at BIGINT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT,
  created_at BIGINT NOT NULL
);
CREATE INDEX deliveries_due ON deliveries (status, next_attempt_at);
CREATE TABLE reports (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  alert_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  public_uuid TEXT NOT NULL UNIQUE,
  view_password_hash TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE INDEX reports_by_project ON reports (project, created_at);
CREATE TABLE report_entries (
  id TEXT PRIMARY KEY,
  report_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content_md TEXT NOT NULL,
  content_html TEXT NOT NULL,
  entry_type TEXT NOT NULL DEFAULT 'update',
  created_by TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL
);
CREATE INDEX report_entries_by_report ON report_entries (report_id, created_at);
CREATE TABLE actions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  headers_json TEXT NOT NULL DEFAULT '{}',
  body TEXT NOT NULL DEFAULT '',
  timeout_seconds BIGINT NOT NULL DEFAULT 10,
  event_filter TEXT NOT NULL DEFAULT 'alert.opened',
  enabled BIGINT NOT NULL DEFAULT 1,
  created_at BIGINT NOT NULL
);
CREATE INDEX actions_by_project ON actions (project);
CREATE UNIQUE INDEX actions_by_project_name ON actions (project, name);
CREATE TABLE action_executions (
  id TEXT PRIMARY KEY,
  action_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  status_code BIGINT,
  response_prefix TEXT,
  error TEXT,
  attempts BIGINT NOT NULL DEFAULT 0,
  next_attempt_at BIGINT NOT NULL,
  duration_ms BIGINT,
  executed_at BIGINT,
  created_at BIGINT NOT NULL
);
CREATE INDEX action_executions_due ON action_executions (status, next_attempt_at);
CREATE INDEX action_executions_by_action ON action_executions (action_id, created_at);
CREATE TABLE oncall_schedules (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX oncall_schedules_by_name ON oncall_schedules (project, name);
CREATE TABLE oncall_overrides (
  id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  starts_at BIGINT NOT NULL,
  ends_at BIGINT NOT NULL,
  created_by TEXT,
  created_at BIGINT NOT NULL,
  created_seq BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX oncall_overrides_by_schedule ON oncall_overrides (schedule_id, starts_at);
CREATE TABLE relay_config (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE checks (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  addon TEXT NOT NULL,
  params_json TEXT NOT NULL,
  interval_seconds BIGINT NOT NULL,
  timeout_seconds BIGINT NOT NULL DEFAULT 10,
  sources_json TEXT NOT NULL,
  alert_rule TEXT,
  enabled BIGINT NOT NULL DEFAULT 1,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE source_agent_tokens (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE source_activity (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  last_seen_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE source_monitors (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  source TEXT NOT NULL,
  activated_at BIGINT NOT NULL,
  PRIMARY KEY (project, rule, source)
);
CREATE TABLE alert_origins (
  alert_id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE INDEX alert_origins_by_source ON alert_origins (project, source);
CREATE TABLE source_monitoring_ack (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  acked_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

}  // namespace

// The array has internal linkage inside the anonymous namespace, so other files reach the text
// only through this externally linked pointer to its first character. The array has static
// storage, so the pointer stays valid for the whole process. In the text, seq and relay_config
// each accept only the row with id 1 through CHECK (id = 1). seq gets that row with value 0 at
// creation.
const char* const kPostgresBaseline = postgresBaseline;

}  // namespace vn::store
