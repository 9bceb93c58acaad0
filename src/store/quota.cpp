#include <memory>

#include "base/log.h"
#include "dialect/database.h"
#include "store/store.h"

namespace vn::store {
namespace {

// One COUNT(*); a failing count reads 0, because the usage read-out is
// informational and must not fail the page that shows it.
std::int64_t countOrZero(dialect::Database& db, std::string_view tenant_id, std::string_view sql) {
  try {
    return db.QueryRow(sql).Int(0);
  } catch (const base::Error& e) {
    base::Log("tenant {}: usage count ({}): {}", tenant_id, sql, e.what());
    return 0;
  }
}

}  // namespace

void Store::SetQuota(std::int64_t max_alerts, std::int64_t max_logs, std::int64_t max_projects) {
  max_alerts_.store(max_alerts);
  max_logs_.store(max_logs);
  max_projects_.store(max_projects);
}

void Store::SetCheckQuota(const CheckQuota& quota) { check_quota_.store(std::make_shared<const CheckQuota>(quota)); }

UsageCounts Store::Usage() {
  UsageCounts u;
  u.Alerts = countOrZero(*db_, tenant_id_, "SELECT COUNT(*) FROM alerts");
  u.Logs = countOrZero(*db_, tenant_id_, "SELECT COUNT(*) FROM logs");
  u.Projects = countOrZero(*db_, tenant_id_, "SELECT COUNT(*) FROM projects");
  return u;
}

}  // namespace vn::store
