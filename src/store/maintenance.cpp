// Maintenance windows: validation, create, edit and delete (the past of an
// edited or deleted window moves to an archived copy so history stays
// true), materialisation of occurrences 400 days ahead, and the reads.
#include "store/maintenance.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/maintenance_internal.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

using std::chrono::sys_seconds;

// 400 days is 34,560,000 seconds. Occurrence rows are materialised from the fill start up to now
// plus this.
constexpr std::int64_t kFillHorizonSeconds = 400 * 86400;
// Cap on occurrences one fill asks Between for. When hit, filled_until stops just past the last
// start instead of at the horizon.
constexpr int kFillLimit = 2000;
// Occurrence rows per INSERT statement: one round trip each on PostgreSQL.
constexpr std::size_t kInsertBatch = 200;
// A window with nothing ahead sorts after every window with something.
constexpr std::int64_t kNothingAhead = std::int64_t{1} << 62;

// Converts Unix seconds to the sys_seconds the recurrence API takes.
sys_seconds At(std::int64_t t) { return sys_seconds(std::chrono::seconds(t)); }

// Sorts, then drops adjacent repeats: {"b","a","b"} becomes {"a","b"}.
void uniqueSorted(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Field order follows RecurrenceInput. windowRecurrence builds the same input from a stored
// window, so previews and stored windows parse alike.
config::RecurrenceInput scheduleOf(const MaintenanceInput& in) {
  return {in.timezone, in.starts_at, in.ends_at, in.duration_minutes, in.rrule, in.exdates};
}

// Stored as a JSON array of strings in kStored form; parseExdates reads it back.
std::string exdatesJSON(const std::vector<std::string>& exdates) {
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& d : exdates) list.Push(base::JsonValue::String(d));
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

// Unparsable or null text reads as no exclusions.
std::vector<std::string> parseExdates(const std::string& text) {
  std::vector<std::string> out;
  try {
    base::JsonValue doc = base::ParseJSONDocument(text);
    // Items that are not strings are dropped: [1,"x"] reads as {"x"}.
    for (const base::JsonValue& v : doc.Items()) {
      if (v.kind() == base::JsonValue::Kind::kString) out.emplace_back(v.Text());
    }
  } catch (const base::Error& e) {
    // Reading the window matters more than its exclusions; the schedule
    // parse that follows still decides whether it can be expanded.
    base::Log("stored maintenance exdates do not decode, read as none: {}", e.what());
    // Discards any exclusions read before the failure, so a partly decoded list is never kept.
    out.clear();
  }
  return out;
}

// Writes one row per named target, tagged "check", "source" or "rule". A project-wide window has
// empty lists and gets no rows.
void insertScope(dialect::Tx& tx, std::string_view id, std::string_view project, const MaintenanceScope& scope) {
  const std::pair<std::string_view, const std::vector<std::string>*> kinds[] = {
      {"check", &scope.checks}, {"source", &scope.sources}, {"rule", &scope.rules}};
  for (const auto& [kind, names] : kinds) {
    for (const std::string& name : *names) {
      tx.Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES (?, ?, ?, ?)",
              {id, project, kind, name});
    }
  }
}

void insertComponents(dialect::Tx& tx, std::string_view id, std::string_view project,
                      const std::vector<std::string>& components) {
  for (const std::string& c : components) {
    // synced_until starts at 0 for every pick.
    tx.Exec("INSERT INTO maintenance_components (window_id, project, component_id, synced_until) VALUES (?, ?, ?, 0)",
            {id, project, c});
  }
}

// Matches only undeleted windows of this project. Archived copies carry deleted_at and so never
// match.
bool liveWindow(dialect::Executor& q, std::string_view project, std::string_view id) {
  return q.QueryOne("SELECT 1 FROM maintenance_windows WHERE id = ? AND project = ? AND deleted_at IS NULL",
                    {id, project})
      .has_value();
}

