// Control migrations 1 to 18. SQLite databases went through these steps one
// by one; PostgreSQL records 1 to 17 as no-ops and builds the whole schema at
// 18. Released texts: never edit one, add a version instead.

#include "control/control_migrations_internal.h"

namespace vn::control::internal {
namespace {

// The PostgreSQL text of every version below 18: PostgreSQL builds the whole
// schema at 18, so there is nothing to do earlier.
constexpr char kNoOp[] = "-- explicit per-engine no-op";

// The first schema: identities, tenants, credentials, the audit log, push
// devices and the public report registry. `plan` and the invite creator
// columns are here from the start; on SQLite the two creator indexes come
// from the repairs that run after the migrations.
constexpr char kSqliteV1[] = R"sql(CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  plan TEXT NOT NULL DEFAULT 'free',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS memberships (
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, tenant_id)
);
CREATE INDEX IF NOT EXISTS memberships_by_tenant ON memberships (tenant_id);
CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  key_sha256 TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS api_keys_by_tenant ON api_keys (tenant_id);
CREATE TABLE IF NOT EXISTS sessions (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS invites (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  redeemed_at INTEGER,
  revoked_at INTEGER,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS invites_by_tenant ON invites (tenant_id);
CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_log_by_tenant ON audit_log (tenant_id, created_at);
CREATE TABLE IF NOT EXISTS device_tokens (
  token TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  platform TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS device_tokens_by_account ON device_tokens (account_id);
CREATE TABLE IF NOT EXISTS public_reports (
  public_uuid TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at INTEGER NOT NULL
);)sql";

// One device token may serve several accounts: the key becomes
// (account_id, token). SQLite cannot change a primary key in place, so the
// table is rebuilt and its rows copied. Nothing references device_tokens,
// so the drop and rename are safe with foreign keys enforced.
constexpr char kSqliteV2[] = R"sql(CREATE TABLE device_tokens_new (
  token TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  platform TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, token)
);
INSERT INTO device_tokens_new (token, account_id, platform, created_at, last_seen_at)
  SELECT token, account_id, platform, created_at, last_seen_at FROM device_tokens;
DROP TABLE device_tokens;
ALTER TABLE device_tokens_new RENAME TO device_tokens;
CREATE INDEX IF NOT EXISTS device_tokens_by_account ON device_tokens (account_id);
CREATE INDEX IF NOT EXISTS device_tokens_by_token ON device_tokens (token);)sql";

constexpr char kSqliteV3[] = R"sql(CREATE TABLE IF NOT EXISTS password_resets (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE INDEX IF NOT EXISTS password_resets_by_account ON password_resets (account_id);)sql";

constexpr char kSqliteV4[] = R"sql(ALTER TABLE tenants ADD COLUMN data_plane_url TEXT;)sql";

// Pairing codes (account codes only at first: account_id is required until
// version 8), relay keys and box pairings.
constexpr char kSqliteV5[] =
    R"sql(ALTER TABLE accounts ADD COLUMN display_name TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS pairings (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  account_id TEXT NOT NULL REFERENCES accounts (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER,
  receipt_sha256 TEXT,
  receipt_expires_at INTEGER,
  receipt_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS pairings_by_receipt ON pairings (receipt_sha256);
CREATE INDEX IF NOT EXISTS pairings_by_tenant ON pairings (tenant_id);
CREATE TABLE IF NOT EXISTS relay_keys (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  secret TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS relay_keys_by_tenant ON relay_keys (tenant_id);
CREATE TABLE IF NOT EXISTS box_pairings (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  account_id TEXT NOT NULL REFERENCES accounts (id),
  box_account_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER,
  PRIMARY KEY (tenant_id, box_account_id)
);
CREATE INDEX IF NOT EXISTS box_pairings_by_account ON box_pairings (tenant_id, account_id);)sql";

constexpr char kSqliteV6[] = R"sql(CREATE TABLE IF NOT EXISTS relay_seen (
  tenant_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, alert_id, event, at)
);
CREATE INDEX IF NOT EXISTS relay_seen_by_age ON relay_seen (seen_at);)sql";

constexpr char kSqliteV7[] = R"sql(ALTER TABLE tenants ADD COLUMN hosted_tenant_id TEXT;
ALTER TABLE tenants ADD COLUMN box_public_url TEXT;)sql";

// Seat codes: a code may name no account until it is redeemed, and may be
// bound to an address and grant a role. Rebuilt because SQLite cannot drop
// a NOT NULL; every row is an account code and keeps its columns.
constexpr char kSqliteV8[] = R"sql(CREATE TABLE pairings_new (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  account_id TEXT REFERENCES accounts (id),
  bound_email TEXT,
  grant_role TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER,
  receipt_sha256 TEXT,
  receipt_expires_at INTEGER,
  receipt_used_at INTEGER
);
INSERT INTO pairings_new (token_sha256, tenant_id, account_id, created_at, expires_at,
    consumed_at, receipt_sha256, receipt_expires_at, receipt_used_at)
  SELECT token_sha256, tenant_id, account_id, created_at, expires_at,
    consumed_at, receipt_sha256, receipt_expires_at, receipt_used_at FROM pairings;
