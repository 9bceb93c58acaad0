#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"

namespace vn::http {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, EveryTaskGetsItsOwnThread) {
  // Tasks that block until all of them run at once can only finish when the
  // pool never makes one wait for another.
  constexpr int kTasks = 64;
  WorkerPool pool({.stack_bytes = 256 * 1024, .idle_timeout = 10s});
  std::atomic<int> started{0};
  auto all = base::Signal::Make();
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      if (++started == kTasks) all->Close();
      all->WaitUntil(std::chrono::steady_clock::now() + 10s);
      ++finished;
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_TRUE(all->IsClosed());
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPoolTest, IdleThreadsAreReusedThenRetired) {
  WorkerPool pool({.stack_bytes = 256 * 1024, .idle_timeout = 200ms});
  for (int round = 0; round < 20; ++round) {
    pool.Submit([] {});
    pool.WaitIdle();
  }
  // Sequential tasks reuse the same thread (one may still be finishing).
  EXPECT_LE(pool.Threads(), 2u);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And a new task after retirement still runs.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  pool.WaitIdle();
  EXPECT_TRUE(ran.load());
}

TEST(WorkerPoolTest, DestructionWaitsForTasks) {
  std::atomic<bool> done{false};
  {
    WorkerPool pool;
    pool.Submit([&] {
      std::this_thread::sleep_for(50ms);
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace vn::http
