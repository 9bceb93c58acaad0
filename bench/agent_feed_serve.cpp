// agent_feed_serve: agents long-polling the real API server's assignment
// feed behind the real HTTP front, for bench/agent_feed.sh (memory and
// threads with every agent parked, and how fast a check's save answers the
// polls of its project's agents).
//
//   agent_feed_serve serve [--tenants N] [--agents N] [--checks N]
//       N tenants (100 unless given) of one owner key each, each with one
//       project "web" of N agent sources (100) in groups of at most 50 (a
//       check names at most 64 sources), each group with N httpchecks (20)
//       that all its sources run, so each agent holds that many assignments;
//       SQLite in a temp dir. Prints "listening on 127.0.0.1:PORT", seeds,
//       then prints "tenant KEY" per tenant and "agent TENANT_INDEX TOKEN" per agent,
//       then "seeded", then reads commands on standard input, one a line:
//         stats    prints {"rss_kb":..,"heap_bytes":..,"threads":..,
//                  "parked":..,"suspended":..,"connections":..,
//                  "heap_free":..} (heap_free: bytes malloc holds free in
//                  its arenas)
//       and drains (parked polls answer at once) when standard input ends.
//   agent_feed_serve agents --port P --seed FILE [--checks N]
//       reads the keys and tokens from FILE (the serve output), opens one
//       connection per agent and keeps it polling as an agent does: GET
//       /v1/agent/config?version=V&wait=60 with the version it last got,
//       again at once after every answer. Prints "ready N" once every
//       agent holds its assignments, then reads commands:
//         changes SECONDS PER_MINUTE
//                  saves PER_MINUTE checks a minute for SECONDS through
//                  PUT /v1/projects/web/checks/NAME (a random tenant and
//                  check each), and prints "changes SAVES (STATUS...):
//                  ANSWERS answers, save to answer p50 .. p99 .. max ..
//                  ms; save p50 .. p99 .. ms", each answer timed from
//                  just before the save that changed its agent's project
//                  to the first bytes of the answer.
//       and closes its connections when standard input ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_route_fixture.h"
#include "base/clock.h"
#include "base/json.h"
#include "bench_process.h"
#include "config/check.h"
#include "control/manager.h"
#include "http/server.h"
#include "store/store.h"

