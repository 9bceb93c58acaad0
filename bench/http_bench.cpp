// http_bench: the HTTP front under load, driven by bench/http_load.sh.
//
//   http_bench serve [--io-threads N]        serve on 127.0.0.1:0 until stdin ends
//   http_bench hold --port P --conns N --path /hello|/park [--seconds S]
//
// `serve` prints "listening on 127.0.0.1:PORT" and answers:
//   GET /hello    "hello\n" (the trivial route wrk measures)
//   GET /park     parks the request until POST /release (or the client goes)
//   POST /release releases every parked request
//   GET /stats    {"rss_kb":...,"in_flight":...,"connections":...}
// `hold` opens N loopback connections and sends the path on each: for /hello
// it reads the reply, leaving an idle keep-alive connection; for /park it
// leaves the request parked. It prints "ready N" and keeps the connections
// until stdin ends or the seconds pass (default 120), whichever is first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "http/mux.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

long RssKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Blocks until standard input ends (the driver closes it to stop us) or
// `limit` passes.
void WaitForStdinEnd(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) > 0 && read(0, buf, sizeof buf) <= 0) return;
  }
}

int Serve(unsigned io_threads) {
  RaiseFileLimit();
  std::mutex mu;
  auto release = vn::base::Signal::Make();  // replaced after each release
  vn::http::Mux mux;
  mux.Handle("GET /hello", [](vn::http::ResponseWriter& w, vn::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello\n");
  });
  mux.Handle("GET /park", [&](vn::http::ResponseWriter& w, vn::http::Request& r) {
    std::shared_ptr<vn::base::Signal> s;
    {
      std::lock_guard lock(mu);
      s = release;
    }
    vn::base::WaitFor(r.Context(), *s, std::chrono::steady_clock::now() + 300s);
    w.Write("parked\n");
  });
  mux.Handle("POST /release", [&](vn::http::ResponseWriter& w, vn::http::Request&) {
    std::shared_ptr<vn::base::Signal> s;
    {
      std::lock_guard lock(mu);
      s = std::exchange(release, vn::base::Signal::Make());
    }
    s->Close();
    w.Write("released\n");
  });
  vn::http::Server* server_ptr = nullptr;
  mux.Handle("GET /stats", [&](vn::http::ResponseWriter& w, vn::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    // This request is itself in flight.
    w.Write(fmt::format("{{\"rss_kb\":{},\"in_flight\":{},\"connections\":{}}}\n", RssKB(),
                        server_ptr->RequestsInFlight() - 1, server_ptr->OpenConnections()));
  });
  vn::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = io_threads;
  vn::http::Server server(options, mux.AsHandler());
  server_ptr = &server;
  server.Start();
  fmt::print("listening on {}\n", server.LocalAddress());
  std::fflush(stdout);
  WaitForStdinEnd(std::chrono::hours(24));
  {
    std::lock_guard lock(mu);
    release->Close();
  }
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

std::string Flag(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(static_cast<unsigned>(std::stoul(Flag(argc, argv, "--io-threads", "0"))));
  if (mode == "hold") {
    return Hold(static_cast<std::uint16_t>(std::stoul(Flag(argc, argv, "--port", "0"))),
                std::stoi(Flag(argc, argv, "--conns", "100")), Flag(argc, argv, "--path", "/hello"),
                std::stoi(Flag(argc, argv, "--seconds", "120")));
  }
  std::fprintf(stderr, "usage: http_bench serve [--io-threads N] | hold --port P --conns N --path P [--seconds S]\n");
  return 2;
}
