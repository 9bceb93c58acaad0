#include "daemon/shutdown.h"

#include "base/duration.h"
#include "base/log.h"
#include "http/server.h"

namespace vn::daemon {

void gracefulShutdown(http::Server& server) {
  base::Log("shutting down");
  bool finished = false;
  try {
    finished = server.Shutdown(kShutdownBudget);
  } catch (const base::Error& e) {
    base::Log("shutdown: {}", e.what());
    return;
  }
  if (!finished) {
    base::Log("shutdown budget ({}) exhausted: {}", base::FormatDuration(kShutdownBudget),
              base::ErrDeadlineExceeded.what());
  }
}

}  // namespace vn::daemon
