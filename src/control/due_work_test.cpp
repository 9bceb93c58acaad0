/*
 * Tests DueWork, which tracks per tenant and per pass whether a pass should visit the tenant at a
 * given time. Begin answers a Visit only when the pass is due, and Done takes that Visit and
 * records when the pass next has work: a time, or std::nullopt for idle. Touch, TouchPass and
 * TouchAll make tenants due again, Seed loads a known next time, Forget drops a tenant, and
 * NextDue and IdleCount read the schedule back. A touch that lands between Begin and Done must win
 * over the idle answer that Done brings.
 */
#include "control/due_work.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vn::control {
namespace {

// A fixed clock: every time below is kNow plus an offset.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kTenant = "00000000000000d1";

TEST(DueWork, ATenantIsDueUntilAVisitSaysWhenItNextHasWork) {
  DueWork due;
  // Never visited: due, for every pass.
  std::optional<DueWork::Visit> v = due.Begin("escalation", kTenant, kNow);
  ASSERT_TRUE(v);
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));

  // Recording kNow + 60 makes the pass skip the tenant at any earlier time.
  due.Done(*v, kNow + 60);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow));
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow + 59));
  // The recorded time itself is due: the bound is inclusive.
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow + 60));
  // Other passes are their own.
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));

  v = due.Begin("escalation", kTenant, kNow + 60);
  // Idle means no time at all, so even a time far in the future is not due.
  due.Done(*v, std::nullopt);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow + 1'000'000'000));
  // IdleCount counts the tenants that this pass would skip at the given time; here that is the one
  // idle tenant.
  EXPECT_EQ(due.IdleCount("escalation", kNow), 1u);
}

TEST(DueWork, ATouchMakesEveryPassDueAgain) {
  DueWork due;
  for (const char* pass : {"escalation", "webhook drain"}) {
    std::optional<DueWork::Visit> v = due.Begin(pass, kTenant, kNow);
    due.Done(*v, std::nullopt);
  }
  // Both passes were left idle, yet one Touch makes each of them due.
  due.Touch(kTenant);
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow));
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
}

TEST(DueWork, TouchAllMakesEveryPassDueForEveryTenant) {
  constexpr const char* kOther = "00000000000000d2";
  constexpr const char* kSeeded = "00000000000000d3";
  DueWork due;
  for (const char* tenant : {kTenant, kOther}) {
    for (const char* pass : {"escalation", "webhook drain"}) {
      std::optional<DueWork::Visit> v = due.Begin(pass, tenant, kNow);
      // kTenant gets a time an hour on and kOther goes idle, so one tenant waits for a time and
      // one waits for nothing.
      due.Done(*v, tenant == kTenant ? std::optional<std::int64_t>(kNow + 3600) : std::nullopt);
    }
  }
  due.Seed(kSeeded, std::nullopt);
  // Three skipped: kTenant before kNow + 3600, kOther idle, and kSeeded seeded idle.
  EXPECT_EQ(due.IdleCount("escalation", kNow), 3u);
  due.TouchAll();
  for (const char* tenant : {kTenant, kOther, kSeeded}) {
    SCOPED_TRACE(tenant);
    EXPECT_TRUE(due.Begin("escalation", tenant, kNow));
    EXPECT_TRUE(due.Begin("webhook drain", tenant, kNow));
  }
  // After TouchAll no tenant is skipped, seeded ones included.
  EXPECT_EQ(due.IdleCount("escalation", kNow), 0u);
}

TEST(DueWork, ATouchDuringAVisitKeepsTheTenantDue) {
  // The visit may have read the store before the change the touch stands
  // for: its answer must not hide the change.
  struct Case {
    const char* name;
    void (*touch)(DueWork&);
  };
  // The three ways a change can reach the tenant: all passes, the one pass in flight, or all
  // tenants.
  const Case cases[] = {
      {"request", [](DueWork& d) { d.Touch(kTenant); }},
      {"this pass", [](DueWork& d) { d.TouchPass("webhook drain", kTenant); }},
      {"every tenant", [](DueWork& d) { d.TouchAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DueWork due;
    // First visit ever, and a later one: both must hold.
    for (int round = 0; round < 2; ++round) {
      std::optional<DueWork::Visit> v = due.Begin("webhook drain", kTenant, kNow);
      ASSERT_TRUE(v);
      // The touch falls between Begin and Done, so Done's idle answer must not clear it.
      c.touch(due);
      due.Done(*v, std::nullopt);
      EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
      // A visit with nothing in between settles it.
      v = due.Begin("webhook drain", kTenant, kNow);
      due.Done(*v, std::nullopt);
      EXPECT_FALSE(due.Begin("webhook drain", kTenant, kNow));
      due.Touch(kTenant);
    }
  }
}

TEST(DueWork, ATouchOfAnotherPassLeavesAVisitAlone) {
  DueWork due;
  std::optional<DueWork::Visit> v = due.Begin("escalation", kTenant, kNow);
  // The touch is for another pass, so the escalation visit's idle answer still stands.
  due.TouchPass("webhook drain", kTenant);
  due.Done(*v, std::nullopt);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow));
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
}

