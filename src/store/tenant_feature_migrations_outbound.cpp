// Tenant migrations of what sends data out of a tenant: the creator and
// pointer stamps of sources, endpoints and actions, runbook action runs, the
// issue trackers, the claims on queued rows, and the order of an alert's
// deliveries. Released texts: never edit
// one, add a version instead.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// Who created a source, an endpoint or an action; empty when unknown. One
// text for both engines.
constexpr char kBothV16[] = R"sql(ALTER TABLE sources ADD COLUMN created_by TEXT NOT NULL DEFAULT '';
ALTER TABLE webhook_endpoints ADD COLUMN created_by TEXT NOT NULL DEFAULT '';
ALTER TABLE actions ADD COLUMN created_by TEXT NOT NULL DEFAULT '';)sql";

// Who last pointed an endpoint or an action at its destination. One text
// for both engines.
constexpr char kBothV18[] = R"sql(ALTER TABLE webhook_endpoints ADD COLUMN pointed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE actions ADD COLUMN pointed_by TEXT NOT NULL DEFAULT '';)sql";

// How an execution came about and who ran it by hand. Test calls were
// logged before the column existed; their event names them. One text for
// both engines.
constexpr char kBothV24[] =
    R"sql(ALTER TABLE action_executions ADD COLUMN triggered_by TEXT NOT NULL DEFAULT 'alert';
ALTER TABLE action_executions ADD COLUMN run_by TEXT NOT NULL DEFAULT '';
UPDATE action_executions SET triggered_by = 'test' WHERE event = 'alert.test';)sql";

// Trackers, the issues linked to incidents, and the queue of tracker calls.
// The inbound webhook secret comes with version 42.
constexpr char kSqliteV36[] = R"sql(CREATE TABLE IF NOT EXISTS issue_trackers (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  base_url TEXT NOT NULL,
  repo TEXT NOT NULL,
  token_sealed TEXT NOT NULL,
  labels_json TEXT NOT NULL,
  trigger_on TEXT NOT NULL,
  min_severity TEXT NOT NULL,
  close_on_resolve INTEGER NOT NULL,
  repo_public INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS incident_links (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  tracker_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  repo TEXT NOT NULL,
  kind TEXT NOT NULL,
  number INTEGER NOT NULL,
  url TEXT NOT NULL,
  created_by TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_links_by_incident ON incident_links (incident_id, created_at);
CREATE TABLE IF NOT EXISTS issue_jobs (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  tracker_id TEXT NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS issue_jobs_due ON issue_jobs (status, next_attempt_at);)sql";

constexpr char kPostgresV36[] = R"sql(CREATE TABLE IF NOT EXISTS issue_trackers (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  base_url TEXT NOT NULL,
  repo TEXT NOT NULL,
  token_sealed TEXT NOT NULL,
  labels_json TEXT NOT NULL,
  trigger_on TEXT NOT NULL,
  min_severity TEXT NOT NULL,
  close_on_resolve BIGINT NOT NULL,
  repo_public BIGINT NOT NULL,
  created_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS incident_links (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  tracker_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  repo TEXT NOT NULL,
  kind TEXT NOT NULL,
  number BIGINT NOT NULL,
  url TEXT NOT NULL,
  created_by TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS incident_links_by_incident ON incident_links (incident_id, created_at);
CREATE TABLE IF NOT EXISTS issue_jobs (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL,
  tracker_id TEXT NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts BIGINT NOT NULL,
  next_attempt_at BIGINT NOT NULL,
  last_error TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS issue_jobs_due ON issue_jobs (status, next_attempt_at);)sql";

// Inbound tracker webhooks: the tracker's sealed secret, and the deliveries
// already accepted, a duplicate being a repeat of either the identifier or
// the exact body.
constexpr char kSqliteV42[] =
    R"sql(ALTER TABLE issue_trackers ADD COLUMN webhook_secret_sealed TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS issue_webhook_deliveries (
  tracker_id TEXT NOT NULL,
  delivery_id TEXT NOT NULL,
  body_sha256 TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (tracker_id, delivery_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS issue_webhook_deliveries_by_body
  ON issue_webhook_deliveries (tracker_id, body_sha256);)sql";

constexpr char kPostgresV42[] =
    R"sql(ALTER TABLE issue_trackers ADD COLUMN webhook_secret_sealed TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS issue_webhook_deliveries (
  tracker_id TEXT NOT NULL,
  delivery_id TEXT NOT NULL,
  body_sha256 TEXT NOT NULL,
  received_at BIGINT NOT NULL,
  PRIMARY KEY (tracker_id, delivery_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS issue_webhook_deliveries_by_body
  ON issue_webhook_deliveries (tracker_id, body_sha256);)sql";

// Rows that existed with no pointing account recorded wait for a member's
// review; rows made later start unflagged. One text for both engines, so the
// flag is INTEGER on PostgreSQL too.
constexpr char kBothV50[] =
    R"sql(ALTER TABLE webhook_endpoints ADD COLUMN pointer_review INTEGER NOT NULL DEFAULT 0;
ALTER TABLE actions ADD COLUMN pointer_review INTEGER NOT NULL DEFAULT 0;
UPDATE webhook_endpoints SET pointer_review = 1 WHERE pointed_by = '';
UPDATE actions SET pointer_review = 1 WHERE pointed_by = '';)sql";

// Claims on the rows that leave the machine: the token of the claim that
// holds a row (empty: none) and the Unix second from which another daemon
// may take it over. Several daemons on one database send each row once.
constexpr char kSqliteV56[] = R"sql(ALTER TABLE deliveries ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE deliveries ADD COLUMN claimed_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE action_executions ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE action_executions ADD COLUMN claimed_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE issue_jobs ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE issue_jobs ADD COLUMN claimed_until INTEGER NOT NULL DEFAULT 0;)sql";

constexpr char kPostgresV56[] = R"sql(ALTER TABLE deliveries ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE deliveries ADD COLUMN claimed_until BIGINT NOT NULL DEFAULT 0;
ALTER TABLE action_executions ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE action_executions ADD COLUMN claimed_until BIGINT NOT NULL DEFAULT 0;
ALTER TABLE issue_jobs ADD COLUMN claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE issue_jobs ADD COLUMN claimed_until BIGINT NOT NULL DEFAULT 0;)sql";

