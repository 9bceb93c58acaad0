// tenant_fairness_serve: the API server behind the real HTTP front (its
// default ceilings, and each tenant's share of handler threads as the daemon
// sets it), with two tenants, for bench/tenant_fairness.sh:
//   tenant A ("key A ..."): 600 log lines of 65 KB of 'a' in project-0 (the
//     slow-search target), --small-lines short lines in project-1 (the
//     full-scan target), an ingest token of project-0 ("ingest ..."), and
//     firing alerts in project-0..4 ("alert ID", one a line);
//   tenant B ("key B ..."): one project.
//
//   tenant_fairness_serve [--small-lines N] [--max-per-tenant N]
//
// Prints "listening on 127.0.0.1:PORT", then the lines above, then "ready";
// answers "stats" on standard input with {"threads":N} and exits when
// standard input ends.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "api_route_fixture.h"
#include "bench_process.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "http/server.h"
#include "httpx/reply.h"
#include "pull_seed.h"
#include "server/handler_shares.h"
#include "store/store.h"

namespace {

using vn::bench::Flag;

// Writes `n` lines of `bytes` bytes each into `project` in one statement.
void AddLines(vn::store::Store& st, const std::string& project, long n, long bytes, const std::string& fill) {
  st.DB().Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "INSERT INTO logs (project, source, level, message, created_at, env, host, run, trace_id) "
      "SELECT ?, 'api', 200, ? || x, ?, '', '', '', '' FROM c",
      {static_cast<std::int64_t>(n), project, std::string(static_cast<std::size_t>(bytes), fill[0]) + fill.substr(1),
       static_cast<std::int64_t>(std::time(nullptr) - 60)});
}

}  // namespace

int main(int argc, char** argv) {
  const long small_lines = std::stol(Flag(argc, argv, "--small-lines", "200000"));
  const long per_tenant = std::stol(Flag(argc, argv, "--max-per-tenant", "0"));
  auto route = [](vn::http::ResponseWriter& w, vn::http::Request&) {
    vn::httpx::WriteJSON(w, 200, vn::base::JsonValue::Object());
  };
  vn::bench::APIRouteFixture f(2, 1, route);
  const std::int64_t now = std::time(nullptr);
  std::string ingest;
  std::vector<std::string> alerts;
  std::vector<std::string> tenants;
  for (const std::string& key : f.keys) tenants.push_back(key.substr(4, key.find('_', 4) - 4));
  {
    vn::control::Lease lease = f.Manager().Acquire(tenants[0]);
    vn::store::Store& st = lease.Store();
    vn::bench::SeedPullAlerts(st, now, 2000);
    ingest = st.CreateSource("project-0", "api", true, 1);
    AddLines(st, "project-0", 600, 65 * 1024, "a");
    AddLines(st, "project-1", small_lines, 80, "request served for host web-");
    for (const vn::dialect::Row& r : st.DB().Query("SELECT id FROM alerts")) alerts.push_back(r.Text(0));
  }
  {
    vn::control::Lease lease = f.Manager().Acquire(tenants[1]);
    lease.Store().CreateProject("web", 1);
  }

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  // As the daemon: a quarter of the handler-thread ceiling per tenant.
  f.Server().SetHandlerShares(
      {.per_tenant = per_tenant > 0 ? static_cast<std::size_t>(per_tenant)
                                    : options.max_handler_threads / vn::server::kTenantShareDivisor,
       .queue_per_tenant = vn::server::kTenantShareQueue});
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\n", front.LocalAddress());
  fmt::print("key A {}\nkey B {}\ningest {}\n", f.keys[0], f.keys[1], ingest);
  for (const std::string& id : alerts) fmt::print("alert {}\n", id);
  fmt::print("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      fmt::print("{{\"threads\":{},\"workers\":{}}}\n", vn::bench::ProcStatus("Threads:"), front.WorkerThreads());
      std::fflush(stdout);
    }
  }
  front.Shutdown(std::chrono::seconds(5));
  return 0;
}
