/*
 * Tests the tenant walk and the step runner against each storage engine the fixture instantiates.
 * ForEachTenantTest builds tenants in the control database and checks visit order, skipping, store
 * lifetime, logged failures, cancellation and fault isolation. TenantStepsTest holds one tenant's
 * store open through a lease and feeds RunTenantSteps lists of recording steps built by Step.
 */
#include "ticks/tenants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "safe/safe.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::ticks {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class ForEachTenantTest : public TicksFixture {};
VN_INSTANTIATE_ENGINES(ForEachTenantTest);

TEST_P(ForEachTenantTest, VisitsLocalTenantsOldestFirstAndLeavesNoStoreOpen) {
  std::string a = NewTenant("a");
  // Given a data-plane URL, so the walk must skip it: the expected list below has only a and c.
  NewTenant("boxed", "https://box.example.com");
  std::string c = NewTenant("c");
  std::vector<std::string> seen;
  forEachTenant(base::Context::Background(), *control_, *manager_, [&](const std::string& id, store::Store& s) {
    EXPECT_EQ(s.TenantID(), id);
    seen.push_back(id);
  });
  EXPECT_THAT(seen, ElementsAre(a, c));
  // A store opened only for the sweep is closed when it ends.
  EXPECT_EQ(manager_->OpenCount(), 0);
}

TEST_P(ForEachTenantTest, AStoreInUseStaysOpen) {
  std::string a = NewTenant("a");
  // The lease holds the store open before the walk, so the sweep must not close it: one store
  // stays open afterwards, not zero.
  control::Lease lease = manager_->Acquire(a);
  int visits = 0;
  forEachTenant(base::Context::Background(), *control_, *manager_,
                [&](const std::string&, store::Store&) { ++visits; });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(manager_->OpenCount(), 1);
}

TEST_P(ForEachTenantTest, ATenantWhoseStoreCannotOpenIsLoggedAndSkipped) {
  std::string a = NewTenant("a");
  // Its ID fails validation when the manager opens its store, so the sweep throws, the error is
  // logged, and the walk goes on to c.
  NewBrokenTenant("NOT-A-TENANT-ID!");
  std::string c = NewTenant("c");
  vn::testing::LogCapture logs;
  std::vector<std::string> seen;
  forEachTenant(base::Context::Background(), *control_, *manager_,
                [&](const std::string& id, store::Store&) { seen.push_back(id); });
  EXPECT_THAT(seen, ElementsAre(a, c));
  EXPECT_THAT(logs.Lines(), ElementsAre("vigilnest: sweep tenant NOT-A-TENANT-ID!: control: invalid tenant id: "
                                        "\"NOT-A-TENANT-ID!\""));
}

TEST_P(ForEachTenantTest, AFailedListEndsTheWalkWithALine) {
  NewTenant("a");
  // With the table hidden, listing tenants throws, so forEachTenantID returns before calling fn
  // even once.
  vn::testing::HideTable(control_->DB(), "tenants");
  vn::testing::LogCapture logs;
  int visits = 0;
  forEachTenant(base::Context::Background(), *control_, *manager_,
                [&](const std::string&, store::Store&) { ++visits; });
  EXPECT_EQ(visits, 0);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], ::testing::StartsWith("vigilnest: list tenants: "));
  vn::testing::RestoreTable(control_->DB(), "tenants");
}

TEST_P(ForEachTenantTest, ACancelledRunVisitsNoFurtherTenant) {
  NewTenant("a");
  NewTenant("b");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  int visits = 0;
  forEachTenant(ctx, *control_, *manager_, [&](const std::string&, store::Store&) {
    ++visits;
    // Cancelling inside the first visit makes the ctx.Done check before the second tenant return,
    // so visits stays at 1.
    ctx.Cancel();
  });
  EXPECT_EQ(visits, 1);
}

// A fault in one tenant's work ends that tenant's part of the run: it is
// counted, logged with the tenant ID as label and as a failed sweep, and
// the next tenant's work goes on as usual.
TEST_P(ForEachTenantTest, AFaultEndsOnlyThatTenantsWork) {
  std::string a = NewTenant("a");
  std::string b = NewTenant("b");
  std::vector<std::string> ran;
  TenantSteps steps = {
      {"first", "", [&](const base::Context&, const std::string& id, store::Store&, base::TimePoint) {
         ran.push_back("first " + id);
         // std::logic_error is not a base::Error, so RunTenantSteps does not catch it; it ends a's
         // remaining steps and is recovered by the sweep's safe::Do.
         if (id == a) throw std::logic_error("broken invariant");
       }},
      {"second", "", [&](const base::Context&, const std::string& id, store::Store&, base::TimePoint) {
         ran.push_back("second " + id);
       }},
  };
  vn::testing::LogCapture logs;
  std::int64_t before = safe::Recovered();
  forEachTenant(base::Context::Background(), *control_, *manager_, [&](const std::string& id, store::Store& s) {
    RunTenantSteps(base::Context::Background(), steps, id, s, clock_.Now());
  });
  // Traced: first runs for a and throws, so second never runs for a; b then runs both steps.
  EXPECT_THAT(ran, ElementsAre("first " + a, "first " + b, "second " + b));
  EXPECT_EQ(safe::Recovered(), before + 1);
  // Two lines for one fault: Do's recovery line, then sweepTenant's line for the error Do threw.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: panic recovered in " + a + ": broken invariant (std::logic_error)",
                          "vigilnest: sweep tenant " + a + ": safe: recovered panic in " + a));
  EXPECT_EQ(manager_->OpenCount(), 0);
}

