/*
 * Tests drive a Limiter with a fake clock that moves only when advanced, so every refill and wait
 * is exact. They check spending and refusal, unlimited and zero-burst keys, refunds, forgetting
 * and sweeping, a clock stepping back, the plan resolvers and concurrent takes.
 */
#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace vn::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Limiter, FullBucketThenRefusedWithWait) {
  testing::FakeClock clock;
  Limiter l(Fixed(2, 3), clock.Fn());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.RetryAfter("k").allowed) << i;
  // Rate 2, burst 3: a fourth take would leave -1, and one token takes 1/2 s, hence 500 ms.
  Wait w = l.RetryAfter("k");
  EXPECT_FALSE(w.allowed);
  EXPECT_EQ(w.wait, milliseconds(500));
  // Refused checks spend nothing: after the wait one token is there.
  clock.Advance(milliseconds(500));
  // 500 ms at rate 2 refills exactly one token, spent here, so the next Allow finds none.
  EXPECT_TRUE(l.RetryAfter("k").allowed);
  EXPECT_FALSE(l.Allow("k"));
  EXPECT_TRUE(l.Allow("other")) << "keys have their own buckets";
}

TEST(Limiter, UnlimitedAndZeroBurst) {
  testing::FakeClock clock;
  // Rate 0 stores a null bucket, so every check passes and Tokens is infinite, even for a key
  // never used.
  Limiter open(Fixed(0, 0), clock.Fn());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(open.RetryAfter("k").allowed);
  EXPECT_TRUE(std::isinf(open.Tokens("k")));
  EXPECT_TRUE(std::isinf(open.Tokens("unseen")));
  Limiter negative(Fixed(-1, 5), clock.Fn());
  EXPECT_TRUE(negative.Take("k").ok);

  Limiter closed(Fixed(1, 0), clock.Fn());
  // Burst 0 is below 1, so Reserve refuses outright and the wait stays zero rather than a time
  // that never comes.
  Wait w = closed.RetryAfter("k");
  EXPECT_FALSE(w.allowed);
  EXPECT_EQ(w.wait, base::Duration::zero()) << "no Retry-After for a bucket that never fills";
  EXPECT_FALSE(closed.Allow("k"));
  EXPECT_FALSE(closed.Take("k").ok);
  EXPECT_FALSE(closed.Peek("k").allowed);
}

TEST(Limiter, PeekSpendsNothing) {
  testing::FakeClock clock;
  Limiter l(Fixed(1, 1), clock.Fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Peek("k").allowed);
  EXPECT_TRUE(l.Allow("k"));
  // After Allow the count is 0; a take would reach -1, 1 s away at rate 1, and Peek gives the
  // token back, leaving 0.
  Wait w = l.Peek("k");
  EXPECT_FALSE(w.allowed);
  EXPECT_EQ(w.wait, seconds(1));
  EXPECT_DOUBLE_EQ(l.Tokens("k"), 0);
}

TEST(Limiter, RefundOnceNeverAboveBurst) {
  testing::FakeClock clock;
  Limiter l(Fixed(1, 2), clock.Fn());
  Taken a = l.Take("k");
  Taken b = l.Take("k");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_DOUBLE_EQ(l.Tokens("k"), 0);
  // Three calls, one through a copy sharing the flag, add back one token in all.
  a.refund();
  a.refund();
  Refund copy = a.refund;
  copy();
  EXPECT_DOUBLE_EQ(l.Tokens("k"), 1) << "a refund returns one token however often it is called";

  // The bucket refilled meanwhile: a late refund stops at the burst.
  clock.Advance(seconds(10));
  // Ten seconds at rate 1 would give 11 tokens, capped at burst 2.
  EXPECT_DOUBLE_EQ(l.Tokens("k"), 2);
  b.refund();
  EXPECT_DOUBLE_EQ(l.Tokens("k"), 2);

  Taken refused = l.Take("x");
  l.Take("x");
  // Reassigning drops the first take's refund uncalled; the third take finds 0 and is refused with
  // a 1 s wait.
  refused = l.Take("x");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.retry, seconds(1));
  refused.refund();  // does nothing
  EXPECT_DOUBLE_EQ(l.Tokens("x"), 0);
  Refund empty;
  empty();
}

TEST(Limiter, TokensOfUnseenKeyCreatesNoBucket) {
  testing::FakeClock clock;
  Limiter l(Fixed(1, 7), clock.Fn());
  EXPECT_DOUBLE_EQ(l.Tokens("new"), 7);
  EXPECT_EQ(l.Size(), 0u);
}

TEST(Limiter, ForgetAndSweep) {
  testing::FakeClock clock;
  int resolved = 0;
  Limiter l([&](const std::string&) { ++resolved; return Limits{1.0 / 60, 1}; }, clock.Fn());
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  l.Forget("a");
  EXPECT_TRUE(l.Allow("a")) << "a forgotten key starts full";
  EXPECT_EQ(resolved, 2);

  l.Allow("b");
  // b is last seen at minute 0 and a at minute 9; at minute 11 the cutoff is minute 1, so only b
  // is swept.
  clock.Advance(std::chrono::minutes(9));
  l.Allow("a");
  clock.Advance(std::chrono::minutes(2));
  l.Sweep(std::chrono::minutes(10));
  EXPECT_EQ(l.Size(), 1u);  // b idle 11 minutes, a 2
  EXPECT_TRUE(l.Allow("b")) << "a swept key starts full";
}

TEST(Limiter, ClockGoingBackRefillsNothing) {
  testing::FakeClock clock;
  Limiter l(Fixed(1, 1), clock.Fn());
  EXPECT_TRUE(l.Allow("k"));
  // Stepping back gives zero elapsed time, so the empty bucket refills nothing and refuses.
  clock.Advance(-seconds(30));
  EXPECT_FALSE(l.Allow("k"));
}

TEST(Limiter, PlanResolvers) {
  TenantLimits p;
  p.ingest = {.rate = 5, .burst = 7};
  p.data = {.rate = 0, .burst = 3};
  TenantLimitsOf limits_of = [&](const std::string&) { return p; };
  testing::FakeClock clock;
  Limiter ingest(IngestPlan(limits_of), clock.Fn());
  Limiter data(DataPlan(limits_of), clock.Fn());
  EXPECT_DOUBLE_EQ(ingest.Tokens("t"), 7);
  EXPECT_TRUE(std::isinf(data.Tokens("t")));
  // A plan change reaches a bucket only once it is forgotten.
  ingest.Allow("t");
  p.ingest.burst = 1;
  // The bucket kept burst 7 from its creation, so this take still succeeds despite the plan's new
  // burst of 1.
  EXPECT_TRUE(ingest.Allow("t"));
  ingest.Forget("t");
  // Forgetting makes the next use resolve burst 1 afresh: one token, then refusal, since the fake
  // clock never refills.
  EXPECT_TRUE(ingest.Allow("t"));
  EXPECT_FALSE(ingest.Allow("t"));
}

TEST(Limiter, ConcurrentUseNeverOverspends) {
  testing::FakeClock clock;
  // The clock never moves, so the final count is exactly 100 minus the tokens kept; the 200
  // odd-numbered takes that keep their token exceed the burst, so threads contend on a drained
  // bucket.
  Limiter l(Fixed(1, 100), clock.Fn());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Taken taken = l.Take("shared");
        if (taken.ok) {
          ++allowed;
          if (i % 2 == 0) {
            taken.refund();
            --allowed;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(l.Tokens("shared"), 100);
  EXPECT_DOUBLE_EQ(l.Tokens("shared"), 100 - allowed.load());
}

}  // namespace
}  // namespace vn::ratelimit
