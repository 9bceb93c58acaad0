#include "base/backoff.h"

#include <algorithm>

namespace vn::base {

Duration Backoff(Duration first, Duration ceiling, std::int64_t attempts) {
  Duration delay = first;
  for (std::int64_t i = 0; i < attempts && delay < ceiling && delay > Duration::zero(); ++i) {
    // Past half the ceiling the doubled delay is the ceiling: saying so
    // keeps an open ceiling (Duration::max()) from overflowing.
    delay = delay > ceiling / 2 ? ceiling : delay * 2;
  }
  return std::min(delay, ceiling);
}

}  // namespace vn::base
