// The alert row readers shared by the store's feature files: the one select
// list every snapshot query uses, the row reader for it, and the reader of
// id lists returned by bulk updates.
//
//   dialect::Rows rows = tx.Query(std::string(kSnapshotSelect) + " WHERE a.updated_seq > ?", {cursor});
//   for (const dialect::Row& r : rows) out.push_back(scanSnapshot(r));
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/alerts.h"

namespace vn::dialect {
class Row;
class Rows;
}  // namespace vn::dialect

namespace vn::store {

// The snapshot columns in scanSnapshot's order (17 of them: 15 of `alerts`
// as "a", then the origin's kind and source as "o"), from alerts left-joined
// with alert_origins. Callers append WHERE, ORDER BY and may add columns
// after the 17th only by writing their own select with the same prefix.
inline constexpr std::string_view kSnapshotColumns =
    "a.id, a.project, a.rule, a.state, a.level, a.count, a.escalation_level, a.investigate, a.template, "
    "a.last_message, a.first_seen, a.last_seen, a.updated_seq, a.identifiers_json, a.page_accounts, "
    "o.kind, o.source";
inline constexpr std::string_view kSnapshotFrom = " FROM alerts a LEFT JOIN alert_origins o ON o.alert_id = a.id";
// "SELECT <kSnapshotColumns> FROM ...".
std::string snapshotSelect();

// Reads the first 17 columns of `row` (kSnapshotColumns' order; columns
// after them are the caller's) into a snapshot. Throws the row's column
// error. An identifiers_json that is not an object of texts, or a
// page_accounts that is not a list of texts, is logged and read as empty.
AlertSnapshot scanSnapshot(const dialect::Row& row);

// The single text column of every row, in row order. Throws the column
// error of the first row that does not read.
std::vector<std::string> scanIDs(const dialect::Rows& rows);

}  // namespace vn::store
