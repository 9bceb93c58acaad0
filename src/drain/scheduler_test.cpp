#include "drain/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "drain/drain_test_util.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace vn::drain {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeNow;
using testing::TenantIDs;
using testing::TestPasses;
using vn::testing::Eventually;

SchedulerOptions Options(std::size_t workers = 8, std::size_t slow_cap = 4) {
  return SchedulerOptions{
      .label = "test drain", .workers = workers, .slow_cap = slow_cap, .slow_after = 5s, .now = FakeNow};
}

std::set<std::string> SetOf(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Runs one cycle over `tenants` to completion, each pass over a tenant in
// `slow` taking 6 s, so that those tenants are slow at the next tick.
void MakeSlow(Scheduler& s, TestPasses& p, const std::vector<std::string>& tenants, const std::set<std::string>& slow) {
  for (const std::string& t : tenants) p.SetTakes(t, slow.contains(t) ? 6s : 0s);
  p.SetTenants(tenants);
  const int before = p.TotalPasses();
  s.Tick();
  ASSERT_TRUE(p.WaitFinished(before + static_cast<int>(tenants.size())));
  ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }));
  for (const std::string& t : tenants) {
    ASSERT_EQ(s.StateOf(t)->slow, slow.contains(t)) << t;
    p.SetTakes(t, 0s);
  }
}

TEST(Scheduler, TwentyFastTenantsRunEightAtATimeAndRotateTheStart) {
  TestPasses p;
  const std::vector<std::string> ids = TenantIDs(20);
  p.SetTenants(ids);
  p.HoldAll();
  Scheduler s(Options(), p.Tenants(), p.Pass());

  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == 8; }));
  EXPECT_EQ(SetOf(p.Started()), std::set<std::string>(ids.begin(), ids.begin() + 8));
  EXPECT_TRUE(s.StateOf("t08")->queued);

  // A tick while every tenant is queued or running queues nobody twice.
  s.Tick();

  // A finishing worker starts the next queued tenant without a tick.
  p.Release("t03");
  ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == 9; }));
  EXPECT_EQ(p.Started().back(), "t08");

  p.ReleaseAll();
  ASSERT_TRUE(p.WaitFinished(20));
  ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }));
  for (const std::string& t : ids) EXPECT_EQ(p.Passes(t), 1) << t;
  EXPECT_EQ(p.MaxConcurrent(SetOf(ids)), 8);

  // Each tick starts its queueing one tenant further down the list: the
  // first at t00, the second at t01, this third one at t02.
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == 28; }));
  const std::vector<std::string> started = p.Started();
  std::vector<std::string> third(started.begin() + 20, started.end());
  EXPECT_EQ(SetOf(third), std::set<std::string>(ids.begin() + 2, ids.begin() + 10));
  p.ReleaseAll();
}

TEST(Scheduler, SlowTenantMovesToTheSlowLaneAndBack) {
  TestPasses p;
  Scheduler s(Options(), p.Tenants(), p.Pass());
  p.SetTenants({"a"});

  p.SetTakes("a", 6s);
  s.Tick();
  ASSERT_TRUE(p.WaitFinished(1));
  ASSERT_TRUE(Eventually([&] { return !s.StateOf("a")->in_flight; }));
  EXPECT_TRUE(s.StateOf("a")->slow);
  EXPECT_EQ(s.StateOf("a")->slow_passes, 1);

  s.Tick();
  ASSERT_TRUE(p.WaitFinished(2));
  ASSERT_TRUE(Eventually([&] { return !s.StateOf("a")->in_flight; }));
  EXPECT_EQ(s.StateOf("a")->slow_passes, 2);

  // Exactly the threshold counts as slow; 1 s returns it to the fast lane
  // with its count reset.
  p.SetTakes("a", 5s);
  s.Tick();
  ASSERT_TRUE(p.WaitFinished(3));
  ASSERT_TRUE(Eventually([&] { return !s.StateOf("a")->in_flight; }));
  EXPECT_EQ(s.StateOf("a")->slow_passes, 3);

  p.SetTakes("a", 1s);
  s.Tick();
  ASSERT_TRUE(p.WaitFinished(4));
  ASSERT_TRUE(Eventually([&] { return !s.StateOf("a")->in_flight; }));
  EXPECT_FALSE(s.StateOf("a")->slow);
  EXPECT_EQ(s.StateOf("a")->slow_passes, 0);
}