// Sorts an active window by its current start, then by its next start, and last puts windows with
// nothing ahead. It relies on withOccurrences having filled current and next_occurrences.
std::int64_t sortKey(const MaintenanceWindow& w) {
  if (w.current) return w.current->start;
  if (!w.next_occurrences.empty()) return w.next_occurrences.front().start;
  return kNothingAhead;
}

}  // namespace

// Limits are given as rule strings per field; project carries none.
const valid::Fields<MaintenanceScope>& MaintenanceScope::Describe() {
  static const valid::Fields<MaintenanceScope> fields{
      {&MaintenanceScope::project, "project"},
      {&MaintenanceScope::checks, "checks", "max=64,dive,required,max=128"},
      {&MaintenanceScope::sources, "sources", "max=64,dive,required,max=128"},
      {&MaintenanceScope::rules, "rules", "max=64,dive,required,max=200"},
  };
  return fields;
}

// duration_minutes is bounded by 0 and 129600 minutes, which is 90 days.
const valid::Fields<MaintenanceInput>& MaintenanceInput::Describe() {
  static const valid::Fields<MaintenanceInput> fields{
      {&MaintenanceInput::name, "name", "required,max=200"},
      {&MaintenanceInput::description, "description", "max=2000"},
      {&MaintenanceInput::timezone, "timezone", "max=64"},
      {&MaintenanceInput::starts_at, "starts_at", "max=16"},
      {&MaintenanceInput::ends_at, "ends_at", "max=16"},
      {&MaintenanceInput::duration_minutes, "duration_minutes", "gte=0,lte=129600"},
      {&MaintenanceInput::rrule, "rrule", "max=1000"},
      {&MaintenanceInput::exdates, "exdates", "max=200,dive,max=16"},
      {&MaintenanceInput::scope, "scope"},
      {&MaintenanceInput::status_page, "status_page"},
      {&MaintenanceInput::components, "components", "max=50,dive,required,max=64"},
  };
  return fields;
}

// Only names for output, some marked omitempty, with no limits.
const valid::Fields<MaintenanceWindow>& MaintenanceWindow::Describe() {
  static const valid::Fields<MaintenanceWindow> fields{
      {&MaintenanceWindow::id, "id"},
      {&MaintenanceWindow::project, "project"},
      {&MaintenanceWindow::name, "name"},
      {&MaintenanceWindow::description, "description"},
      {&MaintenanceWindow::timezone, "timezone"},
      {&MaintenanceWindow::starts_at, "starts_at"},
      {&MaintenanceWindow::ends_at, "ends_at,omitempty"},
      {&MaintenanceWindow::duration_minutes, "duration_minutes,omitempty"},
      {&MaintenanceWindow::rrule, "rrule,omitempty"},
      {&MaintenanceWindow::exdates, "exdates"},
      {&MaintenanceWindow::scope, "scope"},
      {&MaintenanceWindow::status_page, "status_page"},
      {&MaintenanceWindow::components, "components"},
      {&MaintenanceWindow::created_by, "created_by,omitempty"},
      {&MaintenanceWindow::created_at, "created_at"},
      {&MaintenanceWindow::updated_at, "updated_at"},
      {&MaintenanceWindow::active, "active"},
      {&MaintenanceWindow::current, "current"},
      {&MaintenanceWindow::next_occurrences, "next_occurrences"},
  };
  return fields;
}

// A null set gives an empty list. A std::set iterates in order, so the result is already sorted.
std::vector<std::string> sortedKeys(const std::set<std::string>* set) {
  if (set == nullptr) return {};
  return {set->begin(), set->end()};
}

std::string newWindowID() { return "mw_" + credential::randomHex(8); }

// Parses the stored fields in the same order scheduleOf uses for input.
config::Recurrence windowRecurrence(const MaintenanceWindow& w) {
  return config::ParseRecurrence({w.timezone, w.starts_at, w.ends_at, w.duration_minutes, w.rrule, w.exdates});
}

