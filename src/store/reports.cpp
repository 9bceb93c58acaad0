// Reports: the base rows of incidents as the reports API writes them
// (created unnumbered, numbered once registered), their reads by project
// and by public identifier, link rotation, and deletion with everything
// that hangs on a report.
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "store/incidents.h"
#include "store/object_cap.h"
#include "store/reports.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Column order is the index order scanReport reads; a column added or moved must change in both.
constexpr std::string_view kReportColumns =
    "id, project, alert_id, title, description, public_uuid, view_password_hash, created_by, created_at, updated_at";

// Maps a row selected with kReportColumns; the stored hash never leaves, only whether it is
// non-empty.
IncidentReport scanReport(const dialect::Row& row) {
  IncidentReport r;
  r.ID = row.Text(0);
  r.Project = row.Text(1);
  r.AlertID = row.Text(2);
  r.Title = row.Text(3);
  r.Description = row.Text(4);
  r.PublicUUID = row.Text(5);
  r.PasswordProtected = !row.Text(6).empty();
  r.CreatedBy = row.Text(7);
  r.CreatedAt = row.Int(8);
  r.UpdatedAt = row.Int(9);
  return r;
}

// Every Store is opened as a StoreInternal (store/store_internal.h).
StoreInternal& internalsOf(Store& st) { return static_cast<StoreInternal&>(st); }

}  // namespace

// One transaction: the project lock comes before the cap counts the project's reports, so the
// count and the insert see the same rows, and a QuotaError is thrown before any insert. The row
// starts with number 0, state 'open' and all three timestamps at `now`.
std::string CreateReport(Store& st, const NewReport& in, std::int64_t now) {
  StoreInternal& si = internalsOf(st);
  const std::string id = base::RandomHex(16);
  dialect::Tx tx = st.DB().Begin();
  si.lockProjectBestEffort(tx, in.Project);
  reportsPerProjectCap(in.Project).check(tx);
  tx.Exec("INSERT INTO reports (id, project, alert_id, title, description, public_uuid, view_password_hash, "
          "created_by, created_at, updated_at, number, state, started_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'open', ?)",
          {id, in.Project, in.AlertID, SanitizeIncidentText(in.Title), SanitizeIncidentText(in.Description),
           in.PublicUUID, in.PasswordHash, in.CreatedBy, now, now, now});
  tx.Commit();
  return id;
}

// Numbers the report in one transaction and queues issue jobs only after that block closes. A
// report that already has a number returns it at once, so neither the update nor the queueing
// happens twice.
std::int64_t NumberIncident(Store& st, std::string_view id, std::int64_t now) {
  StoreInternal& si = internalsOf(st);
  std::int64_t number = 0;
  {
    dialect::Tx tx = st.DB().Begin();
    // The sequence row orders numbering with every other incident creation.
    si.nextSeq(tx);
    std::optional<dialect::Row> row = tx.QueryOne("SELECT number FROM reports WHERE id = ?", {id});
    if (!row) throw ErrIncidentNotFound;
    number = row->Int(0);
    if (number > 0) return number;
    // The next number is one past the largest of every report's number and the retained high-water
    // mark. Example: reports numbered 1 and 2, report 2 deleted so the mark is 2; the largest is
    // 2, so this report gets 3 rather than 2 again.
    tx.Exec("UPDATE reports SET number = (SELECT 1 + COALESCE(MAX(n), 0) FROM (SELECT number AS n FROM reports "
            "UNION ALL SELECT high AS n FROM incident_numbers) AS given) WHERE id = ?",
            {id});
    number = tx.QueryRow("SELECT number FROM reports WHERE id = ?", {id}).Int(0);
    tx.Commit();
  }
  si.queueIssuesOnOpen(id, now);
  return number;
}

// Project and id must both match, so an id of another project answers nullopt exactly as an
// unknown id does.
std::optional<IncidentReport> GetReport(Store& st, std::string_view project, std::string_view id) {
  dialect::Database* db = &st.DB();
  std::optional<dialect::Row> row = db->QueryOne(
      std::string("SELECT ") + std::string(kReportColumns) + " FROM reports WHERE id = ? AND project = ?",
      {id, project});
  if (!row) return std::nullopt;
  return scanReport(*row);
}

// Reports created in the same second fall back to id, descending.
std::vector<IncidentReport> ListReports(Store& st, std::string_view project) {
  dialect::Database* db = &st.DB();
  std::vector<IncidentReport> out;
  for (const dialect::Row& row :
       db->Query(std::string("SELECT ") + std::string(kReportColumns) +
                      " FROM reports WHERE project = ? ORDER BY created_at DESC, id DESC",
                  {project})) {
    out.push_back(scanReport(row));
  }
  return out;
}

