// Status evaluation as the escalation loop meets it:
//
//   build/bench/status_eval_bench [tenants=10000]
//
// 1. One tenant on SQLite with 20 pages of 100 components, each component
//    bound to one of 50 rules, and 1,000 open alerts of those rules: the
//    first pass (every alert opens a phase on every component bound to its
//    rule) and the passes after it (nothing changed, nothing written).
// 2. The escalation loop's status step over many idle tenants (half with a
//    page and components, none with anything to follow): the first run
//    after a start looks at every tenant once, the runs after it open none.
// Figures depend on how busy the machine is; the load is printed beside them.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "server/server.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "ticks/loops.h"
#include "ticks/steps.h"

namespace {

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

void AddPage(vn::store::Store& s, int n, int components, std::int64_t now) {
  vn::store::StatusPage p;
  p.Slug = "page-" + std::to_string(n);
  p.Title = p.Slug;
  p.Visibility = "public";
  p.Timezone = "UTC";
  p = s.CreateStatusPage(p, now);
  for (int i = 0; i < components; ++i) {
    vn::store::StatusComponent c;
    c.Name = "c" + std::to_string(i);
    c.Bindings = {{"web", "rule", "r" + std::to_string((n * components + i) % 50), "major", false}};
    s.CreateStatusComponent(p.ID, c, now);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::int64_t now = 1'700'000'000;
  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Control> control = vn::control::Control::OpenWith(nullptr, dir.Str());
  vn::control::Control& c = *control;
  std::unique_ptr<vn::control::Manager> manager = vn::control::NewManager(
      nullptr, dir.Str() + "/tenants", std::chrono::minutes(10), {}, {},
      [&c](const std::string& id) { return c.TenantSelfHosted(id); });
  manager->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
  std::unique_ptr<vn::server::Server> server = vn::server::Server::New(c, *manager, "bench", "self-host");
  c.DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('owner1', 'o@x', 'h', 1)");

  // 1. One busy tenant.
  const std::string busy = c.CreateTenantAt("busy", "owner1", "", 1).ID;
  manager->Sweep(busy, [&](vn::store::Store& s) {
    s.CreateProject("web", 1);
    for (int p = 0; p < 20; ++p) AddPage(s, p, 100, now);
    for (int a = 0; a < 1000; ++a) {
      s.DB().Exec(
          "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
          "last_message, first_seen, last_seen, last_notified_at, updated_seq) "
          "VALUES (?, 'web', ?, 'h', 't', 'h', 'firing', 3, 1, 'm', ?, ?, ?, 1)",
          {"a" + std::to_string(a), "r" + std::to_string(a % 50), now - 600 + a % 60, now, now});
    }
    for (int pass = 0; pass < 3; ++pass) {
      const std::string load = Load();
      const auto t0 = std::chrono::steady_clock::now();
      const std::int64_t writes = s.EvaluateStatus(now + 30 * pass);
      fmt::print("evaluation of 20 pages x 100 components, 1,000 open alerts, pass {}: {:.1f} ms, {} phase writes "
                 "(load before {})\n",
                 pass + 1, Millis(std::chrono::steady_clock::now() - t0), writes, load);
    }
  });

  // 2. Idle tenants.
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < tenants; ++i) {
    const std::string id = c.CreateTenantAt("t", "owner1", "", i + 2).ID;
    manager->Sweep(id, [&](vn::store::Store& s) {
      s.CreateProject("web", 1);
      if (i % 2 == 0) AddPage(s, 0, 3, now);
    });
  }
  manager->EvictIdle();
  fmt::print("{} idle tenants made in {:.1f} s; open stores {}\n", tenants,
             Millis(std::chrono::steady_clock::now() - made) / 1000, manager->OpenCount());
  vn::ticks::LoopSettings settings;
  const vn::ticks::LoopDeps deps{c, *manager, server->Departures(), settings};
  vn::ticks::TenantSteps steps;
  for (const vn::ticks::TenantStep& s : vn::ticks::EscalationSteps(deps)) {
    if (s.name == "status pages") steps.push_back(s);
  }
  for (const char* label : {"first run after start", "next run", "next run"}) {
    const std::int64_t opens = manager->Counters().StoreOpens;
    const std::string load = Load();
    const auto t0 = std::chrono::steady_clock::now();
    vn::ticks::RunTenantLoop(vn::base::Context::Background(), c, *manager, "status bench", steps,
                             vn::base::WallClock()());
    fmt::print("status step over {} idle tenants, {}: {:.3f} s, stores opened {} (load before {})\n", tenants + 1,
               label, Millis(std::chrono::steady_clock::now() - t0) / 1000, manager->Counters().StoreOpens - opens,
               load);
  }
  server.reset();
  manager->Close();
  control->Close();
  return 0;
}
