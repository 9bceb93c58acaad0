// heartbeat_serve: the API server behind the real HTTP front, for the ping
// benchmark driven by bench/heartbeat.sh (pings/s of /v1/heartbeat/{token}
// with wrk).
//
//   heartbeat_serve [--tenants N] [--sources N] [--rules N] [--io-threads N]
//       N tenants (8 unless given) on the largest plan, so the ingest bucket
//       that pings share never refuses; SQLite control database and tenant
//       stores in a temp dir; each tenant has project "web" with N rules (10
//       unless given, one of which alerts on failed pings) and N sources
//       (4 unless given) that retain their log lines, each with a heartbeat
//       token. Prints "listening on 127.0.0.1:PORT" and one "token vnh_..."
//       line per source, then runs until standard input ends and prints
//       "logs N runs M" summed over the tenants.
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

}  // namespace

int main(int argc, char** argv) {
  const int tenants = Flag(argc, argv, "--tenants", 8);
  const int sources = Flag(argc, argv, "--sources", 4);
  const int rules = Flag(argc, argv, "--rules", 10);
  vn::bench::APIRouteFixture f(tenants, 1, [](vn::http::ResponseWriter& w, vn::http::Request&) {
    vn::httpx::WriteError(w, 404, "not served");
  });
  std::vector<std::string> tokens;
  for (const std::string& key : f.keys) {
    std::string tenant = key.substr(4, 16);
    vn::control::Lease lease = f.Manager().Acquire(tenant);
    vn::store::Store& st = lease.Store();
    st.CreateProject("web", 1);
    for (int s = 0; s < sources; ++s) {
      std::string name = fmt::format("job-{}", s);
      st.CreateSource("web", name, true, 1);
      tokens.push_back(*st.MintHeartbeatToken("web", name, 1));
    }
    for (int i = 0; i < rules; ++i) {
      // Most rules look for what pings never carry; the last alerts on every
      // failed ping (one alert, bumped).
      std::string def = i == rules - 1 ? R"({"match":{"min_level":500}})"
                                       : fmt::format(R"({{"match":{{"min_level":100,"tags":["team-{}"]}}}})", i);
      st.DB().Exec(
          "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 1, 1)",
          {fmt::format("rule-{:02}", i), def});
    }
  }

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = static_cast<unsigned>(Flag(argc, argv, "--io-threads", 0));
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\n", front.LocalAddress());
  for (const std::string& token : tokens) fmt::print("token {}\n", token);
  std::fflush(stdout);

  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  front.Shutdown(std::chrono::seconds(5));
  std::int64_t logs = 0, runs = 0;
  for (const std::string& key : f.keys) {
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, 16));
    logs += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM logs").Int(0);
    runs += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM source_heartbeat_runs").Int(0);
  }
  fmt::print("logs {} runs {}\n", logs, runs);
  return 0;
}