TEST(DueWork, AForgottenTenantIsDueAsANewOne) {
  DueWork due;
  std::optional<DueWork::Visit> v = due.Begin("escalation", kTenant, kNow);
  due.Done(*v, std::nullopt);
  std::optional<DueWork::Visit> late = due.Begin("webhook drain", kTenant, kNow);
  // Forget runs while the webhook drain visit is open, and it also drops escalation's recorded
  // idle.
  due.Forget(kTenant);
  // A visit that ends after the tenant was forgotten records nothing.
  due.Done(*late, std::nullopt);
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow));
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
}

// NextDue answers 0 when some pass is due now, a time when every pass waits, and std::nullopt when
// all registered passes are idle.
TEST(DueWork, NextDueIsTheEarliestTimeAnyRegisteredPassNeedsTheTenant) {
  auto visit = [](DueWork& due, const char* pass, std::optional<std::int64_t> next) {
    std::optional<DueWork::Visit> v = due.Begin(pass, kTenant, kNow);
    ASSERT_TRUE(v);
    due.Done(*v, next);
  };
  struct Case {
    const char* name;
    std::function<void(DueWork&)> act;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"never seen", [](DueWork&) {}, 0},
      {"one registered pass has not visited", [&](DueWork& d) { visit(d, "escalation", std::nullopt); }, 0},
      {"both idle",
       [&](DueWork& d) {
         visit(d, "escalation", std::nullopt);
         visit(d, "webhook drain", std::nullopt);
       },
       std::nullopt},
      {"the earlier of two times",
       [&](DueWork& d) {
         visit(d, "escalation", kNow + 600);
         // Of kNow + 600 and kNow + 60, the earlier one, kNow + 60, is the answer.
         visit(d, "webhook drain", kNow + 60);
       },
       kNow + 60},
      {"touched after the visits",
       [&](DueWork& d) {
         visit(d, "escalation", std::nullopt);
         visit(d, "webhook drain", std::nullopt);
         d.Touch(kTenant);
       },
       0},
      {"fed by another pass, even one not registered",
       [&](DueWork& d) {
         visit(d, "escalation", std::nullopt);
         visit(d, "webhook drain", std::nullopt);
         // "issue drain" is never registered, but feeding it still makes NextDue answer 0.
         d.TouchPass("issue drain", kTenant);
       },
       0},
      {"a seeded tenant that no pass visited yet", [](DueWork& d) { d.Seed(kTenant, kNow + 30); }, kNow + 30},
      {"a seeded idle tenant", [](DueWork& d) { d.Seed(kTenant, std::nullopt); }, std::nullopt},
      {"a seeded tenant touched",
       [](DueWork& d) {
         d.Seed(kTenant, std::nullopt);
         d.Touch(kTenant);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DueWork due;
    // Only these two passes count for NextDue; the "one registered pass has not visited" case
    // gives 0 because webhook drain never ran.
    due.Register("escalation");
    due.Register("webhook drain");
    c.act(due);
    EXPECT_EQ(due.NextDue(kTenant), c.want);
  }
}

// Seed gives a tenant a next time or idleness without any visit; only that time or a touch ends
// it.
TEST(DueWork, ASeededTenantIsSkippedUntilItsRecordedTimeOrATouch) {
  DueWork due;
  due.Seed(kTenant, kNow + 60);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow));
  EXPECT_EQ(due.IdleCount("escalation", kNow), 1u);
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow + 60));

  DueWork idle;
  idle.Seed(kTenant, std::nullopt);
  EXPECT_FALSE(idle.Begin("webhook drain", kTenant, kNow + 1'000'000'000));
  idle.Seed(kTenant, 0);  // a tenant already known keeps its schedule
  // The tenant stays idle because the second Seed was ignored.
  EXPECT_FALSE(idle.Begin("webhook drain", kTenant, kNow));
  idle.Touch(kTenant);
  EXPECT_TRUE(idle.Begin("webhook drain", kTenant, kNow));

  DueWork fed;
  fed.Seed(kTenant, std::nullopt);
  fed.TouchPass("webhook drain", kTenant);
  EXPECT_TRUE(fed.Begin("webhook drain", kTenant, kNow));
  // TouchPass feeds only webhook drain, so escalation still sees the seeded idle state.
  EXPECT_FALSE(fed.Begin("escalation", kTenant, kNow));
}

}  // namespace
}  // namespace vn::control
