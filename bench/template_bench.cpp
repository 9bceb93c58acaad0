// Log templating's per-event cost: one typical log line with five
// attributes turned into its template, and the template's hash, as every
// ingested event pays them. Items/s is events per second on one thread.
//
//   build/bench/template_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "extract/template.h"

namespace {

const std::string kMessage =
    "2026-12-14T18:40:12Z sshd[18273]: Accepted publickey for alice from 10.20.30.40 port 51234 ssh2: "
    "ED25519 SHA256:Zm9vYmFyYmF6 took 153ms";

const std::map<std::string, std::string> kAttributes = {
    {"pid", "18273"}, {"user", "alice"}, {"ip", "10.20.30.40"}, {"port", "51234"}, {"ms", "153"},
};

void BM_Template(benchmark::State& state) {
  for (auto _ : state) {
    std::string t = vn::extract::Template(kMessage, kAttributes);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Template);

void BM_TemplateAndHash(benchmark::State& state) {
  for (auto _ : state) {
    std::string h = vn::extract::SHA256(vn::extract::Template(kMessage, kAttributes));
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplateAndHash);

}  // namespace

BENCHMARK_MAIN();