// Asks for 6 occurrences so that when the first has started (start <= now) it becomes current and
// up to 5 still remain for next_occurrences; otherwise the first 5 are next. An expansion error is
// thrown before any field is reset.
void withOccurrences(MaintenanceWindow& w, std::int64_t now) {
  config::Expansion next = windowRecurrence(w).Next(At(now), 6);
  if (next.error) throw *next.error;
  std::size_t i = 0;
  w.active = false;
  w.current.reset();
  w.next_occurrences.clear();
  if (!next.occurrences.empty() && next.occurrences.front().start <= now) {
    w.active = true;
    w.current = next.occurrences.front();
    i = 1;
  }
  for (; i < next.occurrences.size() && w.next_occurrences.size() < 5; ++i) {
    w.next_occurrences.push_back(next.occurrences[i]);
  }
}

// Locks the project before work, so writes to one project's windows run one at a time. A plain
// return from work still commits.
void StoreInternal::maintenanceTx(std::string_view project, const std::function<void(dialect::Tx&)>& work) {
  dialect::Tx tx = db_->Begin();
  lockProject(tx, project);
  work(tx);
  tx.Commit();
}

// Parses the schedule, then checks picks, scope and schedule. It rewrites in: components and scope
// lists come back sorted and de-duplicated, so stored lists are canonical. Each check runs before
// its list is sorted, so an error path like components[2] indexes the list as the caller sent it.
config::Recurrence StoreInternal::validateMaintenance(dialect::Executor& q, std::string_view project,
                                                      MaintenanceInput& in, std::int64_t now) {
  config::Recurrence schedule = config::ParseRecurrence(scheduleOf(in));

  // Components without status_page pass; status_page without components does not.
  if (in.status_page && in.components.empty()) {
    throw config::WindowFieldError("components", "pick at least one status page component to show the window on");
  }
  for (std::size_t i = 0; i < in.components.size(); ++i) {
    if (!statusComponentExists(q, in.components[i])) {
      throw config::WindowFieldError(fmt::format("components[{}]", i),
                                     "no status page component " + base::Quote(in.components[i]));
    }
  }
  uniqueSorted(in.components);

  MaintenanceScope& scope = in.scope;
  const bool names_any = !scope.checks.empty() || !scope.sources.empty() || !scope.rules.empty();
  // Exactly one of the two must hold: project-wide, or at least one named target.
  if (scope.project && names_any) {
    throw config::WindowFieldError("scope", "a project-wide window names no checks, sources or rules");
  }
  if (!scope.project && !names_any) {
    throw config::WindowFieldError("scope", "cover the whole project or name at least one check, source or rule");
  }
  struct Kind {
    std::string_view word;
    std::string_view table;
    std::string_view field;
    std::vector<std::string>* names;
  };
  const Kind kinds[] = {{"check", "checks", "scope.checks", &scope.checks},
                        {"source", "sources", "scope.sources", &scope.sources},
                        {"rule", "rules", "scope.rules", &scope.rules}};
  for (const Kind& k : kinds) {
    // The table name comes only from the fixed kinds above; names are bound as arguments.
    const std::string sql = fmt::format("SELECT 1 FROM {} WHERE project = ? AND name = ?", k.table);
    for (std::size_t i = 0; i < k.names->size(); ++i) {
      if (!q.QueryOne(sql, {project, (*k.names)[i]})) {
        throw config::WindowFieldError(fmt::format("{}[{}]", k.field, i),
                                       fmt::format("no {} named {} in this project", k.word,
                                                   base::Quote((*k.names)[i])));
      }
    }
    uniqueSorted(*k.names);
  }

  // One occurrence ahead is enough to prove the window still runs.
  config::Expansion next = schedule.Next(At(now), 1);
  if (next.error) {
    // A spinning expansion is reported against starts_at, with the advice to start later.
    if (next.error->Is(config::errRecurrenceSpin)) {
      throw config::WindowFieldError("starts_at", "is too far in the past for the rule's frequency; start it later");
    }
    throw *next.error;
  }
  if (next.occurrences.empty()) {
    // A recurring window blames its rule, a one-off its end.
    throw config::WindowFieldError(schedule.Recurring() ? "rrule" : "ends_at",
                                   "the window has no occurrence ending after now");
  }
  return schedule;
}