TEST(Scheduler, FastTenantsNeverWaitBehindASlowOne) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/2, /*slow_cap=*/1), p.Tenants(), p.Pass());
  const std::vector<std::string> fast = TenantIDs(6, "f");
  std::vector<std::string> all = fast;
  all.push_back("slow");
  MakeSlow(s, p, all, {"slow"});

  // The slow tenant's pass now hangs on one worker; cycle after cycle every
  // fast tenant still gets its pass on the other.
  p.Hold("slow");
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("slow"));
  for (int cycle = 1; cycle <= 3; ++cycle) {
    if (cycle > 1) s.Tick();
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& f : fast) {
        if (p.Passes(f) != cycle + 1) return false;
      }
      return true;
    })) << "cycle "
        << cycle;
    // A pass is counted when it starts; a tenant whose pass has not yet
    // ended is skipped by the next tick, as it should be.
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& f : fast) {
        if (s.StateOf(f)->in_flight) return false;
      }
      return true;
    })) << "cycle "
        << cycle;
  }
  EXPECT_EQ(p.Passes("slow"), 2);
  p.ReleaseAll();
}

TEST(Scheduler, SlowLaneHoldsAtMostItsCapWhileFastTenantsWaitAndPicksAlternate) {
  TestPasses p;
  Scheduler s(Options(), p.Tenants(), p.Pass());
  const std::vector<std::string> slow = TenantIDs(6, "s");
  const std::vector<std::string> fast = TenantIDs(10, "f");
  std::vector<std::string> all = slow;
  all.insert(all.end(), fast.begin(), fast.end());
  MakeSlow(s, p, all, SetOf(slow));
  const std::set<std::string> slow_set = SetOf(slow);
  const int before = p.TotalPasses();

  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == before + 8; }));
  const std::vector<std::string> started = p.Started();
  std::vector<std::string> picks(started.begin() + before, started.end());
  EXPECT_EQ(std::count_if(picks.begin(), picks.end(), [&](const std::string& t) { return slow_set.contains(t); }), 4);

  // Each worker freed while fast tenants wait goes to a fast tenant: the
  // slow lane stays at four. One release at a time, each followed by the
  // start it causes.
  auto fast_waiting = [&] {
    for (const std::string& f : fast) {
      if (p.Passes(f) < 2) return true;
    }
    return false;
  };
  std::set<std::string> released;
  while (fast_waiting()) {
    std::string next;
    for (const std::string& t : p.RunningNow()) {
      if (!slow_set.contains(t) && !released.contains(t)) next = t;
    }
    ASSERT_FALSE(next.empty());
    released.insert(next);
    const int started = p.TotalPasses();
    p.Release(next);
    ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == started + 1; }));
    EXPECT_FALSE(slow_set.contains(p.Started().back())) << "a slow tenant started while fast ones waited";
  }
  EXPECT_EQ(p.MaxConcurrent(slow_set), 4);

  // With no fast tenant waiting, the last slow tenants take free workers.
  for (const std::string& f : fast) p.Release(f);
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& t : slow) {
      if (!p.RunningNow().contains(t)) return false;
    }
    return true;
  }));
  EXPECT_EQ(p.MaxConcurrent(slow_set), 6);
  p.ReleaseAll();
}

TEST(Scheduler, PicksAlternateBetweenTheLanesWhileBothHoldTenants) {
  TestPasses p;
  // One worker, so the picks happen one after another in a visible order.
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  const std::vector<std::string> slow = TenantIDs(3, "s");
  std::vector<std::string> all = slow;
  for (const std::string& f : TenantIDs(4, "f")) all.push_back(f);
  MakeSlow(s, p, all, SetOf(slow));
  const int before = p.TotalPasses();

  s.Tick();
  ASSERT_TRUE(p.WaitFinished(before + 7));
  const std::vector<std::string> started = p.Started();
  std::vector<std::string> picks(started.begin() + before, started.end());
  std::vector<bool> is_slow;
  for (const std::string& t : picks) is_slow.push_back(SetOf(slow).contains(t));
  EXPECT_THAT(is_slow, ElementsAre(false, true, false, true, false, true, false));
}

TEST(Scheduler, OnlySlowTenantsMayTakeEveryWorker) {
  TestPasses p;
  Scheduler s(Options(), p.Tenants(), p.Pass());
  const std::vector<std::string> slow = TenantIDs(10, "s");
  MakeSlow(s, p, slow, SetOf(slow));

  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.RunningNow().size() == 8; }));
  EXPECT_EQ(s.Running(), 8u);
  p.ReleaseAll();
}

