// Incident entries and the merged timeline of entries, events and alert
// milestones.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "dialect/database.h"
#include "markdown/markdown.h"
#include "store/incidents.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Each IncidentEntry member is mapped to its answered name here. "omitempty" marks names that can
// be left out when empty, and CauseProject's name "-" keeps it out of answers.
const valid::Fields<IncidentEntry>& IncidentEntry::Describe() {
  // The table is a function-local static, so it is built on the first call and the same object is
  // returned to every caller after that.
  static const valid::Fields<IncidentEntry> f{
      {&IncidentEntry::ID, "id"},
      {&IncidentEntry::ReportID, "report_id"},
      {&IncidentEntry::Title, "title,omitempty"},
      {&IncidentEntry::ContentMD, "content_md"},
      {&IncidentEntry::ContentHTML, "content_html"},
      {&IncidentEntry::EntryType, "entry_type"},
      {&IncidentEntry::CreatedBy, "created_by,omitempty"},
      {&IncidentEntry::CreatedAt, "created_at"},
      {&IncidentEntry::Stage, "stage,omitempty"},
      {&IncidentEntry::Visibility, "visibility"},
      {&IncidentEntry::ActorType, "actor_type"},
      {&IncidentEntry::OccurredAt, "occurred_at"},
      {&IncidentEntry::CauseProject, "-"},
  };
  return f;
}

// Rendered within the renderer's bounds and cleaned by the sanitiser for
// member content; throws markdown::ErrMarkdownTooLarge past 1 MiB of HTML.
std::string RenderEntryMarkdown(std::string_view markdown) {
  // Sanitising runs on the HTML that rendering produced, so any markup the Markdown itself
  // generates also goes through the sanitiser.
  return markdown::SanitizeHTML(markdown::MarkdownHTML(markdown));
}

namespace {

// The order must match the indexes scanEntry reads (0 to 12); adding or moving a column means
// changing both places.
constexpr std::string_view kEntryColumns =
    "id, report_id, title, content_md, content_html, entry_type, created_by, created_at, stage, visibility, "
    "actor_type, occurred_at, cause_project";

// Reads one report_entries row selected with kEntryColumns, by position.
IncidentEntry scanEntry(const dialect::Row& r) {
  IncidentEntry e;
  e.ID = r.Text(0);
  e.ReportID = r.Text(1);
  e.Title = r.Text(2);
  e.ContentMD = r.Text(3);
  e.ContentHTML = r.Text(4);
  e.EntryType = r.Text(5);
  e.CreatedBy = r.Text(6);
  e.CreatedAt = r.Int(7);
  e.Stage = r.Text(8);
  e.Visibility = r.Text(9);
  e.ActorType = r.Text(10);
  // A stored occurred_at of 0 means none was given, so created_at is used instead; for example
  // occurred_at 0 and created_at 1700 give OccurredAt 1700.
  e.OccurredAt = r.Int(11) != 0 ? r.Int(11) : e.CreatedAt;
  e.CauseProject = r.Text(12);
  return e;
}

}  // namespace

// Inserts one entry inside the caller's transaction and returns its new random hex ID. Only the
// title is sanitised; ContentMD and ContentHTML are bound as passed, so the caller supplies HTML
// that is already rendered. created_at is always `now`, and an OccurredAt of 0 is stored as is.
std::string StoreInternal::addEntryInTx(dialect::Tx& tx, std::string_view incident_id, const NewIncidentEntry& in,
                                        std::int64_t now) {
  // The cap is counted in the same transaction as the insert, so a count taken here cannot be
  // overtaken by an insert committed between the check and the write.
  entriesPerReportCap(incident_id).check(tx);
  const std::string id = base::RandomHex(16);
  tx.Exec("INSERT INTO report_entries (id, report_id, title, content_md, content_html, entry_type, created_by, "
          "created_at, visibility, actor_type, occurred_at, cause_project, stage) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, incident_id, SanitizeIncidentText(in.Title), in.ContentMD, in.ContentHTML, in.EntryType, in.CreatedBy,
           now, in.Visibility,
           in.ActorType, in.OccurredAt, in.CauseProject, in.Stage});
  return id;
}

