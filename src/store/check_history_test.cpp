/*
 * Tests how the store folds check runs into 5-minute and hourly buckets, per-source totals and
 * latest-state streaks, how it counts runs in maintenance windows, and how it resolves a check's
 * alert on recovery, prunes each grain and stores results through IngestCheckResult.
 * CheckHistoryTest adds helpers to the shared CheckStoreTest fixture, whose s_ is the store under
 * test. The helpers make runs of check "home" in project "web", create that check with an alert
 * rule, and ingest its down events as agent results do. CheckResultTest builds on it to store run,
 * recovery and event in one call. Both suites are parameterized and instantiated through
 * VN_INSTANTIATE_ENGINES.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config/check.h"
#include "dialect/database.h"
#include "store/alerts.h"
#include "store/check_history.h"
#include "store/check_test_fixture.h"
#include "store/ingest.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace vn::store {
namespace {

// Because 3600 is a multiple of 300, kT - kT % 300 and kT - kT % 3600 are both kT - 200. A run at
// kT + 100 or later therefore opens the next 5-minute bucket but stays in the same hour.
constexpr std::int64_t kT = 1'700'049'800;  // 200 s into an hour (and a 5-minute bucket)

// Counts and sums add field by field: 3 + 4 = 7 runs and 40 + 12.5 = 52.5 ms. The maximum stays 30
// because 5 is smaller, and Start keeps into's 3600. The later bucket carries only LatencyMax 31,
// so it raises the maximum and leaves every count alone.
TEST(AddCheckBucket, SumsCountsAndLatencyAndKeepsTheLargerMax) {
  CheckBucket into{.Start = 3600, .Runs = 3, .Up = 1, .Degraded = 0, .Down = 1, .Errors = 1, .Maintenance = 0,
                   .LatencySum = 40, .LatencyCount = 2, .LatencyMax = 30};
  AddCheckBucket(into, CheckBucket{.Start = 7200, .Runs = 4, .Up = 2, .Degraded = 1, .Down = 0, .Errors = 0,
                                   .Maintenance = 1, .LatencySum = 12.5, .LatencyCount = 3, .LatencyMax = 5});
  EXPECT_EQ(into, (CheckBucket{.Start = 3600, .Runs = 7, .Up = 3, .Degraded = 1, .Down = 1, .Errors = 1,
                               .Maintenance = 1, .LatencySum = 52.5, .LatencyCount = 5, .LatencyMax = 30}));
  AddCheckBucket(into, CheckBucket{.LatencyMax = 31});
  EXPECT_EQ(into.LatencyMax, 31);
  EXPECT_EQ(into.Runs, 7);
}

class CheckHistoryTest : public CheckStoreTest {
 protected:
  // The run has no latency, reason or last result; the tests set those fields when they need them.
  CheckRun Run(const std::string& source, const std::string& status, std::int64_t at) {
    CheckRun r;
    r.Project = "web";
    r.Check = "home";
    r.Source = source;
    r.Status = status;
    r.At = at;
    return r;
  }
  // A check on db, cache and edge whose alert fires from `down_from` sources.
  void CheckWithAlert(std::int64_t down_from) {
    config::Check c = HTTP("home", {"db", "cache", "edge"});
    // With 3 sources, firing from 2 means recovery needs max(1, 3 - 2 + 1) = 2 sources up, as the
    // recovery tests below work out.
    c.alert_if = config::AlertIf{down_from};
    s_->CreateCheck("web", kCheckNow, c);
  }
  // The down event of the check from `source`, as agent results ingest it.
  bool Down(const std::string& source, std::int64_t at) {
    // The event goes straight through Ingest with the check's tags, and only the Alerted flag of
    // the result comes back.
    return s_->Ingest(SourceIdentity{"web", source, false}, "home is down", 400, {{"check", "home"}},
                      {"addon:httpcheck", "check:home"}, at)
        .Alerted;
  }
  // Reads tables such as rule_hits directly, without going through the store.
  std::int64_t Count(const std::string& sql) { return s_->DB().QueryRow(sql).Int(0); }
};

TEST_P(CheckHistoryTest, RunsOfOneSourceInOneBucketAddUpInBothGrains) {
  CheckRun a = Run("db", "up", kT);
  a.LatencyMS = 12.5;
  a.HasLatency = true;
  CheckRun b = Run("db", "down", kT + 60);
  b.LatencyMS = 40;
  b.HasLatency = true;
  s_->RecordCheckRun(a);
  s_->RecordCheckRun(b);
  // kT is 200 s into its bucket, so start5 is kT - 200. The run at kT + 60 lands in the same
  // bucket.
  const std::int64_t start5 = kT - kT % 300;
  std::vector<CheckBucket> five = s_->CheckBuckets("web", "home", {}, 300, 0, kT + 3600);
  ASSERT_EQ(five.size(), 1u);
  // The fields run Start, Runs, Up, Degraded, Down, Errors, Maintenance, LatencySum (12.5 + 40 =
  // 52.5), LatencyCount and LatencyMax (40).
  EXPECT_EQ(five[0], (CheckBucket{start5, 2, 1, 0, 1, 0, 0, 52.5, 2, 40}));
  std::vector<CheckBucket> hour = s_->CheckBuckets("web", "home", {}, 3600, 0, kT + 3600);
  ASSERT_EQ(hour.size(), 1u);
  // kT - kT % 3600 is also kT - 200, so both runs share the hourly bucket as well.
  EXPECT_EQ(hour[0].Start, kT - kT % 3600);
  EXPECT_EQ(hour[0].Runs, 2);
}

TEST_P(CheckHistoryTest, LatencyCountsOnlyWhenPresentAndNotNegative) {
  struct Case {
    const char* name;
    bool has;
    double ms;
    std::int64_t count;
    double sum;
  };
  // Only a present, finite, non-negative latency counts. Zero counts with a sum of 0, while NaN,
  // infinity and negatives leave the count at 0.
  const Case cases[] = {
      {"none", false, 5, 0, 0},
      {"negative", true, -1, 0, 0},
      {"nan", true, std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {"infinite", true, std::numeric_limits<double>::infinity(), 0, 0},
      {"zero", true, 0, 1, 0},
      {"some", true, 7.25, 1, 7.25},
  };
  std::int64_t at = kT;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at += 300;  // a bucket of its own
    CheckRun r = Run("db", "up", at);
    r.HasLatency = c.has;
    r.LatencyMS = c.ms;
    s_->RecordCheckRun(r);
    // The range starts at this case's own bucket and ends at at + 1, so buckets from earlier cases
    // stay out.
    std::vector<CheckBucket> b = s_->CheckBuckets("web", "home", {}, 300, at - at % 300, at + 1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].LatencyCount, c.count);
    EXPECT_EQ(b[0].LatencySum, c.sum);
    // With one run in the bucket the maximum equals the sum, and a latency that is left out keeps
    // the maximum at 0.
    EXPECT_EQ(b[0].LatencyMax, c.sum);
  }
}

TEST_P(CheckHistoryTest, ClassesAndSourceTotals) {
  s_->RecordCheckRun(Run("db", "up", kT));
  s_->RecordCheckRun(Run("db", "degraded", kT));
  s_->RecordCheckRun(Run("cache", "error", kT));
  s_->RecordCheckRun(Run("cache", "down", kT + 600));
  // Totals carry Start 0. db's two runs split into up and degraded, and cache's into error and
  // down, even though cache's runs lie in different buckets.
  std::map<std::string, CheckBucket> totals = s_->CheckSourceTotals("web", "home", {}, 300, 0, kT + 3600);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals["db"], (CheckBucket{0, 2, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(totals["cache"], (CheckBucket{0, 2, 0, 0, 1, 1, 0, 0, 0, 0}));
  // A source list narrows; [from, to) is half-open.
  EXPECT_EQ(s_->CheckSourceTotals("web", "home", {"cache"}, 300, 0, kT + 3600).size(), 1u);
  // The window ends at kT - 200, the start of the only bucket before kT + 600. Because the end is
  // exclusive, nothing comes back.
  EXPECT_EQ(s_->CheckBuckets("web", "home", {"db", "cache"}, 300, 0, kT - kT % 300).size(), 0u);
  // cache's down at kT + 600 is 800 s into the hour, which puts it in the bucket that starts at kT
  // + 400. Together with kT - 200 that makes two buckets.
  EXPECT_EQ(s_->CheckBuckets("web", "home", {}, 300, 0, kT + 3600).size(), 2u);
}

TEST_P(CheckHistoryTest, RunInMaintenanceCountsOnlyAsMaintenanceButMovesTheState) {
  // The window covers the whole project (all_project = 1), and its single occurrence spans kT to
  // kT + 60, so the run at kT falls inside it.
  s_->DB().Exec(
      "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
      "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
      "VALUES ('mw_all', 'web', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 1, 1, 1)");
  s_->DB().Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES (?, 'web', ?, ?)",
                {"mw_all", kT, kT + 60});
  s_->RecordCheckRun(Run("db", "down", kT));
  std::vector<CheckBucket> b = s_->CheckBuckets("web", "home", {}, 300, 0, kT + 3600);
  ASSERT_EQ(b.size(), 1u);
  // The run still counts toward Runs, but it is classed as Maintenance instead of Down, while the
  // state keeps its real status.
  EXPECT_EQ(b[0].Runs, 1);
  EXPECT_EQ(b[0].Maintenance, 1);
  EXPECT_EQ(b[0].Down, 0);
  ASSERT_EQ(s_->CheckStates("web", "home").size(), 1u);
  EXPECT_EQ(s_->CheckStates("web", "home")[0].Status, "down");
}

TEST_P(CheckHistoryTest, StateStreaksMoveOnlyForwardInTime) {
  struct Step {
    const char* status;
    std::int64_t at;
    const char* want_status;
    std::int64_t want_since;
    std::int64_t want_consecutive;
    std::int64_t want_last_run;
  };
  // A repeated status adds 1 to Consecutive and keeps Since. A new status restarts the streak at
  // its run's time with Consecutive 1.
  const Step steps[] = {
      {"down", kT, "down", kT, 1, kT},
      {"down", kT + 60, "down", kT, 2, kT + 60},
      {"up", kT + 120, "up", kT + 120, 1, kT + 120},
      {"down", kT + 30, "up", kT + 120, 1, kT + 120},    // older: state untouched
      {"up", kT + 120, "up", kT + 120, 2, kT + 120},     // the same second updates
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.status) + " at +" + std::to_string(s.at - kT));
    s_->RecordCheckRun(Run("db", s.status, s.at));
    std::vector<CheckSourceState> st = s_->CheckStates("web", "home");
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Status, s.want_status);
    EXPECT_EQ(st[0].Since, s.want_since);
    EXPECT_EQ(st[0].Consecutive, s.want_consecutive);
    EXPECT_EQ(st[0].LastRun, s.want_last_run);
  }
  // The older run still counted in the buckets.
  EXPECT_EQ(s_->CheckSourceTotals("web", "home", {}, 3600, 0, kT + 3600)["db"].Runs, 5);
}

TEST_P(CheckHistoryTest, StateKeepsReasonAndLastResult) {
  CheckRun r = Run("db", "error", kT);
  r.Reason = "dns";
  r.LastResult = CheckLastResult{"step 2 failed", {{"steps", "3"}, {"failed_step", "2"}}};
  s_->RecordCheckRun(r);
  std::vector<CheckSourceState> st = s_->CheckStates("web", "home");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Reason, "dns");
  ASSERT_TRUE(st[0].LastResult);
  EXPECT_EQ(*st[0].LastResult, *r.LastResult);
  // The keys map is encoded in key order, so failed_step comes before steps. since and last_run
  // are both kT, because this is the first run of the streak.
  EXPECT_EQ(base::EncodeJSON(CheckSourceStateJSON(st[0])),
            R"({"source":"db","status":"error","since":1700049800,"last_run":1700049800,"consecutive":1,)"
            R"("reason":"dns","last_result":{"detail":"step 2 failed","keys":{"failed_step":"2","steps":"3"}}})");
  // A later run without them clears both.
  s_->RecordCheckRun(Run("db", "up", kT + 1));
  st = s_->CheckStates("web", "home");
  EXPECT_EQ(st[0].Reason, "");
  EXPECT_FALSE(st[0].LastResult);
  // With reason empty and last_result absent, both keys are left out of the JSON.
  EXPECT_EQ(base::EncodeJSON(CheckSourceStateJSON(st[0])),
            R"({"source":"db","status":"up","since":1700049801,"last_run":1700049801,"consecutive":1})");
}

TEST_P(CheckHistoryTest, RunsRecordedAtOnceAllCount) {
  // Runs posted together share a group commit; none may be lost.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Odd threads post for db and even threads for cache. Each thread posts 25 runs at kT + 0 to
      // kT + 24, all in one hour.
      for (int i = 0; i < kEach; ++i) s_->RecordCheckRun(Run(t % 2 ? "db" : "cache", "up", kT + i));
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, CheckBucket> totals = s_->CheckSourceTotals("web", "home", {}, 3600, 0, kT + 3600);
  // 8 × 25 = 200 runs in all. Half of them come from db and are all up, so db has 100 Up.
  EXPECT_EQ(totals["db"].Runs + totals["cache"].Runs, kThreads * kEach);
  EXPECT_EQ(totals["db"].Up, kThreads * kEach / 2);
}

TEST_P(CheckHistoryTest, RecoveryNeedsEnoughSourcesUpSinceTheAlertOpened) {
  CheckWithAlert(2);  // 3 sources, fires from 2: recovers with 2 up
  s_->RecordCheckRun(Run("edge", "up", kT - 10));  // before the alert: does not count
  // One down source does not fire the alert; the second one reaches the threshold of 2 and does.
  Down("db", kT);
  ASSERT_TRUE(Down("cache", kT));
  std::optional<AlertSnapshot> open = s_->OpenRuleAlert("web", "home is down");
  ASSERT_TRUE(open);
  // The open alert has rule_hits rows, and resolving it must remove them.
  ASSERT_GT(Count("SELECT COUNT(*) FROM rule_hits WHERE project = 'web' AND rule = 'home is down'"), 0);

  // No source has been up since the alert opened, and edge's earlier up run does not count.
  EXPECT_FALSE(s_->ResolveRecoveredCheckAlert("web", "home", kT + 1));
  s_->RecordCheckRun(Run("db", "up", kT + 60));
  // db alone is 1 of the 2 sources needed.
  EXPECT_FALSE(s_->ResolveRecoveredCheckAlert("web", "home", kT + 61));
  s_->RecordCheckRun(Run("cache", "degraded", kT + 70));
  // cache's degraded run counts toward recovery together with db's up run, so the alert resolves.
  EXPECT_TRUE(s_->ResolveRecoveredCheckAlert("web", "home", kT + 71));
  EXPECT_EQ(s_->Alert(open->ID)->State, "resolved");
  EXPECT_FALSE(s_->OpenRuleAlert("web", "home is down"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM rule_hits WHERE project = 'web' AND rule = 'home is down'"), 0);
  // Nothing open: nothing more to resolve.
  EXPECT_FALSE(s_->ResolveRecoveredCheckAlert("web", "home", kT + 72));
}

TEST_P(CheckHistoryTest, RecoveryNeedsAtLeastOneSource) {
  // A single up source is enough to recover even when every source had to be down.
  CheckWithAlert(3);  // 3 sources, fires from 3: max(1, 3 - 3 + 1) = 1
  for (const char* src : {"db", "cache", "edge"}) Down(src, kT);
  ASSERT_TRUE(s_->OpenRuleAlert("web", "home is down"));
  s_->RecordCheckRun(Run("db", "up", kT + 5));
  EXPECT_TRUE(s_->ResolveRecoveredCheckAlert("web", "home", kT + 6));
}

TEST_P(CheckHistoryTest, NoRecoveryWithoutAnAlertRule) {
  // This check has no alert_if, so there is no rule whose alert could be resolved.
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  s_->RecordCheckRun(Run("db", "up", kT));
  EXPECT_FALSE(s_->ResolveRecoveredCheckAlert("web", "home", kT));
  EXPECT_FALSE(s_->OpenRuleAlert("web", "home is down"));
}

TEST_P(CheckHistoryTest, PruneKeepsEachGrainForItsRetention) {
  const std::int64_t now = kT;
  // old is more than 8 days back, past the short retention but well inside the 367-day hourly
  // retention.
  const std::int64_t old = now - 8 * 86400 - 3600;  // past 8 days in both grains
  s_->RecordCheckRun(Run("db", "up", old));
  s_->RecordCheckRun(Run("db", "up", now));
  s_->PruneCheckHistory(now);
  // Only the 5-minute bucket at now survives, while both hourly buckets stay.
  EXPECT_EQ(s_->CheckBuckets("web", "home", {}, 300, 0, now + 1).size(), 1u);
  EXPECT_EQ(s_->CheckBuckets("web", "home", {}, 3600, 0, now + 1).size(), 2u);
  // Moving now forward by 367 days puts the bucket at now - 200 past the long retention as well.
  s_->PruneCheckHistory(now + 367 * 86400);
  EXPECT_EQ(s_->CheckBuckets("web", "home", {}, 3600, 0, now + 1).size(), 0u);
  // States are never pruned by age.
  EXPECT_EQ(s_->CheckStates("web", "home").size(), 1u);
}

TEST_P(CheckHistoryTest, DeletingTheCheckDeletesItsHistory) {
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  s_->RecordCheckRun(Run("db", "up", kT));
  // Deleting the check must remove its buckets and its states along with it.
  ASSERT_TRUE(s_->DeleteCheck("web", "home", kT).Found);
  EXPECT_EQ(s_->CheckBuckets("web", "home", {}, 300, 0, kT + 1).size(), 0u);
  EXPECT_EQ(s_->CheckStates("web", "home").size(), 0u);
}

TEST_P(CheckHistoryTest, AWindowStartingAfterAQuietRunCoversTheRunsInIt) {
  // Runs of a project without a running window skip the window read; the
  // window must still count from its first instant, however it came.
  struct Case {
    const char* name;
    bool window_first;   // the window exists before the quiet run
    const char* starts;  // local UTC time of kT is 2023-11-15T12:03
    std::int64_t run_at;
  };
  const Case cases[] = {
      {"created after the quiet run, running at once", false, "2023-11-15T12:00", kT + 1},
      {"created before the quiet run, starting later", true, "2023-11-15T12:30", kT + 1660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no windows, occurrences or buckets, so its totals are its own.
    s_->DB().Exec("DELETE FROM maintenance_occurrences");
    s_->DB().Exec("DELETE FROM maintenance_windows");
    s_->DB().Exec("DELETE FROM check_buckets");
    MaintenanceInput in;
    in.name = "upgrade";
    in.timezone = "UTC";
    in.starts_at = c.starts;
    in.ends_at = "2023-11-15T13:00";
    in.scope.project = true;
    if (c.window_first) s_->CreateMaintenanceWindow("web", in, "", kT);
    // When this quiet run is recorded, no window is running yet.
    s_->RecordCheckRun(Run("db", "up", kT));
    if (!c.window_first) s_->CreateMaintenanceWindow("web", in, "", kT);
    // In the second case, kT is 12:03 and kT + 1660 is about 12:30:40, just inside a window that
    // starts at 12:30.
    s_->RecordCheckRun(Run("db", "down", c.run_at));
    // The quiet run counts as Up. The later down run must count only as Maintenance, whichever way
    // the window came about.
    const CheckBucket total = s_->CheckSourceTotals("web", "home", {}, 3600, 0, kT + 3600)["db"];
    EXPECT_EQ(total.Up, 1);
    EXPECT_EQ(total.Maintenance, 1);
    EXPECT_EQ(total.Down, 0);
  }
}

class CheckResultTest : public CheckHistoryTest {
 protected:
  // A result of the check from `source`: its run (unless `with_run` is
  // false) and its event, as the results route stores them.
  CheckResultOutcome Result(const std::string& source, const std::string& status, std::int64_t at,
                            bool with_run = true) {
    const CheckRun run = Run(source, status, at);
    // Only a down result carries the message "home is down", the rule name that OpenRuleAlert
    // looks up. Every other status sends "home is up".
    const bool down = status == "down";
    const IngestItem event{down ? "home is down" : "home is up", down ? 400 : 200, {{"check", "home"}},
                           {"addon:httpcheck", "check:home"}, {}};
    // A null run pointer stores the event alone, and no run is recorded.
    return s_->IngestCheckResult(with_run ? &run : nullptr, SourceIdentity{"web", source, true}, event, at);
  }
  // Each stored event adds one row to logs.
  std::int64_t Lines() { return Count("SELECT COUNT(*) FROM logs"); }
};

TEST_P(CheckResultTest, RunRecoveryAndEventAreStoredTogether) {
  CheckWithAlert(2);  // 3 sources, fires from 2: recovers with 2 up
  // With the rule firing from 2 sources, db's down alone does not alert.
  EXPECT_FALSE(Result("db", "down", kT).Event.Result.Alerted);
  CheckResultOutcome opened = Result("cache", "down", kT);
  EXPECT_TRUE(opened.Event.Result.Alerted);
  EXPECT_FALSE(opened.Event.Err);
  std::optional<AlertSnapshot> open = s_->OpenRuleAlert("web", "home is down");
  ASSERT_TRUE(open);

  CheckResultOutcome one_up = Result("db", "up", kT + 60);
  EXPECT_FALSE(one_up.Recovered);
  // Neither the run nor the recovery check reported an error, even though nothing resolved.
  EXPECT_FALSE(one_up.RunErr);
  EXPECT_FALSE(one_up.RecoveryErr);
  EXPECT_TRUE(s_->OpenRuleAlert("web", "home is down"));
  // The second source up in its own result: the run counted in the same
  // write resolves the alert and drops its hits.
  CheckResultOutcome two_up = Result("cache", "degraded", kT + 70);
  EXPECT_TRUE(two_up.Recovered);
  EXPECT_EQ(s_->Alert(open->ID)->State, "resolved");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM rule_hits WHERE project = 'web' AND rule = 'home is down'"), 0);

  std::map<std::string, CheckBucket> totals = s_->CheckSourceTotals("web", "home", {}, 3600, 0, kT + 3600);
  // db has a down and an up run, and cache has a down and a degraded run, so each source shows 2
  // runs.
  EXPECT_EQ(totals["db"], (CheckBucket{0, 2, 1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(totals["cache"], (CheckBucket{0, 2, 0, 1, 1, 0, 0, 0, 0, 0}));
  // Four results so far, and each stored exactly one event.
  EXPECT_EQ(Lines(), 4);

  // Without a run (a repeat whose run went in already) only the event.
  CheckResultOutcome event_only = Result("edge", "up", kT + 80, false);
  EXPECT_FALSE(event_only.Event.Err);
  EXPECT_FALSE(event_only.Recovered);
  EXPECT_EQ(Lines(), 5);
  // No run was passed, so edge has no bucket rows.
  EXPECT_TRUE(s_->CheckSourceTotals("web", "home", {"edge"}, 3600, 0, kT + 3600).empty());
}

TEST_P(CheckResultTest, ResultsStoredAtOnceAllCount) {
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db", "cache"}));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Within a thread, i % 5 == 0 holds for i = 0, 5, 10, 15 and 20. That gives 5 down runs of
      // 25, so 40 of the 200 runs are down.
      for (int i = 0; i < kEach; ++i) Result(t % 2 ? "db" : "cache", i % 5 == 0 ? "down" : "up", kT + i);
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, CheckBucket> totals = s_->CheckSourceTotals("web", "home", {}, 3600, 0, kT + 3600);
  EXPECT_EQ(totals["db"].Runs + totals["cache"].Runs, kThreads * kEach);
  EXPECT_EQ(totals["db"].Down + totals["cache"].Down, kThreads * kEach / 5);
  // Each result adds one log line, so concurrent results must not lose events either.
  EXPECT_EQ(Lines(), kThreads * kEach);
}

VN_INSTANTIATE_ENGINES(CheckHistoryTest);
VN_INSTANTIATE_ENGINES(CheckResultTest);

}  // namespace
}  // namespace vn::store
