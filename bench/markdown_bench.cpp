// Entry rendering as every entry write pays it: Markdown through the
// bounded renderer and the sanitiser. Typical 5 KB entries report bytes/s;
// the worst-case 60 KB inputs report time per call.
#include <benchmark/benchmark.h>

#include <string>

#include "base/error.h"
#include "markdown/markdown.h"

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// About 5 KB of what an incident update holds: headings, lists, a table,
// code, links and emphasis.
std::string typicalEntry() {
  const std::string block =
      "## Update\n\nThe **primary database** was failing over; see [the runbook](https://example.com/rb) and "
      "`pg_stat_replication`.\n\n- api latency back to normal\n- [x] queue drained\n- [ ] follow-up: alert on lag\n\n"
      "| service | status |\n|---|---|\n| api | ok |\n| worker | ~~degraded~~ ok |\n\n"
      "```\nSELECT now() - pg_last_xact_replay_timestamp();\n```\n\n> Customers saw errors for *12 minutes*.\n\n";
  std::string md;
  while (md.size() < 5000) md += block;
  return md;
}

void render(benchmark::State& state, const std::string& md) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(vn::markdown::SanitizeHTML(vn::markdown::MarkdownHTML(md)));
    } catch (const vn::base::Error&) {
      // Refused past the cap: the cost until the refusal is what counts.
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(md.size()));
}

void BM_TypicalEntry5KB(benchmark::State& state) { render(state, typicalEntry()); }
BENCHMARK(BM_TypicalEntry5KB);

void BM_Worst60KB_ReferenceBomb(benchmark::State& state) {
  render(state, "[a]: /" + std::string(30000, 'u') + "\n\n" + repeat("[a]\n\n", 6000));
}
BENCHMARK(BM_Worst60KB_ReferenceBomb)->Unit(benchmark::kMillisecond);

void BM_Worst60KB_Emphasis(benchmark::State& state) { render(state, repeat("*a_", 20000)); }
BENCHMARK(BM_Worst60KB_Emphasis)->Unit(benchmark::kMillisecond);

void BM_Worst60KB_Nesting(benchmark::State& state) { render(state, repeat(repeat("> ", 40) + "- x\n", 700)); }
BENCHMARK(BM_Worst60KB_Nesting)->Unit(benchmark::kMillisecond);

void BM_Worst60KB_Table(benchmark::State& state) {
  render(state, "|" + repeat("a|", 64) + "\n|" + repeat("-|", 64) + "\n" + repeat("|" + repeat("b|", 64) + "\n", 460));
}
BENCHMARK(BM_Worst60KB_Table)->Unit(benchmark::kMillisecond);

void BM_Worst60KB_HTML(benchmark::State& state) {
  render(state, repeat("<div onclick=x><svg onload=y><!-- c -->", 1500));
}
BENCHMARK(BM_Worst60KB_HTML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
