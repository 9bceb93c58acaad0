// Tenant store open costs on SQLite: opening a store that is already
// migrated (every lease of a store that was evicted pays it, with the
// manager's lock held) and creating and migrating a new one (a tenant's
// first request).
//
//   build/bench/store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Targets: median <= 2 ms for an open, <= 150 ms for a create (SQLite). Closing is
// left out of the timings: the manager keeps a store open after opening it,
// and the close (a WAL checkpoint) is paid at eviction.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "dialect/dialect.h"
#include "store/store.h"

namespace {

// A fresh directory under the system temp dir, removed at the end.
class scratchDir {
 public:
  scratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

void BM_OpenMigratedStore(benchmark::State& state) {
  scratchDir dir;
  std::shared_ptr<const vn::dialect::Dialect> d = vn::dialect::NewSqliteDialect();
  const std::string tenant = "00000000be4c0001";
  vn::store::Store::OpenScope(d->OpenTenant(dir.str(), tenant))->Close();
  for (auto _ : state) {
    std::unique_ptr<vn::store::Store> s = vn::store::Store::OpenScope(d->OpenTenant(dir.str(), tenant));
    state.PauseTiming();
    s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenMigratedStore)->Unit(benchmark::kMillisecond);

void BM_CreateAndMigrateStore(benchmark::State& state) {
  scratchDir dir;
  std::shared_ptr<const vn::dialect::Dialect> d = vn::dialect::NewSqliteDialect();
  std::uint64_t next = 0;
  for (auto _ : state) {
    std::string tenant = fmt::format("{:016x}", ++next);
    std::unique_ptr<vn::store::Store> s = vn::store::Store::OpenScope(d->OpenTenant(dir.str(), tenant));
    state.PauseTiming();
    s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateAndMigrateStore)->Unit(benchmark::kMillisecond);

// The same on PostgreSQL, on the server VIGILNEST_TEST_PG_URL names (as
// scripts/with-postgres sets it; that server runs without fsync, so this
// shows the work of a create rather than the disk's). Each store is a
// schema left on the server.
void BM_CreateAndMigrateStorePostgres(benchmark::State& state) {
  const char* url = std::getenv("VIGILNEST_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("VIGILNEST_TEST_PG_URL is not set");
    return;
  }
  std::shared_ptr<const vn::dialect::Dialect> d = vn::dialect::FromURL(url).dialect;
  // Unique across runs against one server.
  std::uint64_t next = static_cast<std::uint64_t>(getpid()) << 24;
  for (auto _ : state) {
    std::string tenant = fmt::format("{:016x}", ++next);
    std::unique_ptr<vn::store::Store> s = vn::store::Store::OpenScope(d->OpenTenant("", tenant));
    state.PauseTiming();
    s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateAndMigrateStorePostgres)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
