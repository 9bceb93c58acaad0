// The per-session bound on parked long polls of portal sessions: a browser
// session may hold at most kMaxWebParks polls parked at once, so one tab
// left open many times cannot hold the server's parked-request budget.
//
//   if (!counter.enter(digest)) return refuse();  // 429
//   ...park...
//   counter.leave(digest);
//
// Thread-safety: thread-safe; each call holds the mutex for one map update.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"

namespace vn::server {

inline constexpr int kMaxWebParks = 8;

class ParkCounter {
 public:
  ParkCounter() = default;
  ParkCounter(const ParkCounter&) = delete;
  ParkCounter& operator=(const ParkCounter&) = delete;

  // Counts one more parked poll of the session with this token digest; false
  // (nothing counted) when it already has kMaxWebParks.
  [[nodiscard]] bool enter(const std::string& digest);
  // Counts one fewer; the session's entry goes when its last poll leaves.
  // Call once per successful enter.
  void leave(const std::string& digest);
  // The polls the session has parked now.
  int open(const std::string& digest) const;

 private:
  mutable std::mutex mu_;
  // Only sessions with a parked poll have an entry, so the map is bounded by
  // the server's bound on parked requests.
  std::map<std::string, int, std::less<>> open_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::server
