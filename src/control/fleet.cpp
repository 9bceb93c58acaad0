// The fleet registry: servers, their statistics, the placement setting and
// the source census. Capacity admission lives in fleet_admission.cpp.
#include "control/fleet.h"

#include <map>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "config/check.h"
#include "control/control.h"
#include "control/fleet_internal.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

// Sentinel errors thrown by the registry functions below; callers can match them by identity.
const base::Error ErrRegionPattern =
    base::Error::Sentinel("control: region must match the reserved pattern (eu-fra, us-iad, ap-sin)");
const base::Error ErrRegionProvider = base::Error::Sentinel("control: every server in a region shares one provider");
const base::Error ErrRegionHeldBySource =
    base::Error::Sentinel("control: a tenant already holds a source by that region name");
const base::Error ErrServerExists = base::Error::Sentinel("control: a server with that id already exists");
const base::Error ErrUnknownServer = base::Error::Sentinel("control: unknown server");
const base::Error ErrServerStatus = base::Error::Sentinel("control: status must be active, draining or retired");

// The table is built on the first call and the same static instance is returned to every caller.
const valid::Fields<Server>& Server::Describe() {
  static const valid::Fields<Server> fields{
      {&Server::ID, "id"},
      {&Server::Pool, "pool"},
      {&Server::Region, "region"},
      {&Server::Provider, "provider"},
      {&Server::ASN, "asn,omitempty"},
      {&Server::CapacitySlots, "capacity_slots"},
      {&Server::ObservedSlots, "observed_slots"},
      {&Server::Status, "status"},
      {&Server::Version, "version,omitempty"},
      {&Server::AgentVersion, "agent_version,omitempty"},
      {&Server::AgentCommit, "agent_commit,omitempty"},
      {&Server::LastSeen, "last_seen"},
      {&Server::CreatedAt, "created_at"},
  };
  return fields;
}

namespace {

// The column order must match the positional reads in scanServer (0 to 12); ServerByToken appends
// token_sha256 as column 13.
constexpr char kServerColumns[] =
    "id, pool, region, provider, asn, capacity_slots, observed_slots, status, version, agent_version, "
    "agent_commit, last_seen, created_at";

// Reads each column by position, so it depends on a query that selects kServerColumns first.
Server scanServer(const dialect::Row& r) {
  return Server{r.Text(0), r.Text(1), r.Text(2),  r.Text(3),  r.Text(4),  r.Int(5),  r.Int(6),
                r.Text(7), r.Text(8), r.Text(9), r.Text(10), r.Int(11), r.Int(12)};
}

}  // namespace

namespace internal {

// Takes row locks on the given servers inside tx. RegisterServer passes the IDs in id order.
void lockServers(Control& c, dialect::Tx& tx, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    try {
      c.Dialect().LockRow(tx, "servers", "id", dialect::Value(id));
    } catch (const base::Error& e) {
      // A server deleted since the IDs were read holds no capacity to guard.
      if (e.Is(dialect::ErrNoRows)) continue;
      throw;
    }
  }
}

}  // namespace internal

// All non-retired servers in a region must share one provider, and a region name that a census
// source already uses cannot start a new region. The IDs are read outside the transaction, locked,
// and then the region is counted again under the locks. The plaintext token is returned only here;
// only its SHA-256 is stored.
std::string RegisterServer(Control& c, const ServerSpec& spec, std::int64_t now) {
  if (!config::IsReservedRegion(spec.Region)) throw ErrRegionPattern;
  std::vector<std::string> ids;
  for (const dialect::Row& r :
       c.DB().Query("SELECT id FROM servers WHERE region = ? AND status <> 'retired' ORDER BY id", {spec.Region})) {
    ids.push_back(r.Text(0));
  }
  dialect::Tx tx = c.DB().Begin();
  internal::lockServers(c, tx, ids);
  const dialect::Row held = tx.QueryRow(
      "SELECT COUNT(*), MIN(provider) FROM servers WHERE region = ? AND status <> 'retired'", {spec.Region});
  // Because providers in a region match, MIN(provider) is the region's provider. Example: two
  // servers on "a" and spec "b" give a count of 2 and "a" != "b", so the call throws
  // ErrRegionProvider.
  if (held.Int(0) > 0 && held.OptText(1).value_or("") != spec.Provider) throw ErrRegionProvider;
  // The census check only applies when this server would be the region's first.
  if (held.Int(0) == 0 && tx.QueryOne("SELECT 1 FROM source_census WHERE name = ?", {spec.Region})) {
    throw ErrRegionHeldBySource;
  }
  const std::string token = "vnf_" + base::RandomHex(24);
  try {
    tx.Exec("INSERT INTO servers (id, pool, region, provider, asn, token_sha256, capacity_slots, status, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, 'active', ?)",
            {spec.ID, spec.Pool, spec.Region, spec.Provider, spec.ASN, base::Sha256Hex(token), spec.CapacitySlots,
             now});
  } catch (const base::Error& e) {
    // A duplicate server id becomes ErrServerExists; the transaction is never committed.
    if (c.Dialect().IsUniqueViolation(&e)) throw ErrServerExists;
    throw;
  }
  tx.Commit();
  return token;
}

