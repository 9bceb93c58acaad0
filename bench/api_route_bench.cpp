// api_route_bench: requests/s of an API-key route that leases a SQLite
// tenant store, through the API server's whole handler (version handshake,
// no-store, request metrics, router, apiKeyAuth: key look-up, suspension
// check, data rate, lease, role gate with project access and role set) and a
// handler that reads the leased store once, on 1 to 8 threads. Items/s is
// requests per second; the HTTP front's own cost is measured apart
// (bench/http_load.sh, and bench/api_route.sh for this route end to end).
//
//   build/bench/api_route_bench --benchmark_min_time=2
//
// Members (one key each) are spread over 8 tenants.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "api_route_fixture.h"
#include "base/json.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "store/store.h"
#include "testing/recorder.h"

namespace {

// The route's own work: one read of the leased store, a small answer.
void Pull(vn::http::ResponseWriter& w, vn::http::Request& r) {
  vn::store::Store* st = vn::httpx::StoreFromContext(r);
  std::int64_t alerts = st->DB().QueryRow("SELECT COUNT(*) FROM alerts").Int(0);
  vn::httpx::WriteJSON(w, 200, vn::base::JsonValue::Object({{"alerts", vn::base::JsonValue::Int(alerts)}}));
}

vn::bench::APIRouteFixture& fixture() {
  static auto* f = new vn::bench::APIRouteFixture(8, 16, Pull);
  return *f;
}

void BM_APIKeyRoute(benchmark::State& state) {
  vn::bench::APIRouteFixture& f = fixture();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::int64_t failures = 0;
  for (auto _ : state) {
    vn::http::Request r;
    r.SetMethod("GET");
    (void)r.SetTarget("/v1/bench/route");
    r.SetHost("api.example");
    r.MutableHeader().Add("Authorization", "Bearer " + f.keys[i++ % f.keys.size()]);
    vn::testing::Recorder w;
    f.Handler()(w, r);
    if (w.Take().status != 200) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_APIKeyRoute)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
