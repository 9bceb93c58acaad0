/*
 * Exercises the Server's own state on a fake clock: the drain signal, the token-logging default
 * for each hosting mode, the limiters' clock and sweep, and audit writing, including what happens
 * when the control database refuses every write. It also tests internal::retryBriefly on its own,
 * with a sleep function that only records its pauses. ServerTest runs on SQLite alone and
 * AuditTest on each engine the fixture instantiates. The tests reach private members through
 * ServerTestPeer and internalsOf.
 */
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "control/control.h"
#include "obs/registry.h"
#include "server/server_internal.h"
#include "server/server_test_fixture.h"
#include "server/server_test_peer.h"

namespace vn::server {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ServerTest does not touch storage, so it runs on SQLite only. AuditTest writes to the control
// database, so it runs on each engine.
class ServerTest : public ServerFixture {};
VN_INSTANTIATE_SQLITE(ServerTest);
class AuditTest : public ServerFixture {};
VN_INSTANTIATE_ENGINES(AuditTest);

TEST_P(ServerTest, StartDrainClosesTheSignalOnce) {
  EXPECT_FALSE(server_->Draining()->IsClosed());
  int closes = 0;
  server_->Draining()->OnClose([&] { ++closes; });
  // The second StartDrain must not close the signal again, so the OnClose callback counts exactly
  // one close.
  server_->StartDrain();
  server_->StartDrain();
  EXPECT_TRUE(server_->Draining()->IsClosed());
  EXPECT_EQ(closes, 1);
}

TEST_P(ServerTest, TokenLoggingStartsOffOnlyWhenHosted) {
  // The fixture builds its server in "self-host" mode, where token logging begins on. A "hosted"
  // server begins with it off, and the setter can still turn it on.
  EXPECT_TRUE(server_->LogTokens());
  auto hosted = Server::New(*control_, *manager_, "api-1.1.0", "hosted", clock_.Fn());
  EXPECT_FALSE(hosted->LogTokens());
  hosted->SetLogTokens(true);
  EXPECT_TRUE(hosted->LogTokens());
}

// The limiters read the server's clock: a spent operator budget refills as
// the fake clock moves, not as the wall clock does.
TEST_P(ServerTest, LimitersReadTheServersClock) {
  ratelimit::Limiter& ops = ServerTestPeer::Limits(*server_).operatorFailLimit;
  // The operator bucket grants ten attempts at the fake clock's start, and the eleventh is
  // refused.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ops.Allow("operator"));
  EXPECT_FALSE(ops.Allow("operator"));
  // Only fake time moves the bucket: one fake second restores one attempt here, so the next call
  // is allowed and the one after is refused again.
  clock_.Advance(1s);
  EXPECT_TRUE(ops.Allow("operator"));
  EXPECT_FALSE(ops.Allow("operator"));
}

TEST_P(ServerTest, SweepLeavesTheOperatorBucket) {
  ratelimit::Limiters& limits = ServerTestPeer::Limits(*server_);
  ASSERT_TRUE(limits.operatorFailLimit.Allow("operator"));
  ASSERT_TRUE(limits.loginLimit.Allow("someone|local"));
  // After a day of fake time with a ten-minute idle limit, the sweep drops the idle login bucket
  // but keeps the operator bucket, though both are equally idle.
  clock_.Advance(24h);
  server_->SweepLimiters(10min);
  EXPECT_EQ(limits.operatorFailLimit.Size(), 1u);
  EXPECT_EQ(limits.loginLimit.Size(), 0u);
}

TEST_P(AuditTest, AuditWritesOneEntryAtTheServersTime) {
  std::string tenant = NewTenant();
  internalsOf(*server_).audit(tenant, "acct1", "tenant.rename", "New name");
  std::vector<control::AuditEntry> got = control_->ListAudit(tenant, "", "", 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Actor, "acct1");
  EXPECT_EQ(got[0].Action, "tenant.rename");
  EXPECT_EQ(got[0].Detail, "New name");
  // CreatedAt equals the fake clock's start, so the entry is stamped from the server's clock and
  // not from wall time.
  EXPECT_EQ(got[0].CreatedAt, vn::testing::FakeClock::kDefaultStartUnix);
}

// The change is committed before its audit entry is written: a failed write
// must not fail the request, and the entry must not vanish.
TEST_P(AuditTest, FailedAuditWriteKeepsTheEntryInTheLogAndCountsIt) {
  obs::Counter failures = obs::Default().NewCounter("vigilnest_audit_write_failures_total", "");
  std::uint64_t before = failures.Value();
  control_->Close();  // every write fails from here on
  vn::testing::LogCapture logs;
  // The detail holds quotes, so the expected log line shows them escaped. The call must not throw
  // even though the write fails.
  EXPECT_NO_THROW(internalsOf(*server_).audit("t1", "acct1", "view.delete", "api/errors \"5xx\""));
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("vigilnest: ERROR audit write failed; entry kept here instead: tenant=\"t1\" "
                                  "actor=\"acct1\" action=\"view.delete\" detail=\"api/errors \\\"5xx\\\"\" time=" +
                                  std::to_string(vn::testing::FakeClock::kDefaultStartUnix) + ": "));
  EXPECT_EQ(failures.Value(), before + 1);
  // Reset without a second Close: TearDown closes control_ only while it is non-null.
  control_.reset();  // already closed
}

TEST(RetryBriefly, RetriesUntilAWriteSucceeds) {
  int calls = 0;
  std::vector<base::Duration> pauses;
  auto err = internal::retryBriefly(
      [&] {
        // The first call throws and the second succeeds, so exactly one pause is taken, and it is
        // the first backoff step.
        if (++calls < 2) throw base::Error("database is locked");
      },
      [&](base::Duration d) { pauses.push_back(d); });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(pauses, ElementsAre(internal::kAuditBackoff[0]));
}

TEST(RetryBriefly, GivesUpWithTheLastFailure) {
  int calls = 0;
  std::vector<base::Duration> pauses;
  // Every attempt throws, so retryBriefly stops after three attempts with two pauses between them
  // and returns the third error, not the first.
  auto err = internal::retryBriefly([&] { throw base::Errorf("failure {}", ++calls); },
                                    [&](base::Duration d) { pauses.push_back(d); });
  ASSERT_TRUE(err.has_value());
  EXPECT_STREQ(err->what(), "failure 3");
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(pauses, ElementsAre(internal::kAuditBackoff[0], internal::kAuditBackoff[1]));
}

}  // namespace
}  // namespace vn::server
