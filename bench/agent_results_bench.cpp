// Agent results/s into one tenant on SQLite without the HTTP front: what
// the results route does to the store for each result (the run folded into
// the history and state, the recovery look-up of an up run, the event
// ingested, all in one group of the ingest road), from many threads at
// once, so that the group commit fills its groups. Durable commits (WAL,
// synchronous=FULL).
//
//   build/bench/agent_results_bench [--benchmark_filter=...]
//
//   BM_AgentResults/threads:N          one result per iteration per thread
//   BM_AgentResultsSeparateWrites/...  the same with the run, the recovery
//                                      and the event each written on its own
//
// items_per_second is results/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/check.h"
#include "control/manager.h"
#include "store/check_history.h"
#include "store/ingest.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kChecks = 20;
constexpr int kSources = 50;

struct Tenant {
  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Manager> manager;
  vn::control::Lease lease;
  std::atomic<std::int64_t> next{0};

  Tenant() {
    manager = vn::control::NewManager(nullptr, dir.Str() + "/tenants", std::chrono::minutes(10), {}, {}, {});
    lease = manager->Acquire("00000000000000a2");
    vn::store::Store& st = lease.Store();
    st.CreateProject("web", 1);
    std::vector<std::string> sources;
    for (int s = 0; s < kSources; ++s) {
      sources.push_back("agent-" + std::to_string(s));
      st.CreateSource("web", sources.back(), true, 1);
    }
    for (int c = 0; c < kChecks; ++c) {
      vn::config::Check check;
      check.name = "check-" + std::to_string(c);
      check.addon = "httpcheck";
      check.with["url"] = vn::base::JsonValue::String("https://example.com/");
      check.sources = sources;
      check.interval_seconds = 60;
      check.alert_if = vn::config::AlertIf{kSources / 2};
      st.CreateCheck("web", 1, check);
    }
  }
  ~Tenant() {
    lease.Release();
    manager->Close();
  }
};

Tenant& Shared() {
  static Tenant* t = new Tenant();
  return *t;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The n-th result of the load: one in twenty runs is down, the rest up, as
// a fleet mostly reports.
struct Result {
  vn::store::CheckRun run;
  std::map<std::string, std::string> keys;
  std::vector<std::string> tags;
  const char* message = nullptr;
  std::int64_t level = 0;
  vn::store::SourceIdentity source;
};

Result NthResult(std::int64_t n) {
  Result r;
  const std::string check = "check-" + std::to_string(n % kChecks);
  const std::string source = "agent-" + std::to_string((n / kChecks) % kSources);
  const bool down = n % 20 == 0;
  r.run.Project = "web";
  r.run.Check = check;
  r.run.Source = source;
  r.run.Status = down ? "down" : "up";
  r.run.LatencyMS = static_cast<double>(n % 300);
  r.run.HasLatency = true;
  r.run.At = Now();
  r.keys = {{"check", check}, {"total_ms", std::to_string(n % 300)}};
  r.tags = {down ? "status:down" : "status:up", "addon:httpcheck", "check:" + check};
  r.message = down ? "GET / failed: 503" : "GET / 200 in 12 ms";
  r.level = down ? 400 : 200;
  r.source = vn::store::SourceIdentity{"web", source, true};
  return r;
}

// What the results route does: the run, its recovery and the event in one
// group of the ingest road.
void BM_AgentResults(benchmark::State& state) {
  Tenant& t = Shared();
  vn::store::Store& st = t.lease.Store();
  for (auto _ : state) {
    const Result r = NthResult(t.next.fetch_add(1));
    const vn::store::IngestItem event{r.message, r.level, r.keys, r.tags, {}};
    benchmark::DoNotOptimize(st.IngestCheckResult(&r.run, r.source, event, r.run.At));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentResults)->Threads(1)->Threads(16)->Threads(64)->Threads(256)->UseRealTime()->MinTime(3.0);

// The same load written the way the route once wrote it, for comparison:
// the run in its own group, the recovery on its own, then the event.
void BM_AgentResultsSeparateWrites(benchmark::State& state) {
  Tenant& t = Shared();
  vn::store::Store& st = t.lease.Store();
  for (auto _ : state) {
    const Result r = NthResult(t.next.fetch_add(1));
    st.RecordCheckRun(r.run);
    if (r.run.Status == "up") st.ResolveRecoveredCheckAlert("web", r.run.Check, r.run.At);
    benchmark::DoNotOptimize(st.Ingest(r.source, r.message, r.level, r.keys, r.tags, r.run.At));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentResultsSeparateWrites)->Threads(256)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
