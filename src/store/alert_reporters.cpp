// The sources that reported into each alert: counted inside the ingest
// transaction, and read in chunks to decorate snapshots for the pull feed
// and the transition answers.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/alert_engine_internal.h"
#include "store/alerts.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Alerts per decoration query, so a parameter list stays bounded.
constexpr std::size_t kReporterChunk = 500;

}  // namespace

void noteAlertReporter(dialect::Tx& tx, std::string_view alert_id, std::string_view project,
                       std::string_view source, std::int64_t known, std::int64_t now) {
  dialect::ExecResult res =
      tx.Exec("UPDATE alert_sources SET count = count + 1, last_seen = ? WHERE alert_id = ? AND source = ?",
              {now, alert_id, source});
  if (res.rows_affected > 0 || known >= kMaxAlertReporters) return;
  tx.Exec(
      "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) VALUES (?, ?, ?, 1, ?, ?)",
      {alert_id, project, source, now, now});
}

void Store::WithReporters(std::vector<AlertSnapshot>& alerts) {
  if (alerts.empty()) return;
  // Everything is read before any snapshot changes, so a failed chunk
  // leaves the list as it came.
  // Each alert is asked for once even when listed twice.
  std::vector<std::string> ids;
  ids.reserve(alerts.size());
  for (const AlertSnapshot& a : alerts) ids.push_back(a.ID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, std::vector<AlertReporter>> by_alert;
  for (std::size_t i = 0; i < ids.size(); i += kReporterChunk) {
    const std::size_t n = std::min(kReporterChunk, ids.size() - i);
    internals().fillReporters(std::span<const std::string>(ids.data() + i, n), by_alert);
  }
  for (AlertSnapshot& a : alerts) {
    auto it = by_alert.find(a.ID);
    if (it == by_alert.end()) {
      a.ReportedBy.clear();
    } else {
      a.ReportedBy = it->second;
    }
  }
}

void StoreInternal::fillReporters(std::span<const std::string> ids,
                                  std::map<std::string, std::vector<AlertReporter>>& out) {
  const std::string sql =
      "SELECT alert_id, source, count, first_seen, last_seen FROM alert_sources WHERE alert_id IN (" +
      dialect::Placeholders(ids.size()) + ")";
  const std::vector<dialect::Value> args(ids.begin(), ids.end());
  std::vector<std::string> touched;
  for (const dialect::Row& r : db_->Query(sql, std::span<const dialect::Value>(args))) {
    std::string id = r.Text(0);
    std::vector<AlertReporter>& list = out[id];
    if (list.empty()) touched.push_back(std::move(id));
    list.push_back(AlertReporter{r.Text(1), r.Int(2), r.Int(3), r.Int(4)});
  }
  // Ordered here rather than in SQL: PostgreSQL would order the source
  // names by the database's collation, and both engines must agree.
  for (const std::string& id : touched) {
    std::vector<AlertReporter>& list = out[id];
    std::sort(list.begin(), list.end(), [](const AlertReporter& a, const AlertReporter& b) {
      return std::tie(a.FirstSeen, a.Source) < std::tie(b.FirstSeen, b.Source);
    });
  }
}

}  // namespace vn::store
