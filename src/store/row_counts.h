// The stored row counts of the tables whose caps are checked on ingest and
// alert opening: alerts, templates and log lines. Triggers of the tenant
// store keep them in the same transaction as the rows they count, so a cap
// is read in constant time instead of counting a table that grows.
//
//   std::int64_t alerts = internal::countedRows(tx, internal::CountedTable::kAlerts);
//
// Thread-safety: plain functions over the executor they are given.
#pragma once

#include <cstdint>
#include <string>

namespace vn::dialect {
class Database;
class Dialect;
class Executor;
}  // namespace vn::dialect

namespace vn::store::internal {

enum class CountedTable {
  kAlerts,     // rows of `alerts`
  kTemplates,  // rows of `templates`
  kLogs,       // rows of `logs`
};

// The table's row count as `q` sees it. Inside a transaction that holds the
// sequence row it is exact: every writer that adds counted rows holds that
// row, and a delete only lowers the count. The table itself is probed (one
// end of an index), so a table that cannot be read throws the read error
// as a count of it would, and an empty one reads 0.
std::int64_t countedRows(dialect::Executor& q, CountedTable table);

// The same count as a parenthesised scalar subquery, for a statement that
// gates on it (the template insert).
const std::string& countedRowsSQL(CountedTable table);

// Folds the counts that deletes left aside on PostgreSQL into the sequence
// row, in a transaction of its own (nothing to do on SQLite, whose triggers
// update the row directly). Keeps countedRows to one short read. Throws the
// database error.
void foldRowCounts(dialect::Database& db, const dialect::Dialect& engine);

}  // namespace vn::store::internal
