// Source activity and the alert operations several features share: the
// per-source last-report time ingest stamps, the batch resolution of alerts
// by ID, the resolution of a source's health alerts when it reports again,
// and the plan's alert maximum every alert opener consults.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/quota_error.h"
#include "store/row_counts.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

void StoreInternal::stampSourceActivity(dialect::Tx& tx, std::string_view project, std::string_view source,
                                        std::int64_t now) {
  // Update-then-insert is safe only because the caller holds the sequence
  // row: no other writer can insert the row in between.
  dialect::ExecResult res = tx.Exec(
      "UPDATE source_activity SET last_seen_at = CASE WHEN last_seen_at < ? THEN ? ELSE last_seen_at END "
      "WHERE project = ? AND name = ?",
      {now, now, project, source});
  if (res.rows_affected > 0) return;
  tx.Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES (?, ?, ?)", {project, source, now});
}

void StoreInternal::resolveAlertIDs(dialect::Tx& tx, const std::vector<std::string>& ids, std::int64_t now) {
  const std::int64_t seq = nextSeq(tx);
  for (const std::string& id : ids) {
    tx.Exec(
        "UPDATE alerts SET state = 'resolved', resolved_at = ?, updated_seq = ?, page_accounts = '[]' "
        "WHERE id = ? AND state IN ('firing', 'acked')",
        {now, seq, id});
  }
  enqueueForAlerts(tx, ids, "alert.resolved", now);
}

std::vector<std::string> StoreInternal::resolveSourceHealthAlerts(dialect::Tx& tx, std::string_view project,
                                                                  std::string_view source, std::int64_t now) {
  std::vector<std::string> ids;
  for (const dialect::Row& r : tx.Query(
           "SELECT a.id FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
           "WHERE o.project = ? AND o.source = ? AND o.kind = 'source_health' AND a.state IN ('firing', 'acked') "
           "ORDER BY a.id",
           {project, source})) {
    ids.push_back(r.Text(0));
  }
  if (ids.empty()) return ids;
  const std::string message = fmt::format("source {} reported again; ingestion resumed", source);
  for (const std::string& id : ids) tx.Exec("UPDATE alerts SET last_message = ? WHERE id = ?", {message, id});
  resolveAlertIDs(tx, ids, now);
  return ids;
}

void StoreInternal::admitAlertCap(dialect::Tx& tx) {
  const std::int64_t max = limitsNow().MaxAlerts;
  if (max <= 0) return;
  // Every opener holds the sequence row from here to its commit, so two
  // openers on any daemons read the count one after the other, each with
  // the other's alert in it. Most callers hold it already.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  if (internal::countedRows(tx, internal::CountedTable::kAlerts) >= max) throw ErrQuotaExceeded;
}

}  // namespace vn::store
