/*
 * Tests Store::EscalationTick against each engine: the auto-resolve of quiet alerts,
 * re-notification up to its cap, ladder levels with their repeats, fallback from a level with
 * nobody on call, and the one log line per rule and pass against per-alert metric counts. Further
 * cases cover deduplicated page targets, failures kept to their own rule, mute windows, the sweep
 * of orphaned alerts and the waking of long polls. The fixture keeps a fake clock for Now() and
 * Advance(). Alerts are inserted directly with fixed timestamps, each tick gets an explicit time
 * worked out from the opening, and StandOf reads the alert row back to check the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "config/oncall.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/alert_engine_test_util.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Where each alert stands after a tick.
struct Stand {
  // Alert state after the tick.
  std::string state;
  // The ladder or re-notification level, from escalation_level.
  std::int64_t level = 0;
  // A resolved alert reads "[]" (cleared), while an alert never paged reads "" (NULL).
  std::string pages;  // page_accounts as stored; empty when NULL
  // Unchanged since insertion unless a page or re-notification happened.
  std::int64_t last_notified_at = 0;
  // 0 while the column is NULL.
  std::int64_t resolved_at = 0;
};

class EscalationTest : public AlertEngineTest {
 protected:
  EscalationTest() : AlertEngineTest("00000000000e5ca1") {}
  void SetUp() override {
    AlertEngineTest::SetUp();
    // A skipped engine leaves no store to create the project in.
    if (IsSkipped()) return;
    s_->CreateProject("web", Now());
  }

  // The fake clock's time in Unix seconds; every timestamp in the tests is derived from it.
  std::int64_t Now() const { return base::UnixSeconds(clock_.Now()); }
  void Advance(std::int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }
  // Ticks at the fake clock's current time.
  std::int64_t Tick() { return s_->EscalationTick(Now()); }

  // Decodes the rule from JSON and stores it in `project`, "web" by default.
  void AddRule(const std::string& json, const std::string& project = "web") {
    s_->CreateRule(project, config::DecodeRule(json), Now());
  }
  // A firing alert of the rule opened (and last seen and notified) now.
  void Open(const std::string& id, const std::string& rule) { InsertAlert(id, Now(), kAlertFiring, rule, 0, Now(), Now()); }

  // A schedule of one layer of daily shifts rotating `participants` from
  // `rotation_start` (Unix seconds; nobody is on call before it).
  void Schedule(const std::string& name, std::vector<std::string> participants, std::int64_t rotation_start) {
    config::OnCallSchedule sched;
    sched.name = name;
    config::OnCallLayer layer;
    layer.participants = std::move(participants);
    layer.rotation_start = rotation_start;
    // 1440 minutes is one day per shift.
    layer.shift_minutes = 1440;
    sched.layers.push_back(std::move(layer));
    s_->CreateOnCallSchedule("web", sched, Now());
  }

  Stand StandOf(const std::string& id) {
    // Reads the alert row directly, so the tests see exactly what the tick stored.
    dialect::Row r = s_->DB().QueryRow(
        "SELECT state, escalation_level, page_accounts, last_notified_at, resolved_at FROM alerts WHERE id = ?", {id});
    return Stand{r.Text(0), r.Int(1), r.OptText(2).value_or(""), r.Int(3), r.OptInt(4).value_or(0)};
  }
  // The alert's change number, which shows whether an update touched it and in which batch.
  std::int64_t Seq(const std::string& id) {
    return s_->DB().QueryRow("SELECT updated_seq FROM alerts WHERE id = ?", {id}).Int(0);
  }

  testing::FakeClock clock_;
};

// With a 10-minute rule, an alert is resolved once its last_seen is at or before tick − 600,
// whatever its state. Quiet for 600 s it qualifies; quiet for 599 s it does not.
TEST_P(EscalationTest, AutoResolveTakesAlertsQuietForTheWholeSpanFiringOrAcked) {
  AddRule(R"({"name":"errors","auto_resolve_quiet_minutes":10})");
  struct Case {
    std::string id;
    std::string state;
    std::int64_t quiet;  // seconds since last seen at the tick
    std::string after;
  };
  const std::vector<Case> cases = {
      {"firing-10m", kAlertFiring, 600, kAlertResolved},
      {"firing-9m59", kAlertFiring, 599, kAlertFiring},
      {"acked-10m", kAlertAcked, 600, kAlertResolved},
      {"acked-9m59", kAlertAcked, 599, kAlertAcked},
      {"firing-1h", kAlertFiring, 3600, kAlertResolved},
  };
  // An hour after the fake clock's time, so every case's last_seen can lie before it.
  const std::int64_t tick = Now() + 3600;
  for (const Case& c : cases) {
    InsertAlert(c.id, tick - c.quiet, c.state, "errors", 0, tick - 3600, tick - 3600);
    // Stores a page target so the test can see that resolving clears page_accounts to "[]".
    s_->DB().Exec("UPDATE alerts SET page_accounts = '[\"acc_a\"]' WHERE id = ?", {c.id});
  }
  // One change number is drawn for the rule's whole batch, so each resolved alert gets seq_before
  // + 1.
  const std::int64_t seq_before = s_->CurrentSeq();
  // firing-10m, acked-10m and firing-1h are resolved: 3 changes.
  EXPECT_EQ(s_->EscalationTick(tick), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Stand st = StandOf(c.id);
    EXPECT_EQ(st.state, c.after);
    if (c.after == kAlertResolved) {
      EXPECT_EQ(st.resolved_at, tick);
      EXPECT_EQ(st.pages, "[]");
      EXPECT_EQ(Seq(c.id), seq_before + 1);  // one change number for the rule's batch
    } else {
      EXPECT_EQ(st.pages, R"(["acc_a"])");
      // An untouched alert keeps the updated_seq of 1 it was inserted with.
      EXPECT_EQ(Seq(c.id), 1);
    }
  }
  // Nothing left to do: a second tick changes nothing.
  EXPECT_EQ(s_->EscalationTick(tick), 0);
}

// With renotify_minutes 5, a firing alert climbs one level each time last_notified_at ≤ now − 300
// and its level is below the cap. max_renotify 0 leaves the cap at the int32 maximum. At minute 9
// the last notice at minute 5 is too recent (5 > 9 − 5), so the level holds. The capped case stops
// at 2.
TEST_P(EscalationTest, ReNotificationClimbsEveryIntervalUpToItsCap) {
  struct Case {
    std::string name;
    std::int64_t max_renotify;
    // The level after a tick at each of these minutes after the opening.
    std::vector<std::pair<std::int64_t, std::int64_t>> ticks;
  };
  const std::vector<Case> cases = {
      {"capped", 2, {{4, 0}, {5, 1}, {9, 1}, {10, 2}, {15, 2}, {20, 2}, {60, 2}}},
      {"unlimited", 0, {{5, 1}, {10, 2}, {15, 3}, {19, 3}, {20, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubled braces are fmt escapes for the JSON braces.
    AddRule(fmt::format(R"({{"name":"{}","renotify_minutes":5,"max_renotify":{}}})", c.name, c.max_renotify));
    const std::int64_t opened = Now();
    Open(c.name + "-firing", c.name);
    // An acked twin, opened at the same time, that must never climb.
    InsertAlert(c.name + "-acked", opened, kAlertAcked, c.name, 0, opened, opened);
    for (const auto& [minute, level] : c.ticks) {
      SCOPED_TRACE(minute);
      s_->EscalationTick(opened + minute * 60);
      const Stand st = StandOf(c.name + "-firing");
      EXPECT_EQ(st.level, level);
      // last_notified_at is checked only at ticks where a notice is due and allowed by the cap.
      if (level > 0 && minute % 5 == 0 && (c.max_renotify == 0 || minute / 5 <= c.max_renotify)) {
        EXPECT_EQ(st.last_notified_at, opened + minute * 60);
      }
      EXPECT_EQ(StandOf(c.name + "-acked").level, 0);  // an acked alert is never re-notified
    }
  }
}

// Level 1 lists acc_a twice; the page targets keep each account once, in first-seen order, so it
// pages ["acc_a","acc_b"].
TEST_P(EscalationTest, ALadderLevelPagesItsAccountsAndRepeatsAtItsInterval) {
  AddRule(R"({"name":"errors","escalations":[)"
          R"({"after_minutes":5,"accounts":["acc_a","acc_b","acc_a"],"repeat_minutes":10},)"
          R"({"after_minutes":30,"accounts":["acc_c"]}]})");
  const std::int64_t opened = Now();
  Open("a1", "errors");
  struct Step {
    std::int64_t minute;
    std::int64_t changed;
    std::int64_t level;
    std::string pages;
    std::int64_t notified_minute;
  };
  // Minute 5 earns level 1. At minute 14 the repeat is not yet due (notified at minute 5, 14 − 10
  // = 4 < 5). At minute 15 it is due. Minute 30 earns level 2, whose repeat_minutes is absent, so
  // minute 45 does nothing.
  const std::vector<Step> steps = {
      {4, 0, 0, "", 0},
      {5, 1, 1, R"(["acc_a","acc_b"])", 5},
      {14, 0, 1, R"(["acc_a","acc_b"])", 5},
      {15, 1, 1, R"(["acc_a","acc_b"])", 15},  // the repeat
      {30, 1, 2, R"(["acc_c"])", 30},
      {45, 0, 2, R"(["acc_c"])", 30},  // level 2 has no repeat
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.minute);
    EXPECT_EQ(s_->EscalationTick(opened + st.minute * 60), st.changed);
    const Stand got = StandOf("a1");
    EXPECT_EQ(got.level, st.level);
    EXPECT_EQ(got.pages, st.pages);
    // notified_minute 0 marks "never paged", where last_notified_at stays at the opening time.
    EXPECT_EQ(got.last_notified_at, st.notified_minute == 0 ? opened : opened + st.notified_minute * 60);
  }
}

TEST_P(EscalationTest, TwoDaemonsPassesPageEachLadderStepOnce) {
  // A webhook endpoint makes every escalation page queue a delivery, so counting deliveries counts
  // pages.
  s_->DB().Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, "
                "consecutive_failures, created_at) VALUES ('hook', 'web', 'https://hooks.example.com/x', '', 1, '', "
                "0, 1)");
  AddRule(R"({"name":"errors","escalations":[)"
          R"({"after_minutes":5,"accounts":["acc_a"],"repeat_minutes":10},)"
          R"({"after_minutes":30,"accounts":["acc_c"]}]})");
  const std::int64_t opened = Now();
  Open("a1", "errors");
  // The other daemon's pass runs whole after this one read the alerts and
  // before it pages any.
  std::unique_ptr<Store> other = OpenTestStore(*Dialect(), TenantsRoot(), tenant_id_);
  // Shared with the hook so that the other pass ticks at the same time as this one.
  std::int64_t other_now = 0;
  // The hook runs after this store has read its ladder list and before it pages, so the other
  // store's whole pass pages first.
  StoreTestPeer::afterDueRead(*s_, [&](std::string_view step) {
    if (step == "ladder") other->EscalationTick(other_now);
  });
  struct Step {
    const char* name;
    std::int64_t minute;
    std::int64_t level;
  };
  const std::vector<Step> steps = {
      {"first level", 5, 1},
      {"its repeat", 15, 1},
      {"second level", 30, 2},
  };
  std::int64_t pages = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    other_now = opened + st.minute * 60;
    // This pass's compare-and-set sees a level or last_notified_at that no longer matches what it
    // read, so it changes nothing.
    EXPECT_EQ(s_->EscalationTick(other_now), 0) << "the other daemon paged first";
    EXPECT_EQ(StandOf("a1").level, st.level);
    EXPECT_EQ(StandOf("a1").last_notified_at, other_now);
    ++pages;
    // Exactly one alert.escalated delivery is added per step, which proves each page was queued
    // once.
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM deliveries WHERE event = 'alert.escalated'").Int(0), pages);
  }
  // Closes the second store before the test ends.
  other->Close();
}

// An hour in, levels 1 and 2 are earned but not level 3 (90 minutes). The alert goes straight to
// level 2 with one page to acc_b, and level 1 is never paged.
TEST_P(EscalationTest, AnAlertPastSeveralLevelsJumpsToTheHighestEarned) {
  AddRule(R"({"name":"errors","escalations":[{"after_minutes":1,"accounts":["acc_a"]},)"
          R"({"after_minutes":2,"accounts":["acc_b"]},{"after_minutes":90,"accounts":["acc_c"]}]})");
  const std::int64_t opened = Now();
  Open("a1", "errors");
  // The ladder reads only firing alerts, so the acked one keeps a NULL page list.
  InsertAlert("acked", opened, kAlertAcked, "errors", 0, opened, opened);
  EXPECT_EQ(s_->EscalationTick(opened + 60 * 60), 1);
  EXPECT_EQ(StandOf("a1").level, 2);
  EXPECT_EQ(StandOf("a1").pages, R"(["acc_b"])");
  EXPECT_EQ(StandOf("acked").level, 0);
  EXPECT_EQ(StandOf("acked").pages, "");
}

TEST_P(EscalationTest, AnEarnedLevelWithNobodyOnCallFallsBackToTheLevelBelow) {
  // The rotation starts ten days from now, so nobody is on call yet.
  Schedule("nobody-yet", {"acc_x"}, Now() + 10 * 86400);
  AddRule(R"({"name":"errors","escalations":[{"after_minutes":5,"accounts":["acc_a"]},)"
          R"({"after_minutes":15,"schedules":["nobody-yet"]}]})");
  const std::int64_t opened = Now();
  Open("a1", "errors");
  const std::string level2 =
      "vigilnest: escalation ladder \"web\"/\"errors\": 1 alert(s) met a level with no resolvable paging "
      "target; the first: alert a1 at level 2 (earned)";

  testing::LogCapture logs;
  // At 16 minutes level 2 is earned but its schedule gives nobody, so the alert falls back to
  // level 1 and acc_a is paged.
  EXPECT_EQ(s_->EscalationTick(opened + 16 * 60), 1);
  EXPECT_EQ(StandOf("a1").level, 1);
  EXPECT_EQ(StandOf("a1").pages, R"(["acc_a"])");
  EXPECT_EQ(StandOf("a1").last_notified_at, opened + 16 * 60);
  // Level 1 has no repeat: the alert stays there, and every tick tells why
  // it does not climb.
  EXPECT_EQ(s_->EscalationTick(opened + 17 * 60), 0);
  EXPECT_EQ(StandOf("a1").level, 1);
  EXPECT_EQ(StandOf("a1").last_notified_at, opened + 16 * 60);
  std::vector<std::string> lines = logs.Lines();
  // One line per tick: the first pass and this one.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, EndsWith(level2));
    EXPECT_THAT(line, Not(HasSubstr("vigilnest: vigilnest:")));  // the log adds the program name once
  }
}

// However many alerts wait on a level with nobody to page, a pass writes one
// line per rule, with their number and one of them; each alert and level
// is counted in the metrics.
TEST_P(EscalationTest, AnUnpagedLevelIsLoggedOncePerRuleAndPassAndCountedPerAlert) {
  // Both rules use the schedule that has nobody on call until ten days from now.
  Schedule("nobody-yet", {"acc_x"}, Now() + 10 * 86400);
  AddRule(R"({"name":"errors","escalations":[{"after_minutes":5,"accounts":["acc_a"]},)"
          R"({"after_minutes":15,"schedules":["nobody-yet"]}]})");
  // latency's only level is empty, so there is nothing lower to fall back to and its alerts stay
  // unpaged despite the repeat.
  AddRule(R"({"name":"latency","escalations":[{"after_minutes":1,"schedules":["nobody-yet"],"repeat_minutes":1}]})");
  const std::int64_t opened = Now();
  const std::vector<std::string> errors = {"e1", "e2", "e3", "e4", "e5"};
  for (const std::string& id : errors) Open(id, "errors");
  Open("l1", "latency");
  Open("l2", "latency");
  // A counter with the ladder's metric name, used to read that metric's value.
  const obs::Counter unpaged = obs::Default().NewCounter("vigilnest_escalation_unpaged_levels_total", "");
  // The counter lives for the whole process, so only the increase during this test is compared.
  const std::uint64_t earned_before = unpaged.Value({"step", "earned"});

  testing::LogCapture logs;
  EXPECT_EQ(s_->EscalationTick(opened + 16 * 60), 5);  // each "errors" alert paged at level 1
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Rules in name order: "errors", then "latency".
  EXPECT_THAT(lines[0], StartsWith("vigilnest: escalation ladder \"web\"/\"errors\": 5 alert(s) met a level with "
                                   "no resolvable paging target; the first: alert e"));
  // The ladder query has no ORDER BY, so only the prefix and suffix of the first alert's id are
  // checked.
  EXPECT_THAT(lines[0], EndsWith(" at level 2 (earned)"));
  EXPECT_THAT(lines[1], StartsWith("vigilnest: escalation ladder \"web\"/\"latency\": 2 alert(s) met a level with "
                                   "no resolvable paging target; the first: alert l"));
  EXPECT_THAT(lines[1], EndsWith(" at level 1 (earned)"));
  // Five alerts at level 2 of "errors", two at level 1 of "latency".
  EXPECT_EQ(unpaged.Value({"step", "earned"}) - earned_before, 7u);
}

// Names chosen by members reach the log quoted, so a rule or project name
// cannot forge a line of its own.
TEST_P(EscalationTest, TheLadderLineQuotesItsNames) {
  Schedule("nobody-yet", {"acc_x"}, Now() + 10 * 86400);
  // The rule name carries a newline and a right-to-left override, both of which must reach the log
  // escaped.
  AddRule(R"({"name":"errors\nvigilnest: forged \u202e",)"
          R"("escalations":[{"after_minutes":1,"schedules":["nobody-yet"]}]})");
  Open("a1", "errors\nvigilnest: forged \u202e");
  testing::LogCapture logs;
  // Two minutes in, past the level's one-minute threshold, with nobody on call.
  s_->EscalationTick(Now() + 2 * 60);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0],
              StartsWith(R"(vigilnest: escalation ladder "web"/"errors\nvigilnest: forged \u202e": )"));
}

TEST_P(EscalationTest, AnAccountOnCallAndNamedOnTheSameLevelIsPagedOnceScheduleFirst) {
  // The rotation began a day ago, so acc_b is on call now.
  Schedule("primary", {"acc_b"}, Now() - 86400);
  AddRule(R"({"name":"errors","escalations":[{"after_minutes":1,"schedules":["primary"],)"
          R"("accounts":["acc_a","acc_b"]}]})");
  Open("a1", "errors");
  Advance(60);
  EXPECT_EQ(Tick(), 1);
  // The schedule's on-call account comes first; acc_b, also named among the accounts, is not added
  // twice.
  EXPECT_EQ(StandOf("a1").pages, R"(["acc_b","acc_a"])");
}

TEST_P(EscalationTest, AScheduleThatNoLongerDecodesHoldsBackOnlyItsOwnRule) {
  Schedule("primary", {"acc_b"}, Now() - 86400);
  AddRule(R"({"name":"a-paged","escalations":[{"after_minutes":1,"schedules":["primary"]}]})");
  AddRule(R"({"name":"b-renotified","renotify_minutes":1})");
  Open("paged", "a-paged");
  Open("renotified", "b-renotified");
  // "layers" as a number, so the schedule no longer decodes when a-paged resolves its level's
  // targets.
  s_->DB().Exec("UPDATE oncall_schedules SET definition_json = '{\"layers\":7}'");
  Advance(60);
  testing::LogCapture logs;
  try {
    // Rules run in name order, so b-renotified follows the failing a-paged. The error reaches the
    // caller only after the pass has finished.
    Tick();
    ADD_FAILURE() << "a schedule that does not decode went unreported";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("escalation (web/a-paged): "));
  }
  EXPECT_EQ(StandOf("paged").level, 0);
  EXPECT_EQ(StandOf("renotified").level, 1);
}

TEST_P(EscalationTest, AMutedRuleStillAutoResolvesButIsNeitherReNotifiedNorEscalated) {
  // "busy" is seen again at 15 minutes, so at 20 minutes it is not quiet for 10 and only "quiet"
  // resolves.
  AddRule(R"({"name":"errors","auto_resolve_quiet_minutes":10,"renotify_minutes":5})");
  AddRule(R"({"name":"ladder","escalations":[{"after_minutes":1,"accounts":["acc_a"]}]})");
  const std::int64_t opened = Now();
  Open("quiet", "errors");
  InsertAlert("busy", opened + 15 * 60, kAlertFiring, "errors", 0, opened, opened);
  Open("laddered", "ladder");
  // A project-wide window running from before the opening to well after.
  MaintenanceInput in;
  in.name = "upgrade";
  in.timezone = "UTC";
  in.starts_at = "2025-12-31T23:00";
  in.ends_at = "2026-01-01T02:00";
  in.scope.project = true;
  s_->CreateMaintenanceWindow("web", in, "acc_a", opened);

  // While the window is open, auto-resolve still runs, but neither re-notification nor the ladder
  // does.
  EXPECT_EQ(s_->EscalationTick(opened + 20 * 60), 1);
  EXPECT_EQ(StandOf("quiet").state, kAlertResolved);
  EXPECT_EQ(StandOf("busy").level, 0);
  EXPECT_EQ(StandOf("laddered").level, 0);
  EXPECT_EQ(StandOf("laddered").pages, "");

  // Once the window is over both rules escalate again.
  EXPECT_EQ(s_->EscalationTick(opened + 3 * 3600), 2);  // busy has gone quiet: resolved; laddered paged
  EXPECT_EQ(StandOf("busy").state, kAlertResolved);
  EXPECT_EQ(StandOf("laddered").level, 1);
}

// A rule counts only in its own project. Alerts that are already resolved and secret warnings
// (those with a secret_warning origin) are left alone.
TEST_P(EscalationTest, TheOrphanSweepResolvesAlertsOfGoneRulesButNotSecretWarnings) {
  s_->CreateProject("api", Now());
  AddRule(R"({"name":"errors"})");
  AddRule(R"({"name":"only-in-api"})", "api");
  const std::int64_t t = Now();
  Open("kept", "errors");
  Open("gone-firing", "deleted");
  InsertAlert("gone-acked", t, kAlertAcked, "deleted", 0, t, t);
  InsertAlert("gone-resolved", t, kAlertResolved, "deleted", 0, t, t);
  // This rule exists only in "api", so the alert is an orphan in "web".
  Open("other-project", "only-in-api");  // the rule exists, but in another project
  Open("secret", "secret-warning");
  s_->DB().Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES "
                "('secret', 'web', 'secret-warning', 'api', 'secret_warning')");
  s_->DB().Exec("UPDATE alerts SET page_accounts = '[\"acc_a\"]' WHERE id = 'gone-firing'");

  // gone-firing, gone-acked and other-project resolve: 3.
  EXPECT_EQ(Tick(), 3);
  EXPECT_EQ(StandOf("kept").state, kAlertFiring);
  EXPECT_EQ(StandOf("secret").state, kAlertFiring);
  for (const std::string id : {"gone-firing", "gone-acked", "other-project"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StandOf(id).state, kAlertResolved);
    EXPECT_EQ(StandOf(id).resolved_at, t);
    EXPECT_EQ(StandOf(id).pages, "[]");
  }
  // Already resolved, so the sweep never touches it and its resolved_at stays NULL.
  EXPECT_EQ(StandOf("gone-resolved").resolved_at, 0);
  EXPECT_EQ(Tick(), 0);
}

TEST_P(EscalationTest, TheTickWakesLongPollsOnlyWhenAnAlertChanged) {
  AddRule(R"({"name":"errors","renotify_minutes":5})");
  Open("a1", "errors");
  const std::int64_t seq = s_->CurrentSeq();
  // A channel taken before the tick is closed only if the tick wakes long polls.
  std::shared_ptr<base::Signal> quiet = s_->WakeChannel();
  EXPECT_EQ(Tick(), 0);
  // In one process the wake-up is immediate, so its absence is visible at
  // once; through PostgreSQL it travels asynchronously.
  if (!IsPostgres()) {
    EXPECT_FALSE(quiet->IsClosed());
  }
  EXPECT_EQ(s_->CurrentSeq(), seq);  // change numbers drawn for nothing went back

  // Five minutes later the re-notification is due, so the next tick changes the alert and must
  // wake.
  Advance(5 * 60);
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();
  EXPECT_EQ(Tick(), 1);
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_P(EscalationTest, ARuleThatNoLongerDecodesIsPassedOverCountedAndLogged) {
  s_->CreateProject("zz", Now());
  // The "a-" and "b-" prefixes put the broken rule first in name order.
  AddRule(R"({"name":"a-broken","auto_resolve_quiet_minutes":1})");
  AddRule(R"({"name":"b-good","auto_resolve_quiet_minutes":1})");
  AddRule(R"({"name":"later","renotify_minutes":1})", "zz");
  s_->DB().Exec("UPDATE rules SET definition_json = '{not json' WHERE name = 'a-broken'");
  const std::int64_t t = Now();
  Open("broken", "a-broken");
  Open("good", "b-good");
  // An alert of project "zz" is inserted directly, with first_seen, last_seen and last_notified_at
  // all at t.
  s_->DB().Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, "
                "level, count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, "
                "updated_seq) VALUES ('late', 'zz', 'later', 'h', 't', 'h', '', 'firing', 3, 1, 0, 0, 'm', ?, ?, ?, 1)",
                {t, t, t});
  const obs::Counter failures = obs::Default().NewCounter("vigilnest_escalation_failures_total", "");
  const std::uint64_t before = failures.Value();
  std::shared_ptr<base::Signal> wake = s_->WakeChannel();

  testing::LogCapture logs;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    try {
      // At t+120 both quiet rules' alerts have been quiet for 1 minute and "later" is due. At
      // t+121 its notice from t+120 is too recent, so its level stays 1.
      s_->EscalationTick(t + 120 + pass);
      ADD_FAILURE() << "a rule that does not decode went unreported";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), StartsWith("escalation (web/a-broken): "));
      // The error keeps the decoding error's kind along with the rule's label.
      EXPECT_TRUE(e.Is(base::ErrJSONSyntax)) << e.what();
    }
  }
  // The rules after the broken one, in its project and the next, still ran.
  EXPECT_EQ(StandOf("good").state, kAlertResolved);
  // Re-notified once in the first pass.
  EXPECT_EQ(StandOf("late").level, 1);
  EXPECT_EQ(StandOf("broken").state, kAlertFiring);
  // A pass that only failed still wakes long polls, since failures count as well as changes.
  EXPECT_TRUE(wake->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Each pass counts the broken rule once.
  EXPECT_EQ(failures.Value(), before + 2);
  // Logged once for both passes (a minute apart at the most).
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("escalation: 1 rule(s) passed over: \"web/a-broken\""));
}

TEST_P(EscalationTest, SeveralFailingRulesAreReportedWithTheirNumber) {
  AddRule(R"({"name":"a","renotify_minutes":1})");
  AddRule(R"({"name":"b","renotify_minutes":1})");
  // Neither rule decodes any more.
  s_->DB().Exec("UPDATE rules SET definition_json = '[]'");
  testing::LogCapture logs;
  try {
    Tick();
    ADD_FAILURE() << "two rules that do not decode went unreported";
  } catch (const base::Error& e) {
    // With more than one failure, the error gives their number and quotes the first.
    EXPECT_THAT(e.what(), StartsWith("2 escalation rules failed, the first: escalation (web/a): "));
  }
}

// Runs every escalation test once for each engine in the instantiation.
VN_INSTANTIATE_ENGINES(EscalationTest);

}  // namespace
}  // namespace vn::store
