/*
 * Tests of the mute gate, which decides inside an alert change's transaction whether a
 * notification is withheld and whether the alert is held in muted_alerts. The fixture plants
 * rule_mutes and muted_alerts rows directly and calls the gate through StoreTestPeer in a
 * transaction it commits, so each case can reset both tables and read the hold afterwards. Further
 * tests show that a running maintenance window mutes like a rule mute and that Ingest, Ack and
 * enqueueForAlerts reach the gate.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/alerts.h"
#include "store/maintenance_test_fixture.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"

namespace vn::store {
namespace mute_gate_test {

constexpr std::int64_t kNow = kMaintNow;

class MuteGateTest : public MaintenanceStoreTest {
 protected:
  void MuteErrors(std::int64_t until) {
    Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'errors', ?, '', 1)",
         {until});
  }
  void Hold(const std::string& id) {
    Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES (?, 'web', 'errors', 1)", {id});
  }
  bool Held(const std::string& id) { return Int("SELECT COUNT(*) FROM muted_alerts WHERE alert_id = ?", {id}) == 1; }
  // The commit makes any hold the gate inserted or deleted visible to Held afterwards.
  bool Withheld(std::string_view event, const std::string& id) {
    dialect::Tx tx = store_->DB().Begin();
    const bool out = StoreTestPeer::withheldByMute(*store_, tx, kNow, event, id, "web", "errors");
    tx.Commit();
    return out;
  }
};

// A held alert is withheld for every event, and only an exact "alert.acked" or "alert.resolved"
// ends its hold. An unheld alert under a mute is newly held only on "alert.opened". Its ack and
// resolve go out, while bumps and escalations are withheld without a hold.
TEST_P(MuteGateTest, Table) {
  struct Case {
    bool held;
    bool muted;
    std::string event;
    bool withheld;
    bool held_after;
  };
  const Case cases[] = {
      {true, false, "alert.acked", true, false},
      {true, true, "alert.resolved", true, false},
      {true, false, "alert.bumped", true, true},
      {true, false, "alert.escalated", true, true},
      {true, true, "alert.opened", true, true},
      {false, true, "alert.opened", true, true},
      {false, true, "alert.acked", false, false},
      {false, true, "alert.resolved", false, false},
      {false, true, "alert.bumped", true, false},
      {false, true, "alert.escalated", true, false},
      {false, false, "alert.opened", false, false},
      {false, false, "alert.bumped", false, false},
      {false, false, "alert.resolved", false, false},
      // Names are compared exactly.
      {false, true, "Alert.Opened", true, false},
      {true, false, "alert.acked ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held " << c.held << ", muted " << c.muted << ", " << c.event);
    // Both tables are cleared so each case starts from only its own held and muted flags.
    Exec("DELETE FROM muted_alerts");
    Exec("DELETE FROM rule_mutes");
    if (c.held) Hold("a1");
    if (c.muted) MuteErrors(kNow + 60);
    EXPECT_EQ(Withheld(c.event, "a1"), c.withheld);
    EXPECT_EQ(Held("a1"), c.held_after);
  }
}

// A project-wide window whose occurrence spans kNow, ten seconds either side, counts as muting, so
// an opened alert is held just as under a rule mute.
TEST_P(MuteGateTest, AWindowMutesLikeAMute) {
  Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
       "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
       "VALUES ('mw_all', 'web', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 1, 1, 1)");
  Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES ('mw_all', 'web', ?, ?)",
       {kNow - 10, kNow + 10});
  EXPECT_TRUE(Withheld("alert.opened", "a1"));
  EXPECT_TRUE(Held("a1"));
}

TEST_P(MuteGateTest, AlertChangesRunTheGate) {
  MuteErrors(kNow + 3600);
  const SourceIdentity db{"web", "db", false};
  // Opened while muted: held. Its bump stays held.
  store_->Ingest(db, "disk full", 500, {}, {}, kNow);
  const std::string id = store_->DB().QueryRow("SELECT id FROM alerts").Text(0);
  EXPECT_TRUE(Held(id));
  store_->Ingest(db, "disk full", 500, {}, {}, kNow + 1);
  // The second ingest bumped the existing alert rather than opening a new one, and the hold
  // survives the bump.
  EXPECT_EQ(Int("SELECT count FROM alerts WHERE id = ?", {id}), 2);
  EXPECT_TRUE(Held(id));
  // The ack ends the hold.
  ASSERT_TRUE(store_->Ack(id, kNow + 2).has_value());
  EXPECT_FALSE(Held(id));
}

// An alert that existed before the mute gets only a bump and a resolve, and neither creates a
// hold. An unknown alert id in the batch adds no hold either.
TEST_P(MuteGateTest, AnAlertOpenedBeforeTheMuteIsNeverHeld) {
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  MuteErrors(kNow + 3600);
  dialect::Tx tx = store_->DB().Begin();
  StoreTestPeer::enqueueForAlerts(*store_, tx, {"a1"}, "alert.bumped", kNow);
  StoreTestPeer::enqueueForAlerts(*store_, tx, {"a1", "no-such-alert"}, "alert.resolved", kNow);
  tx.Commit();
  EXPECT_FALSE(Held("a1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM muted_alerts"), 0);
}

VN_INSTANTIATE_ENGINES(MuteGateTest);

}  // namespace mute_gate_test
}  // namespace vn::store
