#include "store/row_counts.h"

#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::store::internal {
namespace {

// The counts live on the sequence row; deletes on PostgreSQL leave their
// share in row_count_deltas until it is folded in. The table itself is
// probed at one end of an index, so an empty table reads 0 whatever is
// stored and a table that cannot be read fails the read as a count would.
std::string scalarSQL(std::string_view probe, std::string_view column) {
  return "(SELECT CASE WHEN " + std::string(probe) + " THEN 0 ELSE s." + std::string(column) +
         " + COALESCE((SELECT SUM(d." + std::string(column) + ") FROM row_count_deltas d), 0) END FROM seq s " +
         "WHERE s.id = 1)";
}

}  // namespace

const std::string& countedRowsSQL(CountedTable table) {
  static const std::string kAlerts = scalarSQL("(SELECT MAX(id) FROM alerts) IS NULL", "alert_rows");
  static const std::string kTemplates = scalarSQL("NOT EXISTS (SELECT 1 FROM templates)", "template_rows");
  static const std::string kLogs = scalarSQL("(SELECT MAX(id) FROM logs) IS NULL", "log_rows");
  switch (table) {
    case CountedTable::kAlerts:
      return kAlerts;
    case CountedTable::kTemplates:
      return kTemplates;
    case CountedTable::kLogs:
      break;
  }
  return kLogs;
}

std::int64_t countedRows(dialect::Executor& q, CountedTable table) {
  return q.QueryRow("SELECT " + countedRowsSQL(table)).Int(0);
}

void foldRowCounts(dialect::Database& db, const dialect::Dialect& engine) {
  if (engine.Name() != "postgres") return;
  // Deltas committed by now are moved whole; one committed meanwhile stays
  // for the next fold, and a read in between counts it either way.
  db.Exec(
      "WITH d AS (DELETE FROM row_count_deltas RETURNING alert_rows, template_rows, log_rows) "
      "UPDATE seq SET alert_rows = alert_rows + (SELECT COALESCE(SUM(alert_rows), 0) FROM d), "
      "template_rows = template_rows + (SELECT COALESCE(SUM(template_rows), 0) FROM d), "
      "log_rows = log_rows + (SELECT COALESCE(SUM(log_rows), 0) FROM d) WHERE id = 1");
}

}  // namespace vn::store::internal
