// Maintenance windows on SQLite:
//   BM_CreateHourlyWindow   one hourly window: validation, the cap, the row
//                           and its 2,000 occurrence rows in one transaction,
//                           then the read-back.
//   BM_RefillPass           the refill pass over 100 hourly windows that are
//                           all within 30 days of their horizon: up to 2,000
//                           new rows each.
//   BM_RefillNothingDue     the same pass when no window is due (what the
//                           30-second loop pays almost always).
//
//   build/bench/maintenance_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr int kWindows = 100;

class ScratchStore {
 public:
  ScratchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-maint-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    store_ = vn::store::Store::OpenScope(vn::dialect::NewSqliteDialect()->OpenTenant(dir_, "00000000be4c0002"));
    store_->DB().Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1)");
  }
  ~ScratchStore() {
    store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  vn::store::Store& operator*() { return *store_; }
  vn::store::Store* operator->() { return store_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<vn::store::Store> store_;
};

vn::store::MaintenanceInput Hourly() {
  vn::store::MaintenanceInput in;
  in.name = "hourly";
  in.timezone = "Europe/Berlin";
  in.starts_at = "2023-11-14T00:00";
  in.duration_minutes = 30;
  in.rrule = "FREQ=HOURLY";
  in.scope.project = true;
  return in;
}

void BM_CreateHourlyWindow(benchmark::State& state) {
  ScratchStore st;
  for (auto _ : state) {
    vn::store::MaintenanceWindow w = st->CreateMaintenanceWindow("web", Hourly(), "", kNow);
    benchmark::DoNotOptimize(w);
    state.PauseTiming();
    st->DB().Exec("DELETE FROM maintenance_occurrences");
    st->DB().Exec("DELETE FROM maintenance_windows");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_CreateHourlyWindow)->Unit(benchmark::kMillisecond);

// 100 hourly windows created at kNow; answers their common horizon.
std::int64_t SeedWindows(vn::store::Store& st) {
  for (int i = 0; i < kWindows; ++i) st.CreateMaintenanceWindow("web", Hourly(), "", kNow);
  return st.DB().QueryRow("SELECT MIN(filled_until) FROM maintenance_windows").Int(0);
}

void BM_RefillPass(benchmark::State& state) {
  ScratchStore st;
  const std::int64_t horizon = SeedWindows(*st);
  for (auto _ : state) {
    st->RefillMaintenance(horizon - 10 * 86400);
    state.PauseTiming();
    st->DB().Exec("DELETE FROM maintenance_occurrences WHERE occ_start >= ?", {horizon});
    st->DB().Exec("UPDATE maintenance_windows SET filled_until = ?", {horizon});
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_RefillPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefillNothingDue(benchmark::State& state) {
  ScratchStore st;
  SeedWindows(*st);
  for (auto _ : state) st->RefillMaintenance(kNow + 60);
  state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_RefillNothingDue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
