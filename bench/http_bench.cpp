// http_bench: the HTTP front under load, driven by bench/http_load.sh and
// bench/http_overload.sh.
//
//   http_bench serve [--io-threads N] [--max-connections N] [--max-threads N]
//                    [--max-queue N] [--max-parked N]
//       serve on 127.0.0.1:0 until stdin ends; a line "release" on stdin
//       releases every parked and slow request
//   http_bench hold --port P --conns N --path /hello|/park [--seconds S]
//   http_bench flood --port P --conns N --path PATH [--bind IP] [--seconds S]
//
// `serve` prints "listening on 127.0.0.1:PORT" and answers:
//   GET /hello    "hello\n" (the trivial route wrk measures); any other path
//                 is the router's JSON 404
//   GET /park     parks (Request::Park) until released (or the client goes)
//   GET /slow     blocks its worker, without parking, until released: a
//                 handler stuck on something slow
//   POST /release releases every parked and slow request, for good
//   GET /stats    {"rss_kb":...,"in_flight":...,"connections":...}
// `hold` opens N loopback connections and sends the path on each: for /hello
// it reads the reply, leaving an idle keep-alive connection; for /park it
// leaves the request parked. It prints "ready N" and keeps the connections
// until stdin ends or the seconds pass (default 120), whichever is first.
// `flood` opens N connections at once (non-blocking, from the IP given),
// sends the path on each and sorts the first reply of each: 200, 503 "server
// is busy", 503 "too many connections", other; connections that fail or
// close without a reply are counted too. It keeps every connection open,
// prints a "status ..." line whenever the counts change (at most twice a
// second) and a last one when stdin ends or the seconds pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "http/mux.h"
#include "http/server.h"
#include "bench_process.h"

namespace {

using vn::bench::RaiseFileLimit;

using namespace std::chrono_literals;

long RssKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Blocks until standard input ends (the driver closes it to stop us) or
// `limit` passes; calls `on_line` for each line read meanwhile.
void WaitForStdinEnd(std::chrono::seconds limit, const std::function<void(const std::string&)>& on_line = {}) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      if (on_line) on_line(line);
      line.clear();
    }
  }
}

struct ServeFlags {
  unsigned io_threads = 0;
  vn::http::ServerOptions defaults;
};

int Serve(const ServeFlags& flags) {
  RaiseFileLimit();
  // Opened once, by the first release: parked and slow requests end, and
  // later ones do not wait (requests queued before the release included).
  auto release = vn::base::Signal::Make();
  auto release_all = [&] { release->Close(); };
  auto wait_release = [&](vn::http::Request& r) {
    vn::base::WaitFor(r.Context(), *release, std::chrono::steady_clock::now() + 300s);
  };
  vn::http::Mux mux;
  mux.Handle("GET /hello", [](vn::http::ResponseWriter& w, vn::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello\n");
  });
  mux.Handle("GET /park", [&](vn::http::ResponseWriter& w, vn::http::Request& r) {
    auto parked = r.Park();
    if (!parked) {
      w.WriteHeader(429);
      w.Write("too many parked\n");
      return;
    }
    wait_release(r);
    w.Write("parked\n");
  });
  mux.Handle("GET /slow", [&](vn::http::ResponseWriter& w, vn::http::Request& r) {
    wait_release(r);
    w.Write("slow\n");
  });
  mux.Handle("POST /release", [&](vn::http::ResponseWriter& w, vn::http::Request&) {
    release_all();
    w.Write("released\n");
  });
  vn::http::Server* server_ptr = nullptr;
  mux.Handle("GET /stats", [&](vn::http::ResponseWriter& w, vn::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    // This request is itself in flight.
    w.Write(fmt::format("{{\"rss_kb\":{},\"in_flight\":{},\"connections\":{}}}\n", RssKB(),
                        server_ptr->RequestsInFlight() - 1, server_ptr->OpenConnections()));
  });
  vn::http::ServerOptions options = flags.defaults;
  options.address = "127.0.0.1:0";
  options.io_threads = flags.io_threads;
  vn::http::Server server(options, mux.AsHandler());
  server_ptr = &server;
  server.Start();
  fmt::print("listening on {}\n", server.LocalAddress());
  std::fflush(stdout);
  WaitForStdinEnd(std::chrono::hours(24), [&](const std::string& line) {
    if (line == "release") release_all();
  });
  release_all();
  bool clean = server.Shutdown(5s);
  fmt::print("shutdown {}\n", clean ? "clean" : "past budget");
  return 0;
}

int Hold(std::uint16_t port, int conns, const std::string& path, int seconds) {
  RaiseFileLimit();
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(conns));
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\n\r\n", path);
  bool read_reply = path != "/park";
  for (int i = 0; i < conns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("socket");
      return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::perror("send");
      return 1;
    }
    if (read_reply) {
      // The reply is small: one read holds it.
      char buf[1024];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) {
        std::fprintf(stderr, "no reply on connection %d\n", i);
        return 1;
      }
    }
    fds.push_back(fd);
  }
  fmt::print("ready {}\n", fds.size());
  std::fflush(stdout);
  WaitForStdinEnd(std::chrono::seconds(seconds));
  for (int fd : fds) close(fd);
  return 0;
}

