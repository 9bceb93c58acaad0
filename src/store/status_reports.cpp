// Incidents on status pages: a report's publication (flag, affected
// components, stages of its entries) and the "report" phases it gives the
// affected components.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// A report's current stage and, when that stage is "resolved", the time its last unbroken run of
// "resolved" began. Otherwise the time is 0.
struct Stage {
  std::string stage;
  std::int64_t resolved_at = 0;
};

// The report's stage from all its entries, public or not, in writing order
// (a resolution after the other entries of the same second), and when the
// last run of "resolved" began.
Stage reportStage(dialect::Executor& q, std::string_view report_id) {
  // Walks the entries oldest first. A resolution entry counts as "resolved" whatever its stage.
  // Entries without a stage are skipped, so they neither start nor break a run, and the run's
  // start is set only when the stage turns to resolved. Example: resolved at 30, monitoring at 40,
  // none at 45, resolved at 50, none at 55, resolved at 60 ends as resolved from 50.
  Stage out;
  for (const dialect::Row& r : q.Query(
           "SELECT entry_type, stage, created_at FROM report_entries WHERE report_id = ? ORDER BY created_at, "
           "CASE WHEN entry_type = 'resolution' OR stage = 'resolved' THEN 1 ELSE 0 END, id",
           {report_id})) {
    std::string stage = r.Text(0) == "resolution" ? "resolved" : r.Text(1);
    if (stage.empty()) continue;
    if (stage == "resolved" && out.stage != "resolved") out.resolved_at = r.Int(2);
    out.stage = std::move(stage);
  }
  // A later stage other than resolved drops the start of an earlier run.
  if (out.stage != "resolved") out.resolved_at = 0;
  return out;
}

}  // namespace

// Collects every report of the project with its flag, then attaches the component links, dropping
// those of reports the first query did not return. It then runs one stage query per report. A
// report without staged entries gets an empty stage and 0.
std::map<std::string, ReportStatus> Store::ReportStatuses(std::string_view project) {
  std::map<std::string, ReportStatus> out;
  for (const dialect::Row& r : db_->Query("SELECT id, status_page FROM reports WHERE project = ?", {project})) {
    out[r.Text(0)].StatusPage = r.Int(1) != 0;
  }
  for (const dialect::Row& r : db_->Query(
           "SELECT report_id, component_id, impact FROM report_components WHERE project = ? "
           "ORDER BY report_id, component_id",
           {project})) {
    auto it = out.find(r.Text(0));
    if (it != out.end()) it->second.Components.push_back({r.Text(1), r.Text(2)});
  }
  for (auto& [id, st] : out) {
    Stage s = reportStage(*db_, id);
    st.Stage = s.stage;
    st.ResolvedAt = s.resolved_at;
  }
  return out;
}

// Same result as one entry of ReportStatuses. Empty when the report does not exist in this
// project.
std::optional<ReportStatus> Store::ReportStatusOf(std::string_view project, std::string_view report_id) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT status_page FROM reports WHERE id = ? AND project = ?", {report_id, project});
  if (!r) return std::nullopt;
  ReportStatus st;
  st.StatusPage = r->Int(0) != 0;
  for (const dialect::Row& c : db_->Query(
           "SELECT component_id, impact FROM report_components WHERE report_id = ? AND project = ? "
           "ORDER BY component_id",
           {report_id, project})) {
    st.Components.push_back({c.Text(0), c.Text(1)});
  }
  Stage s = reportStage(*db_, report_id);
  st.Stage = s.stage;
  st.ResolvedAt = s.resolved_at;
  return st;
}

// Returns false when the report is not in this project. Every component is checked before anything
// is written, so an unknown one throws and leaves the flag and links as they were. A missing
// argument leaves its part alone, while an empty list removes all links. Phases are synced after
// the commit.
bool Store::SetReportStatus(std::string_view project, std::string_view report_id, std::optional<bool> status_page,
                            const std::optional<std::vector<ReportComponent>>& components, std::int64_t now) {
  if (!db_->QueryOne("SELECT 1 FROM reports WHERE id = ? AND project = ?", {report_id, project})) return false;
  if (components) {
    for (const ReportComponent& c : *components) {
      if (!StatusComponentExists(c.ComponentID)) throw ErrUnknownComponent;
    }
  }
  {
    dialect::Tx tx = internals().statusTx();
    if (status_page) {
      tx.Exec("UPDATE reports SET status_page = ? WHERE id = ? AND project = ?",
              {std::int64_t{*status_page ? 1 : 0}, report_id, project});
    }
    if (components) {
      // Links are replaced as a whole, not merged.
      tx.Exec("DELETE FROM report_components WHERE report_id = ?", {report_id});
      for (const ReportComponent& c : *components) {
        tx.Exec("INSERT INTO report_components (project, report_id, component_id, impact) VALUES (?, ?, ?, ?)",
                {project, report_id, c.ComponentID, c.Impact});
      }
    }
    tx.Commit();
  }
  SyncReportPhases(project, report_id, now);
  return true;
}

