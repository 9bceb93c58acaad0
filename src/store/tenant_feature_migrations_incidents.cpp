// Tenant migrations of incidents: the incident columns of reports and their
// numbering, linked alerts, the timeline, grouping and the number high-water
// mark. Released texts: never edit one, add a version instead.
//
// The PostgreSQL texts add columns with ADD COLUMN IF NOT EXISTS and compare
// report IDs under the "C" collation, so that "smallest ID" and ranks follow
// the byte order that SQLite uses, whatever the database's default collation.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// A report becomes an incident by its number. Existing reports are numbered
// by creation, started when created, and those with a resolution entry are
// resolved at the earliest one. Numbers above 0 are unique; 0 marks a
// report not numbered.
constexpr char kSqliteV32[] = R"sql(ALTER TABLE reports ADD COLUMN number INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN state TEXT NOT NULL DEFAULT 'open';
ALTER TABLE reports ADD COLUMN close_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN duplicate_of INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN severity TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN cause TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN fix TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN lead_account TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN opened_by_ai INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN started_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN resolved_at INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET started_at = created_at;
UPDATE reports
  SET number = (SELECT COUNT(*) FROM reports AS earlier
                WHERE earlier.created_at < reports.created_at
                   OR (earlier.created_at = reports.created_at AND earlier.id <= reports.id));
UPDATE reports
  SET state = 'resolved',
      close_reason = 'resolved',
      resolved_at = (SELECT MIN(entry.created_at) FROM report_entries AS entry
                     WHERE entry.report_id = reports.id AND entry.entry_type = 'resolution')
  WHERE id IN (SELECT report_id FROM report_entries WHERE entry_type = 'resolution');
CREATE UNIQUE INDEX IF NOT EXISTS reports_by_number ON reports (number) WHERE number > 0;)sql";

constexpr char kPostgresV32[] =
    R"sql(ALTER TABLE reports ADD COLUMN IF NOT EXISTS number BIGINT NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN IF NOT EXISTS state TEXT NOT NULL DEFAULT 'open';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS close_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS duplicate_of BIGINT NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN IF NOT EXISTS severity TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS cause TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS fix TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS lead_account TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS opened_by_ai BIGINT NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN IF NOT EXISTS started_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN IF NOT EXISTS resolved_at BIGINT NOT NULL DEFAULT 0;
UPDATE reports SET started_at = created_at;
UPDATE reports
  SET number = (SELECT COUNT(*) FROM reports AS earlier
                WHERE earlier.created_at < reports.created_at
                   OR (earlier.created_at = reports.created_at AND earlier.id <= reports.id COLLATE "C"));
UPDATE reports
  SET state = 'resolved',
      close_reason = 'resolved',
      resolved_at = (SELECT MIN(entry.created_at) FROM report_entries AS entry
                     WHERE entry.report_id = reports.id AND entry.entry_type = 'resolution')
  WHERE id IN (SELECT report_id FROM report_entries WHERE entry_type = 'resolution');
CREATE UNIQUE INDEX IF NOT EXISTS reports_by_number ON reports (number) WHERE number > 0;)sql";

// Alerts linked to incidents, kept as history once detached; an alert is
// linked to at most one incident at a time. Each surviving alert that
// reports named is linked to the report with the smallest ID among them.
constexpr char kSqliteV33[] = R"sql(CREATE TABLE IF NOT EXISTS incident_alerts (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  related INTEGER NOT NULL,
  attached_by TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  attached_at INTEGER NOT NULL,
  detached_at INTEGER,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  message TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  resolved_at INTEGER
);
CREATE INDEX IF NOT EXISTS incident_alerts_by_incident ON incident_alerts (incident_id, attached_at);
CREATE UNIQUE INDEX IF NOT EXISTS incident_alerts_related ON incident_alerts (alert_id) WHERE related = 1;
INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at,
    detached_at, project, rule, message, opened_at, resolved_at)
  SELECT report.id || '-' || alert.id, report.id, alert.id, 1, report.created_by, 'human', report.created_at,
    NULL, alert.project, alert.rule, alert.last_message, alert.first_seen, alert.resolved_at
  FROM reports AS report
  JOIN alerts AS alert ON alert.id = report.alert_id
  WHERE report.alert_id <> ''
    AND NOT EXISTS (SELECT 1 FROM reports AS other
                    WHERE other.alert_id = report.alert_id AND other.id < report.id)
  ON CONFLICT DO NOTHING;)sql";

constexpr char kPostgresV33[] = R"sql(CREATE TABLE IF NOT EXISTS incident_alerts (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  related BIGINT NOT NULL,
  attached_by TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  attached_at BIGINT NOT NULL,
  detached_at BIGINT,
  project TEXT NOT NULL,
  rule TEXT NOT NULL,
  message TEXT NOT NULL,
  opened_at BIGINT NOT NULL,
  resolved_at BIGINT
);
CREATE INDEX IF NOT EXISTS incident_alerts_by_incident ON incident_alerts (incident_id, attached_at);
CREATE UNIQUE INDEX IF NOT EXISTS incident_alerts_related ON incident_alerts (alert_id) WHERE related = 1;
INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at,
    detached_at, project, rule, message, opened_at, resolved_at)
  SELECT report.id || '-' || alert.id, report.id, alert.id, 1, report.created_by, 'human', report.created_at,
    NULL, alert.project, alert.rule, alert.last_message, alert.first_seen, alert.resolved_at
  FROM reports AS report
  JOIN alerts AS alert ON alert.id = report.alert_id
  WHERE report.alert_id <> ''
    AND NOT EXISTS (SELECT 1 FROM reports AS other
                    WHERE other.alert_id = report.alert_id AND other.id < report.id COLLATE "C")
  ON CONFLICT DO NOTHING;)sql";

