/*
 * Checks Backoff against a table of first wait, ceiling and attempt count, covering the doubling,
 * the cap, inputs of zero or less, and an open ceiling.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Backoff, DoublesPerAttemptUpToTheCeiling) {
  struct Case {
    const char* name;
    Duration first;
    Duration ceiling;
    std::int64_t attempts;
    Duration want;
  };
  // 30 s doubled six times is 32 min, and a seventh doubling would be 64 min, past the 1 h
  // ceiling, so the cap answers. With a 60 s first wait and an open ceiling, six doublings give
  // 3840 s, while a thousand saturate at Duration::max() instead of overflowing.
  const Case cases[] = {
      {"no attempt yet", seconds(30), hours(1), 0, seconds(30)},
      {"one", seconds(30), hours(1), 1, minutes(1)},
      {"six", seconds(30), hours(1), 6, minutes(32)},
      {"capped", seconds(30), hours(1), 7, hours(1)},
      {"far past the cap", seconds(30), hours(1), 1'000'000, hours(1)},
      {"exactly the ceiling", seconds(30), minutes(2), 2, minutes(2)},
      {"a first wait past the ceiling", hours(2), hours(1), 0, hours(1)},
      {"negative attempts", seconds(30), hours(1), -3, seconds(30)},
      {"zero first", Duration::zero(), hours(1), 5, Duration::zero()},
      {"negative first", -seconds(5), hours(1), 5, -seconds(5)},
      {"open ceiling", seconds(60), Duration::max(), 6, seconds(3840)},
      {"open ceiling saturates", seconds(60), Duration::max(), 1'000, Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Backoff(c.first, c.ceiling, c.attempts), c.want);
  }
}

}  // namespace
}  // namespace vn::base
