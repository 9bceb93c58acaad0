// The plan read-out and the operator's plan change, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/tenant_routes_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Runs every test on each engine. BreakPlanWrites must come after the tenant exists, because it
// only blocks later updates.
class PlanHandlersTest : public TenantRoutesTest {
 protected:
  // Makes every later update of the tenants' plan column fail, as a storage
  // failure would, while reads go on working.
  void BreakPlanWrites() {
    // SQLite gets a trigger that aborts any update of the plan column. The other engine gets a
    // CHECK that admits only 'free', so existing free rows still pass and any move away from free
    // fails.
    if (GetParam() == vn::testing::Engine::kSqlite) {
      control_->DB().Exec(
          "CREATE TRIGGER refuse_plan BEFORE UPDATE OF plan ON tenants BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
      control_->DB().Exec("ALTER TABLE tenants ADD CONSTRAINT refuse_plan CHECK (plan = 'free')");
    }
  }
};

// A viewer passes the membership gate, so the read needs no role. A new team has the free plan and
// nothing counted.
TEST_P(PlanHandlersTest, ReadsTheFreePlanWithZeroUsage) {
  Person alice = NewPerson("alice");
  Person viewer = NewPerson("viewer");
  std::string tid = NewTeam(alice);
  Join(tid, viewer, "viewer");
  vn::testing::Reply reply = Send("GET", "/v1/tenants/" + tid + "/plan", viewer);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // 2026-01-01: the allowance resets on February 1.
  EXPECT_EQ(reply.body,
            R"({"plan":"free","limits":{"browser_minutes_per_month":100,"closed":[],"data_burst":20,"data_rps":10,)"
            R"("ingest_burst":40,"ingest_rps":20,"max_alerts":1000,"max_check_sources":3,"max_checks":5,)"
            R"("max_logs":50000,"max_projects":5,"min_check_interval_seconds":300},)"
            R"("usage":{"alerts":0,"browser_minutes":{"limit":100,"resets_at":1769904000,"used":0},"checks":0,)"
            R"("logs":0,"projects":0}})"
            "\n");
}

// AddProject makes projects 1. A check row is inserted straight into the store, and 60001 ms of
// browser time rounds up to 2 minutes.
TEST_P(PlanHandlersTest, UsageCountsTheStoreAndRoundsBrowserTimeUp) {
  Person alice = NewPerson("alice");
  std::string tid = NewTeam(alice);
  AddProject(tid, "web");
  {
    // The lease is let go at the closing brace, before the request acquires the store itself.
    control::Lease lease = manager_->Acquire(tid);
    lease.Store().DB().Exec(
        "INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, created_at, "
        "updated_at) VALUES ('web', 'home', 'http', '{}', 60, '[]', 1, 1)");
    lease.Store().DB().Exec("INSERT INTO browser_usage (month, run_ms) VALUES ('2026-01', 60001)");
  }
  base::JsonValue usage = *Parse(Send("GET", "/v1/tenants/" + tid + "/plan", alice)).Find("usage");
  EXPECT_EQ(base::EncodeJSON(usage),
            R"({"alerts":0,"browser_minutes":{"limit":100,"resets_at":1769904000,"used":2},"checks":1,"logs":0,)"
            R"("projects":1})");
}

// The URL argument makes the tenant self-hosted. The stored plan name matches no plan, yet the
// read shows free with all twelve limits and no usage key.
TEST_P(PlanHandlersTest, ASelfHostedTenantHasNoUsageAndAnUnknownPlanReadsFree) {
  Person alice = NewPerson("alice");
  std::string tid = NewTeam(alice, "Edge", "https://box.example");
  control_->DB().Exec("UPDATE tenants SET plan = 'platinum' WHERE id = ?", {tid});
  base::JsonValue doc = Parse(Send("GET", "/v1/tenants/" + tid + "/plan", alice));
  EXPECT_EQ(doc.Find("plan")->Text(), "free");
  EXPECT_EQ(doc.Find("limits")->size(), 12u);
  EXPECT_EQ(doc.Find("usage"), nullptr);
}

// An ill-formed ID is not checked for form, so it fails the membership gate with the same error as
// a non-member.
TEST_P(PlanHandlersTest, NonMembersAndBadIDsFailTheGate) {
  Person alice = NewPerson("alice");
  Person eve = NewPerson("eve");
  std::string tid = NewTeam(alice);
  EXPECT_EQ(Send("GET", "/v1/tenants/" + tid + "/plan", eve).body, Error("not a member of this tenant"));
  EXPECT_EQ(Send("GET", "/v1/tenants/not-hex/plan", alice).body, Error("not a member of this tenant"));
}

// The lease stays held across every request, so the check on MaxAlerts sees the refresh reach a
// store that is already open.
TEST_P(PlanHandlersTest, OperatorChangesThePlanAndItAppliesAtOnce) {
  Person alice = NewPerson("alice");
  std::string tid = NewTeam(alice);
  control::Lease lease = manager_->Acquire(tid);  // an open store takes the new limits at once
  const std::string path = "/v1/tenants/" + tid + "/plan";

  // A member's session is not operator credentials and gets 401.
  EXPECT_EQ(Send("POST", path, alice, R"({"plan":"pro"})").status, 401) << "a session is no operator";
  // A well-formed hex ID that names no tenant gets 404 before the body is looked at.
  EXPECT_EQ(SendOperator("POST", "/v1/tenants/00000000000000aa/plan", R"({"plan":"pro"})").body,
            Error("unknown tenant"));
  // An unknown plan gives 422. The stored plan stays free and no audit entry is written.
  vn::testing::Reply gold = SendOperator("POST", path, R"({"plan":"gold"})");
  EXPECT_EQ(gold.status, 422);
  EXPECT_EQ(gold.body, Error("unknown plan"));
  EXPECT_EQ(control_->TenantPlan(tid).Name, "free");
  EXPECT_EQ(Audits(tid, "plan.change"), 0);

  // The plan is echoed, stored, applied to the open store and audited once, with actor operator
  // and the plan name as detail.
  vn::testing::Reply pro = SendOperator("POST", path, R"({"plan":"pro"})");
  EXPECT_EQ(pro.status, 200);
  EXPECT_EQ(pro.body, "{\"plan\":\"pro\"}\n");
  EXPECT_EQ(control_->TenantPlan(tid).Name, "pro");
  EXPECT_EQ(lease.Store().MaxAlerts(), 50000);
  std::vector<control::AuditEntry> entries = control_->ListAudit(tid, "", "plan.change", 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Actor, "operator");
  EXPECT_EQ(entries[0].Detail, "pro");
}

// Writes are refused by the storage, so the reply is 500 rather than the 422 kept for unknown
// plans, and no audit entry is written.
TEST_P(PlanHandlersTest, AFailedPlanWriteIsAStorageFailureNotAnUnknownPlan) {
  Person alice = NewPerson("alice");
  std::string tid = NewTeam(alice);
  BreakPlanWrites();
  vn::testing::Reply reply = SendOperator("POST", "/v1/tenants/" + tid + "/plan", R"({"plan":"pro"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  EXPECT_EQ(Audits(tid, "plan.change"), 0);
}

VN_INSTANTIATE_ENGINES(PlanHandlersTest);

}  // namespace
}  // namespace vn::server
