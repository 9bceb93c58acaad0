// Additive column upgrades: columns older builds added outside the numbered
// migrations. Each step only adds what is missing, so it runs at every open.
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

void StoreInternal::upgradeAlertsIdentityColumns() {
  ensureColumn("alerts", "identity", "ALTER TABLE alerts ADD COLUMN identity TEXT NOT NULL DEFAULT ''");
  ensureColumn("alerts", "identifiers_json", "ALTER TABLE alerts ADD COLUMN identifiers_json TEXT");
  // Both are no-ops once done; they run every time so an interrupted
  // earlier upgrade still completes.
  db_->Exec("UPDATE alerts SET identity = template_sha256 WHERE identity = ''");
  db_->Exec("CREATE INDEX IF NOT EXISTS alerts_firing_identity ON alerts (project, rule, identity, state)");
}

void StoreInternal::upgradeWebhookEndpointsIntegrationColumns() {
  // On a new SQLite store these three columns come only from here.
  ensureColumn("webhook_endpoints", "type",
               "ALTER TABLE webhook_endpoints ADD COLUMN type TEXT NOT NULL DEFAULT 'webhook'");
  ensureColumn("webhook_endpoints", "name", "ALTER TABLE webhook_endpoints ADD COLUMN name TEXT NOT NULL DEFAULT ''");
  ensureColumn("webhook_endpoints", "config_json", "ALTER TABLE webhook_endpoints ADD COLUMN config_json TEXT");
}

void StoreInternal::upgradePageAccountsColumn() {
  ensureColumn("alerts", "page_accounts", "ALTER TABLE alerts ADD COLUMN page_accounts TEXT");
}

}  // namespace vn::store