// Expands from `from` to the horizon and inserts the rows in batches. ON CONFLICT (window_id,
// occ_start) DO NOTHING lets a fill overlap rows already stored. It then records how far rows now
// reach.
void StoreInternal::fillOccurrences(dialect::Tx& tx, std::string_view id, std::string_view project,
                                    const config::Recurrence& schedule, std::int64_t from, std::int64_t now,
                                    bool clip) {
  // New rows may make a window run where check runs were told none does.
  forgetMaintenanceQuiet();
  const std::int64_t horizon = now + kFillHorizonSeconds;
  config::Expansion found = schedule.Between(At(from), At(horizon), kFillLimit);
  if (found.error) throw *found.error;
  const std::vector<config::Occurrence>& occ = found.occurrences;
  const std::int64_t filled =
      occ.size() == static_cast<std::size_t>(kFillLimit) ? occ.back().start + 1 : horizon;

  std::vector<dialect::Value> args;
  std::string sql;
  std::size_t rows = 0;
  auto flush = [&] {
    if (rows == 0) return;
    tx.Exec(sql + " ON CONFLICT (window_id, occ_start) DO NOTHING", args);
    args.clear();
    sql.clear();
    rows = 0;
  };
  for (config::Occurrence o : occ) {
    // With clip, an occurrence that began before `from` is kept from `from` on: 900..1200 with
    // from = 1000 becomes 1000..1200. Without clip it is skipped.
    if (o.start < from) {
      if (!clip) continue;
      o.start = from;
    }
    // The first row opens the INSERT and later rows append tuples, four arguments each, so a full
    // batch binds 800.
    sql += rows == 0 ? "INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES (?, ?, ?, ?)"
                     : ", (?, ?, ?, ?)";
    args.insert(args.end(), {dialect::Value(id), dialect::Value(project), dialect::Value(o.start),
                             dialect::Value(o.end)});
    // A full batch is sent at once. The flush after the loop sends the rest, and does nothing when
    // no rows were added.
    if (++rows == kInsertBatch) flush();
  }
  flush();
  tx.Exec("UPDATE maintenance_windows SET filled_until = ? WHERE id = ?", {filled, id});
}

