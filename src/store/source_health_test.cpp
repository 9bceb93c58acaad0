/*
 * Tests the cron verdict as a pure function through a table of cases, then the store's health tick
 * end to end on every engine. The table pins down how a report is assigned to a run, where the
 * grace starts, where runs fall across a summer-time gap or repeat, and which broken inputs never
 * miss. The store fixture creates project web with four plain sources. Rules go through the
 * store's CreateRule and reports through Ingest, while heartbeat tokens and runs are inserted as
 * raw rows to set exactly the state the tick reads. Checks read alerts and alert_origins directly.
 */
#include "store/source_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "config/rule.h"
#include "config/trigger.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace source_health_test {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Unix seconds of a UTC wall time.
std::int64_t Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  // The time is built from sys_days, so no zone is involved and the result is plain Unix seconds.
  return (sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}).time_since_epoch().count();
}

// Every trigger watches the single source backup, which matches the name passed to cronRunMissed
// below.
config::Trigger Cron(std::string cron, std::string timezone, std::int64_t grace) {
  config::Trigger t;
  t.type = config::kTriggerSourceSilent;
  t.sources = {"backup"};
  t.cron = std::move(cron);
  t.timezone = std::move(timezone);
  t.grace_minutes = grace;
  return t;
}

struct CronCase {
  std::string name;
  config::Trigger trigger;
  std::int64_t activated_at;
  std::optional<std::int64_t> last_report;
  std::optional<std::int64_t> run_started_ms;
  std::int64_t now;
  // nullopt means the run is not missed, and otherwise this holds the exact message.
  std::optional<std::string> want;
};

