// The graceful shutdown that follows SIGINT or SIGTERM.
//
//   gracefulShutdown(server);   // logs, drains, stops within 5 s
//
// Runs on the thread of Run; safe to call once.
#pragma once

#include <chrono>

namespace vn::http {
class Server;
}

namespace vn::daemon {

// How long requests already being answered may take to finish.
inline constexpr std::chrono::seconds kShutdownBudget{5};

// Logs "shutting down", releases connections that have not begun a request,
// and stops the HTTP server within kShutdownBudget; an exhausted budget is
// logged and the shutdown goes on. Never throws.
void gracefulShutdown(http::Server& server);

}  // namespace vn::daemon
