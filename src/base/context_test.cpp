/*
 * Tests Context cancellation and deadlines together with the Signal that waits depend on. The
 * Context tests check three things: cancellation flows from parent to child but not back, a
 * child's deadline is clamped to its parent's earlier one, and WaitFor reports whichever of a
 * signal close or a cancel comes first. In the wait tests a helper thread closes or cancels after
 * a short sleep. The Signal tests check that callbacks run exactly once, that removed ids are
 * skipped in every removal order, and that WaitUntil sees a close made on another thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace vn::base {
namespace {

using namespace std::chrono_literals;

// The cancelled child must leave its parent running. A sibling made afterwards must then end with
// the parent, and its error must be ErrCanceled rather than a deadline error.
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

// The 1h inner timeout is clamped to the outer 10ms, so both deadlines are equal. A wait on a
// Signal nobody closes can only end through that deadline.
TEST(Context, DeadlineIsEarliestOfChain) {
  Context outer = Context::WithTimeout(Context::Background(), 10ms);
  Context inner = Context::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  Signal never;
  EXPECT_EQ(WaitFor(inner, never), WaitResult::kDeadline);
  EXPECT_TRUE(inner.Err()->Is(ErrDeadlineExceeded));
}

// The same ctx is reused. After the first wait ends by the signal, ctx is still live, so the
// second wait on an open signal can only end by the second thread's cancel. Once ctx is cancelled,
// SleepFor answers false instead of sleeping the hour.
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

// Close runs the kept callback once even when called twice, and never runs the removed one.
// Registering on a signal that is already closed runs the callback during OnClose and returns id
// 0.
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

// Removals in every order leave holes that are swept out; whatever stays
// registered runs exactly once, and a removed or unknown id is ignored.
TEST(Signal, RemovedCallbacksNeverRunWhateverTheOrderOfRemoval) {
  // The four orders remove 48, 48, 32 and all 64 callbacks, in a forward or a backward pass.
  constexpr int kN = 64;
  struct Order {
    const char* name;
    std::function<bool(int)> removed;  // which of the kN callbacks go
    bool backwards;                    // removed newest first
  };
  const Order orders[] = {
      {"oldest first", [](int i) { return i < 48; }, false},
      {"newest first", [](int i) { return i >= 16; }, true},
      {"every other", [](int i) { return i % 2 == 0; }, false},
      {"all", [](int) { return true; }, true},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    auto sig = Signal::Make();
    std::vector<int> runs(kN, 0);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kN; ++i) ids.push_back(sig->OnClose([&runs, i] { ++runs[i]; }));
    for (int k = 0; k < kN; ++k) {
      // Backwards maps k=0 to i=63, so "newest first" removes ids 63 down to 16.
      const int i = o.backwards ? kN - 1 - k : k;
      if (o.removed(i)) sig->RemoveCallback(ids[i]);
    }
    for (int i = 0; i < kN; ++i) {
      if (o.removed(i)) sig->RemoveCallback(ids[i]);  // a second time
    }
    sig->RemoveCallback(1'000'000);
    sig->Close();
    // Streaming i names the callback index whose run count is wrong.
    for (int i = 0; i < kN; ++i) EXPECT_EQ(runs[i], o.removed(i) ? 0 : 1) << i;
  }
}

// A deadline of now on an open signal must give false. The max time_point waits without limit
// until the other thread's Close, and the final Wait on a closed signal must return rather than
// block.
TEST(Signal, WaitUntilSeesACloseFromAnotherThread) {
  auto sig = Signal::Make();
  EXPECT_FALSE(sig->WaitUntil(Signal::Clock::now()));
  std::thread closer([&] { sig->Close(); });
  EXPECT_TRUE(sig->WaitUntil(Signal::Clock::time_point::max()));
  closer.join();
  sig->Wait();
}

}  // namespace
}  // namespace vn::base
