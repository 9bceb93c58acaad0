/*
 * Defines the per-kind object caps, the check that enforces a cap inside a write transaction, and
 * the store helpers that use it. Each cap function only builds a value: the limit's name, its
 * maximum, the words for the refusal message, and a counting query with its arguments. check runs
 * the count in the caller's transaction and throws QuotaError when the count has reached the
 * maximum. insertUnderCap wraps the lock, the check and the insert in one transaction.
 * overrideScheduleOpen reads the project's schedule row before it checks the override cap.
 */
#include "store/object_cap.h"

#include <fmt/format.h>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

void ObjectCap::check(dialect::Tx& tx) const {
  // The count query must return one row whose first column is an integer.
  std::int64_t found = tx.QueryRow(count, std::span<const dialect::Value>(args)).Int(0);
  // The check is strict: with max 500, a count of 499 passes and 500 is refused with "a project
  // may hold at most 500 rules and 500 exist".
  if (found < max) return;
  throw QuotaError(limit, fmt::format("a {} may hold at most {} {} and {} exist", scope, max, noun, found));
}

ObjectCap rulesPerProjectCap(std::string_view project) {
  return {"max_rules_per_project", 500, "project", "rules", "SELECT COUNT(*) FROM rules WHERE project = ?",
          {project}};
}

ObjectCap sourcesPerProjectCap(std::string_view project) {
  return {"max_sources_per_project", 200, "project", "sources", "SELECT COUNT(*) FROM sources WHERE project = ?",
          {project}};
}

ObjectCap schedulesPerProjectCap(std::string_view project) {
  return {"max_schedules_per_project", 50, "project", "on-call schedules",
          "SELECT COUNT(*) FROM oncall_schedules WHERE project = ?", {project}};
}

ObjectCap overridesPerScheduleCap(std::string_view schedule_id, std::int64_t now) {
  // The override count includes only overrides with ends_at later than `now`.
  return {"max_overrides_per_schedule", 500, "schedule", "current or upcoming overrides",
          "SELECT COUNT(*) FROM oncall_overrides WHERE schedule_id = ? AND ends_at > ?", {schedule_id, now}};
}

ObjectCap maintenanceWindowsPerProjectCap(std::string_view project, std::int64_t now) {
  // A window whose occurrences are not materialised yet still lies ahead.
  return {"max_maintenance_windows_per_project", 100, "project", "upcoming maintenance windows",
          "SELECT COUNT(*) FROM maintenance_windows w WHERE w.project = ? AND w.deleted_at IS NULL AND ("
          "EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = w.id AND o.occ_end > ?) OR "
          "NOT EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = w.id))",
          {project, now}};
}

ObjectCap integrationsPerProjectCap(std::string_view project) {
  return {"max_integrations_per_project", 50, "project", "webhooks and integrations",
          "SELECT COUNT(*) FROM webhook_endpoints WHERE project = ?", {project}};
}

ObjectCap reportsPerProjectCap(std::string_view project) {
  return {"max_reports_per_project", 200, "project", "reports", "SELECT COUNT(*) FROM reports WHERE project = ?",
          {project}};
}

// Team-wide incidents are reports rows whose project is empty.
ObjectCap teamIncidentsCap() {
  return {"max_team_incidents", 5000, "team", "team-wide incidents",
          "SELECT COUNT(*) FROM reports WHERE project = ''", {}};
}

ObjectCap entriesPerReportCap(std::string_view report_id) {
  return {"max_entries_per_report", 1000, "report", "entries",
          "SELECT COUNT(*) FROM report_entries WHERE report_id = ?", {report_id}};
}

ObjectCap statusPagesCap() {
  // Tenant-wide caps count the whole table and take no arguments.
  return {"max_status_pages", 20, "tenant", "status pages", "SELECT COUNT(*) FROM status_pages", {}};
}

ObjectCap sharedViewsCap() {
  return {"max_views", 500, "tenant", "shared views", "SELECT COUNT(*) FROM views WHERE shared <> 0", {}};
}

ObjectCap privateViewsCap(std::string_view account_id) {
  return {"max_private_views", 100, "member", "private views",
          "SELECT COUNT(*) FROM views WHERE shared = 0 AND created_by = ?", {account_id}};
}

void StoreInternal::insertUnderCap(std::string_view project, std::string_view insert,
                                   const std::vector<dialect::Value>& args, const ObjectCap& cap) {
  // The lock, the count and the insert share one transaction, so no other creation can slip in
  // between the count and the insert.
  dialect::Tx tx = db_->Begin();
  if (!lockProjectBestEffort(tx, project)) {
    // With no project row to hold, two creations could both count below
    // the cap under PostgreSQL's read-committed isolation. The sequence row
    // orders them instead; taking it alone keeps the project-then-sequence
    // lock order.
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  }
  // The cap is counted after the lock is taken, so a concurrent creation waits until this
  // transaction commits and then counts its row.
  cap.check(tx);
  // Runs only when the cap passed; a QuotaError leaves the transaction without an insert.
  tx.Exec(insert, std::span<const dialect::Value>(args));
  tx.Commit();
}

void StoreInternal::overrideScheduleOpen(dialect::Tx& tx, std::string_view project, std::string_view schedule_id,
                                         std::int64_t now) {
  // The row itself is discarded. It is read for the schedule of this project before that
  // schedule's overrides are counted.
  tx.QueryRow("SELECT 1 FROM oncall_schedules WHERE id = ? AND project = ?", {schedule_id, project});
  overridesPerScheduleCap(schedule_id, now).check(tx);
}

void StoreInternal::pruneTemplates(std::int64_t horizon) {
  // The comparison is strict, so a template last seen exactly at `horizon` is kept.
  db_->Exec("DELETE FROM templates WHERE last_seen < ?", {horizon});
}

}  // namespace vn::store
