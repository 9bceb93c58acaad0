/*
 * Builds the daemon's drain specs and wraps each spec in a drain::Scheduler that visits local
 * tenants' stores. builtInDrains turns the webhook, action and issue workers into StorePass
 * lambdas. Each pass builds its own config with the scheduler's yield test. newDrainScheduler
 * registers the spec's label with the manager's DueWork before any tick. Its tenant list keeps
 * only tenants whose visit can begin. Its pass begins the visit again, runs the worker inside
 * ticks::sweepTenant, then reports the store's next due time.
 */
#include "daemon/drains.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "action/drain.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "ticks/loops.h"
#include "ticks/tenants.h"
#include "tracker/drain.h"
#include "webhook/worker.h"

namespace vn::daemon {

std::vector<DrainSpec> builtInDrains(const webhook::Sender& sender, const webhook::Config& config,
                                     const action::Executor& executor, tracker::IssueDrain& issues) {
  // `config` is copied into the lambda and copied again on each call, so setting Yield never
  // touches a config that concurrent passes share; the copied Ledger pointer still points every
  // pass at one ledger.
  StorePass deliveries = [&sender, config](const base::Context& ctx, const std::string& tenant_id,
                                           store::Store& store, base::TimePoint now, const drain::YieldFn& yield) {
    webhook::Config pass = config;
    pass.Yield = yield;
    webhook::DrainOnce(ctx, tenant_id, store, sender, base::UnixSeconds(now), pass);
  };
  // The tenant ID is ignored; the store alone scopes the action pass, with fresh default settings
  // each call.
  StorePass actions = [&executor](const base::Context& ctx, const std::string&, store::Store& store,
                                  base::TimePoint now, const drain::YieldFn& yield) {
    action::Config pass = action::DefaultConfig();
    pass.Yield = yield;
    action::DrainActions(ctx, store, executor, base::UnixSeconds(now), pass);
  };
  StorePass issue_jobs = [&issues](const base::Context& ctx, const std::string& tenant_id, store::Store& store,
                                   base::TimePoint now, const drain::YieldFn& yield) {
    issues.DrainIssueJobs(ctx, tenant_id, store, base::UnixSeconds(now), yield);
  };
  // Each due function reads the store after the pass, so a row queued during the pass is still
  // reported.
  return {{std::string(ticks::kWebhookDrainLabel), std::move(deliveries),
           [](store::Store& store) { return store.DeliveriesDue(); }},
          {std::string(ticks::kActionDrainLabel), std::move(actions),
           [](store::Store& store) { return store.ActionsDue(); }},
          {std::string(ticks::kIssueDrainLabel), std::move(issue_jobs),
           [](store::Store& store) { return store::IssueJobsDue(store); }}};
}

// Order follows control.Tenants(); a tenant whose SelfHosted() is true is skipped.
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
  control::DueWork& due = manager.Due();
  // Before the first cycle, so a store closed meanwhile is recorded as due
  // for this drain until it has visited.
  if (spec.due) due.Register(spec.label);
  // With no due function, every local tenant is listed each tick; otherwise a tenant stays only if
  // Begin yields a visit at this second.
  auto tenants = [&control, &due, clock, label = spec.label, scheduled = bool(spec.due)] {
    std::vector<std::string> ids = localTenantIDs(control);
    if (!scheduled) return ids;
    const std::int64_t now = base::UnixSeconds(clock());
    std::erase_if(ids, [&](const std::string& id) { return !due.Begin(label, id, now); });
    return ids;
  };
  // `tenants` copied the clock above, so moving it here leaves that copy intact; defining this
  // lambda first would hand `tenants` a moved-from clock.
  auto pass = [&manager, &due, clock = std::move(clock), label = spec.label, run = std::move(spec.pass),
               next_due = std::move(spec.due)](const base::Context& ctx, const std::string& tenant_id,
                                               const drain::YieldFn& yield) {
    // One reading serves the visit, the worker and the due bookkeeping, so all three agree on the
    // pass's time.
    const base::TimePoint now = clock();
    std::optional<control::DueWork::Visit> visit;
    if (next_due) {
      // Checked again on the worker, because a tenant listed by the tick may no longer have a
      // visit to begin.
      visit = due.Begin(label, tenant_id, base::UnixSeconds(now));
      if (!visit) return;
    }
    ticks::sweepTenant(manager, tenant_id, [&](const std::string& id, store::Store& store) {
      try {
        run(ctx, id, store, now, yield);
      } catch (const base::Error& e) {
        // Stays due: the rows the pass did not settle are tried next cycle.
        base::Log("{} (tenant {}): {}", label, id, e.what());
        return;
      }
      // An unscheduled drain has no visit, so nothing is reported after the worker.
      if (!visit) return;
      try {
        // Skipped when the worker threw, so only a pass that ran to its end moves the tenant's
        // next due time.
        due.Done(*visit, next_due(store));
      } catch (const base::Error& e) {
        base::Log("{} (tenant {}): read when work is due: {}", label, id, e.what());
      }
    });
  };
  return std::make_unique<drain::Scheduler>(std::move(options), std::move(tenants), std::move(pass));
}

}  // namespace vn::daemon