TEST(CronRunMissedTest, Table) {
  // 03:00 in Berlin in winter is 02:00 UTC.
  const config::Trigger daily = Cron("0 3 * * *", "Europe/Berlin", 30);
  // Runs every ten minutes with a 5-minute grace, so the runs on either side of a ping are 600 s
  // apart and the tie-break cases can sit at exactly 300 s.
  const config::Trigger tens = Cron("*/10 * * * *", "UTC", 5);
  const config::Trigger hourly = Cron("0 * * * *", "UTC", 5);
  // 02:30 in Berlin is the wall time that the summer-time change skips in spring and repeats in
  // autumn.
  const config::Trigger half_past_two = Cron("30 2 * * *", "Europe/Berlin", 30);
  // The activation lies before every report in the table that uses it, so those reports always
  // count.
  const std::int64_t long_ago = Utc(2026, 1, 1, 0, 0);
  // +01:00 is the Berlin offset in winter, which applies to these January runs.
  const std::string missed_16th = "heartbeat backup missed its run expected at 2026-01-16T03:00:00+01:00 (Europe/Berlin)";
  const std::string missed_15th = "heartbeat backup missed its run expected at 2026-01-15T03:00:00+01:00 (Europe/Berlin)";
  // In the case of a report older than the activation, 11:57 is before the 11:58 activation and is
  // ignored. The first hourly run after the activation is 12:00, so it is missed at 12:05 with a
  // 5-minute grace. With the activation at 11:57, the same report counts as near the 12:00 run.
  const std::vector<CronCase> cases = {
      {"a ping before the run counts for it", daily, long_ago, Utc(2026, 1, 15, 1, 50), {}, Utc(2026, 1, 16, 2, 29, 59),
       {}},
      {"so the next day's run is due from its grace on", daily, long_ago, Utc(2026, 1, 15, 1, 50), {},
       Utc(2026, 1, 16, 2, 30), missed_16th},
      {"a ping after the run counts for it", daily, long_ago, Utc(2026, 1, 15, 2, 20), {}, Utc(2026, 1, 16, 2, 29, 59),
       {}},
      {"a late ping of the day before leaves today's run due", daily, long_ago, Utc(2026, 1, 14, 2, 5), {},
       Utc(2026, 1, 15, 2, 29, 59), {}},
      {"today's run missed from run plus grace", daily, long_ago, Utc(2026, 1, 14, 2, 5), {}, Utc(2026, 1, 15, 2, 30),
       missed_15th},
      {"a ping just more than the grace before a run counts for none", daily, long_ago, Utc(2026, 1, 15, 1, 29, 59), {},
       Utc(2026, 1, 15, 2, 30), missed_15th},
      {"a ping exactly the grace before a run counts for it", daily, long_ago, Utc(2026, 1, 15, 1, 30), {},
       Utc(2026, 1, 15, 2, 30), {}},
      {"a ping halfway between two runs belongs to the earlier", tens, long_ago, Utc(2026, 1, 15, 12, 5), {},
       Utc(2026, 1, 15, 12, 15), "heartbeat backup missed its run expected at 2026-01-15T12:10:00Z (UTC)"},
      {"a ping a second nearer the later run belongs to it", tens, long_ago, Utc(2026, 1, 15, 12, 5, 1), {},
       Utc(2026, 1, 15, 12, 24, 59), {}},
      {"and then the run after it is due", tens, long_ago, Utc(2026, 1, 15, 12, 5, 1), {}, Utc(2026, 1, 15, 12, 25),
       "heartbeat backup missed its run expected at 2026-01-15T12:20:00Z (UTC)"},
      {"a ping a second nearer the earlier run belongs to it", tens, long_ago, Utc(2026, 1, 15, 12, 4, 59), {},
       Utc(2026, 1, 15, 12, 14, 59), {}},
      {"no report: the first run after activation, not one at it", tens, Utc(2026, 1, 15, 12, 0), {}, {},
       Utc(2026, 1, 15, 12, 14, 59), {}},
      {"no report: missed from that run plus grace", tens, Utc(2026, 1, 15, 12, 0), {}, {}, Utc(2026, 1, 15, 12, 15),
       "heartbeat backup missed its run expected at 2026-01-15T12:10:00Z (UTC)"},
      {"a report older than the activation does not count", hourly, Utc(2026, 1, 15, 11, 58), Utc(2026, 1, 15, 11, 57),
       {}, Utc(2026, 1, 15, 12, 5), "heartbeat backup missed its run expected at 2026-01-15T12:00:00Z (UTC)"},
      {"a report at the activation counts", hourly, Utc(2026, 1, 15, 11, 57), Utc(2026, 1, 15, 11, 57), {},
       Utc(2026, 1, 15, 12, 5), {}},
      {"a run started within the grace is not overrun", daily, long_ago, Utc(2026, 1, 15, 1, 59),
       Utc(2026, 1, 15, 2, 0) * 1000 + 500, Utc(2026, 1, 15, 2, 30), {}},
      {"a run unfinished past the grace overruns while pings arrive", daily, long_ago, Utc(2026, 1, 15, 2, 29),
       Utc(2026, 1, 15, 2, 0) * 1000 + 500, Utc(2026, 1, 15, 2, 30, 1),
       "heartbeat backup started at 2026-01-15T03:00:00+01:00 and did not finish within 30 minutes"},
      // 02:30 does not exist on 29 March 2026 in Berlin: the run comes at
      // the change, 03:00 summer time (01:00 UTC).
      {"a skipped wall time is due at the change", half_past_two, long_ago, Utc(2026, 3, 28, 1, 30), {},
       Utc(2026, 3, 29, 1, 29, 59), {}},
      {"and missed from the change plus grace", half_past_two, long_ago, Utc(2026, 3, 28, 1, 30), {},
       Utc(2026, 3, 29, 1, 30), "heartbeat backup missed its run expected at 2026-03-29T03:00:00+02:00 (Europe/Berlin)"},
      // 02:30 happens twice on 25 October 2026: the run is the first pass,
      // still in summer time (00:30 UTC).
      {"a repeated wall time is due at its first pass", half_past_two, long_ago, Utc(2026, 10, 24, 0, 30), {},
       Utc(2026, 10, 25, 0, 59, 59), {}},
      {"and missed from that pass plus grace", half_past_two, long_ago, Utc(2026, 10, 24, 0, 30), {},
       Utc(2026, 10, 25, 1, 0), "heartbeat backup missed its run expected at 2026-10-25T02:30:00+02:00 (Europe/Berlin)"},
      {"a zone west of UTC", Cron("0 9 * * *", "America/New_York", 15), Utc(2026, 1, 15, 12, 0), {}, {},
       Utc(2026, 1, 15, 14, 15),
       "heartbeat backup missed its run expected at 2026-01-15T09:00:00-05:00 (America/New_York)"},
      {"a zone that does not resolve never misses", Cron("0 3 * * *", "Nowhere/Land", 30), long_ago, {}, {},
       Utc(2027, 1, 1, 0, 0), {}},
      {"a schedule that does not parse never misses", Cron("not a schedule", "UTC", 30), long_ago, {}, {},
       Utc(2027, 1, 1, 0, 0), {}},
      {"a schedule that never fires never misses", Cron("0 0 30 2 *", "UTC", 30), long_ago, {}, {},
       Utc(2027, 1, 1, 0, 0), {}},
  };
  for (const CronCase& c : cases) {
    // When a case fails, the trace names it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cronRunMissed("backup", c.activated_at, c.last_report, c.run_started_ms, c.trigger, c.now), c.want);
  }
}

