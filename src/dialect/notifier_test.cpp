#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {
namespace {

using namespace std::chrono_literals;

// Far longer than any wake-up takes; reached only when one is lost.
constexpr auto kGenerous = 30s;

TEST(InProcessNotifierTest, WaitThenNotifyCloses) {
  inProcessNotifier n;
  auto s = n.Wait();
  EXPECT_FALSE(s->IsClosed());
  n.Notify();
  EXPECT_TRUE(s->IsClosed());
}

TEST(InProcessNotifierTest, NotifyThenWaitStaysOpen) {
  inProcessNotifier n;
  n.Notify();
  auto s = n.Wait();
  EXPECT_FALSE(s->IsClosed());
  n.Notify();
  EXPECT_TRUE(s->IsClosed());
}

TEST(InProcessNotifierTest, SameRoundSharesOneSignal) {
  inProcessNotifier n;
  EXPECT_EQ(n.Wait(), n.Wait());
  auto before = n.Wait();
  n.Notify();
  EXPECT_NE(n.Wait(), before);
}

TEST(InProcessNotifierTest, OneNotifyReleasesEveryWaiterThatTookItsSignalBefore) {
  inProcessNotifier n;
  constexpr int kWaiters = 4;
  std::latch parked(kWaiters);
  // Each waiter's own verdict: a waiter the Notify forgot times out and
  // says so, instead of hanging the test.
  std::vector<char> released(kWaiters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i, s = n.Wait()] {
      parked.count_down();
      released[i] = s->WaitUntil(base::Signal::Clock::now() + kGenerous);
    });
  }
  parked.wait();
  n.Notify();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(released[i]) << "waiter " << i;
}

// Waits and Notifies racing: whatever signal a Wait hands out, a later
// Notify must close it. A lost wake-up (a signal swapped out without being
// closed, as when two Notifies replace the same one) leaves a waiter parked
// for good; here it shows as a timeout.
TEST(InProcessNotifierTest, NoWakeUpIsLostBetweenAWaitAndTheNextNotify) {
  inProcessNotifier n;
  constexpr int kWaiters = 4;
  constexpr int kRounds = 500;
  std::atomic<bool> stop{false};
  // Two notifiers without pause, racing with each other and every Wait.
  std::vector<std::thread> storm;
  for (int i = 0; i < 2; ++i) {
    storm.emplace_back([&] {
      while (!stop.load()) n.Notify();
    });
  }
  std::atomic<int> lost{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_ptr<base::Signal> s = n.Wait();
        if (!s->WaitUntil(base::Signal::Clock::now() + kGenerous)) {
          lost.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : waiters) t.join();
  stop.store(true);
  for (auto& t : storm) t.join();
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace vn::dialect::internal
