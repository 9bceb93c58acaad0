// login_bench: POST /v1/login through the API server's whole handler
// (middleware chain, router, limiters, one bcrypt comparison at cost 10, a
// new bearer session) on SQLite, and the reset request's control-plane step
// for a registered and an unknown address. Items/s is logins (or reset
// requests) per second; the login runs on 1 and 4 threads, so "per core" is
// the 1-thread figure and the 4-thread one shows how it scales.
//
// The server's clock moves a minute ahead per login so that the per-address
// guess budget never refuses one: the benchmark measures the work of a
// login, not its throttle.
//
//   build/bench/login_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "server/server.h"
#include "testing/recorder.h"

namespace {

constexpr const char* kBody = R"({"email":"bench@example.com","password":"correct-horse"})";

struct Fixture {
  std::filesystem::path dir;
  std::atomic<std::int64_t> minutes{0};
  std::unique_ptr<vn::control::Control> control;
  std::unique_ptr<vn::control::Manager> manager;
  std::unique_ptr<vn::server::Server> server;
  vn::http::Handler handler;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-login-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    control = vn::control::Control::OpenWith(nullptr, dir.string());
    vn::base::ClockFn clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 57)) +
             std::chrono::minutes(minutes.load());
    };
    manager = vn::control::NewManager(nullptr, (dir / "tenants").string(), std::chrono::minutes(10), clock, {}, {});
    server = vn::server::Server::New(*control, *manager, "api-1.1.0", "self-host", clock);
    handler = server->Mux();
    control->CreateAccount("bench@example.com", "correct-horse", 1);
    control->CreateAccount("known@example.com", "correct-horse", 1);
  }
  ~Fixture() {
    handler = nullptr;
    server.reset();
    manager->Close();
    control->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Login(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.minutes.fetch_add(1);
    vn::http::Request r;
    r.SetMethod("POST");
    if (!r.SetTarget("/v1/login")) state.SkipWithError("bad target");
    r.SetHost("localhost");
    r.SetContentLength(std::string_view(kBody).size());
    r.SetBody(kBody);
    r.SetRemote("127.0.0.1", 40000);
    vn::testing::Recorder w;
    f.handler(w, r);
    vn::testing::Reply reply = w.Take();
    if (reply.status != 200) state.SkipWithError(("login answered " + std::to_string(reply.status)).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Threads(1)->Threads(4)->UseRealTime();

// The reset request's stored step: a registered address mints a token, an
// unknown one runs the same transaction and writes nothing. The two should
// take the same time.
void BM_ResetRequest(benchmark::State& state, const char* email) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.control->RequestPasswordReset(email, 1000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ResetRequest, known, "known@example.com");
BENCHMARK_CAPTURE(BM_ResetRequest, unknown, "nobody@example.com");

}  // namespace

BENCHMARK_MAIN();
