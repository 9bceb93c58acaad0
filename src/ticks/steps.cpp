#include "ticks/steps.h"

#include "base/log.h"
#include "control/control.h"
#include "server/server.h"
#include "store/store.h"
#include "ticks/loops.h"

namespace vn::ticks {

TenantSteps EscalationSteps(const LoopDeps&) {
  // For each tenant, in this order: source health, single-check placement,
  // refill of maintenance windows, release of muted alerts, escalation,
  // status page evaluation, incident alert bookkeeping (open alerts, then
  // all resolved), issue jobs. Each step comes with the subsystem that owns
  // its data.
  return {
      // First, so that an alert opened for a silent source is escalated in
      // the same pass.
      {"source health tick", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.SourceHealthTick(base::UnixSeconds(now));
       }},
      {"refill maintenance windows", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.RefillMaintenance(base::UnixSeconds(now));
       }},
      // After the refill, so coverage is tested against fresh window rows;
      // before escalation, so a released alert escalates from its
      // announcement.
      {"release muted alerts", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.ReleaseMutedAlerts(base::UnixSeconds(now));
       }},
      {"escalation tick", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.EscalationTick(base::UnixSeconds(now));
       }},
  };
}

TenantSteps PruneTenantSteps(const LoopDeps& deps) {
  // For each tenant, in this order: archive of resolved alerts, then (only
  // after a successful archive) the retention prune, then check history,
  // status phases and maintenance windows, each added with the subsystem
  // that owns its data.
  const LoopSettings& settings = deps.settings;
  return {
      {"archive resolved alerts", "",
       [&settings](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.ArchiveResolvedAlerts(base::UnixSeconds(now), settings.resolved_horizon_days);
       }},
      // No resolved alert may leave the store before it is archived.
      {"prune", "archive resolved alerts",
       [&settings](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.Prune(base::UnixSeconds(now), settings.retain_days, settings.max_logs_per_source,
                     settings.resolved_horizon_days, settings.StalledGrace());
       }},
      {"prune maintenance windows", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.PruneMaintenance(base::UnixSeconds(now));
       }},
  };
}

ControlSteps PruneControlSteps(const LoopDeps& deps) {
  // After the tenants, in this order: the relay ledger (with the relay), the
  // pending e-mail verifications, the sessions (and with them the OAuth
  // store: requests, codes, tokens, then the grants no token references),
  // the version history and the version recorder (with the check fleet),
  // and last the retry of owed member departures (with the account routes).
  control::Control& control = deps.control;
  server::Server& server = deps.server;
  return {
      {"prune email verifications",
       [&control](const base::Context&, base::TimePoint now) {
         control.PruneEmailVerifications(base::UnixSeconds(now));
       }},
      {"prune sessions",
       [&control](const base::Context&, base::TimePoint now) { control.PruneExpiredSessions(base::UnixSeconds(now)); }},
      {"retry owed departures", [&server](const base::Context&, base::TimePoint) { server.RetryOwedDepartures(); }},
  };
}

void RunTenantLoop(const base::Context& ctx, control::Control& control, control::Manager& manager,
                   const TenantSteps& steps, base::TimePoint now) {
  if (steps.empty()) return;
  forEachTenant(ctx, control, manager,
                [&](const std::string& id, store::Store& store) { RunTenantSteps(ctx, steps, id, store, now); });
}

void RunControlSteps(const base::Context& ctx, const ControlSteps& steps, base::TimePoint now) {
  for (const ControlStep& step : steps) {
    if (ctx.Done()) return;
    try {
      step.run(ctx, now);
    } catch (const base::Error& e) {
      base::Log("{}: {}", step.name, e.what());
    }
  }
}

}  // namespace vn::ticks