// Entry metadata for the timeline, and the incident's own timeline events.
constexpr char kSqliteV34[] =
    R"sql(ALTER TABLE report_entries ADD COLUMN visibility TEXT NOT NULL DEFAULT 'public';
ALTER TABLE report_entries ADD COLUMN actor_type TEXT NOT NULL DEFAULT 'human';
ALTER TABLE report_entries ADD COLUMN occurred_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS incident_events (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_events_by_incident ON incident_events (incident_id, occurred_at);)sql";

constexpr char kPostgresV34[] =
    R"sql(ALTER TABLE report_entries ADD COLUMN IF NOT EXISTS visibility TEXT NOT NULL DEFAULT 'public';
ALTER TABLE report_entries ADD COLUMN IF NOT EXISTS actor_type TEXT NOT NULL DEFAULT 'human';
ALTER TABLE report_entries ADD COLUMN IF NOT EXISTS occurred_at BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS incident_events (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  occurred_at BIGINT NOT NULL,
  data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_events_by_incident ON incident_events (incident_id, occurred_at);)sql";

// The assistant's idempotency key (unique when set) and its drafts.
constexpr char kSqliteV35[] =
    R"sql(ALTER TABLE reports ADD COLUMN idempotency_key TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN ai_cause TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN ai_fix TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS reports_by_idempotency_key
  ON reports (idempotency_key) WHERE idempotency_key <> '';)sql";

constexpr char kPostgresV35[] =
    R"sql(ALTER TABLE reports ADD COLUMN IF NOT EXISTS idempotency_key TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS ai_cause TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN IF NOT EXISTS ai_fix TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS reports_by_idempotency_key
  ON reports (idempotency_key) WHERE idempotency_key <> '';)sql";

// The highest incident number ever given, so that a deleted incident's
// number is never handed out again. One row, seeded once.
constexpr char kSqliteV38[] = R"sql(CREATE TABLE IF NOT EXISTS incident_numbers (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  high INTEGER NOT NULL
);
INSERT INTO incident_numbers (id, high)
  SELECT 1, 0 WHERE NOT EXISTS (SELECT 1 FROM incident_numbers);)sql";

constexpr char kPostgresV38[] = R"sql(CREATE TABLE IF NOT EXISTS incident_numbers (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  high BIGINT NOT NULL
);
INSERT INTO incident_numbers (id, high)
  SELECT 1, 0 WHERE NOT EXISTS (SELECT 1 FROM incident_numbers);)sql";

// Grouping of newly opened alerts into incidents: the incident's switch, the
// mark on links made by grouping, the tenant's window (no row: the default)
// and the candidate search over related links.
constexpr char kSqliteV40[] =
    R"sql(ALTER TABLE reports ADD COLUMN group_alerts INTEGER NOT NULL DEFAULT 1;
ALTER TABLE incident_alerts ADD COLUMN grouped INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS incident_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  group_window_minutes INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_alerts_by_rule ON incident_alerts (project, rule) WHERE related = 1;)sql";

constexpr char kPostgresV40[] =
    R"sql(ALTER TABLE reports ADD COLUMN IF NOT EXISTS group_alerts BIGINT NOT NULL DEFAULT 1;
ALTER TABLE incident_alerts ADD COLUMN IF NOT EXISTS grouped BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS incident_settings (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  group_window_minutes BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_alerts_by_rule ON incident_alerts (project, rule) WHERE related = 1;)sql";

// The project of a resolved alert whose cause and fix an entry records.
constexpr char kSqliteV52[] =
    R"sql(ALTER TABLE report_entries ADD COLUMN cause_project TEXT NOT NULL DEFAULT '';)sql";

constexpr char kPostgresV52[] =
    R"sql(ALTER TABLE report_entries ADD COLUMN IF NOT EXISTS cause_project TEXT NOT NULL DEFAULT '';)sql";

}  // namespace

std::vector<migrate::Migration> IncidentMigrations() {
  return {
      {32, kSqliteV32, kPostgresV32},  // incidentMigration
      {33, kSqliteV33, kPostgresV33},  // incidentAlertsMigration
      {34, kSqliteV34, kPostgresV34},  // incidentTimelineMigration
      {35, kSqliteV35, kPostgresV35},  // incidentAIMigration
      {38, kSqliteV38, kPostgresV38},  // incidentNumbersMigration
      {40, kSqliteV40, kPostgresV40},  // incidentGroupingMigration
      {52, kSqliteV52, kPostgresV52},  // causeProjectMigration
  };
}

}  // namespace vn::store::internal