TEST(Scheduler, TheSlowTenantWithFewestSlowPassesInARowGoesFirst) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  // "a" is slow three times in a row, "b" once (after two fast passes).
  MakeSlow(s, p, {"a", "b"}, {"a"});
  MakeSlow(s, p, {"a", "b"}, {"a"});
  MakeSlow(s, p, {"a", "b"}, {"a", "b"});
  ASSERT_EQ(s.StateOf("a")->slow_passes, 3);
  ASSERT_EQ(s.StateOf("b")->slow_passes, 1);

  // Two cycles, so the rotation queues each of them first once: "b" is
  // picked first both times.
  for (int cycle = 0; cycle < 2; ++cycle) {
    const int before = p.TotalPasses();
    p.SetTakes("a", 6s);
    p.SetTakes("b", 6s);
    p.HoldAll();
    s.Tick();
    ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == before + 1; }));
    EXPECT_EQ(p.Started().back(), "b") << "cycle " << cycle;
    p.ReleaseAll();
    ASSERT_TRUE(p.WaitFinished(before + 2));
    ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }));
  }
}

TEST(Scheduler, AmongEquallySlowTenantsTheEarlierQueuedGoesFirst) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  MakeSlow(s, p, {"a", "b"}, {"a", "b"});
  ASSERT_EQ(s.StateOf("a")->slow_passes, s.StateOf("b")->slow_passes);

  // The second tick queues from the second listed tenant: "b", then "a".
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.TotalPasses() == 3; }));
  EXPECT_EQ(p.Started().back(), "b");
  p.ReleaseAll();
  ASSERT_TRUE(p.WaitFinished(4));
  EXPECT_EQ(p.Started().back(), "a");
}

TEST(Scheduler, YieldTestAnswersWhetherAnotherTenantWaits) {
  TestPasses p;
  // Five workers: room for three fast and two slow passes at the first
  // pick, with slow tenants left waiting.
  Scheduler s(Options(/*workers=*/5), p.Tenants(), p.Pass());
  const std::vector<std::string> slow = TenantIDs(5, "s");
  const std::vector<std::string> fast = TenantIDs(3, "f");
  std::vector<std::string> all = slow;
  all.insert(all.end(), fast.begin(), fast.end());
  MakeSlow(s, p, all, SetOf(slow));

  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.RunningNow().size() == 5; }));
  std::vector<std::string> running_fast;
  std::vector<std::string> running_slow;
  for (const std::string& t : p.RunningNow()) (SetOf(slow).contains(t) ? running_slow : running_fast).push_back(t);
  ASSERT_EQ(running_fast.size(), 3u);
  ASSERT_EQ(running_slow.size(), 2u);

  // Only slow tenants wait: a slow-lane pass gives way; a fast-lane pass
  // gives way while the slow lane has room (two, then three running).
  EXPECT_TRUE(p.YieldOf(running_slow[0])());
  EXPECT_TRUE(p.YieldOf(running_fast[0])());
  p.Release(running_fast[2]);
  ASSERT_TRUE(Eventually([&] { return p.MaxConcurrent(SetOf(slow)) == 3 && p.RunningNow().size() == 5; }));
  EXPECT_TRUE(p.YieldOf(running_fast[0])());

  // Four slow passes run: the fast pass is no longer asked to yield, though
  // a slow tenant still waits.
  p.Release(running_fast[1]);
  ASSERT_TRUE(Eventually([&] { return p.MaxConcurrent(SetOf(slow)) == 4 && p.RunningNow().size() == 5; }));
  EXPECT_FALSE(p.YieldOf(running_fast[0])());
  EXPECT_TRUE(p.YieldOf(running_slow[0])());

  // Nobody waits once every tenant runs or ran.
  p.Release(running_slow[0]);
  ASSERT_TRUE(Eventually([&] {
    return p.MaxConcurrent(SetOf(slow)) == 4 && p.RunningNow().size() == 5 && !p.RunningNow().contains(running_slow[0]);
  }));
  EXPECT_FALSE(p.YieldOf(running_fast[0])());
  EXPECT_FALSE(p.YieldOf(running_slow[1])());
  p.ReleaseAll();
}

TEST(Scheduler, AFastTenantWaitingAsksEveryPassToYield) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  p.SetTenants({"a", "b"});
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("a"));
  EXPECT_TRUE(p.YieldOf("a")());
  p.Release("a");
  ASSERT_TRUE(p.WaitRunning("b"));
  EXPECT_FALSE(p.YieldOf("b")());
  p.ReleaseAll();
}

TEST(Scheduler, UnlistedTenantIsForgottenOnceItsPassEnded) {
  TestPasses p;
  Scheduler s(Options(), p.Tenants(), p.Pass());
  p.SetTenants({"gone", "kept"});
  p.SetTakes("gone", 6s);
  p.Hold("gone");
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("gone"));

  // Deleted while its pass runs: kept until the pass has ended.
  p.SetTenants({"kept"});
  s.Tick();
  ASSERT_TRUE(s.StateOf("gone").has_value());
  p.Release("gone");
  ASSERT_TRUE(Eventually([&] { return !s.StateOf("gone")->in_flight; }));
  EXPECT_TRUE(s.StateOf("gone")->slow);
  s.Tick();
  EXPECT_FALSE(s.StateOf("gone").has_value());

  // Listed again, it starts afresh in the fast lane.
  p.ReleaseAll();
  p.SetTakes("gone", 0s);
  p.SetTenants({"gone"});
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return p.Passes("gone") == 2 && s.Running() == 0; }));
  EXPECT_FALSE(s.StateOf("gone")->slow);
  EXPECT_EQ(s.StateOf("gone")->slow_passes, 0);
}

