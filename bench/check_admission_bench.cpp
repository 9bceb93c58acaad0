// Check admission on one thread: an httpcheck on an address literal (no
// lookup), typical, with body patterns of bounded repeats at and past the
// program limit, and with a nested-repeat pattern the parser refuses. Reports admissions/s, i.e. the compile cost a hostile definition
// can make one request pay.
#include <benchmark/benchmark.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "config/check.h"
#include "config/check_validate.h"
#include "placement/check_admission.h"

namespace {

using vn::config::Check;

Check Definition(const std::string& body_matches) {
  Check c;
  c.name = "home";
  c.addon = "httpcheck";
  c.interval_seconds = 60;
  c.sources = {"agent-1"};
  c.with["url"] = vn::base::JsonValue::String("https://93.184.216.34/status");
  if (!body_matches.empty()) c.with["body_matches"] = vn::base::JsonValue::String(body_matches);
  return c;
}

void Admit(benchmark::State& state, const std::string& pattern, bool want_refusal) {
  const Check base = Definition(pattern);
  for (auto _ : state) {
    Check c = base;
    bool refused = !vn::config::LocalOnlyProblems(c, nullptr).empty();
    vn::config::ApplyPlacement(c);
    refused = refused || !vn::config::Validate(c).empty();
    refused = refused ||
              !vn::placement::admitTarget(vn::base::Context::Background(), vn::placement::TargetResolver(), c).empty();
    if (refused != want_refusal) state.SkipWithError("unexpected admission outcome");
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AdmitTypical(benchmark::State& state) { Admit(state, "", false); }
// Bounded repeats, state.range(0) of them: admitted up to the program
// limit (two), refused past it; range(1) says which is expected.
void BM_AdmitRepeats(benchmark::State& state) {
  std::string p;
  for (int i = 0; i < state.range(0); ++i) p += "[a-z]{1,1000}";
  Admit(state, p, state.range(1) != 0);
}
// Refused by the parser before any program is built.
void BM_AdmitPatternPastTheRepeatLimit(benchmark::State& state) {
  Admit(state, "((((((((((a{1000}){1000}){1000})))))))", true);
}

BENCHMARK(BM_AdmitTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitRepeats)->Args({2, 0})->Args({3, 1})->Args({40, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmitPatternPastTheRepeatLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
