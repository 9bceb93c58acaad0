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

// The number of rows of the three tables whose caps ingest and alert
// opening check, kept beside the sequence: every writer that adds alerts,
// templates or log lines holds that row already, so the count is read
// there without scanning the table. Seeded with one count; kept by
// triggers, so every path that adds or removes rows (retention, project
// and source removal, log deletion) keeps it without code of its own.
constexpr char kSqliteV53[] = R"sql(ALTER TABLE seq ADD COLUMN alert_rows INTEGER NOT NULL DEFAULT 0;
ALTER TABLE seq ADD COLUMN template_rows INTEGER NOT NULL DEFAULT 0;
ALTER TABLE seq ADD COLUMN log_rows INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS row_count_deltas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_rows INTEGER NOT NULL DEFAULT 0,
  template_rows INTEGER NOT NULL DEFAULT 0,
  log_rows INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS alerts_counted_in AFTER INSERT ON alerts
BEGIN UPDATE seq SET alert_rows = alert_rows + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS alerts_counted_out AFTER DELETE ON alerts
BEGIN UPDATE seq SET alert_rows = alert_rows - 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS templates_counted_in AFTER INSERT ON templates
BEGIN UPDATE seq SET template_rows = template_rows + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS templates_counted_out AFTER DELETE ON templates
BEGIN UPDATE seq SET template_rows = template_rows - 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS logs_counted_in AFTER INSERT ON logs
BEGIN UPDATE seq SET log_rows = log_rows + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS logs_counted_out AFTER DELETE ON logs
BEGIN UPDATE seq SET log_rows = log_rows - 1 WHERE id = 1; END;
UPDATE seq SET alert_rows = (SELECT COUNT(*) FROM alerts), template_rows = (SELECT COUNT(*) FROM templates),
  log_rows = (SELECT COUNT(*) FROM logs) WHERE id = 1;)sql";

// One update of the sequence row per inserting statement. A deleting
// statement adds a row to row_count_deltas instead of updating it: a delete
// (retention, a project's removal) holds the rows it deletes, and waiting
// for the sequence row after them could close a cycle with a writer that
// holds the sequence row and updates one of those rows. The deltas are
// folded into the sequence row by whoever holds it (foldRowCounts).
// Creating the triggers locks each table against writers until the commit,
// so the seeding count below misses nothing.
constexpr char kPostgresV53[] = R"sql(ALTER TABLE seq ADD COLUMN IF NOT EXISTS alert_rows BIGINT NOT NULL DEFAULT 0;
ALTER TABLE seq ADD COLUMN IF NOT EXISTS template_rows BIGINT NOT NULL DEFAULT 0;
ALTER TABLE seq ADD COLUMN IF NOT EXISTS log_rows BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS row_count_deltas (
  id BIGSERIAL PRIMARY KEY,
  alert_rows BIGINT NOT NULL DEFAULT 0,
  template_rows BIGINT NOT NULL DEFAULT 0,
  log_rows BIGINT NOT NULL DEFAULT 0
);
CREATE OR REPLACE FUNCTION count_added_rows() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  n BIGINT;
BEGIN
  SELECT COUNT(*) INTO n FROM changed;
  IF n = 0 THEN
    RETURN NULL;
  END IF;
  IF TG_TABLE_NAME = 'alerts' THEN
    UPDATE seq SET alert_rows = alert_rows + n WHERE id = 1;
  ELSIF TG_TABLE_NAME = 'templates' THEN
    UPDATE seq SET template_rows = template_rows + n WHERE id = 1;
  ELSE
    UPDATE seq SET log_rows = log_rows + n WHERE id = 1;
  END IF;
  RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION count_removed_rows() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  n BIGINT;
BEGIN
  SELECT COUNT(*) INTO n FROM changed;
  IF n = 0 THEN
    RETURN NULL;
  END IF;
  IF TG_TABLE_NAME = 'alerts' THEN
    INSERT INTO row_count_deltas (alert_rows) VALUES (-n);
  ELSIF TG_TABLE_NAME = 'templates' THEN
    INSERT INTO row_count_deltas (template_rows) VALUES (-n);
  ELSE
    INSERT INTO row_count_deltas (log_rows) VALUES (-n);
  END IF;
  RETURN NULL;
