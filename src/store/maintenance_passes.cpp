// The background passes over maintenance windows: the refill that keeps
// every live window's rows 400 days ahead, and the prune of ended windows,
// old rows and emptied archived copies. One window that cannot be handled
// (a stored schedule that no longer parses) is logged, counted and passed
// over, so it never holds back the windows after it.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/maintenance.h"
#include "store/maintenance_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Windows whose rows all ended, and archived copies deleted, more than 95 days before now are
// pruned.
constexpr std::int64_t kPruneAfterSeconds = 95 * 86400;
constexpr std::int64_t kFailureLogEverySeconds = 60;

// Labelled by pass ("refill" or "prune"). It counts every failure, whether or not it was logged.
const obs::Counter& windowFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_maintenance_window_failures_total",
      "Maintenance windows a refill or prune pass could not handle, by pass.");
  return counter;
}

// A monotonic clock, so wall-clock jumps neither suppress nor flood the failure log.
std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct WindowRef {
  std::string id;
  std::string project;
};

std::vector<WindowRef> readRefs(dialect::Executor& q, std::string_view sql, std::int64_t t) {
  std::vector<WindowRef> out;
  for (const dialect::Row& r : q.Query(sql, {t})) out.push_back({r.Text(0), r.Text(1)});
  return out;
}

}  // namespace

void StoreInternal::noteMaintenanceFailure(std::string_view pass, std::string_view id, const base::Error& err) {
  windowFailures().Inc({"pass", std::string(pass)});
  const std::int64_t now = steadySeconds();
  std::int64_t after = maintenance_log_after_.load();
  // Only the caller that wins the compare-exchange logs and moves the mark 60 s ahead. For
  // example, with the mark at 0, a failure at 100 logs and sets 160. Failures at 130 only count,
  // and one at 160 logs again.
  if (now >= after && maintenance_log_after_.compare_exchange_strong(after, now + kFailureLogEverySeconds)) {
    base::Log("{} maintenance window {} (tenant {}), passed over: {}", pass, id, tenant_id_, err.what());
  }
}

void Store::RefillMaintenance(std::int64_t now) {
  // The due list is read outside any transaction; each window is then re-read inside its own
  // transaction, because it may have been deleted meanwhile.
  const std::vector<WindowRef> due =
      readRefs(*db_,
               "SELECT id, project FROM maintenance_windows WHERE deleted_at IS NULL AND filled_until < ? "
               "ORDER BY id",
               now + kRefillAheadSeconds);
  // The first error is kept and thrown after the loop, so one bad window does not stop the rest
  // from being refilled.
  std::optional<base::Error> first;
  for (const WindowRef& w : due) {
    try {
      internals().maintenanceTx(w.project, [&](dialect::Tx& tx) {
        std::optional<dialect::Row> row =
            tx.QueryOne("SELECT filled_until FROM maintenance_windows WHERE id = ? AND project = ? AND "
                        "deleted_at IS NULL",
                        {w.id, w.project});
        if (!row) return;  // deleted meanwhile
        const std::int64_t filled = row->Int(0);
        std::vector<MaintenanceWindow> read = internals().readWindowsQ(tx, w.project, w.id);
        if (read.empty()) return;
        // windowRecurrence throws when the stored schedule no longer parses, which lands in the
        // catch below for this window only.
        internals().fillOccurrences(tx, w.id, w.project, windowRecurrence(read.front()), filled, now, false);
      });
    } catch (const base::Error& e) {
      base::Error err = base::Wrapf(e, "refill maintenance window {}", w.id);
      internals().noteMaintenanceFailure("refill", w.id, err);
      if (!first) first = std::move(err);
    }
  }
  if (first) throw *first;
}

std::optional<base::Error> StoreInternal::pruneEndedWindows(std::int64_t now, std::int64_t cutoff) {
  // Candidates are live windows that have at least one occurrence row, none of which ends at or
  // after the cutoff. A window with no rows at all is never chosen here.
  const std::vector<WindowRef> ended = readRefs(
      *db_,
      "SELECT w.id, w.project FROM maintenance_windows w WHERE w.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = w.id) "
      "AND NOT EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = w.id AND o.occ_end >= ?) "
      "ORDER BY w.id",
      cutoff);
  std::optional<base::Error> first;
  for (const WindowRef& w : ended) {
    try {
      maintenanceTx(w.project, [&](dialect::Tx& tx) {
        std::vector<MaintenanceWindow> read = readWindowsQ(tx, w.project, w.id);
        if (read.empty()) return;
        // Old rows alone do not prove the window is over. The schedule is asked for one occurrence
        // after now, and any result keeps the window.
        config::Expansion next = windowRecurrence(read.front()).Next(std::chrono::sys_seconds(std::chrono::seconds(now)), 1);
        if (next.error) throw *next.error;
        if (!next.occurrences.empty()) return;  // more to come beyond the rows
        // Child rows go first, then the window row, all in the same transaction.
        tx.Exec("DELETE FROM maintenance_occurrences WHERE window_id = ?", {w.id});
        tx.Exec("DELETE FROM maintenance_scope WHERE window_id = ?", {w.id});
        tx.Exec("DELETE FROM maintenance_components WHERE window_id = ?", {w.id});
        tx.Exec("DELETE FROM maintenance_windows WHERE id = ?", {w.id});
      });
    } catch (const base::Error& e) {
      base::Error err = base::Wrapf(e, "prune maintenance window {}", w.id);
      noteMaintenanceFailure("prune", w.id, err);
      if (!first) first = std::move(err);
    }
  }
  return first;
}

void Store::PruneMaintenance(std::int64_t now) {
  const std::int64_t cutoff = now - kPruneAfterSeconds;
  // This runs before old occurrence rows are deleted. Ended windows are found by having rows, so
  // deleting the rows first would leave them unpruned.
  std::optional<base::Error> failed = internals().pruneEndedWindows(now, cutoff);
  db_->Exec("DELETE FROM maintenance_occurrences WHERE occ_end < ?", {cutoff});
  constexpr std::string_view kEmptied =
      "SELECT id FROM maintenance_windows w WHERE w.deleted_at IS NOT NULL AND w.deleted_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = w.id)";
  // The scope and component deletes select archived ids from maintenance_windows, so they must run
  // before those window rows are removed.
  db_->Exec("DELETE FROM maintenance_scope WHERE window_id IN (" + std::string(kEmptied) + ")", {cutoff});
  db_->Exec("DELETE FROM maintenance_components WHERE window_id IN (" + std::string(kEmptied) + ")", {cutoff});
  db_->Exec(
      "DELETE FROM maintenance_windows WHERE deleted_at IS NOT NULL AND deleted_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM maintenance_occurrences o WHERE o.window_id = maintenance_windows.id)",
      {cutoff});
  // A prune failure is thrown only after the row and archive cleanup has run.
  if (failed) throw *failed;
}

}  // namespace vn::store
