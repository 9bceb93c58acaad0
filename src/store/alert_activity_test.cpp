/*
 * Tests the five-minute bucket arithmetic, the rule for the next escalation time, and the
 * decoration of alert snapshots on each engine. The pure functions are checked with case tables.
 * The fixture writes alerts and buckets straight into the tables, calls WithActivity at kNow, and
 * inspects RecentCounts, LastNotifiedAt and NextEscalationAt. With kNow two minutes into bucket
 * kB, the window runs from kB - 3300 (slot 0) to kB (slot 11).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "store/alert_engine_internal.h"
#include "store/alert_engine_test_util.h"
#include "store/alerts.h"
#include "store/store.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace alert_activity_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kTenant = "00000000a1e27003";
// A bucket start (a multiple of 300) and a reading time inside its bucket.
constexpr std::int64_t kB = 1'000'200;
// Two minutes into bucket kB, so the reading time is not itself a bucket start.
constexpr std::int64_t kNow = kB + 120;

// A twelve-slot window, zero except for the given (slot, count) pairs.
std::vector<std::int64_t> Slots(std::initializer_list<std::pair<int, std::int64_t>> set) {
  std::vector<std::int64_t> out(12, 0);
  for (auto [slot, n] : set) out[slot] = n;
  return out;
}

TEST(AlertBucketStartTest, FloorsToFiveMinutes) {
  struct Case {
    std::int64_t now, start;
  };
  // -1 floors to -300 rather than truncating to 0.
  for (const Case& c : std::vector<Case>{{0, 0}, {299, 0}, {300, 300}, {kNow, kB}, {-1, -300}}) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(alertBucketStart(c.now), c.start);
  }
}

TEST(NextEscalationAtTest, EarliestDueTime) {
  config::EscalationLevel level1;
  level1.after_minutes = 0;
  level1.repeat_minutes = 10;
  config::EscalationLevel level2;
  level2.after_minutes = 100;
  struct Case {
    const char* name;
    std::string state;
    std::int64_t escalation_level;
    std::vector<config::EscalationLevel> ladder;
    std::int64_t renotify, max_renotify;
    std::int64_t want;
  };
  // first_seen 1000, last_notified_at 5000.
  const std::vector<Case> cases = {
      {"acked alert", kAlertAcked, 0, {level1, level2}, 5, 0, 0},
      {"resolved alert", kAlertResolved, 0, {}, 5, 0, 0},
      {"no ladder, no re-notification", kAlertFiring, 0, {}, 0, 0, 0},
      {"first ladder level pending", kAlertFiring, 0, {level1, level2}, 0, 0, 1000},
      {"level 1 of 2 with a repeat: the repeat is earlier", kAlertFiring, 1, {level1, level2}, 0, 0, 5600},
      {"level 1 of 2, next level earlier than the repeat", kAlertFiring, 1, {level1, {5, {}, {}, 0}}, 0, 0, 1300},
      {"top level without repeat", kAlertFiring, 2, {level1, level2}, 0, 0, 0},
      {"re-notification", kAlertFiring, 0, {}, 5, 0, 5300},
      {"re-notification under its cap", kAlertFiring, 2, {}, 5, 3, 5300},
      {"re-notified to its cap", kAlertFiring, 3, {}, 5, 3, 0},
      {"re-notification earlier than the ladder", kAlertFiring, 1, {level1, level2}, 1, 0, 5060},
  };
  // Worked cases, with the ladder entry at the alert's level due at 1000 + 60 * after_minutes. At
  // level 1 of 2, level2 falls due at 1000 + 6000 = 7000, and level1's repeat at 5000 + 600 =
  // 5600, so 5600 wins. Re-notifying every minute gives 5000 + 60 = 5060, which beats both. At
  // level 3 with max_renotify 3, the cap is reached and the result is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertSnapshot a;
    a.State = c.state;
    a.EscalationLevel = c.escalation_level;
    a.FirstSeen = 1000;
    a.LastNotifiedAt = 5000;
    config::Rule rule = TestRule();
    rule.escalations = c.ladder;
    rule.renotify_minutes = c.renotify;
    rule.max_renotify = c.max_renotify;
    EXPECT_EQ(nextEscalationAt(a, rule), c.want);
  }
}

class AlertActivityTest : public AlertEngineTest {
 protected:
  AlertActivityTest() : AlertEngineTest(kTenant) {}

  // Writes a bucket row directly, so tests can place any start and count, including starts outside
  // the window.
  void Bucket(const std::string& alert_id, std::int64_t bucket, std::int64_t count) {
    s_->DB().Exec("INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES (?, 'web', ?, ?)",
                  {alert_id, bucket, count});
  }

  // The snapshots of the given alerts, decorated at kNow.
  std::vector<AlertSnapshot> Decorated(const std::vector<std::string>& ids) {
    std::vector<AlertSnapshot> out;
    // Each id must name an existing alert; the snapshot is dereferenced unchecked.
    for (const std::string& id : ids) out.push_back(*s_->Alert(id));
    s_->WithActivity(out, kNow);
    return out;
  }
};

TEST_P(AlertActivityTest, BucketsLandInTheirWindowSlots) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> buckets;  // start, count
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"running bucket is the last slot", {{kB, 3}}, Slots({{11, 3}})},
      {"fifty minutes ago is the second slot", {{kB - 3000, 1}}, Slots({{1, 1}})},
      {"window's first bucket", {{kB - 3300, 2}}, Slots({{0, 2}})},
      {"before the window", {{kB - 3600, 7}, {kB - 300, 1}}, Slots({{10, 1}})},
      {"after the running bucket: a list, no slot", {{kB + 300, 4}}, Slots({})},
      {"several", {{kB - 3300, 1}, {kB - 1500, 2}, {kB, 3}}, Slots({{0, 1}, {6, 2}, {11, 3}})},
  };
  // With low = kB - 3300, a bucket at kB - 3000 lands in slot (300 / 300) = 1. A bucket at kB -
  // 3600 is filtered out by the query. One at kB + 300 computes slot 12, so it gives the alert its
  // zeroed list but adds nothing to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the id "a1", so both tables are emptied first.
    s_->DB().Exec("DELETE FROM alerts");
    s_->DB().Exec("DELETE FROM alert_buckets");
    InsertAlert("a1", kNow);
    for (auto [start, n] : c.buckets) Bucket("a1", start, n);
    std::vector<AlertSnapshot> got = Decorated({"a1"});
    ASSERT_TRUE(got[0].RecentCounts.has_value());
    EXPECT_THAT(*got[0].RecentCounts, ElementsAreArray(c.want));
  }
}

TEST_P(AlertActivityTest, AlertsWithoutBuckets) {
  // Without buckets, an alert last seen before the window's lower bound gets twelve zeros, while
  // one seen at or after it gets an empty list. "just-before" and "at-window-start" sit one second
  // apart on either side of that bound.
  const std::int64_t low = kB - 3300;
  InsertAlert("old", kNow - 7200);
  InsertAlert("just-before", low - 1);
  InsertAlert("at-window-start", low);
  InsertAlert("recent", kNow - 60);
  std::vector<AlertSnapshot> got = Decorated({"old", "just-before", "at-window-start", "recent"});
  EXPECT_EQ(got[0].RecentCounts, std::vector<std::int64_t>(12, 0));
  EXPECT_EQ(got[1].RecentCounts, std::vector<std::int64_t>(12, 0));
  ASSERT_TRUE(got[2].RecentCounts.has_value());
  EXPECT_THAT(*got[2].RecentCounts, IsEmpty());
  ASSERT_TRUE(got[3].RecentCounts.has_value());
  EXPECT_THAT(*got[3].RecentCounts, IsEmpty());
}

TEST_P(AlertActivityTest, EventsFoldedByTheEngineShowInTheRunningBucket) {
  config::Rule rule = TestRule();
  // Three events inside bucket kB fold into one alert, so its running slot counts 3. Its
  // notification time stays at the first event, kB.
  for (std::int64_t at : {kB, kB + 10, kB + 100}) ASSERT_TRUE(Eval(rule, {.now = at}));
  std::vector<AlertSnapshot> got = Decorated({Alerts().at(0).ID});
  EXPECT_EQ(got[0].RecentCounts, Slots({{11, 3}}));
  EXPECT_EQ(got[0].LastNotifiedAt, kB);
}

TEST_P(AlertActivityTest, NextEscalationFromTheAlertsRule) {
  config::Rule rule = TestRule("paged");
  rule.renotify_minutes = 5;
  s_->DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 1, 1)",
                {rule.name, config::EncodeRule(rule)});
  InsertAlert("a1", kNow, kAlertFiring, "paged", 0, 100, 4000);
  InsertAlert("a2", kNow, kAlertAcked, "paged", 0, 100, 4000);
  InsertAlert("a3", kNow, kAlertFiring, "deleted-rule", 0, 100, 4000);
  std::vector<AlertSnapshot> got = Decorated({"a1", "a2", "a3"});
  EXPECT_EQ(got[0].LastNotifiedAt, 4000);
  // Re-notifying every 5 minutes after 4000 gives 4000 + 300 = 4300. The acked alert gets 0, and
  // the alert whose rule is absent gets 0 but still has its notification time filled.
  EXPECT_EQ(got[0].NextEscalationAt, 4300);
  EXPECT_EQ(got[1].NextEscalationAt, 0);
  EXPECT_EQ(got[2].LastNotifiedAt, 4000);
  EXPECT_EQ(got[2].NextEscalationAt, 0);
}

TEST_P(AlertActivityTest, AnUndecodableRuleCostsOnlyItsOwnAlertsTheirDueTime) {
  config::Rule rule = TestRule("paged");
  rule.renotify_minutes = 5;
  s_->DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
                {"web", rule.name, config::EncodeRule(rule)});
  // '{' does not decode, so rulesByName leaves this rule out and logs it, while "paged" still
  // resolves.
  s_->DB().Exec(
      "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'broken', '{', 1, 1)");
  InsertAlert("a1", kNow, kAlertFiring, "paged", 0, 100, 4000);
  InsertAlert("a2", kNow, kAlertFiring, "broken", 0, 100, 4000);
  Bucket("a2", kB, 2);
  testing::LogCapture logs;
  std::vector<AlertSnapshot> got = Decorated({"a1", "a2"});
  EXPECT_EQ(got[0].NextEscalationAt, 4300);
  EXPECT_EQ(got[1].NextEscalationAt, 0);
  // The broken rule costs only the due time; the buckets and the notification time are still
  // filled.
  EXPECT_EQ(got[1].RecentCounts, Slots({{11, 2}}));
  EXPECT_EQ(got[1].LastNotifiedAt, 4000);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("1 stored rule(s) do not decode")));
}

TEST_P(AlertActivityTest, ListsLongerThanOneChunk) {
  std::vector<AlertSnapshot> alerts;
  {
    dialect::Tx tx = s_->DB().Begin();
    // 1201 alerts split into chunks of 500, 500 and 201. Each alert gets its own notification time
    // i and count i + 1, so any mismatch between chunks and alerts would show.
    for (int i = 0; i < 1201; ++i) {
      const std::string id = "a" + std::to_string(10000 + i);
      tx.Exec(
          "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
          "last_message, first_seen, last_seen, last_notified_at, updated_seq) "
          "VALUES (?, 'web', 'errors', 'h', 't', 'h', 'firing', 1, 1, 'm', 0, ?, ?, 1)",
          {id, kNow, i});
      tx.Exec("INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES (?, 'web', ?, ?)",
              {id, kB, i + 1});
      AlertSnapshot a;
      a.ID = id;
      a.Project = "web";
      a.Rule = "errors";
      a.State = kAlertFiring;
      a.LastSeen = kNow;
      alerts.push_back(a);
    }
    tx.Commit();
  }
  s_->WithActivity(alerts, kNow);
  for (int i = 0; i < 1201; ++i) {
    ASSERT_EQ(alerts[i].LastNotifiedAt, i) << i;
    ASSERT_EQ(alerts[i].RecentCounts, Slots({{11, i + 1}})) << i;
  }
}

TEST_P(AlertActivityTest, EmptyListNeedsNoDatabase) {
  // The store is closed first: an empty list returns before any query, so nothing throws.
  s_->Close();
  std::vector<AlertSnapshot> none;
  s_->WithActivity(none, kNow);
  EXPECT_THAT(none, IsEmpty());
  s_.reset();
}

TEST_P(AlertActivityTest, ReadFailureIsThrown) {
  InsertAlert("a1", kNow);
  std::vector<AlertSnapshot> alerts = {*s_->Alert("a1")};
  s_->Close();
  // The first query of the chunk runs on the closed store and throws ErrDatabaseClosed.
  EXPECT_THROW_IS(s_->WithActivity(alerts, kNow), dialect::ErrDatabaseClosed);
  s_.reset();
}

// Runs every TEST_P above once per database engine.
VN_INSTANTIATE_ENGINES(AlertActivityTest);

}  // namespace alert_activity_test
}  // namespace vn::store
