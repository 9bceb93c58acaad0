// park_pull_serve: parked pulls of the real API server behind the real HTTP
// front, for bench/park_pull.sh (memory and threads of 10,000 parked pulls,
// and how fast a write answers them).
//
//   park_pull_serve serve [--tenants N] [--alerts N]
//       N tenants (100 unless given) of one owner key each, with N alerts
//       each (300 unless given); SQLite in a temp dir. The shares of parked
//       polls per tenant and per credential are raised past 20,000, so one
//       tenant may hold every poll. Prints "listening on 127.0.0.1:PORT",
//       then "key vnk_... ALERT_ID,ALERT_ID,..." per tenant, then reads
//       commands on standard input, one a line:
//         stats    prints {"rss_kb":..,"heap_bytes":..,"threads":..,
//                  "parked":..,"suspended":..,"connections":..}
//       and drains (parked pulls answer at once) when standard input ends.
//   park_pull_serve hold --port P --conns N --keys K1,K2,...
//       learns each key's cursor (one GET /v1/pull), opens N connections
//       spread over the keys, each parked in GET /v1/pull?cursor=C&wait=60,
//       prints "ready N", then reads commands on standard input:
//         wake KEY ALERT   acknowledges ALERT with KEY (one write) and
//                          waits for every parked pull's answer; prints
//                          "woken ANSWERED of N, all within MS ms, p50 ..
//                          p99 .. max .. ms (ack STATUS in MS ms)",
//                          latencies counted from just before the write
//       and closes its connections when standard input ends.
//   park_pull_serve single --port P --key K --alerts ID,ID,...
//       for each alert: one pull parks (it is given 20 ms to), the alert is
//       acknowledged, and the time from just before the write to the
//       pull's answer is taken; prints "single N rounds: p50 .. p99 .. max ..
//       ms".
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "api_route_fixture.h"
#include "base/clock.h"
#include "control/manager.h"
#include "http/server.h"
#include "pull_seed.h"
#include "store/store.h"

namespace {

using vn::bench::Flag;
using vn::bench::ProcStatus;
using vn::bench::RaiseFileLimit;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

void ReadCommands(const std::function<void(const std::string&)>& on_line) {
  std::string line;
  char buf[256];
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

int Serve(int tenants, int alerts) {
  RaiseFileLimit();
  vn::bench::APIRouteFixture f(tenants, 1, [](vn::http::ResponseWriter&, vn::http::Request&) {});
  f.Server().SetParkShares({.per_tenant = 30'000, .per_credential = 30'000});
  std::map<std::string, std::vector<std::string>> ids;
  const std::int64_t now = vn::base::UnixSeconds(std::chrono::system_clock::now());
  for (const std::string& key : f.keys) {
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, key.find('_', 4) - 4));
    vn::bench::SeedPullAlerts(lease.Store(), now, alerts);
    for (const vn::dialect::Row& row : lease.Store().DB().Query("SELECT id FROM alerts ORDER BY updated_seq")) {
      ids[key].push_back(row.Text(0));
    }
  }

  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.max_connections = 30'000;
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\n", front.LocalAddress());
  for (const std::string& key : f.keys) {
    std::string list;
    for (const std::string& id : ids[key]) list += (list.empty() ? "" : ",") + id;
    fmt::print("key {} {}\n", key, list);
  }
  std::fflush(stdout);
  ReadCommands([&](const std::string& line) {
    if (line != "stats") return;
    struct mallinfo2 mi = mallinfo2();
    fmt::print(
        "{{\"rss_kb\":{},\"heap_bytes\":{},\"threads\":{},\"parked\":{},\"suspended\":{},\"connections\":{}}}\n",
        ProcStatus("VmRSS:"), mi.uordblks + mi.hblkhd, ProcStatus("Threads:"), front.ParkedRequests(),
        front.SuspendedRequests(), front.OpenConnections());
    std::fflush(stdout);
  });
  f.Server().StartDrain();
  bool clean = front.Shutdown(5s);
  fmt::print("shutdown {}\n", clean ? "clean" : "past budget");
  return 0;
}