std::string Store::AddIncidentEntry(std::string_view incident_id, const NewIncidentEntry& in, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The report row orders entry writes of one incident, so the cap holds
  // under racing writers.
  if (tx.Exec("UPDATE reports SET updated_at = ? WHERE id = ?", {now, incident_id}).rows_affected == 0) {
    // An unknown incident throws before any entry row is written, so no entry is ever left without
    // its report.
    throw ErrIncidentNotFound;
  }
  std::string id = internals().addEntryInTx(tx, incident_id, in, now);
  // The commit comes before the sync, so syncEntryReport reads the new entry through db_ rather
  // than through this transaction.
  tx.Commit();
  // A public entry can make the report publishable, a resolution ends it.
  syncEntryReport(incident_id, now);
  return id;
}

// Rewrites title, content and type, and changes stage, visibility and occurred_at only when they
// are given. in.Visibility and in.OccurredAt are not read here; the separate optionals are used
// instead. created_by, actor_type and cause_project keep their stored values.
bool Store::UpdateIncidentEntry(std::string_view incident_id, std::string_view entry_id, const NewIncidentEntry& in,
                                const std::optional<std::string>& visibility,
                                std::optional<std::int64_t> occurred_at, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The report_id condition makes an entry ID that belongs to another incident count as not found.
  if (tx.Exec("UPDATE report_entries SET title = ?, content_md = ?, content_html = ?, entry_type = ? "
              "WHERE id = ? AND report_id = ?",
              {SanitizeIncidentText(in.Title), in.ContentMD, in.ContentHTML, in.EntryType, entry_id, incident_id})
          .rows_affected == 0) {
    // Nothing has been changed at this point, and the report phases are not synced.
    return false;
  }
  // An empty Stage means none was given, so the stored stage is kept.
  if (!in.Stage.empty()) {
    tx.Exec("UPDATE report_entries SET stage = ? WHERE id = ? AND report_id = ?", {in.Stage, entry_id, incident_id});
  }
  if (visibility) {
    tx.Exec("UPDATE report_entries SET visibility = ? WHERE id = ? AND report_id = ?",
            {*visibility, entry_id, incident_id});
  }
  if (occurred_at) {
    tx.Exec("UPDATE report_entries SET occurred_at = ? WHERE id = ? AND report_id = ?",
            {*occurred_at, entry_id, incident_id});
  }
  tx.Commit();
  syncEntryReport(incident_id, now);
  return true;
}

// A single statement with no transaction. False when no entry with that ID belongs to the
// incident, and the sync runs only after a delete that removed a row.
bool Store::DeleteIncidentEntry(std::string_view incident_id, std::string_view entry_id, std::int64_t now) {
  if (db_->Exec("DELETE FROM report_entries WHERE id = ? AND report_id = ?", {entry_id, incident_id}).rows_affected ==
      0) {
    return false;
  }
  syncEntryReport(incident_id, now);
  return true;
}

// The report's project is looked up first. A report that is already gone is skipped silently, and
// an empty project is passed through as is.
void Store::syncEntryReport(std::string_view incident_id, std::int64_t now) {
  std::optional<dialect::Row> row = db_->QueryOne("SELECT project FROM reports WHERE id = ?", {incident_id});
  if (row) SyncReportPhases(row->Text(0), incident_id, now);
}

// Rows come in creation order, with the ID breaking ties between entries created at the same time.
// This is not occurred_at order; IncidentTimeline sorts by that.
std::vector<IncidentEntry> Store::IncidentEntries(std::string_view incident_id) {
  std::vector<IncidentEntry> out;
  for (const dialect::Row& r : db_->Query(std::string("SELECT ") + std::string(kEntryColumns) +
                                              " FROM report_entries WHERE report_id = ? ORDER BY created_at, id",
                                          {incident_id})) {
    out.push_back(scanEntry(r));
  }
  return out;
}