// The first reply seen on a connection, sorted.
enum class Outcome { kWaiting, kOk, kBusy, kRefused, kOther, kClosed, kFailed };

struct FloodConn {
  int fd = -1;
  bool connected = false;
  bool sent = false;
  Outcome outcome = Outcome::kWaiting;
  std::string in;
};

Outcome Classify(const std::string& in) {
  if (in.rfind("HTTP/1.1 200", 0) == 0) return Outcome::kOk;
  if (in.rfind("HTTP/1.1 503", 0) == 0) {
    if (in.find("too many connections") != std::string::npos) return Outcome::kRefused;
    if (in.find("server is busy") != std::string::npos) return Outcome::kBusy;
  }
  return Outcome::kOther;
}

int Flood(std::uint16_t port, int conns, const std::string& path, const std::string& bind_ip, int seconds) {
  RaiseFileLimit();
  int ep = epoll_create1(0);
  std::vector<FloodConn> cs(static_cast<std::size_t>(conns));
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\n\r\n", path);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, bind_ip.c_str(), &src.sin_addr);
  std::size_t next = 0;
  int connecting = 0;
  constexpr int kMaxConnecting = 256;  // stay within the listen queue
  int counts[7] = {};
  counts[static_cast<int>(Outcome::kWaiting)] = conns;
  auto settle = [&](FloodConn& c, Outcome o) {
    if (c.outcome != Outcome::kWaiting) return;
    --counts[static_cast<int>(Outcome::kWaiting)];
    ++counts[static_cast<int>(o)];
    c.outcome = o;
  };
  std::string last;
  auto report = [&](bool force) {
    std::string line = fmt::format(
        "status opened={} ok={} busy={} refused={} other={} closed={} failed={} waiting={}", next,
        counts[static_cast<int>(Outcome::kOk)], counts[static_cast<int>(Outcome::kBusy)],
        counts[static_cast<int>(Outcome::kRefused)], counts[static_cast<int>(Outcome::kOther)],
        counts[static_cast<int>(Outcome::kClosed)], counts[static_cast<int>(Outcome::kFailed)],
        counts[static_cast<int>(Outcome::kWaiting)]);
    if (force || line != last) {
      fmt::print("{}\n", line);
      std::fflush(stdout);
      last = line;
    }
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next_report = std::chrono::steady_clock::now();
  epoll_event events[512];
  for (;;) {
    while (next < cs.size() && connecting < kMaxConnecting) {
      FloodConn& c = cs[next];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          (connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
        settle(c, Outcome::kFailed);
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        ++next;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = next;
      epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      ++connecting;
      ++next;
    }
    int n = epoll_wait(ep, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      FloodConn& c = cs[events[i].data.u64];
      if (c.fd < 0) continue;
      if (!c.connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        --connecting;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          settle(c, Outcome::kFailed);
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = events[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (c.connected && !c.sent) {
        c.sent = true;
        (void)send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        for (;;) {
          ssize_t r = recv(c.fd, buf, sizeof buf, 0);
          if (r > 0) {
            if (c.in.size() < 4096) c.in.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Closed by the server: what it said before decides.
            settle(c, c.in.empty() ? Outcome::kClosed : Classify(c.in));
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
          }
          break;
        }
        if (c.fd >= 0 && c.in.find("\r\n\r\n") != std::string::npos) settle(c, Classify(c.in));
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      report(false);
      next_report = now + 500ms;
    }
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (now >= deadline) break;
  }
  report(true);
  for (auto& c : cs) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
  return 0;
}

std::string Flag(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    ServeFlags flags;
    flags.io_threads = static_cast<unsigned>(std::stoul(Flag(argc, argv, "--io-threads", "0")));
    vn::http::ServerOptions& o = flags.defaults;
    o.max_connections = std::stoul(Flag(argc, argv, "--max-connections", std::to_string(o.max_connections).c_str()));
    o.max_handler_threads =
        std::stoul(Flag(argc, argv, "--max-threads", std::to_string(o.max_handler_threads).c_str()));
    o.max_queued_requests = std::stoul(Flag(argc, argv, "--max-queue", std::to_string(o.max_queued_requests).c_str()));
    o.max_parked_requests =
        std::stoul(Flag(argc, argv, "--max-parked", std::to_string(o.max_parked_requests).c_str()));
    return Serve(flags);
  }
  if (mode == "hold") {
    return Hold(static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))),
                std::stoi(Flag(argc, argv, "--conns", "100")), Flag(argc, argv, "--path", "/hello"),
                std::stoi(Flag(argc, argv, "--seconds", "120")));
  }
  if (mode == "flood") {
    return Flood(static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))),
                 std::stoi(Flag(argc, argv, "--conns", "100")), Flag(argc, argv, "--path", "/hello"),
                 Flag(argc, argv, "--bind", "127.0.0.1"), std::stoi(Flag(argc, argv, "--seconds", "300")));
  }
  std::fprintf(stderr,
               "usage: http_bench serve [--io-threads N] [--max-connections N] [--max-threads N] [--max-queue N] "
               "[--max-parked N]\n"
               "       http_bench hold --port P --conns N --path P [--seconds S]\n"
               "       http_bench flood --port P --conns N --path P [--bind IP] [--seconds S]\n");
  return 2;
}
