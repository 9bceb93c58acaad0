// Tenant migrations of checks: definitions, run history and state, browser
// scripts, runs and metering, single placement, and the refresh of agents'
// assignments when local-only kinds left them. Released texts: never edit
// one, add a version instead.

#include "store/tenant_migrations_internal.h"

namespace vn::store::internal {
namespace {

// SQLite only; PostgreSQL has the table from its baseline at 14.
constexpr char kSqliteV8[] = R"sql(CREATE TABLE IF NOT EXISTS checks (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  addon TEXT NOT NULL,
  params_json TEXT NOT NULL,
  interval_seconds INTEGER NOT NULL,
  timeout_seconds INTEGER NOT NULL DEFAULT 10,
  sources_json TEXT NOT NULL,
  alert_rule TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (project, name)
);)sql";

// Run counters per check, source and bucket (5 minutes and 1 hour), and the
// latest state of each check on each source.
constexpr char kSqliteV26[] = R"sql(CREATE TABLE IF NOT EXISTS check_buckets (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  source TEXT NOT NULL,
  grain INTEGER NOT NULL,
  bucket_start INTEGER NOT NULL,
  runs INTEGER NOT NULL,
  up INTEGER NOT NULL,
  degraded INTEGER NOT NULL,
  down INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  latency_sum REAL NOT NULL,
  latency_count INTEGER NOT NULL,
  latency_max REAL NOT NULL,
  PRIMARY KEY (project, check_name, source, grain, bucket_start)
);
CREATE TABLE IF NOT EXISTS check_state (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  since INTEGER NOT NULL,
  last_run INTEGER NOT NULL,
  consecutive INTEGER NOT NULL,
  PRIMARY KEY (project, check_name, source)
);)sql";

constexpr char kPostgresV26[] = R"sql(CREATE TABLE IF NOT EXISTS check_buckets (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  source TEXT NOT NULL,
  grain BIGINT NOT NULL,
  bucket_start BIGINT NOT NULL,
  runs BIGINT NOT NULL,
  up BIGINT NOT NULL,
  degraded BIGINT NOT NULL,
  down BIGINT NOT NULL,
  errors BIGINT NOT NULL,
  latency_sum DOUBLE PRECISION NOT NULL,
  latency_count BIGINT NOT NULL,
  latency_max DOUBLE PRECISION NOT NULL,
  PRIMARY KEY (project, check_name, source, grain, bucket_start)
);
CREATE TABLE IF NOT EXISTS check_state (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  since BIGINT NOT NULL,
  last_run BIGINT NOT NULL,
  consecutive BIGINT NOT NULL,
  PRIMARY KEY (project, check_name, source)
);)sql";

// A check's sealed environment and its names; browser script versions, runs
// (read newest first per check) and the metered run time of each month.
constexpr char kSqliteV44[] = R"sql(ALTER TABLE checks ADD COLUMN env_sealed TEXT;
ALTER TABLE checks ADD COLUMN env_keys TEXT;
CREATE TABLE IF NOT EXISTS browser_script_versions (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  version INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  script TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, check_name, version)
);
CREATE TABLE IF NOT EXISTS browser_runs (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  run_id TEXT NOT NULL,
  source TEXT NOT NULL,
  server_id TEXT NOT NULL DEFAULT '',
  script_version INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  steps_json TEXT NOT NULL,
  lcp_ms REAL,
  cls REAL,
  inp_ms REAL,
  artifacts_json TEXT,
  artifacts_expire_at INTEGER,
  PRIMARY KEY (project, check_name, run_id)
);
CREATE INDEX IF NOT EXISTS browser_runs_by_time ON browser_runs (project, check_name, received_at);
CREATE TABLE IF NOT EXISTS browser_usage (
  month TEXT PRIMARY KEY,
  run_ms INTEGER NOT NULL
);)sql";

