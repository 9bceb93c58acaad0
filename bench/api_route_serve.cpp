// api_route_serve: the API server behind the real HTTP front, for the
// end-to-end API-key benchmarks driven by bench/api_route.sh (requests/s of
// an API-key route with wrk) and bench/park_memory.sh (memory of 10,000
// parked long polls).
//
//   api_route_serve serve [--io-threads N] [--max-threads N] [--keep-malloc]
//       (--keep-malloc: the front never trims malloc)
//       routes, each behind apiKeyAuth (SQLite control database and tenant
//       stores in a temp dir, 8 tenants of 16 members with a key each):
//         GET /v1/bench/route      reads the leased store once and answers
//         GET /v1/bench/route?wait=1  parks (Server::parkReleased) until released
//       and, without any wrapper, for comparison:
//         GET /bench/park       parks on the front alone (Request::Park) until
//                               released
//       prints "listening on 127.0.0.1:PORT" and "key vnk_..." (one line per
//       tenant), then reads
//       commands on standard input, one a line:
//         stats    prints {"rss_kb":..,"heap_bytes":..,"threads":..,"parked":..,
//                  "connections":..} (heap: bytes malloc holds in use)
//         release  returns every parked poll (the draining signal)
//       and exits when standard input ends.
//   api_route_serve hold --port P --conns N --key K [--wait | --bare]
//       opens N connections, each sending one GET /v1/bench/route (with --bare:
//       GET /bench/park; with --wait: GET /v1/bench/route?wait=1; both
//       left parked; without: its reply read, leaving an idle keep-alive
//       connection), prints "ready N" and keeps them until standard input
//       ends. Long polls go out 100 at a time; one answered at once (the
//       front was busy starting threads for earlier ones) is sent again.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "api_route_fixture.h"
#include "base/context.h"
#include "base/json.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/server.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "store/store.h"

namespace {

using vn::bench::Flag;
using vn::bench::HasFlag;
using vn::bench::ProcStatus;
using vn::bench::RaiseFileLimit;

using namespace std::chrono_literals;

// Calls `on_line` for each line of standard input until it ends.
void ReadCommands(const std::function<void(const std::string&)>& on_line) {
  char buf[256];
  std::string line;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      on_line(line);
      line.clear();
    }
  }
}

int Serve(unsigned io_threads, std::size_t max_threads, bool keep_malloc) {
  RaiseFileLimit();
  vn::server::Server* api = nullptr;
  auto route = [&api](vn::http::ResponseWriter& w, vn::http::Request& r) {
    vn::store::Store* st = vn::httpx::StoreFromContext(r);
    if (r.Query("wait")) {
      vn::server::Parked p = api->parkReleased(w, r, st, st->WakeChannel(), std::chrono::steady_clock::now() + 1h);
      if (!p.ok) return;
      st = p.store;
    }
    std::int64_t alerts = st->DB().QueryRow("SELECT COUNT(*) FROM alerts").Int(0);
    vn::httpx::WriteJSON(w, 200, vn::base::JsonValue::Object({{"alerts", vn::base::JsonValue::Int(alerts)}}));
  };
  auto bare = [&api](vn::http::ResponseWriter& w, vn::http::Request& r) {
    vn::http::Request::ParkToken parked = r.Park();
    if (!parked) {
      vn::httpx::WriteError(w, 503, "too many parked");
      return;
    }
    vn::base::WaitFor(r.Context(), *api->Draining(), std::chrono::steady_clock::now() + 1h);
    vn::httpx::WriteJSON(w, 200, vn::base::JsonValue::Object());
  };
  vn::bench::APIRouteFixture f(8, 16, route, {[&bare](vn::http::Mux& mux) { mux.Handle("GET /bench/park", bare); }});
  api = &f.Server();
  // The holder parks every poll with one key: the shares per tenant and per
  // credential would refuse all but the first 256, and this measures memory.
  api->SetParkShares({.per_tenant = 20'000, .per_credential = 20'000});

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = io_threads;
  options.max_connections = 30'000;
  options.max_parked_requests = 20'000;
  if (max_threads > 0) options.max_handler_threads = max_threads;
  options.release_memory = !keep_malloc;
  vn::http::Server front(options, f.Handler());
  front.Start();
  // One key of each tenant, so a driver can spread its load over them.
  fmt::print("listening on {}\n", front.LocalAddress());
  for (std::size_t i = 0; i < f.keys.size(); i += 16) fmt::print("key {}\n", f.keys[i]);
  std::fflush(stdout);
  ReadCommands([&](const std::string& line) {
    if (line == "release") f.Server().StartDrain();
    if (line == "stats") {
      struct mallinfo2 mi = mallinfo2();
      fmt::print("{{\"rss_kb\":{},\"heap_bytes\":{},\"threads\":{},\"parked\":{},\"connections\":{}}}\n",
                 ProcStatus("VmRSS:"), mi.uordblks + mi.hblkhd, ProcStatus("Threads:"), front.ParkedRequests(),
                 front.OpenConnections());
      std::fflush(stdout);
    }
  });
  f.Server().StartDrain();
  bool clean = front.Shutdown(5s);
  fmt::print("shutdown {}\n", clean ? "clean" : "past budget");
  return 0;
}

