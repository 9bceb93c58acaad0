// Events/s of Store::IngestBatch on SQLite without the HTTP front: one
// tenant store in a temp dir, the project of bench/ingest_fixture.h (50
// rules), durable commits (WAL, synchronous=FULL).
//
//   build/bench/ingest_store_bench [--benchmark_filter=...]
//
//   BM_IngestBatch      batches of 100 events from 1, 8 and 32 threads
//   BM_IngestSingle     single events from 1, 16 and 64 threads
//
// items_per_second is events/s. Under `valgrind --tool=callgrind` the
// single-threaded batch case gives a repeatable instruction count per event
// (callgrind_annotate shows where it goes), whatever else the machine does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/manager.h"
#include "ingest_fixture.h"
#include "store/ingest.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

struct Tenant {
  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Manager> manager;
  vn::control::Lease lease;
  vn::store::SourceIdentity source{"web", "api", true};
  std::atomic<std::int64_t> next{0};

  Tenant() {
    manager = vn::control::NewManager(nullptr, dir.Str() + "/tenants", std::chrono::minutes(10), {}, {}, {});
    lease = manager->Acquire("00000000000000a1");
    vn::bench::SeedIngestProject(lease.Store(), 50);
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

void Ingest(benchmark::State& state, std::size_t batch) {
  Tenant& t = Shared();
  std::vector<vn::bench::BenchEvent> events(batch);
  std::vector<vn::store::IngestItem> items(batch);
  std::int64_t failed = 0;
  for (auto _ : state) {
    const std::int64_t first = t.next.fetch_add(static_cast<std::int64_t>(batch));
    for (std::size_t i = 0; i < batch; ++i) {
      events[i] = vn::bench::MakeBenchEvent(first + static_cast<std::int64_t>(i));
      items[i] = vn::store::IngestItem{events[i].message, events[i].level, events[i].keys, events[i].tags, {}};
    }
    for (const vn::store::IngestOutcome& o : t.lease.Store().IngestBatch(t.source, items, Now())) {
      if (o.Err) ++failed;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_IngestBatch(benchmark::State& state) { Ingest(state, 100); }
void BM_IngestSingle(benchmark::State& state) { Ingest(state, 1); }

}  // namespace

BENCHMARK(BM_IngestBatch)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestSingle)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
