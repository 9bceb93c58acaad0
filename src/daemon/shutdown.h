// The graceful shutdown that follows SIGINT or SIGTERM.
//
//   gracefulShutdown(*api, front, loops, schedulers);   // within kShutdownBudget
//   // only now may the tenant stores and the control database be closed
//
// Order: log "shutting down"; raise the API server's draining signal
// (parked long polls answer at once); tell the loops and the drain
// schedulers to start nothing more; then, at the same time, stop the HTTP
// front (connections that have not begun a request and idle keep-alive
// connections close at once, requests in progress may finish) and wait for
// the loop runs and drain passes in progress, both within one budget. A run
// or pass still going at the end of the budget has its context cancelled and
// is waited for all the same: it may be using a tenant store, and a store
// must never be closed under it. So when gracefulShutdown returns, no loop
// run or drain pass is running any more, and the caller closes the stores
// and then the control database.
//
// Runs on the thread of Run; call once.
#pragma once

#include <chrono>
#include <vector>

namespace vn::http {
class Server;
}  // namespace vn::http

namespace vn::server {
class Server;
}  // namespace vn::server

namespace vn::ticks {
class Loops;
}  // namespace vn::ticks

namespace vn::drain {
class Scheduler;
}  // namespace vn::drain

namespace vn::daemon {

// How long requests, loop runs and drain passes already under way may take
// to finish, counted from the start of the shutdown.
inline constexpr std::chrono::seconds kShutdownBudget{5};

// Shuts down as the header says. `schedulers` may be empty. An exhausted
// budget is logged ("shutdown budget (5s) exhausted: ...", and by the loops
// and schedulers for their own late work) and the shutdown goes on. Returns
// only after every loop run and drain pass has returned; HTTP handlers past
// the budget have had their contexts cancelled (the front's destructor
// waits for them). Never throws.
void gracefulShutdown(server::Server& api, http::Server& front, ticks::Loops& loops,
                      const std::vector<drain::Scheduler*>& schedulers,
                      std::chrono::milliseconds budget = kShutdownBudget);

}  // namespace vn::daemon
