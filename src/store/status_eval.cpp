// Status evaluation: turns alerts of bound rules into "rule" phases and
// applies the maintenance phases of picked windows, one transaction per
// page, only when something changed.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// One mutex per tenant, held by a page's evaluation from its first read to
// its commit: the tick, a public view and an admin read of one tenant never
// plan the same alert's phase twice. Entries are never removed; a tenant
// costs one mutex for the life of the process.
std::mutex& statusEvalLock(const std::string& tenant_id) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>* locks =
      new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  std::lock_guard<std::mutex> g(map_mu);
  std::unique_ptr<std::mutex>& m = (*locks)[tenant_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

struct BoundAlert {
  std::string id;
  std::string project;
  std::string rule;
  std::int64_t first_seen = 0;
  std::optional<std::int64_t> acked_at;
  std::optional<std::int64_t> resolved_at;
  bool muted = false;
};

BoundAlert scanAlert(const dialect::Row& r) {
  return {r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.OptInt(4), r.OptInt(5), r.Int(6) != 0};
}

constexpr char kAlertColumns[] =
    "SELECT a.id, a.project, a.rule, a.first_seen, a.acked_at, a.resolved_at, "
    "CASE WHEN m.alert_id IS NULL THEN 0 ELSE 1 END FROM alerts a LEFT JOIN muted_alerts m ON m.alert_id = a.id";

using RuleKey = std::pair<std::string, std::string>;  // project, rule

}  // namespace

namespace {

void evaluateComponent(StoreInternal& si, dialect::Database& db, const StatusComponent& c, bool gate,
                       std::int64_t fallback, std::int64_t now, std::vector<PhaseWrite>& writes) {
  // A. The rules the bindings lead to, each with its worst impact.
  std::map<RuleKey, std::string> wanted;
  for (const StatusBinding& b : c.Bindings) {
    std::string rule = b.Target;
    if (b.Kind == "check") {
      std::optional<dialect::Row> r =
          db.QueryOne("SELECT alert_rule FROM checks WHERE project = ? AND name = ?", {b.Project, b.Target});
      if (!r || r->IsNull(0) || r->Text(0).empty()) continue;
      rule = r->Text(0);
    }
    RuleKey key{b.Project, rule};
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      wanted.emplace(key, b.Impact);
    } else if (WorseState(b.Impact, it->second)) {
      it->second = b.Impact;
    }
  }

  // B. What the component already has. An alert with a rule phase in any
  // form, closed or hidden too, never gets a second one here.
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> open_rule;  // phase id, alert id
  bool manual_maintenance = false;
  for (const dialect::Row& r :
       db.Query("SELECT id, state, origin, origin_ref, ended_at, hidden FROM status_phases "
                "WHERE component_id = ? AND (origin = ? OR (ended_at IS NULL AND hidden = 0))",
                {c.ID, "rule"})) {
    const std::string origin = r.Text(2);
    const bool open = r.IsNull(4);
    if (origin == "rule") {
      seen.insert(r.Text(3));
      if (open) open_rule.emplace_back(r.Text(0), r.Text(3));
    }
    if (open && r.Int(5) == 0 && r.Text(1) == "maintenance" && origin != "maintenance") manual_maintenance = true;
  }

  // C. Close rule phases whose alert resolved, went away or is no longer
  // wanted; muting or acknowledging keeps a phase open.
  // The alerts of the open rule phases, read a batch at a time rather than
  // one by one (a batch stays far below the engines' parameter limits).
  constexpr std::size_t kBatch = 500;
  std::map<std::string, BoundAlert, std::less<>> alerts;
  for (std::size_t at = 0; at < open_rule.size(); at += kBatch) {
    std::vector<dialect::Value> ids;
    for (std::size_t i = at; i < std::min(open_rule.size(), at + kBatch); ++i) ids.emplace_back(open_rule[i].second);
    const std::string sql = std::string(kAlertColumns) + " WHERE a.id IN (" + dialect::Placeholders(ids.size()) + ")";
    for (const dialect::Row& r : db.Query(sql, std::span<const dialect::Value>(ids))) {
      BoundAlert a = scanAlert(r);
      alerts.emplace(a.id, std::move(a));
    }
  }
  for (const auto& [phase_id, alert_id] : open_rule) {
    auto found = alerts.find(alert_id);
    PhaseWrite w;
    w.close_id = phase_id;
    if (found == alerts.end()) {
      w.close_at = now;
    } else {
      const BoundAlert& a = found->second;
      if (a.resolved_at) {
        w.close_at = *a.resolved_at;
      } else if (!wanted.count({a.project, a.rule})) {
        w.close_at = now;
      } else {
        continue;
      }
    }
    writes.push_back(std::move(w));
  }

