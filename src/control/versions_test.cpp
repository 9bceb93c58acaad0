/*
 * Tests the version history against each database engine: a fixture opens a control database with
 * one account and one tenant, and drives a VersionRecorder whose clock and write count the tests
 * control through two atomics. Throttling, the sixteen-version bound, per-source agent keys,
 * upserts, the yearly prune and its partial failure, logged failures and Trim are each checked
 * through the rows the read functions return and the number of writes the hook saw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control/control.h"
#include "control/versions.h"
#include "dialect/database.h"
#include "testing/engines.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::control {
namespace versions_test {

// A fixed starting clock in Unix seconds; tests move now_ forward from it and build the expected
// first and last seen values on it.
constexpr std::int64_t kNow = 1'800'000'000;

class VersionsTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    // A skipped engine returns here, leaving c_ null, which is why TearDown tests it.
    c_ = Control::OpenWith(Dialect(), DataDir());
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@example.com', 'h', 1)");
    tenant_ = c_->CreateTenantAt("Ops", "a", "", 1000).ID;
    // The recorder reads now_ on every call, so advancing now_ moves its clock; each write it
    // attempts bumps writes_, whether or not the database accepts it.
    rec_ = std::make_unique<VersionRecorder>(
        *c_, [this] { return base::TimePoint(std::chrono::seconds(now_.load())); },
        [this](std::string_view) { ++writes_; });
  }
  void TearDown() override {
    // The recorder holds a reference to the Control, so it must go before the Control closes.
    rec_.reset();
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    for (const VersionSeen& v : ClientVersions(*c_, "a")) out.push_back(v.Version);
    return out;
  }

  std::unique_ptr<Control> c_;
  std::string tenant_;
  std::atomic<std::int64_t> now_{kNow};
  std::atomic<int> writes_{0};
  std::unique_ptr<VersionRecorder> rec_;
};

TEST_P(VersionsTest, ASightingIsWrittenOnceAnHour) {
  rec_->Client("a", "ios", "2.4.1");
  // Exactly an hour later is still inside the throttle; only the next second lets the sighting
  // through, so the row ends first seen at kNow and last seen at kNow + 3601.
  now_ += 3600;
  rec_->Client("a", "ios", "2.4.1");
  EXPECT_EQ(writes_, 1) << "at most one hour after the write: throttled";
  now_ += 1;
  rec_->Client("a", "ios", "2.4.1");
  EXPECT_EQ(writes_, 2);
  std::vector<VersionSeen> seen = ClientVersions(*c_, "a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (VersionSeen{"a", "ios", "2.4.1", kNow, kNow + 3601}));
}

TEST_P(VersionsTest, MalformedOrEmptyVersionsAreDropped) {
  // Lengths 65 and 64 pin the limit: 65 characters are dropped and 64 are written; a tab and bytes
  // above ASCII are dropped too.
  for (const std::string& v : {std::string(65, '1'), std::string(), std::string("1.0\t"), std::string("1.\xc3\xa9")}) {
    rec_->Client("a", "ios", v);
  }
  rec_->Client("", "ios", "1.0");
  EXPECT_EQ(writes_, 0);
  rec_->Client("a", "ios", std::string(64, '1'));
  EXPECT_EQ(writes_, 1);
}

TEST_P(VersionsTest, ASubjectKeepsItsSixteenNewest) {
  // Versions v100 to v116: the recorder's per-subject cap stops v116, so the database holds only
  // sixteen rows.
  for (int i = 0; i < 17; ++i) rec_->Client("a", "ios", "v" + std::to_string(100 + i));
  EXPECT_EQ(writes_, 16) << "a 17th distinct version within the hour is not written";
  now_ += 3601;
  // After Trim the hour has passed and the subject's count is gone, so v116 is written and becomes
  // a seventeenth row that the bound must cut back.
  rec_->Trim(now_);
  // The sixteen rows share one last_seen, older than the 17th's: among
  // equals, the version that sorts lowest as text goes.
  rec_->Client("a", "ios", "v116");
  std::vector<std::string> v = Versions();
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(std::count(v.begin(), v.end(), "v100"), 0);
  EXPECT_EQ(std::count(v.begin(), v.end(), "v116"), 1);
}

TEST_P(VersionsTest, AgentsAreKeptPerSource) {
  rec_->Agent(tenant_, "web", "db", "addons-1.0");
  rec_->Agent(tenant_, "web", "edge", "addons-1.0");
  // An empty tenant is dropped, so only the two sources of the real tenant appear.
  rec_->Agent("", "web", "db", "addons-1.0");
  std::vector<VersionSeen> seen = AgentVersions(*c_, tenant_);
  ASSERT_EQ(seen.size(), 2u);
  // Both rows share first seen kNow, so the order falls to kind, and "web/db" sorts before
  // "web/edge".
  EXPECT_EQ(seen[0].Kind, "web/db");
  EXPECT_EQ(seen[1].Kind, "web/edge");
  rec_->Box(tenant_, "box-3");
  rec_->Server("fra-1", "srv-2");
  EXPECT_EQ(BoxVersions(*c_, tenant_), (std::vector<VersionSeen>{{tenant_, "", "box-3", kNow, kNow}}));
  EXPECT_EQ(ServerVersions(*c_, "fra-1"), (std::vector<VersionSeen>{{"fra-1", "", "srv-2", kNow, kNow}}));
}

TEST_P(VersionsTest, UpsertsKeepFirstSeen) {
  // Direct upserts bypass the recorder's throttle, so the second call at 20 moves only last_seen.
  SeeBoxVersion(*c_, tenant_, "1", 10);
  SeeBoxVersion(*c_, tenant_, "1", 20);
  EXPECT_EQ(BoxVersions(*c_, tenant_), (std::vector<VersionSeen>{{tenant_, "", "1", 10, 20}}));
}

TEST_P(VersionsTest, PruneForgetsAYearWithoutASighting) {
  const std::int64_t day = 86400;
  SeeClientVersion(*c_, "a", "ios", "old", kNow - 366 * day);
  SeeClientVersion(*c_, "a", "ios", "kept", kNow - 364 * day);
  SeeAgentVersion(*c_, tenant_, "web", "db", "old", kNow - 366 * day);
  SeeServerVersion(*c_, "fra-1", "old", kNow - 400 * day);
  // The cutoff is 365 days back: the two rows at 366 days and the server row at 400 go, while the
  // client row at 364 stays, three in all across three tables.
  EXPECT_EQ(PruneVersionHistory(*c_, kNow - kVersionHistoryDays * day), 3);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"kept"}));
}

TEST_P(VersionsTest, AFailingDeleteEndsThePruneAndLeavesTheRestInPlace) {
  const std::int64_t day = 86400;
  SeeClientVersion(*c_, "a", "ios", "old", kNow - 366 * day);
  SeeAgentVersion(*c_, tenant_, "web", "db", "old", kNow - 366 * day);
  SeeBoxVersion(*c_, tenant_, "old", kNow - 366 * day);
  // Deletes from agent_versions now fail, so the prune stops after client_versions and before
  // box_versions.
  vn::testing::RefuseDelete(c_->DB(), IsPostgres(), "agent_versions");
  EXPECT_ANY_THROW(PruneVersionHistory(*c_, kNow - kVersionHistoryDays * day));
  EXPECT_THAT(Versions(), ::testing::IsEmpty()) << "the delete before the failing one stays done";
  EXPECT_EQ(AgentVersions(*c_, tenant_).size(), 1u);
  EXPECT_EQ(BoxVersions(*c_, tenant_).size(), 1u) << "nothing after the failing delete runs";
}

// A failing write or bound is logged once, on a line of its own.
TEST_P(VersionsTest, FailuresAreLoggedUnderOnePrefix) {
  // Sixteen rows already fill the subject in the database, though the recorder has seen none of
  // them, so its own cap lets "new" through and the bound that follows has a row to delete.
  for (int v = 0; v < 16; ++v) SeeClientVersion(*c_, "a", "ios", "v" + std::to_string(v), kNow - 100 + v);
  vn::testing::RefuseDelete(c_->DB(), IsPostgres(), "client_versions");
  {
    vn::testing::LogCapture logs;
    rec_->Client("a", "ios", "new");
    EXPECT_THAT(logs.Lines(), ::testing::ElementsAre(::testing::StartsWith("vigilnest: bound client_versions: ")));
  }
  // With the table gone the write itself fails, which is logged under the record prefix rather
  // than the bound one.
  c_->DB().Exec("DROP TABLE box_versions");
  vn::testing::LogCapture logs;
  rec_->Box(tenant_, "9");
  EXPECT_THAT(logs.Lines(), ::testing::ElementsAre(::testing::StartsWith("vigilnest: record box_versions: ")));
}

TEST_P(VersionsTest, TrimFreesTheSubjectsRoom) {
  rec_->Client("a", "ios", "1");
  now_ += 3600;
  // Trim keeps an entry exactly an hour old, so the next sighting is still throttled; one second
  // later Trim drops it.
  rec_->Trim(now_);
  rec_->Client("a", "ios", "1");
  EXPECT_EQ(writes_, 1) << "an entry an hour old is kept";
  now_ += 1;
  rec_->Trim(now_);
  rec_->Client("a", "ios", "1");
  EXPECT_EQ(writes_, 2);
}

// Runs every test of the fixture once per engine the testing helper provides.
VN_INSTANTIATE_ENGINES(VersionsTest);

}  // namespace versions_test
}  // namespace vn::control
