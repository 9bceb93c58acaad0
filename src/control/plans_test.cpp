/*
 * Tests the plan table through PlanFor: the fallback for unknown names, the derived slot budgets
 * and quota, each closed-kind refusal with its limit, message and error identity, browser-minute
 * exhaustion and rounding, and the monthly reset. Utc builds a time point from calendar fields
 * read as UTC, so the reset expectations do not depend on the machine's time zone.
 */
#include "control/plans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/control.h"

namespace vn::control {
namespace {

using ::testing::ElementsAre;
using std::chrono::system_clock;

// Takes a 1-based month and a full year and converts them to tm's 0-based month and years since
// 1900.
system_clock::time_point Utc(int y, int mon, int d, int h, int m) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  return system_clock::from_time_t(timegm(&t));
}

TEST(Plans, TableAndUnknownNames) {
  // Both an unknown name and the empty name resolve to the free row.
  EXPECT_EQ(PlanFor("gold").Name, "free");
  EXPECT_EQ(PlanFor("").Name, "free");
  EXPECT_EQ(PlanFor("pro").MaxLogs, 2000000);
  EXPECT_EQ(PlanFor("enterprise").MinCheckIntervalSeconds, 15);
  const Plan& review = PlanFor("review");
  EXPECT_EQ(review.MaxAlerts, PlanFor("free").MaxAlerts);
  EXPECT_THAT(review.Closed.Names(), ElementsAre("checks", "integrations", "actions", "invites", "api_keys"));
  EXPECT_TRUE(PlanFor("free").Closed.Names().empty());
}

TEST(Plans, SlotBudgetAndQuota) {
  EXPECT_DOUBLE_EQ(PlanFor("free").CheckQuota().SlotBudget, 3);
  // Review equals free because it shares free's numbers; enterprise stays 0 because a zero check
  // cap skips the computation.
  EXPECT_DOUBLE_EQ(PlanFor("review").CheckQuota().SlotBudget, 3);
  EXPECT_DOUBLE_EQ(PlanFor("pro").CheckQuota().SlotBudget, 1200);
  EXPECT_DOUBLE_EQ(PlanFor("enterprise").CheckQuota().SlotBudget, 0);
  Quota q = PlanFor("pro").Quota();
  EXPECT_EQ(q.MaxAlerts, 50000);
  EXPECT_EQ(q.MaxProjects, 100);
  EXPECT_EQ(q.Checks.MinIntervalSeconds, 15);
}

TEST(Plans, ClosedKindRefusals) {
  const Closed& closed = PlanFor("review").Closed;
  struct Case {
    std::optional<QuotaError> got;
    const char* limit;  // nullptr: no refusal
    const char* message;
  } cases[] = {
      {closed.CheckWrite(true, false), "closed_checks", "this plan allows no new checks"},
      {closed.CheckWrite(false, false), nullptr, nullptr},
      {closed.CheckWrite(false, true), "closed_checks",
       "this plan does not allow an existing check's addon, parameters or sources to change"},
      {closed.IntegrationWrite(false, true), "closed_integrations",
       "this plan does not allow an existing integration's destination or credentials to change"},
      {closed.ActionWrite(true, true), "closed_actions", "this plan allows no new actions"},
      {closed.APIKeyCreate(), "closed_api_keys", "this plan allows no new API keys"},
      {closed.InviteCreate(), "closed_invites", "this plan allows no invites"},
      {PlanFor("free").Closed.CheckWrite(true, true), nullptr, nullptr},
  };
  // A refusal must be a QuotaError whose what() is its message behind "control: " and which
  // matches ErrQuotaExceeded, so callers can test either the specific limit or the general
  // sentinel. The free plan refuses nothing, even a write that both creates and repoints.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "none");
    if (c.limit == nullptr) {
      EXPECT_FALSE(c.got.has_value());
      continue;
    }
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->Limit(), c.limit);
    EXPECT_EQ(c.got->Message(), c.message);
    EXPECT_EQ(std::string(c.got->what()), std::string("control: ") + c.message);
    EXPECT_TRUE(c.got->Is(ErrQuotaExceeded));
  }
}

TEST(Plans, BrowserMinutes) {
  // Free's 100 minutes are 6,000,000 ms, and one millisecond less is not yet exhausted; pro's 3000
  // minutes are 180,000,000 ms; enterprise's zero allowance never runs out, even at 2^50 ms.
  EXPECT_TRUE(PlanFor("free").BrowserMinutesExhausted(6000000));
  EXPECT_FALSE(PlanFor("free").BrowserMinutesExhausted(5999999));
  EXPECT_TRUE(PlanFor("pro").BrowserMinutesExhausted(180000000));
  EXPECT_FALSE(PlanFor("enterprise").BrowserMinutesExhausted(1LL << 50));
  // A time late on December 31 resets on January 1 of the next year; a time exactly at a month's
  // start resets at the following month, not at that same instant.
  EXPECT_EQ(BrowserMinutesResetAt(Utc(2026, 12, 31, 23, 59)), Utc(2027, 1, 1, 0, 0));
  EXPECT_EQ(BrowserMinutesResetAt(Utc(2026, 3, 1, 0, 0)), Utc(2026, 4, 1, 0, 0));
}

TEST(Plans, BrowserMinutesUsedRoundsUp) {
  struct Case {
    std::int64_t ms;
    std::int64_t minutes;
  };
  // Negative and zero give 0; any started minute counts as a whole one.
  for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{60000, 1}, Case{60001, 2}, Case{120000, 2}}) {
    EXPECT_EQ(BrowserMinutesUsed(c.ms), c.minutes) << c.ms;
  }
}

TEST(ControlErrors, SentinelTexts) {
  EXPECT_STREQ(ErrQuotaExceeded.what(), "control: quota exceeded");
  EXPECT_STREQ(ErrNotFound.what(), "control: not found");
  EXPECT_STREQ(ErrUnknownPlan.what(), "control: unknown plan");
}

}  // namespace
}  // namespace vn::control
