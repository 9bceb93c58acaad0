// Removals: a source with everything that hangs off it, and a whole project
// with the rows of every project table.
#include <algorithm>
#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tenant_migrations.h"

namespace vn::store {

void StoreInternal::refuseReferencedSource(dialect::Tx& tx, std::string_view project, std::string_view name) {
  auto names = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // A silence rule would watch a source that can no longer report, and an
  // event rule would filter on one that no longer sends.
  std::vector<std::string> rules = rulesReferencing(tx, project, [&](const config::Rule& r) {
    return names(r.match.sources) || (r.IsSourceSilent() && names(r.TriggerSources()));
  });
  std::vector<std::string> checks = checksReferencing(tx, project, name);
  if (!rules.empty() || !checks.empty()) throw ReferencedError("source", std::move(rules), std::move(checks));
}

bool Store::DeleteSource(std::string_view project, std::string_view name) {
  dialect::Tx tx = db_->Begin();
  internals().lockProject(tx, project);
  // An ingest group of this source holds the sequence row while it stamps
  // the rows deleted below: taking that row before any of them (after the
  // project row, in the usual order) keeps the two from each waiting for
  // the other, which PostgreSQL would end by failing one of them.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  internals().refuseReferencedSource(tx, project, name);
  if (tx.Exec("DELETE FROM sources WHERE project = ? AND name = ?", {project, name}).rows_affected == 0) return false;
  for (const char* table :
       {"source_agent_tokens", "source_heartbeat_tokens", "source_heartbeat_runs", "source_activity",
        "source_monitoring_ack"}) {
    tx.Exec("DELETE FROM " + std::string(table) + " WHERE project = ? AND name = ?", {project, name});
  }
  for (const char* table : {"secret_findings", "secret_blocks"}) {
    tx.Exec("DELETE FROM " + std::string(table) + " WHERE project = ? AND source = ?", {project, name});
  }
  internals().dropFromMaintenanceScope(tx, project, "source", name);
  internals().bumpProjectVersion(tx, project);
  tx.Commit();
  return true;
}

bool Store::DeleteProject(std::string_view project) {
  // Stores from before the per-table layout may still hold the legacy
  // documents; they go with the project too.
  const bool legacy_configs = internals().hasColumn("configs", "project");
  dialect::Tx tx = db_->Begin();
  if (tx.Exec("DELETE FROM projects WHERE name = ?", {project}).rows_affected == 0) return false;
  // The project's open alerts go with it, and with them the counts of
  // their sources, which an ingest holding the sequence row may be
  // updating: waiting for it first (after the project row, in the usual
  // order) keeps the two from each waiting for the other.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  // Incident history outlives the project it was about.
  tx.Exec("UPDATE reports SET project = '' WHERE project = ?", {project});
  tx.Exec("UPDATE report_components SET project = '' WHERE project = ?", {project});
  tx.Exec("UPDATE incident_alerts SET project = '' WHERE project = ?", {project});
  // Overrides carry no project column: they go through their schedule.
  tx.Exec("DELETE FROM oncall_overrides WHERE schedule_id IN (SELECT id FROM oncall_schedules WHERE project = ?)",
          {project});
  for (std::string_view table : projectTables()) {
    tx.Exec("DELETE FROM " + std::string(table) + " WHERE project = ?", {project});
  }
  if (legacy_configs) tx.Exec("DELETE FROM configs WHERE project = ?", {project});
  internals().invalidateIngestCaches();
  tx.Commit();
  // Parked agents of the project learn at once that their work is gone.
  internals().wake();
  return true;
}

}  // namespace vn::store