constexpr const char* kTenant = "000000000005113e";
constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

class SourceHealthTest : public OpenStoreTest {
 protected:
  SourceHealthTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("web", kNow);
    for (const char* name : {"api", "db", "cache", "backup"}) s_->CreateSource("web", name, false, kNow);
  }

  // The time passed becomes the rule's creation time, and the cron tests rely on it as the
  // activation that the first expected run counts from.
  void CreateRule(const std::string& json, std::int64_t at = kNow, const std::string& project = "web") {
    s_->CreateRule(project, config::DecodeRule(json), at);
  }
  void Report(const std::string& source, std::int64_t at) {
    // A report records the source as seen and resolves its open health alerts, as the tests below
    // check.
    s_->Ingest(SourceIdentity{"web", source, false}, "ping", 200, {}, {}, at);
  }
  void MintHeartbeat(const std::string& source) {
    // This is a raw row with a placeholder digest, so no token is minted and the version is not
    // bumped; the tick only checks whether the row exists.
    s_->DB().Exec("INSERT INTO source_heartbeat_tokens (project, name, token_sha256, created_at) VALUES ('web', ?, ?, ?)",
                  {source, "digest-of-" + source, kNow});
  }
  std::int64_t Count(const std::string& sql) { return s_->DB().QueryRow(sql).Int(0); }
  // The IDs of the rule's alerts for the source, oldest first.
  std::vector<std::string> Alerts(const std::string& rule, const std::string& source) {
    std::vector<std::string> ids;
    for (const dialect::Row& r :
         s_->DB().Query("SELECT a.id FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                        "WHERE a.rule = ? AND o.source = ? ORDER BY a.updated_seq, a.id",
                        {rule, source})) {
      ids.push_back(r.Text(0));
    }
    return ids;
  }
  // A tick at `now` fails at the alert cap with exactly `text`.
  void ExpectQuotaError(std::int64_t now, const std::string& text) {
    try {
      s_->SourceHealthTick(now);
      // Reached only when the tick returns normally, which would mean the cap did not refuse the
      // alert.
      ADD_FAILURE() << "no error at the alert cap";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrQuotaExceeded));
      EXPECT_EQ(e.what(), text);
    }
  }
  std::string Message(const std::string& id) {
    return s_->DB().QueryRow("SELECT last_message FROM alerts WHERE id = ?", {id}).Text(0);
  }
};

