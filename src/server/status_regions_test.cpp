// Texts and classes of the check panels.
#include "server/status_regions.h"

#include <gtest/gtest.h>

#include "config/zones.h"

namespace vn::server::internal {
namespace {

// Only the run counts are set; the latency fields keep their defaults.
store::CheckBucket Bucket(std::int64_t up, std::int64_t degraded, std::int64_t down, std::int64_t maintenance) {
  store::CheckBucket b;
  b.Up = up;
  b.Degraded = degraded;
  b.Down = down;
  b.Maintenance = maintenance;
  return b;
}

TEST(StatusRegionsTest, LatencyTexts) {
  struct Case {
    double ms;
    const char* want;
  } cases[] = {{999.4, "999 ms"}, {999.5, "1.0 s"}, {1234, "1.2 s"}, {0.5, "1 ms"}, {12, "12 ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(formatLatency(c.ms), c.want);
  }
}

TEST(StatusRegionsTest, CellsAndTheirLabels) {
  const config::Zone utc = config::Zone::Utc();
  struct Case {
    store::CheckBucket b;
    const char* cls;
    const char* label;
  } cases[] = {
      {Bucket(5, 0, 1, 0), "major", "00:05: 6 checks, 1 failed"},
      {Bucket(1, 2, 0, 0), "degraded", "00:05: 3 checks, 2 degraded"},
      {Bucket(1, 0, 0, 0), "ok", "00:05: 1 check"},
      {Bucket(0, 0, 0, 3), "maintenance", "00:05: under maintenance"},
      {Bucket(0, 0, 0, 0), "nodata", "00:05: no checks ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(runClass(c.b), c.cls);
    // Start 300 is five minutes past the epoch, hence the "00:05" prefix in UTC.
    EXPECT_EQ(runLabel(300, c.b, utc), c.label);
  }
}

TEST(StatusRegionsTest, RegionStatusAndNames) {
  struct Case {
    std::int64_t checks, down, degraded;
    const char* label;
    const char* state;
  } cases[] = {
      {1, 1, 0, "Failing", "major"},       {3, 2, 0, "2 of 3 failing", "major"},
      {1, 0, 1, "Degraded", "degraded"},   {4, 0, 1, "1 of 4 degraded", "degraded"},
      {1, 0, 0, "Passing", "operational"}, {5, 0, 0, "All 5 passing", "operational"},
  };
  // regionStatus reads only the three counts, so the buckets map stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegionTally t;
    t.checks = c.checks;
    t.down = c.down;
    t.degraded = c.degraded;
    auto [label, state] = regionStatus(t);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(state, c.state);
  }
  // A known code maps to its city, while an unknown one comes back unchanged and gets no separate
  // code on the page.
  EXPECT_EQ(regionName("eu-fra"), "Frankfurt");
  EXPECT_EQ(regionName("sa-bog"), "sa-bog");
}

}  // namespace
}  // namespace vn::server::internal
