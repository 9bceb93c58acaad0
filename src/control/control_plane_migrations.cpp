// Control migrations of the control plane itself: sign-up and e-mail
// verification, suspension, web sessions and server secrets, the tenants'
// assistant switches, project grants, custom roles, owed departures, the due
// records and the daemons that share a database.
// Released texts: never edit one, add a version instead.

#include "control/control_migrations_internal.h"

namespace vn::control::internal {
namespace {

// Sign-ups and e-mail changes waiting for their verification link.
constexpr char kSqliteV20[] = R"sql(CREATE TABLE IF NOT EXISTS pending_signups (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_signups_by_email ON pending_signups (email);
CREATE TABLE IF NOT EXISTS email_changes (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  new_email TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS email_changes_by_account ON email_changes (account_id);)sql";

constexpr char kPostgresV20[] = R"sql(CREATE TABLE IF NOT EXISTS pending_signups (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_signups_by_email ON pending_signups (email);
CREATE TABLE IF NOT EXISTS email_changes (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  new_email TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS email_changes_by_account ON email_changes (account_id);)sql";

// Accounts that existed before verification count as verified since their
// creation; a creation time that is not positive becomes 1, since 0 means
// "not verified".
constexpr char kSqliteV21[] =
    R"sql(ALTER TABLE accounts ADD COLUMN email_verified_at INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET email_verified_at = CASE WHEN created_at > 0 THEN created_at ELSE 1 END;)sql";

constexpr char kPostgresV21[] =
    R"sql(ALTER TABLE accounts ADD COLUMN email_verified_at BIGINT NOT NULL DEFAULT 0;
UPDATE accounts SET email_verified_at = CASE WHEN created_at > 0 THEN created_at ELSE 1 END;)sql";

// Suspension and the per-account cap on owned tenants; one text for both
// engines, so the two numbers are INTEGER on PostgreSQL too.
constexpr char kBothV24[] = R"sql(ALTER TABLE accounts ADD COLUMN suspended_at INTEGER;
ALTER TABLE accounts ADD COLUMN suspended_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN max_owned_tenants INTEGER;)sql";

// Web sessions share the sessions table with bearer sessions; existing rows
// are bearer sessions. server_secrets holds the daemon's named random keys.
constexpr char kSqliteV26[] =
    R"sql(ALTER TABLE sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'bearer';
ALTER TABLE sessions ADD COLUMN persistent INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS server_secrets (
  name TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV26[] =
    R"sql(ALTER TABLE sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'bearer';
ALTER TABLE sessions ADD COLUMN persistent INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN last_seen_at BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS server_secrets (
  name TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  created_at BIGINT NOT NULL
);)sql";

// The tenants' assistant switches, off by default.
constexpr char kSqliteV29[] =
    R"sql(ALTER TABLE tenants ADD COLUMN ai_incident_writes INTEGER NOT NULL DEFAULT 0;)sql";

constexpr char kPostgresV29[] =
    R"sql(ALTER TABLE tenants ADD COLUMN IF NOT EXISTS ai_incident_writes BIGINT NOT NULL DEFAULT 0;)sql";

constexpr char kSqliteV30[] =
    R"sql(ALTER TABLE tenants ADD COLUMN ai_actions INTEGER NOT NULL DEFAULT 0;)sql";

constexpr char kPostgresV30[] =
    R"sql(ALTER TABLE tenants ADD COLUMN IF NOT EXISTS ai_actions BIGINT NOT NULL DEFAULT 0;)sql";

// Members limited to projects. A member's grants hang off the membership and
// go with it. One text for both engines.
constexpr char kBothV35[] =
    R"sql(ALTER TABLE memberships ADD COLUMN project_limited INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS membership_project_grants (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  project TEXT NOT NULL,
  role TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, account_id, project),
  FOREIGN KEY (account_id, tenant_id) REFERENCES memberships (account_id, tenant_id)
    ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS membership_project_grants_by_project
  ON membership_project_grants (tenant_id, project);
ALTER TABLE invites ADD COLUMN projects TEXT;)sql";

// One text for both engines.
constexpr char kBothV36[] = R"sql(CREATE TABLE IF NOT EXISTS custom_roles (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  permissions TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, id),
  UNIQUE (tenant_id, name_key)
);)sql";

// No foreign keys: a debt outlives its tenant and its account until it is
// settled. One text for both engines.
constexpr char kBothV37[] = R"sql(CREATE TABLE IF NOT EXISTS departures_owed (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  owed_since BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, account_id)
);)sql";

// When each tenant whose store is closed next has background work due, so
// a start need not open the store to learn it. A row describes a closed
// store only; no foreign key, since the row goes when the tenant's store is
// dropped. next_at NULL: nothing before a request. One text for both engines.
constexpr char kBothV38[] = R"sql(CREATE TABLE IF NOT EXISTS tenant_due (
  tenant_id TEXT PRIMARY KEY,
  next_at BIGINT
);)sql";

// The daemons sharing one PostgreSQL database, each with the time (Unix
// seconds, by the database's clock) it was last heard from; 0: it stopped
// cleanly. A daemon that finds another's row stale removes it and takes
// over the work only that daemon knew of. SQLite has one daemon and never
// writes it. One text for both engines.
constexpr char kBothV41[] = R"sql(CREATE TABLE IF NOT EXISTS daemons (
  id TEXT PRIMARY KEY,
  seen_at BIGINT NOT NULL
);)sql";

}  // namespace

std::vector<migrate::Migration> ControlPlaneMigrations() {
  return {
      {20, kSqliteV20, kPostgresV20},  // pending_signups, email_changes
      {21, kSqliteV21, kPostgresV21},  // accounts.email_verified_at
      {24, kBothV24, kBothV24},        // suspension, owned-tenant cap
      {26, kSqliteV26, kPostgresV26},  // web sessions, server_secrets
      {29, kSqliteV29, kPostgresV29},  // tenants.ai_incident_writes
      {30, kSqliteV30, kPostgresV30},  // tenants.ai_actions
      {35, kBothV35, kBothV35},        // project grants, invites.projects
      {36, kBothV36, kBothV36},        // custom_roles
      {37, kBothV37, kBothV37},        // departures_owed
      {38, kBothV38, kBothV38},        // tenant_due
      {41, kBothV41, kBothV41},        // daemons
  };
}

}  // namespace vn::control::internal
