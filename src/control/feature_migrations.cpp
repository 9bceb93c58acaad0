// Control migrations owned by features outside the control plane: pairing and
// the relay, the OAuth store, the status-page registries and the probe fleet.
// Each group is what its feature registers. Released texts: never edit one,
// add a version instead.

#include "control/control_migrations_internal.h"

namespace vn::control::internal {
namespace {

// --- Pairing and the hosted side of the relay -------------------------------

// Who minted each seat code over the API. One text for both engines.
constexpr char kBothV19[] = R"sql(CREATE TABLE IF NOT EXISTS pairing_creators (
  token_sha256 TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  created_by TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS pairing_creators_by_creator
  ON pairing_creators (created_by, tenant_id);)sql";

// "pairing" marks keys minted by box pairing. One text for both engines.
constexpr char kBothV22[] =
    R"sql(ALTER TABLE api_keys ADD COLUMN origin TEXT NOT NULL DEFAULT '';)sql";

// One text for both engines, so the times are INTEGER on PostgreSQL too.
constexpr char kBothV25[] = R"sql(CREATE TABLE IF NOT EXISTS box_activity (
  tenant_id TEXT PRIMARY KEY,
  last_relay_at INTEGER,
  last_heartbeat_at INTEGER,
  last_version TEXT NOT NULL DEFAULT ''
);)sql";

// A phone has one signed-in account at a time, so a device token belongs to
// one account: the latest registration of each token keeps it (on a tie of
// times, the greater account ID), and the token index becomes unique. One
// text for both engines.
constexpr char kBothV39[] = R"sql(DELETE FROM device_tokens WHERE EXISTS (
  SELECT 1 FROM device_tokens later WHERE later.token = device_tokens.token
    AND (later.last_seen_at > device_tokens.last_seen_at
      OR (later.last_seen_at = device_tokens.last_seen_at AND later.account_id > device_tokens.account_id)));
DROP INDEX IF EXISTS device_tokens_by_token;
CREATE UNIQUE INDEX IF NOT EXISTS device_tokens_by_token ON device_tokens (token);)sql";

// What each try of a relayed event that is not yet taken did to each device
// it was for, so that the box's retry pushes only the devices still owed.
// One text for both engines.
constexpr char kBothV40[] = R"sql(CREATE TABLE IF NOT EXISTS relay_pushes (
  tenant_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event TEXT NOT NULL,
  at BIGINT NOT NULL,
  token TEXT NOT NULL,
  attempts BIGINT NOT NULL,
  settled BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, alert_id, event, at, token)
);
CREATE INDEX IF NOT EXISTS relay_pushes_by_age ON relay_pushes (updated_at);)sql";

// --- OAuth authorization-server store ---------------------------------------

// The whole store; the switch that admits OAuth clients is on for every
// tenant. The texts differ only in the type of the time columns.
constexpr char kSqliteV27[] = R"sql(CREATE TABLE IF NOT EXISTS oauth_clients (
  client_id TEXT PRIMARY KEY,
  client_name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_requests (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  scopes TEXT NOT NULL,
  resource TEXT NOT NULL,
  state TEXT NOT NULL,
  browser_nonce_sha256 TEXT NOT NULL,
  account_id TEXT REFERENCES accounts (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE INDEX IF NOT EXISTS oauth_requests_by_expiry ON oauth_requests (expires_at);
CREATE TABLE IF NOT EXISTS oauth_codes (
  code_sha256 TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  client_id TEXT NOT NULL,
  scopes TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  resource TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  redeemed_at INTEGER,
  grant_id TEXT
);
CREATE TABLE IF NOT EXISTS oauth_grants (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  client_id TEXT NOT NULL,
  scopes TEXT NOT NULL,
  resource TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS oauth_grants_by_member ON oauth_grants (tenant_id, account_id);
CREATE INDEX IF NOT EXISTS oauth_grants_by_account ON oauth_grants (account_id);
CREATE TABLE IF NOT EXISTS oauth_tokens (
  id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL UNIQUE,
  grant_id TEXT NOT NULL REFERENCES oauth_grants (id),
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  rotated_at INTEGER,
  successor_id TEXT
);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_grant ON oauth_tokens (grant_id);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_account ON oauth_tokens (account_id);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_tenant ON oauth_tokens (tenant_id);
ALTER TABLE tenants ADD COLUMN ai_connectors INTEGER NOT NULL DEFAULT 1;)sql";

constexpr char kPostgresV27[] = R"sql(CREATE TABLE IF NOT EXISTS oauth_clients (
  client_id TEXT PRIMARY KEY,
  client_name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  fetched_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_requests (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  scopes TEXT NOT NULL,
  resource TEXT NOT NULL,
  state TEXT NOT NULL,
  browser_nonce_sha256 TEXT NOT NULL,
  account_id TEXT REFERENCES accounts (id),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  consumed_at BIGINT
);
CREATE INDEX IF NOT EXISTS oauth_requests_by_expiry ON oauth_requests (expires_at);
CREATE TABLE IF NOT EXISTS oauth_codes (
  code_sha256 TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  client_id TEXT NOT NULL,
  scopes TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  resource TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  redeemed_at BIGINT,
  grant_id TEXT
);
CREATE TABLE IF NOT EXISTS oauth_grants (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  client_id TEXT NOT NULL,
  scopes TEXT NOT NULL,
  resource TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  last_used_at BIGINT NOT NULL,
  revoked_at BIGINT
);
CREATE INDEX IF NOT EXISTS oauth_grants_by_member ON oauth_grants (tenant_id, account_id);
CREATE INDEX IF NOT EXISTS oauth_grants_by_account ON oauth_grants (account_id);
CREATE TABLE IF NOT EXISTS oauth_tokens (
  id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL UNIQUE,
  grant_id TEXT NOT NULL REFERENCES oauth_grants (id),
  account_id TEXT NOT NULL REFERENCES accounts (id),
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  kind TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  rotated_at BIGINT,
  successor_id TEXT
);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_grant ON oauth_tokens (grant_id);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_account ON oauth_tokens (account_id);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_tenant ON oauth_tokens (tenant_id);
ALTER TABLE tenants ADD COLUMN ai_connectors INTEGER NOT NULL DEFAULT 1;)sql";

// --- Status-page registries --------------------------------------------------

// Slugs are unique across tenants; pages live in the tenant stores.
constexpr char kSqliteV28[] = R"sql(CREATE TABLE IF NOT EXISTS status_slugs (
  slug TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV28[] = R"sql(CREATE TABLE IF NOT EXISTS status_slugs (
  slug TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  created_at BIGINT NOT NULL
);)sql";

