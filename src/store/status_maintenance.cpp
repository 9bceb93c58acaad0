// Maintenance on status pages: the phases of flagged windows on their picked
// components, when an alert held by maintenance starts on a page, the spans
// of unflagged maintenance that uptime leaves out, and a page's lists.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/integer.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "dialect/read_scope.h"
#include "store/maintenance_internal.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Occurrences examined per page and evaluation run.
constexpr std::int64_t kMaxMaintenancePhaseWrites = 200;

// Builds the origin_ref of a maintenance phase, for example window w and start 100 give "w@100";
// parseMaintenanceRef splits it again at the first '@'.
std::string maintenanceRef(std::string_view window, std::int64_t start) {
  return std::string(window) + "@" + std::to_string(start);
}

// The window id and occurrence start of a reference; nullopt when it has no
// "@" or the rest is not a whole number.
std::optional<std::pair<std::string, std::int64_t>> parseMaintenanceRef(std::string_view ref) {
  const std::size_t at = ref.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = ref.substr(at + 1);
  std::optional<std::int64_t> start = base::ParseInteger<std::int64_t>(rest);
  if (!start) return std::nullopt;
  return std::make_pair(std::string(ref.substr(0, at)), *start);
}

// A no-op error callback for ruleCoverageKeys, so errors from a rule that fails to load are
// dropped here.
void badRuleIgnored(const std::string&, const base::Error&) {}

