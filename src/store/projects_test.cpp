/*
 * Tests the project operations on each engine: the error texts, and creation at version 1 under
 * the project maximum and under concurrency. It also covers keyset pages with their counts, and
 * rename and delete across every project table. The transactional version bump and the ascending
 * name list are checked last.
 */
#include "store/projects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "store/tenant_migrations.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {
namespace projects_test {

using ::testing::ElementsAre;
using Peer = StoreTestPeer;
constexpr const char* kTenant = "0000000000000a11";
constexpr std::int64_t kNow = 1'700'000'000;

TEST(ProjectErrorsTest, TextsArePinned) {
  EXPECT_STREQ(ErrProjectExists.what(), "store: project already exists");
  EXPECT_STREQ(ErrSourceExists.what(), "store: source already exists");
  EXPECT_STREQ(ErrUnknownSource.what(), "store: unknown source");
}

class ProjectsTest : public OpenStoreTest {
 protected:
  ProjectsTest() : OpenStoreTest(kTenant) {}

  std::int64_t Scalar(const std::string& sql) { return s_->DB().QueryRow(sql).Int(0); }
  std::int64_t Version(const std::string& project) {
    return s_->DB().QueryRow("SELECT version FROM projects WHERE name = ?", {project}).Int(0);
  }

  // One row in every project table for `project`: every column '1' (an
  // untyped literal both engines take for text and numbers alike), the
  // project column the project's name. Also one override of its schedule.
  void FillProjectTables(const std::string& project) {
    // Columns come from the live schema, so a table added to projectTables is filled without any
    // change to this helper.
    vn::testing::SchemaColumns schema = vn::testing::ReadSchema(s_->DB(), s_->Dialect());
    for (std::string_view table : projectTables()) {
      const std::vector<std::string>& cols = schema.at(std::string(table));
      std::string names, values;
      for (const std::string& c : cols) {
        if (!names.empty()) {
          names += ", ";
          values += ", ";
        }
        names += c;
        values += c == "project" ? "'" + project + "'" : "'1'";
      }
      s_->DB().Exec("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + values + ")");
    }
    // schedule_id '1' is the value every filled row received. So this override hangs off the
    // project's schedule and must go when the project is deleted.
    s_->DB().Exec(
        "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at) "
        "VALUES ('o1', '1', 'a', 0, 1, 0)");
  }
  std::int64_t RowsOf(std::string_view table, const std::string& project) {
    return s_->DB()
        .QueryRow("SELECT COUNT(*) FROM " + std::string(table) + " WHERE project = ?", {project})
        .Int(0);
  }
};

TEST_P(ProjectsTest, CreateStartsAtVersionOneAndRefusesATakenName) {
  s_->CreateProject("web", kNow);
  EXPECT_EQ(Version("web"), 1);
  EXPECT_EQ(Scalar("SELECT created_at FROM projects WHERE name = 'web'"), kNow);
  // The raised version shows that the failed create leaves the existing row as it was: still 7,
  // with its first created_at.
  s_->DB().Exec("UPDATE projects SET version = 7 WHERE name = 'web'");
  EXPECT_THROW_IS(s_->CreateProject("web", kNow + 5), ErrProjectExists);
  EXPECT_EQ(Version("web"), 7);
  EXPECT_EQ(Scalar("SELECT created_at FROM projects WHERE name = 'web'"), kNow);
  EXPECT_TRUE(s_->ProjectExists("web"));
  EXPECT_FALSE(s_->ProjectExists("api"));
}

TEST_P(ProjectsTest, TheProjectMaximumCountsEveryProject) {
  // The third argument is the project maximum, and two projects fill it. Setting 0 afterwards
  // lifts it, since the check runs only for a positive maximum.
  s_->SetQuota(0, 0, 2);
  s_->CreateProject("a", kNow);
  s_->CreateProject("b", kNow);
  EXPECT_THROW_IS(s_->CreateProject("c", kNow), ErrQuotaExceeded);
  EXPECT_FALSE(s_->ProjectExists("c"));
  s_->SetQuota(0, 0, 0);
  for (const char* name : {"c", "d", "e"}) s_->CreateProject(name, kNow);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM projects"), 5);
}

TEST_P(ProjectsTest, ConcurrentCreatesOfOneNameLetExactlyOneWin) {
  constexpr int kThreads = 6;
  // The latch releases all six threads together. The insert's unique violation becomes
  // ErrProjectExists for the five losers, and no other error is allowed.
  std::latch start(kThreads);
  std::atomic<int> won{0}, exists{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        s_->CreateProject("same", kNow);
        ++won;
      } catch (const base::Error& e) {
        (e.Is(ErrProjectExists) ? exists : other)++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(exists.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST_P(ProjectsTest, ListPagesByNameWithLimitPlusOne) {
  for (const char* name : {"c", "a", "b"}) s_->CreateProject(name, kNow);
  // A limit below 1 falls back to 200 per page.
  ProjectPage all = s_->ListProjects(0, "");
  ASSERT_EQ(all.Projects.size(), 3u);
  EXPECT_EQ(all.Next, "");

  // Limit 2 fetches 3 rows. The third row is present, so Next is the last name kept, "b".
  ProjectPage first = s_->ListProjects(2, "");
  ASSERT_EQ(first.Projects.size(), 2u);
  EXPECT_EQ(first.Projects[0].Name, "a");
  EXPECT_EQ(first.Projects[1].Name, "b");
  EXPECT_EQ(first.Next, "b");
  ProjectPage second = s_->ListProjects(2, first.Next);
  ASSERT_EQ(second.Projects.size(), 1u);
  EXPECT_EQ(second.Projects[0].Name, "c");
  EXPECT_EQ(second.Next, "");
  // Exactly `limit` projects left: no further page is announced.
  EXPECT_EQ(s_->ListProjects(3, "").Next, "");
  // Names are compared as strictly greater than `after`, so nothing follows "c".
  EXPECT_TRUE(s_->ListProjects(5, "c").Projects.empty());
}

TEST_P(ProjectsTest, ListCountsSourcesRulesAndOpenAlertsOfEachProject) {
  s_->CreateProject("web", kNow);
  s_->CreateProject("api", kNow);
  s_->CreateSource("web", "s1", true, kNow);
  s_->CreateSource("web", "s2", true, kNow);
  s_->CreateSource("api", "s1", true, kNow);
  s_->DB().Exec(
      "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'r', '{}', 0, 0)");
  // Only firing and acked alerts count as open, so web has 2; the resolved a3 is left out.
  for (const auto& [id, project, state] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a1", "web", "firing"}, {"a2", "web", "acked"}, {"a3", "web", "resolved"}, {"a4", "api", "firing"}}) {
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, last_message, "
        "first_seen, last_seen, last_notified_at, updated_seq) VALUES (?, ?, 'r', '', '', ?, 400, 1, '', 0, 0, 0, 1)",
        {id, project, state});
  }
  ProjectPage page = s_->ListProjects(10, "");
  ASSERT_EQ(page.Projects.size(), 2u);
  // Two source creations raised web's version twice.
  EXPECT_EQ(page.Projects[1], (ProjectInfo{"web", 3, 2, 1, 2, kNow}));
  // api sorts before web. Its version 2 is the 1 it got at creation plus its one source.
  EXPECT_EQ(page.Projects[0], (ProjectInfo{"api", 2, 1, 0, 1, kNow}));
}

TEST_P(ProjectsTest, RenameMovesEveryProjectTableAndRaisesTheVersionOnce) {
  s_->CreateProject("old", kNow);
  s_->CreateProject("other", kNow);
  FillProjectTables("old");
  // The version goes from 1 to 2 just once, however many tables the rename moves.
  ASSERT_TRUE(s_->RenameProject("old", "new"));
  EXPECT_FALSE(s_->ProjectExists("old"));
  EXPECT_EQ(Version("new"), 2);
  for (std::string_view table : projectTables()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(RowsOf(table, "new"), 1);
    EXPECT_EQ(RowsOf(table, "old"), 0);
  }
}

TEST_P(ProjectsTest, RenameRefusesTakenNamesAndAnswersFalseForAnUnknownProject) {
  s_->CreateProject("web", kNow);
  s_->CreateProject("api", kNow);
  s_->CreateSource("web", "s", true, kNow);
  // Both refusals come from the check for a row already named `to`, a rename onto itself included.
  // Version 2 and the remaining source show that nothing moved.
  EXPECT_THROW_IS(s_->RenameProject("web", "api"), ErrProjectExists);
  EXPECT_THROW_IS(s_->RenameProject("web", "web"), ErrProjectExists);
  EXPECT_EQ(Version("web"), 2);
  EXPECT_EQ(RowsOf("sources", "web"), 1);
  // An unknown source project updates no row, so the call answers false and its transaction rolls
  // back.
  EXPECT_FALSE(s_->RenameProject("gone", "fresh"));
  EXPECT_FALSE(s_->ProjectExists("fresh"));
}

TEST_P(ProjectsTest, DeleteEmptiesTheProjectTablesAndKeepsIncidentHistory) {
  s_->CreateProject("doomed", kNow);
  s_->CreateProject("kept", kNow);
  FillProjectTables("doomed");
  s_->CreateSource("kept", "s", true, kNow);
  // Deleting empties every project table of doomed, along with the override tied to its schedule,
  // while kept keeps its source.
  ASSERT_TRUE(s_->DeleteProject("doomed"));
  EXPECT_FALSE(s_->ProjectExists("doomed"));
  for (std::string_view table : projectTables()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(RowsOf(table, "doomed"), 0);
  }
  // Incident history survives: one row each remains with an empty project, detached rather than
  // deleted.
  for (const char* table : {"reports", "report_components", "incident_alerts"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(RowsOf(table, ""), 1);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM oncall_overrides"), 0);
  EXPECT_EQ(RowsOf("sources", "kept"), 1);
  // A second delete finds nothing and answers false.
  EXPECT_FALSE(s_->DeleteProject("doomed"));
}

TEST_P(ProjectsTest, VersionBumpNeedsTheProjectAndRollsBackWithItsTransaction) {
  s_->CreateProject("web", kNow);
  {
    dialect::Tx tx = s_->DB().Begin();
    Peer::bumpProjectVersion(*s_, tx, "web");
    // The unknown project affects no row and throws. The transaction then ends without a commit
    // and takes the first bump with it.
    EXPECT_THROW_IS(Peer::bumpProjectVersion(*s_, tx, "none"), ErrUnknownProject);
  }  // rolled back
  EXPECT_EQ(Version("web"), 1);
  {
    dialect::Tx tx = s_->DB().Begin();
    Peer::bumpProjectVersion(*s_, tx, "web");
    tx.Commit();
  }
  EXPECT_EQ(Version("web"), 2);
}

TEST_P(ProjectsTest, ProjectNamesAreAscending) {
  for (const char* name : {"m", "b", "x"}) s_->CreateProject(name, kNow);
  // projectNames orders by name, whatever the creation order.
  EXPECT_THAT(Peer::projectNames(*s_), ElementsAre("b", "m", "x"));
}

VN_INSTANTIATE_ENGINES(ProjectsTest);

}  // namespace projects_test
}  // namespace vn::store
