// Status phases: reading a component's phases, hand-made phases, pruning,
// and which project a phase or an alert belongs to.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// How long ended phases are kept, and how far back a hand-made one may start.
constexpr std::int64_t kPhaseHorizon = 400 * 86400;

// scanPhase reads these columns by index, so adding or moving a column means changing both
// together.
constexpr char kPhaseColumns[] =
    "SELECT id, state, started_at, ended_at, origin, origin_ref, hidden, created_by, created_at, updated_at "
    "FROM status_phases";

// A NULL ended_at becomes an empty EndedAt, meaning the phase is still open. hidden is stored as 0
// or 1.
StatusPhase scanPhase(const dialect::Row& r) {
  StatusPhase p;
  p.ID = r.Text(0);
  p.State = r.Text(1);
  p.StartedAt = r.Int(2);
  p.EndedAt = r.OptInt(3);
  p.Origin = r.Text(4);
  p.OriginRef = r.Text(5);
  p.Hidden = r.Int(6) != 0;
  p.CreatedBy = r.Text(7);
  p.CreatedAt = r.Int(8);
  p.UpdatedAt = r.Int(9);
  return p;
}

// Finds a phase only if it belongs to the given component, so a phase ID from another component is
// reported as not found.
StatusPhase statusPhase(dialect::Database& db, std::string_view component_id, std::string_view id) {
  std::optional<dialect::Row> r =
      db.QueryOne(std::string(kPhaseColumns) + " WHERE id = ? AND component_id = ?", {id, component_id});
  if (!r) throw ErrStatusPhaseNotFound;
  return scanPhase(*r);
}

}  // namespace

// Writes every field of p as given, ID included, so callers set the ID, origin and times first. It
// takes an Executor so it can run either on the database or inside an open transaction, as
// SyncReportPhases does with its Tx.
void StoreInternal::insertPhase(dialect::Executor& q, const StatusPhase& p, std::string_view component_id) {
  q.Exec("INSERT INTO status_phases (id, state, started_at, ended_at, origin, origin_ref, hidden, created_by, "
         "created_at, updated_at, component_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {p.ID, p.State, p.StartedAt, p.EndedAt, p.Origin, p.OriginRef, std::int64_t{p.Hidden ? 1 : 0}, p.CreatedBy,
          p.CreatedAt, p.UpdatedAt, component_id});
}

// Returns the phases that overlap the half-open window [from, to): started before to, and either
// still open or ended after from. A phase ending exactly at from is left out. Hidden phases are
// included, and id breaks ties between equal starts.
std::vector<StatusPhase> Store::StatusPhases(std::string_view component_id, std::int64_t from, std::int64_t to) {
  std::vector<StatusPhase> out;
  for (const dialect::Row& r : dialect::ReadScope::On(*db_).Query(
           std::string(kPhaseColumns) +
               " WHERE component_id = ? AND started_at < ? AND (ended_at IS NULL OR ended_at > ?) "
               "ORDER BY started_at, id",
           {component_id, to, from})) {
    out.push_back(scanPhase(r));
  }
  return out;
}

// Checks the component before writing anything. The caller's ID, origin, reference, hidden flag
// and timestamps are overwritten, so only State, StartedAt, EndedAt and CreatedBy come from the
// caller.
StatusPhase Store::AddStatusPhase(std::string_view page_id, std::string_view component_id, StatusPhase phase,
                                  std::int64_t now) {
  internals().statusComponent(page_id, component_id);
  phase.ID = base::RandomHex(12);
  phase.Origin = "manual";
  phase.OriginRef.clear();
  phase.Hidden = false;
  phase.CreatedAt = now;
  phase.UpdatedAt = now;
  internals().insertPhase(*db_, phase, component_id);
  return phase;
}

