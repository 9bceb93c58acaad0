#include "ticks/steps.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "control/control.h"
#include "control/due_work.h"
#include "control/manager.h"
#include "control/versions.h"
#include "departures/departures.h"
#include "placement/check_admission.h"
#include "store/store.h"
#include "ticks/loops.h"

namespace vn::ticks {
namespace {

// The earliest time any step has work next; now when a step cannot tell.
std::optional<std::int64_t> nextDue(const TenantSteps& steps, const std::string& tenant_id, store::Store& store,
                                    std::int64_t now) {
  std::optional<std::int64_t> next;
  for (const TenantStep& step : steps) {
    std::optional<std::int64_t> at;
    try {
      at = step.due(store, now);
    } catch (const base::Error& e) {
      base::Log("{} (tenant {}): read when work is due: {}", step.name, tenant_id, e.what());
      at = now;
    }
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

}  // namespace

TenantSteps EscalationSteps(const LoopDeps&) {
  // For each tenant, in this order: source health, single-check placement,
  // refill of maintenance windows, release of muted alerts, escalation,
  // status page evaluation, incident alert bookkeeping (open alerts, then
  // all resolved). Each step comes with the subsystem that owns its data.
  // Issue-tracker jobs are not a step: they run on a drain of their own, as
  // a tracker that hangs would hold up the escalation of every later tenant.
  return {
      // First, so that an alert opened for a silent source is escalated in
      // the same pass.
      {"source health tick", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.SourceHealthTick(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.SourceHealthDue(now); }},
      // After source health, before the refill: an agent is judged by the
      // activity the health step just looked at.
      {"single placement", "",
       [](const base::Context&, const std::string& tenant_id, store::Store& store, base::TimePoint now) {
         placement::PlaceSingleChecks(tenant_id, store, base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return placement::SinglePlacementDue(store, now); }},
      {"refill maintenance windows", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.RefillMaintenance(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.MaintenanceDue(now); }},
      // After the refill, so coverage is tested against fresh window rows;
      // before escalation, so a released alert escalates from its
      // announcement.
      {"release muted alerts", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.ReleaseMutedAlerts(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.MuteReleaseDue(now); }},
      {"escalation tick", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.EscalationTick(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.EscalationDue(now); }},
      // After escalation, so a page shows the alerts as this pass left them.
      {"status pages", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.EvaluateStatus(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.StatusDue(now); }},
      // Incident bookkeeping: alert resolutions copied into their links,
      // then incidents whose alerts have all resolved are noted.
      {"incident alerts", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint) {
         store.RefreshIncidentAlerts();
       },
       [](store::Store& store, std::int64_t now) { return store.IncidentAlertsDue(now); }},
      {"incident alerts resolved", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.NoteAllAlertsResolved(base::UnixSeconds(now));
       },
       [](store::Store& store, std::int64_t now) { return store.IncidentAlertsDue(now); }},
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
      {"prune check history", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.PruneCheckHistory(base::UnixSeconds(now));
       }},
      {"prune status phases", "",
       [](const base::Context&, const std::string&, store::Store& store, base::TimePoint now) {
         store.PruneStatusPhases(base::UnixSeconds(now));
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
  // the version history, and last the retry of owed member departures
  // (with the account routes).
  control::Control& control = deps.control;
  const departures::Departures& departures = deps.departures;
  return {
      // The ledger of relayed events the hosted side has taken: a fortnight
      // is far past any retry of the same event.
      {"prune relay ledger",
       [&control](const base::Context&, base::TimePoint now) {
         control.PruneRelaySeen(base::UnixSeconds(now) - kRelayLedgerDays * 86400);
       }},
      {"prune email verifications",
       [&control](const base::Context&, base::TimePoint now) {
         control.PruneEmailVerifications(base::UnixSeconds(now));
       }},
      {"prune sessions",
       [&control](const base::Context&, base::TimePoint now) { control.PruneExpiredSessions(base::UnixSeconds(now)); }},
      // Releases not seen for a year; the server keeps no version recorder
      // whose throttle would need trimming after it.
      {"prune version history",
       [&control](const base::Context&, base::TimePoint now) {
         control::PruneVersionHistory(control, base::UnixSeconds(now) - control::kVersionHistoryDays * 86400);
       }},
      {"retry owed departures", [&departures](const base::Context&, base::TimePoint) { departures.RetryOwed(); }},
  };
}

void RunTenantLoop(const base::Context& ctx, control::Control& control, control::Manager& manager,
                   std::string_view label, const TenantSteps& steps, base::TimePoint now,
                   const std::vector<std::string>& feeds) {
  if (steps.empty()) return;
  const bool scheduled = std::all_of(steps.begin(), steps.end(), [](const TenantStep& s) { return bool(s.due); });
  if (!scheduled) {
    forEachTenant(ctx, control, manager,
                  [&](const std::string& id, store::Store& store) { RunTenantSteps(ctx, steps, id, store, now); });
    return;
  }
  const std::int64_t now_s = base::UnixSeconds(now);
  control::DueWork& due = manager.Due();
  due.Register(label);
  forEachTenantID(ctx, control, [&](const std::string& id) {
    std::optional<control::DueWork::Visit> visit = due.Begin(label, id, now_s);
    if (!visit) return;
    bool fed = false;
    // What the visit leaves due is noted while the store is still open: a
    // sweep that opened the store closes it at its end, and the tenant's
    // record is written from the schedule then.
    sweepTenant(manager, id, [&](const std::string&, store::Store& store) {
      RunTenantSteps(ctx, steps, id, store, now);
      for (const std::string& pass : feeds) due.TouchPass(pass, id);
      fed = true;
      due.Done(*visit, nextDue(steps, id, store, now_s));
    });
    // A tenant whose store could not be opened, or whose steps faulted,
    // stays due and is tried again next run.
    if (!fed) {
      for (const std::string& pass : feeds) due.TouchPass(pass, id);
    }
  });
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
