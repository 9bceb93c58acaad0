// The values of alert transitions and of the pull feed: what a resolution
// may record about its cause (AlertCause), and one answer of the feed of
// alert changes after a cursor (PullPage). The operations are Store's Ack,
// Resolve, Pull and CurrentSeq.
//
//   store::PullPage page = store.Pull(cursor);
//   for (const store::AlertSnapshot& a : page.Alerts) show(a);
//   cursor = page.Cursor;  // pass it back next time
//
//   store.Resolve(id, now, store::AlertCause{"disk full", "rotated logs", account_id});
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/alerts.h"

namespace vn::store {

// What a person said caused an alert and fixed it, recorded with the
// alert's resolution (in its transaction) when either text is not empty.
struct AlertCause {
  std::string Cause;      // at most 2000 bytes (the API's limit)
  std::string Fix;        // at most 2000 bytes
  std::string AccountID;  // who resolved the alert
  bool Empty() const { return Cause.empty() && Fix.empty(); }
};

// The alerts changed after a cursor, in change order, and the cursor to
// pass back: the largest change number read, or the cursor given when
// nothing changed.
struct PullPage {
  std::vector<AlertSnapshot> Alerts;
  std::int64_t Cursor = 0;
};

// Where a batched reading of the feed stands: the change number and id of
// the last alert read; before the first batch {cursor, ""}, which is past
// every alert of the cursor's own change number (no alert has an empty id).
struct PullPosition {
  std::int64_t Seq = 0;
  std::string ID;
};

}  // namespace vn::store
