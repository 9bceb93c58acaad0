// Redaction of an action's reply, as every attempt pays it before the reply
// prefix is stored: a typical action (one bearer header, a JSON body with a
// password) against a 17 KiB reply, and the largest action the API admits
// (32 headers of 4096 bytes with a blank in each, an 8 KiB form body of
// secret fields, a 2 KiB URL with secret query values) against a 17 KiB
// reply full of the escapes every view undoes.
#include <benchmark/benchmark.h>

#include <string>

#include "action/executor.h"
#include "store/actions.h"

namespace {

// The most a reply is read: the kept prefix and the drained rest.
constexpr std::size_t kReplyBytes = 1024 + 16384;

std::string fill(std::string_view s, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  out.resize(bytes);
  return out;
}

void BM_TypicalAction(benchmark::State& state) {
  vn::store::DueActionExecution due;
  due.URL = "https://hooks.example.com/services/T0AB12CD34/hook?token=t0k3n-0123456789abcdef";
  due.Headers = {{"Authorization", "Bearer tok-0123456789abcdef"}};
  due.Body = R"({"text":"deploy","password":"pa55-word-xyz"})";
  const std::string reply = fill("{\"ok\":true,\"echo\":\"Bearer tok-0123456789abcdef\"} ", kReplyBytes);
  for (auto _ : state) benchmark::DoNotOptimize(vn::action::redactReply(reply, due));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_TypicalAction);

void BM_LargestActionHostileReply(benchmark::State& state) {
  vn::store::DueActionExecution due;
  due.URL = "https://hooks.example.com/x?" + fill("token=t0k3n-0123456789abcdefghij&", 2000);
  for (int i = 0; i < 32; ++i) {
    due.Headers["X-Key-" + std::to_string(i)] = "Bearer " + fill(std::to_string(i) + "k3y/+=", 4089);
  }
  due.Body = fill("password=pa55%2Fw0rd+xyz&", 8192);
  const std::string reply = fill("%2f\\u00e9&amp;\\/+k3y", kReplyBytes);
  for (auto _ : state) benchmark::DoNotOptimize(vn::action::redactReply(reply, due));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_LargestActionHostileReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
