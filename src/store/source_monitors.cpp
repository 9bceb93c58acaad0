// The monitor rows of source-silence rules, kept in step by the rule writes,
// and the acknowledgement of a source's monitoring.
#include <algorithm>
#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Exact, case-sensitive membership by linear scan; the diff below calls it once per element of the
// other list.
bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Only the first acknowledgement is recorded. A later call finds the row, leaves its acked_at as
// it was and returns false, so callers can tell a new acknowledgement from a repeat.
bool StoreInternal::ackSourceMonitoring(dialect::Tx& tx, std::string_view project, std::string_view source,
                                        std::int64_t now) {
  if (tx.QueryOne("SELECT 1 FROM source_monitoring_ack WHERE project = ? AND name = ?", {project, source})) {
    return false;
  }
  tx.Exec("INSERT INTO source_monitoring_ack (project, name, acked_at) VALUES (?, ?, ?)", {project, source, now});
  return true;
}

bool StoreInternal::syncSourceMonitors(dialect::Tx& tx, std::string_view project, const config::Rule* previous,
                                       std::int64_t now, const config::Rule& rule) {
  // A previous rule that was not a silence rule counts as an empty old set, so every trigger
  // source of the new rule gets a monitor row.
  const bool was_silent = previous != nullptr && previous->IsSourceSilent();
  const std::vector<std::string> old_set = was_silent ? previous->TriggerSources() : std::vector<std::string>{};
  const std::vector<std::string> new_set = rule.TriggerSources();

  // Example: old {a, b} and new {b, c}. Source c gets a row stamped now, a loses its row and its
  // open alerts, and b is left untouched.
  for (const std::string& source : new_set) {
    if (contains(old_set, source)) continue;
    tx.Exec("INSERT INTO source_monitors (project, rule, source, activated_at) VALUES (?, ?, ?, ?)",
            {project, rule.name, source, now});
  }
  std::vector<std::string> resolve;
  for (const std::string& source : old_set) {
    if (contains(new_set, source)) continue;
    tx.Exec("DELETE FROM source_monitors WHERE project = ? AND rule = ? AND source = ?", {project, rule.name, source});
    // Firing or acknowledged alerts of this rule whose origin is the dropped source have no
    // monitor left to resolve them, so they are gathered here.
    for (const dialect::Row& r : tx.Query(
             "SELECT a.id FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
             "WHERE a.project = ? AND a.rule = ? AND a.state IN ('firing', 'acked') AND o.source = ? ORDER BY a.id",
             {project, rule.name, source})) {
      resolve.push_back(r.Text(0));
    }
  }
  if (rule.IsSourceSilent() && !was_silent) {
    // Alerts the rule opened from events before it became a silence rule
    // would otherwise stay open with nothing left to resolve them.
    for (const dialect::Row& r : tx.Query(
             "SELECT a.id FROM alerts a WHERE a.project = ? AND a.rule = ? AND a.state IN ('firing', 'acked') "
             "AND NOT EXISTS (SELECT 1 FROM alert_origins o WHERE o.alert_id = a.id) ORDER BY a.id",
             {project, rule.name})) {
      resolve.push_back(r.Text(0));
    }
  }
  // The result is true only when alerts were resolved. With none, resolveAlertIDs is never called.
  if (resolve.empty()) return false;
  resolveAlertIDs(tx, resolve, now);
  return true;
}

void StoreInternal::dropFromMaintenanceScope(dialect::Tx& tx, std::string_view project, std::string_view kind,
                                             std::string_view target) {
  // Only scope rows of windows not soft-deleted are removed. The project is bound twice, once for
  // each placeholder.
  tx.Exec(
      "DELETE FROM maintenance_scope WHERE project = ? AND kind = ? AND target = ? AND window_id IN "
      "(SELECT id FROM maintenance_windows WHERE project = ? AND deleted_at IS NULL)",
      {project, kind, target, project});
}

}  // namespace vn::store
