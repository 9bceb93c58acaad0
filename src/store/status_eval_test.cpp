/*
 * Tests for status evaluation, run as parameterized cases. Each test builds pages, components,
 * checks and alerts through the fixture helpers, then calls evaluation at chosen times. It checks
 * both the count a run returns and the phases and component state that result. Every run sees the
 * rows as they stand at that call, so each test's steps depend on the order in which rows change
 * and runs are made.
 */
#include <gtest/gtest.h>

#include "store/status_test_fixture.h"

namespace vn::store {
namespace {

class StatusEvalTest : public StatusStoreTest {
 protected:
  // Adds a check in project 'web' whose alert_rule may be null; evaluation skips a check binding
  // whose rule is null or empty, so such a component never wants any rule.
  void Check(const std::string& name, std::optional<std::string> rule) {
    Exec("INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, alert_rule, "
         "created_at, updated_at) VALUES ('web', ?, 'http', '{}', 60, '[]', ?, 1, 1)",
         {name, rule});
  }
  // Sums the phase inserts and closes written on every page; synced_until updates of maintenance
  // picks are not counted, so 0 means no phase row changed.
  std::int64_t Eval(std::int64_t now) { return s_->EvaluateStatus(now); }
};

constexpr std::int64_t T = kStatusNow;

// The flow a page with the admin API's defaults sees: gate on, 15 minutes.
TEST_P(StatusEvalTest, AnAcknowledgedAlertReachesThePageAndItsResolutionEndsThePhase) {
  // A 15-minute fallback is 900 seconds, so at T+60 an unacknowledged alert is 60 seconds old and
  // fails the gate.
  StatusPage p = Page("acme", true, 15);
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors", "major")});
  Alert("a1", "firing", T);
  EXPECT_EQ(Eval(T + 60), 0);
  EXPECT_EQ(StateOf(p.ID, c.ID), "operational");

  Exec("UPDATE alerts SET state = 'acked', acked_at = ? WHERE id = 'a1'", {T + 120});
  // The acknowledgement at T+120 passes the gate, and the phase starts at first_seen T, not at the
  // ack, because no finished maintenance holds it back.
  EXPECT_EQ(Eval(T + 150), 1);
  EXPECT_EQ(StateOf(p.ID, c.ID), "major");
  std::vector<StatusPhase> ph = Phases(c.ID);
  ASSERT_EQ(ph.size(), 1U);
  EXPECT_EQ(ph[0].Origin, "rule");
  EXPECT_EQ(ph[0].OriginRef, "a1");
  EXPECT_EQ(ph[0].StartedAt, T);
  EXPECT_EQ(ph[0].State, "major");
  EXPECT_FALSE(ph[0].EndedAt.has_value());
  // RandomHex(12) yields 24 characters here.
  EXPECT_EQ(ph[0].ID.size(), 24U);

  EXPECT_EQ(Eval(T + 180), 0);  // nothing changed: nothing written

  Exec("UPDATE alerts SET state = 'resolved', resolved_at = ? WHERE id = 'a1'", {T + 300});
  // The close uses resolved_at T+300, not the run time T+400.
  EXPECT_EQ(Eval(T + 400), 1);
  ph = Phases(c.ID);
  ASSERT_EQ(ph.size(), 1U);
  EXPECT_EQ(ph[0].EndedAt, std::optional<std::int64_t>(T + 300));
  EXPECT_EQ(StateOf(p.ID, c.ID), "operational");
  EXPECT_EQ(Eval(T + 500), 0);
}

TEST_P(StatusEvalTest, TheFallbackOpensAnUnacknowledgedAlertFromItsStart) {
  StatusPage p = Page("acme", true, 15);
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  Alert("a1", "firing", T);
  // With first_seen T and a 900-second fallback, T+899 gives an age of 899 and fails; T+900 gives
  // 900, which meets the >= test and opens the phase.
  EXPECT_EQ(Eval(T + 899), 0);
  EXPECT_EQ(Eval(T + 900), 1);
  EXPECT_EQ(Phases(c.ID)[0].StartedAt, T);
}

TEST_P(StatusEvalTest, FallbackZeroMeansAcknowledgedAlertsOnly) {
  StatusPage p = Page("acme", true, 0);
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  Alert("a1", "firing", T);
  // A fallback of 0 switches the age path off entirely, so even an alert 400 days old stays off
  // the page until acknowledged.
  EXPECT_EQ(Eval(T + 400 * 86400), 0);
  Exec("UPDATE alerts SET state = 'acked', acked_at = ? WHERE id = 'a1'", {T + 10});
  EXPECT_EQ(Eval(T + 20), 1);
  EXPECT_EQ(Phases(c.ID)[0].StartedAt, T);
}

TEST_P(StatusEvalTest, GateOffOpensEveryUnmutedAlertOfAWantedRule) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors", "partial")});
  Alert("a1", "firing", T - 10);
  Alert("a2", "acked", T - 5, T - 1);
  Alert("muted", "firing", T - 3);
  Alert("other", "firing", T - 3, std::nullopt, std::nullopt, "latency");
  Alert("done", "resolved", T - 3, std::nullopt, T - 2);
  Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES ('muted', 'web', 'errors', 1)");
  // Only a1 and a2 qualify: muted is skipped, other belongs to rule latency, and done is excluded
  // by the firing/acked state filter; phases follow first_seen order.
  EXPECT_EQ(Eval(T), 2);
  std::vector<std::string> refs;
  for (const StatusPhase& ph : Phases(c.ID)) refs.push_back(ph.OriginRef);
  EXPECT_EQ(refs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(StateOf(p.ID, c.ID), "partial");

  // Once released, the held alert gets its phase at the next run.
  Exec("DELETE FROM muted_alerts");
  // Unmuting makes the alert eligible, since it never got a phase and so is not in the seen set.
  EXPECT_EQ(Eval(T + 30), 1);
  EXPECT_EQ(Phases(c.ID).back().OriginRef, "muted");
}

TEST_P(StatusEvalTest, WorstImpactPerRuleAlsoThroughACheck) {
  Check("home", "errors");
  Check("quiet", std::nullopt);
  StatusPage p = Page("acme");
  StatusComponent c = Component(
      p.ID, "API", {RuleBinding("errors", "partial"), {"web", "check", "home", "major", false}});
  StatusComponent q = Component(p.ID, "Quiet", {{"web", "check", "quiet", "major", false}});
  Alert("a1", "firing", T - 10);
  EXPECT_EQ(Eval(T), 1);
  EXPECT_EQ(Phases(c.ID)[0].State, "major");
  EXPECT_TRUE(Phases(q.ID).empty());

  // A check that stops alerting lets its phases close at the run's time.
  RawPhase("q1", q.ID, "major", "rule", "a1", T - 10);
  EXPECT_EQ(Eval(T + 5), 1);
  EXPECT_EQ(Phases(q.ID)[0].EndedAt, std::optional<std::int64_t>(T + 5));
}

TEST_P(StatusEvalTest, ClosesAtResolutionOrAtTheRunWhenTheAlertIsGone) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  Alert("a1", "firing", T - 100);
  Alert("a2", "firing", T - 100);
  EXPECT_EQ(Eval(T), 2);
  Exec("UPDATE alerts SET state = 'resolved', resolved_at = ? WHERE id = 'a1'", {T + 7});
  Exec("DELETE FROM alerts WHERE id = 'a2'");
  // a1 closes at its resolution T+7; a2 no longer exists, so it closes at the run time T+50.
  EXPECT_EQ(Eval(T + 50), 2);
  std::map<std::string, std::optional<std::int64_t>> ends;
  for (const StatusPhase& ph : Phases(c.ID)) ends[ph.OriginRef] = ph.EndedAt;
  EXPECT_EQ(ends["a1"], std::optional<std::int64_t>(T + 7));
  EXPECT_EQ(ends["a2"], std::optional<std::int64_t>(T + 50));
}

TEST_P(StatusEvalTest, ManualMaintenanceBlocksNewRulePhasesButNotCloses) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  StatusComponent m = Component(p.ID, "Maint", {RuleBinding("errors")});
  Alert("a1", "firing", T - 100);
  // Both components bind rule errors, so a1 opens one phase on each of them.
  EXPECT_EQ(Eval(T), 2);
  // A hand-set maintenance phase on c blocks new rule phases there, while c's existing rule phase
  // can still close.
  Manual(p.ID, c.ID, "maintenance", T);
  // Because its origin is maintenance, this phase does not block m; its reference w@1 matches no
  // occurrence, so the maintenance pass closes it.
  RawPhase("mw", m.ID, "maintenance", "maintenance", "w@1", T);
  Alert("a2", "firing", T + 5);
  Exec("UPDATE alerts SET state = 'resolved', resolved_at = ? WHERE id = 'a1'", {T + 8});
  // Two rule closes, a2 opening on m only, and the close of m's maintenance
  // phase, whose occurrence does not exist.
  EXPECT_EQ(Eval(T + 10), 4);
  std::vector<std::string> c_refs;
  for (const StatusPhase& ph : Phases(c.ID)) {
    if (ph.Origin == "rule") c_refs.push_back(ph.OriginRef);
  }
  EXPECT_EQ(c_refs, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(Phases(c.ID)[0].EndedAt, std::optional<std::int64_t>(T + 8));
  bool a2_on_m = false;
  for (const StatusPhase& ph : Phases(m.ID)) a2_on_m |= ph.OriginRef == "a2";
  EXPECT_TRUE(a2_on_m);
}

TEST_P(StatusEvalTest, AnAlertNeverGetsASecondPhase) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  StatusComponent d = Component(p.ID, "Web", {RuleBinding("errors")});
  Alert("a1", "firing", T - 100);
  EXPECT_EQ(Eval(T), 2);
  // Removed by an administrator: hidden, and stays the only one.
  s_->RemoveStatusPhase(p.ID, c.ID, Phases(c.ID)[0].ID, T + 1);
  // Closed by hand while the alert still fires.
  s_->UpdateStatusPhase(p.ID, d.ID, {.ID = Phases(d.ID)[0].ID, .EndedAt = T + 2}, T + 2);
  EXPECT_EQ(Eval(T + 10), 0);
  EXPECT_EQ(Phases(c.ID).size(), 1U);
  EXPECT_EQ(Phases(d.ID).size(), 1U);
  // The hidden phase no longer affects the component's state.
  EXPECT_EQ(StateOf(p.ID, c.ID), "operational");
}