DROP TABLE pairings;
ALTER TABLE pairings_new RENAME TO pairings;
CREATE INDEX IF NOT EXISTS pairings_by_receipt ON pairings (receipt_sha256);
CREATE INDEX IF NOT EXISTS pairings_by_tenant ON pairings (tenant_id);)sql";

constexpr char kSqliteV9[] =
    R"sql(ALTER TABLE device_tokens ADD COLUMN critical_alerts INTEGER NOT NULL DEFAULT 0;)sql";

// A tenant paired before the column existed is stamped with its earliest
// box pairing, revoked ones included: they prove the tenant was paired.
constexpr char kSqliteV10[] = R"sql(ALTER TABLE tenants ADD COLUMN box_paired_at INTEGER;
UPDATE tenants
  SET box_paired_at = (SELECT MIN(box_pairings.created_at) FROM box_pairings
                       WHERE box_pairings.tenant_id = tenants.id)
  WHERE id IN (SELECT tenant_id FROM box_pairings);)sql";

// Box pairings left live by members who had already left the tenant are
// revoked now; an already revoked pairing keeps its time.
constexpr char kSqliteV11[] = R"sql(UPDATE box_pairings
  SET revoked_at = CAST(strftime('%s', 'now') AS INTEGER)
  WHERE revoked_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM memberships
                    WHERE memberships.account_id = box_pairings.account_id
                      AND memberships.tenant_id = box_pairings.tenant_id);)sql";

// Older pairings left only a "pair.create" audit entry: a tenant still
// without a stamp takes the earliest of its box pairings and those entries.
constexpr char kSqliteV12[] = R"sql(UPDATE tenants
  SET box_paired_at = (
    SELECT MIN(evidence.paired_at) FROM (
      SELECT tenant_id, created_at AS paired_at FROM box_pairings
      UNION ALL
      SELECT tenant_id, created_at AS paired_at FROM audit_log WHERE action = 'pair.create'
    ) AS evidence
    WHERE evidence.tenant_id = tenants.id)
  WHERE box_paired_at IS NULL
    AND id IN (SELECT tenant_id FROM box_pairings
               UNION
               SELECT tenant_id FROM audit_log WHERE action = 'pair.create');)sql";

constexpr char kSqliteV13[] = R"sql(CREATE INDEX IF NOT EXISTS audit_log_pair_create
  ON audit_log (tenant_id, created_at) WHERE action = 'pair.create';)sql";

constexpr char kSqliteV14[] = R"sql(CREATE TABLE IF NOT EXISTS source_census (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, project, name)
);
CREATE INDEX IF NOT EXISTS source_census_by_name ON source_census (name);)sql";

constexpr char kSqliteV15[] = R"sql(CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY,
  pool TEXT NOT NULL,
  region TEXT NOT NULL,
  provider TEXT NOT NULL,
  asn TEXT NOT NULL DEFAULT '',
  token_sha256 TEXT NOT NULL UNIQUE,
  capacity_slots INTEGER NOT NULL,
  observed_slots INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS servers_placement ON servers (pool, region, status);)sql";

constexpr char kSqliteV16[] = R"sql(CREATE TABLE IF NOT EXISTS fleet_reservations (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  pool TEXT NOT NULL,
  region TEXT NOT NULL,
  cost REAL NOT NULL,
  free_tier INTEGER NOT NULL,
  reserved_at INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, project, name, region)
);
CREATE INDEX IF NOT EXISTS fleet_reservations_by_region ON fleet_reservations (pool, region);)sql";

// Pushes go out through two services only; a device registered under any
// other platform name is taken for an iOS device.
constexpr char kSqliteV17[] =
    R"sql(UPDATE device_tokens SET platform = 'ios' WHERE platform NOT IN ('ios', 'android');)sql";

constexpr char kSqliteV18[] =
    R"sql(ALTER TABLE servers ADD COLUMN agent_version TEXT NOT NULL DEFAULT '';
ALTER TABLE servers ADD COLUMN agent_commit TEXT NOT NULL DEFAULT '';)sql";