TEST_P(SourceHealthTest, ASourceThatNeverReportsRaisesOneAlertAtTheHorizon) {
  CreateRule(R"({"name":"quiet","investigate":true,"trigger":{"type":"source_silent","sources":["api"],)"
             R"("silent_for_minutes":10}})");
  // The rule was created at kNow and api never reported, so 599 seconds is one short of the
  // 10-minute horizon.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 599), 0);
  EXPECT_EQ(s_->SourceHealthTick(kNow + 600), 1);

  // Reads every column the opener writes, to check each value it sets.
  dialect::Row a = s_->DB().QueryRow(
      "SELECT id, project, rule, template_sha256, template, identity, identifiers_json, state, level, count, "
      "escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq "
      "FROM alerts");
  EXPECT_THAT(a.Text(0), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(a.Text(1), "web");
  EXPECT_EQ(a.Text(2), "quiet");
  EXPECT_EQ(a.Text(3), "");
  EXPECT_EQ(a.Text(4), "");
  EXPECT_EQ(a.Text(5), "source:api");
  EXPECT_EQ(a.OptText(6), std::nullopt);
  EXPECT_EQ(a.Text(7), "firing");
  EXPECT_EQ(a.Int(8), 400);
  EXPECT_EQ(a.Int(9), 1);
  EXPECT_EQ(a.Int(10), 0);
  // The rule sets investigate to true, so the column holds 1.
  EXPECT_EQ(a.Int(11), 1);
  EXPECT_EQ(a.Text(12), "source api has never reported since it was created");
  EXPECT_EQ(a.Int(13), kNow + 600);
  EXPECT_EQ(a.Int(14), kNow + 600);
  EXPECT_EQ(a.Int(15), kNow + 600);
  // updated_seq comes from the store's sequence, so only its being positive is checked.
  EXPECT_GT(a.Int(16), 0);
  dialect::Row o = s_->DB().QueryRow("SELECT alert_id, project, rule, source, kind FROM alert_origins");
  EXPECT_EQ(o.Text(0), a.Text(0));
  EXPECT_EQ(o.Text(1), "web");
  EXPECT_EQ(o.Text(2), "quiet");
  EXPECT_EQ(o.Text(3), "api");
  EXPECT_EQ(o.Text(4), "source_health");

  // Neither a firing nor an acknowledged alert gets a second one beside it.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 660), 0);
  ASSERT_TRUE(s_->Ack(a.Text(0), kNow + 700));
  EXPECT_EQ(s_->SourceHealthTick(kNow + 720), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 1);
  // Resolved by hand, the next silence is a new alert.
  ASSERT_TRUE(s_->Resolve(a.Text(0), kNow + 730));
  // After the manual resolve the source is still silent, so the very next tick opens a new alert.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 740), 1);
  EXPECT_EQ(Alerts("quiet", "api").size(), 2u);
}

TEST_P(SourceHealthTest, APlainRuleCountsFromTheLastReport) {
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":10}})");
  const std::int64_t noon = kNow + 1000;  // 2023-11-14T22:30:00Z
  // The report comes after the rule's creation, so it becomes the baseline and the horizon is noon
  // + 600.
  Report("api", noon);
  EXPECT_EQ(s_->SourceHealthTick(noon + 599), 0);
  EXPECT_EQ(s_->SourceHealthTick(noon + 600), 1);
  std::vector<std::string> ids = Alerts("quiet", "api");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(Message(ids[0]), "source api has been quiet for 10 minutes; last reported 2023-11-14T22:30:00Z");

  // A report closes it and restarts the clock.
  Report("api", noon + 700);
  EXPECT_EQ(s_->DB().QueryRow("SELECT state FROM alerts WHERE id = ?", {ids[0]}).Text(0), "resolved");
  EXPECT_EQ(s_->SourceHealthTick(noon + 1299), 0);
  EXPECT_EQ(s_->SourceHealthTick(noon + 1300), 1);
}

TEST_P(SourceHealthTest, EachRuleAndSourceHasItsOwnAlert) {
  // Here quiet watches api and db with 5 minutes, quieter watches api with 1 minute, and events is
  // not a silence rule, so the tick never sees it.
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["db","api"],"silent_for_minutes":5}})");
  CreateRule(R"({"name":"quieter","trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":1}})");
  CreateRule(R"({"name":"events","match":{"min_level":500}})");
  Report("db", kNow + 240);
  // At +300, api is silent for both rules, which makes two alerts. db reported at +240, so its 5
  // minutes end only at +540.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 300), 2);
  EXPECT_EQ(Alerts("quiet", "api").size(), 1u);
  EXPECT_EQ(Alerts("quieter", "api").size(), 1u);
  EXPECT_TRUE(Alerts("quiet", "db").empty());
  EXPECT_EQ(s_->SourceHealthTick(kNow + 540), 1);
  EXPECT_EQ(Alerts("quiet", "db").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 3);
}

TEST_P(SourceHealthTest, AnOpenedAlertWakesTheAlertStream) {
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":5}})");
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();
  ASSERT_EQ(s_->SourceHealthTick(kNow + 300), 1);
  // Waits up to 30 seconds for the wake that the tick signals after it opens an alert.
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + 30s));
}

