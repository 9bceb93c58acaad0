// The component, phase and timeline routes of status pages on both engines:
// the binding checks in order with the failing binding's field, the forced
// impact of certificate checks, and the timeline's window.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "base/json.h"
#include "config/check.h"
#include "config/rule.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Runs once per store engine, because the suite is instantiated with VN_INSTANTIATE_ENGINES. Each
// test starts with project "web", source "s", rule "errors", the checks "home" (alerting), "quiet"
// (not alerting) and "cert" (alerting tlscert), and one page whose ID is kept in pid_.
class StatusComponentRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // Nothing is set up when the base fixture skipped the test.
    if (IsSkipped()) return;
    // The enterprise plan's request budget covers every call of a test.
    control_->SetTenantPlan(tid_, "enterprise");
    // The quota is refreshed after the plan change so that the new budget applies to the calls
    // that follow.
    manager_->RefreshQuota(tid_);
    control::Lease lease = manager_->Acquire(tid_);
    store::Store& st = lease.Store();
    st.CreateSource("web", "s", false, 1);
    config::Rule rule;
    rule.name = "errors";
    rule.match.min_level = 400;
    st.CreateRule("web", rule, Now());
    // Each of the three checks reaches a different branch of the binding checks: an accepted
    // binding, the alerting refusal, and the forced degraded impact.
    SaveCheck(st, "home", "httpcheck", true);
    SaveCheck(st, "quiet", "httpcheck", false);
    SaveCheck(st, "cert", "tlscert", true);
    vn::testing::Reply page = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})");
    ASSERT_EQ(page.status, 201) << page.body;
    pid_ = std::string(Parse(page).Find("id")->Text());
  }
  void SaveCheck(store::Store& st, const std::string& name, const std::string& addon, bool alerting) {
    config::Check c;
    c.name = name;
    c.addon = addon;
    if (addon == "httpcheck") {
      c.with["url"] = base::JsonValue::String("https://example.com/");
    } else {
      c.with["address"] = base::JsonValue::String("example.com:443");
    }
    c.interval_seconds = 300;
    c.sources = {"s"};
    // Only an alerting check gets alert_if; "quiet" lacks it and is refused when bound.
    if (alerting) c.alert_if = config::AlertIf{1};
    st.CreateCheck("web", Now(), c);
  }
  std::string Components() { return "/v1/status-pages/" + pid_ + "/components"; }
  // Builds the exact body of a one-field validation refusal, trailing newline included. Tests
  // compare whole bodies, so key order matters.
  static std::string Field(const std::string& field, const std::string& rule, const std::string& message) {
    return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":")" + rule +
           R"(","message":")" + message + "\"}]}\n";
  }
  std::string pid_;
};

// Each case expects the first failing binding's index and key. The third case shows that a valid
// earlier binding does not save the request, and the last case shows that uniqueness ignores
// impact.
TEST_P(StatusComponentRoutesTest, BindingsAreCheckedInOrderAtTheirField) {
  struct Case {
    std::string bindings;
    std::string field, rule, message;
  } cases[] = {
      {R"([{"project":"web","rule":"errors","check":"home","impact":"major"}])", "bindings[0]", "one_of",
       "a binding names exactly one of check or rule"},
      {R"([{"project":"web","impact":"major"}])", "bindings[0]", "one_of",
       "a binding names exactly one of check or rule"},
      {R"([{"project":"web","rule":"errors","impact":"major"},{"project":"nope","rule":"errors","impact":"major"}])",
       "bindings[1].project", "exists", "unknown project"},
      {R"([{"project":"web","check":"gone","impact":"major"}])", "bindings[0].check", "exists", "unknown check"},
      {R"([{"project":"web","check":"quiet","impact":"major"}])", "bindings[0].check", "alerting",
       "this check does not alert; turn on its alert_if first, so the page and the pager share one definition of "
       "down"},
      {R"([{"project":"web","rule":"gone","impact":"major"}])", "bindings[0].rule", "exists", "unknown rule"},
      {R"([{"project":"web","rule":"errors","impact":"major"},{"project":"web","rule":"errors","impact":"partial"}])",
       "bindings[1]", "unique", "this component already binds that target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    vn::testing::Reply r = Call("POST", Components(), R"({"name":"API","bindings":)" + c.bindings + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Field(c.field, c.rule, c.message));
  }
  // None of the refused creates stored a component.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM status_components"), 0);
  // The binding refusal comes before the missing component's 404.
  vn::testing::Reply update = Call("PUT", Components() + "/nope",
                                   R"({"name":"API","bindings":[{"project":"web","impact":"major"}]})");
  EXPECT_EQ(update.status, 400);
  // Without bindings there is nothing to refuse, so the store's 404 for the unknown cid comes
  // through.
  EXPECT_EQ(Call("PUT", Components() + "/nope", R"({"name":"API"})").body, Error("unknown status component"));
}

// "cert" is asked for as major but bound as degraded with one warning, while "home" keeps major in
// the same request.
TEST_P(StatusComponentRoutesTest, ACertificateCheckIsBoundAsDegradedWithAWarning) {
  vn::testing::Reply r = Call("POST", Components(),
                              R"({"name":"TLS","bindings":[{"project":"web","check":"cert","impact":"major"},)"
                              R"({"project":"web","check":"home","impact":"major"}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("bindings":[{"project":"web","kind":"check","target":"cert","impact":"degraded"},)"
                                R"({"project":"web","kind":"check","target":"home","impact":"major"}])"));
  EXPECT_THAT(r.body, HasSubstr(R"("warnings":["A certificate check is a notice, never downtime: cert is bound as )"
                                R"(degraded."]})"));
  const std::string cid(Parse(r).Find("id")->Text());
  EXPECT_EQ(AuditDetail(tid_, "status_component.create"), pid_ + "/" + cid);

  // A check that stops alerting shows as missing; the answer never stores it.
  {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DeleteCheck("web", "home", Now());
  }
  EXPECT_THAT(Call("GET", "/v1/status-pages/" + pid_).body,
              HasSubstr(R"({"project":"web","kind":"check","target":"home","impact":"major","missing":true})"));

  // A PUT without bindings clears them, because the body replaces the component whole.
  vn::testing::Reply up = Call("PUT", Components() + "/" + cid, R"({"name":"TLS 2"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_THAT(up.body, HasSubstr(R"("name":"TLS 2")"));
  EXPECT_THAT(up.body, HasSubstr(R"("bindings":[])"));
  EXPECT_EQ(Call("DELETE", Components() + "/" + cid).status, 204);
  EXPECT_EQ(Call("DELETE", Components() + "/" + cid).body, Error("unknown status component"));
}