// Looks the token up by its SHA-256, compares the digest again in constant time, and refuses
// retired servers.
std::optional<Server> ServerByToken(Control& c, const std::string& token) {
  try {
    const std::string digest = base::Sha256Hex(token);
    std::optional<dialect::Row> r = c.DB().QueryOne(
        std::string("SELECT ") + kServerColumns + ", token_sha256 FROM servers WHERE token_sha256 = ?", {digest});
    if (!r || !base::ConstantTimeEqual(r->Text(13), digest)) return std::nullopt;
    Server s = scanServer(*r);
    if (s.Status == "retired") return std::nullopt;
    return s;
  } catch (const base::Error&) {
    // Any failure reads as an unknown token: the caller refuses the server.
    return std::nullopt;
  }
}

// last_seen is always set to now; zero rows affected means that no server has the id.
void TouchServer(Control& c, const std::string& id, const ServerTouch& touch, std::int64_t now) {
  // An absent field binds NULL and keeps its column.
  if (c.DB()
          .Exec("UPDATE servers SET last_seen = ?, version = COALESCE(?, version), "
                "observed_slots = COALESCE(?, observed_slots), agent_version = COALESCE(?, agent_version), "
                "agent_commit = COALESCE(?, agent_commit) WHERE id = ?",
                {now, touch.Version, touch.ObservedSlots, touch.AgentVersion, touch.AgentCommit, id})
          .rows_affected == 0) {
    throw ErrUnknownServer;
  }
}

// Any of the three statuses may replace any other; only the name is checked.
void SetServerStatus(Control& c, const std::string& id, const std::string& status) {
  if (status != "active" && status != "draining" && status != "retired") throw ErrServerStatus;
  if (c.DB().Exec("UPDATE servers SET status = ? WHERE id = ?", {status, id}).rows_affected == 0) {
    throw ErrUnknownServer;
  }
}

// Ordered by pool, then region, then id.
std::vector<Server> Servers(Control& c) {
  std::vector<Server> out;
  for (const dialect::Row& r :
       c.DB().Query(std::string("SELECT ") + kServerColumns + " FROM servers ORDER BY pool, region, id")) {
    out.push_back(scanServer(r));
  }
  return out;
}

// Draining and retired servers do not contribute regions, and DISTINCT lists each region once.
std::vector<std::string> Regions(Control& c, const std::string& pool) {
  std::vector<std::string> out;
  for (const dialect::Row& r : c.DB().Query(
           "SELECT DISTINCT region FROM servers WHERE pool = ? AND status = 'active' ORDER BY region", {pool})) {
    out.push_back(r.Text(0));
  }
  return out;
}

// An upsert keyed on server_id, so each server keeps only its latest report.
void RecordServerStats(Control& c, const std::string& id, const std::string& stats, std::int64_t now) {
  c.DB().Exec(
      "INSERT INTO server_stats (server_id, reported_at, stats_json) VALUES (?, ?, ?) "
      "ON CONFLICT (server_id) DO UPDATE SET reported_at = excluded.reported_at, stats_json = excluded.stats_json",
      {id, now, stats});
}

// Answers the stored JSON text and its report time.
std::optional<std::pair<std::string, std::int64_t>> ServerStats(Control& c, const std::string& id) {
  try {
    std::optional<dialect::Row> r =
        c.DB().QueryOne("SELECT stats_json, reported_at FROM server_stats WHERE server_id = ?", {id});
    if (!r) return std::nullopt;
    return std::make_pair(r->Text(0), r->Int(1));
  } catch (const base::Error&) {
    // Statistics are advisory: a failed read shows as none.
    return std::nullopt;
  }
}

