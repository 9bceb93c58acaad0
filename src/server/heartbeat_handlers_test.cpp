// The heartbeat routes and the token mints through the whole chain on a
// fake clock, on both engines: exact run timing, the shared ingest bucket,
// a run that cannot be closed, the fleet-region refusal and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// The tenant gets two sources in project "web": "cron", whose returned token is kept for the
// ingest route, and "eu-fra", the region-named source the role tests mint for.
class HeartbeatRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    control::Lease lease = manager_->Acquire(tid_);
    ingest_ = lease.Store().CreateSource("web", "cron", true, Now());
    lease.Store().CreateSource("web", "eu-fra", true, Now());
  }

  // An empty string stands for a reply without heartbeat_token, so callers can assert on emptiness
  // after the status check has already failed.
  std::string Mint(const std::string& source) {
    vn::testing::Reply reply = Call("POST", "/v1/projects/web/sources/" + source + "/heartbeat-token");
    EXPECT_EQ(reply.status, 201) << reply.body;
    base::JsonValue body = Parse(reply);
    const base::JsonValue* token = body.Find("heartbeat_token");
    return token == nullptr ? "" : std::string(token->Text());
  }
  // No headers are sent: the heartbeat token travels only in the path.
  vn::testing::Reply Ping(const std::string& method, const std::string& path, std::string body = "") {
    return SendWith(method, "/v1/heartbeat/" + path, {}, std::move(body));
  }

  std::string ingest_;
};

// Trace: start at t0, then a second start at t0+30s, then a finish at t0+31.25s. The duration is
// 1250 ms, not 31250, because the second start replaced the first. The POST body "backup done\n"
// is stored as output without its newline.
TEST_P(HeartbeatRoutesTest, AFinishingPingStoresTheDurationSinceTheLatestStart) {
  const std::string token = Mint("cron");
  ASSERT_EQ(Ping("GET", token + "/start").status, 200);
  clock_.Advance(std::chrono::seconds(30));
  // A second start before a finish moves the run's start.
  ASSERT_EQ(Ping("POST", token + "/start", "ignored").status, 200);
  clock_.Advance(std::chrono::milliseconds(1250));
  vn::testing::Reply ok = Ping("POST", token, "backup done\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs WHERE keys_json = '{\"duration_ms\":\"1250\",\"output\":\"backup "
                        "done\"}'"),
            1);
  EXPECT_EQ(StoreScalar("SELECT last_duration_ms FROM source_heartbeat_runs WHERE name = 'cron' AND "
                        "started_at_ms IS NULL"),
            1250);
  // Without a run in progress a ping carries no duration.
  ASSERT_EQ(Ping("GET", token + "/fail").status, 200);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs WHERE message = 'heartbeat failed' AND "
                        "(keys_json IS NULL OR keys_json = '{}')"),
            1);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 2);
  // The ping stamped the source's activity at the server's clock.
  EXPECT_EQ(StoreScalar("SELECT last_seen_at FROM source_activity WHERE name = 'cron'"), Now());
}

TEST_P(HeartbeatRoutesTest, AStoredEventIsSuccessEvenWhenClosingTheRunFails) {
  const std::string token = Mint("cron");
  ASSERT_EQ(Ping("GET", token + "/start").status, 200);
  {
    control::Lease lease = manager_->Acquire(tid_);
    // Makes the write of last_duration_ms 700 fail, so FinishHeartbeatRun throws after Ingest has
    // stored the event; the handler only logs and still answers 200.
    vn::testing::RefuseUpdate(lease.Store().DB(), IsPostgres(), "source_heartbeat_runs", "last_duration_ms", "700");
  }
  clock_.Advance(std::chrono::milliseconds(700));
  vn::testing::LogCapture logs;
  vn::testing::Reply ok = Ping("GET", token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs WHERE keys_json = '{\"duration_ms\":\"700\"}'"), 1);
  // The run stays in progress: the next finishing ping closes it.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM source_heartbeat_runs WHERE started_at_ms IS NOT NULL"), 1);
  std::vector<std::string> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"(heartbeat "web"/"cron": finish run:)") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  clock_.Advance(std::chrono::milliseconds(100));
  // The same start is still open, so this finish measures 700 + 100 = 800 ms and closes the run.
  ASSERT_EQ(Ping("GET", token).status, 200);
  EXPECT_EQ(StoreScalar("SELECT last_duration_ms FROM source_heartbeat_runs WHERE started_at_ms IS NULL"), 800);
}