// With a hash given, the hash is written too ("" clears it) and status-page phases are resynced
// only when a row matched. Without one, the stored hash stays and no resync runs.
bool UpdateReport(Store& st, std::string_view project, std::string_view id, std::string_view title,
                  std::string_view description, const std::optional<std::string>& password_hash, std::int64_t now) {
  dialect::Database* db = &st.DB();
  const std::string t = SanitizeIncidentText(title);
  const std::string d = SanitizeIncidentText(description);
  if (password_hash) {
    if (db->Exec("UPDATE reports SET title = ?, description = ?, view_password_hash = ?, updated_at = ? "
                 "WHERE id = ? AND project = ?",
                 {t, d, *password_hash, now, id, project})
            .rows_affected == 0) {
      return false;
    }
    // A report behind a password is withdrawn from status pages.
    st.SyncReportPhases(project, id, now);
    return true;
  }
  return db->Exec("UPDATE reports SET title = ?, description = ?, updated_at = ? WHERE id = ? AND project = ?",
                   {t, d, now, id, project})
             .rows_affected > 0;
}

std::optional<std::string> RotateReportUUID(Store& st, std::string_view project, std::string_view id,
                                            std::string_view new_uuid, std::int64_t now) {
  dialect::Database* db = &st.DB();
  dialect::Tx tx = db->Begin();
  std::optional<dialect::Row> row =
      tx.QueryOne("SELECT public_uuid FROM reports WHERE id = ? AND project = ?", {id, project});
  if (!row) return std::nullopt;
  std::string old = row->Text(0);
  // Matching on id alone is enough here: the select above, in the same transaction, already
  // confirmed the project.
  tx.Exec("UPDATE reports SET public_uuid = ?, updated_at = ? WHERE id = ?", {new_uuid, now, id});
  tx.Commit();
  return old;
}

// Dependent rows go first, then the report, then the number mark, all in one transaction; wake
// runs after the commit. An unknown id or another project returns before any delete.
std::optional<std::string> DeleteReport(Store& st, std::string_view project, std::string_view id) {
  StoreInternal& si = internalsOf(st);
  dialect::Database* db = &st.DB();
  dialect::Tx tx = db->Begin();
  std::optional<dialect::Row> row =
      tx.QueryOne("SELECT public_uuid, number FROM reports WHERE id = ? AND project = ?", {id, project});
  if (!row) return std::nullopt;
  std::string uuid = row->Text(0);
  // An unnumbered report has number 0; the mark update below only ever raises the stored high,
  // since it applies only when high is below this number.
  const std::int64_t number = row->Int(1);
  tx.Exec("DELETE FROM report_entries WHERE report_id = ?", {id});
  tx.Exec("DELETE FROM report_components WHERE report_id = ?", {id});
  tx.Exec("DELETE FROM incident_alerts WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM incident_events WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM incident_links WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM issue_jobs WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM status_phases WHERE origin = 'report' AND origin_ref = ?", {id});
  tx.Exec("DELETE FROM reports WHERE id = ?", {id});
  // A deleted incident's number is never given again.
  tx.Exec("UPDATE incident_numbers SET high = ? WHERE id = 1 AND high < ?", {number, number});
  tx.Commit();
  si.wake();
  return uuid;
}

std::optional<PublicReport> ReportByUUID(Store& st, std::string_view public_uuid) {
  dialect::Database* db = &st.DB();
  std::optional<dialect::Row> row = db->QueryOne(
      "SELECT id, public_uuid, title, description, view_password_hash, created_at, updated_at FROM reports "
      "WHERE public_uuid = ?",
      {public_uuid});
  if (!row) return std::nullopt;
  // Fields follow the select order above. Unlike the JSON record, this keeps the hash itself, and
  // the lookup is not scoped by project.
  return PublicReport{row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Int(5), row->Int(6)};
}

// Only 'public' entries are returned. One with occurred_at 0 sorts by created_at, so an entry
// created at t follows one that occurred at t - 100; ties go by id.
std::vector<PublicEntry> PublicEntries(Store& st, std::string_view report_id) {
  dialect::Database* db = &st.DB();
  std::vector<PublicEntry> out;
  for (const dialect::Row& row : db->Query(
           "SELECT title, entry_type, content_html FROM report_entries WHERE report_id = ? AND visibility = 'public' "
           "ORDER BY CASE WHEN occurred_at > 0 THEN occurred_at ELSE created_at END, id",
           {report_id})) {
    out.push_back({row.Text(0), row.Text(1), row.Text(2)});
  }
  return out;
}

bool HasPublicEntry(Store& st, std::string_view report_id) {
  dialect::Database* db = &st.DB();
  return db->QueryOne("SELECT 1 FROM report_entries WHERE report_id = ? AND visibility = 'public' LIMIT 1",
                       {report_id})
      .has_value();
}

}  // namespace vn::store