// Sorted by start; overlapping or touching spans merged.
std::vector<Span> unionSpans(std::vector<Span> spans) {
  // After sorting, a span merges into the previous one when it starts at or before that span's
  // end. For example, [5,10],[0,3],[2,4] become [0,4],[5,10], and touching [0,10],[10,20] become
  // [0,20].
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.Start < b.Start; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.Start <= out.back().End) {
      out.back().End = std::max(out.back().End, s.End);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Both inputs must be sorted and free of overlaps, as unionSpans returns them. For example,
// a=[0,10] and b=[5,7],[8,12] give [5,7],[8,10].
std::vector<Span> intersectSpans(const std::vector<Span>& a, const std::vector<Span>& b) {
  std::vector<Span> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::int64_t s = std::max(a[i].Start, b[j].Start);
    const std::int64_t e = std::min(a[i].End, b[j].End);
    // Only a positive overlap is kept; spans that merely touch produce nothing.
    if (s < e) out.push_back({s, e});
    // The span that ends first can overlap nothing further on the other side, so it advances; on
    // equal ends, j advances.
    if (a[i].End < b[j].End) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// One occurrence of a project's unflagged window. The span is clipped to the query range, and all
// marks a window that covers the whole project.
struct ProjectOccurrence {
  Span span;
  bool all = false;
  std::string window;
};

}  // namespace

// Appends to writes the closes and then the inserts of maintenance phases for this page's
// components, and records each pick whose synced_until advanced. evaluatePage commits all of these
// in a single transaction.
void StoreInternal::maintenancePhaseWrites(std::int64_t now, const StatusPage& page, std::vector<PhaseWrite>& writes,
                                           std::vector<MaintenanceSync>& syncs) {
  // Returning early keeps the IN list from ever being empty.
  if (page.Components.empty()) return;
  std::vector<dialect::Value> ids;
  for (const StatusComponent& c : page.Components) ids.emplace_back(c.ID);
  const std::string in = "(" + dialect::Placeholders(ids.size()) + ")";

  // Close pass: open maintenance phases whose occurrence ended, vanished, or
  // no longer shows on the component.
  std::vector<PhaseWrite> closes;
  for (const dialect::Row& r :
       db_->Query("SELECT id, component_id, origin_ref, started_at FROM status_phases WHERE origin = 'maintenance' "
                  "AND ended_at IS NULL AND component_id IN " + in,
                  std::span<const dialect::Value>(ids))) {
    PhaseWrite w;
    w.close_id = r.Text(0);
    // Taking the max with started_at keeps a close from ever landing before its phase's start.
    const std::int64_t gone_at = std::max(now, r.Int(3));
    std::optional<std::pair<std::string, std::int64_t>> ref = parseMaintenanceRef(r.Text(2));
    std::optional<dialect::Row> occ;
    if (ref) {
      // Fetches three things in one query: the occurrence's end, whether its window is still
      // flagged for status pages, and whether this component is still picked.
      occ = db_->QueryOne(
          "SELECT o.occ_end, w.status_page, "
          "(SELECT COUNT(*) FROM maintenance_components c WHERE c.window_id = o.window_id AND c.component_id = ?) "
          "FROM maintenance_occurrences o JOIN maintenance_windows w ON w.id = o.window_id "
          "WHERE o.window_id = ? AND o.occ_start = ?",
          {r.Text(1), ref->first, ref->second});
    }
    // The phase closes at the run time when its reference does not parse, the occurrence is gone,
    // the window is unflagged, or the component was unpicked.
    if (!occ || occ->Int(1) != 1 || occ->Int(2) == 0) {
      w.close_at = gone_at;
    } else if (occ->Int(0) <= now) {
      w.close_at = occ->Int(0);
    } else {
      continue;
    }
    closes.push_back(std::move(w));
  }

  // Picks of flagged windows, live or archived, in window then component order.
  struct Pick {
    std::string window;
    std::string component;
    std::string by;
    std::int64_t synced = 0;
  };
  std::vector<Pick> picks;
  for (const dialect::Row& r :
       db_->Query("SELECT c.window_id, c.component_id, w.created_by, c.synced_until FROM maintenance_components c "
                  "JOIN maintenance_windows w ON w.id = c.window_id WHERE w.status_page = 1 AND c.component_id IN " +
                      in + " ORDER BY c.window_id, c.component_id",
                  std::span<const dialect::Value>(ids))) {
    picks.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
  }
  std::vector<PhaseWrite> inserts;
  // One budget is shared by every pick on the page, so later picks may wait for a later run.
  std::int64_t budget = kMaxMaintenancePhaseWrites;
  for (const Pick& p : picks) {
    if (budget <= 0) break;
    std::int64_t synced = p.synced;
    // Reads occurrences that have started by now and end after the later of synced_until and now
    // minus the look-back. For example, with synced 0 and a look-back L, only occurrences ending
    // after now−L are read.
    for (const dialect::Row& r :
         db_->Query("SELECT occ_start, occ_end FROM maintenance_occurrences WHERE window_id = ? AND occ_start <= ? "
                    "AND occ_end > ? ORDER BY occ_start LIMIT ?",
                    {p.window, now, std::max(p.synced, now - kStatusMaintenanceLookback), budget})) {
      // Every occurrence read is spent, written or not: a pick whose phases
      // all exist must still not read without bound.
      --budget;
      const std::int64_t start = r.Int(0);
      const std::int64_t end = r.Int(1);
      const std::string ref = maintenanceRef(p.window, start);
      // This check finds hidden or closed phases too, so a phase an administrator removed is not
      // created again.
      if (!db_->QueryOne("SELECT 1 FROM status_phases WHERE component_id = ? AND origin = 'maintenance' "
                         "AND origin_ref = ?",
                         {p.component, ref})) {
        PhaseWrite w;
        w.insert = true;
        w.component_id = p.component;
        w.phase.ID = base::RandomHex(12);
        w.phase.State = "maintenance";
        w.phase.StartedAt = start;
        // An occurrence already over is inserted already closed at its end.
        if (now >= end) w.phase.EndedAt = end;
        w.phase.Origin = "maintenance";
        w.phase.OriginRef = ref;
        w.phase.CreatedBy = p.by;
        w.phase.CreatedAt = now;
        w.phase.UpdatedAt = now;
        inserts.push_back(std::move(w));
      }
      // Only ended occurrences advance synced, so a running occurrence is read again on the next
      // run.
      if (now >= end) synced = std::max(synced, end);
    }
    if (synced != p.synced) syncs.push_back({p.window, p.component, synced});
  }
  for (PhaseWrite& w : closes) writes.push_back(std::move(w));
  for (PhaseWrite& w : inserts) writes.push_back(std::move(w));
}

// Returns the latest end among finished occurrences that contain the alert's first_seen and whose
// window covers the rule, or 0 when there are none. Evaluation starts a rule phase at
// max(first_seen, this value): with first_seen 100, a covering occurrence [50,300] and now 400,
// the phase starts at 300.
std::int64_t StoreInternal::heldUntil(std::string_view project, std::string_view rule, std::int64_t at,
                                      std::int64_t now) {
  std::vector<std::pair<std::string, std::int64_t>> finished;  // window, end
  std::map<std::string, bool> all;
  for (const dialect::Row& r : db_->Query(
           "SELECT o.window_id, o.occ_end, w.all_project FROM maintenance_occurrences o "
           "JOIN maintenance_windows w ON w.id = o.window_id "
           "WHERE o.project = ? AND o.occ_start <= ? AND o.occ_end > ? AND o.occ_end <= ?",
           {project, at, at, now})) {
    finished.emplace_back(r.Text(0), r.Int(1));
    all[r.Text(0)] = r.Int(2) != 0;
  }
  // Returning here avoids loading coverage keys when no occurrence qualifies.
  if (finished.empty()) return 0;
  const CoverageKeys keys = ruleCoverageKeys(*db_, project, rule, badRuleIgnored);
  std::int64_t latest = 0;
  std::map<std::string, bool> covers;
  for (const auto& [window, end] : finished) {
    auto it = covers.find(window);
    if (it == covers.end()) {
      // Coverage is computed once per window, since several occurrences of one window share the
      // same answer.
      const bool c = all[window] || keys.coveredBy(windowScopes(*db_, {window}));
      it = covers.emplace(window, c).first;
    }
    if (it->second) latest = std::max(latest, end);
  }
  return latest;
}

// Gives the spans, within [from, to], during which unflagged maintenance covers every binding of
// the component. For each binding it takes the union of the covering occurrences, and the results
// of all bindings are intersected; no bindings or any uncovered binding yields an empty result.
std::vector<Span> Store::ComponentMaintenance(std::int64_t from, std::int64_t to, const StatusComponent& c) {
  if (c.Bindings.empty()) return {};
  dialect::Executor& q = dialect::ReadScope::On(*db_);
  std::map<std::string, std::vector<ProjectOccurrence>> by_project;
  std::map<std::string, ScopeSets> scopes;
  std::vector<Span> result;
  bool first = true;
  for (const StatusBinding& b : c.Bindings) {
    auto pit = by_project.find(b.Project);
    if (pit == by_project.end()) {
      std::vector<ProjectOccurrence> occs;
      for (const dialect::Row& r : q.Query(
               "SELECT o.occ_start, o.occ_end, w.all_project, o.window_id FROM maintenance_occurrences o "
               "JOIN maintenance_windows w ON w.id = o.window_id "
               "WHERE o.project = ? AND w.status_page = 0 AND o.occ_start < ? AND o.occ_end > ? ORDER BY o.occ_start",
               {b.Project, to, from})) {
        occs.push_back({{std::max(r.Int(0), from), std::min(r.Int(1), to)}, r.Int(2) != 0, r.Text(3)});
        if (!scopes.count(r.Text(3))) scopes.emplace(r.Text(3), windowScopes(q, {r.Text(3)}));
      }
      pit = by_project.emplace(b.Project, std::move(occs)).first;
    }
    CoverageKeys keys;
    // A check binding uses its rule's coverage keys with the check's own name added; a check
    // without a rule is covered only by its name.
    if (b.Kind == "check") {
      std::optional<dialect::Row> r =
          q.QueryOne("SELECT alert_rule FROM checks WHERE project = ? AND name = ?", {b.Project, b.Target});
      if (r && !r->IsNull(0) && !r->Text(0).empty()) {
        keys = ruleCoverageKeys(q, b.Project, r->Text(0), badRuleIgnored);
        if (std::find(keys.checks.begin(), keys.checks.end(), b.Target) == keys.checks.end()) {
          keys.checks.push_back(b.Target);
        }
      } else {
        keys.checks = {b.Target};
      }
    } else {
      keys = ruleCoverageKeys(q, b.Project, b.Target, badRuleIgnored);
    }
    std::vector<Span> covering;
    for (const ProjectOccurrence& o : pit->second) {
      if (o.all || keys.coveredBy(scopes.at(o.window))) covering.push_back(o.span);
    }
    std::vector<Span> merged = unionSpans(std::move(covering));
    // The first binding seeds the result, and each later one narrows it. For example, [0,100] and
    // [50,150] leave [50,100].
    result = first ? std::move(merged) : intersectSpans(result, merged);
    first = false;
    if (result.empty()) return {};
  }
  return result;
}

namespace {

// Lists occurrences of flagged windows that pick at least one component on the page, filtered by
// cond and ordered by start in dir, then by window. Each entry carries that window's picked
// components on the page, read once per window in position order.
std::vector<PageMaintenance> pageOccurrences(dialect::Database& db, std::string_view page_id, std::string_view cond,
                                             std::string_view dir, std::vector<dialect::Value> args,
                                             std::int64_t limit) {
  // The values follow the placeholders in order: page_id for the EXISTS, then cond's arguments,
  // then the LIMIT.
  std::vector<dialect::Value> all{page_id};
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back(limit);
  std::vector<PageMaintenance> out;
  std::map<std::string, std::vector<std::string>> picks;
  for (const dialect::Row& r : db.Query(
           "SELECT o.window_id, w.name, w.description, o.occ_start, o.occ_end FROM maintenance_occurrences o "
           "JOIN maintenance_windows w ON w.id = o.window_id WHERE w.status_page = 1 AND EXISTS (SELECT 1 FROM "
           "maintenance_components c JOIN status_components s ON s.id = c.component_id "
           "WHERE c.window_id = o.window_id AND s.page_id = ?) AND " +
               std::string(cond) + " ORDER BY o.occ_start " + std::string(dir) + ", o.window_id LIMIT ?",
           std::span<const dialect::Value>(all))) {
    PageMaintenance m{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), {}};
    auto it = picks.find(m.WindowID);
    if (it == picks.end()) {
      std::vector<std::string> ids;
      for (const dialect::Row& c : db.Query(
               "SELECT c.component_id FROM maintenance_components c JOIN status_components s ON s.id = c.component_id "
               "WHERE c.window_id = ? AND s.page_id = ? ORDER BY s.position, s.id",
               {m.WindowID, page_id})) {
        ids.push_back(c.Text(0));
      }
      it = picks.emplace(m.WindowID, std::move(ids)).first;
    }
    m.Components = it->second;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// The current list holds occurrences that have started but not yet ended, and the upcoming list
// holds those starting within UpcomingMaintenanceWindow after now; each list is limited on its
// own.
std::pair<std::vector<PageMaintenance>, std::vector<PageMaintenance>> Store::PageMaintenanceNow(
    std::string_view page_id, std::int64_t now, std::int64_t limit) {
  std::vector<PageMaintenance> current =
      pageOccurrences(*db_, page_id, "o.occ_start <= ? AND o.occ_end > ?", "ASC", {now, now}, limit);
  std::vector<PageMaintenance> upcoming = pageOccurrences(
      *db_, page_id, "o.occ_start > ? AND o.occ_start <= ?", "ASC", {now, now + UpcomingMaintenanceWindow}, limit);
  return {std::move(current), std::move(upcoming)};
}

std::vector<PageMaintenance> Store::PageMaintenancePast(std::string_view page_id, std::int64_t from,
                                                        std::int64_t now, std::int64_t limit) {
  // Occurrences that ended in (from, now], newest end first.
  return pageOccurrences(*db_, page_id, "o.occ_end > ? AND o.occ_end <= ?", "DESC", {from, now}, limit);
}

}  // namespace vn::store