END
$$;
CREATE TRIGGER alerts_counted_in AFTER INSERT ON alerts REFERENCING NEW TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_added_rows();
CREATE TRIGGER alerts_counted_out AFTER DELETE ON alerts REFERENCING OLD TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_removed_rows();
CREATE TRIGGER templates_counted_in AFTER INSERT ON templates REFERENCING NEW TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_added_rows();
CREATE TRIGGER templates_counted_out AFTER DELETE ON templates REFERENCING OLD TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_removed_rows();
CREATE TRIGGER logs_counted_in AFTER INSERT ON logs REFERENCING NEW TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_added_rows();
CREATE TRIGGER logs_counted_out AFTER DELETE ON logs REFERENCING OLD TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION count_removed_rows();
UPDATE seq SET alert_rows = (SELECT COUNT(*) FROM alerts), template_rows = (SELECT COUNT(*) FROM templates),
  log_rows = (SELECT COUNT(*) FROM logs) WHERE id = 1;)sql";

// Each source's number of open (firing or acknowledged) alerts it reported
// into, which its share of the alert cap is checked against: kept by
// triggers on alerts (opened, resolved, reopened, deleted) and on their
// reporter rows, and seeded with one count. A project table: renaming or
// deleting a project moves or drops its rows with the others, so the
// triggers leave a reporter row's project alone.
constexpr char kSqliteV54[] = R"sql(CREATE TABLE IF NOT EXISTS source_open_alerts (
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  open_alerts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project, source)
);
CREATE TRIGGER IF NOT EXISTS alert_sources_open_in AFTER INSERT ON alert_sources
WHEN EXISTS (SELECT 1 FROM alerts WHERE id = NEW.alert_id AND state IN ('firing', 'acked'))
BEGIN
  INSERT OR IGNORE INTO source_open_alerts (project, source, open_alerts) VALUES (NEW.project, NEW.source, 0);
  UPDATE source_open_alerts SET open_alerts = open_alerts + 1 WHERE project = NEW.project AND source = NEW.source;
END;
CREATE TRIGGER IF NOT EXISTS alert_sources_open_out AFTER DELETE ON alert_sources
WHEN EXISTS (SELECT 1 FROM alerts WHERE id = OLD.alert_id AND state IN ('firing', 'acked'))
BEGIN
  UPDATE source_open_alerts SET open_alerts = open_alerts - 1 WHERE project = OLD.project AND source = OLD.source;
END;
CREATE TRIGGER IF NOT EXISTS alert_sources_open_moved AFTER UPDATE OF alert_id, source ON alert_sources
BEGIN
  UPDATE source_open_alerts SET open_alerts = open_alerts - 1 WHERE project = OLD.project AND source = OLD.source
    AND EXISTS (SELECT 1 FROM alerts WHERE id = OLD.alert_id AND state IN ('firing', 'acked'));
  INSERT OR IGNORE INTO source_open_alerts (project, source, open_alerts) SELECT NEW.project, NEW.source, 0
    WHERE EXISTS (SELECT 1 FROM alerts WHERE id = NEW.alert_id AND state IN ('firing', 'acked'));
  UPDATE source_open_alerts SET open_alerts = open_alerts + 1 WHERE project = NEW.project AND source = NEW.source
    AND EXISTS (SELECT 1 FROM alerts WHERE id = NEW.alert_id AND state IN ('firing', 'acked'));
