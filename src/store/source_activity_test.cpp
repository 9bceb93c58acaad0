/*
 * Tests the shared alert and source operations through the store's test peer, each in a
 * transaction the test opens and mostly commits. A project 'web' is created before each test.
 * Helpers insert alerts, with optional origin rows, and read back alert states and source
 * monitors. The cases cover the last-report stamp, batch resolution of a source's health alerts,
 * the alert cap, first-time monitoring acks, monitor sync on rule edits, and dropping a source
 * from maintenance scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {
namespace source_activity_test {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Peer = StoreTestPeer;
constexpr const char* kTenant = "00000000000ac71f";
// A fixed clock in Unix seconds, so stored times compare exactly.
constexpr std::int64_t kNow = 1'700'000'000;

class SourceActivityTest : public OpenStoreTest {
 protected:
  SourceActivityTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    // Creates no project when the base fixture skipped the test.
    if (IsSkipped()) return;
    s_->CreateProject("web", kNow);
  }

  // An open alert of `rule`, with an origin row when `kind` is not empty.
  void Alert(const std::string& id, const std::string& rule, const std::string& state, const std::string& source = "",
             const std::string& kind = "") {
    // Columns the tests do not read get fixed filler values; only id, rule and state vary.
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, last_message, "
        "first_seen, last_seen, last_notified_at, updated_seq) VALUES (?, 'web', ?, '', '', ?, 400, 1, 'm', 0, 0, 0, 0)",
        {id, rule, state});
    // Without a kind there is no origin row, so the alert cannot match the source-health join in
    // resolveSourceHealthAlerts.
    if (!kind.empty()) {
      s_->DB().Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES (?, 'web', ?, ?, ?)",
                    {id, rule, source, kind});
    }
  }
  std::string State(const std::string& id) {
    return s_->DB().QueryRow("SELECT state FROM alerts WHERE id = ?", {id}).Text(0);
  }
  std::vector<std::string> Monitors(const std::string& rule) {
    std::vector<std::string> out;
    // Ordered by source so ElementsAre can compare in order.
    for (const dialect::Row& r :
         s_->DB().Query("SELECT source FROM source_monitors WHERE project = 'web' AND rule = ? ORDER BY source", {rule})) {
      out.push_back(r.Text(0));
    }
    return out;
  }
  // A source_silent rule named 'quiet' over the given sources, silent for 10 minutes.
  static config::Rule Silent(std::vector<std::string> sources) {
    config::Rule r;
    r.name = "quiet";
    r.trigger = config::Trigger{};
    r.trigger->type = "source_silent";
    r.trigger->sources = std::move(sources);
    r.trigger->silent_for_minutes = 10;
    return r;
  }
};

TEST_P(SourceActivityTest, StampingNeverMovesTheLastReportBack) {
  // The last stamp, kNow + 30, is older than kNow + 60, and the UPDATE keeps the larger time; the
  // first stamp inserts the row and the others update it.
  for (std::int64_t at : {kNow, kNow + 60, kNow + 30}) {
    dialect::Tx tx = s_->DB().Begin();
    Peer::stampSourceActivity(*s_, tx, "web", "api", at);
    tx.Commit();
  }
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), kNow + 60);
}

TEST_P(SourceActivityTest, AReportResolvesEveryOpenHealthAlertOfTheSourceInOneBatch) {
  // h1 and h2 match the source and kind whatever their rule or open state; h3, c1 and old each
  // fail one condition.
  Alert("h1", "quiet", "firing", "api", "source_health");
  Alert("h2", "other-rule", "acked", "api", "source_health");
  Alert("h3", "quiet", "firing", "db", "source_health");   // another source
  Alert("c1", "quiet", "firing", "api", "check");           // another kind
  Alert("old", "quiet", "resolved", "api", "source_health");
  std::vector<std::string> ids;
  {
    dialect::Tx tx = s_->DB().Begin();
    ids = Peer::resolveSourceHealthAlerts(*s_, tx, "web", "api", kNow);
    tx.Commit();
  }
  // Returned ids come in id order, from the query's ORDER BY.
  EXPECT_THAT(ids, ElementsAre("h1", "h2"));
  for (const char* id : {"h1", "h2"}) {
    SCOPED_TRACE(id);
    dialect::Row r = s_->DB().QueryRow(
        "SELECT state, resolved_at, last_message, page_accounts, updated_seq FROM alerts WHERE id = ?", {id});
    EXPECT_EQ(r.Text(0), "resolved");
    EXPECT_EQ(r.Int(1), kNow);
    EXPECT_EQ(r.Text(2), "source api reported again; ingestion resumed");
    EXPECT_EQ(r.Text(3), "[]");
  }
  // resolveAlertIDs takes one sequence number for the whole batch, so both rows share it.
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(DISTINCT updated_seq) FROM alerts WHERE id IN ('h1', 'h2')").Int(0), 1);
  EXPECT_GT(s_->DB().QueryRow("SELECT updated_seq FROM alerts WHERE id = 'h1'").Int(0), 0);
  EXPECT_EQ(State("h3"), "firing");
  EXPECT_EQ(State("c1"), "firing");

  dialect::Tx tx = s_->DB().Begin();
  // Nothing open remains for api, so the second call returns empty before any update.
  EXPECT_TRUE(Peer::resolveSourceHealthAlerts(*s_, tx, "web", "api", kNow).empty());
}

TEST_P(SourceActivityTest, TheAlertCapCountsEveryAlertOfTheTenant) {
  Alert("a1", "r", "resolved");
  Alert("a2", "r", "firing");
  // The cap counts the resolved alert too: two alerts against a maximum of 2 throws, a maximum of
  // 3 admits, and 0 turns the check off.
  s_->SetQuota(2, 0, 0);
  {
    dialect::Tx tx = s_->DB().Begin();
    EXPECT_THROW_IS(Peer::admitAlertCap(*s_, tx), ErrQuotaExceeded);
  }
  s_->SetQuota(3, 0, 0);
  {
    dialect::Tx tx = s_->DB().Begin();
    Peer::admitAlertCap(*s_, tx);
  }
  s_->SetQuota(0, 0, 0);
  dialect::Tx tx = s_->DB().Begin();
  Peer::admitAlertCap(*s_, tx);
}

TEST_P(SourceActivityTest, AcknowledgingMonitoringRecordsTheFirstTimeOnly) {
  dialect::Tx tx = s_->DB().Begin();
  // Only the first ack of a source returns true and stores its time; the second leaves acked_at at
  // kNow.
  EXPECT_TRUE(Peer::ackSourceMonitoring(*s_, tx, "web", "api", kNow));
  EXPECT_FALSE(Peer::ackSourceMonitoring(*s_, tx, "web", "api", kNow + 5));
  EXPECT_EQ(tx.QueryRow("SELECT acked_at FROM source_monitoring_ack WHERE name = 'api'").Int(0), kNow);
}

TEST_P(SourceActivityTest, MonitorsFollowTheRuleAndDroppedSourcesLoseTheirAlerts) {
  config::Rule created = Silent({"a", "b"});
  {
    dialect::Tx tx = s_->DB().Begin();
    // With no previous rule, monitors a and b are created and the call returns false.
    EXPECT_FALSE(Peer::syncSourceMonitors(*s_, tx, "web", nullptr, kNow, created));
    tx.Commit();
  }
  EXPECT_THAT(Monitors("quiet"), ElementsAre("a", "b"));
  Alert("on-a", "quiet", "firing", "a", "source_health");
  Alert("on-b", "quiet", "firing", "b", "source_health");

  config::Rule edited = Silent({"b", "c"});
  edited.trigger->silent_for_minutes = 99;
  {
    dialect::Tx tx = s_->DB().Begin();
    // Editing to b and c drops a, whose open alert is resolved. It adds c at the edit time and
    // keeps b's activation time, despite the changed silence length.
    EXPECT_TRUE(Peer::syncSourceMonitors(*s_, tx, "web", &created, kNow + 100, edited));
    tx.Commit();
  }
  EXPECT_THAT(Monitors("quiet"), ElementsAre("b", "c"));
  // The kept source keeps its activation time.
  EXPECT_EQ(s_->DB().QueryRow("SELECT activated_at FROM source_monitors WHERE source = 'b'").Int(0), kNow);
  EXPECT_EQ(s_->DB().QueryRow("SELECT activated_at FROM source_monitors WHERE source = 'c'").Int(0), kNow + 100);
  EXPECT_EQ(State("on-a"), "resolved");
  EXPECT_EQ(State("on-b"), "firing");

  config::Rule events;  // the rule turned back into an event rule
  events.name = "quiet";
  {
    dialect::Tx tx = s_->DB().Begin();
    // Removing the trigger removes every monitor of the rule and resolves the alert still open on
    // b.
    EXPECT_TRUE(Peer::syncSourceMonitors(*s_, tx, "web", &edited, kNow + 200, events));
    tx.Commit();
  }
  EXPECT_TRUE(Monitors("quiet").empty());
  EXPECT_EQ(State("on-b"), "resolved");
}

TEST_P(SourceActivityTest, BecomingASilenceRuleResolvesAlertsOpenedFromEvents) {
  Alert("from-event", "quiet", "firing");
  Alert("elsewhere", "another", "firing");
  config::Rule events;
  events.name = "quiet";
  config::Rule silent = Silent({"a"});
  dialect::Tx tx = s_->DB().Begin();
  // Turning an event rule into a silence rule resolves that rule's alerts that have no origin row,
  // here from-event, and leaves other rules' alerts firing.
  EXPECT_TRUE(Peer::syncSourceMonitors(*s_, tx, "web", &events, kNow, silent));
  tx.Commit();
  EXPECT_EQ(State("from-event"), "resolved");
  EXPECT_EQ(State("elsewhere"), "firing");
}

TEST_P(SourceActivityTest, DroppingFromMaintenanceScopeSparesArchivedWindows) {
  for (const auto& [id, deleted] : std::vector<std::pair<std::string, std::string>>{{"live", "NULL"}, {"old", "5"}}) {
    s_->DB().Exec(
        "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
        "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, deleted_at) "
        "VALUES ('" + id + "', 'web', 'w', '', 'UTC', '', '', 1, '', '[]', 0, '', 0, 0, 0, " + deleted + ")");
    for (const char* target : {"api", "db"}) {
      s_->DB().Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES (?, 'web', 'source', ?)",
                    {id, target});
    }
    s_->DB().Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES (?, 'web', 'rule', 'api')",
                  {id});
  }
  dialect::Tx tx = s_->DB().Begin();
  // Only the live window's source row for api is removed. The deleted window keeps all its rows,
  // and the rule row named api differs in kind.
  Peer::dropFromMaintenanceScope(*s_, tx, "web", "source", "api");
  tx.Commit();
  std::vector<std::string> left;
  for (const dialect::Row& r : s_->DB().Query("SELECT window_id, kind, target FROM maintenance_scope")) {
    left.push_back(r.Text(0) + "/" + r.Text(1) + "/" + r.Text(2));
  }
  EXPECT_THAT(left, UnorderedElementsAre("live/source/db", "live/rule/api", "old/source/api", "old/source/db",
                                         "old/rule/api"));
}

VN_INSTANTIATE_ENGINES(SourceActivityTest);

}  // namespace source_activity_test
}  // namespace vn::store