// Spent private-page pass nonces, kept until pruned.
constexpr char kSqliteV31[] = R"sql(CREATE TABLE IF NOT EXISTS status_pass_nonces (
  nonce TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV31[] = R"sql(CREATE TABLE IF NOT EXISTS status_pass_nonces (
  nonce TEXT PRIMARY KEY,
  expires_at BIGINT NOT NULL
);)sql";

// Custom domains: one per page; several tenants may claim a domain, but it
// is verified for at most one of them.
constexpr char kSqliteV32[] = R"sql(CREATE TABLE IF NOT EXISTS status_domains (
  domain TEXT NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  page_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  token TEXT NOT NULL,
  verified_at INTEGER,
  checked_at INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (domain, tenant_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS status_domains_page ON status_domains (tenant_id, page_id);
CREATE UNIQUE INDEX IF NOT EXISTS status_domains_verified
  ON status_domains (domain) WHERE verified_at IS NOT NULL;)sql";

constexpr char kPostgresV32[] = R"sql(CREATE TABLE IF NOT EXISTS status_domains (
  domain TEXT NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  page_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  token TEXT NOT NULL,
  verified_at BIGINT,
  checked_at BIGINT,
  last_error TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL,
  PRIMARY KEY (domain, tenant_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS status_domains_page ON status_domains (tenant_id, page_id);
CREATE UNIQUE INDEX IF NOT EXISTS status_domains_verified
  ON status_domains (domain) WHERE verified_at IS NOT NULL;)sql";

// --- Probe fleet --------------------------------------------------------------

// The latest statistics document of each server, as sent. One text for both
// engines, so reported_at is INTEGER on PostgreSQL too.
constexpr char kBothV23[] = R"sql(CREATE TABLE IF NOT EXISTS server_stats (
  server_id TEXT PRIMARY KEY,
  reported_at INTEGER NOT NULL,
  stats_json TEXT NOT NULL
);)sql";

constexpr char kSqliteV33[] = R"sql(CREATE TABLE IF NOT EXISTS fleet_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)sql";

constexpr char kPostgresV33[] = R"sql(CREATE TABLE IF NOT EXISTS fleet_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);)sql";

// Which releases of apps, agents, boxes and servers were seen, and when.
// One text for both engines, times BIGINT on both.
constexpr char kBothV34[] = R"sql(CREATE TABLE IF NOT EXISTS client_versions (
  account_id TEXT NOT NULL REFERENCES accounts (id),
  client_kind TEXT NOT NULL,
  version TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (account_id, client_kind, version)
);
CREATE INDEX IF NOT EXISTS client_versions_last_seen ON client_versions (last_seen);
CREATE TABLE IF NOT EXISTS agent_versions (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  project TEXT NOT NULL,
  source TEXT NOT NULL,
  version TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, project, source, version)
);
CREATE INDEX IF NOT EXISTS agent_versions_last_seen ON agent_versions (last_seen);
CREATE TABLE IF NOT EXISTS box_versions (
  tenant_id TEXT NOT NULL REFERENCES tenants (id),
  version TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, version)
);
CREATE INDEX IF NOT EXISTS box_versions_last_seen ON box_versions (last_seen);
CREATE TABLE IF NOT EXISTS server_versions (
  server_id TEXT NOT NULL,
  version TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (server_id, version)
);
CREATE INDEX IF NOT EXISTS server_versions_last_seen ON server_versions (last_seen);)sql";

}  // namespace

std::vector<migrate::Migration> PairingMigrations() {
  return {
      {19, kBothV19, kBothV19},  // pairing_creators
      {22, kBothV22, kBothV22},  // api_keys.origin
      {25, kBothV25, kBothV25},  // box_activity
      {39, kBothV39, kBothV39},  // device_tokens: one account per token
      {40, kBothV40, kBothV40},  // relay_pushes
  };
}

std::vector<migrate::Migration> OAuthMigrations() {
  return {
      {27, kSqliteV27, kPostgresV27},  // OAuth store, tenants.ai_connectors
  };
}

std::vector<migrate::Migration> StatusPageMigrations() {
  return {
      {28, kSqliteV28, kPostgresV28},  // status_slugs
      {31, kSqliteV31, kPostgresV31},  // status_pass_nonces
      {32, kSqliteV32, kPostgresV32},  // status_domains
  };
}

std::vector<migrate::Migration> FleetMigrations() {
  return {
      {23, kBothV23, kBothV23},        // server_stats
      {33, kSqliteV33, kPostgresV33},  // fleet_settings
      {34, kBothV34, kBothV34},        // version history
  };
}

}  // namespace vn::control::internal
