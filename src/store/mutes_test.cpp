#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/maintenance_test_fixture.h"
#include "store/mutes.h"

namespace vn::store {
namespace {

constexpr std::int64_t kNow = kMaintNow;

class MuteStoreTest : public MaintenanceStoreTest {
 protected:
  void Mute(const std::string& project, const std::string& rule, std::int64_t until) {
    Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES (?, ?, ?, 'acc', 1)",
         {project, rule, until});
  }
  // A project-wide window of "web" running over [start, end).
  void Window(std::int64_t start, std::int64_t end) {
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
    Exec("DELETE FROM rule_mutes");
    Exec("DELETE FROM maintenance_occurrences");
    Exec("DELETE FROM maintenance_windows");
    if (c.until != 0) Mute("web", "errors", c.until);
    if (c.window) Window(kNow - 10, kNow + 10);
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
  EXPECT_TRUE(store_->ruleMuted(tx, "web", "errors", kNow));
  tx.Rollback();
  EXPECT_FALSE(store_->ruleMutedNow("web", "errors", kNow));
}

VN_INSTANTIATE_ENGINES(MuteStoreTest);

}  // namespace
}  // namespace vn::store