TEST_P(HeartbeatRoutesTest, PingsDrawOnTheTenantsIngestBucket) {
  const std::string token = Mint("cron");
  // The clock stands still, so the bucket never refills: the free plan's
  // burst is spent by pings, and then neither a ping nor an event passes.
  int passed = 0;
  vn::testing::Reply refused;
  // The bound of 1000 turns a bucket that never empties into a failed assertion instead of an
  // endless loop. Each passed ping stores exactly one event, which the log count below checks.
  for (int i = 0; i < 1000; ++i) {
    refused = Ping("GET", token);
    if (refused.status != 200) break;
    ++passed;
  }
  ASSERT_LT(passed, 1000);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, Error("rate limit exceeded"));
  EXPECT_TRUE(refused.header.Get("Retry-After").has_value());
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), passed);
  vn::testing::Reply event = SendWith("POST", "/v1/ingest", {Bearer(ingest_)}, R"({"message":"m"})");
  EXPECT_EQ(event.status, 429);
  // A refused start opens no run.
  EXPECT_EQ(Ping("GET", token + "/start").status, 429);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM source_heartbeat_runs"), 0);
}

TEST_P(HeartbeatRoutesTest, ATenantServedOnItsOwnBoxHasNoHeartbeatTokens) {
  const std::string remote = NewTeam(owner_, "Remote", "https://box.example.com");
  // The token has the right shape for the remote tenant, yet it gets the same 401 as any
  // unrecognised token.
  vn::testing::Reply reply = Ping("GET", "vnh_" + remote + "_" + std::string(48, 'a'));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, Error("unknown token"));
}

// The default role accepts a mint for the region-named source, and the audit detail reads
// project/source.
TEST_P(HeartbeatRoutesTest, MintsAreAuditedAndRegionNamesAreOrdinaryWhenSelfHosted) {
  ASSERT_FALSE(Mint("eu-fra").empty());
  EXPECT_EQ(AuditDetail(tid_, "source.heartbeat_token"), "web/eu-fra");
  vn::testing::Reply agent = Call("POST", "/v1/projects/web/sources/cron/agent-token");
  EXPECT_EQ(agent.status, 201);
  EXPECT_EQ(AuditDetail(tid_, "source.agent_token"), "web/cron");
  EXPECT_EQ(Audits(tid_, "source.agent_token"), 1);
}

TEST_P(HeartbeatRoutesTest, TheHostedRoleIssuesNoTokensForRegionSources) {
  // The server is rebuilt with the "hosted" role on the same control store, manager and clock.
  server_ = Server::New(*control_, *manager_, version_, "hosted", clock_.Fn());
  const std::int64_t version = StoreScalar("SELECT version FROM projects WHERE name = 'web'");
  for (const char* kind : {"heartbeat-token", "agent-token"}) {
    SCOPED_TRACE(kind);
    vn::testing::Reply reply = Call("POST", std::string("/v1/projects/web/sources/eu-fra/") + kind);
    EXPECT_EQ(reply.status, 403);
    EXPECT_THAT(reply.body, HasSubstr("fleet"));
    EXPECT_EQ(Call("POST", std::string("/v1/projects/web/sources/cron/") + kind).status, 201);
  }
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM source_heartbeat_tokens WHERE name = 'eu-fra'"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM source_agent_tokens WHERE name = 'eu-fra'"), 0);
  // Only the two accepted cron mints count here; the refused eu-fra mints add no token rows, so
  // the project's version rises by exactly 2.
  EXPECT_EQ(StoreScalar("SELECT version FROM projects WHERE name = 'web'"), version + 2);
}

VN_INSTANTIATE_ENGINES(HeartbeatRoutesTest);

}  // namespace
}  // namespace vn::server
