// ingest_serve: the API server behind the real HTTP front, for the ingest
// benchmark driven by bench/ingest.sh (events/s of POST /v1/ingest with wrk).
//
//   ingest_serve [--tenants N] [--rules N] [--endpoints N] [--io-threads N] [--max-threads N]
//       N tenants (8 unless given) on the largest plan, SQLite control
//       database and tenant stores in a temp dir; each tenant has project
//       "web" with N rules (50 unless given) and one source "api" that
//       retains its log lines. With --endpoints, the project also has that
//       many webhook endpoints taking every alert event, so each bump queues
//       a delivery to each (nothing drains them here). Prints "listening on
//       127.0.0.1:PORT" and one "token vni_..." line per tenant, then runs
//       until standard input ends and prints "logs N alerts M deliveries D"
//       summed over the tenants.
//
// The project and its rules are bench/ingest_fixture.h's.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_route_fixture.h"
#include "ingest_fixture.h"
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
  const int rules = Flag(argc, argv, "--rules", 50);
  const int endpoints = Flag(argc, argv, "--endpoints", 0);
  vn::bench::APIRouteFixture f(tenants, 1, [](vn::http::ResponseWriter& w, vn::http::Request&) {
    vn::httpx::WriteError(w, 404, "not served");
  });
  std::vector<std::string> tokens;
  for (const std::string& key : f.keys) {
    std::string tenant = key.substr(4, 16);
    vn::control::Lease lease = f.Manager().Acquire(tenant);
    vn::store::Store& st = lease.Store();
    tokens.push_back(vn::bench::SeedIngestProject(st, rules));
    // A closed loopback port: the rows are only counted.
    for (int e = 0; e < endpoints; ++e) {
      st.CreateWebhookEndpoint("web", fmt::format("http://127.0.0.1:9/hook/{}", e), "whsec_bench", "", 1);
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
  std::int64_t logs = 0, alerts = 0, deliveries = 0;
  for (const std::string& key : f.keys) {
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, 16));
    logs += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM logs").Int(0);
    alerts += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM alerts").Int(0);
    deliveries += lease.Store().DB().QueryRow("SELECT COUNT(*) FROM deliveries").Int(0);
  }
  fmt::print("logs {} alerts {} deliveries {}\n", logs, alerts, deliveries);
  return 0;
}
