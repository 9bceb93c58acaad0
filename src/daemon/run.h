// The daemon's life: settings, storage, serving, background work, and
// shutdown on a signal.
//
//   vn::daemon::Run({.version = "api-1.1.0", .role = "self-host", .args = args});
//
// Run blocks until SIGINT or SIGTERM (then shuts down gracefully and
// returns), or until start-up or the listener fails (then it throws).
// Call it once per process, from the main thread, before any other thread
// exists: it blocks SIGINT and SIGTERM for every thread it starts.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "daemon/drains.h"
#include "daemon/settings.h"

namespace vn::control {
class Control;
class Manager;
}  // namespace vn::control

namespace vn::http {
class Mux;
}  // namespace vn::http

namespace vn::push {
class Pusher;
}  // namespace vn::push
namespace vn::server {
class Server;
}  // namespace vn::server

namespace vn::daemon {

// What a hook of Options is handed: the daemon's parts, valid until Run
// returns.
struct Runtime {
  control::Control& control;
  control::Manager& manager;
  server::Server& server;
  base::ClockFn clock;  // the daemon's clock
  const push::Pusher* pusher = nullptr;  // the push channel (Options::push); null without one
};

// Hooks for a caller of Run that extends the daemon: a deployment with more
// routes or more outbound work, or a test. The entry point passes none.
struct Options {
  // Each registers routes beside the route table, behind the same
  // middleware chain. Called once, on the start-up thread, before serving.
  std::vector<std::function<void(http::Mux&, const Runtime&)>> routes;
  // Drains that run after the built-in ones, each on a scheduler and a loop
  // of its own.
  std::vector<DrainSpec> drains;
  // The trust store of issue-tracker calls (a throwaway CA in tests);
  // empty: the system's.
  std::string tracker_ca_file;
  // The hosted role's push channel, built over the control database: it
  // becomes the sender's "apns" channel and Runtime::pusher. Empty: no push
  // channel, and an "apns" delivery fails as an unknown type. What it
  // throws ends start-up as "push plane: ...".
  std::function<std::unique_ptr<push::Pusher>(control::Control&)> push;
  // Whether the member and integration routes answer the push device
  // registry's counts.
  bool push_registry = false;
  // The caller's own flags (ParseSettings), read before any hook above is
  // called.
  ExtraFlags flags;
};

// Runs the daemon. Returns after a graceful shutdown, after printing the
// control-schema version, or after a one-shot backup.
// Throws: base::ErrHelp (a help request: exit 0), ErrFlags (exit 2), and any
// other base::Error for a refused setting or a failed start (exit 1).
void Run(const Config& config, const Options& options = {});

// Run for an executable's main: logs a failure and answers the exit status
// (0 after a graceful end or a help request, 2 when the command line does
// not parse, 1 for every other failure).
int RunMain(const Config& config, const Options& options = {});

}  // namespace vn::daemon
