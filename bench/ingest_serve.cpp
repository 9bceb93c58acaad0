// ingest_serve: the API server behind the real HTTP front, for the ingest
// benchmark driven by bench/ingest.sh (events/s of POST /v1/ingest with wrk).
//
//   ingest_serve [--tenants N] [--rules N] [--io-threads N] [--max-threads N]
//       N tenants (8 unless given) on the largest plan, SQLite control
//       database and tenant stores in a temp dir; each tenant has project
//       "web" with N rules (50 unless given) and one source "api" that
//       retains its log lines. Prints "listening on 127.0.0.1:PORT" and one
//       "token vni_..." line per tenant, then runs until standard input ends
//       and prints "logs N alerts M" summed over the tenants.
//
// The rules are shaped like a real project's: most name sources or tags
// the benchmark events do not carry, or a level above theirs, so every
// event is tested against all of them; two match every event (one alert
// per template, bumped by each further event) and one fires after 3
// events in 10 minutes.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_route_fixture.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "http/server.h"
#include "httpx/reply.h"
#include "store/store.h"

namespace {

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

std::string RuleJSON(int i) {
  switch (i % 5) {
    case 0:
      return fmt::format(R"({{"match":{{"min_level":{}}}}})", 600 + i);
    case 1:
      return fmt::format(R"({{"match":{{"min_level":100,"sources":["svc-{}"]}}}})", i);
    case 2:
      return fmt::format(R"({{"match":{{"min_level":100,"tags":["team-{}"]}}}})", i);
    case 3:
      return fmt::format(R"({{"match":{{"min_level":100}},"conditions":[{{"key":"region","op":"eq","value":"r{}"}}]}})",
                         i);
    default:
      return fmt::format(R"({{"match":{{"min_level":100,"template_contains":"never seen {}"}}}})", i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int tenants = Flag(argc, argv, "--tenants", 8);
  const int rules = Flag(argc, argv, "--rules", 50);
  vn::bench::APIRouteFixture f(tenants, 1, [](vn::http::ResponseWriter& w, vn::http::Request&) {
    vn::httpx::WriteError(w, 404, "not served");
  });
  std::vector<std::string> tokens;
  for (const std::string& key : f.keys) {
    std::string tenant = key.substr(4, 16);
    vn::control::Lease lease = f.Manager().Acquire(tenant);
    vn::store::Store& st = lease.Store();
    st.CreateProject("web", 1);
    tokens.push_back(st.CreateSource("web", "api", true, 1));
    for (int i = 0; i < rules; ++i) {
      std::string def = i == rules - 1   ? R"({"match":{"min_level":100}})"
                        : i == rules - 2 ? R"({"match":{"min_level":100},"identifier_keys":["host"]})"
                        : i == rules - 3 ? R"({"match":{"min_level":100},"fire_after":{"count":3,"window_minutes":10}})"
                                         : RuleJSON(i);
      st.DB().Exec(
          "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 1, 1)",
          {fmt::format("rule-{:02}", i), def});
    }
  }

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = static_cast<unsigned>(Flag(argc, argv, "--io-threads", 0));
  if (int max = Flag(argc, argv, "--max-threads", 0); max > 0) options.max_handler_threads = max;
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\n", front.LocalAddress());
  for (const std::string& token : tokens) fmt::print("token {}\n", token);
  std::fflush(stdout);

  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  front.Shutdown(std::chrono::seconds(5));
  std::int64_t logs = 0, alerts = 0;
  for (const std::string& key : f.keys) {
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, 16));
    logs += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM logs").Int(0);
    alerts += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM alerts").Int(0);
  }
  fmt::print("logs {} alerts {}\n", logs, alerts);
  return 0;
}
