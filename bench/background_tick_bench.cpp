// One run of the escalation loop and one cycle of the delivery drain over
// many idle SQLite tenants (stores on disk, nothing open, no alert, no
// delivery), as the daemon's background work meets them:
//
//   build/bench/background_tick_bench [tenants=10000]
//
// Prints, for the first run after the tenants were made (every tenant is
// looked at once, as after an upgrade to a build that keeps due records),
// for the runs after it (only tenants with work are visited), and for the
// first runs after a restart (the due records tell which tenants have work),
// the wall time, how many stores were opened and how many are left open.
// Figures depend on how busy the machine is; the load is printed beside
// them.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "control/control.h"
#include "control/due_records.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "daemon/drains.h"
#include "drain/scheduler.h"
#include "server/server.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "ticks/loops.h"
#include "ticks/steps.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is known, also into a file: a run over
  // 10,000 tenants takes many minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 10000;
  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Control> control = vn::control::Control::OpenWith(nullptr, dir.Str());
  vn::control::Control& c = *control;
  const std::string tenants_dir = dir.Str() + "/tenants";
  auto start_manager = [&c, &tenants_dir] {
    std::unique_ptr<vn::control::Manager> m = vn::control::NewManager(
        nullptr, tenants_dir, std::chrono::minutes(10), {}, {},
        [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    m->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
    vn::control::WireDueRecords(c, *m);
    return m;
  };
  std::unique_ptr<vn::control::Manager> manager = start_manager();
  std::unique_ptr<vn::server::Server> server = vn::server::Server::New(c, *manager, "bench", "self-host");

  c.DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('owner1', 'o@x', 'h', 1)");
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < tenants; ++i) {
    const std::string id = c.CreateTenantAt("t", "owner1", "", i + 1).ID;
    // An idle tenant with a project and a source, as teams leave them.
    manager->Sweep(id, [](vn::store::Store& s) {
      s.CreateProject("web", 1);
      s.CreateSource("web", "api", true, 1);
    });
  }
  fmt::print("{} tenants made in {:.1f} s; open stores {}\n", tenants,
             Seconds(std::chrono::steady_clock::now() - made), manager->OpenCount());

  vn::ticks::LoopSettings settings;
  auto escalation = [&](const char* label) {
    const vn::ticks::LoopDeps deps{c, *manager, server->Departures(), settings};
    const vn::ticks::TenantSteps steps = vn::ticks::EscalationSteps(deps);
    const std::int64_t opens = manager->Counters().StoreOpens;
    const std::string load = Load();
    const auto t0 = std::chrono::steady_clock::now();
    vn::ticks::RunTenantLoop(vn::base::Context::Background(), c, *manager, "escalation", steps,
                             vn::base::WallClock()(), {std::string(vn::ticks::kWebhookDrainLabel)});
    fmt::print("escalation, {}: {:.3f} s, stores opened {}, open after {} (load before {})\n", label,
               Seconds(std::chrono::steady_clock::now() - t0), manager->Counters().StoreOpens - opens,
               manager->OpenCount(), load);
  };

  // The delivery drain's cycle: which tenants it queues, and their passes.
  std::atomic<std::size_t> passes{0};
  std::unique_ptr<vn::drain::Scheduler> drain;
  auto start_drain = [&] {
    vn::daemon::DrainSpec spec{std::string(vn::ticks::kWebhookDrainLabel),
                               [&](const vn::base::Context&, const std::string&, vn::store::Store&,
                                   vn::base::TimePoint, const vn::drain::YieldFn&) { ++passes; },
                               [](vn::store::Store& s) { return s.DeliveriesDue(); }};
    drain = vn::daemon::newDrainScheduler(spec, c, *manager, vn::base::WallClock());
  };
  auto cycle = [&](const char* label) {
    const std::int64_t opens = manager->Counters().StoreOpens;
    const std::size_t due = static_cast<std::size_t>(tenants) -
                            manager->Due().IdleCount(vn::ticks::kWebhookDrainLabel,
                                                     vn::base::UnixSeconds(vn::base::WallClock()()));
    passes = 0;
    const std::string load = Load();
    const auto t0 = std::chrono::steady_clock::now();
    drain->Tick();
    // Passes start as workers free up; wait for the cycle's last.
    while (passes.load() < due || drain->Running() > 0) usleep(1000);
    fmt::print("webhook drain, {}: {:.3f} s, stores opened {}, open after {} (load before {})\n", label,
               Seconds(std::chrono::steady_clock::now() - t0), manager->Counters().StoreOpens - opens,
               manager->OpenCount(), load);
  };

  start_drain();
  escalation("first run after the tenants were made");
  escalation("next run");
  escalation("next run");
  cycle("first cycle after the tenants were made");
  cycle("next cycle");

  // A restart: the manager closes, and the next one learns from the due
  // records which tenants have work, without opening the others.
  drain->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  drain.reset();
  server.reset();
  manager->Close();
  const auto restarted = std::chrono::steady_clock::now();
  manager = start_manager();
  server = vn::server::Server::New(c, *manager, "bench", "self-host");
  start_drain();
  fmt::print("restart: due records read in {:.3f} s\n", Seconds(std::chrono::steady_clock::now() - restarted));
  escalation("first run after a restart");
  escalation("next run");
  cycle("first cycle after a restart");
  cycle("next cycle");
  drain->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  drain.reset();
  server.reset();
  manager->Close();
  control->Close();
  return 0;
}
