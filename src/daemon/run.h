// The daemon's life: settings, storage, serving, and shutdown on a signal.
//
//   vn::daemon::Run({.version = "api-1.1.0", .role = "self-host", .args = args});
//
// Run blocks until SIGINT or SIGTERM (then shuts down gracefully and
// returns), or until start-up or the listener fails (then it throws).
// Call it once per process, from the main thread, before any other thread
// exists: it blocks SIGINT and SIGTERM for every thread it starts.
#pragma once

#include "daemon/settings.h"

namespace vn::daemon {

// Runs the daemon. Returns after a graceful shutdown, after printing the
// control-schema version, or (later) after a one-shot backup.
// Throws: base::ErrHelp (a help request: exit 0), ErrFlags (exit 2), and any
// other base::Error for a refused setting or a failed start (exit 1).
void Run(const Config& config);

}  // namespace vn::daemon