TEST_P(StatusEvalTest, AnUnboundRuleClosesItsPhaseAtTheRun) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  Alert("a1", "firing", T - 100);
  EXPECT_EQ(Eval(T), 1);
  c.Bindings = {RuleBinding("latency")};
  s_->UpdateStatusComponent(p.ID, c, T);
  // The alert still fires, but rule errors is no longer bound, so the phase closes at the run time
  // T+30.
  EXPECT_EQ(Eval(T + 30), 1);
  EXPECT_EQ(Phases(c.ID)[0].EndedAt, std::optional<std::int64_t>(T + 30));
}

TEST_P(StatusEvalTest, OnePageOnDemandAndWhenTheTickHasWork) {
  // With no status component at all, StatusDue returns nullopt.
  EXPECT_EQ(s_->StatusDue(T), std::nullopt);  // no page: never
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  // A component exists, but there is no active alert, no open rule or maintenance phase, and no
  // pending occurrence.
  EXPECT_EQ(s_->StatusDue(T), std::nullopt);  // nothing to follow
  Alert("a1", "firing", T - 100);
  EXPECT_EQ(s_->StatusDue(T), std::optional<std::int64_t>(T));
  s_->EvaluateStatusPage(p.ID, T);
  EXPECT_EQ(Phases(c.ID).size(), 1U);
  EXPECT_THROW_IS(s_->EvaluateStatusPage("nope", T), ErrStatusPageNotFound);
  Exec("UPDATE alerts SET state = 'resolved', resolved_at = ? WHERE id = 'a1'", {T + 1});
  // The alert has resolved, but its phase is still open, so the next run is due now.
  EXPECT_EQ(s_->StatusDue(T + 2), std::optional<std::int64_t>(T + 2));  // an open phase to close
  s_->EvaluateStatusPage(p.ID, T + 2);
  EXPECT_EQ(s_->StatusDue(T + 3), std::nullopt);
}

// Instantiates the parameterized suite; without it none of the TEST_P cases run.
VN_INSTANTIATE_ENGINES(StatusEvalTest);

}  // namespace
}  // namespace vn::store
