#include "ticks/tick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "safe/safe.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "ticks/fake_tick_clock.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::ticks {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// One loop on a fake grid clock, run on a thread of its own until the test
// ends it.
class LoopThread {
 public:
  LoopThread(std::string label, base::Duration interval, const base::ClockFn& wall, TickClock& ticks, RunFn run)
      : stop_(base::Context::WithCancel(base::Context::Background())),
        runs_(base::Context::WithCancel(base::Context::Background())),
        thread_([=, this, &ticks] { Tick(stop_, runs_, label, interval, wall, ticks, run); }) {}
  ~LoopThread() { Stop(); }
  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context stop_;
  base::Context runs_;
  std::thread thread_;
};

TEST(Tick, NoRunComesAtStart) {
  FakeTickClock ticks;
  vn::testing::FakeClock wall;
  std::atomic<int> runs{0};
  LoopThread loop("tick test idle", 30s, wall.Fn(), ticks, [&](const base::Context&, base::TimePoint) { ++runs; });
  ASSERT_TRUE(ticks.AwaitSleepers(1));
  loop.Stop();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(TickRuns("tick test idle"), 0u);
}

// A run that outlasts its interval holds back the next one, never overlaps
// it: the tick that fell due meanwhile starts the next run as soon as the
// long one ends (its lateness is the lag), the others are dropped, and the
// long run counts as an overrun.
TEST(Tick, ASlowRunIsFollowedAtOnceAndNeverOverlapped) {
  const std::string label = "tick test slow run";
  FakeTickClock ticks;
  vn::testing::FakeClock wall;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::mutex mu;
  std::vector<base::TimePoint> times;
  const std::uint64_t runs_before = TickRuns(label);
  const std::uint64_t overruns_before = TickOverruns(label);
  const double seconds_before = TickSecondsTotal(label);

  LoopThread loop(label, 30s, wall.Fn(), ticks, [&](const base::Context&, base::TimePoint now) {
    int n = ++in_flight;
    most_in_flight = std::max(most_in_flight.load(), n);
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu);
      times.push_back(now);
      first = times.size() == 1;
    }
    if (first) {
      entered.set_value();
      released.wait();
    }
    --in_flight;
  });
  ASSERT_TRUE(ticks.AwaitSleeps(1));
  ticks.Advance(30s);  // the first run starts, on time
  entered.get_future().wait();
  EXPECT_EQ(TickLag(label), 0.0);
  ticks.Advance(70s);  // it runs until 100 s: the ticks of 60 s and 90 s fall due
  release.set_value();
  ASSERT_TRUE(ticks.AwaitSleeps(2));  // the second run is over; the loop waits for 120 s
  EXPECT_EQ(TickRuns(label), runs_before + 2);
  EXPECT_EQ(TickLag(label), 40.0);  // due at 60 s, started at 100 s
  EXPECT_EQ(TickOverruns(label), overruns_before + 1);
  EXPECT_EQ(TickSecondsTotal(label) - seconds_before, 70.0);
  EXPECT_GT(TickLastCompletion(label), 0.0);
  // Stamped with the daemon's clock (which --clock-offset shifts), not the
  // system's.
  EXPECT_EQ(TickLastCompletion(label), static_cast<double>(base::UnixSeconds(wall.Now())));

  ticks.Advance(20s);  // 120 s: back on the grid
  ASSERT_TRUE(ticks.AwaitSleeps(3));
  EXPECT_EQ(TickRuns(label), runs_before + 3);
  EXPECT_EQ(TickLag(label), 0.0);
  loop.Stop();
  EXPECT_EQ(most_in_flight, 1);
  // Each run is handed the daemon's clock, not the grid's.
  std::lock_guard<std::mutex> lock(mu);
  for (base::TimePoint t : times) EXPECT_EQ(t, wall.Now());
}

TEST(Tick, AFaultInARunIsRecoveredAndTheLoopGoesOn) {
  const std::string label = "tick test fault";
  FakeTickClock ticks;
  vn::testing::FakeClock wall;
  std::atomic<int> runs{0};
  vn::testing::LogCapture logs;
  const std::int64_t recovered_before = safe::Recovered();
  LoopThread loop(label, 30s, wall.Fn(), ticks, [&](const base::Context&, base::TimePoint) {
    if (++runs == 1) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(ticks.AwaitSleeps(1));
  ticks.Advance(30s);
  ASSERT_TRUE(ticks.AwaitSleeps(2));
  ticks.Advance(30s);
  ASSERT_TRUE(ticks.AwaitSleeps(3));
  loop.Stop();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(safe::Recovered(), recovered_before + 1);
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: panic recovered in " + label + ": boom (std::runtime_error)"));
}

}  // namespace
}  // namespace vn::ticks
