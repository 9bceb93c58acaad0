// DueWork: which tenants a background pass has to visit, known without
// opening their stores. Each pass (by its label: "escalation", "webhook
// drain", ...) records after a visit when it next needs the tenant; a
// request that used the tenant's store makes every pass due again, since it
// may have left work for any of them. A tenant never visited is due, so
// the schedule rebuilds itself after a start: the first run of each pass
// visits every tenant once, except the tenants seeded from a record that
// the previous run left when it closed their stores (NextDue, Seed).
//
//   std::optional<DueWork::Visit> v = due.Begin("escalation", tenant, now);
//   if (v) {
//     ... visit, work out `next` (nullopt: nothing until the next request) ...
//     due.Done(*v, next);
//   }
//   due.Touch(tenant);   // when a request releases the tenant's store
//
// A touch between Begin and Done keeps the tenant due: the visit may have
// read the store before the request's change. For that to hold, a touch
// must come after the change it announces is visible to readers (Manager
// touches when a lease is released).
//
// A record, kept outside the store, lets a restart skip an idle tenant:
//
//   due.Register("escalation");                  // every pass, before it runs
//   record(tenant, due.NextDue(tenant));         // when the store closes
//   due.Seed(tenant, recorded_next);             // at start, before any pass
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace vn::control {

class DueWork {
 public:
  // What Begin hands to Done.
  struct Visit {
    std::string pass;
    std::string tenant;
    std::uint64_t generation = 0;  // the tenant's touches when the visit began
  };

  DueWork() = default;
  DueWork(const DueWork&) = delete;
  DueWork& operator=(const DueWork&) = delete;

  // Every pass is due for the tenant now.
  void Touch(std::string_view tenant);
  // Every pass is due for every tenant now, as after a start: work this
  // process cannot see (left by another daemon that has gone) may be
  // anywhere.
  void TouchAll();
  // `pass` is due for the tenant now (another pass left it work).
  void TouchPass(std::string_view pass, std::string_view tenant);

  // A visit of the tenant by `pass` at `now` (Unix seconds) when one is
  // due: the tenant was never visited by the pass, was touched since its
  // last visit, or the time the last visit named has come. nullopt: skip.
  std::optional<Visit> Begin(std::string_view pass, std::string_view tenant, std::int64_t now);

  // Ends a visit: unless the tenant was touched since Begin, the pass next
  // needs it at `next` (Unix seconds; nullopt: not before a touch).
  void Done(const Visit& visit, std::optional<std::int64_t> next);

  // Forgets the tenant (it was dropped); a tenant of the same ID later is
  // due as a new one.
  void Forget(std::string_view tenant);

  // Names a pass whose schedule NextDue answers for. A pass registers before
  // its first run (registering again does nothing); one that has never
  // visited a tenant counts as due for it, unless the tenant was seeded.
  void Register(std::string_view pass);

  // The earliest time (Unix seconds) at which any registered pass, or any
  // pass another one fed, needs the tenant: 0 when one is due now (or the
  // tenant was never visited); nullopt when none needs it before the next
  // touch. Meant for the moment the tenant's store closes, when no request
  // can touch it until it opens again.
  std::optional<std::int64_t> NextDue(std::string_view tenant);

  // Starts a tenant from what NextDue answered when its store last closed,
  // in an earlier run: a pass that has not visited the tenant yet is due at
  // `next` (nullopt: at the first touch) rather than now. Does nothing for a
  // tenant already known here.
  void Seed(std::string_view tenant, std::optional<std::int64_t> next);

  // How many tenants `pass` would skip at `now` (for read-outs and tests).
  std::size_t IdleCount(std::string_view pass, std::int64_t now);

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  struct PassState {
    std::uint64_t generation = 0;  // touches of this pass alone
    std::int64_t next = 0;         // due from this time on (kNever: until a touch)
  };
  struct TenantState {
    std::uint64_t touches = 0;  // touches of every pass
    // Passes that visited; a pass missing here is due from `unvisited_next`.
    std::map<std::string, PassState, std::less<>> passes;
    // When a pass that has not visited yet is due: 0 but for a seeded
    // tenant not touched since (kNever: until a touch).
    std::int64_t unvisited_next = 0;
  };

  // REQUIRES: mu_ held.
  static void touchLocked(TenantState& t);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  std::unordered_map<std::string, TenantState, StringHash, std::equal_to<>> tenants_ VN_GUARDED_BY(mu_);
  // Passes that run in this process; a handful, named in code.
  std::set<std::string, std::less<>> registered_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::control
