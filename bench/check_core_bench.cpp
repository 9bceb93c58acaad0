// Costs of the check model on the paths that run per request or per tick:
//   - BM_ValidateMix: the whole validation of one definition, over a mix of
//     twelve kinds (not synthetic or browser: their own bench covers them),
//     as the checks API runs it on every create and edit (items/s is checks);
//   - BM_AssignmentsFor500: the agent configuration route's work for an
//     agent naming 500 checks: one assignment (with its identifier) each;
//   - BM_PickPlacement/N: one single-placement choice among N live agents.
//
//   build/bench/check_core_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/check.h"
#include "config/check_validate.h"
#include "valid/record.h"

namespace {

using vn::config::Check;

Check Decoded(const std::string& json) {
  Check c;
  vn::valid::Decode(json, c);
  return c;
}

std::vector<Check> Mix() {
  const char* withs[] = {
      R"("addon":"httpcheck","with":{"url":"https://api.example.com/health","expect_status":"200, 204","max_ttfb":"800ms","headers":{"Accept":"application/json"}})",
      R"("addon":"tcpcheck","with":{"address":"db.internal:5432","max_connect":250})",
      R"("addon":"dnscheck","with":{"name":"example.com","resolver":"[2001:db8::53]:53","expect":["93.184.216.34"]})",
      R"("addon":"icmpping","with":{"host":"10.0.0.1","count":5,"max_loss_pct":"20"})",
      R"("addon":"tlscert","with":{"address":"example.com","warn_before":"504h"})",
      R"("addon":"grpccheck","with":{"address":"grpc.internal:443","service":"api","tls":"true","max_rpc":"1.5s"})",
      R"("addon":"websocket","with":{"url":"wss://ws.example.com/feed","send":"ping","expect":"pong","headers":{"Origin":"https://example.com"}})",
      R"("addon":"udpcheck","with":{"address":"ntp.internal:123","payload_hex":"1b0000000000000000000000","attempts":3})",
      R"("addon":"smtpcheck","with":{"address":"mail.example.com:587","username":"probe"},"env":{"PASSWORD":"secret"})",
      R"("addon":"traceroute","timeout_seconds":120,"with":{"host":"example.com","max_hops":"20","probes":3,"wait":"1s"})",
      R"("addon":"portscan","timeout_seconds":90,"with":{"host":"10.0.0.2","ports":"1-1024","baseline":[22,80,443]})",
      R"("addon":"hostmetrics","with":{"max_sample_interval":"15m"})",
  };
  std::vector<Check> out;
  int i = 0;
  for (const char* w : withs) {
    out.push_back(Decoded(std::string(R"({"name":"check-)") + std::to_string(i++) +
                          R"(","interval_seconds":300,"sources":["agent-1","agent-2","own-3"],"alert_if":{},)" + w + "}"));
  }
  return out;
}

void BM_ValidateMix(benchmark::State& state) {
  std::vector<Check> checks = Mix();
  std::size_t problems = 0;
  for (auto _ : state) {
    for (const Check& c : checks) problems += vn::config::Validate(c).size();
  }
  if (problems != 0) state.SkipWithError("the mix is meant to be valid");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * checks.size()));
}
BENCHMARK(BM_ValidateMix);

void BM_AssignmentsFor500(benchmark::State& state) {
  std::vector<Check> mix = Mix();
  std::vector<Check> checks;
  for (int i = 0; i < 500; ++i) {
    Check c = mix[static_cast<std::size_t>(i) % mix.size()];
    c.name = "check-" + std::to_string(i);
    checks.push_back(std::move(c));
  }
  for (auto _ : state) {
    for (const Check& c : checks) benchmark::DoNotOptimize(vn::config::AssignmentFor("t_abc", "web", "agent-1", c));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * checks.size()));
}
BENCHMARK(BM_AssignmentsFor500);

void BM_PickPlacement(benchmark::State& state) {
  std::vector<std::string> members;
  for (int i = 0; i < state.range(0); ++i) members.push_back("agent-" + std::to_string(i));
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vn::config::PickPlacement("domain-" + std::to_string(k++ % 1000) + ".example", members));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickPlacement)->Arg(5)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