TEST(Scheduler, FailedListingSkipsTheCycleButRunningPassesStillDispatch) {
  vn::testing::LogCapture logs;
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  p.SetTenants({"a", "b"});
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("a"));

  p.FailListing(true);
  s.Tick();
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: test drain: list tenants: test: listing failed"));
  // "b", queued before, still starts when the worker frees up.
  p.Release("a");
  ASSERT_TRUE(p.WaitRunning("b"));
  p.ReleaseAll();
  ASSERT_TRUE(p.WaitFinished(2));
  ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }));
  s.Tick();
  EXPECT_EQ(p.TotalPasses(), 2);
}

TEST(Scheduler, ThrowingPassIsLoggedAndFreesItsWorker) {
  vn::testing::LogCapture logs;
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  p.SetTenants({"bad", "good"});
  p.Throw("bad");
  p.SetTakes("bad", 7s);
  s.Tick();
  ASSERT_TRUE(p.WaitFinished(2));
  ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }));
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: test drain: pass for tenant bad: test: pass failed"));
  EXPECT_EQ(p.Passes("good"), 1);
  // Its duration still decides its lane.
  EXPECT_TRUE(s.StateOf("bad")->slow);
}

TEST(Scheduler, StopWaitsForTheRunningPassAndAsksItToYield) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  p.SetTenants({"a"});
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("a"));
  EXPECT_FALSE(p.YieldOf("a")()) << "nobody waits yet";

  std::atomic<bool> stopped{false};
  std::atomic<bool> in_time{false};
  std::thread stopper([&] {
    in_time = s.Stop(std::chrono::steady_clock::now() + 1h);
    stopped = true;
  });
  // Once stopping, the running pass is asked to end at its next item; it
  // has not ended yet, so Stop is still waiting for it, and its context is
  // not cancelled before the deadline.
  ASSERT_TRUE(Eventually([&] { return p.YieldOf("a")(); }));
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(p.ContextOf("a").Done());

  // A tick during the stop queues nothing.
  p.SetTenants({"a", "b"});
  s.Tick();
  EXPECT_FALSE(s.StateOf("b").has_value());

  p.ReleaseAll();
  stopper.join();
  EXPECT_TRUE(in_time.load());
  EXPECT_EQ(p.TotalPasses(), 1);
  EXPECT_EQ(s.Running(), 0u);
}

TEST(Scheduler, StopDropsQueuedTenants) {
  TestPasses p;
  Scheduler s(Options(/*workers=*/1), p.Tenants(), p.Pass());
  p.SetTenants({"a", "b"});
  p.HoldAll();
  s.Tick();
  ASSERT_TRUE(p.WaitRunning("a"));
  ASSERT_TRUE(s.StateOf("b")->queued);

  s.BeginStop();
  EXPECT_FALSE(s.StateOf("b")->queued);
  p.ReleaseAll();
  EXPECT_TRUE(s.Stop(std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(p.Passes("b"), 0);
}

TEST(Scheduler, PassPastTheDeadlineIsCancelledAndWaitedFor) {
  vn::testing::LogCapture logs;
  std::atomic<bool> returned{false};
  std::atomic<bool> started{false};
  Scheduler s(
      Options(), [] { return std::vector<std::string>{"a"}; },
      [&](const base::Context& ctx, const std::string&, const YieldFn&) {
        started = true;
        ctx.Cancelled()->Wait();
        // Still using what the pass holds after the cancellation.
        std::this_thread::yield();
        returned = true;
      });
  s.Tick();
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  EXPECT_FALSE(s.Stop(std::chrono::steady_clock::now()));
  EXPECT_TRUE(returned.load()) << "Stop returned before the cancelled pass did";
  EXPECT_THAT(logs.Lines(),
              Contains("vigilnest: test drain: 1 passes still running at the shutdown deadline; cancelling them"));
  EXPECT_TRUE(s.Stop(std::chrono::steady_clock::now())) << "a later Stop has nothing to wait for";
}

TEST(Scheduler, DestroyingAnIdleSchedulerEndsItsWorkers) {
  TestPasses p;
  { Scheduler s(Options(), p.Tenants(), p.Pass()); }
  EXPECT_EQ(p.TotalPasses(), 0);
}

}  // namespace
}  // namespace vn::drain