// Returns false when the report is not in the project or the entry is not one of its entries.
// Otherwise the new stage may end or reopen the report's phases, so they are synced.
bool Store::SetReportEntryStage(std::string_view project, std::string_view report_id, std::string_view entry_id,
                                std::string_view stage, std::int64_t now) {
  if (!db_->QueryOne("SELECT 1 FROM reports WHERE id = ? AND project = ?", {report_id, project})) return false;
  if (db_->Exec("UPDATE report_entries SET stage = ? WHERE id = ? AND report_id = ?", {stage, entry_id, report_id})
          .rows_affected == 0) {
    return false;
  }
  SyncReportPhases(project, report_id, now);
  return true;
}

// Works out which components should carry a "report" phase for this report, with what state and
// end. It then deletes, updates or inserts phases so that exactly those exist. A report that no
// longer exists loses both its component links and its phases.
void Store::SyncReportPhases(std::string_view project, std::string_view report_id, std::int64_t now) {
  std::optional<dialect::Row> rep = db_->QueryOne(
      "SELECT created_at, created_by, view_password_hash, state, close_reason, resolved_at FROM reports "
      "WHERE id = ? AND project = ?",
      {report_id, project});
  if (!rep) {
    dialect::Tx tx = internals().statusTx();
    tx.Exec("DELETE FROM report_components WHERE report_id = ?", {report_id});
    tx.Exec("DELETE FROM status_phases WHERE origin = 'report' AND origin_ref = ?", {report_id});
    tx.Commit();
    return;
  }
  const std::int64_t created_at = rep->Int(0);
  const std::string created_by = rep->Text(1);
  const std::string state = rep->Text(3);
  std::optional<ReportStatus> status = ReportStatusOf(project, report_id);
  if (!status) return;  // gone between the two reads; the delete forgets it
  // Only public entries leave the team, and a suggested incident is not
  // shown until someone accepts it.
  const bool publishable =
      db_->QueryOne("SELECT 1 FROM report_entries WHERE report_id = ? AND visibility = 'public'", {report_id})
          .has_value() &&
      state != "triage";
  std::map<std::string, std::string> wanted;
  // Phases are wanted only when the flag is on, there is no view password (the hash is empty) and
  // the report is publishable. Each linked component then wants its impact.
  if (status->StatusPage && rep->Text(2).empty() && publishable) {
    for (const ReportComponent& c : status->Components) wanted[c.ComponentID] = c.Impact;
  }
  std::optional<std::int64_t> end;
  // The end is where the last run of "resolved" began. If the report itself was closed as
  // resolved, its own resolved_at wins when it is earlier: a stage resolved at T+100 with
  // resolved_at T+90 gives T+90. A report closed for any other reason, such as declined, wants no
  // phases at all.
  if (status->Stage == "resolved") end = status->ResolvedAt;
  if (state == "resolved") {
    if (rep->Text(4) != "resolved") {
      wanted.clear();
    } else {
      const std::int64_t resolved = rep->Int(5);
      if (!end || resolved < *end) end = resolved;
    }
  }
  std::map<std::string, std::string> existing;  // component -> phase
  // The lookup includes hidden phases, so a phase someone hid is updated in place and stays hidden
  // instead of getting a visible twin.
  for (const dialect::Row& r : db_->Query(
           "SELECT component_id, id FROM status_phases WHERE origin = 'report' AND origin_ref = ?", {report_id})) {
    existing.emplace(r.Text(0), r.Text(1));
  }
  dialect::Tx tx = internals().statusTx();
  for (const auto& [component, phase_id] : existing) {
    auto it = wanted.find(component);
    if (it == wanted.end()) {
      // A withdrawn publication leaves no trace in the history.
      tx.Exec("DELETE FROM status_phases WHERE id = ?", {phase_id});
      continue;
    }
    // Existing phases keep their ID and hidden flag. State, start and end are rewritten from the
    // report's current values.
    tx.Exec("UPDATE status_phases SET state = ?, started_at = ?, ended_at = ?, updated_at = ? WHERE id = ?",
            {it->second, created_at, end, now, phase_id});
  }
  // New phases start at the report's creation, not at now, so the history is backdated to when the
  // incident began.
  for (const auto& [component, impact] : wanted) {
    if (existing.count(component)) continue;
    StatusPhase p;
    p.ID = base::RandomHex(12);
    p.State = impact;
    p.StartedAt = created_at;
    p.EndedAt = end;
    p.Origin = "report";
    p.OriginRef = std::string(report_id);
    p.CreatedBy = created_by;
    p.CreatedAt = now;
    p.UpdatedAt = now;
    internals().insertPhase(tx, p, component);
  }
  tx.Commit();
}

}  // namespace vn::store
