// pull_serve: the API server behind the real HTTP front with one tenant of
// many alerts, for bench/pull_memory.sh (the daemon's memory while clients
// pull the whole feed at once).
//
//   pull_serve [--alerts N] [--batch N]
//       seeds N alerts (50,000 unless given; SQLite in a temp dir), prints
//       "listening on 127.0.0.1:PORT" and "key vnk_...", and serves
//       GET /v1/pull until standard input ends. --batch sets the alerts read
//       per batch (a batch past N answers the whole feed as one buffered
//       body, as the feed did before it streamed).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "api_route_fixture.h"
#include "base/clock.h"
#include "control/manager.h"
#include "http/server.h"
#include "pull_seed.h"

int main(int argc, char** argv) {
  int alerts = 50'000;
  std::size_t batch = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--alerts") alerts = std::atoi(argv[i + 1]);
    if (flag == "--batch") batch = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  vn::bench::APIRouteFixture f(1, 1, [](vn::http::ResponseWriter&, vn::http::Request&) {});
  const std::string& key = f.keys[0];
  {
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, key.find('_', 4) - 4));
    vn::bench::SeedPullAlerts(lease.Store(), vn::base::UnixSeconds(std::chrono::system_clock::now()), alerts);
  }
  if (batch > 0) f.Server().SetPullBatchForTest(batch);

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\nkey {}\n", front.LocalAddress(), key);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  f.Server().StartDrain();
  return front.Shutdown(std::chrono::seconds(5)) ? 0 : 1;
}