TEST_P(SourceHealthTest, AHeartbeatSourceThatNeverPingedIsNotSilent) {
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["backup"],"silent_for_minutes":5}})");
  MintHeartbeat("backup");
  // A heartbeat source with no ping is never silent, not even a day later.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 86400), 0);
  Report("backup", kNow + 86400);
  // The first ping starts the ordinary 5-minute silence clock from the moment of the ping.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 86400 + 300), 1);
}

TEST_P(SourceHealthTest, AMissedCronRunOpensAnAlertAndAPingResolvesIt) {
  const std::int64_t created = Utc(2026, 1, 15, 12, 1);
  CreateRule(R"({"name":"nightly","trigger":{"type":"source_silent","sources":["backup"],"cron":"*/5 * * * *",)"
             R"("timezone":"Europe/Berlin","grace_minutes":1}})",
             created);
  // The first run after the activation is 12:05 UTC.
  EXPECT_EQ(s_->SourceHealthTick(Utc(2026, 1, 15, 12, 5, 59)), 0);
  EXPECT_EQ(s_->SourceHealthTick(Utc(2026, 1, 15, 12, 6)), 1);
  std::vector<std::string> ids = Alerts("nightly", "backup");
  ASSERT_EQ(ids.size(), 1u);
  // The message shows the run in the rule's zone, Berlin, where it is 13:05 at +01:00.
  EXPECT_EQ(Message(ids[0]), "heartbeat backup missed its run expected at 2026-01-15T13:05:00+01:00 (Europe/Berlin)");

  // At 12:09:30 the ping is 270 s after 12:05, more than the 60 s grace, and 30 s before 12:10, so
  // it counts for 12:10. The next run due is 12:15, missed from 12:16.
  Report("backup", Utc(2026, 1, 15, 12, 9, 30));  // for the 12:10 run
  EXPECT_EQ(s_->DB().QueryRow("SELECT state FROM alerts WHERE id = ?", {ids[0]}).Text(0), "resolved");
  EXPECT_EQ(s_->SourceHealthTick(Utc(2026, 1, 15, 12, 15, 59)), 0);
  EXPECT_EQ(s_->SourceHealthTick(Utc(2026, 1, 15, 12, 16)), 1);
  ids = Alerts("nightly", "backup");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Message(ids[1]), "heartbeat backup missed its run expected at 2026-01-15T13:15:00+01:00 (Europe/Berlin)");
}

TEST_P(SourceHealthTest, ARunPastTheGraceOverrunsWhilePingsArrive) {
  CreateRule(R"({"name":"nightly","trigger":{"type":"source_silent","sources":["backup"],"cron":"*/5 * * * *",)"
             R"("timezone":"UTC","grace_minutes":1}})",
             Utc(2026, 1, 15, 12, 0));
  MintHeartbeat("backup");
  const std::int64_t start = Utc(2026, 1, 15, 12, 5);
  // A run that started at 12:05 is inserted as in progress, with its start in milliseconds.
  s_->DB().Exec("INSERT INTO source_heartbeat_runs (project, name, started_at_ms) VALUES ('web', 'backup', ?)",
                {start * 1000});
  Report("backup", start + 30);
  // At start + 59 the run is one second short of its 1-minute grace. The ping at start + 30 counts
  // for the 12:05 run, so no scheduled run is missed either.
  EXPECT_EQ(s_->SourceHealthTick(start + 59), 0);
  Report("backup", start + 59);
  // At start + 60 the run overruns, even though a ping came in one second earlier.
  EXPECT_EQ(s_->SourceHealthTick(start + 60), 1);
  std::vector<std::string> ids = Alerts("nightly", "backup");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(Message(ids[0]), "heartbeat backup started at 2026-01-15T12:05:00Z and did not finish within 1 minutes");
}

TEST_P(SourceHealthTest, ARuleWithoutMonitorRowsIsNotWatched) {
  // The rule is inserted raw, without going through CreateRule, so no source_monitors rows exist
  // for it.
  s_->DB().Exec(
      "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'quiet', ?, 0, 0)",
      {R"({"trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":1}})"});
  EXPECT_EQ(s_->SourceHealthTick(kNow + 86400), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 0);
}

