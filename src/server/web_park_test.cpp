/*
 * Tests the per-session parked-poll bound: the cap and the slot a leave frees, the entry dropped
 * on the last leave, and that racing enters admit exactly the cap.
 */
#include "server/web_park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vn::server {
namespace {

TEST(ParkCounter, EightPerSessionUntilOneLeaves) {
  ParkCounter c;
  for (int i = 0; i < kMaxWebParks; ++i) ASSERT_TRUE(c.enter("a")) << i;
  EXPECT_FALSE(c.enter("a"));
  EXPECT_EQ(c.open("a"), kMaxWebParks) << "a refused poll is not counted";
  EXPECT_TRUE(c.enter("b")) << "another session has its own count";
  c.leave("a");
  EXPECT_TRUE(c.enter("a"));
  EXPECT_FALSE(c.enter("a"));
}

TEST(ParkCounter, TheLastLeaveForgetsTheSession) {
  ParkCounter c;
  ASSERT_TRUE(c.enter("a"));
  ASSERT_TRUE(c.enter("a"));
  c.leave("a");
  EXPECT_EQ(c.open("a"), 1);
  c.leave("a");
  EXPECT_EQ(c.open("a"), 0);
  c.leave("a");  // nothing to forget: no count below zero
  EXPECT_EQ(c.open("a"), 0);
  // A full kMaxWebParks enters still succeed, so the stray leave lowered nothing.
  for (int i = 0; i < kMaxWebParks; ++i) ASSERT_TRUE(c.enter("a")) << i;
}

TEST(ParkCounter, ConcurrentPollsNeverExceedTheBound) {
  ParkCounter c;
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  // 32 threads race on one digest; the mutex must admit exactly kMaxWebParks, as counted both by
  // the threads and by open.
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      if (c.enter("a")) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kMaxWebParks);
  EXPECT_EQ(c.open("a"), kMaxWebParks);
}

}  // namespace
}  // namespace vn::server
