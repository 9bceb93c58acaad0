// Tenant migrations of ingest: per-source state (agent tokens, activity,
// silence monitors, heartbeat tokens and runs), alert side tables, the log
// columns and indexes, secret findings and blocks, and saved log views.
// Released texts: never edit one, add a version instead.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// Versions 9 to 13 exist on SQLite only; PostgreSQL has their tables and
// indexes from its baseline at 14.

constexpr char kSqliteV9[] = R"sql(CREATE TABLE IF NOT EXISTS source_agent_tokens (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

constexpr char kSqliteV10[] = R"sql(CREATE TABLE IF NOT EXISTS source_activity (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  last_seen_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

constexpr char kSqliteV11[] = R"sql(CREATE TABLE IF NOT EXISTS source_monitors (
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  source TEXT NOT NULL,
  activated_at INTEGER NOT NULL,
  PRIMARY KEY (project, rule, source)
);
CREATE TABLE IF NOT EXISTS alert_origins (
  alert_id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS alert_origins_by_source ON alert_origins (project, source);)sql";

// Log tails page by line number.
constexpr char kSqliteV12[] = R"sql(CREATE INDEX IF NOT EXISTS logs_by_id ON logs (project, id);
CREATE INDEX IF NOT EXISTS logs_by_template_id ON logs (project, template_sha256, id);
CREATE INDEX IF NOT EXISTS logs_by_source_id ON logs (project, source, id);)sql";

constexpr char kSqliteV13[] = R"sql(CREATE TABLE IF NOT EXISTS source_monitoring_ack (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  acked_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

// The sources that reported into each alert.
constexpr char kSqliteV15[] = R"sql(CREATE TABLE IF NOT EXISTS alert_sources (
  alert_id TEXT NOT NULL,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  count INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (alert_id, source)
);)sql";

constexpr char kPostgresV15[] = R"sql(CREATE TABLE IF NOT EXISTS alert_sources (
  alert_id TEXT NOT NULL,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  count BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (alert_id, source)
);)sql";

// Secret findings, one per project, source and pattern; the log line keeps
// a flag of its own.
constexpr char kSqliteV19[] =
    R"sql(ALTER TABLE logs ADD COLUMN secret_warning INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS secret_findings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  pattern TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  count INTEGER NOT NULL,
  UNIQUE (project, source, pattern)
);)sql";

constexpr char kPostgresV19[] =
    R"sql(ALTER TABLE logs ADD COLUMN secret_warning BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS secret_findings (
  id BIGSERIAL PRIMARY KEY,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  pattern TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open',
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  count BIGINT NOT NULL,
  UNIQUE (project, source, pattern)
);)sql";

// Blocked values, and the tenant's one block key (row id 1).
constexpr char kSqliteV20[] = R"sql(CREATE TABLE IF NOT EXISTS secret_blocks (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  digest TEXT NOT NULL,
  length INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  UNIQUE (project, source, digest)
);
CREATE TABLE IF NOT EXISTS secret_block_key (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL
);)sql";

constexpr char kPostgresV20[] = R"sql(CREATE TABLE IF NOT EXISTS secret_blocks (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  digest TEXT NOT NULL,
  length BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  created_by TEXT NOT NULL,
  UNIQUE (project, source, digest)
);
CREATE TABLE IF NOT EXISTS secret_block_key (
  id BIGINT PRIMARY KEY,
  key TEXT NOT NULL
);)sql";

// The resolved event fields of a log line, each searchable in time order.
// Only text columns: one text for both engines.
constexpr char kBothV21[] = R"sql(ALTER TABLE logs ADD COLUMN env TEXT NOT NULL DEFAULT '';
ALTER TABLE logs ADD COLUMN host TEXT NOT NULL DEFAULT '';
ALTER TABLE logs ADD COLUMN run TEXT NOT NULL DEFAULT '';
ALTER TABLE logs ADD COLUMN trace_id TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS logs_by_env ON logs (project, env, created_at);
CREATE INDEX IF NOT EXISTS logs_by_host ON logs (project, host, created_at);
CREATE INDEX IF NOT EXISTS logs_by_run ON logs (project, run, created_at);
CREATE INDEX IF NOT EXISTS logs_by_trace ON logs (trace_id);)sql";

