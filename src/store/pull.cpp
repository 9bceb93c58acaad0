// The feed of alert changes: every alert changed after a cursor, and the
// tenant's current change number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "dialect/database.h"
#include "store/alert_transitions.h"
#include "store/alerts_internal.h"
#include "store/store.h"

namespace vn::store {

PullPage Store::Pull(std::int64_t cursor) {
  PullPage page;
  page.Cursor = cursor;
  dialect::Rows rows;
  try {
    rows = db_->Query(snapshotSelect() + " WHERE a.updated_seq > ? ORDER BY a.updated_seq, a.id", {cursor});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: pull alerts");
  }
  page.Alerts.reserve(rows.size());
  for (const dialect::Row& r : rows) {
    page.Alerts.push_back(scanSnapshot(r));
    page.Cursor = std::max(page.Cursor, page.Alerts.back().UpdatedSeq);
  }
  return page;
}

std::int64_t Store::PullCeiling() {
  try {
    return db_->QueryRow("SELECT COALESCE(MAX(updated_seq), 0) FROM alerts").Int(0);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: pull ceiling");
  }
}

std::vector<AlertSnapshot> Store::PullBatch(const PullPosition& after, std::int64_t ceiling, std::size_t limit) {
  std::vector<AlertSnapshot> out;
  if (limit == 0 || after.Seq >= ceiling) return out;
  dialect::Rows rows;
  const auto n = static_cast<std::int64_t>(limit);
  try {
    if (after.ID.empty()) {
      rows = db_->Query(snapshotSelect() +
                            " WHERE a.updated_seq > ? AND a.updated_seq <= ? ORDER BY a.updated_seq, a.id LIMIT ?",
                        {after.Seq, ceiling, n});
    } else {
      // The first condition alone bounds the index range on updated_seq;
      // the last steps past the alerts of the position's own change number
      // that an earlier batch carried.
      rows = db_->Query(snapshotSelect() +
                            " WHERE a.updated_seq >= ? AND a.updated_seq <= ? AND (a.updated_seq > ? OR a.id > ?)"
                            " ORDER BY a.updated_seq, a.id LIMIT ?",
                        {after.Seq, ceiling, after.Seq, after.ID, n});
    }
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: pull alerts");
  }
  out.reserve(rows.size());
  for (const dialect::Row& r : rows) out.push_back(scanSnapshot(r));
  return out;
}

std::int64_t Store::CurrentSeq() { return db_->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0); }

}  // namespace vn::store
