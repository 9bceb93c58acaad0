// Loops: the daemon's periodic work. Eight loops at most, each a ticker on
// a fixed grid and a run function on a thread of its own:
//
//   label              cadence  one run
//   "escalation"       30 s     the per-tenant escalation steps, every local tenant
//   "prune"            1 h      the per-tenant prune steps, then the control-database prunes
//   "evict"            10 min   idle tenant stores, then idle rate-limit buckets (10 min)
//   "relay heartbeat"  5 min    a heartbeat to the relay of every paired tenant
//   "backup"           24 h     a backup into the backup directory
//   "webhook drain"    5 s      one cycle of the delivery drain dispatcher
//   "action drain"     5 s      one cycle of the action drain dispatcher
//   "issue drain"      5 s      one cycle of the issue-tracker job dispatcher
//
// A tick interval in the settings replaces every cadence but the backup's.
// The first run of a loop comes one interval after Start, never at once.
//
// Where several daemons share one database (the settings carry a
// DaemonLiveness), Start and every escalation run first beat: the daemon
// is recorded as alive, and when the beat finds another daemon gone (not
// heard from for kLivenessBeats escalation cadences, or stopped), every
// tenant is due again for every pass, as after a start, so that the work
// only the gone daemon knew of (its alerts' next steps, the rows it left
// queued) is done here.
//
//   ticks::LoopSettings settings;
//   settings.tick_interval = s.tick_interval;
//   settings.backup_dir = s.backup_dir;
//   ...
//   ticks::Loops loops(*control, *manager, api->Departures(), api->Limiters(), settings);
//   loops.AddDrain("webhook drain", [&](const base::Context& ctx) { deliveries.Tick(ctx); });
//   loops.Start();
//   ...                                   // serve until a signal
//   loops.Stop(std::chrono::steady_clock::now() + 5s);
//   manager->Close();                     // only now: no run uses a store any more
//
// Stopping: Stop ends the tickers at once (an idle loop ends immediately)
// and waits for the runs in progress until the deadline; a run still going
// then has its context cancelled (runs check it between tenants and
// between steps; the nightly backup's is cancelled as soon as Stop is
// called, and stops its copy in progress) and Stop returns only after
// every run has returned. So
// the stores and the control database may be closed once Stop returns.
//
// Thread-safety: AddDrain, Start and Stop belong to one thread (start-up and
// shutdown). Runs happen on the loops' threads, which inherit the signal mask
// of the thread that calls Start: call it after the daemon has blocked its
// signals. The control handle, the manager, the departures, the rate
// limiters and every drain cycle must outlive the Loops, or at least its
// Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "ticks/relay_heartbeat.h"

namespace vn::control {
class Control;
class DaemonLiveness;
class Manager;
}  // namespace vn::control

namespace vn::departures {
class Departures;
}  // namespace vn::departures

namespace vn::ratelimit {
class Limiters;
}  // namespace vn::ratelimit

