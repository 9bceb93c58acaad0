// Store-internal: the once-a-minute gate of the background passes' failure
// logs. Each store keeps one deadline per kind of failure; every failure is
// still counted, only its log line is held back.
//
//   if (logDue(maintenance_log_after_, 60)) base::Log("...");
//
// Thread-safety: any thread; of several callers racing past the deadline
// exactly one is told to log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vn::store {

// True, and the deadline moved `every_seconds` ahead, when the steady
// clock has reached `after`; false otherwise.
inline bool logDue(std::atomic<std::int64_t>& after, std::int64_t every_seconds) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t due = after.load();
  return now >= due && after.compare_exchange_strong(due, now + every_seconds);
}

}  // namespace vn::store
