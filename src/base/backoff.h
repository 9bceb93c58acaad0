// Backoff: the exponential schedule of retries, one place for every queue
// that tries again later (deliveries, runbook actions, issue jobs).
//
//   base::Duration wait = base::Backoff(std::chrono::seconds(30), std::chrono::hours(1), attempts);
//   // attempts 0, 1, 2, ...: 30 s, 1 min, 2 min, ... 32 min, then 1 h
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace vn::base {

// The wait after `attempts` earlier failures: `first` doubled once per
// attempt, never more than `ceiling` (which Duration::max() leaves open; the
// doubling saturates instead of overflowing). A `first` of zero or less is
// answered as it is, as is anything for `attempts` of zero or less (within
// the ceiling).
Duration Backoff(Duration first, Duration ceiling, std::int64_t attempts);

}  // namespace vn::base