// Cuts the window at now: future rows go, rows still running end at now. If any past remains, a
// deleted copy under a new ID takes that past with its picks, scope and phases. Afterwards the
// live ID has no occurrence rows, and the caller refills from now.
void StoreInternal::archiveWindowPast(dialect::Tx& tx, std::string_view project, std::string_view id,
                                      std::int64_t now) {
  tx.Exec("DELETE FROM maintenance_occurrences WHERE window_id = ? AND occ_start >= ?", {id, now});
  tx.Exec("UPDATE maintenance_occurrences SET occ_end = ? WHERE window_id = ? AND occ_end > ?", {now, id, now});
  // No rows left means the window never ran before now, so there is nothing to archive.
  if (tx.QueryRow("SELECT COUNT(*) FROM maintenance_occurrences WHERE window_id = ?", {id}).Int(0) == 0) return;
  const std::string copy = newWindowID();
  // deleted_at = now hides the copy from liveWindow and readWindowsQ. created_at, updated_at and
  // filled_until stay as they were.
  tx.Exec(
      "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
      "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, deleted_at, "
      "status_page) SELECT ?, project, name, description, timezone, starts_at, ends_at, duration_minutes, rrule, "
      "exdates, all_project, created_by, created_at, updated_at, filled_until, ?, status_page "
      "FROM maintenance_windows WHERE id = ? AND project = ?",
      {copy, now, id, project});
  // The picks go with the past, so a page's history keeps showing it.
  tx.Exec(
      "INSERT INTO maintenance_components (window_id, project, component_id, synced_until) "
      "SELECT ?, project, component_id, synced_until FROM maintenance_components WHERE window_id = ?",
      {copy, id});
  // The past's phases follow it too: they then close at this change, as
  // their occurrence now ends here, instead of when an evaluation notices.
  const std::string prefix = std::string(id) + "@";
  for (const dialect::Row& r :
       tx.Query("SELECT id, origin_ref FROM status_phases WHERE origin = 'maintenance' AND origin_ref LIKE ?",
                {prefix + "%"})) {
    const std::string ref = r.Text(1);
    if (ref.compare(0, prefix.size(), prefix) != 0) continue;
    // The text after the ID is kept: "<id>@<rest>" becomes "<copy>@<rest>".
    tx.Exec("UPDATE status_phases SET origin_ref = ? WHERE id = ?", {copy + ref.substr(id.size()), r.Text(0)});
  }
  tx.Exec(
      "INSERT INTO maintenance_scope (window_id, project, kind, target) "
      "SELECT ?, project, kind, target FROM maintenance_scope WHERE window_id = ?",
      {copy, id});
  // Moved last, after the count above and the copies, so the live ID ends with no occurrence rows.
  tx.Exec("UPDATE maintenance_occurrences SET window_id = ? WHERE window_id = ?", {copy, id});
}

// An empty id reads every live window of the project, ordered by id. `at` maps each id to its
// index, so the two later reads can attach scopes and picks.
std::vector<MaintenanceWindow> StoreInternal::readWindowsQ(dialect::Executor& q, std::string_view project,
                                                           std::string_view id) {
  std::string sql =
      "SELECT id, project, name, description, timezone, starts_at, ends_at, duration_minutes, rrule, exdates, "
      "all_project, created_by, created_at, updated_at, status_page FROM maintenance_windows "
      "WHERE project = ? AND deleted_at IS NULL";
  std::vector<dialect::Value> args{dialect::Value(project)};
  if (!id.empty()) {
    sql += " AND id = ?";
    args.emplace_back(id);
  }
  sql += " ORDER BY id";
  std::vector<MaintenanceWindow> out;
  std::map<std::string, std::size_t> at;
  for (const dialect::Row& r : q.Query(sql, args)) {
    MaintenanceWindow w;
    w.id = r.Text(0);
    w.project = r.Text(1);
    w.name = r.Text(2);
    w.description = r.Text(3);
    w.timezone = r.Text(4);
    w.starts_at = r.Text(5);
    w.ends_at = r.Text(6);
    w.duration_minutes = r.Int(7);
    w.rrule = r.Text(8);
    w.exdates = parseExdates(r.Text(9));
    // 1 marks a project-wide window.
    w.scope.project = r.Int(10) == 1;
    w.created_by = r.Text(11);
    w.created_at = r.Int(12);
    w.updated_at = r.Int(13);
    w.status_page = r.Int(14) == 1;
    at.emplace(w.id, out.size());
    out.push_back(std::move(w));
  }
  if (out.empty()) return out;

  // One read each for the scopes and the picks of all the windows.
  std::string narrow = id.empty() ? "" : " AND w.id = ?";
  std::map<std::string, ScopeSets> scopes;
  for (const dialect::Row& r : q.Query(
           "SELECT s.window_id, s.kind, s.target FROM maintenance_scope s JOIN maintenance_windows w "
           "ON w.id = s.window_id WHERE w.project = ? AND w.deleted_at IS NULL" + narrow,
           args)) {
    // Groups targets by window, then kind. The set drops repeats and keeps targets sorted.
    scopes[r.Text(0)][r.Text(1)].insert(r.Text(2));
  }
  for (auto& [wid, sets] : scopes) {
    auto it = at.find(wid);
    // Skips windows the first read did not return.
    if (it == at.end()) continue;
    MaintenanceScope& s = out[it->second].scope;
    auto get = [&sets](std::string_view kind) {
      auto k = sets.find(kind);
      return sortedKeys(k == sets.end() ? nullptr : &k->second);
    };
    // A kind with no rows comes back as an empty list.
    s.checks = get("check");
    s.sources = get("source");
    s.rules = get("rule");
  }
  for (const dialect::Row& r :
       q.Query("SELECT c.window_id, c.component_id FROM maintenance_components c JOIN maintenance_windows w "
               "ON w.id = c.window_id WHERE w.project = ? AND w.deleted_at IS NULL" + narrow + " ORDER BY c.component_id",
               args)) {
    auto it = at.find(r.Text(0));
    if (it != at.end()) out[it->second].components.push_back(r.Text(1));
  }
  return out;
}

