/*
 * Tests how Store::ReleaseMutedAlerts ends the holds in muted_alerts on each database engine. The
 * fixture adds rules, and its helpers write holds, alerts, rule mutes and rule-scoped windows
 * straight into the tables, then read back the hold row and the alert's last_notified_at. Each
 * test checks three things: the count the pass returns, whether the hold is still stored, and
 * whether last_notified_at moved to the pass time. A hook set through StoreTestPeer runs for each
 * held alert inside the pass. It makes chosen alerts fail, to show that the other alerts still go
 * through and that the failures come back as one thrown error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/maintenance_test_fixture.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"

namespace vn::store {
namespace mute_release_test {

// Every mute end and window occurrence below is placed relative to the maintenance fixture's
// clock.
constexpr std::int64_t kNow = kMaintNow;

class MuteReleaseTest : public MaintenanceStoreTest {
 protected:
  void SetUp() override {
    MaintenanceStoreTest::SetUp();
    // Returns before writing when the base set-up skipped the test.
    if (IsSkipped()) return;
    // 'slow' has a definition that decodes and 'broken' has one that does not. No rules row named
    // 'deleted' is added, so that case's hold points at a rule that does not exist.
    Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
         "('web', 'slow', '{\"name\":\"slow\"}', 1, 1), ('web', 'broken', 'not json', 1, 1)");
  }
  // Distinct `at` values fix the order in which the pass visits holds; the several-failures test
  // expects a1, created first, to be named first.
  void Hold(const std::string& id, const std::string& rule = "errors", std::int64_t at = 1) {
    Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES (?, 'web', ?, ?)", {id, rule, at});
  }
  void Alert(const std::string& id, const std::string& state = "firing", const std::string& rule = "errors") {
    vn::testing::InsertAlert(store_->DB(), {.id = id, .rule = rule, .state = state});
  }
  // True only for exactly one hold row, so a duplicated hold would also read as not held.
  bool Held(const std::string& id) { return Int("SELECT COUNT(*) FROM muted_alerts WHERE alert_id = ?", {id}) == 1; }
  std::int64_t LastNotified(const std::string& id) {
    return Int("SELECT last_notified_at FROM alerts WHERE id = ?", {id});
  }
  // A window over the rule `rule` of "web" running at kNow.
  void WindowOver(const std::string& rule) {
    // all_project is 0, so only the scope row below ties this window to the rule; the occurrence
    // runs from kNow-10 to kNow+10 and so covers kNow.
    Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
         "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
         "VALUES ('mw_r', 'web', 'w', '', 'UTC', '', '', 0, '', '[]', 0, '', 1, 1, 1)");
    Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES ('mw_r', 'web', 'rule', ?)",
         {rule});
    Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES ('mw_r', 'web', ?, ?)",
         {kNow - 10, kNow + 10});
  }
};

// With no hold rows, the pass announces nothing and returns 0.
TEST_P(MuteReleaseTest, NothingHeldIsNothingToDo) { EXPECT_EQ(store_->ReleaseMutedAlerts(kNow), 0); }

TEST_P(MuteReleaseTest, AFiringAlertIsAnnouncedOnceAndItsHoldEnds) {
  Alert("a1");
  Hold("a1");
  // A mute is live only while until > now, so an end equal to kNow no longer mutes the rule.
  Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'errors', ?, '', 1)",
       {kNow});  // ended just now
  EXPECT_EQ(store_->ReleaseMutedAlerts(kNow), 1);
  EXPECT_FALSE(Held("a1"));
  EXPECT_EQ(LastNotified("a1"), kNow);
  // Nothing is left to announce the next time.
  EXPECT_EQ(store_->ReleaseMutedAlerts(kNow + 30), 0);
  EXPECT_EQ(LastNotified("a1"), kNow);
}

TEST_P(MuteReleaseTest, WhatEndsAHold) {
  struct Case {
    std::string name;
    // Any non-empty value is written as the alert's state.
    std::string state;  // empty: the alert row is gone
    std::string rule;
    bool live_mute;
    bool window;
    // The pass returns 1 and sets last_notified_at to kNow; otherwise it returns 0 and the
    // timestamp stays unchanged.
    bool announced;
    bool held_after;
  };
  // Only a firing alert whose rule has no live mute and no covering window is announced. Acked,
  // resolved and vanished alerts lose their hold silently. A live mute or a window keeps any hold,
  // even an acked one. Whether the rule still exists or decodes does not matter.
  const Case cases[] = {
      {"firing", "firing", "errors", false, false, true, false},
      {"acked", "acked", "errors", false, false, false, false},
      {"resolved", "resolved", "errors", false, false, false, false},
      {"alert row gone", "", "errors", false, false, false, false},
      {"still muted", "firing", "errors", true, false, false, true},
      {"covered by a window", "firing", "errors", false, true, false, true},
      {"acked under a window", "acked", "errors", false, true, false, true},
      {"a window over another rule", "firing", "slow", false, true, true, false},
      {"rule that no longer decodes", "firing", "broken", false, false, true, false},
      {"rule that is gone", "firing", "deleted", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears every table a case writes so no row leaks into the next case; the rules rows stay.
    for (const char* table : {"muted_alerts", "rule_mutes", "alerts", "maintenance_scope", "maintenance_occurrences",
                              "maintenance_windows"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    if (!c.state.empty()) Alert("a1", c.state, c.rule);
    Hold("a1", c.rule);
    if (c.live_mute) {
      Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', ?, ?, '', 1)",
           {c.rule, kNow + 1});
    }
    // For 'slow', the window is placed over 'errors', so it covers a rule other than the alert's
    // and must not keep the hold.
    if (c.window) WindowOver(c.rule == "slow" ? "errors" : c.rule);
    EXPECT_EQ(store_->ReleaseMutedAlerts(kNow), c.announced ? 1 : 0);
    EXPECT_EQ(Held("a1"), c.held_after);
    if (!c.state.empty()) {
      // An alert that was not announced keeps the last_notified_at it was inserted with, which
      // these tests expect to be 50.
      EXPECT_EQ(LastNotified("a1"), c.announced ? kNow : 50);
    }
  }
}

// a1 can be released, a2 is made to fail and a3 is acked; together they show that a2's failure
// leaves both the others to finish.
TEST_P(MuteReleaseTest, OneAlertThatCannotBeReleasedHoldsBackNoOther) {
  Alert("a1");
  Alert("a2");
  Alert("a3", "acked");
  Hold("a1", "errors", 1);
  Hold("a2", "errors", 2);
  Hold("a3", "errors", 3);
  // A statement that fails inside the pass's transaction, as a broken read
  // would; on PostgreSQL it also aborts the transaction up to its savepoint.
  StoreTestPeer::onReleaseHeld(*store_, [](dialect::Tx& tx, std::string_view id) {
    // Only a2's pass fails; a1 and a3 take the normal path.
    if (id == "a2") tx.Exec("SELECT no_such_column FROM muted_alerts");
  });
  try {
    // The pass finishes the other alerts before it throws; the error names the failing alert's ID.
    store_->ReleaseMutedAlerts(kNow);
    ADD_FAILURE() << "the failure of a2 was not reported";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("mute release (a2)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(Held("a1"));
  EXPECT_EQ(LastNotified("a1"), kNow);
  // a2 keeps its hold and its last_notified_at, so a later pass can still announce it.
  EXPECT_TRUE(Held("a2"));
  EXPECT_EQ(LastNotified("a2"), 50);
  // a3 is acked, so its hold is dropped without an announcement.
  EXPECT_FALSE(Held("a3"));

  // Once it can be read again, the next pass lets it go.
  StoreTestPeer::onReleaseHeld(*store_, nullptr);
  // With the hook cleared, only a2 is still held, so the count is 1 and its announcement time is
  // this pass's time.
  EXPECT_EQ(store_->ReleaseMutedAlerts(kNow + 30), 1);
  EXPECT_FALSE(Held("a2"));
  EXPECT_EQ(LastNotified("a2"), kNow + 30);
}

TEST_P(MuteReleaseTest, SeveralFailuresAreCountedInTheError) {
  Alert("a1");
  Alert("a2");
  Hold("a1", "errors", 1);
  Hold("a2", "errors", 2);
  StoreTestPeer::onReleaseHeld(*store_,
                               [](dialect::Tx& tx, std::string_view) { tx.Exec("SELECT no_such_column FROM alerts"); });
  try {
    store_->ReleaseMutedAlerts(kNow);
    ADD_FAILURE() << "the failures were not reported";
  } catch (const base::Error& e) {
    // The message counts the failures and names the first one in visit order: a1, held at 1.
    EXPECT_NE(std::string(e.what()).find("2 mute release held alerts failed, the first: mute release (a1)"),
              std::string::npos)
        << e.what();
  }
  // A failed alert's hold is never removed.
  EXPECT_TRUE(Held("a1"));
  EXPECT_TRUE(Held("a2"));
}

VN_INSTANTIATE_ENGINES(MuteReleaseTest);

}  // namespace mute_release_test
}  // namespace vn::store
