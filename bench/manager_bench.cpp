// Tenant-store manager benchmarks on SQLite:
//   BM_LeaseRelease      a lease and its release on an already open store,
//                        from 1 and 8 threads (items_per_second is the total);
//   BM_SweepIdleTenants  one sweep over 1,000 tenants whose stores exist on
//                        disk but are not open (each opened and closed), in ms.
//
//   build/bench/manager_bench --benchmark_filter=Lease
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/manager.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace {

using vn::control::Lease;
using vn::control::Manager;
using vn::control::NewManager;

// A temp directory removed at exit.
struct TempRoot {
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-manager-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string tenantID(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i + 1);
  return buf;
}

struct LeaseEnv {
  TempRoot root;
  std::unique_ptr<Manager> manager =
      NewManager(nullptr, root.path + "/tenants", std::chrono::minutes(10), nullptr, nullptr, nullptr);
  const std::string id = tenantID(0);
  Lease keep_open = manager->Acquire(id);
};

// Made on first use, torn down at exit (after the benchmark threads ended).
LeaseEnv& leaseEnv() {
  static LeaseEnv env;
  return env;
}

void BM_LeaseRelease(benchmark::State& state) {
  LeaseEnv& env = leaseEnv();
  for (auto _ : state) {
    Lease l = env.manager->Acquire(env.id);
    benchmark::DoNotOptimize(&l.Store());
    l.Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeaseRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_SweepIdleTenants(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempRoot root;
  auto manager = NewManager(nullptr, root.path + "/tenants", std::chrono::minutes(10), nullptr, nullptr, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(tenantID(i));
    // Creates and migrates the store; the sweep then closes it.
    manager->Sweep(ids.back(), [](vn::store::Store&) {});
  }
  for (auto _ : state) {
    for (const std::string& id : ids) {
      manager->Sweep(id, [](vn::store::Store& s) { benchmark::DoNotOptimize(s.MaxAlerts()); });
    }
  }
  if (manager->OpenCount() != 0) state.SkipWithError("a sweep left a store open");
  state.SetItemsProcessed(state.iterations() * n);
  manager->Close();
}
BENCHMARK(BM_SweepIdleTenants)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