// Inside the project lock it checks the per-project cap, then validates, which normalises in. It
// inserts the row, scope and picks, and fills occurrences from now, clipping any already running.
// It re-reads after commit so the result carries current and next occurrences.
MaintenanceWindow Store::CreateMaintenanceWindow(std::string_view project, MaintenanceInput in, std::string_view by,
                                                 std::int64_t now) {
  const std::string id = newWindowID();
  internals().maintenanceTx(project, [&](dialect::Tx& tx) {
    maintenanceWindowsPerProjectCap(project, now).check(tx);
    const config::Recurrence schedule = internals().validateMaintenance(tx, project, in, now);
    tx.Exec(
        "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
        "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, "
        "deleted_at, status_page) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)",
        {id, project, in.name, in.description, in.timezone, in.starts_at, in.ends_at, in.duration_minutes, in.rrule,
         exdatesJSON(in.exdates), std::int64_t{in.scope.project ? 1 : 0}, by, now, now, now,
         std::int64_t{in.status_page ? 1 : 0}});
    insertScope(tx, id, project, in.scope);
    insertComponents(tx, id, project, in.components);
    internals().fillOccurrences(tx, id, project, schedule, now, now, true);
  });
  std::optional<MaintenanceWindow> w = GetMaintenanceWindow(project, id, now);
  if (!w) throw base::Errorf("store: maintenance window {} vanished after its create", id);
  return std::move(*w);
}

// Returns nullopt for a missing or deleted window. Validation runs before the archive, so a
// rejected edit throws before anything is written.
std::optional<MaintenanceWindow> Store::UpdateMaintenanceWindow(std::string_view project, std::string_view id,
                                                                MaintenanceInput in, std::int64_t now) {
  bool found = false;
  internals().maintenanceTx(project, [&](dialect::Tx& tx) {
    if (!liveWindow(tx, project, id)) return;
    found = true;
    const config::Recurrence schedule = internals().validateMaintenance(tx, project, in, now);
    // Archives before the row is rewritten, so the copy keeps the old name and schedule.
    internals().archiveWindowPast(tx, project, id, now);
    tx.Exec(
        "UPDATE maintenance_windows SET name = ?, description = ?, timezone = ?, starts_at = ?, ends_at = ?, "
        "duration_minutes = ?, rrule = ?, exdates = ?, all_project = ?, status_page = ?, updated_at = ? "
        "WHERE id = ? AND project = ?",
        {in.name, in.description, in.timezone, in.starts_at, in.ends_at, in.duration_minutes, in.rrule,
         exdatesJSON(in.exdates), std::int64_t{in.scope.project ? 1 : 0}, std::int64_t{in.status_page ? 1 : 0}, now,
         id, project});
    // Scope and picks are replaced wholesale with the validated lists.
    tx.Exec("DELETE FROM maintenance_scope WHERE window_id = ?", {id});
    tx.Exec("DELETE FROM maintenance_components WHERE window_id = ?", {id});
    insertScope(tx, id, project, in.scope);
    insertComponents(tx, id, project, in.components);
    // Refills from now; everything before now now lives in the archived copy.
    internals().fillOccurrences(tx, id, project, schedule, now, now, true);
  });
  if (!found) return std::nullopt;
  std::optional<MaintenanceWindow> w = GetMaintenanceWindow(project, id, now);
  if (!w) throw base::Errorf("store: maintenance window {} vanished after its edit", id);
  return w;
}

