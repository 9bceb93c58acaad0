// web_session_bench: GET /v1/me authenticated by the portal's session cookie
// through the API server's whole handler (middleware chain with the portal
// front, router, the cookie form of the session wrapper, the memberships
// read) on SQLite, beside the same request with a bearer session token.
// Items/s is requests per second, on 1 and 4 threads.
//
// The server's clock advances 10 ms per request, so a run covers many
// minutes of simulated use; the "control_writes" counter is the number of
// rows the control database changed during the run (SQLite's
// total_changes), and "minutes" the simulated minutes. A remembered session
// is touched at most once a minute, so the two should be about equal: the
// session is not written on every request.
//
//   build/bench/web_session_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "http/request.h"
#include "portal/bundle.h"
#include "server/portal_config.h"
#include "server/server.h"
#include "testing/recorder.h"

namespace {

constexpr char kOrigin[] = "https://portal.example";
constexpr auto kStep = std::chrono::milliseconds(10);

struct Fixture {
  std::filesystem::path dir;
  std::atomic<std::int64_t> steps{0};
  vn::base::ClockFn clock;
  std::unique_ptr<vn::control::Control> control;
  std::unique_ptr<vn::control::Manager> manager;
  std::unique_ptr<vn::server::Server> server;
  vn::http::Handler handler;
  std::string cookie;  // the Cookie header of a remembered web session
  std::string bearer;  // a bearer session of the same account

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-web-session-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    control = vn::control::Control::OpenWith(nullptr, dir.string());
    clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 57)) + steps.load() * kStep;
    };
    manager = vn::control::NewManager(nullptr, (dir / "tenants").string(), std::chrono::minutes(10), clock, {}, {});
    server = vn::server::Server::New(*control, *manager, "api-1.1.0", "self-host", clock);
    server->EnablePortal(vn::server::PortalConfig{kOrigin, false},
                         vn::portal::Bundle(vn::portal::Bundle::Files{{"index.html", "<!doctype html>"}}));
    handler = server->Mux();
    vn::control::Account account = control->CreateAccount("bench@example.com", "correct-horse", 1);
    const std::int64_t now = vn::base::UnixSeconds(clock());
    cookie = "__Host-vn_session=" + control->CreateWebSession(account.ID, true, now);
    bearer = "Bearer " + control->CreateSession(account.ID, now);
  }
  ~Fixture() {
    handler = nullptr;
    server.reset();
    manager->Close();
    control->Close();
    std::filesystem::remove_all(dir);
  }

  std::int64_t TotalChanges() { return control->DB().QueryRow("SELECT total_changes()").Int(0); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Me(benchmark::State& state, bool by_cookie) {
  Fixture& f = fixture();
  const std::int64_t changes_before = state.thread_index() == 0 ? f.TotalChanges() : 0;
  const std::int64_t steps_before = f.steps.load();
  for (auto _ : state) {
    f.steps.fetch_add(1);
    vn::http::Request r;
    r.SetMethod("GET");
    if (!r.SetTarget("/v1/me")) state.SkipWithError("bad target");
    r.SetHost("portal.example");
    if (by_cookie) {
      r.MutableHeader().Add("Cookie", f.cookie);
    } else {
      r.MutableHeader().Add("Authorization", f.bearer);
    }
    r.SetRemote("127.0.0.1", 40000);
    vn::testing::Recorder w;
    f.handler(w, r);
    vn::testing::Reply reply = w.Take();
    if (reply.status != 200) state.SkipWithError(("me answered " + std::to_string(reply.status)).c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Read by the first thread once it is done: the other threads' writes of
    // the same run are counted too when they finished first, so the figure
    // is a bound of the run's writes, not an exact split by thread.
    state.counters["control_writes"] = static_cast<double>(f.TotalChanges() - changes_before);
    state.counters["minutes"] =
        std::chrono::duration<double, std::ratio<60>>((f.steps.load() - steps_before) * kStep).count();
  }
}
BENCHMARK_CAPTURE(BM_Me, cookie, true)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Me, bearer, false)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
