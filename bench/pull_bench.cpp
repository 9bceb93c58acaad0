// pull_bench: a pull of 10,000 alerts on SQLite, in two parts:
//   BM_StorePull       Store::Pull from cursor 0: the one select, the row
//                      reads and the decoding of the JSON columns.
//   BM_PullRoute       GET /v1/pull through the API server's whole handler
//                      (API key, lease, role gate), the same read, the
//                      decorations (reporters, activity) and the encoded
//                      answer. Bytes/s counts the answer's bytes.
// Items/s is alerts per second; one iteration is one whole pull.
//
//   build/bench/pull_bench --benchmark_min_time=2
//
// Each alert has an identifier, one reporting source and three activity
// buckets, spread over 5 projects.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "api_route_fixture.h"
#include "pull_seed.h"
#include "base/clock.h"
#include "control/manager.h"
#include "http/request.h"
#include "store/alert_transitions.h"
#include "store/store.h"
#include "testing/recorder.h"

namespace {

constexpr int kAlerts = 10'000;

// One tenant whose owner's key is keys[0], seeded once.
vn::bench::APIRouteFixture& fixture() {
  static auto* f = [] {
    auto* made = new vn::bench::APIRouteFixture(1, 1, [](vn::http::ResponseWriter&, vn::http::Request&) {});
    const std::string& key = made->keys[0];
    const std::string tenant = key.substr(4, key.find('_', 4) - 4);
    vn::control::Lease lease = made->Manager().Acquire(tenant);
    vn::bench::SeedPullAlerts(lease.Store(), vn::base::UnixSeconds(std::chrono::system_clock::now()), kAlerts);
    return made;
  }();
  return *f;
}

void BM_StorePull(benchmark::State& state) {
  vn::bench::APIRouteFixture& f = fixture();
  const std::string& key = f.keys[0];
  vn::control::Lease lease = f.Manager().Acquire(key.substr(4, key.find('_', 4) - 4));
  std::size_t alerts = 0;
  for (auto _ : state) {
    vn::store::PullPage page = lease.Store().Pull(0);
    alerts = page.Alerts.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(alerts));
  state.counters["alerts"] = static_cast<double>(alerts);
}
BENCHMARK(BM_StorePull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PullRoute(benchmark::State& state) {
  vn::bench::APIRouteFixture& f = fixture();
  std::size_t bytes = 0;
  std::int64_t failures = 0;
  for (auto _ : state) {
    vn::http::Request r;
    r.SetMethod("GET");
    (void)r.SetTarget("/v1/pull");
    r.SetHost("api.example");
    r.MutableHeader().Add("Authorization", "Bearer " + f.keys[0]);
    vn::testing::Recorder w;
    f.Handler()(w, r);
    vn::testing::Reply reply = w.Take();
    if (reply.status != 200) ++failures;
    bytes = reply.body.size();
  }
  state.SetItemsProcessed(state.iterations() * kAlerts);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_PullRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