class TenantStepsTest : public TicksFixture {
 protected:
  void SetUp() override {
    TicksFixture::SetUp();
    if (IsSkipped()) return;
    tenant_ = NewTenant();
    // The lease keeps the tenant's store open for the whole test, so Run can pass lease_.Store()
    // straight to RunTenantSteps without a sweep.
    lease_ = manager_->Acquire(tenant_);
  }
  void TearDown() override {
    lease_.Release();
    TicksFixture::TearDown();
  }

  // A step that records its name and fails with `error` when not empty.
  TenantStep Step(std::string name, std::string after = "", std::string error = "") {
    return {name, after,
            [this, name, error](const base::Context&, const std::string&, store::Store&, base::TimePoint) {
              ran_.push_back(name);
              if (!error.empty()) throw base::Error(error);
            }};
  }

  void Run(const TenantSteps& steps, const base::Context& ctx = base::Context::Background()) {
    RunTenantSteps(ctx, steps, tenant_, lease_.Store(), clock_.Now());
  }

  std::string tenant_;
  control::Lease lease_;
  std::vector<std::string> ran_;
};
VN_INSTANTIATE_ENGINES(TenantStepsTest);

// A step's failure is logged with its name and the tenant, and is not a
// fault: nothing is counted and the next steps run.
TEST_P(TenantStepsTest, AFailedStepIsLoggedAndTheNextOnesRun) {
  vn::testing::LogCapture logs;
  std::int64_t before = safe::Recovered();
  // Only the first step fails and none has an `after`, so all three run and exactly one line is
  // logged.
  Run({Step("source health tick", "", "database is locked"), Step("escalation tick"), Step("status pages")});
  EXPECT_THAT(ran_, ElementsAre("source health tick", "escalation tick", "status pages"));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: source health tick (tenant " + tenant_ + "): database is locked"));
  // A plain step failure never passes through safe::Do, so the recovered count is unchanged.
  EXPECT_EQ(safe::Recovered(), before);
}

// A step that depends on an earlier one runs only after that one succeeded
// in this run; the steps that do not depend on it still run.
TEST_P(TenantStepsTest, AFailedArchiveSkipsThatTenantsPrune) {
  // Each case gives the archive step's error (empty means it succeeds) and the step names expected
  // to run, in order.
  struct Case {
    const char* name;
    std::string archive_error;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"archive fails", "disk I/O error",
       {"archive resolved alerts", "prune check history", "prune status phases", "prune maintenance windows"}},
      {"archive succeeds", "",
       {"archive resolved alerts", "prune", "prune check history", "prune status phases",
        "prune maintenance windows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran_.clear();
    vn::testing::LogCapture logs;
    // Only prune names the archive step as its `after`; the three other prune steps have none.
    Run({Step("archive resolved alerts", "", c.archive_error), Step("prune", "archive resolved alerts"),
         Step("prune check history"), Step("prune status phases"), Step("prune maintenance windows")});
    // Traced for the failing case: archive throws, so its name never enters the succeeded set and
    // prune is skipped while the rest still run.
    EXPECT_EQ(ran_, c.ran);
    if (c.archive_error.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("vigilnest: archive resolved alerts (tenant " + tenant_ + "): disk I/O error"));
    }
  }
}

TEST_P(TenantStepsTest, ACancelledRunStopsBetweenSteps) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  TenantSteps steps = {
      {"cancels", "", [&](const base::Context&, const std::string&, store::Store&, base::TimePoint) {
         ran_.push_back("cancels");
         // Cancelling here makes the ctx.Done check before `later` return.
         ctx.Cancel();
       }},
      Step("later"),
  };
  Run(steps, ctx);
  EXPECT_THAT(ran_, ElementsAre("cancels"));
  EXPECT_THAT(ran_, Not(Contains("later")));
}

}  // namespace
}  // namespace vn::ticks
