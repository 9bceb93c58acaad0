// Agent results/s into one tenant on SQLite without the HTTP front: what
// the results route does to the store for each result (the run folded into
// the history and state, the recovery look-up of an up run, the event
// ingested), from many threads at once, so that both group commits (check
// runs and ingest) fill their groups. Durable commits (WAL,
// synchronous=FULL).
//
//   build/bench/agent_results_bench [--benchmark_filter=...]
//
//   BM_AgentResults/threads:N   one result per iteration per thread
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

void BM_AgentResults(benchmark::State& state) {
  Tenant& t = Shared();
  vn::store::Store& st = t.lease.Store();
  for (auto _ : state) {
    const std::int64_t n = t.next.fetch_add(1);
    const std::string check = "check-" + std::to_string(n % kChecks);
    const std::string source = "agent-" + std::to_string((n / kChecks) % kSources);
    // One in twenty runs is down, the rest up, as a fleet mostly reports.
    const bool down = n % 20 == 0;
    vn::store::CheckRun run;
    run.Project = "web";
    run.Check = check;
    run.Source = source;
    run.Status = down ? "down" : "up";
    run.LatencyMS = static_cast<double>(n % 300);
    run.HasLatency = true;
    run.At = Now();
    st.RecordCheckRun(run);
    if (!down) st.ResolveRecoveredCheckAlert("web", check, run.At);
    const std::map<std::string, std::string> keys{{"check", check}, {"total_ms", std::to_string(n % 300)}};
    const std::vector<std::string> tags{down ? "status:down" : "status:up", "addon:httpcheck", "check:" + check};
    benchmark::DoNotOptimize(st.Ingest(vn::store::SourceIdentity{"web", source, true},
                                       down ? "GET / failed: 503" : "GET / 200 in 12 ms", down ? 400 : 200, keys,
                                       tags, run.At));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentResults)->Threads(1)->Threads(16)->Threads(64)->Threads(256)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
