// server_chain_bench: GET /healthz through the API server's whole chain
// (version handshake, API cache header, request metrics, router, handler)
// against the same handler on the bare front, driven by
// bench/server_chain.sh.
//
//   server_chain_bench serve --mode chain|bare
//
// Serves on 127.0.0.1:0 over a fresh SQLite control database until standard
// input ends, printing "listening on 127.0.0.1:PORT" once it accepts.
// "chain" serves the handler the daemon serves (Server::Mux); "bare" calls
// the health handler directly from the front, with no layer and no router.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "control/control.h"
#include "control/manager.h"
#include "http/server.h"
#include "server/server.h"

namespace vn::server {

// The benchmark's way to the handler behind the chain.
class ServerTestPeer {
 public:
  static void Healthz(Server& s, http::ResponseWriter& w, http::Request& r) { s.handleHealthz(w, r); }
};

}  // namespace vn::server

namespace {

using namespace std::chrono_literals;

void WaitForStdinEnd() {
  char buf[256];
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if (read(0, buf, sizeof buf) <= 0) return;
  }
}

int Serve(const std::string& mode) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vn-chain-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = tmpl;
  {
    auto control = vn::control::Control::OpenWith(nullptr, dir.string());
    vn::control::Control& c = *control;
    auto manager = vn::control::NewManager(
        nullptr, (dir / "tenants").string(), 10min, vn::base::WallClock(),
        [&c](const std::string& id) { return c.TenantPlan(id).Quota(); },
        [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    auto api = vn::server::Server::New(c, *manager, "api-1.1.0", "self-host");
    vn::http::ServerOptions options;
    options.address = "127.0.0.1:0";
    vn::http::Handler handler;
    if (mode == "chain") {
      options.body_limit = [&api](const vn::http::Request& r) { return api->BodyLimit(r); };
      handler = api->Mux();
    } else {
      handler = [&api](vn::http::ResponseWriter& w, vn::http::Request& r) {
        vn::server::ServerTestPeer::Healthz(*api, w, r);
      };
    }
    vn::http::Server front(options, handler);
    front.Start();
    fmt::print("listening on {}\n", front.LocalAddress());
    std::fflush(stdout);
    WaitForStdinEnd();
    front.Shutdown(5s);
    manager->Close();
    control->Close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0 && std::strcmp(argv[2], "--mode") == 0 &&
      (std::strcmp(argv[3], "chain") == 0 || std::strcmp(argv[3], "bare") == 0)) {
    return Serve(argv[3]);
  }
  std::fprintf(stderr, "usage: server_chain_bench serve --mode chain|bare\n");
  return 2;
}
