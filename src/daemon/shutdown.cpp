#include "daemon/shutdown.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "drain/scheduler.h"
#include "http/server.h"
#include "server/server.h"
#include "ticks/loops.h"

namespace vn::daemon {
namespace {

// Waits for the loops and the schedulers, each until `deadline` and then
// for whatever it had to cancel. The loops go first: a drain loop's last
// cycle may still be handing passes to its scheduler, which starts nothing
// once told to stop.
void stopBackground(ticks::Loops& loops, const std::vector<drain::Scheduler*>& schedulers,
                    std::chrono::steady_clock::time_point deadline) {
  loops.Stop(deadline);
  for (drain::Scheduler* s : schedulers) s->Stop(deadline);
}

}  // namespace

void gracefulShutdown(server::Server& api, http::Server& front, ticks::Loops& loops,
                      const std::vector<drain::Scheduler*>& schedulers, std::chrono::milliseconds budget) {
  base::Log("shutting down");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  api.StartDrain();
  for (drain::Scheduler* s : schedulers) s->BeginStop();

  // Background work is waited for on a thread of its own, so that it and
  // the requests in progress share one budget instead of queueing behind
  // each other. Should that thread not start, the wait happens here after
  // the front has stopped: later, never skipped.
  std::thread background;
  try {
    background = std::thread([&] { stopBackground(loops, schedulers, deadline); });
  } catch (const std::system_error& e) {
    base::Log("shutdown: waiting for background work after the HTTP server: {}", e.what());
  }

  bool finished = false;
  try {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    finished = front.Shutdown(std::max(left, std::chrono::milliseconds::zero()));
  } catch (const base::Error& e) {
    base::Log("shutdown: {}", e.what());
    finished = true;  // logged already; not a budget matter
  }
  if (!finished) {
    base::Log("shutdown budget ({}) exhausted: {}", base::FormatDuration(budget), base::ErrDeadlineExceeded.what());
  }

  if (background.joinable()) {
    background.join();
  } else {
    stopBackground(loops, schedulers, deadline);
  }
}

}  // namespace vn::daemon
