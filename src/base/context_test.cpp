#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace vn::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  Context other = Context::WithCancel(parent);
  parent.Cancel();
  EXPECT_TRUE(other.Done());
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_TRUE(other.Err()->Is(ErrCanceled));
}

TEST(Context, DeadlineIsEarliestOfChain) {
  Context outer = Context::WithTimeout(Context::Background(), 10ms);
  Context inner = Context::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  Signal never;
  EXPECT_EQ(WaitFor(inner, never), WaitResult::kDeadline);
  EXPECT_TRUE(inner.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, WaitForWakesOnSignalOrCancel) {
  auto sig = Signal::Make();
  Context ctx = Context::WithCancel(Context::Background());
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    sig->Close();
  });
  EXPECT_EQ(WaitFor(ctx, *sig), WaitResult::kSignaled);
  closer.join();

  auto open = Signal::Make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  EXPECT_EQ(WaitFor(ctx, *open), WaitResult::kCancelled);
  canceller.join();
  EXPECT_FALSE(SleepFor(ctx, 1h));
}

TEST(Signal, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
  auto sig = Signal::Make();
  int runs = 0;
  sig->OnClose([&] { ++runs; });
  std::uint64_t removed = sig->OnClose([&] { runs += 100; });
  sig->RemoveCallback(removed);
  sig->Close();
  sig->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sig->OnClose([&] { ++runs; }), 0u);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vn::base