END;
CREATE TRIGGER IF NOT EXISTS alerts_open_in AFTER INSERT ON alerts
WHEN NEW.state IN ('firing', 'acked')
BEGIN
  INSERT OR IGNORE INTO source_open_alerts (project, source, open_alerts)
    SELECT project, source, 0 FROM alert_sources WHERE alert_id = NEW.id;
  UPDATE source_open_alerts SET open_alerts = open_alerts + 1
    WHERE (project, source) IN (SELECT project, source FROM alert_sources WHERE alert_id = NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS alerts_open_out AFTER DELETE ON alerts
WHEN OLD.state IN ('firing', 'acked')
BEGIN
  UPDATE source_open_alerts SET open_alerts = open_alerts - 1
    WHERE (project, source) IN (SELECT project, source FROM alert_sources WHERE alert_id = OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS alerts_open_changed AFTER UPDATE OF id, state ON alerts
WHEN (OLD.state IN ('firing', 'acked')) <> (NEW.state IN ('firing', 'acked')) OR OLD.id <> NEW.id
BEGIN
  UPDATE source_open_alerts SET open_alerts = open_alerts - 1
    WHERE OLD.state IN ('firing', 'acked')
      AND (project, source) IN (SELECT project, source FROM alert_sources WHERE alert_id = OLD.id);
  INSERT OR IGNORE INTO source_open_alerts (project, source, open_alerts)
    SELECT project, source, 0 FROM alert_sources WHERE alert_id = NEW.id AND NEW.state IN ('firing', 'acked');
  UPDATE source_open_alerts SET open_alerts = open_alerts + 1
    WHERE NEW.state IN ('firing', 'acked')
      AND (project, source) IN (SELECT project, source FROM alert_sources WHERE alert_id = NEW.id);
END;
INSERT INTO source_open_alerts (project, source, open_alerts)
  SELECT s.project, s.source, COUNT(*) FROM alert_sources s JOIN alerts a ON a.id = s.alert_id
  WHERE a.state IN ('firing', 'acked') GROUP BY s.project, s.source;)sql";

// Row triggers, as a reporter row or an alert changes one count at most
// each. Their updates run when the statement ends, after it has locked the
// rows it changes.
constexpr char kPostgresV54[] = R"sql(CREATE TABLE IF NOT EXISTS source_open_alerts (
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  open_alerts BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (project, source)
);
CREATE OR REPLACE FUNCTION count_open_alert_sources() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('DELETE', 'UPDATE') THEN
    UPDATE source_open_alerts SET open_alerts = open_alerts - 1 WHERE project = OLD.project AND source = OLD.source
      AND EXISTS (SELECT 1 FROM alerts WHERE id = OLD.alert_id AND state IN ('firing', 'acked'));
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    IF EXISTS (SELECT 1 FROM alerts WHERE id = NEW.alert_id AND state IN ('firing', 'acked')) THEN
      INSERT INTO source_open_alerts (project, source, open_alerts) VALUES (NEW.project, NEW.source, 1)
        ON CONFLICT (project, source) DO UPDATE SET open_alerts = source_open_alerts.open_alerts + 1;
    END IF;
  END IF;
  RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION count_open_alerts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('DELETE', 'UPDATE') AND OLD.state IN ('firing', 'acked') THEN
    UPDATE source_open_alerts o SET open_alerts = o.open_alerts - 1 FROM alert_sources s
      WHERE s.alert_id = OLD.id AND o.project = s.project AND o.source = s.source;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') AND NEW.state IN ('firing', 'acked') THEN
    INSERT INTO source_open_alerts (project, source, open_alerts)
      SELECT project, source, 1 FROM alert_sources WHERE alert_id = NEW.id
      ON CONFLICT (project, source) DO UPDATE SET open_alerts = source_open_alerts.open_alerts + 1;
  END IF;
  RETURN NULL;
END
$$;
CREATE TRIGGER alert_sources_open AFTER INSERT OR DELETE OR UPDATE OF alert_id, source ON alert_sources
  FOR EACH ROW EXECUTE FUNCTION count_open_alert_sources();
CREATE TRIGGER alerts_open_in AFTER INSERT ON alerts FOR EACH ROW
  WHEN (NEW.state IN ('firing', 'acked')) EXECUTE FUNCTION count_open_alerts();
CREATE TRIGGER alerts_open_out AFTER DELETE ON alerts FOR EACH ROW
  WHEN (OLD.state IN ('firing', 'acked')) EXECUTE FUNCTION count_open_alerts();
CREATE TRIGGER alerts_open_changed AFTER UPDATE OF id, state ON alerts FOR EACH ROW
  WHEN ((OLD.state IN ('firing', 'acked')) <> (NEW.state IN ('firing', 'acked')) OR OLD.id <> NEW.id)
  EXECUTE FUNCTION count_open_alerts();
INSERT INTO source_open_alerts (project, source, open_alerts)
  SELECT s.project, s.source, COUNT(*) FROM alert_sources s JOIN alerts a ON a.id = s.alert_id
  WHERE a.state IN ('firing', 'acked') GROUP BY s.project, s.source;)sql";

// A few keyed bits of each blocked value beside its digest, so ingest finds
// values glued inside long words in one pass. NULL: a block stored before,
// which ingest looks for at every offset for its length.
constexpr char kSqliteV55[] = R"sql(ALTER TABLE secret_blocks ADD COLUMN fingerprint INTEGER;)sql";

constexpr char kPostgresV55[] = R"sql(ALTER TABLE secret_blocks ADD COLUMN IF NOT EXISTS fingerprint BIGINT;)sql";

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
      {53, kSqliteV53, kPostgresV53},     // rowCountMigration
      {54, kSqliteV54, kPostgresV54},     // sourceOpenAlertsMigration
      {55, kSqliteV55, kPostgresV55},     // secretBlockFingerprintMigration
  };
}

}  // namespace vn::store::internal