// The order of an alert's deliveries and the failing relay. `queue_seq`
// numbers the rows of alert events in the order their changes committed
// (from the tenant's counter `seq.delivery_seq`; 0 for notices and for rows
// written before), so an endpoint gets an alert's events in that order.
// `failing_since` is when an endpoint's current failure streak began; the
// streaks already running are taken to have begun at their last failure.
constexpr char kSqliteV57[] = R"sql(ALTER TABLE seq ADD COLUMN delivery_seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deliveries ADD COLUMN queue_seq INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS deliveries_by_alert ON deliveries (endpoint_id, alert_id, status, queue_seq);
ALTER TABLE webhook_endpoints ADD COLUMN failing_since INTEGER;
UPDATE webhook_endpoints SET failing_since = last_error_at WHERE consecutive_failures > 0;)sql";

constexpr char kPostgresV57[] = R"sql(ALTER TABLE seq ADD COLUMN delivery_seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE deliveries ADD COLUMN queue_seq BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS deliveries_by_alert ON deliveries (endpoint_id, alert_id, status, queue_seq);
ALTER TABLE webhook_endpoints ADD COLUMN failing_since BIGINT;
UPDATE webhook_endpoints SET failing_since = last_error_at WHERE consecutive_failures > 0;)sql";

}  // namespace

std::vector<migrate::Migration> OutboundMigrations() {
  return {
      {16, kBothV16, kBothV16},        // createdByMigration
      {18, kBothV18, kBothV18},        // pointedByMigration
      {24, kBothV24, kBothV24},        // actionRunsMigration
      {36, kSqliteV36, kPostgresV36},  // issueTrackersMigration
      {42, kSqliteV42, kPostgresV42},  // issueWebhooksMigration
      {50, kBothV50, kBothV50},        // pointerReviewMigration
      {56, kSqliteV56, kPostgresV56},  // outboundClaimsMigration
      {57, kSqliteV57, kPostgresV57},  // deliveryOrderMigration
  };
}

}  // namespace vn::store::internal