int Connect(std::uint16_t port) {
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
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads one whole reply with a Content-Length body (or up to `limit`).
std::optional<std::string> ReadReply(int fd, int timeout_ms = 70'000) {
  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        std::size_t len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= head_end + 4 + len) return in;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

int Status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

std::string Cursor(const std::string& reply) {
  std::size_t at = reply.rfind("\"cursor\":");
  if (at == std::string::npos) return "0";
  at += 9;
  std::size_t end = reply.find_first_not_of("0123456789", at);
  return reply.substr(at, end - at);
}

std::string PullRequest(const std::string& key, const std::string& cursor, int wait) {
  return fmt::format("GET /v1/pull?cursor={}&wait={} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n",
                     cursor, wait, key);
}

std::string AckRequest(const std::string& key, const std::string& alert) {
  return fmt::format(
      "POST /v1/alerts/{}/ack HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n\r\n", alert,
      key);
}

// The answer to one request on a fresh connection; its status, -1 when none.
int OneShot(std::uint16_t port, const std::string& request, std::string* reply = nullptr) {
  int fd = Connect(port);
  if (fd < 0 || !SendAll(fd, request)) return -1;
  std::optional<std::string> got = ReadReply(fd, 10'000);
  close(fd);
  if (!got) return -1;
  if (reply != nullptr) *reply = *got;
  return Status(*got);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Hold(std::uint16_t port, int conns, const std::vector<std::string>& keys) {
  RaiseFileLimit();
  std::map<std::string, std::string> cursor;
  for (const std::string& key : keys) {
    std::string reply;
    if (OneShot(port, PullRequest(key, "0", 0), &reply) != 200) {
      std::fprintf(stderr, "first pull failed\n");
      return 1;
    }
    cursor[key] = Cursor(reply);
  }
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    const std::string& key = keys[static_cast<std::size_t>(i) % keys.size()];
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, PullRequest(key, cursor[key], 60))) return 1;
    fds.push_back(fd);
    // Paced a little, so the listen queue never overflows.
    if (i % 200 == 199) std::this_thread::sleep_for(5ms);
  }
  fmt::print("ready {}\n", fds.size());
  std::fflush(stdout);
  ReadCommands([&](const std::string& line) {
    if (line.rfind("wake ", 0) != 0) return;
    std::size_t sp = line.find(' ', 5);
    std::string key = line.substr(5, sp - 5);
    std::string alert = line.substr(sp + 1);
    std::vector<pollfd> polls;
    polls.reserve(fds.size());
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    Clock::time_point t0 = Clock::now();
    int ack = OneShot(port, AckRequest(key, alert));
    double ack_ms = Ms(Clock::now() - t0);
    std::vector<double> lat;
    lat.reserve(fds.size());
    std::size_t left = polls.size();
    while (left > 0) {
      int n = poll(polls.data(), polls.size(), 5'000);
      if (n <= 0) break;
      Clock::time_point t = Clock::now();
      for (pollfd& p : polls) {
        if (p.fd < 0 || p.revents == 0) continue;
        char buf[4096];
        (void)recv(p.fd, buf, sizeof buf, 0);
        lat.push_back(Ms(t - t0));
        p.fd = -1;  // the first bytes of its answer are what is timed
        --left;
      }
    }
    fmt::print("woken {} of {}, all within {:.1f} ms, p50 {:.1f} p99 {:.1f} max {:.1f} ms (ack {} in {:.1f} ms)\n",
               lat.size(), fds.size(), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()),
               Percentile(lat, 0.5), Percentile(lat, 0.99), Percentile(lat, 1.0), ack, ack_ms);
    std::fflush(stdout);
  });
  for (int fd : fds) close(fd);
  return 0;
}

int Single(std::uint16_t port, const std::string& key, const std::vector<std::string>& alerts) {
  std::string reply;
  if (OneShot(port, PullRequest(key, "0", 0), &reply) != 200) return 1;
  std::string cur = Cursor(reply);
  std::vector<double> lat;
  for (const std::string& alert : alerts) {
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, PullRequest(key, cur, 60))) return 1;
    std::this_thread::sleep_for(20ms);
    Clock::time_point t0 = Clock::now();
    if (OneShot(port, AckRequest(key, alert)) != 200) std::fprintf(stderr, "ack refused\n");
    std::optional<std::string> got = ReadReply(fd);
    lat.push_back(Ms(Clock::now() - t0));
    close(fd);
    if (!got) return 1;
    cur = Cursor(*got);
  }
  fmt::print("single {} rounds: p50 {:.2f} p99 {:.2f} max {:.2f} ms\n", lat.size(), Percentile(lat, 0.5),
             Percentile(lat, 0.99), Percentile(lat, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto port = [&] { return static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))); };
  if (mode == "serve") {
    return Serve(std::stoi(Flag(argc, argv, "--tenants", "100")), std::stoi(Flag(argc, argv, "--alerts", "300")));
  }
  if (mode == "hold") {
    return Hold(port(), std::stoi(Flag(argc, argv, "--conns", "1")), SplitCommas(Flag(argc, argv, "--keys", "")));
  }
  if (mode == "single") {
    return Single(port(), Flag(argc, argv, "--key", ""), SplitCommas(Flag(argc, argv, "--alerts", "")));
  }
  std::fprintf(stderr,
               "usage: park_pull_serve serve [--tenants N] [--alerts N]\n"
               "       park_pull_serve hold --port P --conns N --keys K1,K2,...\n"
               "       park_pull_serve single --port P --key K --alerts ID,ID,...\n");
  return 2;
}
