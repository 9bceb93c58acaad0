// The rule routes through the API server's whole handler (middleware chain,
// router, apiKeyAuth leasing a SQLite tenant store, role gate), in process:
// creating a rule and answering it read back (POST, 201), and listing a
// project of 500 rules (GET). Items/s is requests per second on one thread.
//
//   build/bench/rule_api_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Creates fill a project up to its cap of 500 rules and then move on to a
// fresh project, made outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>

#include "api_route_fixture.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "http/request.h"
#include "store/store.h"
#include "testing/recorder.h"

namespace {

void NotUsed(vn::http::ResponseWriter&, vn::http::Request&) {}

vn::bench::APIRouteFixture& fixture() {
  static auto* f = new vn::bench::APIRouteFixture(1, 1, NotUsed);
  return *f;
}

void addProject(vn::bench::APIRouteFixture& f, const std::string& name) {
  vn::control::Lease lease = f.Manager().Acquire(f.keys[0].substr(4, 16));
  lease.Store().DB().Exec("INSERT INTO projects (name, created_at) VALUES (?, 1)", {name});
}

// The reply's status; the first unexpected reply is printed, since a
// benchmark of refusals measures nothing.
int send(vn::bench::APIRouteFixture& f, const std::string& method, const std::string& target, std::string body) {
  vn::http::Request r;
  r.SetMethod(method);
  (void)r.SetTarget(target);
  r.SetHost("api.example");
  r.MutableHeader().Add("Authorization", "Bearer " + f.keys[0]);
  r.SetBody(std::move(body));
  vn::testing::Recorder w;
  f.Handler()(w, r);
  vn::testing::Reply reply = w.Take();
  static bool printed = false;
  if (reply.status >= 300 && !std::exchange(printed, true)) {
    std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), target.c_str(), reply.status, reply.body.c_str());
  }
  return reply.status;
}

std::string ruleBody(int i) {
  return R"({"name":"rule-)" + std::to_string(i) + R"(","match":{"min_level":)" + std::to_string(100 + i % 400) +
         R"(,"tags":["prod","team-)" + std::to_string(i % 9) + R"("]},"renotify_minutes":30,)"
         R"("identifier_keys":["host"],"auto_resolve_quiet_minutes":60})";
}

void BM_CreateRuleAndReadBack(benchmark::State& state) {
  vn::bench::APIRouteFixture& f = fixture();
  // Google Benchmark calls this more than once; the projects made by an
  // earlier call are full.
  static int project = 0;
  int in_project = 500;
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (in_project == 500) {
      state.PauseTiming();
      addProject(f, "create-" + std::to_string(++project));
      in_project = 0;
      state.ResumeTiming();
    }
    if (send(f, "POST", "/v1/projects/create-" + std::to_string(project) + "/rules", ruleBody(in_project++)) != 201) {
      ++failures;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_CreateRuleAndReadBack)->UseRealTime();

void BM_List500Rules(benchmark::State& state) {
  vn::bench::APIRouteFixture& f = fixture();
  static const bool filled = [&f] {
    addProject(f, "listed");
    for (int i = 0; i < 500; ++i) {
      if (send(f, "POST", "/v1/projects/listed/rules", ruleBody(i)) != 201) return false;
    }
    return true;
  }();
  if (!filled) {
    state.SkipWithError("filling the listed project failed");
    return;
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (send(f, "GET", "/v1/projects/listed/rules", "") != 200) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_List500Rules)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
