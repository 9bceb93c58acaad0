#include "action/drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "action/executor.h"
#include "base/context.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/actions.h"
#include "store/store.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/stub_server.h"

namespace vn::action {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vn::testing::StubRequest;
using vn::testing::StubResponse;
using vn::testing::StubServer;

constexpr std::int64_t kNow = 1'700'000'000;

class DrainActionsTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = store::Store::OpenScope(Dialect()->OpenTenant(TenantsRoot(), "00000000ac71d001"));
    store_->DB().Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1)");
    executor_ = Executor::NewLoopbackForTests(std::chrono::seconds(10));
  }
  void TearDown() override {
    if (store_) store_->Close();
    EngineTest::TearDown();
  }

  std::string NewAction(const std::string& name, const std::string& url, std::int64_t timeout = 10) {
    store::Action a;
    a.Project = "web";
    a.Name = name;
    a.Method = "POST";
    a.URL = url;
    a.TimeoutSeconds = timeout;
    return store_->CreateAction(a, store::kMaxActionsPerProject, kNow);
  }
  std::string Queue(const std::string& action_id, std::int64_t due = kNow) {
    static int n = 0;
    const std::string id = "exec" + std::to_string(++n);
    store_->DB().Exec(
        "INSERT INTO action_executions (id, action_id, alert_id, event, status, attempts, next_attempt_at, "
        "created_at) VALUES (?, ?, 'a1', 'alert.opened', 'pending', 0, ?, ?)",
        {id, action_id, due, due});
    return id;
  }
  dialect::Row Row(const std::string& id) {
    return store_->DB().QueryRow(
        "SELECT status, status_code, error, attempts, next_attempt_at, executed_at FROM action_executions "
        "WHERE id = ?",
        {id});
  }
  std::int64_t Pending() {
    return store_->DB().QueryRow("SELECT COUNT(*) FROM action_executions WHERE status = 'pending'").Int(0);
  }
  // A pass clock that a stand-in moves on by its answers' pretended time.
  Config FakeClocked(std::atomic<std::int64_t>& seconds) {
    Config c = DefaultConfig();
    const auto start = std::chrono::steady_clock::now();
    c.Clock = [start, &seconds] { return start + std::chrono::seconds(seconds.load()); };
    return c;
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Executor> executor_;
};

TEST_P(DrainActionsTest, ARedirectFailsEachAttemptUntilTheCap) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) {
    return StubResponse{.status = 302, .body = "see elsewhere", .headers = {{"Location", "http://10.0.0.1/"}}};
  });
  const std::string exec = Queue(NewAction("moved", stub.URL() + "/x"));
  const Config config = DefaultConfig();

  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, config), 1);
  dialect::Row r = Row(exec);
  EXPECT_EQ(r.Text(0), "pending");
  EXPECT_EQ(r.Int(1), 302);
  EXPECT_EQ(r.Text(2), "action: target returned 302");
  EXPECT_EQ(r.Int(3), 1);
  EXPECT_EQ(r.Int(4), kNow + 30);
  EXPECT_EQ(r.Int(5), kNow);

  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow + 10, config), 0) << "not due yet";
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow + 30, config), 1);
  EXPECT_EQ(Row(exec).Int(3), 2);
  EXPECT_EQ(Row(exec).Int(4), kNow + 30 + 60);
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow + 90, config), 1);
  EXPECT_EQ(Row(exec).Text(0), "failed");
  EXPECT_EQ(Row(exec).Int(3), 3);
  EXPECT_EQ(stub.RequestCount(), 3u);
  EXPECT_EQ(store_->DB().QueryRow("SELECT response_prefix FROM action_executions WHERE id = ?", {exec}).Text(0),
            "see elsewhere");
}

TEST_P(DrainActionsTest, SuccessIsRecordedOnce) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 204}; });
  const std::string exec = Queue(NewAction("ok", stub.URL()));
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, DefaultConfig()), 1);
  EXPECT_EQ(Row(exec).Text(0), "ok");
  EXPECT_EQ(Row(exec).Int(1), 204);
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow + 100, DefaultConfig()), 0);
}

TEST_P(DrainActionsTest, AFailedConnectionIsStoredWithoutTheURLsSecrets) {
  // Port 9 on loopback refuses the connection.
  const std::string exec = Queue(NewAction("refused", "http://ops:pa55@127.0.0.1:9/hook?token=s3cr3t"));
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, DefaultConfig()), 1);
  const std::string error = Row(exec).Text(2);
  EXPECT_THAT(error, ::testing::StartsWith("Post \"http://127.0.0.1:9/…\": "));
  for (const char* secret : {"pa55", "s3cr3t", "hook", "ops:"}) EXPECT_THAT(error, Not(HasSubstr(secret)));
  EXPECT_TRUE(Row(exec).IsNull(1)) << "no status without a reply";
}

TEST_P(DrainActionsTest, APassStartsARowOnlyWhenItsTimeoutFitsTheBudget) {
  std::atomic<std::int64_t> seconds{0};
  StubServer stub;
  // Each answer takes 8 s of the pass's clock.
  stub.SetHandler([&](const StubRequest&) {
    seconds += 8;
    return StubResponse{.status = 200};
  });
  const std::string id = NewAction("slow", stub.URL());
  for (int i = 0; i < 3; ++i) Queue(id, kNow - 10 + i);
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, FakeClocked(seconds)), 2);
  EXPECT_EQ(Pending(), 1) << "a third would start at 16 s and could run to 26 s";
  EXPECT_EQ(stub.RequestCount(), 2u);

  // A row without a timeout counts as 60 s: only the first of a pass.
  store_->DB().Exec("UPDATE actions SET timeout_seconds = 0");
  Queue(id, kNow);
  seconds = 0;
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, FakeClocked(seconds)), 1);
  EXPECT_EQ(Pending(), 1);
}

TEST_P(DrainActionsTest, APassYieldsAfterItsShareWhenAnotherTenantWaits) {
  std::atomic<std::int64_t> seconds{0};
  StubServer stub;
  stub.SetHandler([&](const StubRequest&) {
    seconds += 6;
    return StubResponse{.status = 200};
  });
  const std::string id = NewAction("a", stub.URL(), 1);
  for (int i = 0; i < 3; ++i) Queue(id, kNow - 10 + i);
  Config config = FakeClocked(seconds);
  int asked = 0;
  config.Yield = [&] {
    ++asked;
    return true;
  };
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, config), 1);
  EXPECT_EQ(asked, 1);
  // Nobody waiting: the pass goes on.
  seconds = 0;
  config.Yield = [] { return false; };
  EXPECT_EQ(DrainActions(base::Context::Background(), *store_, *executor_, kNow, config), 2);
}

TEST_P(DrainActionsTest, AStoppedDaemonSendsNothing) {
  StubServer stub;
  Queue(NewAction("a", stub.URL()));
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_THROW_IS(DrainActions(ctx, *store_, *executor_, kNow, DefaultConfig()), base::ErrCanceled);
  EXPECT_EQ(stub.ConnectionCount(), 0u);
  EXPECT_EQ(Pending(), 1);
}

TEST(BackoffTest, DoublesFromTheBaseUpToTheCap) {
  const Config c = DefaultConfig();
  const std::int64_t want[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (std::int64_t attempts = 0; attempts < 10; ++attempts) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(backoff(c, attempts)).count(), want[attempts]);
  }
}

VN_INSTANTIATE_ENGINES(DrainActionsTest);

}  // namespace
}  // namespace vn::action