// Per-alert event counts in 5-minute buckets.
constexpr char kSqliteV22[] = R"sql(CREATE TABLE IF NOT EXISTS alert_buckets (
  alert_id TEXT NOT NULL,
  project TEXT NOT NULL,
  bucket INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (alert_id, bucket)
);)sql";

constexpr char kPostgresV22[] = R"sql(CREATE TABLE IF NOT EXISTS alert_buckets (
  alert_id TEXT NOT NULL,
  project TEXT NOT NULL,
  bucket BIGINT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (alert_id, bucket)
);)sql";

// Log search over a project in time order. One text for both engines.
constexpr char kBothV23[] = R"sql(CREATE INDEX IF NOT EXISTS logs_by_time ON logs (project, created_at);)sql";

// Saved log views belong to the tenant, not to a project.
constexpr char kSqliteV25[] = R"sql(CREATE TABLE IF NOT EXISTS views (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  q TEXT NOT NULL,
  filters_json TEXT NOT NULL,
  time_range TEXT NOT NULL,
  columns_json TEXT NOT NULL,
  created_by TEXT NOT NULL,
  shared INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV25[] = R"sql(CREATE TABLE IF NOT EXISTS views (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  q TEXT NOT NULL,
  filters_json TEXT NOT NULL,
  time_range TEXT NOT NULL,
  columns_json TEXT NOT NULL,
  created_by TEXT NOT NULL,
  shared BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);)sql";

constexpr char kSqliteV27[] = R"sql(CREATE TABLE IF NOT EXISTS source_heartbeat_tokens (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

constexpr char kPostgresV27[] = R"sql(CREATE TABLE IF NOT EXISTS source_heartbeat_tokens (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

// The run in progress and the last run's duration, in milliseconds.
constexpr char kSqliteV43[] = R"sql(CREATE TABLE IF NOT EXISTS source_heartbeat_runs (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  started_at_ms INTEGER,
  last_duration_ms INTEGER,
  PRIMARY KEY (project, name)
);)sql";

constexpr char kPostgresV43[] = R"sql(CREATE TABLE IF NOT EXISTS source_heartbeat_runs (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  started_at_ms BIGINT,
  last_duration_ms BIGINT,
  PRIMARY KEY (project, name)
);)sql";

// NULL: never reported; empty: the agent reported no version.
constexpr char kSqliteV49[] = R"sql(ALTER TABLE sources ADD COLUMN agent_version TEXT;)sql";

constexpr char kPostgresV49[] = R"sql(ALTER TABLE sources ADD COLUMN IF NOT EXISTS agent_version TEXT;)sql";

// A few keyed bits of each blocked value beside its digest, so ingest finds
// values glued inside long words in one pass. NULL: a block stored before,
// which ingest looks for at every offset for its length.
constexpr char kSqliteV54[] = R"sql(ALTER TABLE secret_blocks ADD COLUMN fingerprint INTEGER;)sql";

constexpr char kPostgresV54[] = R"sql(ALTER TABLE secret_blocks ADD COLUMN IF NOT EXISTS fingerprint BIGINT;)sql";

}  // namespace

std::vector<migrate::Migration> IngestMigrations() {
  return {
      {9, kSqliteV9, kNoOp},              // agentTokenMigration
      {10, kSqliteV10, kNoOp},            // sourceActivityMigration
      {11, kSqliteV11, kNoOp},            // sourceMonitorMigration
      {12, kSqliteV12, kNoOp},            // logTailMigration
      {13, kSqliteV13, kNoOp},            // sourceMonitoringAckMigration
      {15, kSqliteV15, kPostgresV15},     // alertSourcesMigration
      {19, kSqliteV19, kPostgresV19},     // secretFindingsMigration
      {20, kSqliteV20, kPostgresV20},     // secretBlocksMigration
      {21, kBothV21, kBothV21},           // logFieldsMigration
      {22, kSqliteV22, kPostgresV22},     // alertBucketsMigration
      {23, kBothV23, kBothV23},           // logSearchMigration
      {25, kSqliteV25, kPostgresV25},     // viewsMigration
      {27, kSqliteV27, kPostgresV27},     // heartbeatTokenMigration
      {43, kSqliteV43, kPostgresV43},     // heartbeatRunsMigration
      {49, kSqliteV49, kPostgresV49},     // agentVersionMigration
      {54, kSqliteV54, kPostgresV54},     // secretBlockFingerprintMigration
  };
}

}  // namespace vn::store::internal
