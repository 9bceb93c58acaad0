// The process's record of database outages, so that a server restart or a
// full connection table costs the log two lines (its start and its end)
// rather than one per request that meets it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "dialect/database.h"
#include "dialect/postgres_internal.h"
#include "dialect/statement_context.h"

namespace vn::dialect::internal {
namespace {

class Outages {
 public:
  void Failed(const base::Error& why) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
      if (down_.load(std::memory_order_relaxed)) return;
      down_.store(true, std::memory_order_release);
      since_ = Clock::now();
      failures_ = 1;
    }
    base::Log("WARNING database unavailable ({}); requests that need it are answered 503 until it is back",
              why.what());
  }

  void Connected() {
    // Every connection made passes here: while nothing is down it costs
    // one load.
    if (!down_.load(std::memory_order_acquire)) return;
    std::int64_t failures = 0;
    double seconds = 0;
    {
      std::lock_guard lock(mu_);
      if (!down_.load(std::memory_order_relaxed)) return;
      down_.store(false, std::memory_order_release);
      failures = failures_;
      seconds = std::chrono::duration<double>(Clock::now() - since_).count();
    }
    base::Log("database available again after {:.1f}s ({} failed attempts to reach it)", seconds, failures);
  }

 private:
  std::atomic<bool> down_{false};  // written under mu_
  std::mutex mu_;
  Clock::time_point since_ VN_GUARDED_BY(mu_);
  std::int64_t failures_ VN_GUARDED_BY(mu_) = 0;
};

Outages& outages() {
  static Outages o;
  return o;
}

}  // namespace

void throwUnavailable(const base::Error& why) {
  // Logged before the thread's own lines are held back.
  outages().Failed(why);
  if (ConnectionWaitContext* waits = ConnectionWaitContext::Current()) waits->MarkUnavailable();
  throw UnavailableError(why);
}

void noteConnected() { outages().Connected(); }

}  // namespace vn::dialect::internal