// A connection to 127.0.0.1:port that has sent `request`, or -1.
int SendOne(std::uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    if (fd >= 0) close(fd);
    return -1;
  }
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    close(fd);
    return -1;
  }
  return fd;
}

// Closes every connection that got an answer (a long poll answered at once
// was refused: the front's queue was full); answers how many it closed.
int DropAnswered(std::vector<int>& fds) {
  std::vector<pollfd> polls;
  polls.reserve(fds.size());
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  if (poll(polls.data(), polls.size(), 0) <= 0) return 0;
  std::vector<int> kept;
  kept.reserve(fds.size());
  for (const pollfd& p : polls) {
    if (p.revents == 0) {
      kept.push_back(p.fd);
    } else {
      close(p.fd);
    }
  }
  int dropped = static_cast<int>(fds.size() - kept.size());
  fds.swap(kept);
  return dropped;
}

int Hold(std::uint16_t port, int conns, const std::string& key, bool wait, bool bare) {
  RaiseFileLimit();
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n",
                                    bare ? "/bench/park" : wait ? "/v1/bench/route?wait=1" : "/v1/bench/route", key);
  wait = wait || bare;
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(conns));
  if (!wait) {
    for (int i = 0; i < conns; ++i) {
      int fd = SendOne(port, request);
      if (fd < 0) return 1;
      char buf[1024];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) {
        std::fprintf(stderr, "no reply on connection %d\n", i);
        return 1;
      }
      fds.push_back(fd);
    }
  } else {
    // Long polls go out 100 at a time; those the front answers at once
    // (busy: every handler thread was still starting earlier ones) are sent
    // again, until `conns` are left waiting with no answer.
    int refused = 0;
    for (int quiet = 0; quiet < 20;) {
      for (int i = 0; i < 100 && static_cast<int>(fds.size()) < conns; ++i) {
        int fd = SendOne(port, request);
        if (fd < 0) return 1;
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(50ms);
      int dropped = DropAnswered(fds);
      refused += dropped;
      quiet = dropped == 0 && static_cast<int>(fds.size()) == conns ? quiet + 1 : 0;
    }
    std::fprintf(stderr, "%d long polls were refused busy and sent again\n", refused);
  }
  fmt::print("ready {}\n", fds.size());
  std::fflush(stdout);
  ReadCommands([](const std::string&) {});
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return Serve(static_cast<unsigned>(std::stoul(Flag(argc, argv, "--io-threads", "0"))),
                 std::stoul(Flag(argc, argv, "--max-threads", "0")), HasFlag(argc, argv, "--keep-malloc"));
  }
  if (mode == "hold") {
    return Hold(static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))),
                std::stoi(Flag(argc, argv, "--conns", "1")), Flag(argc, argv, "--key", ""),
                HasFlag(argc, argv, "--wait"), HasFlag(argc, argv, "--bare"));
  }
  std::fprintf(stderr,
               "usage: api_route_serve serve [--io-threads N] [--max-threads N]\n"
               "       api_route_serve hold --port P --conns N --key K [--wait | --bare]\n");
  return 2;
}
