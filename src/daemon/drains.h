// The daemon's drains: outbound work queued in tenant stores (deliveries,
// runbook actions) is sent by passes over one tenant at a time, each drain
// on a drain::Scheduler of its own, ticked by a loop every 5 seconds.
//
//   std::vector<DrainSpec> specs = builtInDrains(*sender, delivery_config, *executor);
//   for (const DrainSpec& spec : specs) {
//     schedulers.push_back(newDrainScheduler(spec, *control, *manager, clock));
//   }
//
// Thread-safety: builtInDrains and newDrainScheduler on the start-up
// thread; the scheduler's passes run on its workers.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "drain/scheduler.h"

namespace vn::control {
class Control;
class Manager;
}  // namespace vn::control

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::webhook {
class Sender;
struct Config;
}  // namespace vn::webhook

namespace vn::action {
class Executor;
}  // namespace vn::action

namespace vn::tracker {
class IssueDrain;
}  // namespace vn::tracker

namespace vn::daemon {

// One pass of a drain over one tenant's store. `ctx` is cancelled only when
// a shutdown's deadline passes while the pass runs; `now` is the daemon's
// time read when the pass began; `yield` answers whether the pass should
// end at its next item (see drain::PassBudget). A base::Error thrown is
// logged "<label> (tenant <id>): <error>"; any other exception is a fault,
// recovered, logged and counted by the sweep.
using StorePass = std::function<void(const base::Context& ctx, const std::string& tenant_id, store::Store& store,
                                     base::TimePoint now, const drain::YieldFn& yield)>;

struct DrainSpec {
  std::string label;  // "webhook drain", "action drain", "issue drain"
  StorePass pass;
  // When the tenant next has work for the drain, as its store stands after
  // a pass (nullopt: none until something queues work). Empty: every tenant
  // is visited every cycle.
  std::function<std::optional<std::int64_t>(store::Store& store)> due = {};
};

// The drains this build runs, in start order: "webhook drain", the
// delivery worker pass over each tenant's due deliveries through `sender`
// with `config` (its ledger shared by every pass, its yield test set per
// pass); then "action drain", the action worker's pass over each tenant's
// due runbook action executions through `executor` with the daemon's
// action settings (its yield test set per pass); then "issue drain", the
// issue-tracker jobs of each tenant through `issues`, on a scheduler of its
// own so that a slow tracker delays no escalation. `sender`, the ledger,
// `executor` and `issues` must outlive the drains.
std::vector<DrainSpec> builtInDrains(const webhook::Sender& sender, const webhook::Config& config,
                                     const action::Executor& executor, tracker::IssueDrain& issues);

// The IDs of the tenants whose stores live here (tenants with a data-plane
// URL are left out), oldest first. Throws the control database's read error.
std::vector<std::string> localTenantIDs(control::Control& control);

// A scheduler running `spec`'s pass over every local tenant with work due
// (the manager's DueWork under the spec's label, when the spec says when
// work is due; else every local tenant), each pass on the tenant's store
// through the manager's sweep (a store the sweep opened is closed again
// when the pass ends). `control`, `manager` and `clock` must outlive the
// scheduler.
std::unique_ptr<drain::Scheduler> newDrainScheduler(DrainSpec spec, control::Control& control,
                                                    control::Manager& manager, base::ClockFn clock);

}  // namespace vn::daemon
