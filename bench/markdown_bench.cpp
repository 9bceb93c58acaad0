// Entry rendering as every entry write pays it: Markdown through the
// bounded renderer and the sanitiser. Typical 5 KB entries report bytes/s;
// the worst-case 60 KB and hostile 64 KiB and 1 MiB inputs report time per
// call.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "markdown/markdown.h"

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `s` repeated to exactly `bytes`.
std::string fill(std::string_view s, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  out.resize(bytes);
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

// Shapes that once cost the square of their length, or far more than
// their size, each filled to the size asked: bare links cut at '<' in one
// long run, a link trimming its closing parentheses, addresses glued
// together, a line of addresses (each copies the rest of the line), and
// the shapes of many small blocks or many inline starts.
struct Shape {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

std::string distinctDefinitions(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "[a" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
  out.resize(bytes);
  return out;
}

std::string backtickRuns(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += std::string(i % 50 + 1, '`') + "a";
  out.resize(bytes);
  return out;
}

std::string referenceBomb(std::size_t bytes) {
  const std::string head = "[a]: /" + std::string(bytes / 2, 'u') + "\n\n";
  return head + fill("[a]\n\n", bytes - head.size());
}

const Shape kHostile[] = {
    {"<http://a", [](std::size_t n) { return fill("<http://a", n); }},
    {"(www.a<", [](std::size_t n) { return fill("(www.a<", n); }},
    {"*www.a<", [](std::size_t n) { return fill("*www.a<", n); }},
    {"a@", [](std::size_t n) { return fill("a@", n); }},
    {"a_@", [](std::size_t n) { return fill("a_@", n); }},
    {"a.a@", [](std::size_t n) { return fill("a.a@", n); }},
    {"http://a)))", [](std::size_t n) { return "http://a" + std::string(n - 8, ')'); }},
    {"a@b.c line", [](std::size_t n) { return fill("a@b.c ", n); }},
    {"reference bomb", referenceBomb},
    {"*a_", [](std::size_t n) { return fill("*a_", n); }},
    {"setext headings", [](std::size_t n) { return fill("a\n=\n", n); }},
    {"ATX headings", [](std::size_t n) { return fill("# a\n", n); }},
    {"fences", [](std::size_t n) { return fill("```\n", n); }},
    {"one-letter lines", [](std::size_t n) { return fill("a\n", n); }},
    {"carriage returns", [](std::size_t n) { return fill("\r", n); }},
    {"distinct definitions", distinctDefinitions},
    {"backtick runs", backtickRuns},
    {"links", [](std::size_t n) { return fill("[a](b) ", n); }},
    {"entities", [](std::size_t n) { return fill("&a", n); }},
    {"angle brackets", [](std::size_t n) { return fill("<", n); }},
    // Link shapes in code, which the bare-link bound leaves alone, and
    // after a backtick that closes nothing, which it charges.
    {"links in a fence", [](std::size_t n) { return "```\n" + fill("<http://a", n - 9) + "\n```\n"; }},
    {"links in a code span", [](std::size_t n) { return "`" + fill("<http://a", n - 2) + "`"; }},
    {"links after a lone backtick", [](std::size_t n) { return "`" + fill("<http://a", n - 1); }},
};
constexpr std::int64_t kShapes = static_cast<std::int64_t>(std::size(kHostile));

std::string hostile(std::size_t i, std::size_t bytes) { return kHostile[i].make(bytes); }

void BM_Hostile64KB(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kHostile[i].name);
  render(state, hostile(i, 64 << 10));
}
BENCHMARK(BM_Hostile64KB)->DenseRange(0, kShapes - 1)->Unit(benchmark::kMillisecond);

void BM_Hostile1MB(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kHostile[i].name);
  render(state, hostile(i, 1 << 20));
}
BENCHMARK(BM_Hostile1MB)->DenseRange(0, kShapes - 1)->Unit(benchmark::kMillisecond)->Iterations(3);

double millisOf(const std::string& md) {
  const auto start = std::chrono::steady_clock::now();
  try {
    benchmark::DoNotOptimize(vn::markdown::SanitizeHTML(vn::markdown::MarkdownHTML(md)));
  } catch (const vn::base::Error&) {
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's CPU time in milliseconds.
double cpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median wall and CPU times of five renderings of `md`. On a shared
// machine the CPU time says what the rendering costs, the wall time also
// what the neighbours took.
struct Times {
  double wall;
  double cpu;
};
Times medianMillisOf(const std::string& md) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < 5; ++i) {
    const double start = cpuMillis();
    wall.push_back(millisOf(md));
    cpu.push_back(cpuMillis() - start);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[2], cpu[2]};
}

// The targets, printed once: the slowest 64 KiB and 1 MiB hostile texts
// (each the median of five renderings, as one entry after another meets
// it), and a 5-byte entry alone and while eight hostile 64 KiB texts
// render.
void PrintTargets() {
  Times worst64{0, 0};
  Times worst1m{0, 0};
  const char* worst64_name = "";
  const char* worst1m_name = "";
  for (std::size_t i = 0; i < std::size(kHostile); ++i) {
    if (const Times t = medianMillisOf(hostile(i, 64 << 10)); t.wall > worst64.wall) {
      worst64 = t;
      worst64_name = kHostile[i].name;
    }
    if (const Times t = medianMillisOf(hostile(i, 1 << 20)); t.wall > worst1m.wall) {
      worst1m = t;
      worst1m_name = kHostile[i].name;
    }
  }
  auto small = [] {
    double best = 1e9;
    for (int i = 0; i < 50; ++i) best = std::min(best, millisOf("*hi*"));
    return best;
  };
  const double alone = small();
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 8; ++t) {
    load.emplace_back([&stop, t] {
      const std::string md = hostile(static_cast<std::size_t>(t) % std::size(kHostile), 64 << 10);
      while (!stop.load()) millisOf(md);
    });
  }
  double worst_small = 0;
  for (int i = 0; i < 50; ++i) worst_small = std::max(worst_small, millisOf("*hi*"));
  stop = true;
  for (std::thread& th : load) th.join();
  std::printf("worst hostile 64 KiB: %.1f ms (%.1f ms CPU), %s (target < 50 ms)\n", worst64.wall, worst64.cpu,
              worst64_name);
  std::printf("worst hostile 1 MiB: %.1f ms (%.1f ms CPU), %s (target < 1000 ms)\n", worst1m.wall, worst1m.cpu,
              worst1m_name);
  std::printf("5-byte entry: best %.3f ms alone, worst %.3f ms while eight hostile 64 KiB texts render\n", alone,
              worst_small);
}

}  // namespace

int main(int argc, char** argv) {
  PrintTargets();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
