#include "ticks/loops.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
#include "control/backup.h"
#include "control/control.h"
#include "control/daemon_liveness.h"
#include "control/due_work.h"
#include "control/manager.h"
#include "ratelimit/limiters.h"
#include "ticks/steps.h"
#include "ticks/tick.h"
#include "ticks/ticker.h"

namespace vn::ticks {

struct Loops::Loop {
  std::string label;
  base::Duration interval;
  RunFn run;
  std::thread thread;
  // True while a run is in progress.
  std::atomic<bool> in_run{false};
  // Closed when the loop's thread has left its last run for good.
  std::shared_ptr<base::Signal> ended = base::Signal::Make();
};

Loops::Loops(control::Control& control, control::Manager& manager, const departures::Departures& departures,
             ratelimit::Limiters& limiters, LoopSettings settings)
    : control_(control),
      manager_(manager),
      departures_(departures),
      limiters_(limiters),
      settings_(std::move(settings)),
      tick_clock_(settings_.tick_clock != nullptr ? *settings_.tick_clock : SteadyTickClock()),
      clock_(settings_.clock ? settings_.clock : base::WallClock()),
      stop_(base::Context::WithCancel(base::Context::Background())),
      runs_(base::Context::WithCancel(base::Context::Background())) {
  const LoopDeps deps{control_, manager_, departures_, settings_};

  // The escalation steps queue deliveries, actions and issue jobs: a
  // tenant they visited is due for the drains. Registered before any store
  // can close, so every closed store's record accounts for this pass.
  manager_.Due().Register("escalation");
  add("escalation", cadence(kEscalationEvery),
      [this, steps = EscalationSteps(deps)](const base::Context& ctx, base::TimePoint now) {
        // Before the tenants, so that a takeover is visited in this run.
        beat();
        RunTenantLoop(ctx, control_, manager_, "escalation", steps, now,
                      {std::string(kWebhookDrainLabel), std::string(kActionDrainLabel),
                       std::string(kIssueDrainLabel)});
      });

  add("prune", cadence(kPruneEvery),
      [this, tenant_steps = PruneTenantSteps(deps), control_steps = PruneControlSteps(deps)](
          const base::Context& ctx, base::TimePoint now) {
        RunTenantLoop(ctx, control_, manager_, "prune", tenant_steps, now);
        RunControlSteps(ctx, control_steps, now);
      });

  add("evict", cadence(kEvictEvery), [this](const base::Context&, base::TimePoint) {
    manager_.EvictIdle();
    limiters_.Sweep(kLimiterIdleAge);
  });

  // The hosted service is the relay: it sends itself no heartbeats.
  if (settings_.role != "hosted" && settings_.relay_heartbeat && settings_.relay_poster) {
    add("relay heartbeat", cadence(kRelayHeartbeatEvery), [this](const base::Context& ctx, base::TimePoint now) {
      SendRelayHeartbeats(ctx, control_, manager_, settings_.relay_poster, settings_.version, now);
    });
  }

  if (!settings_.backup_dir.empty()) {
    add("backup", kBackupEvery, [this](const base::Context& ctx, base::TimePoint) {
      // A backup stops as soon as the shutdown begins, not at its deadline:
      // nobody waits for the copy, and a file it has not replaced keeps the
      // previous run's copy.
      const base::Context backup = base::Context::WithCancel(ctx);
      struct StopHook {
        const std::shared_ptr<base::Signal> stopping;
        const std::uint64_t id;
        ~StopHook() { stopping->RemoveCallback(id); }
      } on_stop{stop_.Cancelled(), stop_.Cancelled()->OnClose([backup] { backup.Cancel(); })};
      try {
        control::Backup(control_, manager_, settings_.backup_dir, settings_.data_dir, backup);
      } catch (const base::Error& e) {
        if (backup.Done() && (e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded))) {
          base::Log("nightly backup stopped by the shutdown; files it did not replace keep the previous copy");
        } else {
          base::Log("nightly backup: {}", e.what());
        }
      }
    });
  }
}

Loops::~Loops() { Stop(std::chrono::steady_clock::time_point::min()); }

void Loops::AddDrain(std::string label, DrainCycle cycle) {
  add(std::move(label), cadence(kDrainEvery),
      [cycle = std::move(cycle)](const base::Context& ctx, base::TimePoint) { cycle(ctx); });
}

std::vector<Loops::Schedule> Loops::Schedules() const {
  std::vector<Schedule> out;
  for (const auto& loop : loops_) out.push_back({loop->label, loop->interval});
  return out;
}

void Loops::Start() {
  if (started_) return;
  started_ = true;
  // Recorded at once, not at the first escalation run: the requests this
  // daemon serves from now on may leave work only it knows of.
  beat();
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([this, l] {
      Tick(stop_, runs_, l->label, l->interval, clock_, tick_clock_,
           [l](const base::Context& ctx, base::TimePoint now) {
             struct InRun {
               std::atomic<bool>& flag;
               explicit InRun(std::atomic<bool>& f) : flag(f) { flag = true; }
               ~InRun() { flag = false; }
             } in_run(l->in_run);
             l->run(ctx, now);
           });
      l->ended->Close();
    });
  }
}

bool Loops::Stop(std::chrono::steady_clock::time_point deadline) {
  if (!started_ || stopped_) return true;
  stopped_ = true;
  stop_.Cancel();
  bool all_ended = true;
  for (auto& loop : loops_) {
    if (!loop->ended->WaitUntil(deadline)) all_ended = false;
  }
  bool in_time = true;
  if (!all_ended) {
    // A loop that has not ended yet but is not in a run is on its way out
    // of its wait; only a run in progress is late.
    for (auto& loop : loops_) {
      if (!loop->ended->IsClosed() && loop->in_run) {
        in_time = false;
        base::Log("tick {} is still running at the shutdown deadline; cancelling it", loop->label);
      }
    }
    runs_.Cancel();
  }
  // Past the deadline this waits for the cancelled runs to notice: a store
  // or database they use must not be closed under them.
  for (auto& loop : loops_) loop->thread.join();
  return in_time;
}

void Loops::add(std::string label, base::Duration interval,
                std::function<void(const base::Context&, base::TimePoint)> run) {
  auto loop = std::make_unique<Loop>();
  loop->label = std::move(label);
  loop->interval = interval;
  loop->run = std::move(run);
  loops_.push_back(std::move(loop));
}

base::Duration Loops::cadence(base::Duration every) const {
  return settings_.tick_interval > base::Duration::zero() ? settings_.tick_interval : every;
}

void Loops::beat() {
  if (settings_.liveness == nullptr) return;
  const base::Duration stale_after = cadence(kEscalationEvery) * kLivenessBeats;
  std::vector<control::GoneDaemon> gone;
  try {
    gone = settings_.liveness->Beat(stale_after);
  } catch (const base::Error& e) {
    // The next run beats again; past the bound another daemon may take
    // this one for gone, which costs it a visit of every tenant and loses
    // nothing.
    base::Log("daemon liveness: {}", e.what());
    return;
  }
  for (const control::GoneDaemon& g : gone) {
    if (g.SeenAt == 0) {
      base::Log("daemon {} stopped; every tenant is visited once for the work it left", g.ID);
    } else {
      base::Log("daemon {} was not heard from for over {}; every tenant is visited once for the work it left", g.ID,
                base::FormatDuration(stale_after));
    }
  }
  if (!gone.empty()) manager_.Due().TouchAll();
}

}  // namespace vn::ticks
