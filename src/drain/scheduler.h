// Scheduler: decides which tenant's drain pass runs when. Outbound work
// (deliveries, runbook actions) is queued as rows in each tenant's store and
// worked off by passes over one tenant at a time; one Scheduler per kind of
// pass runs those passes on its own fixed pool of workers, so that a tenant
// with a slow endpoint cannot hold the others back:
// - every Tick queues each listed tenant that is neither queued nor running;
// - a tenant whose last pass took at least `slow_after` waits in the slow
//   lane; while fast tenants wait, at most `slow_cap` workers run slow
//   tenants, and picks alternate between the lanes while both hold tenants;
//   with no fast tenant waiting, slow tenants may take every worker;
// - among slow tenants, the one with the fewest slow passes in a row goes
//   first;
// - a worker that finishes starts the next queued tenant at once;
// - a pass's yield test answers whether another tenant is waiting for its
//   worker (see PassBudget for how a pass uses it).
//
//   Scheduler deliveries({.label = "webhook drain"}, list_local_tenants,
//                        [&](const base::Context& ctx, const std::string& tenant, const YieldFn& yield) {
//                          ...one pass over the tenant...
//                        });
//   deliveries.Tick();            // from the loop, every 5 s
//   ...
//   deliveries.BeginStop();       // at shutdown: start nothing more
//   deliveries.Stop(deadline);    // wait for passes; cancel those past the deadline
//
// A pass that throws is logged with the label and the tenant and counts as a
// finished pass. The pass function is generic: the daemon's passes open the
// tenant's store through the manager's sweep inside it, so opening the store
// counts towards the pass's duration.
//
// Thread-safety: every member may be called from any thread. Passes run on
// the Scheduler's own worker threads, never on the caller's; the pass and
// tenant functions must be safe to call from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/thread_annotations.h"

namespace vn::drain {

using SteadyTime = std::chrono::steady_clock::time_point;
// A monotonic clock; tests inject a fake one.
using MonotonicFn = std::function<SteadyTime()>;

// True when the pass should stop early: another tenant is waiting for its
// worker, or the scheduler is stopping.
using YieldFn = std::function<bool()>;

// One pass over one tenant. `ctx` is cancelled only when a shutdown's
// deadline passes while the pass still runs; every wait inside a pass
// (outbound calls above all) must take it.
using PassFn = std::function<void(const base::Context& ctx, const std::string& tenant_id, const YieldFn& yield)>;

// The tenants to consider at a tick, in list order (the daemon lists the
// tenants whose stores live here, oldest first). Throws when they cannot be
// listed; the tick is then skipped.
using TenantsFn = std::function<std::vector<std::string>()>;

struct SchedulerOptions {
  // Names the scheduler in log lines: "webhook drain", "action drain".
  std::string label;
  // Most passes running at once; also the number of worker threads.
  std::size_t workers = 8;
  // Most passes taken from the slow lane at once while fast tenants wait.
  std::size_t slow_cap = 4;
  // A pass this long or longer (store opening included) puts its tenant in
  // the slow lane at the next tick.
  base::Duration slow_after = std::chrono::seconds(5);
  // Times passes. Empty: std::chrono::steady_clock.
  MonotonicFn now;
};

// What the Scheduler knows of one tenant.
struct TenantState {
  bool queued = false;     // waiting in one of the lanes
  bool in_flight = false;  // a pass is running
  bool slow = false;       // its last pass took at least slow_after
  int slow_passes = 0;     // how many passes in a row were slow
};

class Scheduler {
 public:
  // Starts options.workers worker threads, which wait for work. `tenants`
  // and `pass` are called on the Scheduler's threads until Stop returns.
  // REQUIRES: workers >= 1.
  Scheduler(SchedulerOptions options, TenantsFn tenants, PassFn pass);
  // Stops with a deadline already past (running passes are cancelled at
  // once) and waits for them.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One cycle: lists the tenants (a failure is logged "<label>: list
  // tenants: <error>" and skips the cycle), forgets idle tenants that are
  // no longer listed, queues every listed tenant that is neither queued nor
  // running (starting one place further down the list than the last
  // cycle), and starts passes on free workers. Does nothing once stopping.
  // Never throws.
  void Tick();

  // Starts nothing more from now on (queued tenants are dropped) and makes
  // the yield test of every running pass answer true, so passes end at
  // their next item. Returns at once; later calls do nothing.
  void BeginStop();

  // BeginStop, then waits until every running pass has returned. A pass
  // still running at `deadline` has its context cancelled (logged), and the
  // call still waits for it to return: whatever the pass holds (its store)
  // must not be closed under it. Joins the workers. True when every pass
  // ended before the deadline. Later calls return true at once.
  bool Stop(SteadyTime deadline);

  // Passes running now.
  std::size_t Running() const;
  // The state of one tenant; nullopt when it has none (never queued, or
  // forgotten).
  std::optional<TenantState> StateOf(const std::string& tenant_id) const;

 private:
  enum class Lane { kFast, kSlow };
  struct Worker {
    std::condition_variable wake;
    std::optional<std::string> tenant VN_GUARDED_BY(mu_);  // assigned, not yet taken
    Lane lane VN_GUARDED_BY(mu_) = Lane::kFast;
    std::thread thread;
  };

  SteadyTime now() const;
  void workerLoop(Worker& w);
  void beginStopLocked() VN_REQUIRES(mu_);
  // Bookkeeping of a pass that ended after `took`, or (nullopt) of an
  // assignment dropped unstarted at a stop; then dispatches again.
  void finishLocked(Worker& w, const std::string& tenant_id, Lane lane, std::optional<base::Duration> took)
      VN_REQUIRES(mu_);
  void dispatchLocked() VN_REQUIRES(mu_);
  std::optional<std::pair<std::string, Lane>> nextLocked() VN_REQUIRES(mu_);
  std::size_t leastSlowLocked() const VN_REQUIRES(mu_);
  bool waitingForLocked(Lane lane) const VN_REQUIRES(mu_);

  const SchedulerOptions options_;
  const TenantsFn tenants_;
  const PassFn pass_;
  // Handed to every pass; cancelled only when Stop's deadline passes.
  const base::Context pass_ctx_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // signalled whenever busy_ drops
  std::unordered_map<std::string, TenantState> records_ VN_GUARDED_BY(mu_);
  std::deque<std::string> fast_ VN_GUARDED_BY(mu_);
  std::deque<std::string> slow_ VN_GUARDED_BY(mu_);
  std::size_t busy_ VN_GUARDED_BY(mu_) = 0;       // passes assigned or running
  std::size_t busy_slow_ VN_GUARDED_BY(mu_) = 0;  // of those, taken from the slow lane
  std::size_t rotate_ VN_GUARDED_BY(mu_) = 0;     // where the next cycle's queueing starts
  bool slow_turn_ VN_GUARDED_BY(mu_) = false;     // the next pick should come from the slow lane
  bool stopping_ VN_GUARDED_BY(mu_) = false;
  bool stopped_ VN_GUARDED_BY(mu_) = false;       // every pass has returned
  std::vector<Worker*> free_ VN_GUARDED_BY(mu_);  // workers with nothing assigned or running
  std::vector<std::unique_ptr<Worker>> workers_;  // fixed after construction

  // Serialises Stop, so that exactly one caller joins the workers.
  std::mutex stop_mu_;
};

}  // namespace vn::drain
