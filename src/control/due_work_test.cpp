#include "control/due_work.h"

#include <gtest/gtest.h>

namespace vn::control {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kTenant = "00000000000000d1";

TEST(DueWork, ATenantIsDueUntilAVisitSaysWhenItNextHasWork) {
  DueWork due;
  // Never visited: due, for every pass.
  std::optional<DueWork::Visit> v = due.Begin("escalation", kTenant, kNow);
  ASSERT_TRUE(v);
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));

  due.Done(*v, kNow + 60);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow));
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow + 59));
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow + 60));
  // Other passes are their own.
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));

  v = due.Begin("escalation", kTenant, kNow + 60);
  due.Done(*v, std::nullopt);
  EXPECT_FALSE(due.Begin("escalation", kTenant, kNow + 1'000'000'000));
  EXPECT_EQ(due.IdleCount("escalation", kNow), 1u);
}

TEST(DueWork, ATouchMakesEveryPassDueAgain) {
  DueWork due;
  for (const char* pass : {"escalation", "webhook drain"}) {
    std::optional<DueWork::Visit> v = due.Begin(pass, kTenant, kNow);
    due.Done(*v, std::nullopt);
  }
  due.Touch(kTenant);
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow));
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
}

TEST(DueWork, ATouchDuringAVisitKeepsTheTenantDue) {
  // The visit may have read the store before the change the touch stands
  // for: its answer must not hide the change.
  struct Case {
    const char* name;
    void (*touch)(DueWork&);
  };
  const Case cases[] = {
      {"request", [](DueWork& d) { d.Touch(kTenant); }},
      {"this pass", [](DueWork& d) { d.TouchPass("webhook drain", kTenant); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DueWork due;
    // First visit ever, and a later one: both must hold.
    for (int round = 0; round < 2; ++round) {
      std::optional<DueWork::Visit> v = due.Begin("webhook drain", kTenant, kNow);
      ASSERT_TRUE(v);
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
  due.Forget(kTenant);
  // A visit that ends after the tenant was forgotten records nothing.
  due.Done(*late, std::nullopt);
  EXPECT_TRUE(due.Begin("escalation", kTenant, kNow));
  EXPECT_TRUE(due.Begin("webhook drain", kTenant, kNow));
}

}  // namespace
}  // namespace vn::control
