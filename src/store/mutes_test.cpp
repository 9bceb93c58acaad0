/*
 * Tests the rule-mute operations of the store on each database engine. It covers the muted test,
 * which combines a mute row with a project-wide window, and how a mute is scoped to its project
 * and rule and seen inside a transaction. It also covers SetRuleMute's range check, unknown rules,
 * replacement on a repeated setting, listing only live mutes, clearing, and the exact payload
 * bytes. The helpers write rows straight into the tables, bypassing SetRuleMute, so they need no
 * rules row and queue no notice.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "store/maintenance_test_fixture.h"
#include "store/mutes.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

constexpr std::int64_t kNow = kMaintNow;

class MuteStoreTest : public MaintenanceStoreTest {
 protected:
  // Writes the row directly, so a mute can exist for a rule that has no rules row and no notice is
  // queued.
  void Mute(const std::string& project, const std::string& rule, std::int64_t until) {
    Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES (?, ?, ?, 'acc', 1)",
         {project, rule, until});
  }
  // A project-wide window of "web" running over [start, end).
  void Window(std::int64_t start, std::int64_t end) {
    // all_project is 1, so the window covers every rule of "web" without scope rows.
    Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
         "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
         "VALUES ('mw_all', 'web', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 1, 1, 1)");
    Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES "
         "('mw_all', 'web', ?, ?)",
         {start, end});
  }
};

TEST_P(MuteStoreTest, RuleMutedByMuteRowOrWindow) {
  struct Case {
    std::string name;
    std::int64_t until;  // 0: no mute row for web/errors
    bool window;         // a project-wide window of "web" runs at kNow
    bool muted;
  };
  // A mute ending exactly at kNow does not mute the rule. A covering window mutes the rule
  // whatever the mute row says.
  const Case cases[] = {
      {"no mute", 0, false, false},
      {"live mute", kNow + 1, false, true},
      {"mute ending now", kNow, false, false},
      {"ended mute", kNow - 60, false, false},
      {"window only", 0, true, true},
      {"ended mute under a window", kNow - 60, true, true},
      {"live mute under a window", kNow + 60, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no mutes and no windows.
    Exec("DELETE FROM rule_mutes");
    Exec("DELETE FROM maintenance_occurrences");
    Exec("DELETE FROM maintenance_windows");
    if (c.until != 0) Mute("web", "errors", c.until);
    if (c.window) Window(kNow - 10, kNow + 10);
    // Both entry points must agree: the one on the database and the one on a transaction.
    EXPECT_EQ(store_->ruleMutedNow("web", "errors", kNow), c.muted);
    dialect::Tx tx = store_->DB().Begin();
    EXPECT_EQ(store_->ruleMuted(tx, "web", "errors", kNow), c.muted);
    tx.Commit();
  }
}

TEST_P(MuteStoreTest, MuteBelongsToItsProjectAndRule) {
  Mute("api", "errors", kNow + 60);
  Mute("web", "other", kNow + 60);
  EXPECT_FALSE(store_->ruleMutedNow("web", "errors", kNow));
  EXPECT_TRUE(store_->ruleMutedNow("api", "errors", kNow));
  EXPECT_TRUE(store_->ruleMutedNow("web", "other", kNow));
}

TEST_P(MuteStoreTest, RuleMutedSeesItsTransaction) {
  dialect::Tx tx = store_->DB().Begin();
  tx.Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'errors', ?, '', 1)",
          {kNow + 60});
  // The uncommitted row is seen through the transaction that wrote it; after the rollback it is
  // gone.
  EXPECT_TRUE(store_->ruleMuted(tx, "web", "errors", kNow));
  tx.Rollback();
  EXPECT_FALSE(store_->ruleMutedNow("web", "errors", kNow));
}

TEST(ErrMuteRange, Text) {
  EXPECT_STREQ(ErrMuteRange.what(), "store: mute must end in the future and within 90 days");
}

TEST(RuleMuteNoticePayload, KeysInOrder) {
  // 1700003600 is 2023-11-14T23:13:20Z.
  EXPECT_EQ(ruleMuteNoticePayload("web", "errors", kRuleMuted, "ops@example.com", 1700003600, 1700000000),
            R"({"event":"rule.muted","alert_id":"","project":"web","rule":"errors","template_sha256":"",)"
            R"("state":"","level":0,"count":0,"escalation_level":0,)"
            R"("message":"errors muted by ops@example.com until 2023-11-14T23:13:20Z","at":1700000000,)"
            R"("identity":"","kind":"rule","muted_by":"ops@example.com","muted_until":1700003600})");
  // With an end of 0, the payload ends at muted_by.
  EXPECT_EQ(ruleMuteNoticePayload("web", "errors", kRuleUnmuted, "API key", 0, 1700000000),
            R"({"event":"rule.unmuted","alert_id":"","project":"web","rule":"errors","template_sha256":"",)"
            R"("state":"","level":0,"count":0,"escalation_level":0,"message":"errors unmuted by API key",)"
            R"("at":1700000000,"identity":"","kind":"rule","muted_by":"API key"})");
}

TEST_P(MuteStoreTest, SetRuleMuteRange) {
  struct Case {
    std::string name;
    std::int64_t until;
    bool accepted;
  };
  // The edges of the range: an end equal to now is refused, one second ahead is accepted, exactly
  // 90 days ahead is accepted, and one second past that is refused.
  const Case cases[] = {
      {"now", kNow, false},
      {"in the past", kNow - 1, false},
      {"one second ahead", kNow + 1, true},
      {"exactly 90 days ahead", kNow + 90 * 86400, true},
      {"a second past 90 days", kNow + 90 * 86400 + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM rule_mutes");
    if (c.accepted) {
      std::optional<RuleMute> m = store_->SetRuleMute("web", "errors", c.until, "acc_1", "ops@example.com", kNow);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, (RuleMute{"errors", c.until, "acc_1", kNow}));
      EXPECT_EQ(Int("SELECT until FROM rule_mutes WHERE project = 'web' AND rule = 'errors'"), c.until);
    } else {
      EXPECT_THROW_IS(store_->SetRuleMute("web", "errors", c.until, "acc_1", "ops@example.com", kNow), ErrMuteRange);
      // A refused mute writes no row.
      EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes"), 0);
    }
  }
  // The range is refused before the rule is looked up.
  EXPECT_THROW_IS(store_->SetRuleMute("web", "no-such-rule", kNow, "", "API key", kNow), ErrMuteRange);
}

TEST_P(MuteStoreTest, SetRuleMuteOfAnUnknownRuleWritesNothing) {
  // No rules row exists here for "no-such-rule" in "web" or for "errors" in "api", so both calls
  // return nullopt.
  EXPECT_FALSE(store_->SetRuleMute("web", "no-such-rule", kNow + 60, "acc_1", "API key", kNow).has_value());
  EXPECT_FALSE(store_->SetRuleMute("api", "errors", kNow + 60, "acc_1", "API key", kNow).has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes"), 0);
}

TEST_P(MuteStoreTest, ARuleWhoseDefinitionNoLongerDecodesCanStillBeMuted) {
  // The definition no longer decodes, but SetRuleMute checks only that the row is present.
  Exec("UPDATE rules SET definition_json = '{\"match\":' WHERE project = 'web' AND name = 'errors'");
  EXPECT_TRUE(store_->SetRuleMute("web", "errors", kNow + 60, "acc_1", "API key", kNow).has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes"), 1);
}

TEST_P(MuteStoreTest, SettingAgainReplacesEndCreatorAndTime) {
  // ASSERT_TRUE on the optional checks that a mute came back.
  ASSERT_TRUE(store_->SetRuleMute("web", "errors", kNow + 7200, "acc_1", "a@example.com", kNow));
  // A later setting may move the end earlier.
  std::optional<RuleMute> again = store_->SetRuleMute("web", "errors", kNow + 600, "", "API key", kNow + 10);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (RuleMute{"errors", kNow + 600, "", kNow + 10}));
  // A second setting updates the one row for web/errors instead of adding another.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes"), 1);
  const std::map<std::string, RuleMute> live = store_->RuleMutes("web", kNow + 10);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.at("errors"), *again);
}

TEST_P(MuteStoreTest, RuleMutesListsOnlyLiveMutesOfTheProject) {
  // Adds rules rows so that SetRuleMute accepts these mutes.
  Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
       "('web', 'slow', '{\"name\":\"slow\"}', 1, 1), ('api', 'errors', '{\"name\":\"errors\"}', 1, 1)");
  ASSERT_TRUE(store_->SetRuleMute("web", "errors", kNow + 60, "acc_1", "API key", kNow));
  ASSERT_TRUE(store_->SetRuleMute("web", "slow", kNow + 120, "acc_2", "API key", kNow));
  ASSERT_TRUE(store_->SetRuleMute("api", "errors", kNow + 60, "acc_1", "API key", kNow));
  EXPECT_EQ(store_->RuleMutes("web", kNow).size(), 2u);
  // At its end a mute is no longer live; its row stays.
  const std::map<std::string, RuleMute> later = store_->RuleMutes("web", kNow + 60);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.begin()->first, "slow");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes WHERE project = 'web'"), 2);
}

TEST_P(MuteStoreTest, ClearRuleMute) {
  // With no row to delete, ClearRuleMute returns false.
  EXPECT_FALSE(store_->ClearRuleMute("web", "errors", "API key", kNow));
  ASSERT_TRUE(store_->SetRuleMute("web", "errors", kNow + 60, "acc_1", "API key", kNow));
  // The row for "api" has no rules row behind it, which the direct write allows.
  Mute("api", "errors", kNow + 60);
  EXPECT_TRUE(store_->ClearRuleMute("web", "errors", "API key", kNow));
  EXPECT_FALSE(store_->ruleMutedNow("web", "errors", kNow));
  EXPECT_FALSE(store_->ClearRuleMute("web", "errors", "API key", kNow));
  // Another project's mute of the same name stays.
  EXPECT_TRUE(store_->ruleMutedNow("api", "errors", kNow));
  // A mute that has ended is still cleared.
  Mute("web", "errors", kNow - 60);
  // Deleting an ended row still counts as a clear and returns true.
  EXPECT_TRUE(store_->ClearRuleMute("web", "errors", "API key", kNow));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes WHERE project = 'web'"), 0);
}

VN_INSTANTIATE_ENGINES(MuteStoreTest);

}  // namespace
}  // namespace vn::store