namespace vn::ticks {

class TickClock;

// The labels of the drain loops, which are also the names their passes
// go by in the manager's DueWork.
inline constexpr std::string_view kWebhookDrainLabel = "webhook drain";
inline constexpr std::string_view kActionDrainLabel = "action drain";
inline constexpr std::string_view kIssueDrainLabel = "issue drain";

// Default cadences.
inline constexpr base::Duration kEscalationEvery = std::chrono::seconds(30);
inline constexpr base::Duration kPruneEvery = std::chrono::hours(1);
inline constexpr base::Duration kEvictEvery = std::chrono::minutes(10);
inline constexpr base::Duration kRelayHeartbeatEvery = std::chrono::minutes(5);
inline constexpr base::Duration kDrainEvery = std::chrono::seconds(5);
// Fixed: the tick interval does not change it.
inline constexpr base::Duration kBackupEvery = std::chrono::hours(24);
// Rate-limit buckets idle this long are dropped by the evict loop.
inline constexpr base::Duration kLimiterIdleAge = std::chrono::minutes(10);
// How long the relay ledger remembers an event, in days.
inline constexpr std::int64_t kRelayLedgerDays = 14;
// The stalled-delivery grace when the settings give none.
inline constexpr base::Duration kDefaultStalledGrace = std::chrono::hours(24 * 7);
// A daemon not heard from for this many escalation cadences is taken for
// gone: 2 minutes by default, past the longest lease of a claimed row
// (90 s), so its rows are free again when another daemon takes over.
inline constexpr int kLivenessBeats = 4;

// What the loops take from the command line.
struct LoopSettings {
  std::string version;               // the build's version text, sent in relay heartbeats
  std::string role;                  // "self-host" or "hosted"
  base::Duration tick_interval{0};   // > 0: replaces every cadence but the backup's
  bool relay_heartbeat = true;       // --relay-heartbeat
  std::string backup_dir;            // empty: no backup loop
  std::string data_dir;              // the effective data directory (backups must lie outside it)
  // Retention, for the per-tenant prune steps.
  std::int64_t retain_days = 7;
  std::int64_t max_logs_per_source = 10000;
  std::int64_t resolved_horizon_days = 30;
  base::Duration delivery_stalled_grace{0};  // > 0: replaces kDefaultStalledGrace
  base::ClockFn clock;               // the daemon's clock; empty: the wall clock
  // How relay heartbeats are posted: the outbound delivery sender's signed,
  // guarded POST. Without one there is no "relay heartbeat" loop.
  RelayPoster relay_poster;
  // The grid's clock; null: the steady clock. Tests pass a fake.
  TickClock* tick_clock = nullptr;
  // This daemon's row among the daemons sharing its database; null where
  // it owns its database alone (SQLite). Must outlive the Loops.
  control::DaemonLiveness* liveness = nullptr;

  // The stalled-delivery grace in effect.
  base::Duration StalledGrace() const {
    return delivery_stalled_grace > base::Duration::zero() ? delivery_stalled_grace : kDefaultStalledGrace;
  }
};

// One cycle of a drain dispatcher, given the run context.
using DrainCycle = std::function<void(const base::Context& ctx)>;

class Loops {
 public:
  // A loop's label and cadence.
  struct Schedule {
    std::string label;
    base::Duration interval;
    bool operator==(const Schedule&) const = default;
  };

  // Builds the loops (none runs until Start) over `control`, `manager`,
  // `departures` (retried by the prune loop) and `limiters` (swept by the
  // evict loop), which must outlive the Loops. Never throws.
  Loops(control::Control& control, control::Manager& manager, const departures::Departures& departures,
        ratelimit::Limiters& limiters, LoopSettings settings);
  // Stops the loops with a deadline already passed when Stop was not called.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Adds a drain loop (the daemon adds "webhook drain", then "action drain")
  // that calls `cycle` at the drain cadence; the passes a cycle starts run
  // on the dispatcher's own workers and are the dispatcher's to wait for.
  // REQUIRES: before Start.
  void AddDrain(std::string label, DrainCycle cycle);

  // The loops in start order, with their cadences.
  std::vector<Schedule> Schedules() const;

  // Beats once (with a liveness in the settings; a failure is logged), then
  // starts every loop on a thread of its own. Once only.
  void Start();

  // Stops the loops as the header says and returns true when every run in
  // progress ended before `deadline`; false when some run had to be
  // cancelled (each such loop is logged "tick <label> is still running at
  // the shutdown deadline; cancelling it"). Returns only after every loop
  // thread has ended. Later calls, and a call before Start, return true at
  // once. Never throws.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Loop;

  void add(std::string label, base::Duration interval, std::function<void(const base::Context&, base::TimePoint)> run);
  // The cadence of a loop whose default is `every`, after the tick interval.
  base::Duration cadence(base::Duration every) const;
  // One beat of the settings' liveness, if any: every tenant is made due
  // when another daemon is found gone. Failures are logged.
  void beat();

  control::Control& control_;
  control::Manager& manager_;
  const departures::Departures& departures_;
  ratelimit::Limiters& limiters_;
  const LoopSettings settings_;
  TickClock& tick_clock_;
  const base::ClockFn clock_;
  // Cancelled by Stop: the tickers end.
  const base::Context stop_;
  // Handed to every run; cancelled when Stop's deadline passes.
  const base::Context runs_;
  std::vector<std::unique_ptr<Loop>> loops_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vn::ticks
