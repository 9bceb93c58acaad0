// How the background loops reach tenant stores: only through the manager's
// sweep, which opens a store that is not open and closes it again when the
// sweep opened it, so the loops alone never keep a tenant open. A tenant's
// work runs under panic recovery labelled with the tenant ID, so one
// tenant's fault ends only that tenant's part of a run.
//
//   ticks::forEachTenant(ctx, control, manager, [&](const std::string& id, store::Store& s) {
//     ticks::RunTenantSteps(ctx, steps, id, s, now);
//   });
//
// A tenant's steps are named entries of a list (TenantSteps); each subsystem
// that owns per-tenant periodic work adds its entry to the list of the loop
// that runs it (ticks/steps.h).
//
// Thread-safety: the functions may run on any number of threads at once (two
// loops may sweep one tenant together: the manager hands both the same open
// store, and the steps rely on the store's transactions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vn::control {
class Control;
class Manager;
}  // namespace vn::control

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::ticks {

// One tenant's work in a run.
using TenantFn = std::function<void(const std::string& tenant_id, store::Store& store)>;

// One named per-tenant step of a loop.
struct TenantStep {
  // What the step does, as its failure line names it: a base::Error thrown by
  // `run` is logged "<name> (tenant <id>): <error>" and the next step runs.
  std::string name;
  // The name of an earlier step of the same list that must have succeeded
  // for this tenant in this run, else this step is skipped (that failure is
  // already logged); empty: the step always runs.
  std::string after;
  // The work. Throws base::Error for a failure of its own; any other
  // exception is a fault and ends the tenant's remaining steps of the run.
  std::function<void(const base::Context& ctx, const std::string& tenant_id, store::Store& store,
                     base::TimePoint now)>
      run;
  // When the step next has work in the store, as it stands after the step
  // at `now` (Unix seconds): a time, possibly past, or nullopt for none
  // until a request changes the store. Empty: the step has work on every
  // run, and its loop visits every tenant.
  std::function<std::optional<std::int64_t>(store::Store& store, std::int64_t now)> due = {};
};
using TenantSteps = std::vector<TenantStep>;

// Calls `fn` with the ID of every tenant of the control database that keeps
// its data here (tenants with a data-plane URL are skipped), oldest first,
// without opening any store. A failure to list the tenants is logged "list
// tenants: <error>" and ends the walk. Stops early, between tenants, once
// `ctx` is done.
void forEachTenantID(const base::Context& ctx, control::Control& control,
                     const std::function<void(const std::string& tenant_id)>& fn);

// Runs `fn` for every tenant of the control database that keeps its data
// here (tenants with a data-plane URL are skipped), oldest first, each
// through sweepTenant. A failure to list the tenants is logged "list
// tenants: <error>" and ends the walk. Stops early, between tenants, once
// `ctx` is done. Never throws base::Error; a fault outside a tenant's own
// work (there is none today) would propagate.
void forEachTenant(const base::Context& ctx, control::Control& control, control::Manager& manager,
                   const TenantFn& fn);

// Runs `fn` on the tenant's store through the manager's sweep, inside
// safe::Do labelled with the tenant ID. When the store cannot be opened, or
// `fn` faulted, logs "sweep tenant <id>: <error>" and returns normally.
void sweepTenant(control::Manager& manager, const std::string& tenant_id, const TenantFn& fn);

// Runs `steps` in order for one tenant with one time, as TenantStep says.
// Stops between steps once `ctx` is done. Exceptions other than base::Error
// propagate (to the sweep's Do).
void RunTenantSteps(const base::Context& ctx, const TenantSteps& steps, const std::string& tenant_id,
                    store::Store& store, base::TimePoint now);

}  // namespace vn::ticks
