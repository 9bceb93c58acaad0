// Incident rows: numbering, creation under the report caps, reading,
// listing and editing, the projects an incident touches, and the timeline
// event writer that also queues the event for the team's channels.
#include "store/incidents.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "dialect/read_scope.h"
#include "store/endpoints.h"
#include "store/notices_internal.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error ErrIncidentNotFound = base::Error::Sentinel("store: unknown incident");
const base::Error ErrIncidentState = base::Error::Sentinel("store: the incident's state does not allow that");
const base::Error ErrUnknownAlert = base::Error::Sentinel("store: unknown alert");

// The message uses IncidentReference. For example, alert "a1" and number 7 give "store: alert a1
// is on INC-7".
AlertOnAnotherIncidentError::AlertOnAnotherIncidentError(std::string alert_id, std::int64_t number)
    : base::Error("store: alert " + alert_id + " is on " + IncidentReference(number)),
      alert_id_(std::move(alert_id)),
      number_(number) {}

// Numbers are written without padding or checking; 0 gives "INC-0".
std::string IncidentReference(std::int64_t number) { return "INC-" + std::to_string(number); }

// Takes 16 random bytes, sets the version and variant bits, and writes the 32 hex digits in groups
// of 8-4-4-4-12, giving 36 characters in all.
std::string NewPublicUUID() {
  std::string b = base::RandomBytes(16);
  // The low four bits are kept and the high four are set to 4, the version; for example 0xA7
  // becomes 0x47.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The low six bits are kept and the top two are set to binary 10, the variant; for example 0xFF
  // becomes 0xBF and 0x12 becomes 0x92.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string h = base::HexEncode(b);
  // The offsets 0, 8, 12, 16 and 20 split the 32 digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Checks only the shape: the version and variant digits are not checked, and uppercase hex digits
// are rejected.
bool IsPublicUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 8, 13, 18 and 23 are where the dashes fall once each earlier group and its dash
    // are counted, for example 8 + 1 + 4 = 13.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// GroupingUntil is listed even though it is not a stored column; readers fill it in before an
// answer is built.
const valid::Fields<Incident>& Incident::Describe() {
  static const valid::Fields<Incident> f{
      {&Incident::Number, "number"},
      {&Incident::Reference, "reference"},
      {&Incident::State, "state"},
      {&Incident::CloseReason, "close_reason,omitempty"},
      {&Incident::DuplicateOf, "duplicate_of,omitempty"},
      {&Incident::Severity, "severity,omitempty"},
      {&Incident::Cause, "cause,omitempty"},
      {&Incident::Fix, "fix,omitempty"},
      {&Incident::Lead, "lead,omitempty"},
      {&Incident::OpenedByAI, "opened_by_ai"},
      {&Incident::StartedAt, "started_at"},
      {&Incident::ResolvedAt, "resolved_at,omitempty"},
      {&Incident::DraftCause, "draft_cause,omitempty"},
      {&Incident::DraftFix, "draft_fix,omitempty"},
      {&Incident::GroupAlerts, "group_alerts"},
      {&Incident::GroupingUntil, "grouping_until,omitempty"},
  };
  return f;
}

const valid::Fields<IncidentReport>& IncidentReport::Describe() {
  static const valid::Fields<IncidentReport> f{
      {&IncidentReport::ID, "id"},
      {&IncidentReport::Project, "project"},
      {&IncidentReport::AlertID, "alert_id,omitempty"},
      {&IncidentReport::Title, "title"},
      {&IncidentReport::Description, "description,omitempty"},
      {&IncidentReport::PublicUUID, "public_uuid"},
      {&IncidentReport::PasswordProtected, "password_protected"},
      {&IncidentReport::CreatedBy, "created_by,omitempty"},
      {&IncidentReport::CreatedAt, "created_at"},
      {&IncidentReport::UpdatedAt, "updated_at"},
  };
  return f;
}

const valid::Fields<IncidentSettings>& IncidentSettings::Describe() {
  static const valid::Fields<IncidentSettings> f{
      {&IncidentSettings::GroupWindowMinutes, "group_window_minutes"},
  };
  return f;
}

namespace {

// The order must match scanIncident's indexes 0 to 23. Every query using it must name the table
// with the alias r.
constexpr std::string_view kIncidentColumns =
    "r.id, r.project, r.alert_id, r.title, r.description, r.public_uuid, r.view_password_hash, r.created_by, "
    "r.created_at, r.updated_at, r.number, r.state, r.close_reason, r.duplicate_of, r.severity, r.cause, r.fix, "
    "r.lead_account, r.opened_by_ai, r.started_at, r.resolved_at, r.ai_cause, r.ai_fix, r.group_alerts";

IncidentListItem scanIncident(const dialect::Row& row) {
  IncidentListItem it;
  it.Report.ID = row.Text(0);
  it.Report.Project = row.Text(1);
  it.Report.AlertID = row.Text(2);
  it.Report.Title = row.Text(3);
  it.Report.Description = row.Text(4);
  it.Report.PublicUUID = row.Text(5);
  // Only whether a hash is set is exposed; the hash itself is never copied into the item.
  it.Report.PasswordProtected = !row.Text(6).empty();
  it.Report.CreatedBy = row.Text(7);
  it.Report.CreatedAt = row.Int(8);
  it.Report.UpdatedAt = row.Int(9);
  Incident& f = it.Fields;
  f.Number = row.Int(10);
  // The reference is derived from the number each time and is not stored.
  f.Reference = IncidentReference(f.Number);
  f.State = row.Text(11);
  f.CloseReason = row.Text(12);
  f.DuplicateOf = row.Int(13);
  f.Severity = row.Text(14);
  f.Cause = row.Text(15);
  f.Fix = row.Text(16);
  f.Lead = row.Text(17);
  f.OpenedByAI = row.Bool(18);
  f.StartedAt = row.Int(19);
  f.ResolvedAt = row.Int(20);
  f.DraftCause = row.Text(21);
  f.DraftFix = row.Text(22);
  f.GroupAlerts = row.Bool(23);
  return it;
}

// The next number is computed inside the statement that writes it, over
// every number ever given (the high-water mark keeps deleted ones), so the
// read and the write cannot be split by another creation.
constexpr std::string_view kNextNumber =
    "(SELECT 1 + COALESCE(MAX(n), 0) FROM (SELECT number AS n FROM reports UNION ALL "
    "SELECT high AS n FROM incident_numbers) AS given)";

}  // namespace

// Checks the team-wide cap when the project is empty and the per-project cap otherwise, then
// inserts the row with its number computed in the same statement. An incident opened by AI starts
// in "triage" and any other in "open". The empty view_password_hash leaves it unprotected.
CreatedIncident StoreInternal::createIncidentInTx(dialect::Tx& tx, const NewIncident& in, std::int64_t now) {
  const ObjectCap cap = in.Project.empty() ? teamIncidentsCap() : reportsPerProjectCap(in.Project);
  cap.check(tx);
  CreatedIncident out;
  out.ID = base::RandomHex(16);
  tx.Exec(std::string("INSERT INTO reports (id, project, alert_id, title, description, public_uuid, "
                      "view_password_hash, created_by, created_at, updated_at, number, state, severity, "
                      "lead_account, opened_by_ai, started_at) VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, ?, ") +
              std::string(kNextNumber) + ", ?, ?, ?, ?, ?)",
          {out.ID, in.Project, in.AlertID, SanitizeIncidentText(in.Title), SanitizeIncidentText(in.Description),
           in.PublicUUID, in.CreatedBy, now, now, in.OpenedByAI ? "triage" : "open", in.Severity, in.Lead,
           in.OpenedByAI ? 1 : 0, now});
  // The number is known only to the database, so it is read back by the new ID.
  out.Number = tx.QueryRow("SELECT number FROM reports WHERE id = ?", {out.ID}).Int(0);
  return out;
}

CreatedIncident Store::CreateIncident(const NewIncident& in, std::int64_t now) {
  CreatedIncident out;
  {
    dialect::Tx tx = db_->Begin();
    // The project row first, then the sequence row, the order every ordered
    // writer takes them in; the sequence row also orders this creation with
    // the ones a resolved alert's cause makes inside its own transaction.
    internals().lockProjectBestEffort(tx, in.Project);
    internals().nextSeq(tx);
    out = internals().createIncidentInTx(tx, in, now);
    tx.Commit();
  }
  // Runs after the commit and outside the transaction, so it sees the committed row.
  internals().queueIssuesOnOpen(out.ID, now);
  return out;
}

// Deletes the events, links and entries before the report row, all in one transaction. It first
// raises the high-water mark so the number is never given out again. For example, deleting INC-7
// with a mark of 5 sets the mark to 7, so the next number is at least 8.
bool Store::DeleteIncident(std::string_view id) {
  dialect::Tx tx = db_->Begin();
  std::optional<dialect::Row> row = tx.QueryOne("SELECT number FROM reports WHERE id = ?", {id});
  if (!row) return false;
  const std::int64_t number = row->Int(0);
  // The `high < ?` condition only ever moves the mark upward, and only the row with id 1 is
  // touched.
  tx.Exec("UPDATE incident_numbers SET high = ? WHERE id = 1 AND high < ?", {number, number});
  tx.Exec("DELETE FROM incident_events WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM incident_alerts WHERE incident_id = ?", {id});
  tx.Exec("DELETE FROM report_entries WHERE report_id = ?", {id});
  tx.Exec("DELETE FROM reports WHERE id = ?", {id});
  tx.Commit();
  internals().wake();
  return true;
}

IncidentRef Store::IncidentByNumber(std::int64_t number) {
  // kNextNumber starts numbering at 1, so a number below 1 is rejected without a query.
  if (number < 1) throw ErrIncidentNotFound;
  std::optional<dialect::Row> row = db_->QueryOne("SELECT id, project FROM reports WHERE number = ?", {number});
  if (!row) throw ErrIncidentNotFound;
  return {row->Text(0), row->Text(1)};
}

// Returns nullopt for an unknown ID instead of throwing, and fills Projects from IncidentProjects.
std::optional<IncidentListItem> Store::IncidentOf(std::string_view id) {
  std::optional<dialect::Row> row =
      db_->QueryOne(std::string("SELECT ") + std::string(kIncidentColumns) + " FROM reports r WHERE r.id = ?", {id});
  if (!row) return std::nullopt;
  IncidentListItem it = scanIncident(*row);
  std::map<std::string, std::vector<std::string>> projects = IncidentProjects({it.Report.ID});
  // operator[] inserts an empty list for an ID with no projects, so Projects is set even then.
  it.Projects = std::move(projects[it.Report.ID]);
  return it;
}

// Pages by number, newest first, with `before` as an exclusive cursor (0 starts at the top). A
// scope of nullopt means no project filter; an empty scope returns nothing without querying.
std::vector<IncidentListItem> Store::ListIncidents(std::string_view state, bool needs_cause, std::int64_t before,
                                                   std::int64_t limit,
                                                   const std::optional<std::vector<std::string>>& scope) {
  if (scope && scope->empty()) return {};
  // `r.number > 0` keeps only report rows that carry an incident number.
  std::string sql = std::string("SELECT ") + std::string(kIncidentColumns) + " FROM reports r WHERE r.number > 0";
  std::vector<dialect::Value> args;
  if (scope) {
    const std::string marks = dialect::Placeholders(scope->size());
    // An incident is in scope through its own project or through a related alert's project. The
    // placeholder list appears twice, so the scope is bound twice in the same order; for example
    // {a, b} binds a, b, a, b.
    sql += " AND (r.project IN (" + marks + ") OR EXISTS (SELECT 1 FROM incident_alerts l WHERE l.incident_id = r.id "
           "AND l.related = 1 AND l.project IN (" + marks + ")))";
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& p : *scope) args.emplace_back(p);
    }
  }
  if (!state.empty()) {
    sql += " AND r.state = ?";
    args.emplace_back(state);
  }
  // These are resolved incidents closed as resolved that still lack a cause or a fix.
  if (needs_cause) sql += " AND r.state = 'resolved' AND r.close_reason = 'resolved' AND (r.cause = '' OR r.fix = '')";
  if (before > 0) {
    sql += " AND r.number < ?";
    args.emplace_back(before);
  }
  sql += " ORDER BY r.number DESC LIMIT ?";
  args.emplace_back(limit);
  std::vector<IncidentListItem> out;
  for (const dialect::Row& row : dialect::ReadScope::On(*db_).Query(sql, args)) out.push_back(scanIncident(row));
  std::vector<std::string> ids;
  ids.reserve(out.size());
  for (const IncidentListItem& it : out) ids.push_back(it.Report.ID);
  std::map<std::string, std::vector<std::string>> projects = IncidentProjects(ids);
  for (IncidentListItem& it : out) it.Projects = std::move(projects[it.Report.ID]);
  return out;
}