constexpr char kPostgresV44[] = R"sql(ALTER TABLE checks ADD COLUMN env_sealed TEXT;
ALTER TABLE checks ADD COLUMN env_keys TEXT;
CREATE TABLE IF NOT EXISTS browser_script_versions (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  version BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  bytes BIGINT NOT NULL,
  script TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (project, check_name, version)
);
CREATE TABLE IF NOT EXISTS browser_runs (
  project TEXT NOT NULL,
  check_name TEXT NOT NULL,
  run_id TEXT NOT NULL,
  source TEXT NOT NULL,
  server_id TEXT NOT NULL DEFAULT '',
  script_version BIGINT NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  received_at BIGINT NOT NULL,
  duration_ms BIGINT NOT NULL,
  steps_json TEXT NOT NULL,
  lcp_ms DOUBLE PRECISION,
  cls DOUBLE PRECISION,
  inp_ms DOUBLE PRECISION,
  artifacts_json TEXT,
  artifacts_expire_at BIGINT,
  PRIMARY KEY (project, check_name, run_id)
);
CREATE INDEX IF NOT EXISTS browser_runs_by_time ON browser_runs (project, check_name, received_at);
CREATE TABLE IF NOT EXISTS browser_usage (
  month TEXT PRIMARY KEY,
  run_ms BIGINT NOT NULL
);)sql";

// Single placement: the agent sources marked for it and the kinds their
// agents run, why a check runs nowhere, and a per-source state reason.
constexpr char kSqliteV45[] =
    R"sql(ALTER TABLE sources ADD COLUMN single_placement INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sources ADD COLUMN addons_json TEXT;
ALTER TABLE checks ADD COLUMN placement_note TEXT NOT NULL DEFAULT '';
ALTER TABLE check_state ADD COLUMN reason TEXT NOT NULL DEFAULT '';)sql";

constexpr char kPostgresV45[] =
    R"sql(ALTER TABLE sources ADD COLUMN IF NOT EXISTS single_placement BIGINT NOT NULL DEFAULT 0;
ALTER TABLE sources ADD COLUMN IF NOT EXISTS addons_json TEXT;
ALTER TABLE checks ADD COLUMN IF NOT EXISTS placement_note TEXT NOT NULL DEFAULT '';
ALTER TABLE check_state ADD COLUMN IF NOT EXISTS reason TEXT NOT NULL DEFAULT '';)sql";

// Runs started by run-now are told apart from scheduled ones. One text for
// both engines.
constexpr char kBothV46[] =
    R"sql(ALTER TABLE browser_runs ADD COLUMN run_trigger TEXT NOT NULL DEFAULT 'schedule';)sql";

// The latest result detail of synthetic checks. One text for both engines.
constexpr char kBothV47[] = R"sql(ALTER TABLE check_state ADD COLUMN last_result TEXT;)sql";

// Whether the check carried sealed environment values when the run came in.
constexpr char kSqliteV48[] =
    R"sql(ALTER TABLE browser_runs ADD COLUMN sealed_env INTEGER NOT NULL DEFAULT 0;)sql";

constexpr char kPostgresV48[] =
    R"sql(ALTER TABLE browser_runs ADD COLUMN IF NOT EXISTS sealed_env BIGINT NOT NULL DEFAULT 0;)sql";

// Agents stopped running the local-only kinds; raising the configuration
// version of each project that has one makes its agents fetch their
// assignments again and drop them. One text for both engines.
constexpr char kBothV51[] = R"sql(UPDATE projects SET version = version + 1
  WHERE name IN (SELECT project FROM checks WHERE addon IN ('logwatch', 'sshcheck'));)sql";

}  // namespace

std::vector<migrate::Migration> CheckMigrations() {
  return {
      {8, kSqliteV8, kNoOp},           // checksMigration
      {26, kSqliteV26, kPostgresV26},  // checkHistoryMigration
      {44, kSqliteV44, kPostgresV44},  // browserMigration
      {45, kSqliteV45, kPostgresV45},  // singlePlacementMigration
      {46, kBothV46, kBothV46},        // browserTriggerMigration
      {47, kBothV47, kBothV47},        // lastResultMigration
      {48, kSqliteV48, kPostgresV48},  // browserSealedEnvMigration
      {51, kBothV51, kBothV51},        // localOnlyVersionMigration
  };
}

}  // namespace vn::store::internal
