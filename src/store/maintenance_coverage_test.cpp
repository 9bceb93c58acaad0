/*
 * Tests rule and check-run maintenance coverage against a seeded project "web", once per database
 * engine. SetUp seeds a source, three rules and two checks. The rules are one matching source
 * "db", one silence trigger on "cache", and one that does not decode. The checks are "ping",
 * alerting through the rule "errors" (which has no row in rules), and "dns", with no rule.
 * Window() writes a window, its scope row and one occurrence straight into the tables, past the
 * store's own writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "store/maintenance.h"
#include "store/maintenance_internal.h"
#include "store/maintenance_test_fixture.h"
#include "obs/registry.h"
#include "store/rules_internal.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace {

// The single occurrence runs from one hour to two hours after kMaintNow.
constexpr std::int64_t kStart = kMaintNow + 3600;
constexpr std::int64_t kEnd = kMaintNow + 7200;

class MaintenanceCoverageTest : public MaintenanceStoreTest {
 protected:
  void SetUp() override {
    MaintenanceStoreTest::SetUp();
    // When the base fixture skipped this engine there is no database to seed.
    if (IsSkipped()) return;
    Exec("INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('web', 'cache', 'h2', 1)");
    Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
         "('web', 'db-errors', '{\"name\":\"db-errors\",\"match\":{\"sources\":[\"db\"]}}', 1, 1), "
         "('web', 'quiet', '{\"name\":\"quiet\",\"trigger\":{\"type\":\"source_silent\",\"sources\":[\"cache\"],"
         "\"silent_for_minutes\":5}}', 1, 1), "
         "('web', 'broken', 'not json', 1, 1)");
    Exec("INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, alert_rule, "
         "created_at, updated_at) VALUES ('web', 'ping', 'http', '{}', 60, '[]', 'errors', 1, 1), "
         "('web', 'dns', 'dns', '{}', 60, '[]', NULL, 1, 1)");
  }

  // A window running from kStart to kEnd over the given scope.
  std::string Window(const std::string& kind, const std::string& target) {
    // The id comes from kind and target, so windows of different scopes can run side by side; the
    // project-wide one is plain "mw_".
    const std::string id = "mw_" + kind + target;
    Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
         "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
         "VALUES (?, 'web', 'w', '', 'UTC', '', '', 0, '', '[]', ?, '', 1, 1, 1)",
         {id, std::int64_t{kind.empty() ? 1 : 0}});
    if (!kind.empty()) {
      Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES (?, 'web', ?, ?)",
           {id, kind, target});
    }
    Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES (?, 'web', ?, ?)",
         {id, kStart, kEnd});
    return id;
  }
  bool Rule(const std::string& rule, std::int64_t t = kStart) {
    return store_->ruleInMaintenance(store_->DB(), "web", rule, t);
  }
};

TEST_P(MaintenanceCoverageTest, NothingRunning) {
  Window("", "");
  // At kStart - 1 no occurrence has started. The next start is kStart, so the quiet check answers
  // first and the check run is not covered.
  EXPECT_FALSE(Rule("errors", kStart - 1));
  EXPECT_FALSE(store_->checkRunInMaintenance("web", "ping", "db", kStart - 1));
}

// A window written by another daemon on the same PostgreSQL database (here:
// straight into the tables, past this store) covers the very next run.
TEST_P(MaintenanceCoverageTest, AWindowWrittenElsewhereCoversTheNextRun) {
  // On SQLite a first quiet answer is kept for up to a minute, so a window inserted right after
  // would not be seen by the second call.
  if (!IsPostgres()) GTEST_SKIP() << "only PostgreSQL is shared by several daemons";
  EXPECT_FALSE(store_->checkRunInMaintenance("web", "dns", "anywhere", kStart));
  Window("", "");
  EXPECT_TRUE(store_->checkRunInMaintenance("web", "dns", "anywhere", kStart));
}

TEST_P(MaintenanceCoverageTest, ProjectWideCoversEverythingWithinItsSpan) {
  Window("", "");
  EXPECT_TRUE(Rule("errors"));        // occ_start is inclusive
  // A project-wide window answers before the rule is looked up, so even an unknown rule is
  // covered.
  EXPECT_TRUE(Rule("no-such-rule"));  // also a rule that does not exist
  EXPECT_TRUE(Rule("errors", kEnd - 1));
  EXPECT_FALSE(Rule("errors", kEnd));  // occ_end is exclusive
  EXPECT_TRUE(store_->checkRunInMaintenance("web", "dns", "anywhere", kStart));
  EXPECT_FALSE(store_->checkRunInMaintenance("web", "dns", "anywhere", kEnd));
  // The occurrence's project decides.
  EXPECT_FALSE(store_->ruleInMaintenance(store_->DB(), "api", "errors", kStart));
}

TEST_P(MaintenanceCoverageTest, ScopedWindows) {
  struct Case {
    std::string kind, target, rule;
    bool covered;
  };
  const Case cases[] = {
      {"rule", "errors", "errors", true},
      {"rule", "errors", "db-errors", false},
      {"source", "db", "db-errors", true},       // a source its match names
      {"source", "cache", "quiet", true},        // a source whose silence it reports
      {"source", "db", "errors", false},
      {"source", "db", "broken", false},         // an undecodable rule has no sources
      {"rule", "broken", "broken", true},        // but its name still covers it
      {"check", "ping", "errors", true},         // a check alerting through it
      {"check", "dns", "errors", false},
  };
  // Each case clears all three tables so exactly one window runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target + " for " + c.rule);
    Exec("DELETE FROM maintenance_occurrences");
    Exec("DELETE FROM maintenance_scope");
    Exec("DELETE FROM maintenance_windows");
    Window(c.kind, c.target);
    EXPECT_EQ(Rule(c.rule), c.covered);
  }
}

TEST_P(MaintenanceCoverageTest, AnUndecodableRuleLeftOutOfSourceCoverageIsLoggedAndCounted) {
  Window("source", "db");
  const std::uint64_t before = ruleDecodeFailures().Value();
  vn::testing::LogCapture logs;
  // Both calls count a decode failure, but the log line is throttled, so only one line is
  // expected.
  EXPECT_FALSE(Rule("broken"));
  EXPECT_FALSE(Rule("broken"));
  EXPECT_EQ(ruleDecodeFailures().Value(), before + 2);
  // One line for a minute of them, however often the rule is looked at.
  EXPECT_THAT(logs.Lines(),
              ::testing::ElementsAre(::testing::HasSubstr(
                  "project \"web\": stored rule \"broken\" does not decode; its sources are left out of "
                  "maintenance coverage: ")));
}

TEST_P(MaintenanceCoverageTest, CheckRuns) {
  Window("rule", "errors");
  // "ping" alerts through "errors". "dns" has a NULL alert rule, which becomes an empty rule name
  // and matches nothing.
  EXPECT_TRUE(store_->checkRunInMaintenance("web", "ping", "eu-1", kStart));  // its alert rule is named
  EXPECT_FALSE(store_->checkRunInMaintenance("web", "dns", "eu-1", kStart));
  Window("source", "eu-2");
  EXPECT_TRUE(store_->checkRunInMaintenance("web", "dns", "eu-2", kStart));
  Window("check", "dns");
  EXPECT_TRUE(store_->checkRunInMaintenance("web", "dns", "eu-1", kStart));
}

TEST_P(MaintenanceCoverageTest, DroppedTargetCoversNothingButHistoryKeepsIt) {
  const std::string live = Window("rule", "errors");
  Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
       "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, deleted_at) "
       "VALUES ('mw_old', 'web', 'w', '', 'UTC', '', '', 0, '', '[]', 0, '', 1, 1, 1, 5)");
  Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES ('mw_old', 'web', 'rule', 'errors')");
  // After the rule is deleted, the live window no longer covers it. The archived copy keeps its
  // scope row, and the live window row itself stays.
  ASSERT_TRUE(store_->DeleteRule("web", "errors", kMaintNow));
  EXPECT_FALSE(Rule("errors"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_scope WHERE window_id = 'mw_old'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE id = ?", {live}), 1);
}

TEST(MaintenanceScopeSets, SortedKeysOrderByBytes) {
  const std::set<std::string> set{"b", "B", "ab", "a"};
  // Byte order puts upper case before lower case, and a prefix before its extensions.
  EXPECT_EQ(sortedKeys(&set), (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_TRUE(sortedKeys(nullptr).empty());
}

VN_INSTANTIATE_ENGINES(MaintenanceCoverageTest);

}  // namespace
}  // namespace vn::store
