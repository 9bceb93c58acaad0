#include "drain/pass_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drain/drain_test_util.h"
#include "testing/eventually.h"

namespace vn::drain {
namespace {

using namespace std::chrono_literals;
using testing::FakeNow;
using testing::FakeSleep;

// Items of one second each, with a time limit of one second, until the
// budget says stop; the count of items taken.
int ItemsTaken(const YieldFn& yield) {
  PassBudget budget(PassLimits{}, yield, FakeNow);
  int taken = 0;
  while (budget.Continue(1s)) {
    ++taken;
    FakeSleep(1s);
  }
  return taken;
}

TEST(PassBudget, DecidesBeforeEachItem) {
  struct Case {
    std::string name;
    base::Duration elapsed;     // before the item
    base::Duration item_limit;  // the item's own time limit
    bool others_wait;           // the yield test's answer
    bool go_on;
  };
  const std::vector<Case> cases = {
      {"room left, nobody waits", 10s, 10s, false, true},
      {"item would end past the budget", 10s + 1ms, 10s, false, false},
      {"others wait, before yield_after", 4999ms, 1s, true, true},
      {"others wait, at yield_after", 5s, 1s, true, false},
      {"nobody waits, past yield_after", 15s, 1s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const YieldFn yield = [&] {
      ++asked;
      return c.others_wait;
    };
    PassBudget budget(PassLimits{}, yield, FakeNow);
    ASSERT_TRUE(budget.Continue(c.item_limit)) << "the first item always runs";
    FakeSleep(c.elapsed);
    EXPECT_EQ(budget.Continue(c.item_limit), c.go_on);
    EXPECT_EQ(asked > 0, c.elapsed >= 5s && c.elapsed + c.item_limit <= 20s) << "asked only past yield_after";
  }
}

TEST(PassBudget, FirstItemRunsWhateverItsLimit) {
  const YieldFn always = [] { return true; };
  PassBudget budget(PassLimits{}, always, FakeNow);
  EXPECT_TRUE(budget.Continue(1h));
  EXPECT_FALSE(budget.Continue(1h));
}

TEST(PassBudget, PassYieldsAfterFiveSecondsWhenOthersWaitElseRunsToTheBudget) {
  EXPECT_EQ(ItemsTaken([] { return true; }), 5);
  EXPECT_EQ(ItemsTaken([] { return false; }), 20);
  EXPECT_EQ(ItemsTaken({}), 20);
}

// The scheduler's yield test in a real pass: with another tenant waiting
// for the only worker, the first pass ends after five seconds of items and
// its tenant counts as slow; the second pass, with nobody waiting, runs to
// its budget.
TEST(PassBudget, SchedulerYieldEndsAPassOnceAnotherTenantWaits) {
  std::mutex mu;
  std::map<std::string, int> items;
  Scheduler s(
      SchedulerOptions{.label = "test drain", .workers = 1, .now = FakeNow},
      [] { return std::vector<std::string>{"a", "b"}; },
      [&](const base::Context&, const std::string& tenant, const YieldFn& yield) {
        PassBudget budget(PassLimits{}, yield, FakeNow);
        int taken = 0;
        while (budget.Continue(1s)) {
          ++taken;
          FakeSleep(1s);
        }
        std::lock_guard<std::mutex> lock(mu);
        items[tenant] = taken;
      });
  s.Tick();
  ASSERT_TRUE(vn::testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return items.size() == 2 && s.Running() == 0;
  }));
  EXPECT_EQ(items["a"], 5);
  EXPECT_EQ(items["b"], 20);
  EXPECT_TRUE(s.StateOf("a")->slow);
  EXPECT_TRUE(s.StateOf("b")->slow);
}

}  // namespace
}  // namespace vn::drain
