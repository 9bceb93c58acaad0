// Additive column upgrades: columns older builds added outside the numbered
// migrations. Each step only adds what is missing, so it runs at every open.
#include <fmt/format.h>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

bool StoreInternal::hasColumn(std::string_view table, std::string_view column) {
  try {
    return dialect_->HasColumn(*db_, table, column);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "store: check {}.{} column", table, column);
  }
}

void StoreInternal::addColumn(std::string_view table, std::string_view column, std::string_view alter) {
  try {
    db_->Exec(alter);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "store: add {}.{} column", table, column);
  }
}

void StoreInternal::ensureColumn(std::string_view table, std::string_view column, std::string_view alter) {
  if (hasColumn(table, column)) return;
  try {
    addColumn(table, column, alter);
  } catch (const base::Error&) {
    // Another process may have added it between the probe and the ALTER.
    bool added_meanwhile = false;
    try {
      added_meanwhile = hasColumn(table, column);
    } catch (const base::Error&) {
      // The failed ALTER is the error worth reporting.
    }
    if (added_meanwhile) return;
    throw;
  }
}

void StoreInternal::ensureColumn(const ColumnSet& present, std::string_view table, std::string_view column,
                                 std::string_view alter) {
  if (present.count(fmt::format("{}.{}", table, column)) != 0) return;
  ensureColumn(table, column, alter);
}

StoreInternal::ColumnSet StoreInternal::upgradedTableColumns() {
  // Probing column by column was a fifth of the work of opening a store
  // that needs none of them.
  const char* sql = dialect_->Name() == "sqlite"
                        ? "SELECT 'alerts', name FROM pragma_table_info('alerts') UNION ALL "
                          "SELECT 'webhook_endpoints', name FROM pragma_table_info('webhook_endpoints')"
                        : "SELECT table_name, column_name FROM information_schema.columns "
                          "WHERE table_schema = current_schema() AND table_name IN ('alerts', 'webhook_endpoints')";
  ColumnSet present;
  try {
    for (const dialect::Row& r : db_->Query(sql)) present.insert(fmt::format("{}.{}", r.Text(0), r.Text(1)));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: read columns");
  }
  return present;
}

void StoreInternal::upgradeAlertsIdentityColumns(const ColumnSet& present) {
  ensureColumn(present, "alerts", "identity", "ALTER TABLE alerts ADD COLUMN identity TEXT NOT NULL DEFAULT ''");
  ensureColumn(present, "alerts", "identifiers_json", "ALTER TABLE alerts ADD COLUMN identifiers_json TEXT");
  // Both are no-ops once done; they run every time so an interrupted
  // earlier upgrade still completes.
  db_->Exec("UPDATE alerts SET identity = template_sha256 WHERE identity = ''");
  db_->Exec("CREATE INDEX IF NOT EXISTS alerts_firing_identity ON alerts (project, rule, identity, state)");
}

void StoreInternal::upgradeWebhookEndpointsIntegrationColumns(const ColumnSet& present) {
  // On a new SQLite store these three columns come only from here.
  ensureColumn(present, "webhook_endpoints", "type",
               "ALTER TABLE webhook_endpoints ADD COLUMN type TEXT NOT NULL DEFAULT 'webhook'");
  ensureColumn(present, "webhook_endpoints", "name",
               "ALTER TABLE webhook_endpoints ADD COLUMN name TEXT NOT NULL DEFAULT ''");
  ensureColumn(present, "webhook_endpoints", "config_json",
               "ALTER TABLE webhook_endpoints ADD COLUMN config_json TEXT");
}

void StoreInternal::upgradePageAccountsColumn(const ColumnSet& present) {
  ensureColumn(present, "alerts", "page_accounts", "ALTER TABLE alerts ADD COLUMN page_accounts TEXT");
}

}  // namespace vn::store
