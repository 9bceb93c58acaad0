// The feed of alert changes: every alert changed after a cursor, and the
// tenant's current change number.
#include <algorithm>
#include <cstdint>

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
    rows = db_->Query(snapshotSelect() + " WHERE a.updated_seq > ? ORDER BY a.updated_seq", {cursor});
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

std::int64_t Store::CurrentSeq() { return db_->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0); }

}  // namespace vn::store