// PostgreSQL builds the whole schema at 18: the seventeen tables as SQLite has
// them after version 18, with the same column order, BIGINT for times,
// counters and flags and DOUBLE PRECISION for decimals, plus the two invites
// indexes on the creator that SQLite gets from the repairs after migrating.
constexpr char postgresBaseline[] = R"sql(CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  display_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  plan TEXT NOT NULL DEFAULT 'free',
  created_at BIGINT NOT NULL,
  data_plane_url TEXT,
  hosted_tenant_id TEXT,
  box_public_url TEXT,
  box_paired_at BIGINT
);
CREATE TABLE IF NOT EXISTS memberships (
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  role TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (account_id, tenant_id)
);
CREATE INDEX IF NOT EXISTS memberships_by_tenant ON memberships (tenant_id);
CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  key_sha256 TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at BIGINT NOT NULL,
  revoked_at BIGINT
);
CREATE INDEX IF NOT EXISTS api_keys_by_tenant ON api_keys (tenant_id);
CREATE TABLE IF NOT EXISTS sessions (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS invites (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  redeemed_at BIGINT,
  revoked_at BIGINT,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS invites_by_tenant ON invites (tenant_id);
CREATE INDEX IF NOT EXISTS invites_by_creator ON invites (tenant_id, created_by);
CREATE INDEX IF NOT EXISTS invites_by_creator_account ON invites (created_by);
CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_log_by_tenant ON audit_log (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS audit_log_pair_create
  ON audit_log (tenant_id, created_at) WHERE action = 'pair.create';
CREATE TABLE IF NOT EXISTS device_tokens (
  token TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  platform TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL,
  critical_alerts BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, token)
);
CREATE INDEX IF NOT EXISTS device_tokens_by_account ON device_tokens (account_id);
CREATE INDEX IF NOT EXISTS device_tokens_by_token ON device_tokens (token);
CREATE TABLE IF NOT EXISTS public_reports (
  public_uuid TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS password_resets (
  token_sha256 TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  consumed_at BIGINT
);
CREATE INDEX IF NOT EXISTS password_resets_by_account ON password_resets (account_id);
CREATE TABLE IF NOT EXISTS pairings (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  account_id TEXT REFERENCES accounts (id),
  bound_email TEXT,
  grant_role TEXT,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  consumed_at BIGINT,
  receipt_sha256 TEXT,
  receipt_expires_at BIGINT,
  receipt_used_at BIGINT
);
CREATE INDEX IF NOT EXISTS pairings_by_receipt ON pairings (receipt_sha256);
CREATE INDEX IF NOT EXISTS pairings_by_tenant ON pairings (tenant_id);
CREATE TABLE IF NOT EXISTS relay_keys (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  secret TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT
);
CREATE INDEX IF NOT EXISTS relay_keys_by_tenant ON relay_keys (tenant_id);
CREATE TABLE IF NOT EXISTS box_pairings (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  account_id TEXT NOT NULL REFERENCES accounts (id),
  box_account_id TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT,
  PRIMARY KEY (tenant_id, box_account_id)
);
CREATE INDEX IF NOT EXISTS box_pairings_by_account ON box_pairings (tenant_id, account_id);
CREATE TABLE IF NOT EXISTS relay_seen (
  tenant_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  at BIGINT NOT NULL,
  seen_at BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, alert_id, event, at)
);
CREATE INDEX IF NOT EXISTS relay_seen_by_age ON relay_seen (seen_at);
CREATE TABLE IF NOT EXISTS source_census (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, project, name)
);
CREATE INDEX IF NOT EXISTS source_census_by_name ON source_census (name);
CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY,
  pool TEXT NOT NULL,
  region TEXT NOT NULL,
  provider TEXT NOT NULL,
  asn TEXT NOT NULL DEFAULT '',
  token_sha256 TEXT NOT NULL UNIQUE,
  capacity_slots BIGINT NOT NULL,
  observed_slots BIGINT NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  last_seen BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  agent_version TEXT NOT NULL DEFAULT '',
  agent_commit TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS servers_placement ON servers (pool, region, status);
CREATE TABLE IF NOT EXISTS fleet_reservations (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  pool TEXT NOT NULL,
  region TEXT NOT NULL,
  cost DOUBLE PRECISION NOT NULL,
  free_tier BIGINT NOT NULL,
  reserved_at BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, project, name, region)
);
CREATE INDEX IF NOT EXISTS fleet_reservations_by_region ON fleet_reservations (pool, region);)sql";

}  // namespace

std::vector<migrate::Migration> BaseMigrations() {
  return {
      {1, kSqliteV1, kNoOp},               // accounts, tenants, credentials, audit
      {2, kSqliteV2, kNoOp},               // device_tokens keyed by account and token
      {3, kSqliteV3, kNoOp},               // password_resets
      {4, kSqliteV4, kNoOp},               // tenants.data_plane_url
      {5, kSqliteV5, kNoOp},               // display names, pairings, relay keys, box pairings
      {6, kSqliteV6, kNoOp},               // relay_seen
      {7, kSqliteV7, kNoOp},               // tenants' hosted counterpart
      {8, kSqliteV8, kNoOp},               // pairings for seat codes
      {9, kSqliteV9, kNoOp},               // device_tokens.critical_alerts
      {10, kSqliteV10, kNoOp},             // tenants.box_paired_at
      {11, kSqliteV11, kNoOp},             // revoke orphaned box pairings
      {12, kSqliteV12, kNoOp},             // box_paired_at from audit evidence
      {13, kSqliteV13, kNoOp},             // audit_log_pair_create
      {14, kSqliteV14, kNoOp},             // source_census
      {15, kSqliteV15, kNoOp},             // servers
      {16, kSqliteV16, kNoOp},             // fleet_reservations
      {17, kSqliteV17, kNoOp},             // device platforms
      {18, kSqliteV18, postgresBaseline},  // servers' agent release
  };
}

}  // namespace vn::control::internal