  // D. A hand-set maintenance phase holds back new rule phases.
  if (manual_maintenance) return;

  // E. Open phases for alerts past the acknowledgement gate.
  for (const auto& [key, impact] : wanted) {
    for (const dialect::Row& r :
         db.Query(std::string(kAlertColumns) +
                      " WHERE a.project = ? AND a.rule = ? AND a.state IN ('firing', 'acked') ORDER BY a.first_seen, a.id",
                  {key.first, key.second})) {
      BoundAlert a = scanAlert(r);
      if (seen.count(a.id) || a.muted) continue;
      const bool passes = !gate || a.acked_at || (fallback > 0 && now - a.first_seen >= fallback);
      if (!passes) continue;
      seen.insert(a.id);
      const std::int64_t held = si.heldUntil(a.project, a.rule, a.first_seen, now);
      PhaseWrite w;
      w.insert = true;
      w.component_id = c.ID;
      w.phase.ID = base::RandomHex(12);
      w.phase.State = impact;
      w.phase.StartedAt = std::max(a.first_seen, held);
      w.phase.Origin = "rule";
      w.phase.OriginRef = a.id;
      w.phase.CreatedAt = now;
      w.phase.UpdatedAt = now;
      writes.push_back(std::move(w));
    }
  }
}

}  // namespace

std::int64_t StoreInternal::evaluatePage(const StatusPage& page, std::int64_t now) {
  std::lock_guard<std::mutex> hold(statusEvalLock(tenant_id_));
  const std::int64_t fallback = page.AckFallbackMinutes * 60;
  std::vector<PhaseWrite> writes;
  for (const StatusComponent& c : page.Components) {
    evaluateComponent(*this, *db_, c, page.AckGate, fallback, now, writes);
  }
  std::vector<MaintenanceSync> syncs;
  maintenancePhaseWrites(now, page, writes, syncs);
  if (writes.empty() && syncs.empty()) return 0;
  dialect::Tx tx = statusTx();
  for (const MaintenanceSync& s : syncs) {
    tx.Exec("UPDATE maintenance_components SET synced_until = ? WHERE window_id = ? AND component_id = ?",
            {s.until, s.window, s.component});
  }
  for (const PhaseWrite& w : writes) {
    if (w.insert) {
      insertPhase(tx, w.phase, w.component_id);
    } else {
      tx.Exec("UPDATE status_phases SET ended_at = ?, updated_at = ? WHERE id = ? AND ended_at IS NULL",
              {w.close_at, now, w.close_id});
    }
  }
  tx.Commit();
  return static_cast<std::int64_t>(writes.size());
}

std::int64_t Store::EvaluateStatus(std::int64_t now) {
  std::int64_t made = 0;
  for (const StatusPage& page : ListStatusPages()) made += internals().evaluatePage(page, now);
  return made;
}

void Store::EvaluateStatusPage(std::string_view page_id, std::int64_t now) {
  internals().evaluatePage(GetStatusPage(page_id), now);
}

std::optional<std::int64_t> Store::StatusDue(std::int64_t now) {
  if (!db_->QueryOne("SELECT 1 FROM status_components LIMIT 1")) return std::nullopt;
  if (db_->QueryOne("SELECT 1 FROM alerts WHERE state IN ('firing', 'acked') LIMIT 1")) return now;
  if (db_->QueryOne("SELECT 1 FROM status_phases WHERE ended_at IS NULL AND origin IN ('rule', 'maintenance') "
                    "LIMIT 1")) {
    return now;
  }
  // The earliest start of an occurrence a pick has not turned into phases
  // yet, within the reach of the evaluation's look-back.
  return db_
      ->QueryRow("SELECT MIN(o.occ_start) FROM maintenance_components c "
                 "JOIN maintenance_windows w ON w.id = c.window_id AND w.status_page = 1 "
                 "JOIN maintenance_occurrences o ON o.window_id = c.window_id "
                 "WHERE o.occ_end > c.synced_until AND o.occ_end > ?",
                 {now - StoreInternal::kStatusMaintenanceLookback})
      .OptInt(0);
}

}  // namespace vn::store
