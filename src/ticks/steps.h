// The steps of the escalation and prune loops. Each step belongs to the
// subsystem that owns its data and is one named entry of its loop's list,
// added when that subsystem is built; the lists hold every step that exists.
//
//   for (const TenantStep& s : EscalationSteps(deps)) ...
//   RunControlSteps(ctx, PruneControlSteps(deps), now);
//
// Thread-safety: the lists are built once (by Loops) and then only read;
// each step runs on its loop's thread and may share a tenant's store with
// requests and other loops.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "ticks/tenants.h"

namespace vn::control {
class Control;
class Manager;
}  // namespace vn::control

namespace vn::departures {
class Departures;
}  // namespace vn::departures

namespace vn::ticks {

struct LoopSettings;

// What the steps may use; everything outlives the loops.
struct LoopDeps {
  control::Control& control;
  control::Manager& manager;
  const departures::Departures& departures;
  const LoopSettings& settings;
};

// A step of a run that is not per tenant (the control database, owed departures).
struct ControlStep {
  // As its failure line names it: a base::Error thrown by `run` is logged
  // "<name>: <error>" and the next step runs.
  std::string name;
  std::function<void(const base::Context& ctx, base::TimePoint now)> run;
};
using ControlSteps = std::vector<ControlStep>;

// The escalation loop's per-tenant steps, in order.
TenantSteps EscalationSteps(const LoopDeps& deps);
// The prune loop's per-tenant steps, in order.
TenantSteps PruneTenantSteps(const LoopDeps& deps);
// The prune loop's steps after the tenants, in order.
ControlSteps PruneControlSteps(const LoopDeps& deps);

// Runs `steps` for every local tenant (forEachTenant), every tenant with the
// same time. With no steps, visits no tenant: opening every store only to
// close it again would cost each tenant an open per run for nothing. When
// every step says when it next has work (TenantStep::due), a tenant is
// visited only while the manager's DueWork has it due for `label`: after a
// visit the earliest of the steps' answers is recorded, and every pass of
// `feeds` (passes the steps may leave work for, such as the delivery
// drain) is made due for the tenant.
void RunTenantLoop(const base::Context& ctx, control::Control& control, control::Manager& manager,
                   std::string_view label, const TenantSteps& steps, base::TimePoint now,
                   const std::vector<std::string>& feeds = {});

// Runs `steps` in order, each failure logged; stops between steps once
// `ctx` is done. Exceptions other than base::Error propagate.
void RunControlSteps(const base::Context& ctx, const ControlSteps& steps, base::TimePoint now);

}  // namespace vn::ticks
