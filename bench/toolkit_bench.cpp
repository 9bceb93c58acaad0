// The request toolkit's per-request costs: reading, decoding and validating
// a typical rule-like JSON body through httpx::DecodeJSON, writing a reply,
// and one rate-limiter decision (single key, many keys, 8 threads).
//
//   build-kit/bench/toolkit_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testing/recorder.h"
#include "http/request.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "ratelimit/limiter.h"
#include "valid/record.h"

namespace {

using vn::valid::Fields;

// Describe builds its field table once, on first call, and returns that same table after that;
// each entry pairs a member with its JSON name and a rule string.
struct Condition {
  std::string field;
  std::string op;
  vn::base::JsonValue value;
  static const Fields<Condition>& Describe() {
    static const Fields<Condition> f{
        {&Condition::field, "field", "required,max=100"},
        {&Condition::op, "op", "required,oneof=eq ne gt gte lt lte contains"},
        {&Condition::value, "value", "valuesize=1024"},
    };
    return f;
  }
};

// Nested inside RuleBody, so decoding the body also decodes and checks this object. Its rules then
// apply to the list and map elements, not just to the members.
struct Match {
  std::vector<std::string> sources;
  int min_level = 0;
  std::map<std::string, std::string> labels;
  static const Fields<Match>& Describe() {
    static const Fields<Match> f{
        {&Match::sources, "sources", "max=20,dive,required,max=64"},
        {&Match::min_level, "min_level", "gte=0,lte=1000"},
        {&Match::labels, "labels", "max=20,dive,keys,max=64,endkeys,max=256"},
    };
    return f;
  }
};

// The top-level decode target. It holds a nested Match and a list of Condition, so one decode
// covers scalar, optional, nested and repeated fields. renotify_minutes stays empty when the key
// is absent.
struct RuleBody {
  std::string name;
  std::string description;
  std::string severity;
  bool enabled = false;
  Match match;
  std::vector<Condition> conditions;
  std::optional<int> renotify_minutes;
  std::string webhook;
  std::vector<std::string> notify;
  static const Fields<RuleBody>& Describe() {
    static const Fields<RuleBody> f{
        {&RuleBody::name, "name", "required,max=200"},
        {&RuleBody::description, "description", "max=2000"},
        {&RuleBody::severity, "severity", "required,oneof=info warning critical"},
        {&RuleBody::enabled, "enabled"},
        {&RuleBody::match, "match", "required"},
        {&RuleBody::conditions, "conditions", "max=32,dive"},
        {&RuleBody::renotify_minutes, "renotify_minutes,omitempty", "omitempty,gte=1,lte=10080"},
        {&RuleBody::webhook, "webhook", "omitempty,httpurl"},
        {&RuleBody::notify, "notify", "max=10,dive,email"},
    };
    return f;
  }
};

// Every value meets its rule, so the timed path is the success path. There are 3 conditions
// against max=32, 2 notify addresses against max=10, and renotify_minutes is 30, inside 1..10080.
const char kBody[] = R"({
  "name": "checkout errors",
  "description": "Page the on-call engineer when the checkout service logs errors for five minutes.",
  "severity": "critical",
  "enabled": true,
  "match": {"sources": ["checkout-api", "checkout-worker"], "min_level": 500,
            "labels": {"env": "production", "team": "payments"}},
  "conditions": [
    {"field": "status", "op": "gte", "value": 500},
    {"field": "path", "op": "contains", "value": "/checkout"},
    {"field": "region", "op": "eq", "value": "eu-west-1"}
  ],
  "renotify_minutes": 30,
  "webhook": "https://hooks.example.com/services/T000/B000/XXXX",
  "notify": ["oncall@example.com", "payments-team@example.com"]
})";

// The request is built once, outside the loop. Each iteration gets a fresh Recorder and RuleBody,
// so no decoded state carries over between iterations.
void BM_DecodeValidateRuleBody(benchmark::State& state) {
  vn::http::Request r;
  r.SetMethod("POST");
  r.SetBody(kBody);
  for (auto _ : state) {
    vn::testing::Recorder w;
    RuleBody body;
    auto err = vn::httpx::DecodeJSON(w, r, body);
    // A failed decode aborts the run with an error instead of reporting timings for the error
    // path.
    if (err) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Bytes use sizeof kBody - 1 so the literal's terminating NUL is not counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sizeof kBody - 1));
}
BENCHMARK(BM_DecodeValidateRuleBody);

// The body is decoded once, before the timed loop, so only WriteJSON and taking the recorded
// output are measured.
void BM_WriteRuleReply(benchmark::State& state) {
  vn::http::Request r;
  r.SetBody(kBody);
  vn::testing::Recorder w0;
  RuleBody body;
  (void)vn::httpx::DecodeJSON(w0, r, body);
  for (auto _ : state) {
    vn::testing::Recorder w;
    vn::httpx::WriteJSON(w, 200, body);
    // Taking the output and passing it to DoNotOptimize keeps the written reply from being
    // discarded as unused.
    benchmark::DoNotOptimize(w.Take());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteRuleReply);

// The limiter is static, so in the 8-thread run every thread calls RetryAfter on one shared
// instance with the same key. Real time is reported because the threads run at once.
void BM_LimiterOneKey(benchmark::State& state) {
  static vn::ratelimit::Limiter limiter(vn::ratelimit::Fixed(1e12, 1000000), vn::base::WallClock());
  const std::string key = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(limiter.RetryAfter(key));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LimiterOneKey)->Threads(1)->Threads(8)->UseRealTime();

// Each thread builds its own 10,000 keys and index, but all threads share the static limiter. With
// 8 threads, the same keys are therefore hit from several threads.
void BM_LimiterManyKeys(benchmark::State& state) {
  static vn::ratelimit::Limiter limiter(vn::ratelimit::Fixed(1e12, 1000000), vn::base::WallClock());
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("tenant-" + std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.RetryAfter(keys[i]));
    // The index wraps, so key 9999 is followed by key 0.
    i = (i + 1) % keys.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LimiterManyKeys)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
