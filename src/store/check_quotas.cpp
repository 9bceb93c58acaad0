// A tenant's plan limits on checks, tested inside the check write: the
// interval floor, the fleet regions one check may name, how many checks the
// tenant may hold, and the slot budget all its checks share.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/check_validate.h"
#include "dialect/database.h"
#include "store/checks_internal.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

namespace internal {
namespace {

// Slot costs are sums of fractions (0.2 slots a check every five minutes),
// which a double does not hold exactly; a total that lands on the budget
// must be admitted however the sum rounds.
constexpr double kSlotSlack = 1e-9;

}  // namespace

std::vector<config::Check> tenantChecksExcept(dialect::Tx& tx, std::string_view project, std::string_view name) {
  std::vector<config::Check> out;
  for (const dialect::Row& r : tx.Query(
           "SELECT project, name, addon, params_json, interval_seconds, sources_json, enabled FROM checks")) {
    if (r.Text(0) == project && r.Text(1) == name) continue;
    config::Check c;
    c.name = r.Text(1);
    c.addon = r.Text(2);
    c.with = decodeCheckParams(r.Text(3));
    c.interval_seconds = r.Int(4);
    c.sources = decodeCheckSources(r.Text(5));
    c.enabled = r.Int(6) != 0;
    out.push_back(std::move(c));
  }
  return out;
}

void admitCheckQuota(StoreInternal& st, dialect::Tx& tx, std::string_view project, bool create,
                     const config::Check& check) {
  // One snapshot: the four limits applied always come from one plan, even
  // while an operator changes it.
  const CheckQuota q = st.limitsNow().Checks;

  if (q.MinIntervalSeconds > 0 && check.interval_seconds < q.MinIntervalSeconds) {
    throw QuotaError("min_check_interval_seconds",
                     fmt::format("interval_seconds {} is below this plan's floor of {} seconds", check.interval_seconds,
                                 q.MinIntervalSeconds));
  }
  const std::int64_t regions = config::FleetSources(check);
  if (q.MaxCheckSources > 0 && regions > q.MaxCheckSources) {
    throw QuotaError("max_check_sources",
                     fmt::format("{} fleet regions named, this plan allows {}", regions, q.MaxCheckSources));
  }
  if (q.MaxChecks <= 0 && q.SlotBudget <= 0) return;

  const std::vector<config::Check> others = tenantChecksExcept(tx, project, check.name);
  const auto existing = static_cast<std::int64_t>(others.size());
  // An update never meets the count: a tenant above a plan it was moved to
  // may still edit what it has.
  if (create && q.MaxChecks > 0 && existing >= q.MaxChecks) {
    throw QuotaError("max_checks", fmt::format("this plan allows {} checks and {} exist", q.MaxChecks, existing));
  }
  if (q.SlotBudget > 0) {
    double used = 0;
    for (const config::Check& c : others) used += config::SlotCost(c);
    const double cost = config::SlotCost(check);
    if (used + cost > q.SlotBudget + kSlotSlack) {
      throw QuotaError("slot_budget", fmt::format("this check costs {:.2f} slots and {:.2f} of this plan's {:.2f} are "
                                                  "in use",
                                                  cost, used, q.SlotBudget));
    }
  }
}

}  // namespace internal
}  // namespace vn::store
