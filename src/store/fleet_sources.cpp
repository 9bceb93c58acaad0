// The tenant-store side of a hosted check fleet: the sources a check write
// creates for fleet regions, the checks the fleet would run, and the shed
// notices, alerts that say the fleet could not run a check.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "config/check.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/checks_internal.h"
#include "store/fleet_sources.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

namespace internal {

void materialiseFleetSources(StoreInternal& st, dialect::Tx& tx, std::string_view project,
                             const std::vector<FleetSource>& fleet, std::int64_t now) {
  for (const FleetSource& f : fleet) {
    if (tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, f.Name})) continue;
    // The token is thrown away at once: no agent ever authenticates as a
    // fleet source, but the column wants a digest no other token has.
    tx.Exec("INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, 0, ?)",
            {project, f.Name, credential::hashToken(st.MintToken()), now});
    if (f.QuietRule.name.empty()) continue;
    if (tx.QueryOne("SELECT 1 FROM rules WHERE project = ? AND name = ?", {project, f.QuietRule.name})) continue;
    st.writeRuleInTx(tx, project, now, /*create=*/true, f.QuietRule);
  }
}

}  // namespace internal

std::vector<FleetCheck> Store::FleetChecks() {
  struct Kept {
    FleetCheck fc;
    std::string params;
    std::optional<std::string> sealed;
  };
  std::vector<Kept> kept;
  for (const dialect::Row& row : db_->Query(
           "SELECT c.project, c.name, c.addon, c.params_json, c.interval_seconds, c.timeout_seconds, "
           "c.sources_json, c.created_at, c.env_sealed, (SELECT MAX(v.version) FROM browser_script_versions v "
           "WHERE v.project = c.project AND v.check_name = c.name) "
           "FROM checks c WHERE c.enabled = 1 ORDER BY c.project, c.name")) {
    std::vector<std::string> sources = internal::decodeCheckSources(row.Text(6));
    if (std::none_of(sources.begin(), sources.end(), [](const std::string& s) { return config::IsReservedRegion(s); })) {
      continue;
    }
    Kept k;
    k.fc.Project = row.Text(0);
    k.fc.Check.name = row.Text(1);
    k.fc.Check.addon = row.Text(2);
    k.fc.Check.interval_seconds = row.Int(4);
    k.fc.Check.timeout_seconds = row.Int(5);
    k.fc.Check.sources = std::move(sources);
    k.fc.CreatedAt = row.Int(7);
    k.fc.Check.run_script_version = row.OptInt(9).value_or(0);
    k.params = row.Text(3);
    k.sealed = row.OptText(8);
    kept.push_back(std::move(k));
  }
  std::vector<FleetCheck> out;
  out.reserve(kept.size());
  for (Kept& k : kept) {
    k.fc.Check.with = internal::decodeCheckParams(k.params);
    k.fc.Check.env = internal::openCheckEnv(internals(), k.fc.Project, k.fc.Check.name, k.sealed);
    out.push_back(std::move(k.fc));
  }
  return out;
}

FleetNoticeSync Store::SyncFleetNotices(std::string_view project, std::string_view rule,
                                        const std::map<std::string, std::string>& shed, std::int64_t now) {
  StoreInternal& st = internals();
  dialect::Tx tx = db_->Begin();
  // The sequence row first, so the shed notices are ordered with every
  // other alert change of the tenant.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(std::int64_t{1}));
  if (!tx.QueryOne("SELECT 1 FROM rules WHERE project = ? AND name = ?", {project, rule})) {
    tx.Rollback();
    return {};
  }
  std::map<std::string, std::string> open;  // identity -> alert ID
  for (const dialect::Row& r :
       tx.Query("SELECT identity, id FROM alerts WHERE project = ? AND rule = ? AND identity LIKE 'shed:%' "
                "AND state IN ('firing', 'acked')",
                {project, rule})) {
    // LIKE ignores letter case on SQLite; only the exact prefix counts.
    std::string identity = r.Text(0);
    if (identity.starts_with(kShedIdentityPrefix)) open.emplace(std::move(identity), r.Text(1));
  }
  std::vector<std::string> stale;
  for (const auto& [identity, id] : open) {
    if (!shed.contains(identity.substr(kShedIdentityPrefix.size()))) stale.push_back(id);
  }
  std::sort(stale.begin(), stale.end());
  FleetNoticeSync out;
  if (!stale.empty()) {
    st.resolveAlertIDs(tx, stale, now);
    out.Resolved = static_cast<std::int64_t>(stale.size());
  }
  // std::map walks the names in sorted order.
  for (const auto& [name, message] : shed) {
    const std::string identity = std::string(kShedIdentityPrefix) + name;
    if (open.contains(identity)) continue;
    st.admitAlertCap(tx);
    const std::int64_t seq = st.nextSeq(tx);
    const std::string id = base::RandomHex(16);
    tx.Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, "
        "level, count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, "
        "updated_seq) VALUES (?, ?, ?, '', '', ?, NULL, 'firing', 400, 1, 0, 0, ?, ?, ?, ?, ?)",
        {id, project, rule, identity, message, now, now, now, seq});
    st.alertOpened(tx, id, now);
    ++out.Opened;
  }
  tx.Commit();
  if (out.Opened > 0 || out.Resolved > 0) st.wake();
  return out;
}

}  // namespace vn::store
