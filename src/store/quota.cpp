#include <functional>
#include <memory>

#include "base/log.h"
#include "dialect/database.h"
#include "store/row_counts.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The limits of the group transaction running on this thread, and the store
// they belong to; null outside one.
thread_local const StoreInternal* group_store = nullptr;
thread_local const PlanLimits* group_limits = nullptr;

// One count; a failing count reads 0, because the usage read-out is
// informational and must not fail the page that shows it.
std::int64_t countOrZero(std::string_view tenant_id, std::string_view what, const std::function<std::int64_t()>& count) {
  try {
    return count();
  } catch (const base::Error& e) {
    base::Log("tenant {}: usage count ({}): {}", tenant_id, what, e.what());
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

void Store::SetPlanLimitsReader(PlanLimitsReader reader) { plan_limits_reader_ = std::move(reader); }

PlanLimits StoreInternal::limitsNow() const {
  if (group_store == this) return *group_limits;
  if (plan_limits_reader_) return plan_limits_reader_();
  const std::shared_ptr<const CheckQuota> checks = check_quota_.load();
  return PlanLimits{max_alerts_.load(), max_logs_.load(), max_projects_.load(), checks ? *checks : CheckQuota{}};
}

StoreInternal::GroupLimits::GroupLimits(const StoreInternal& st)
    : limits_(st.limitsNow()), store_(&st), outer_store_(group_store), outer_limits_(group_limits) {
  group_store = store_;
  group_limits = &limits_;
}

StoreInternal::GroupLimits::~GroupLimits() {
  group_store = outer_store_;
  group_limits = outer_limits_;
}

UsageCounts Store::Usage() {
  UsageCounts u;
  // Alerts and log lines come from the stored counts, which a busy store
  // reads as fast as an idle one; projects are few (a plan caps them).
  dialect::Database& db = *db_;
  u.Alerts =
      countOrZero(tenant_id_, "alerts", [&db] { return internal::countedRows(db, internal::CountedTable::kAlerts); });
  u.Logs = countOrZero(tenant_id_, "logs", [&db] { return internal::countedRows(db, internal::CountedTable::kLogs); });
  u.Projects = countOrZero(tenant_id_, "projects", [&db] { return db.QueryRow("SELECT COUNT(*) FROM projects").Int(0); });
  return u;
}

}  // namespace vn::store
