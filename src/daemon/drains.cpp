#include "daemon/drains.h"

#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "ticks/tenants.h"
#include "webhook/worker.h"

namespace vn::daemon {

std::vector<DrainSpec> builtInDrains(const webhook::Sender& sender, const webhook::Config& config) {
  StorePass deliveries = [&sender, config](const base::Context& ctx, const std::string& tenant_id,
                                           store::Store& store, base::TimePoint now, const drain::YieldFn& yield) {
    webhook::Config pass = config;
    pass.Yield = yield;
    webhook::DrainOnce(ctx, tenant_id, store, sender, base::UnixSeconds(now), pass);
  };
  return {{"webhook drain", std::move(deliveries)}};
}

std::vector<std::string> localTenantIDs(control::Control& control) {
  std::vector<std::string> ids;
  for (const control::Tenant& t : control.Tenants()) {
    if (!t.SelfHosted()) ids.push_back(t.ID);
  }
  return ids;
}

std::unique_ptr<drain::Scheduler> newDrainScheduler(DrainSpec spec, control::Control& control,
                                                    control::Manager& manager, base::ClockFn clock) {
  drain::SchedulerOptions options;
  options.label = spec.label;
  auto tenants = [&control] { return localTenantIDs(control); };
  auto pass = [&manager, clock = std::move(clock), label = spec.label, run = std::move(spec.pass)](
                  const base::Context& ctx, const std::string& tenant_id, const drain::YieldFn& yield) {
    ticks::sweepTenant(manager, tenant_id, [&](const std::string& id, store::Store& store) {
      try {
        run(ctx, id, store, clock(), yield);
      } catch (const base::Error& e) {
        base::Log("{} (tenant {}): {}", label, id, e.what());
      }
    });
  };
  return std::make_unique<drain::Scheduler>(std::move(options), std::move(tenants), std::move(pass));
}

}  // namespace vn::daemon
