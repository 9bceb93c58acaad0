/*
 * Checks heartbeat run timing end to end on each engine: a start stores the run's start in the
 * source's single row, a finish clears it only when it matches the start it read, and durations
 * below zero are kept as zero. The fixture creates project "web" and source "cron" before each
 * test, since a run row can only be inserted through an existing source row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"

namespace vn::store {
namespace heartbeat_runs_test {

constexpr const char* kTenant = "0000000000000b1a";
constexpr std::int64_t kNowMs = 1'700'000'000'000;

class HeartbeatRunsTest : public OpenStoreTest {
 protected:
  HeartbeatRunsTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    // When the engine is skipped there is no store to set up.
    if (IsSkipped()) return;
    s_->CreateProject("web", 1);
    s_->CreateSource("web", "cron", true, 1);
  }
  // Empty both when the row is missing and when the column is NULL.
  std::optional<std::int64_t> LastDuration() {
    std::optional<dialect::Row> r =
        s_->DB().QueryOne("SELECT last_duration_ms FROM source_heartbeat_runs WHERE name = 'cron'");
    return r ? r->OptInt(0) : std::nullopt;
  }
  const SourceIdentity cron_{"web", "cron", true};
};

TEST_P(HeartbeatRunsTest, AStartOpensARunAndAFinishKeepsItsDuration) {
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), std::nullopt);
  s_->StartHeartbeatRun(cron_, kNowMs);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), kNowMs);
  // Passing the start that was read makes the conditional update match, clearing the start and
  // keeping 1250.
  s_->FinishHeartbeatRun(cron_, kNowMs, 1250);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), std::nullopt);
  EXPECT_EQ(LastDuration(), 1250);
  // The next run reuses the row.
  s_->StartHeartbeatRun(cron_, kNowMs + 5000);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), kNowMs + 5000);
  // The earlier duration survives a new start until the next finish replaces it.
  EXPECT_EQ(LastDuration(), 1250);
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM source_heartbeat_runs").Int(0), 1);
}

TEST_P(HeartbeatRunsTest, ALaterStartMovesTheRunAndAFinishOfTheOlderStartLeavesIt) {
  s_->StartHeartbeatRun(cron_, kNowMs);
  // The second start finds the row and moves its start instead of adding a row.
  s_->StartHeartbeatRun(cron_, kNowMs + 700);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), kNowMs + 700);
  // A finish that read the first start lost the race to the second one.
  s_->FinishHeartbeatRun(cron_, kNowMs, 900);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), kNowMs + 700);
  // The finish matched nothing, so no duration was ever stored.
  EXPECT_EQ(LastDuration(), std::nullopt);
}

TEST_P(HeartbeatRunsTest, ANegativeDurationIsKeptAsZero) {
  s_->StartHeartbeatRun(cron_, kNowMs);
  // -40 is raised to 0 before it is stored.
  s_->FinishHeartbeatRun(cron_, kNowMs, -40);
  EXPECT_EQ(LastDuration(), 0);
}

TEST_P(HeartbeatRunsTest, ASourceThatIsGoneGetsNoRunRow) {
  ASSERT_TRUE(s_->DeleteSource("web", "cron"));
  // The insert selects from the deleted source's row, so it inserts nothing.
  s_->StartHeartbeatRun(cron_, kNowMs);
  EXPECT_EQ(s_->HeartbeatRunStart(cron_), std::nullopt);
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM source_heartbeat_runs").Int(0), 0);
}

VN_INSTANTIATE_ENGINES(HeartbeatRunsTest);

}  // namespace heartbeat_runs_test
}  // namespace vn::store
