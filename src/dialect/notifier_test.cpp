#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {
namespace {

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

TEST(InProcessNotifierTest, OneNotifyWakesEveryEarlierWaiter) {
  inProcessNotifier n;
  constexpr int kWaiters = 4;
  std::atomic<int> ready{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<base::Signal>> taken(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    taken[i] = n.Wait();
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      taken[i]->Wait();
      woken.fetch_add(1);
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  n.Notify();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(InProcessNotifierTest, ConcurrentNotifyAndWait) {
  inProcessNotifier n;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) n.Notify();
  });
  // Every signal taken is closed by some later Notify.
  for (int i = 0; i < 200; ++i) n.Wait()->Wait();
  stop.store(true);
  notifier.join();
}

}  // namespace
}  // namespace vn::dialect::internal
