#include "ticks/ticker.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "ticks/fake_tick_clock.h"

namespace vn::ticks {
namespace {

using namespace std::chrono_literals;
using TimePoint = TickClock::TimePoint;

// Calls Next on a thread of its own; the test moves the clock meanwhile.
std::future<std::optional<TimePoint>> NextAsync(Ticker& ticker, const base::Context& ctx) {
  return std::async(std::launch::async, [&ticker, ctx] { return ticker.Next(ctx); });
}

TEST(Ticker, TheFirstTickComesOneIntervalAfterStart) {
  FakeTickClock clock;
  const TimePoint start = clock.Now();
  Ticker ticker(clock, 30s);
  clock.Advance(29s);
  // Not due yet: Next waits on the clock (and a cancellation ends the wait
  // without a tick).
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto pending = NextAsync(ticker, ctx);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ctx.Cancel();
  EXPECT_EQ(pending.get(), std::nullopt);
  // Due at start + 30 s exactly.
  auto next = NextAsync(ticker, base::Context::Background());
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1s);
  EXPECT_EQ(next.get(), start + 30s);
}

TEST(Ticker, TicksFollowTheGridSetAtStart) {
  FakeTickClock clock;
  const TimePoint start = clock.Now();
  Ticker ticker(clock, 30s);
  for (int i = 1; i <= 3; ++i) {
    // Each taken a little late: the grid, not the taking, sets the next one.
    clock.Advance(i == 1 ? 37s : 30s);
    EXPECT_EQ(ticker.Next(base::Context::Background()), start + 30s * i);
  }
}

// A tick that fell due while the loop was busy is taken at once; every
// further one that fell due meanwhile is dropped, and the loop is back on
// its grid.
TEST(Ticker, MissedTicksAreDropped) {
  FakeTickClock clock;
  const TimePoint start = clock.Now();
  Ticker ticker(clock, 30s);
  clock.Advance(30s);
  ASSERT_EQ(ticker.Next(base::Context::Background()), start + 30s);
  clock.Advance(65s);  // a run until start + 95 s: the ticks of 60 s and 90 s fall due
  EXPECT_EQ(ticker.Next(base::Context::Background()), start + 60s);
  auto next = NextAsync(ticker, base::Context::Background());
  ASSERT_TRUE(clock.AwaitSleepers(1));  // 90 s was dropped: it waits for 120 s
  clock.Advance(25s);
  EXPECT_EQ(next.get(), start + 120s);
}

TEST(Ticker, ACancelledContextEndsAtOnce) {
  FakeTickClock clock;
  Ticker ticker(clock, 30s);
  clock.Advance(90s);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_EQ(ticker.Next(ctx), std::nullopt);
}

}  // namespace
}  // namespace vn::ticks
