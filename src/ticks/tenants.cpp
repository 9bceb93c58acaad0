/*
 * Walks the tenants the control database lists, skipping self-hosted ones, and for each ID runs
 * the caller's work on its store through the manager's sweep, wrapped in panic recovery labelled
 * by the tenant ID. RunTenantSteps runs one tenant's step list in order and skips a step whose
 * `after` step did not succeed earlier in the same call.
 */
#include "ticks/tenants.h"

#include <set>

#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "safe/safe.h"
#include "store/store.h"

namespace vn::ticks {

void forEachTenantID(const base::Context& ctx, control::Control& control,
                     const std::function<void(const std::string& tenant_id)>& fn) {
  std::vector<control::Tenant> tenants;
  try {
    // The whole list is fetched before any visit, so a listing failure returns before any tenant
    // is touched.
    tenants = control.Tenants();
  } catch (const base::Error& e) {
    base::Log("list tenants: {}", e.what());
    return;
  }
  for (const control::Tenant& t : tenants) {
    if (ctx.Done()) return;
    // Its data lives on its own box; there is no store here to visit.
    if (t.SelfHosted()) continue;
    fn(t.ID);
  }
}

void forEachTenant(const base::Context& ctx, control::Control& control, control::Manager& manager,
                   const TenantFn& fn) {
  forEachTenantID(ctx, control, [&](const std::string& id) { sweepTenant(manager, id, fn); });
}

void sweepTenant(control::Manager& manager, const std::string& tenant_id, const TenantFn& fn) {
  try {
    // A fault in fn makes Do throw, and that error leaves Sweep and is logged below, so the walk
    // goes on to the next tenant.
    manager.Sweep(tenant_id, [&](store::Store& s) { safe::Do(tenant_id, [&] { fn(tenant_id, s); }); });
  } catch (const base::Error& e) {
    base::Log("sweep tenant {}: {}", tenant_id, e.what());
  }
}

void RunTenantSteps(const base::Context& ctx, const TenantSteps& steps, const std::string& tenant_id,
                    store::Store& store, base::TimePoint now) {
  // Holds only the names of steps that returned normally in this call, so a failed step's
  // dependents find no entry and are skipped.
  std::set<std::string, std::less<>> succeeded;
  for (const TenantStep& step : steps) {
    if (ctx.Done()) return;
    if (!step.after.empty() && succeeded.count(step.after) == 0) continue;
    try {
      step.run(ctx, tenant_id, store, now);
      succeeded.insert(step.name);
    } catch (const base::Error& e) {
      base::Log("{} (tenant {}): {}", step.name, tenant_id, e.what());
    }
  }
}

}  // namespace vn::ticks
