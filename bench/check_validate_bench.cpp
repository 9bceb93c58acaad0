// Validating a synthetic check of 10 steps, as the checks API does on every
// create and edit: the parameter rules, then the synthetic rules. Items/s is
// definitions validated per second on one thread.
//
//   build/bench/check_validate_bench --benchmark_counters_tabular=true
//
// Two definitions: "typical" has a couple of assertions and an extraction
// per step; "patterns" is the most a definition can ask to compile: per
// step 19 "matches" assertions and a body_matches, 200 regular expressions
// in all, each compiled afresh (nothing is cached across calls), plus a
// JSONPath property per step.
#include <benchmark/benchmark.h>

#include <string>

#include "config/check.h"
#include "config/check_hooks.h"
#include "config/check_params.h"
#include "valid/record.h"

namespace {

using vn::config::Check;

Check Definition(bool patterns) {
  std::string steps;
  for (int i = 0; i < 10; ++i) {
    std::string step = R"({"name":"step )" + std::to_string(i) + R"(","method":"POST","url":"https://api.example.com/v1/items/{{id)" +
                       std::to_string(i) + R"(}}?page={{page}}","headers":{"Accept":"application/json","X-Trace":"{{trace}}"},)" +
                       R"("body":"{\"n\":)" + std::to_string(i) + R"(}","expect_status":[200,201],"max_ttfb":"800ms",)";
    std::string assertions = R"({"target":"status","operator":"equals","value":"200"},)"
                             R"({"target":"jsonpath","property":"$.items[?@.price < 10].id","operator":"equals","value":"7"})";
    if (patterns) {
      step += R"("body_matches":"^\\{\"items\":\\[(\\{[^}]*\\},?)*\\]\\}$",)";
      assertions.clear();
      for (int j = 0; j < 19; ++j) {
        assertions += std::string(j ? "," : "") + R"({"target":"header","property":"X-H)" + std::to_string(j) +
                      R"(","operator":"matches","value":"^(v[0-9]+\\.){2}[0-9]+-)" + std::to_string(j) + R"([a-z]*$"})";
      }
    }
    step += R"("assertions":[)" + assertions + "],";
    step += R"("extract":[{"var":"id)" + std::to_string(i + 1) +
            R"(","from":"jsonpath","property":"$.items[0].id"}]})";
    steps += std::string(i ? "," : "") + step;
  }
  std::string body = R"({"name":"journey","addon":"synthetic","interval_seconds":300,"timeout_seconds":60,"with":{)"
                     R"("variables":{"id0":"1","page":"2","trace":"abc"},"steps":[)" +
                     steps + "]}}";
  Check c;
  vn::valid::Decode(body, c);
  return c;
}

void Validate(benchmark::State& state, bool patterns) {
  Check c = Definition(patterns);
  if (!vn::config::ValidateParams(c.addon, c.with, c.timeout_seconds).empty() ||
      !vn::config::syntheticProblems(c).empty()) {
    state.SkipWithError("the benchmark's definition is not valid");
    return;
  }
  for (auto _ : state) {
    std::size_t n = vn::config::ValidateParams(c.addon, c.with, c.timeout_seconds).size();
    n += vn::config::syntheticProblems(c).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateSyntheticTypical(benchmark::State& state) { Validate(state, false); }
void BM_ValidateSynthetic200Patterns(benchmark::State& state) { Validate(state, true); }

BENCHMARK(BM_ValidateSyntheticTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateSynthetic200Patterns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
