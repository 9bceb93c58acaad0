/*
 * Runs the plan limits of admitCheckQuota through the store's create and update calls, once for
 * each engine, on the fixture's tenant with projects "web" and "api". The Quota helper turns a
 * refused write into "limit: message" and an admitted one into "", so each expectation pins both
 * which limit refused and the exact figures reported. The cases cover the order the limits are
 * tested in, the check count meeting only creates across every project, the budget leaving out the
 * stored version of an updated check, and a plan change taking effect on the next write.
 */
#include <gtest/gtest.h>

#include "store/check_test_fixture.h"

namespace vn::store {
namespace {

class CheckQuotaTest : public CheckStoreTest {
 protected:
  // The free plan's limits: 5 checks, 3 regions, a 300-second floor, 3 slots.
  void Free() { s_->SetCheckQuota(CheckQuota{5, 3, 300, 3}); }
};

// With no quota set, eight browser checks at a five-second interval are all admitted, though the
// free plan would refuse them on its interval floor and its slot budget alike.
TEST_P(CheckQuotaTest, WithoutAQuotaEveryWriteIsAdmitted) {
  for (int i = 0; i < 8; ++i) {
    config::Check c = Make("b" + std::to_string(i), "browsercheck", "{}", {"db"}, 5);
    EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, c); }), "");
  }
}

TEST_P(CheckQuotaTest, RefusalsInTheirOrder) {
  Free();
  // The four region sources are created first because writeCheck refuses unknown sources before it
  // asks the quota, so without them the region case would end in a RefError.
  for (const char* r : {"eu-fra", "us-abc", "ap-xyz", "sa-bcd"}) s_->CreateSource("web", r, false, 1);
  config::Check floor = HTTP("a", {"db"});
  floor.interval_seconds = 299;
  // The floor is tested first: 299 is one second under the free plan's 300.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, floor); }),
            "min_check_interval_seconds: interval_seconds 299 is below this plan's floor of 300 seconds");
  config::Check regions = Make("r", "httpcheck", "{}", {"eu-fra", "us-abc", "ap-xyz", "sa-bcd"}, 300);
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, regions); }),
            "max_check_sources: 4 fleet regions named, this plan allows 3");
  // Three agent sources pass the region limit, and this check's cost is the 0.20 slots the next
  // refusal reports as already in use.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, Make("g", "httpcheck", "{}", {"db", "cache", "edge"}, 300)); }),
            "");
  // A browser check alone costs 4.00 slots, more than the whole 3.00 budget, so it is refused
  // whatever is in use.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, Make("b", "browsercheck", "{}", {"db"}, 300)); }),
            "slot_budget: this check costs 4.00 slots and 0.20 of this plan's 3.00 are in use");
  config::Check three_regions = Make("h", "httpcheck", "{}", {"eu-fra", "us-abc", "ap-xyz"}, 300);
  // Three regions meet the limit of 3 exactly, and 0.20 in use plus 0.60 gives 0.80, inside the
  // 3.00 budget.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, three_regions); }), "") << "0.6 slots";
  // A refused create leaves no row behind.
  EXPECT_FALSE(s_->GetCheck("web", "b"));
}

TEST_P(CheckQuotaTest, TheBrowserCheckOnAnEmptyTenant) {
  Free();
  // On a tenant with no checks, the browser check's 4.00 slots still exceed the budget, and 0.00
  // is reported as in use.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, Make("b", "browsercheck", "{}", {"db"}, 300)); }),
            "slot_budget: this check costs 4.00 slots and 0.00 of this plan's 3.00 are in use");
}

TEST_P(CheckQuotaTest, TheCountMeetsCreatesOnlyAndEveryProjectCounts) {
  Free();
  for (int i = 0; i < 5; ++i) {
    config::Check c = HTTP("c" + std::to_string(i), {"db"});
    c.interval_seconds = 300;
    if (i == 0) c.enabled = false;  // a disabled check still counts
    // Checks c0, c2 and c4 go to "web" and c1 and c3 go to "api", so the limit of five is reached
    // only by counting both projects.
    s_->CreateCheck(i % 2 == 0 ? "web" : "api", kCheckNow, c);
  }
  config::Check sixth = HTTP("c5", {"db"});
  sixth.interval_seconds = 300;
  // The count reads every project's checks and includes the disabled c0, so 5 are found to exist
  // and 5 is not below the limit of 5.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, sixth); }), "max_checks: this plan allows 5 checks and 5 exist");
  config::Check edit = HTTP("c2", {"cache"});
  edit.interval_seconds = 600;
  // An update at the limit is admitted, because the count is tested only on create.
  EXPECT_EQ(Quota([&] { EXPECT_TRUE(s_->UpdateCheck("web", kCheckNow, edit).Found); }), "");
  // A plan change applies to the next write without reopening the store.
  s_->SetCheckQuota(CheckQuota{6, 3, 300, 3});
  // With the limit raised to 6, the same sixth check passes, since 5 is below 6.
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, sixth); }), "");
}

TEST_P(CheckQuotaTest, TheBudgetLeavesTheStoredVersionOutOfAnUpdate) {
  // Only the slot budget is set; the other three limits are zero, which turns them off.
  s_->SetCheckQuota(CheckQuota{0, 0, 0, 3});
  // 3 slots exactly: equal to the budget is admitted, however the
  // fractions round.
  for (int i = 0; i < 15; ++i) {
    config::Check c = HTTP("c" + std::to_string(i), {"db"});
    c.interval_seconds = 300;
    // The index is streamed so a failure names the check that tipped the budget.
    ASSERT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, c); }), "") << i;
  }
  config::Check one_more = HTTP("x", {"db"});
  one_more.interval_seconds = 300;
  EXPECT_EQ(Quota([&] { s_->CreateCheck("web", kCheckNow, one_more); }),
            "slot_budget: this check costs 0.20 slots and 3.00 of this plan's 3.00 are in use");
  // Re-saving a check at its cost is judged against the others only.
  config::Check same = HTTP("c3", {"db"});
  same.interval_seconds = 300;
  // Re-saving c3 is judged against the other fourteen checks: 2.80 plus its own 0.20 lands exactly
  // on 3.00.
  EXPECT_EQ(Quota([&] { s_->UpdateCheck("web", kCheckNow, same); }), "");
  config::Check dearer = same;
  dearer.interval_seconds = 150;
  // Halving the interval to 150 seconds doubles the cost to 0.40, and 2.80 plus 0.40 gives 3.20,
  // which is over the budget.
  EXPECT_EQ(Quota([&] { s_->UpdateCheck("web", kCheckNow, dearer); }),
            "slot_budget: this check costs 0.40 slots and 2.80 of this plan's 3.00 are in use");
  config::Check off = dearer;
  off.enabled = false;
  // Disabling the dearer version brings its cost to zero, so the same update is now admitted.
  EXPECT_EQ(Quota([&] { s_->UpdateCheck("web", kCheckNow, off); }), "") << "a disabled check costs nothing";
}

// Each test runs once for every engine the macro instantiates.
VN_INSTANTIATE_ENGINES(CheckQuotaTest);

}  // namespace
}  // namespace vn::store