namespace {

using vn::bench::Flag;
using vn::bench::ProcStatus;
using vn::bench::RaiseFileLimit;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentUA = "vigilnest-addons/0.4.0";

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

std::string SourceName(int a) { return "agent-" + std::to_string(a); }
std::string CheckName(int c) { return "check-" + std::to_string(c); }

// A check names at most 64 sources, so a tenant's agents are split into
// groups of at most kGroup, each with its own `checks` checks: every agent
// still holds `checks` assignments.
constexpr int kGroup = 50;
int Groups(int agents) { return (agents + kGroup - 1) / kGroup; }
// The sources of check `c` (numbered across the groups).
std::vector<std::string> CheckSources(int c, int checks, int agents) {
  std::vector<std::string> out;
  const int group = c / checks;
  for (int a = group * kGroup; a < std::min(agents, (group + 1) * kGroup); ++a) out.push_back(SourceName(a));
  return out;
}

int Serve(int tenants, int agents, int checks) {
  RaiseFileLimit();
  vn::bench::APIRouteFixture f(tenants, 1, [](vn::http::ResponseWriter&, vn::http::Request&) {});
  f.Server().SetParkShares({.per_tenant = 30'000, .per_credential = 30'000});
  // Listening before the seeding, which takes a while: the driver waits
  // for "seeded".
  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.max_connections = 30'000;
  vn::http::Server front(options, f.Handler());
  front.Start();
  fmt::print("listening on {}\n", front.LocalAddress());
  std::fflush(stdout);
  const std::int64_t now = vn::base::UnixSeconds(std::chrono::system_clock::now());
  std::vector<std::vector<std::string>> tokens(f.keys.size());
  for (std::size_t t = 0; t < f.keys.size(); ++t) {
    const std::string& key = f.keys[t];
    vn::control::Lease lease = f.Manager().Acquire(key.substr(4, key.find('_', 4) - 4));
    vn::store::Store& st = lease.Store();
    st.CreateProject("web", now);
    std::vector<std::string> sources;
    for (int a = 0; a < agents; ++a) {
      sources.push_back(SourceName(a));
      st.CreateSource("web", sources.back(), true, now);
      tokens[t].push_back(st.MintAgentToken("web", sources.back(), now).value_or(""));
    }
    for (int c = 0; c < checks * Groups(agents); ++c) {
      vn::config::Check check;
      check.name = CheckName(c);
      check.addon = "httpcheck";
      check.with["url"] = vn::base::JsonValue::String("http://93.184.216.34/");
      check.sources = CheckSources(c, checks, agents);
      check.interval_seconds = 60;
      st.CreateCheck("web", now, check);
    }
  }

  for (const std::string& key : f.keys) fmt::print("tenant {}\n", key);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    for (const std::string& token : tokens[t]) fmt::print("agent {} {}\n", t, token);
  }
  fmt::print("seeded\n");
  std::fflush(stdout);
  ReadCommands([&](const std::string& line) {
    if (line != "stats") return;
    struct mallinfo2 mi = mallinfo2();
    fmt::print(
        "{{\"rss_kb\":{},\"heap_bytes\":{},\"threads\":{},\"parked\":{},\"suspended\":{},\"connections\":{},"
        "\"heap_free\":{}}}\n",
        ProcStatus("VmRSS:"), mi.uordblks + mi.hblkhd, ProcStatus("Threads:"), front.ParkedRequests(),
        front.SuspendedRequests(), front.OpenConnections(), mi.fordblks);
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
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The length of the first whole reply in `in` (a Content-Length body), or 0.
std::size_t WholeReply(const std::string& in) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t cl = in.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) return 0;
  std::size_t len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
  return in.size() >= head_end + 4 + len ? head_end + 4 + len : 0;
}

int Status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

// The answer to one request on a fresh blocking connection; its status, -1
// when none.
int OneShot(std::uint16_t port, const std::string& request, std::string* reply = nullptr) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  if (!SendAll(fd, request)) {
    close(fd);
    return -1;
  }
  std::string in;
  char buf[16384];
  while (WholeReply(in) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (reply != nullptr) *reply = in;
  return WholeReply(in) == 0 ? -1 : Status(in);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Agent {
  int fd = -1;
  int tenant = 0;
  std::string token;
  std::int64_t held = 0;
  bool ready = false;  // has its assignments
  std::string in;
};

std::string FeedRequest(const Agent& a) {
  return fmt::format(
      "GET /v1/agent/config?version={}&wait=60 HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
      "User-Agent: {}\r\n\r\n",
      a.held, a.token, kAgentUA);
}

std::string SaveRequest(const std::string& key, int check, int checks, int agents, std::int64_t n) {
  std::string sources;
  for (const std::string& name : CheckSources(check, checks, agents)) {
    sources += (sources.empty() ? "\"" : ",\"") + name + "\"";
  }
  const std::string body = fmt::format(
      R"({{"name":"{}","addon":"httpcheck","with":{{"url":"http://93.184.216.34/?n={}"}},"interval_seconds":60,)"
      R"("sources":[{}]}})",
      CheckName(check), n, sources);
  return fmt::format(
      "PUT /v1/projects/web/checks/{} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      CheckName(check), key, body.size(), body);
}

int Agents(std::uint16_t port, const std::string& seed, int checks) {
  RaiseFileLimit();
  std::vector<std::string> keys;
  std::vector<Agent> agents;
  {
    std::ifstream in(seed);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "tenant") {
        keys.emplace_back();
        words >> keys.back();
      } else if (kind == "agent") {
        agents.emplace_back();
        words >> agents.back().tenant >> agents.back().token;
      }
    }
  }
  if (keys.empty() || agents.empty()) {
    std::fprintf(stderr, "no tenants or agents in %s\n", seed.c_str());
    return 1;
  }
  const int per_tenant = static_cast<int>(agents.size() / keys.size());

  int ep = epoll_create1(0);
  std::map<int, std::size_t> by_fd;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Agent& a = agents[i];
    a.fd = Connect(port);
    if (a.fd < 0) return 1;
    fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
    if (!SendAll(a.fd, FeedRequest(a))) return 1;
    // Paced a little, so the listen queue never overflows.
    if (i % 200 == 199) std::this_thread::sleep_for(5ms);
  }

  // Per tenant: when its latest save started (steady ns; 0: none yet).
  std::vector<std::atomic<std::int64_t>> saved_at(keys.size());
  std::mutex mu;
  std::vector<double> latencies;  // guarded by mu
  std::atomic<bool> stop{false};
  std::size_t ready = 0;

  // Agents refused for now (503 while the server is busy, or a closed
  // connection): polled again from a fresh connection once due, as an
  // agent backs off and retries.
  std::vector<std::pair<std::int64_t, std::size_t>> retries;
  std::map<int, int> refusals;
  auto reconnect = [&](std::size_t i) {
    Agent& a = agents[i];
    epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
    close(a.fd);
    a.in.clear();
    a.fd = Connect(port);
    if (a.fd < 0) return;
    fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
    SendAll(a.fd, FeedRequest(a));
  };
  std::mt19937_64 jitter(7);

