// Secret detection's per-event cost, paid by every ingested event before its
// transaction: the seven patterns over one typical log line, and over a
// whole event (the line and five attribute values, plus the key-name test of
// each attribute), clean and carrying a credential. Items/s is events per
// second on one thread; bytes/s counts the text scanned.
//
//   build/bench/secret_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "secrets/patterns.h"

namespace {

const std::string kMessage =
    "2026-12-14T18:40:12Z sshd[18273]: Accepted publickey for alice from 10.20.30.40 port 51234 ssh2: "
    "ED25519 SHA256:Zm9vYmFyYmF6 took 153ms";

const std::map<std::string, std::string> kAttributes = {
    {"pid", "18273"}, {"user", "alice"}, {"ip", "10.20.30.40"}, {"port", "51234"}, {"ms", "153"},
};

std::size_t EventBytes(const std::string& message) {
  std::size_t n = message.size();
  for (const auto& [k, v] : kAttributes) n += v.size();
  return n;
}

void BM_DetectLine(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string_view> found = vn::secrets::Detect(kMessage);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_DetectLine);

void BM_DetectEvent(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> found = vn::secrets::DetectEvent(kMessage, kAttributes);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EventBytes(kMessage)));
}
BENCHMARK(BM_DetectEvent);

void BM_DetectEventWithKey(benchmark::State& state) {
  const std::string message = kMessage + " key AKIAIOSFODNN7EXAMPLE password=hunter2";
  for (auto _ : state) {
    std::vector<std::string> found = vn::secrets::DetectEvent(message, kAttributes);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EventBytes(message)));
}
BENCHMARK(BM_DetectEventWithKey);

// A 64 KiB message (the largest the ingest API takes) of near misses.
void BM_DetectLargeMessage(benchmark::State& state) {
  std::string message;
  while (message.size() < 65536) message += "AKIA eyJ.a vns_ bearer password https://x ";
  message.resize(65536);
  for (auto _ : state) {
    std::vector<std::string_view> found = vn::secrets::Detect(message);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DetectLargeMessage);

}  // namespace

BENCHMARK_MAIN();
