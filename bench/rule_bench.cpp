// Event matching's per-event cost: one ingested event tested against the
// 500 rules of a project, as ingest does for every event. Items/s is match
// sets (one event against all 500 rules) per second on one thread; Time is
// the cost of one match set (7 to 10 us on the shared development machine).
//
//   build/bench/rule_bench --benchmark_counters_tabular=true
//
// The rules are a realistic mix: most filter on source and level and fail
// there, some on tags or a template substring, a fifth carry conditions
// ("eq" on a status key, "gte" on a latency key) and a few match.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/rule.h"

namespace {

using vn::config::Rule;

std::vector<Rule> Rules() {
  std::vector<Rule> rules;
  for (int i = 0; i < 500; ++i) {
    std::string json = "{\"name\":\"rule-" + std::to_string(i) + "\",\"match\":{";
    json += "\"min_level\":" + std::to_string(100 * (1 + i % 5));
    json += ",\"sources\":[\"svc-" + std::to_string(i % 40) + "\",\"svc-" + std::to_string((i + 7) % 40) + "\"]";
    if (i % 3 == 0) json += ",\"tags\":[\"team-" + std::to_string(i % 9) + "\",\"prod\"]";
    if (i % 4 == 0) json += ",\"template_contains\":\"timeout after <duration>\"";
    json += "}";
    if (i % 5 == 0) {
      json += ",\"conditions\":[{\"key\":\"status\",\"op\":\"eq\",\"value\":" + std::to_string(500 + i % 4) +
              "},{\"key\":\"latency_ms\",\"op\":\"gte\",\"value\":\"" + std::to_string(100 * (i % 7)) + "\"}]";
    }
    json += "}";
    rules.push_back(vn::config::DecodeRule(json));
  }
  return rules;
}

void BM_MatchesEvent500Rules(benchmark::State& state) {
  const std::vector<Rule> rules = Rules();
  const std::vector<std::string> tags = {"prod", "team-3", "eu-west"};
  const std::string tmpl = "upstream <host> request timeout after <duration> (attempt <n>)";
  const vn::config::EventKeys keys = {
      {"status", "503"}, {"latency_ms", "2150"}, {"host", "10.0.3.7"}, {"route", "/v1/orders"}, {"attempt", "3"},
  };
  int matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const Rule& r : rules) matched += vn::config::MatchesEvent(r, 500, "svc-3", tags, tmpl, keys);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["matched"] = matched;  // rules the event matches (25 of 500)
}
BENCHMARK(BM_MatchesEvent500Rules);

}  // namespace

BENCHMARK_MAIN();