TEST_P(StatusComponentRoutesTest, TheTimelineWindowAndPhases) {
  vn::testing::Reply c = Call("POST", Components(), R"({"name":"API"})");
  ASSERT_EQ(c.status, 201) << c.body;
  const std::string cid(Parse(c).Find("id")->Text());
  const std::string timeline = Components() + "/" + cid + "/timeline";
  // Covers both ends of the range (0 and 91), a non-digit, a sign in each direction, an exponent,
  // and a run longer than nine digits.
  for (const char* days : {"0", "91", "x", "-1", "1e1", "+7", "99999999999999999999"}) {
    SCOPED_TRACE(days);
    vn::testing::Reply r = Call("GET", timeline + "?days=" + days);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Field("days", "range", "days is 1-90"));
  }
  vn::testing::Reply full = Call("GET", timeline);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(Parse(full).Find("days")->size(), 90u);
  EXPECT_EQ(Parse(Call("GET", timeline + "?days=7")).Find("days")->size(), 7u);
  // Leading zeros are accepted, so "007" gives 7 days.
  EXPECT_EQ(Parse(Call("GET", timeline + "?days=007")).Find("days")->size(), 7u);
  // An empty days value is treated as absent and gives the 90-day default.
  EXPECT_EQ(Parse(Call("GET", timeline + "?days=")).Find("days")->size(), 90u);

  const std::string phases = Components() + "/" + cid + "/phases";
  // hidden:true is ignored on add, and the missing started_at becomes Now().
  vn::testing::Reply added = Call("POST", phases, R"({"state":"major","hidden":true})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_THAT(added.body, HasSubstr(R"("state":"major","started_at":)" + std::to_string(Now())));
  EXPECT_THAT(added.body, HasSubstr(R"("origin":"manual","hidden":false)"));
  const std::string phid(Parse(added).Find("id")->Text());
  // One minute in the future fails the phase range.
  vn::testing::Reply bad = Call("POST", phases, R"({"state":"major","started_at":)" + std::to_string(Now() + 60) + "}");
  EXPECT_EQ(bad.body, Field("started_at", "range",
                            "a phase starts within the last 400 days and not in the future, and ends after it "
                            "starts and not in the future"));
  // operational is not among the states a phase may take.
  EXPECT_EQ(Call("POST", phases, R"({"state":"operational"})").status, 400);
  // Update, unlike add, keeps hidden as sent.
  vn::testing::Reply hidden = Call("PUT", phases + "/" + phid, R"({"state":"partial","hidden":true})");
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_THAT(hidden.body, HasSubstr(R"("hidden":true)"));
  EXPECT_EQ(Call("PUT", phases + "/nope", R"({"state":"partial"})").body, Error("unknown status phase"));
  EXPECT_EQ(Call("DELETE", phases + "/" + phid).status, 204);
  EXPECT_EQ(Call("DELETE", phases + "/" + phid).body, Error("unknown status phase"));
  EXPECT_EQ(Call("GET", Components() + "/nope/timeline").body, Error("unknown status component"));
  // Each phase audit appears exactly once, so the refused calls above were not audited.
  EXPECT_EQ(Audits(tid_, "status_phase.create"), 1);
  EXPECT_EQ(Audits(tid_, "status_phase.delete"), 1);
}

VN_INSTANTIATE_ENGINES(StatusComponentRoutesTest);

}  // namespace
}  // namespace vn::server