  // One thread keeps every agent polling; latencies are taken here.
  std::thread loop([&] {
    std::vector<epoll_event> events(1024);
    char buf[65536];
    while (!stop.load()) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      const std::int64_t t = NowNs();
      for (auto it = retries.begin(); it != retries.end();) {
        if (it->first > t) {
          ++it;
          continue;
        }
        reconnect(it->second);
        it = retries.erase(it);
      }
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[e].data.u64;
        Agent& a = agents[i];
        bool closed = false;
        for (;;) {
          ssize_t got = recv(a.fd, buf, sizeof buf, 0);
          if (got == 0) closed = true;
          if (got <= 0) break;
          a.in.append(buf, static_cast<std::size_t>(got));
        }
        bool again = closed;
        while (std::size_t len = WholeReply(a.in)) {
          const std::string reply = a.in.substr(0, len);
          a.in.erase(0, len);
          std::size_t v = reply.find("\"version\":");
          if (Status(reply) != 200 || v == std::string::npos) {
            {
              std::lock_guard<std::mutex> lock(mu);
              ++refusals[Status(reply)];
            }
            again = true;
            break;
          }
          const std::int64_t version = std::strtoll(reply.c_str() + v + 10, nullptr, 10);
          const bool changed = reply.find("\"changed\":true") != std::string::npos;
          if (changed && a.ready) {
            const std::int64_t at = saved_at[static_cast<std::size_t>(a.tenant)].load();
            if (at != 0) {
              std::lock_guard<std::mutex> lock(mu);
              latencies.push_back(static_cast<double>(t - at) / 1e6);
            }
          }
          if (!a.ready && changed) {
            a.ready = true;
            std::lock_guard<std::mutex> lock(mu);
            ++ready;
          }
          a.held = version;
          SendAll(a.fd, FeedRequest(a));
        }
        if (again) {
          epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
          retries.emplace_back(t + 200'000'000 + static_cast<std::int64_t>(jitter() % 800'000'000), i);
        }
      }
    }
  });

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ready == agents.size()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  auto take_refused = [&] {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& [code, count] : refusals) out += fmt::format(" {}x{}", count, code);
    refusals.clear();
    return out.empty() ? std::string(" none") : out;
  };
  const std::string refused = take_refused();
  fmt::print("ready {} (first polls refused and retried:{})\n", agents.size(), refused);
  std::fflush(stdout);

  std::mt19937_64 rng(42);
  std::int64_t counter = 0;
  ReadCommands([&](const std::string& line) {
    int seconds = 0;
    double per_minute = 0;
    if (std::sscanf(line.c_str(), "changes %d %lf", &seconds, &per_minute) != 2 || per_minute <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      latencies.clear();
      refusals.clear();
    }
    std::vector<double> saves;
    std::map<int, int> statuses;
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60.0 / per_minute));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point next = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_until(next);
      next += every;
      const int tenant = static_cast<int>(rng() % keys.size());
      const int check = static_cast<int>(rng() % static_cast<std::uint64_t>(checks * Groups(per_tenant)));
      const std::string req =
          SaveRequest(keys[static_cast<std::size_t>(tenant)], check, checks, per_tenant, ++counter);
      const std::int64_t t0 = NowNs();
      saved_at[static_cast<std::size_t>(tenant)].store(t0);
      std::string reply;
      const int status = OneShot(port, req, &reply);
      // The first refusal of each kind says why.
      if (status != 200 && statuses[status] == 0) std::fprintf(stderr, "save answered %d: %s\n", status, reply.substr(reply.find("\r\n\r\n") == std::string::npos ? 0 : reply.find("\r\n\r\n") + 4).c_str());
      ++statuses[status];
      saves.push_back(static_cast<double>(NowNs() - t0) / 1e6);
    }
    // The last wakes are answered well within this.
    std::this_thread::sleep_for(2s);
    std::vector<double> lat;
    {
      std::lock_guard<std::mutex> lock(mu);
      lat = latencies;
    }
    std::string codes;
    for (const auto& [code, count] : statuses) codes += fmt::format("{}{}x{}", codes.empty() ? "" : " ", count, code);
    fmt::print(
        "changes {} ({}): {} answers, save to answer p50 {:.1f} p99 {:.1f} max {:.1f} ms; save p50 {:.1f} p99 "
        "{:.1f} ms; polls refused and retried:{}\n",
        saves.size(), codes, lat.size(), Percentile(lat, 0.5), Percentile(lat, 0.99), Percentile(lat, 1.0),
        Percentile(saves, 0.5), Percentile(saves, 0.99), take_refused());
    std::fflush(stdout);
  });
  stop.store(true);
  loop.join();
  for (const Agent& a : agents) close(a.fd);
  close(ep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return Serve(std::stoi(Flag(argc, argv, "--tenants", "100")), std::stoi(Flag(argc, argv, "--agents", "100")),
                 std::stoi(Flag(argc, argv, "--checks", "20")));
  }
  if (mode == "agents") {
    return Agents(static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))),
                  Flag(argc, argv, "--seed", ""), std::stoi(Flag(argc, argv, "--checks", "20")));
  }
  std::fprintf(stderr,
               "usage: agent_feed_serve serve [--tenants N] [--agents N] [--checks N]\n"
               "       agent_feed_serve agents --port P --seed FILE [--checks N]\n");
  return 2;
}