// Builds one list from the caller's entries, the incident's events and its alert links, then sorts
// it by time.
std::vector<TimelineItem> Store::IncidentTimeline(std::string_view incident_id,
                                                  const std::vector<IncidentEntry>& entries) {
  // Group 0: entries, 1: events, 2: alert milestones; ties in time keep
  // that order, and each group the order it was built in.
  std::vector<std::pair<int, TimelineItem>> items;
  for (const IncidentEntry& e : entries) {
    TimelineItem it;
    // An OccurredAt of 0 falls back to CreatedAt, the same rule scanEntry applies, for entries
    // that were not read through scanEntry.
    it.At = e.OccurredAt != 0 ? e.OccurredAt : e.CreatedAt;
    it.Kind = "entry";
    it.Actor = e.CreatedBy;
    it.ActorType = e.ActorType;
    it.EntryID = e.ID;
    // Only the visibility goes into Data; the content stays on the entry, which EntryID links to.
    it.Data.Add("visibility", base::JsonValue::String(e.Visibility));
    items.emplace_back(0, std::move(it));
  }
  for (const dialect::Row& r :
       db_->Query("SELECT kind, actor, actor_type, occurred_at, data_json FROM incident_events WHERE incident_id = ? "
                  "ORDER BY occurred_at, id",
                  {incident_id})) {
    TimelineItem it;
    it.Kind = r.Text(0);
    it.Actor = r.Text(1);
    it.ActorType = r.Text(2);
    it.At = r.Int(3);
    // Data is replaced only by a JSON object. Any other JSON value leaves Data as the empty map
    // and AlertID empty, and alert_id is taken only when it is a string.
    try {
      base::JsonValue doc = base::ParseJSONDocument(r.Text(4));
      if (doc.kind() == base::JsonValue::Kind::kObject) {
        if (const base::JsonValue* a = doc.Find("alert_id"); a && a->kind() == base::JsonValue::Kind::kString) {
          it.AlertID = std::string(a->Text());
        }
        it.Data = std::move(doc);
      }
    } catch (const base::Error&) {
      // An event whose data does not decode is listed without data.
    }
    items.emplace_back(1, std::move(it));
  }
  // An alert link is identified by alert ID, rule, opened_at and resolved_at. Two links of the
  // same alert episode therefore give one set of milestones; acked_at is not part of the key.
  std::set<std::tuple<std::string, std::string, std::int64_t, std::optional<std::int64_t>>> seen;
  for (const dialect::Row& r : db_->Query(
           "SELECT l.alert_id, l.rule, l.opened_at, l.resolved_at, a.acked_at FROM incident_alerts l "
           "LEFT JOIN alerts a ON a.id = l.alert_id WHERE l.incident_id = ? ORDER BY l.attached_at, l.id",
           {incident_id})) {
    // emplace returns false for a key already seen, so the repeated link is skipped.
    if (!seen.emplace(r.Text(0), r.Text(1), r.Int(2), r.OptInt(3)).second) continue;
    // The lambda captures the current row by reference, so it must be called only within this loop
    // step.
    auto milestone = [&](std::string_view kind, std::int64_t at) {
      TimelineItem it;
      it.At = at;
      it.Kind = std::string(kind);
      it.ActorType = "system";
      it.AlertID = r.Text(0);
      it.Data.Add("rule", base::JsonValue::String(r.Text(1)));
      items.emplace_back(2, std::move(it));
    };
    milestone("alert_opened", r.Int(2));
    // A NULL acked_at (the LEFT JOIN found no alert row) or a value of 0 means not acknowledged,
    // and no milestone is added for it.
    if (std::optional<std::int64_t> acked = r.OptInt(4); acked && *acked > 0) milestone("alert_acknowledged", *acked);
    // Any non-NULL resolved_at, including 0, adds a resolved milestone; NULL means the alert is
    // still open.
    if (std::optional<std::int64_t> resolved = r.OptInt(3)) milestone("alert_resolved", *resolved);
  }
  // Items sort by time first and then by group. For example, an entry and an alert_opened both at
  // 100 put the entry first. Being stable, the sort keeps the build order for items with the same
  // time and group.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.second.At != b.second.At) return a.second.At < b.second.At;
    return a.first < b.first;
  });
  std::vector<TimelineItem> out;
  out.reserve(items.size());
  // The group only decides the order of items and is dropped here.
  for (auto& [group, it] : items) out.push_back(std::move(it));
  return out;
}

}  // namespace vn::store
