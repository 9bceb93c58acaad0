// The hourly retention pass of a tenant store: log lines by age and by a
// per-source count, resolved alerts by age with the rows that only make
// sense beside them, templates, finished deliveries and action executions,
// the fire-after ledger and the activity buckets. Each step is one set-based
// statement outside a transaction, so a failing step leaves the earlier
// ones done and the later ones for the next hour.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/row_counts.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr std::int64_t kBucketSeconds = 300;
constexpr std::int64_t kBucketWindowSeconds = 11 * kBucketSeconds;
constexpr std::int64_t kActionHorizonDays = 7;
// The longest reporting period (366 days) and a day to spare.
constexpr std::int64_t kAlertHistoryDays = 367;

}  // namespace

void Store::Prune(std::int64_t now, std::int64_t retain_days, std::int64_t max_logs_per_source,
                  std::int64_t resolved_horizon_days, base::Duration stalled_grace) {
  const std::int64_t log_horizon = base::CalendarDaysBefore(now, retain_days);
  const std::int64_t alert_horizon = base::CalendarDaysBefore(now, resolved_horizon_days);
  const std::int64_t action_horizon = base::CalendarDaysBefore(now, kActionHorizonDays);
  if (stalled_grace <= base::Duration::zero()) stalled_grace = std::chrono::hours(24 * 7);
  const std::int64_t stalled_horizon =
      now - std::chrono::duration_cast<std::chrono::seconds>(stalled_grace).count();

  db_->Exec("DELETE FROM logs WHERE created_at < ?", {log_horizon});
  // One ranking pass over the whole table; the newest line of a source
  // ranks 1, and a tie in time goes to the later id.
  db_->Exec(
      "DELETE FROM logs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
      "(PARTITION BY project, source ORDER BY created_at DESC, id DESC) AS n FROM logs) ranked WHERE n > ?)",
      {max_logs_per_source});
  db_->Exec("DELETE FROM alerts WHERE state = 'resolved' AND resolved_at < ?", {alert_horizon});
  internals().pruneTemplates(log_horizon);
  db_->Exec("DELETE FROM alert_origins WHERE alert_id NOT IN (SELECT id FROM alerts)");
  db_->Exec("DELETE FROM alert_sources WHERE alert_id NOT IN (SELECT id FROM alerts)");
  db_->Exec("UPDATE reports SET alert_id = '' WHERE alert_id <> '' AND alert_id NOT IN (SELECT id FROM alerts)");
  db_->Exec("DELETE FROM deliveries WHERE status = 'delivered' AND created_at < ?", {alert_horizon});
  db_->Exec("DELETE FROM deliveries WHERE status = 'dropped' AND created_at < ?", {alert_horizon});
  // A pending delivery of a live endpoint is still owed, however old.
  db_->Exec(
      "DELETE FROM deliveries WHERE status = 'pending' AND created_at < ? "
      "AND endpoint_id NOT IN (SELECT id FROM webhook_endpoints WHERE enabled = 1)",
      {stalled_horizon});
  db_->Exec("DELETE FROM action_executions WHERE status <> 'pending' AND created_at < ?", {alert_horizon});
  db_->Exec(
      "DELETE FROM action_executions WHERE status = 'pending' AND created_at < ? "
      "AND action_id NOT IN (SELECT id FROM actions WHERE enabled = 1)",
      {action_horizon});
  internals().pruneRuleHits(now);
  internals().pruneAlertBuckets(now);
  // The deletes above (and any since the last pass) left their counts
  // aside; one fold a pass keeps the stored counts one row to read.
  internal::foldRowCounts(*db_, *dialect_);
}

void StoreInternal::pruneRuleHits(std::int64_t now) {
  std::int64_t longest_minutes = 0;
  for (const dialect::Row& r : db_->Query("SELECT project, name, definition_json FROM rules")) {
    try {
      const config::Rule rule = decodeStoredRule(r.Text(2), r.Text(1));
      if (rule.fire_after) longest_minutes = std::max<std::int64_t>(longest_minutes, rule.fire_after->window_minutes);
    } catch (const base::Error&) {
      // A rule that no longer decodes counts no hits, so it needs none kept.
    }
  }
  db_->Exec("DELETE FROM rule_hits WHERE created_at < ?", {now - longest_minutes * 60});
}

void StoreInternal::pruneAlertBuckets(std::int64_t now) {
  const std::int64_t current = now - now % kBucketSeconds;
  db_->Exec("DELETE FROM alert_buckets WHERE bucket < ?", {current - kBucketWindowSeconds});
}

void Store::ArchiveResolvedAlerts(std::int64_t now, std::int64_t resolved_horizon_days) {
  const std::int64_t cutoff = base::CalendarDaysBefore(now, resolved_horizon_days);
  db_->Exec(
      "INSERT INTO alert_history (id, project, rule, first_seen, acked_at, resolved_at) "
      "SELECT id, project, rule, first_seen, acked_at, resolved_at FROM alerts a "
      "WHERE state = 'resolved' AND resolved_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM alert_history h WHERE h.id = a.id)",
      {cutoff});
  db_->Exec("DELETE FROM alert_history WHERE first_seen < ?", {now - kAlertHistoryDays * 86400});
}

}  // namespace vn::store
