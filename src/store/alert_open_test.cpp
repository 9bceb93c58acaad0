/*
 * Tests of how a rule-accepted event becomes an alert: a table test checks the exact bytes
 * ruleIdentity digests, and a parameterized fixture puts events through Eval, which runs one
 * committed transaction per event, then reads the alerts, alert_sources, alert_buckets, rule_hits
 * and seq tables directly. Cases cover bumping versus opening under the dedup window, the
 * fire-after ledger, the alert cap and per-source share, the 64-reporter limit and five-minute
 * buckets. Tests that loop over cases clear the tables they count between cases, since each case
 * shares one store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/alert_engine_internal.h"
#include "store/alert_engine_test_util.h"
#include "store/alerts.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "testing/errors.h"

namespace vn::store {
namespace alert_open_test {

using ::testing::ElementsAre;

constexpr const char* kTenant = "00000000a1e27001";
// Equals the default Event::now, so events written without .now land at kT0.
constexpr std::int64_t kT0 = 1'000'000;

// Each case gives the exact text fed to SHA-256, so the test pins the digest input itself and not
// just that two identities differ.
TEST(RuleIdentityTest, HashesOneLinePerKeyInByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    config::EventKeys attributes;
    std::string lines;  // empty: the identity is the template hash
    std::string identifiers;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, {{"host", "web-1"}}, "", ""},
      {"one key", {"host"}, {{"host", "web-1"}, {"pid", "7"}}, "4:host=5:web-1\n", R"({"host":"web-1"})"},
      {"keys fed in byte order, missing value empty",
       {"service", "host"},
       {{"host", "web-1"}},
       "4:host=5:web-1\n7:service=0:\n",
       R"({"host":"web-1","service":""})"},
      {"lengths in bytes", {"city"}, {{"city", "Zürich"}}, "4:city=7:Zürich\n", R"({"city":"Zürich"})"},
      {"separators inside values stay apart",
       {"a", "b"},
       {{"a", "1\n1:b=1:2"}, {"b", ""}},
       "1:a=9:1\n1:b=1:2\n1:b=0:\n",
       R"({"a":"1\n1:b=1:2","b":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Rule rule = TestRule();
    rule.identifier_keys = c.keys;
    // Without identifier keys the template hash passed here comes back unchanged as the identity.
    RuleIdentity id = ruleIdentity("tmplhash", c.attributes, rule);
    EXPECT_EQ(id.Identity, c.lines.empty() ? "tmplhash" : base::Sha256Hex(c.lines));
    EXPECT_EQ(id.IdentifiersJSON, c.identifiers);
  }
}

class AlertOpenTest : public AlertEngineTest {
 protected:
  AlertOpenTest() : AlertEngineTest(kTenant) {}
};

TEST_P(AlertOpenTest, FirstEventOpensFiringAlert) {
  config::Rule rule = TestRule();
  rule.investigate = true;
  rule.identifier_keys = {"host"};
  EXPECT_TRUE(Eval(rule, {.attributes = {{"host", "web-1"}}, .tmpl = "db <*> down", .message = "db 1 down"}));
  std::vector<AlertSnapshot> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const AlertSnapshot& a = alerts[0];
  // The alert id comes from RandomHex(16), which the test expects as 32 characters.
  EXPECT_EQ(a.ID.size(), 32u);
  EXPECT_EQ(a.Project, "web");
  EXPECT_EQ(a.Rule, "errors");
  EXPECT_EQ(a.State, kAlertFiring);
  EXPECT_EQ(a.Level, 3);
  EXPECT_EQ(a.Count, 1);
  EXPECT_TRUE(a.Investigate);
  EXPECT_EQ(a.Template, "db <*> down");
  EXPECT_EQ(a.LastMessage, "db 1 down");
  EXPECT_EQ(a.FirstSeen, kT0);
  EXPECT_EQ(a.LastSeen, kT0);
  EXPECT_EQ(a.Identifiers, (std::map<std::string, std::string>{{"host", "web-1"}}));
  dialect::Row row = s_->DB().QueryRow(
      "SELECT identity, template_sha256, last_notified_at, updated_seq FROM alerts WHERE id = ?", {a.ID});
  // One identifier key gives the single line "4:host=5:web-1\n" as the digest input.
  EXPECT_EQ(row.Text(0), base::Sha256Hex("4:host=5:web-1\n"));
  EXPECT_EQ(row.Text(1), base::Sha256Hex("db <*> down"));
  // Opening sets last_notified_at to the event time; a bump never changes it.
  EXPECT_EQ(row.Int(2), kT0);
  EXPECT_GT(row.Int(3), 0);
  // Without fire_after the reporter row comes from noteAlertReporter, with count 1 at the event
  // time.
  EXPECT_THAT(Reporters(a.ID), ElementsAre(AlertReporter{"api", 1, kT0, kT0}));
  EXPECT_EQ(Count("alert_buckets"), 1);
}

TEST_P(AlertOpenTest, BumpKeepsOpeningFieldsAndHighestLevel) {
  config::Rule rule = TestRule();
  rule.identifier_keys = {"host"};
  ASSERT_TRUE(Eval(rule, {.level = 5, .attributes = {{"host", "h"}}, .tmpl = "first <*>", .message = "m1"}));
  const std::int64_t seq1 = s_->DB().QueryRow("SELECT updated_seq FROM alerts").Int(0);
  // Same host value means same identity, so this bumps the alert despite a different template,
  // source and lower level.
  ASSERT_TRUE(Eval(rule, {.source = "db",
                          .level = 2,
                          .attributes = {{"host", "h"}},
                          .tmpl = "other <*>",
                          .message = "m2",
                          .now = kT0 + 60}));
  std::vector<AlertSnapshot> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const AlertSnapshot& a = alerts[0];
  EXPECT_EQ(a.Count, 2);
  EXPECT_EQ(a.Level, 5);
  EXPECT_EQ(a.LastMessage, "m2");
  // The template and first_seen are written only when the alert opens.
  EXPECT_EQ(a.Template, "first <*>");
  EXPECT_EQ(a.FirstSeen, kT0);
  EXPECT_EQ(a.LastSeen, kT0 + 60);
  EXPECT_GT(a.UpdatedSeq, seq1);
  EXPECT_EQ(s_->DB().QueryRow("SELECT last_notified_at FROM alerts").Int(0), kT0);
  // Reporters() orders rows by source, so api precedes db here.
  EXPECT_THAT(Reporters(a.ID), ElementsAre(AlertReporter{"api", 1, kT0, kT0}, AlertReporter{"db", 1, kT0 + 60, kT0 + 60}));
}

TEST_P(AlertOpenTest, HigherLevelRaisesStoredLevel) {
  config::Rule rule = TestRule();
  ASSERT_TRUE(Eval(rule, {.level = 2}));
  ASSERT_TRUE(Eval(rule, {.level = 4, .now = kT0 + 1}));
  EXPECT_EQ(Alerts().at(0).Level, 4);
}

// The identity is the template hash when there are no keys, so two templates make two alerts and
// the repeat of "a <*>" bumps.
TEST_P(AlertOpenTest, WithoutIdentifierKeysEachTemplateHasItsAlert) {
  config::Rule rule = TestRule();
  ASSERT_TRUE(Eval(rule, {.tmpl = "a <*>"}));
  ASSERT_TRUE(Eval(rule, {.tmpl = "b <*>"}));
  ASSERT_TRUE(Eval(rule, {.tmpl = "a <*>"}));
  std::vector<AlertSnapshot> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  std::map<std::string, std::int64_t> counts;
  for (const AlertSnapshot& a : alerts) counts[a.Template] = a.Count;
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"a <*>", 2}, {"b <*>", 1}}));
  EXPECT_EQ(s_->DB().QueryRow("SELECT identity FROM alerts WHERE template = 'a <*>'").Text(0),
            base::Sha256Hex("a <*>"));
}

// The firing lookup filters by project and rule as well as identity, so each pair opens its own
// alert.
TEST_P(AlertOpenTest, RulesAndProjectsKeepTheirOwnAlerts) {
  ASSERT_TRUE(Eval(TestRule("one"), {}));
  ASSERT_TRUE(Eval(TestRule("two"), {}));
  ASSERT_TRUE(Eval(TestRule("one"), {}, "other"));
  EXPECT_EQ(Count("alerts"), 3);
}

TEST_P(AlertOpenTest, DedupWindowDecidesBumpOrNewAlert) {
  struct Case {
    const char* name;
    std::int64_t dedup_minutes;
    std::int64_t later_seconds;  // the second event, after the first
    std::int64_t alerts;         // after both events
  };
  // The cutoff is now minus the window and last_seen >= cutoff is inclusive: at 30*60 under the
  // 30-minute default the cutoff is exactly kT0, so the alert bumps; with a 10-minute window 601
  // seconds gives cutoff kT0+1 and a new alert.
  const std::vector<Case> cases = {
      {"default window, inside", 0, 29 * 60, 1},
      {"default window, at its edge", 0, 30 * 60, 1},
      {"default window, 31 minutes later", 0, 31 * 60, 2},
      {"own window, inside", 10, 10 * 60, 1},
      {"own window, past it", 10, 10 * 60 + 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_->DB().Exec("DELETE FROM alerts");
    config::Rule rule = TestRule();
    rule.dedup_window_minutes = c.dedup_minutes;
    ASSERT_TRUE(Eval(rule, {.now = kT0}));
    ASSERT_TRUE(Eval(rule, {.now = kT0 + c.later_seconds}));
    EXPECT_EQ(Count("alerts"), c.alerts);
    // The older alert is left alone when a second one opens.
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM alerts WHERE state = 'firing'").Int(0), c.alerts);
  }
}

TEST_P(AlertOpenTest, AckedOrResolvedAlertIsNeverBumped) {
  // The lookup only matches state 'firing', so an acked or resolved alert is skipped and a fresh
  // one opens.
  for (const char* state : {kAlertAcked, kAlertResolved}) {
    SCOPED_TRACE(state);
    s_->DB().Exec("DELETE FROM alerts");
    config::Rule rule = TestRule();
    ASSERT_TRUE(Eval(rule, {}));
    SetState(Alerts().at(0).ID, state);
    ASSERT_TRUE(Eval(rule, {.now = kT0 + 1}));
    std::vector<AlertSnapshot> alerts = Alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].State, state);
    EXPECT_EQ(alerts[0].Count, 1);
    EXPECT_EQ(alerts[1].State, kAlertFiring);
    EXPECT_EQ(alerts[1].Count, 1);
  }
}

TEST_P(AlertOpenTest, FireAfterGate) {
  struct Hit {
    std::string source;
    std::int64_t at;  // seconds after kT0
    bool alerted;
  };
  struct Case {
    const char* name;
    config::FireAfter fire_after;
    std::vector<Hit> hits;
  };
  // Once the alert fires, later hits skip recordHit and simply bump, so the fourth hit of the
  // first case alerts. In the window case, at 601 the cutoff is kT0+1, leaving one hit; at 700 the
  // cutoff is kT0+100 and hits at 601 and 700 make two.
  const std::vector<Case> cases = {
      {"third event of three in ten minutes",
       {3, 10, false},
       {{"api", 0, false}, {"api", 60, false}, {"api", 120, true}, {"api", 180, true}}},
      {"window start included", {2, 10, false}, {{"api", 0, false}, {"api", 600, true}}},
      {"earlier hit left the window", {2, 10, false}, {{"api", 0, false}, {"api", 601, false}, {"api", 700, true}}},
      {"distinct sources",
       {2, 10, true},
       {{"api", 0, false}, {"api", 60, false}, {"api", 120, false}, {"db", 180, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ledger rows and reporters from an earlier case would otherwise count toward this case's
    // threshold.
    s_->DB().Exec("DELETE FROM alerts");
    s_->DB().Exec("DELETE FROM rule_hits");
    s_->DB().Exec("DELETE FROM alert_sources");
    config::Rule rule = TestRule();
    rule.fire_after = c.fire_after;
    bool opened = false;
    for (const Hit& h : c.hits) {
      SCOPED_TRACE(h.at);
      EXPECT_EQ(Eval(rule, {.source = h.source, .now = kT0 + h.at}), h.alerted);
      EXPECT_EQ(Count("alerts"), opened || h.alerted ? 1 : 0);
      opened = opened || h.alerted;
    }
  }
}

TEST_P(AlertOpenTest, FireAfterAlertStartsWithLedgerReporters) {
  config::Rule rule = TestRule();
  rule.fire_after = config::FireAfter{3, 10, false};
  // At kT0+60 the cutoff is kT0-540, so the ledger holds three hits in the window and this first
  // one is left out of the reporters.
  ASSERT_FALSE(Eval(rule, {.source = "db", .now = kT0 - 700}));  // outside the window when it opens
  ASSERT_FALSE(Eval(rule, {.source = "api", .now = kT0}));
  ASSERT_FALSE(Eval(rule, {.source = "db", .now = kT0 + 30}));
  ASSERT_TRUE(Eval(rule, {.source = "api", .now = kT0 + 60}));
  std::vector<AlertSnapshot> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Count, 1);
  // Reporters are seeded from the ledger grouped by source: api at kT0 and kT0+60 gives count 2,
  // db at kT0+30 count 1, while the alert's own count stays 1.
  EXPECT_THAT(Reporters(alerts[0].ID),
              ElementsAre(AlertReporter{"api", 2, kT0, kT0 + 60}, AlertReporter{"db", 1, kT0 + 30, kT0 + 30}));

  // The next event bumps without a ledger row and counts as a reporter.
  ASSERT_TRUE(Eval(rule, {.source = "api", .now = kT0 + 90}));
  // Still four: the bump at kT0+90 went through without a ledger row because the alert was firing.
  EXPECT_EQ(Count("rule_hits"), 4);
  EXPECT_EQ(Alerts().at(0).Count, 2);
  EXPECT_THAT(Reporters(alerts[0].ID),
              ElementsAre(AlertReporter{"api", 3, kT0, kT0 + 90}, AlertReporter{"db", 1, kT0 + 30, kT0 + 30}));
}

TEST_P(AlertOpenTest, FireAfterMetAgainAtOnceAfterAck) {
  config::Rule rule = TestRule();
  rule.fire_after = config::FireAfter{2, 10, false};
  ASSERT_FALSE(Eval(rule, {.now = kT0}));
  ASSERT_TRUE(Eval(rule, {.now = kT0 + 10}));
  SetState(Alerts().at(0).ID, kAlertAcked);
  // The ledger kept its rows, so the next hit meets the threshold again.
  EXPECT_TRUE(Eval(rule, {.now = kT0 + 20}));
  EXPECT_EQ(Count("alerts"), 2);
}

TEST_P(AlertOpenTest, AlertCapRefusesNewAlertsButNotBumps) {
  // A cap of one alert: the source share is still max(10, 1/4) = 10, so the refusal comes from the
  // cap check in openOrBump.
  s_->SetQuota(1, 0, 0);
  config::Rule rule = TestRule();
  ASSERT_TRUE(Eval(rule, {.tmpl = "a"}));
  const std::int64_t seq = s_->DB().QueryRow("SELECT value FROM seq").Int(0);
  EXPECT_THROW_IS(Eval(rule, {.tmpl = "b", .now = kT0 + 1}), ErrQuotaExceeded);
  EXPECT_EQ(Count("alerts"), 1);
  EXPECT_EQ(Count("alert_sources"), 1);
  EXPECT_EQ(Count("alert_buckets"), 1);
  // The refused event's transaction rolled back, so the sequence, bucket and reporter counts are
  // as before it.
  EXPECT_EQ(s_->DB().QueryRow("SELECT value FROM seq").Int(0), seq);
  // A bump skips both admission checks, so it passes under a full cap.
  EXPECT_TRUE(Eval(rule, {.tmpl = "a", .now = kT0 + 2}));
  EXPECT_EQ(Alerts().at(0).Count, 2);
}

TEST_P(AlertOpenTest, RefusedOpeningLeavesNoLedgerRow) {
  s_->SetQuota(1, 0, 0);
  ASSERT_TRUE(Eval(TestRule(), {.tmpl = "a"}));
  config::Rule gated = TestRule("gated");
  gated.fire_after = config::FireAfter{1, 10, false};
  // recordHit inserts its ledger row before the cap refuses the opening, and the rollback removes
  // it.
  EXPECT_THROW_IS(Eval(gated, {.tmpl = "b"}), ErrQuotaExceeded);
  EXPECT_EQ(Count("rule_hits"), 0);
}

TEST_P(AlertOpenTest, SourceShareOfTheAlertCap) {
  struct Case {
    std::int64_t cap;
    std::int64_t share;
  };
  // share = max(10, cap/4): 100 gives 25, 39 gives 9 raised to 10, 40 gives 10, 44 gives 11.
  for (const Case& c : std::vector<Case>{{100, 25}, {39, 10}, {40, 10}, {44, 11}}) {
    SCOPED_TRACE(c.cap);
    s_->DB().Exec("DELETE FROM alerts");
    s_->DB().Exec("DELETE FROM alert_sources");
    s_->SetQuota(c.cap, 0, 0);
    config::Rule rule = TestRule();
    for (std::int64_t i = 0; i < c.share; ++i) {
      ASSERT_TRUE(Eval(rule, {.tmpl = "t" + std::to_string(i)}));
    }
    EXPECT_THROW_IS(Eval(rule, {.tmpl = "one more"}), ErrQuotaExceeded);
    // Another source still opens, and the full source still bumps.
    EXPECT_TRUE(Eval(rule, {.source = "db", .tmpl = "one more"}));
    // Bumping t0 skips admitSourceShare, so the full source is not refused.
    EXPECT_TRUE(Eval(rule, {.tmpl = "t0", .now = kT0 + 1}));
    EXPECT_EQ(Count("alerts"), c.share + 1);
  }
}

TEST_P(AlertOpenTest, SourceShareCountsOpenAlertsOnly) {
  s_->SetQuota(40, 0, 0);  // a share of 10
  config::Rule rule = TestRule();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Eval(rule, {.tmpl = "t" + std::to_string(i)}));
  std::vector<AlertSnapshot> alerts = Alerts();
  // An acked alert still counts toward the source's open alerts; only resolving it frees a slot.
  SetState(alerts[0].ID, kAlertAcked);
  EXPECT_THROW_IS(Eval(rule, {.tmpl = "new"}), ErrQuotaExceeded);
  SetState(alerts[1].ID, kAlertResolved);
  EXPECT_TRUE(Eval(rule, {.tmpl = "new"}));
}

// With a cap of 0 admitSourceShare returns early, so thirty alerts from one source are admitted
// though ten would exceed the minimum share.
TEST_P(AlertOpenTest, NoCapMeansNoShare) {
  s_->SetQuota(0, 0, 0);
  config::Rule rule = TestRule();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Eval(rule, {.tmpl = "t" + std::to_string(i)}));
  EXPECT_EQ(Count("alerts"), 30);
}

TEST_P(AlertOpenTest, ReportersStopAtSixtyFour) {
  config::Rule rule = TestRule();
  // Sources s100 to s164 are 65 names; the first 64 get rows, and s164 arrives with known at 64,
  // so it only raises the alert count.
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(Eval(rule, {.source = "s" + std::to_string(100 + i), .now = kT0 + i}));
  }
  // s100 already has a row, so its update succeeds despite the full list, giving count 2 and
  // last_seen kT0+100.
  ASSERT_TRUE(Eval(rule, {.source = "s100", .now = kT0 + 100}));
  const AlertSnapshot a = Alerts().at(0);
  EXPECT_EQ(a.Count, 66);
  std::vector<AlertReporter> reporters = Reporters(a.ID);
  ASSERT_EQ(reporters.size(), 64u);
  EXPECT_EQ(reporters.front(), (AlertReporter{"s100", 2, kT0, kT0 + 100}));
  // Three-digit suffixes make byte order match number order, so the last listed is s163 and s164
  // is absent.
  EXPECT_EQ(reporters.back().Source, "s163");
}

TEST_P(AlertOpenTest, EventsCountIntoFiveMinuteBuckets) {
  config::Rule rule = TestRule();
  // 1'000'200 is 3334 times 300, so b starts a bucket: b+299 falls in it and b+300 starts the
  // next.
  const std::int64_t b = 1'000'200;  // a multiple of 300
  for (std::int64_t at : {b, b + 1, b + 299, b + 300}) ASSERT_TRUE(Eval(rule, {.now = at}));
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (const dialect::Row& r : s_->DB().Query("SELECT bucket, count FROM alert_buckets ORDER BY bucket")) {
    rows.emplace_back(r.Int(0), r.Int(1));
  }
  EXPECT_THAT(rows, ElementsAre(std::pair<std::int64_t, std::int64_t>{b, 3},
                                std::pair<std::int64_t, std::int64_t>{b + 300, 1}));
}

// Instantiates the parameterized AlertOpenTest suite; without it none of the TEST_P cases above
// would run.
VN_INSTANTIATE_ENGINES(AlertOpenTest);

}  // namespace alert_open_test
}  // namespace vn::store
