// mux_bench: cost of matching a request against a route table the size of
// the daemon's (about 220 patterns, literals and wildcards mixed).
//
//   build/bench/mux_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "http/mux.h"

namespace {

// Registers 220 patterns: 18 for each of the 12 kinds (216), plus the four fixed routes after the
// loop.
void Register(vn::http::Mux& mux) {
  auto noop = [](vn::http::ResponseWriter&, vn::http::Request&) {};
  const char* kinds[] = {"alerts",  "checks",   "rules",     "sources",  "incidents", "reports",
                         "members", "webhooks", "runbooks", "schedules", "teams",     "tokens"};
  for (const char* kind : kinds) {
    // In fmt, "{{id}}" writes a literal "{id}" wildcard into the pattern, while "{}" takes the
    // kind, e.g. "GET /v1/projects/{id}/alerts".
    mux.Handle(fmt::format("GET /v1/projects/{{id}}/{}", kind), noop);
    mux.Handle(fmt::format("POST /v1/projects/{{id}}/{}", kind), noop);
    mux.Handle(fmt::format("GET /v1/projects/{{id}}/{}/{{name}}", kind), noop);
    mux.Handle(fmt::format("PUT /v1/projects/{{id}}/{}/{{name}}", kind), noop);
    mux.Handle(fmt::format("DELETE /v1/projects/{{id}}/{}/{{name}}", kind), noop);
    mux.Handle(fmt::format("POST /v1/projects/{{id}}/{}/{{name}}/test", kind), noop);
    mux.Handle(fmt::format("GET /v1/{}", kind), noop);
    mux.Handle(fmt::format("GET /v1/{}/{{id}}", kind), noop);
    mux.Handle(fmt::format("POST /v1/{}/{{id}}/ack", kind), noop);
    mux.Handle(fmt::format("POST /v1/{}/{{id}}/resolve", kind), noop);
    mux.Handle(fmt::format("GET /v1/tenants/{{tid}}/{}", kind), noop);
    mux.Handle(fmt::format("DELETE /v1/tenants/{{tid}}/{}/{{aid}}", kind), noop);
    mux.Handle(fmt::format("GET /status/{{slug}}/{}", kind), noop);
    mux.Handle(fmt::format("GET /v1/web/{}", kind), noop);
    mux.Handle(fmt::format("POST /v1/web/{}/{{id}}", kind), noop);
    mux.Handle(fmt::format("GET /v1/admin/{}/{{id}}/history", kind), noop);
    mux.Handle(fmt::format("GET /v1/export/{}", kind), noop);
    mux.Handle(fmt::format("GET /v1/projects/{{id}}/{}/{{name}}/runs/{{rid}}", kind), noop);
  }
  mux.Handle("POST /v1/ingest", noop);
  mux.Handle("GET /healthz", noop);
  mux.Handle("GET /metrics", noop);
  mux.Handle("GET /files/{path...}", noop);
}

// The table is built once, outside the timed loop, so each iteration pays only for one Match.
void BM_Match(benchmark::State& state, const char* method, const char* path) {
  vn::http::Mux mux;
  Register(mux);
  for (auto _ : state) {
    auto m = mux.Match(method, path);
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK_CAPTURE(BM_Match, literal, "GET", "/healthz");
// Should land on "PUT /v1/projects/{id}/checks/{name}", which binds two wildcards.
BENCHMARK_CAPTURE(BM_Match, two_wildcards, "PUT", "/v1/projects/p-123/checks/api-latency");
BENCHMARK_CAPTURE(BM_Match, three_wildcards, "GET", "/v1/projects/p-123/rules/cpu/runs/r-9");
// The id segment carries a percent escape, so matching has to deal with an encoded path segment.
BENCHMARK_CAPTURE(BM_Match, escaped, "GET", "/v1/projects/p%2D123/teams");
// No pattern is registered for PATCH, although the path fits the GET, PUT and DELETE patterns for
// checks.
BENCHMARK_CAPTURE(BM_Match, method_miss, "PATCH", "/v1/projects/p-123/checks/x");
// No pattern starts with /v2, so this times a full miss.
BENCHMARK_CAPTURE(BM_Match, not_found, "GET", "/v2/nothing/here/at/all");

void BM_Serve(benchmark::State& state) {
  vn::http::Mux mux;
  Register(mux);
  // Discards every header and byte so the loop times routing and dispatch, not response output.
  struct NullWriter : vn::http::ResponseWriter {
    vn::http::HeaderMap h;
    vn::http::HeaderMap& Header() override { return h; }
    void WriteHeader(int) override {}
    void Write(std::string_view) override {}
    void Flush() override {}
    void Abort() override {}
  } w;
  for (auto _ : state) {
    // A fresh Request each iteration keeps wildcard values from an earlier pass from carrying
    // over.
    vn::http::Request r;
    r.SetMethod("PUT");
    (void)r.SetTarget("/v1/projects/p-123/checks/api-latency");
    mux.Serve(w, r);
    // Reads back the value bound to the {name} wildcard, so the binding work stays in use.
    benchmark::DoNotOptimize(r.PathValue("name"));
  }
}
BENCHMARK(BM_Serve);

}  // namespace

BENCHMARK_MAIN();
