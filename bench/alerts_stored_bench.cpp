// Events/s of Store::IngestBatch when every event opens an alert, with few
// or many alerts and templates already stored: the cost of an event must
// not grow with what the tenant keeps. One tenant store per case (SQLite in
// a temp dir, or the PostgreSQL database VIGILNEST_BENCH_PG_URL names),
// project "web" with one rule that matches every event, a source that
// retains its lines, each event a new message shape.
//
//   build/bench/alerts_stored_bench
//   scripts/with-postgres sh -c 'VIGILNEST_BENCH_PG_URL=$VIGILNEST_TEST_PG_URL build/bench/alerts_stored_bench'
//
//   BM_OpenAlerts/<alerts stored>/<templates stored>/<capped>
//     capped 0: no plan limits (as enterprise); 1: an alert cap of
//     10,000,000 and a log quota of 100,000,000, so every cap is checked.
//
//   BM_SqliteCache/<cache KiB>/<mmap MiB>
//     the case of 100,000 alerts, capped, on SQLite with the page cache
//     (PRAGMA cache_size, in KiB) and memory map (PRAGMA mmap_size) given;
//     cache_bytes is what the write connection holds at the end.
//
// Batches of 100; items_per_second is events/s. Compare the rate of
// 100,000 alerts and 10,000 templates with that of 1,000 of each.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/manager.h"
#include "control/plans.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/ingest.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

constexpr std::size_t kBatch = 100;

std::shared_ptr<const vn::dialect::Dialect> BenchDialect() {
  const char* url = std::getenv("VIGILNEST_BENCH_PG_URL");
  if (url == nullptr || *url == '\0') return nullptr;
  return vn::dialect::FromURL(url).dialect;
}

// A word of letters for `k`: numbers would fold into one template.
std::string Word(std::int64_t k) {
  std::string w;
  do {
    w += static_cast<char>('a' + k % 26);
    k /= 26;
  } while (k > 0);
  return w;
}

// Each case its own tenant, seeded with `alerts` firing alerts of the
// source (each with its reporter row) and `templates` templates.
struct Tenant {
  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Manager> manager;
  vn::control::Lease lease;
  vn::store::SourceIdentity source{"web", "api", true};
  std::int64_t next = 0;

  Tenant(std::int64_t alerts, std::int64_t templates, bool capped) {
    vn::control::Quota quota;
    if (capped) {
      quota.MaxAlerts = 10'000'000;
      quota.MaxLogs = 100'000'000;
    }
    manager = vn::control::NewManager(BenchDialect(), dir.Str() + "/tenants", std::chrono::minutes(10), {},
                                      [quota](const std::string&) { return quota; }, {});
    const std::string tenant = fmt::format("{:016x}", std::chrono::steady_clock::now().time_since_epoch().count());
    lease = manager->Acquire(tenant);
    vn::store::Store& st = lease.Store();
    st.CreateProject("web", 1);
    st.CreateSource("web", "api", true, 1);
    st.DB().Exec(
        "INSERT INTO rules (project, name, definition_json, created_at, updated_at) "
        "VALUES ('web', 'every', '{\"match\":{\"min_level\":100}}', 1, 1)");
    vn::dialect::Tx tx = st.DB().Begin();
    tx.Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT 'seed' || i, 'web', 'every', 'sha' || i, 'job <*> failed', 'seed' || i, 'firing', 200, 1, 0, 0, "
        "'m', 1, 1, 1, 0 FROM n",
        {alerts});
    tx.Exec(
        "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
        "SELECT id, 'web', 'api', 1, 1, 1 FROM alerts WHERE id LIKE 'seed%'");
    tx.Exec(
        "INSERT INTO templates (project, sha256, template, first_seen, last_seen) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT 'web', 'seed' || i, 'job seed' || i, 1, 1 FROM n",
        {templates});
    tx.Commit();
  }
  ~Tenant() {
    lease.Release();
    manager->Close();
  }
};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void OpenAlerts(benchmark::State& state, Tenant& t) {
  std::vector<std::string> messages(kBatch);
  std::vector<vn::store::IngestItem> items(kBatch);
  std::int64_t failed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      const std::int64_t k = t.next++;
      messages[i] = fmt::format("job {} failed on host-{}", Word(k), k % 50);
      items[i] = vn::store::IngestItem{messages[i], 500, {{"host", fmt::format("host-{}", k % 50)}}, {}, {}};
    }
    for (const vn::store::IngestOutcome& o : t.lease.Store().IngestBatch(t.source, items, Now())) {
      if (o.Err) ++failed;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_OpenAlerts(benchmark::State& state) {
  Tenant t(state.range(0), state.range(1), state.range(2) != 0);
  OpenAlerts(state, t);
}

void BM_SqliteCache(benchmark::State& state) {
  if (BenchDialect() != nullptr) {
    state.SkipWithError("SQLite only");
    return;
  }
  Tenant t(100000, 10000, true);
  vn::dialect::Database& db = t.lease.Store().DB();
  db.Exec(fmt::format("PRAGMA cache_size = -{}", state.range(0)));
  db.Exec(fmt::format("PRAGMA mmap_size = {}", state.range(1) * 1024 * 1024));
  // What an earlier case left in the operating system's cache is no help:
  // the store is new, and read back after the seeding like a busy one.
  db.ReleaseMemory();
  OpenAlerts(state, t);
  state.counters["cache_bytes"] = static_cast<double>(db.Cached().bytes);
}

}  // namespace

// A fixed number of batches, so each case opens the same alerts.
BENCHMARK(BM_OpenAlerts)
    ->ArgNames({"alerts", "templates", "capped"})
    ->Args({1000, 1000, 0})
    ->Args({100000, 10000, 0})
    ->Args({1000, 1000, 1})
    ->Args({100000, 10000, 1})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SqliteCache)
    ->ArgNames({"cache_kib", "mmap_mib"})
    ->Args({2000, 0})
    ->Args({8000, 0})
    ->Args({32000, 0})
    ->Args({2000, 256})
    ->Args({8000, 256})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