// Builds an UPDATE from the fields present only. Column names are fixed strings and only the
// values are bound. updated_at is always set, so an empty edit still bumps it and still throws for
// an unknown ID. Severity and lead are stored without sanitising.
void Store::EditIncident(std::string_view id, std::int64_t now, const IncidentEdit& edit) {
  std::string sql = "UPDATE reports SET updated_at = ?";
  std::vector<dialect::Value> args{dialect::Value(now)};
  auto set = [&](std::string_view column, const std::optional<std::string>& v, bool sanitise) {
    if (!v) return;
    sql += ", " + std::string(column) + " = ?";
    args.emplace_back(sanitise ? SanitizeIncidentText(*v) : *v);
  };
  set("title", edit.Title, true);
  set("description", edit.Description, true);
  set("severity", edit.Severity, false);
  set("lead_account", edit.Lead, false);
  set("cause", edit.Cause, true);
  set("fix", edit.Fix, true);
  if (edit.GroupAlerts) {
    sql += ", group_alerts = ?";
    args.emplace_back(*edit.GroupAlerts ? 1 : 0);
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  if (db_->Exec(sql, args).rows_affected == 0) throw ErrIncidentNotFound;
}

// Each incident's projects are its own project together with the projects of its related alert
// links. Empty names are dropped and sets sort and remove duplicates. An ID with no row at all is
// missing from the map; callers use operator[] on the result.
std::map<std::string, std::vector<std::string>> Store::IncidentProjects(const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (ids.empty()) return out;
  std::map<std::string, std::set<std::string>> found;
  // Chunks keep the number of bound parameters within both engines' limits.
  constexpr std::size_t kChunk = 200;
  // Each chunk binds twice its size, at most 400 values. For example, 450 IDs run as chunks of
  // 200, 200 and 50.
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t end = std::min(ids.size(), start + kChunk);
    const std::string marks = dialect::Placeholders(end - start);
    std::vector<dialect::Value> args(ids.begin() + start, ids.begin() + end);
    // The ID list is bound once for each of the two IN lists.
    std::vector<dialect::Value> both = args;
    both.insert(both.end(), args.begin(), args.end());
    for (const dialect::Row& row :
         dialect::ReadScope::On(*db_).Query("SELECT id, project FROM reports WHERE id IN (" + marks +
                        ") UNION SELECT incident_id, project FROM incident_alerts WHERE related = 1 AND incident_id IN (" +
                        marks + ")",
                    both)) {
      // found[] creates the entry even for a team-wide incident with no related alerts, which then
      // maps to an empty list.
      std::set<std::string>& s = found[row.Text(0)];
      if (!row.Text(1).empty()) s.insert(row.Text(1));
    }
  }
  for (auto& [id, set] : found) out[id] = std::vector<std::string>(set.begin(), set.end());
  return out;
}