// With no stored row, the default PlacementSetting is returned. A non-object document or a
// non-string member throws. Missing or null members read as empty, and an empty strategy becomes
// "spread".
PlacementSetting FleetPlacement(Control& c) {
  PlacementSetting out;
  std::optional<dialect::Row> r =
      c.DB().QueryOne("SELECT value, updated_by, updated_at FROM fleet_settings WHERE key = 'single_placement'");
  if (!r) return out;
  const base::JsonValue v = base::ParseJSONDocument(r->Text(0));
  if (v.kind() != base::JsonValue::Kind::kObject) throw base::Wrap(base::ErrJSONType, "fleet placement setting");
  const auto text = [&](std::string_view key) -> std::string {
    const base::JsonValue* m = v.Find(key);
    if (m == nullptr || m->IsNull()) return "";
    if (m->kind() != base::JsonValue::Kind::kString) throw base::Wrap(base::ErrJSONType, "fleet placement setting");
    return std::string(m->Text());
  };
  out.Strategy = text("strategy");
  if (out.Strategy.empty()) out.Strategy = "spread";
  out.Pool = text("pool");
  out.UpdatedBy = r->Text(1);
  out.UpdatedAt = r->Int(2);
  return out;
}

void SetFleetPlacement(Control& c, const PlacementSetting& setting, const std::string& actor, std::int64_t now) {
  base::JsonValue v = base::JsonValue::Object();
  v.Add("strategy", base::JsonValue::String(setting.Strategy));
  // Pool is stored only for the "pool" strategy. Example: strategy "spread" with pool "x" saves
  // just the strategy, so FleetPlacement reads back an empty pool.
  if (setting.Strategy == "pool" && !setting.Pool.empty()) v.Add("pool", base::JsonValue::String(setting.Pool));
  const std::string value = base::EncodeJSON(v);
  // The update runs first; the insert below only runs when no row exists yet.
  if (c.DB()
          .Exec("UPDATE fleet_settings SET value = ?, updated_by = ?, updated_at = ? WHERE key = 'single_placement'",
                {value, actor, now})
          .rows_affected > 0) {
    return;
  }
  c.DB().Exec("INSERT INTO fleet_settings (key, value, updated_by, updated_at) VALUES ('single_placement', ?, ?, ?)",
              {value, actor, now});
}

// Replaces the tenant's whole census with `sources` in one transaction. A (project, name) pair
// seen before keeps its first_seen; a new pair starts at now, and pairs not listed are dropped.
// Example: stored ("p", "n", 100), then sources {("p", "n")} at now 500 stores first_seen 100 and
// last_seen 500.
void RecordSourceCensus(Control& c, const std::string& tenant_id, const std::vector<CensusSource>& sources,
                        std::int64_t now) {
  dialect::Tx tx = c.DB().Begin();
  std::map<std::pair<std::string, std::string>, std::int64_t> first;
  for (const dialect::Row& r :
       tx.Query("SELECT project, name, first_seen FROM source_census WHERE tenant_id = ?", {tenant_id})) {
    first[{r.Text(0), r.Text(1)}] = r.Int(2);
  }
  tx.Exec("DELETE FROM source_census WHERE tenant_id = ?", {tenant_id});
  for (const CensusSource& s : sources) {
    auto it = first.find({s.Project, s.Name});
    tx.Exec("INSERT INTO source_census (tenant_id, project, name, first_seen, last_seen) VALUES (?, ?, ?, ?, ?)",
            {tenant_id, s.Project, s.Name, it != first.end() ? it->second : now, now});
  }
  tx.Commit();
}

// Ordered by name, so every tenant using a given source name is listed together.
std::vector<CensusEntry> SourceCensus(Control& c) {
  std::vector<CensusEntry> out;
  for (const dialect::Row& r : c.DB().Query("SELECT tenant_id, project, name, first_seen, last_seen "
                                            "FROM source_census ORDER BY name, tenant_id, project")) {
    out.push_back(CensusEntry{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)});
  }
  return out;
}

}  // namespace vn::control