TEST_P(SourceHealthTest, AtTheAlertCapNothingOpensAndTheTickSaysWhy) {
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":5}})");
  // An earlier resolved alert is inserted, and with the cap set at 1 it already fills that cap.
  s_->DB().Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, last_message, "
      "first_seen, last_seen, last_notified_at, updated_seq) VALUES ('old', 'web', 'r', '', '', 'resolved', 400, 1, "
      "'m', 0, 0, 0, 0)");
  s_->SetQuota(1, 0, 0);
  // A single failure is reported as the pass name, then project/rule/source, then the error.
  ExpectQuotaError(kNow + 300, "source health (web/quiet/api): store: storage quota exceeded");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert_origins"), 0);
  // Once the cap is set to 0, the next tick opens the alert.
  s_->SetQuota(0, 0, 0);
  EXPECT_EQ(s_->SourceHealthTick(kNow + 330), 1);
}

TEST_P(SourceHealthTest, AFailingSourceDoesNotStopTheOnesAfterIt) {
  CreateRule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["api","db","cache"],)"
             R"("silent_for_minutes":5}})");
  // Room for one more alert: api opens it, db and cache meet the cap.
  s_->SetQuota(1, 0, 0);
  // Several failures are reported with their count and the first of them. api was tried first and
  // took the last free place under the cap.
  ExpectQuotaError(kNow + 300,
                   "2 source health checks failed, the first: source health (web/quiet/db): store: storage quota "
                   "exceeded");
  EXPECT_EQ(Alerts("quiet", "api").size(), 1u);
  // Under a higher cap the next pass opens the rest.
  s_->SetQuota(10, 0, 0);
  // api is already firing, so only db and cache open at +330.
  EXPECT_EQ(s_->SourceHealthTick(kNow + 330), 2);
}

TEST_P(SourceHealthTest, ARuleThatNoLongerDecodesIsPassedOverCountedAndLogged) {
  // The zz project's rules come after web's, so the test can see that the pass goes on into a
  // later project after the failure.
  s_->CreateProject("zz", kNow);
  s_->CreateSource("zz", "job", false, kNow);
  CreateRule(R"({"name":"b-quiet","trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":5}})");
  // The name a-broken sorts before b-quiet, so the broken rule comes up first in its project.
  CreateRule(R"({"name":"a-broken","trigger":{"type":"source_silent","sources":["db"],"silent_for_minutes":5}})");
  CreateRule(R"({"name":"late","trigger":{"type":"source_silent","sources":["job"],"silent_for_minutes":5}})", kNow,
             "zz");
  s_->DB().Exec("UPDATE rules SET definition_json = '{not json' WHERE name = 'a-broken'");
  // The counter is registered under the same name as the tick's own, to read the count the tick
  // raises.
  const obs::Counter failures = obs::Default().NewCounter("vigilnest_source_health_failures_total", "");
  const std::uint64_t before = failures.Value();

  testing::LogCapture logs;
  try {
    s_->SourceHealthTick(kNow + 300);
    ADD_FAILURE() << "a rule that does not decode went unreported";
  } catch (const base::Error& e) {
    // A rule that fails to decode is named as project/rule, with no source.
    EXPECT_THAT(e.what(), StartsWith("source health (web/a-broken): "));
  }
  // The rules after the broken one, in its project and the next, still ran.
  EXPECT_EQ(Alerts("b-quiet", "api").size(), 1u);
  EXPECT_EQ(Alerts("late", "job").size(), 1u);
  EXPECT_EQ(failures.Value(), before + 1);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("source health: 1 check(s) passed over: \"web/a-broken\""));

  // The next passes meet it again: counted each time, logged once a minute.
  EXPECT_THROW(s_->SourceHealthTick(kNow + 330), base::Error);
  EXPECT_EQ(failures.Value(), before + 2);
  EXPECT_EQ(logs.Lines().size(), 1u);
  // By +360 a minute has passed since the first log line, so the failure is logged again.
  EXPECT_THROW(s_->SourceHealthTick(kNow + 360), base::Error);
  EXPECT_EQ(logs.Lines().size(), 2u);
}

// Runs every test of the fixture once for each engine.
VN_INSTANTIATE_ENGINES(SourceHealthTest);

}  // namespace source_health_test
}  // namespace vn::store
