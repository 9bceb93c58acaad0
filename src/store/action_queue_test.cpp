#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "store/actions_test_fixture.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ActionQueueTest : public ActionStoreTest {
 protected:
  config::Rule RuleNaming(std::vector<std::string> actions, std::string name = "errors") {
    config::Rule r = TestRule(std::move(name));
    r.actions = std::move(actions);
    return r;
  }
  void Enqueue(const config::Rule& rule, const std::vector<std::string>& ids, const std::string& event,
               std::int64_t now = kActNow) {
    dialect::Tx tx = s_->DB().Begin();
    StoreTestPeer::enqueueActionsForAlerts(*s_, tx, "web", ids, event, rule, now);
    tx.Commit();
  }
  void MuteUntil(const std::string& rule, std::int64_t until) {
    s_->DB().Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', ?, ?, '', 1)",
                  {rule, until});
  }
};

TEST_P(ActionQueueTest, AnOpeningAlertQueuesEachNamedActionOnce) {
  const std::string id = NewAction("restart");
  const std::string other = NewAction("page");
  NewAction("unnamed");
  // Named by ID and by name: still one row per alert.
  const config::Rule rule = RuleNaming({id, "restart", "page"});
  ASSERT_TRUE(Eval(rule, Event{.now = kActNow}));
  const std::string alert = Alerts().at(0).ID;
  EXPECT_THAT(Queued(), ::testing::UnorderedElementsAre(id + " " + alert + " alert.opened pending",
                                                        other + " " + alert + " alert.opened pending"));
  dialect::Row row = s_->DB().QueryRow(
      "SELECT attempts, next_attempt_at, created_at, triggered_by, run_by FROM action_executions WHERE action_id = ?",
      {id});
  EXPECT_EQ(row.Int(0), 0);
  EXPECT_EQ(row.Int(1), kActNow);
  EXPECT_EQ(row.Int(2), kActNow);
  EXPECT_EQ(row.Text(3), "alert");
  EXPECT_EQ(row.Text(4), "");

  // A bump of the firing alert queues nothing more.
  ASSERT_TRUE(Eval(rule, Event{.now = kActNow + 5}));
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_P(ActionQueueTest, FilterPartsAreComparedExactly) {
  struct Case {
    const char* filter;
    bool opened;
    bool escalated;
  };
  const Case cases[] = {
      {"alert.opened", true, false},
      {"alert.escalated", false, true},
      {"alert.opened,alert.escalated", true, true},
      {"alert.opened, alert.escalated", true, false},
      {" alert.opened", false, false},
      {"alert.opened ", false, false},
      {"Alert.Opened", false, false},
      {"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("filter \"") + c.filter + "\"");
    s_->DB().Exec("DELETE FROM actions");
    s_->DB().Exec("DELETE FROM action_executions");
    const std::string id = NewAction("act", c.filter);
    const config::Rule rule = RuleNaming({"act"});
    Enqueue(rule, {"a1"}, "alert.opened");
    Enqueue(rule, {"a2"}, "alert.escalated");
    std::vector<std::string> want;
    if (c.opened) want.push_back(id + " a1 alert.opened pending");
    if (c.escalated) want.push_back(id + " a2 alert.escalated pending");
    EXPECT_EQ(Queued(), want);
  }
}

TEST_P(ActionQueueTest, NothingIsQueuedWithoutNamesAlertsOrEnabledActions) {
  const std::string off = NewAction("off", "alert.opened", false);
  NewAction("on");
  Enqueue(RuleNaming({}), {"a1"}, "alert.opened");
  Enqueue(RuleNaming({"on"}), {}, "alert.opened");
  Enqueue(RuleNaming({off}), {"a1"}, "alert.opened");
  EXPECT_THAT(Queued(), IsEmpty());

  // Several alerts in one call: each gets its row, in one transaction.
  Enqueue(RuleNaming({"on", "off"}), {"b1", "b2"}, "alert.opened");
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_P(ActionQueueTest, AMutedRuleQueuesNothingUntilItsAlertIsReleased) {
  const std::string id = NewAction("restart");
  PutRule("web", "errors", {"restart"});
  MuteUntil("errors", kActNow + 600);
  Enqueue(RuleNaming({"restart"}), {"a1"}, "alert.escalated");
  Enqueue(RuleNaming({"restart"}), {"a1"}, "alert.opened");
  EXPECT_THAT(Queued(), IsEmpty()) << "a muted rule queues nothing";

  // Held while muted, released still firing once the mute has ended.
  vn::testing::InsertAlert(s_->DB(), {.id = "held1", .rule = "errors"});
  s_->DB().Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES ('held1', 'web', 'errors', 1)");
  s_->DB().Exec("UPDATE rule_mutes SET until = ?", {kActNow});
  EXPECT_EQ(s_->ReleaseMutedAlerts(kActNow), 1);
  EXPECT_THAT(Queued(), ElementsAre(id + " held1 alert.opened pending"));
}

VN_INSTANTIATE_ENGINES(ActionQueueTest);

}  // namespace
}  // namespace vn::store