// Writes the event through the caller's executor, so the event and its notices commit or fail
// together. Null or empty data is stored as "{}".
void StoreInternal::recordIncidentEvent(dialect::Executor& q, std::string_view incident_id, std::string_view kind,
                                        std::string_view actor, std::string_view actor_type, std::int64_t at,
                                        const base::JsonValue* data) {
  const std::string json =
      data == nullptr || data->size() == 0 ? std::string("{}") : base::EncodeJSON(*data, base::JsonForm::kStored);
  q.Exec("INSERT INTO incident_events (id, incident_id, kind, actor, actor_type, occurred_at, data_json) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         {base::RandomHex(12), incident_id, kind, actor, actor_type, at, json});

  // The team hears of every change through its channels: one notice per
  // project the incident touches (a team-wide incident reaches the projects
  // of its alerts).
  std::optional<dialect::Row> row =
      q.QueryOne("SELECT number, project, title FROM reports WHERE id = ?", {incident_id});
  // An unknown report, or a row without an incident number, keeps the event but sends no notice.
  if (!row || row->Int(0) <= 0) return;
  WebhookEvent ev;
  ev.Event = "incident." + std::string(kind);
  ev.Message = row->Text(2);
  ev.At = at;
  ev.Kind = "incident";
  ev.Incident = row->Int(0);
  ev.IncidentID = std::string(incident_id);
  std::set<std::string> projects;
  if (!row->Text(1).empty()) projects.insert(row->Text(1));
  for (const dialect::Row& p :
       q.Query("SELECT DISTINCT project FROM incident_alerts WHERE incident_id = ? AND related = 1", {incident_id})) {
    if (!p.Text(0).empty()) projects.insert(p.Text(0));
  }
  // One event value is reused: only Project changes before each encoding, giving one notice per
  // distinct project.
  for (const std::string& project : projects) {
    ev.Project = project;
    enqueueNotice(q, project, ev.Event, EncodeWebhookEvent(ev), at);
  }
}

// Records the event and queues its notices inside a transaction of its own.
void Store::RecordIncidentEvent(std::string_view incident_id, std::string_view kind, std::string_view actor,
                                std::string_view actor_type, std::int64_t at, const base::JsonValue* data) {
  dialect::Tx tx = db_->Begin();
  internals().recordIncidentEvent(tx, incident_id, kind, actor, actor_type, at, data);
  tx.Commit();
}

}  // namespace vn::store