StatusPhase Store::UpdateStatusPhase(std::string_view page_id, std::string_view component_id,
                                     const StatusPhaseEdit& edit, std::int64_t now) {
  internals().statusComponent(page_id, component_id);
  // Fields the edit leaves out keep their stored values: an edit that only
  // hides a closed phase must not reopen it, nor move its start, or the
  // component's uptime history would change under it.
  std::string sql = "UPDATE status_phases SET updated_at = ?";
  std::vector<dialect::Value> args{now};
  if (edit.State) {
    sql += ", state = ?";
    args.emplace_back(*edit.State);
  }
  if (edit.StartedAt) {
    sql += ", started_at = ?";
    args.emplace_back(*edit.StartedAt);
  }
  // An EndedAt that is present but empty writes NULL, which reopens the phase. An absent EndedAt
  // leaves ended_at as stored.
  if (edit.EndedAt) {
    sql += ", ended_at = ?";
    args.emplace_back(*edit.EndedAt);
  }
  if (edit.Hidden) {
    sql += ", hidden = ?";
    args.emplace_back(std::int64_t{*edit.Hidden ? 1 : 0});
  }
  sql += " WHERE id = ? AND component_id = ?";
  args.emplace_back(edit.ID);
  args.emplace_back(component_id);
  // No matching row means the phase is missing or belongs to another component. After a successful
  // update the phase is read back, so the caller gets every stored field.
  if (db_->Exec(sql, std::span<const dialect::Value>(args)).rows_affected == 0) throw ErrStatusPhaseNotFound;
  return statusPhase(*db_, component_id, edit.ID);
}

void Store::RemoveStatusPhase(std::string_view page_id, std::string_view component_id, std::string_view phase_id,
                              std::int64_t now) {
  internals().statusComponent(page_id, component_id);
  StatusPhase p = statusPhase(*db_, component_id, phase_id);
  // Only manual phases are deleted outright.
  if (p.Origin == "manual") {
    db_->Exec("DELETE FROM status_phases WHERE id = ? AND component_id = ?", {phase_id, component_id});
    return;
  }
  // Hidden, not deleted: the row is what keeps the evaluation from opening
  // the same phase again.
  db_->Exec("UPDATE status_phases SET hidden = 1, updated_at = ? WHERE id = ? AND component_id = ?",
            {now, phase_id, component_id});
}

// Accepts a start no more than 400 days before now and not after it. If an end is given, it must
// be strictly after the start and not after now. Example: with now N, start N-10 and end N passes,
// but end N-10 fails.
bool Store::StatusPhaseRange(std::int64_t started_at, std::optional<std::int64_t> ended_at, std::int64_t now) {
  if (started_at < now - kPhaseHorizon || started_at > now) return false;
  return !ended_at || (started_at < *ended_at && *ended_at <= now);
}

// Deletes closed phases that ended more than 400 days before now. A phase ending exactly at now
// minus 400 days stays, and open phases are never pruned.
void Store::PruneStatusPhases(std::int64_t now) {
  db_->Exec("DELETE FROM status_phases WHERE ended_at IS NOT NULL AND ended_at < ?", {now - kPhaseHorizon});
}

// Looks for the alert among current alerts and in alert_history, and takes one row if the ID is
// found. Returns empty when neither table has it.
std::optional<std::string> Store::AlertProject(std::string_view alert_id) {
  std::optional<dialect::Row> r = dialect::ReadScope::On(*db_).QueryOne(
      "SELECT project FROM alerts WHERE id = ? UNION ALL SELECT project FROM alert_history WHERE id = ? LIMIT 1",
      {alert_id, alert_id});
  if (!r) return std::nullopt;
  return r->Text(0);
}

// Maps phase ID to project. Rule phases go through the alert named by OriginRef, and report phases
// through the report. Manual and maintenance phases get no entry, and neither do phases whose
// alert or report is gone.
std::map<std::string, std::string> Store::PhaseProjects(const std::vector<StatusPhase>& phases) {
  std::map<std::string, std::string> out;
  if (phases.empty()) return out;
  // A look-up per phase over the alert history: all of them in one
  // snapshot, on a reader beside the writer.
  dialect::ReadScope snapshot(*db_);
  for (const StatusPhase& p : phases) {
    std::optional<std::string> project;
    if (p.Origin == "rule") {
      project = AlertProject(p.OriginRef);
    } else if (p.Origin == "report") {
      if (std::optional<dialect::Row> r =
              dialect::ReadScope::On(*db_).QueryOne("SELECT project FROM reports WHERE id = ?", {p.OriginRef})) {
        project = r->Text(0);
      }
    }
    if (project) out.emplace(p.ID, *project);
  }
  return out;
}

}  // namespace vn::store