// Returns the window as stored before the delete, without computed occurrences, or nullopt when
// none matched. Its past stays in the archived copy, and the live row and its picks and scope go.
std::optional<MaintenanceWindow> Store::DeleteMaintenanceWindow(std::string_view project, std::string_view id,
                                                                std::int64_t now) {
  std::optional<MaintenanceWindow> found;
  if (id.empty()) return found;
  internals().maintenanceTx(project, [&](dialect::Tx& tx) {
    std::vector<MaintenanceWindow> stored = internals().readWindowsQ(tx, project, id);
    if (stored.empty()) return;
    found = std::move(stored.front());
    internals().archiveWindowPast(tx, project, id, now);
    tx.Exec("DELETE FROM maintenance_scope WHERE window_id = ?", {id});
    tx.Exec("DELETE FROM maintenance_components WHERE window_id = ?", {id});
    tx.Exec("DELETE FROM maintenance_windows WHERE id = ? AND project = ?", {id, project});
  });
  return found;
}

// An empty id answers nullopt without a query.
std::optional<MaintenanceWindow> Store::GetMaintenanceWindow(std::string_view project, std::string_view id,
                                                             std::int64_t now) {
  if (id.empty()) return std::nullopt;
  std::vector<MaintenanceWindow> found = internals().readWindowsQ(*db_, project, id);
  if (found.empty()) return std::nullopt;
  withOccurrences(found.front(), now);
  return std::move(found.front());
}

// Sorts by sortKey, then by name. The stable sort keeps the id order of readWindowsQ for windows
// tied on both.
std::vector<MaintenanceWindow> Store::MaintenanceWindows(std::string_view project, std::int64_t now) {
  std::vector<MaintenanceWindow> all = internals().readWindowsQ(*db_, project, "");
  for (MaintenanceWindow& w : all) withOccurrences(w, now);
  std::stable_sort(all.begin(), all.end(), [](const MaintenanceWindow& a, const MaintenanceWindow& b) {
    const std::int64_t ka = sortKey(a);
    const std::int64_t kb = sortKey(b);
    if (ka != kb) return ka < kb;
    return a.name < b.name;
  });
  return all;
}

// Expands the stored rule afresh instead of reading stored rows, with n passed straight to Next.
std::optional<std::vector<config::Occurrence>> Store::MaintenanceOccurrences(std::string_view project,
                                                                              std::string_view id, int n,
                                                                              std::int64_t now) {
  if (id.empty()) return std::nullopt;
  std::vector<MaintenanceWindow> found = internals().readWindowsQ(*db_, project, id);
  if (found.empty()) return std::nullopt;
  config::Expansion next = windowRecurrence(found.front()).Next(At(now), n);
  if (next.error) throw *next.error;
  return std::move(next.occurrences);
}

// Runs the same validation as create, on the store connection outside any transaction, and writes
// nothing. The per-project cap is not checked.
std::vector<config::Occurrence> Store::PreviewMaintenance(std::string_view project, MaintenanceInput in, int n,
                                                          std::int64_t now) {
  const config::Recurrence schedule = internals().validateMaintenance(*db_, project, in, now);
  config::Expansion next = schedule.Next(At(now), n);
  if (next.error) throw *next.error;
  return std::move(next.occurrences);
}

}  // namespace vn::store
