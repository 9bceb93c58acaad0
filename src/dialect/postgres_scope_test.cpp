// PostgreSQL tenant scopes: schemas, the listening connection and
// notifications across processes (two scopes on one tenant stand for two
// processes). Needs VIGILNEST_TEST_PG_URL; skipped without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect {
namespace postgres_scope_test {

using namespace std::chrono_literals;

// Long enough for a notification, or a re-listen after a 1 s pause.
constexpr auto kWakeWithin = 10s;

// Far longer than a close takes; reached only when Close waits for
// something it should have cut short.
constexpr auto kCloseWithin = 60s;

bool WokenWithin(const std::shared_ptr<base::Signal>& s, std::chrono::steady_clock::duration d) {
  return s->WaitUntil(base::Signal::Clock::now() + d);
}

// Waits until `scope`'s listener has handled every notification sent on its
// tenant before the call: a listener receives notifications in the order
// they were committed, so once one sent now wakes `scope`, the earlier ones
// have had all their effect there. False if even this one never arrives.
bool Drained(TenantScope& scope) {
  std::shared_ptr<base::Signal> mark = scope.Notifier("drained").Wait();
  scope.Notifier("drained").Notify();
  return WokenWithin(mark, kWakeWithin);
}

// True when some captured line contains `text`.
bool HasLogLine(const vn::testing::LogCapture& logs, const std::string& text) {
  std::vector<std::string> lines = logs.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

// Polls until some captured line contains `text`; false after a generous
// deadline.
bool WaitForLogLine(const vn::testing::LogCapture& logs, const std::string& text) {
  return vn::testing::Eventually([&] { return HasLogLine(logs, text); });
}

// Closes `scope` on a thread of its own; the future is ready once Close
// returned or threw. A Close that never returns keeps that thread and the
// scope to the end of the process, so the test fails instead of hanging.
std::future<void> CloseOnAnotherThread(std::shared_ptr<TenantScope> scope) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  std::thread([scope = std::move(scope), done] {
    try {
      scope->Close();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  return closed;
}

// Sets the pause between attempts to listen again for scopes opened while
// it lives.
class RelistenPause {
 public:
  explicit RelistenPause(internal::Clock::duration pause) : previous_(internal::SetRelistenPauseForTest(pause)) {}
  ~RelistenPause() { internal::SetRelistenPauseForTest(previous_); }
  RelistenPause(const RelistenPause&) = delete;
  RelistenPause& operator=(const RelistenPause&) = delete;

 private:
  internal::Clock::duration previous_;
};

class PostgresScopeTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    vn::testing::EngineTest::SetUp();
    if (IsSkipped()) return;
    admin_ = OpenDB("admin");
    // Settings of this test's database are changed from outside it.
    server_ = Dialect()->Open(vn::testing::TestPostgresURL());
  }

  // Makes the server refuse (or take again) new connections to this test's
  // database; open ones stay.
  void AllowConnections(bool allow) {
    server_->Exec("ALTER DATABASE " + DatabaseName() + " WITH ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
  }

  std::unique_ptr<TenantScope> Open(const std::string& id) { return Dialect()->OpenTenant(TenantsRoot(), id); }

  // The server sessions of this test's database listening for `tenant`.
  Rows Listeners(const std::string& tenant) {
    std::string listen = "LISTEN " + internal::QuoteIdentifier(Dialect()->TenantDir("", tenant));
    return admin_->Query("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND query = ?",
                         {listen});
  }

  // The server session listening for `scope`'s tenant (the only one).
  std::int64_t ListenerPid(const TenantScope& scope) {
    Rows rows = Listeners(scope.TenantID());
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? 0 : rows[0].Int(0);
  }

  void Terminate(std::int64_t pid) { admin_->Exec("SELECT pg_terminate_backend(?)", {pid}); }

  std::string DatabaseName() { return admin_->QueryRow("SELECT current_database()").Text(0); }

  std::unique_ptr<Database> admin_;
  std::unique_ptr<Database> server_;
};

TEST_P(PostgresScopeTest, TenantLivesInItsOwnSchema) {
  std::unique_ptr<TenantScope> scope = Open("tenant-1");
  const std::string schema = Dialect()->TenantDir("", "tenant-1");
  EXPECT_EQ(schema.size(), 63u);
  EXPECT_EQ(scope->DB().QueryRow("SELECT current_schema()").Text(0), schema);
  EXPECT_EQ(admin_->QueryRow("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", {schema}).Int(0),
            1);
  scope->Close();
  Dialect()->DropTenant(TenantsRoot(), "tenant-1");
  EXPECT_EQ(admin_->QueryRow("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", {schema}).Int(0),
            0);
}

TEST_P(PostgresScopeTest, BackslashAndNulIDsAreRefused) {
  for (const std::string& id : {std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_THROW_IS(Open(id), ErrTenantOutsideRoot);
    EXPECT_THROW_IS(Dialect()->DropTenant(TenantsRoot(), id), ErrTenantOutsideRoot);
  }
  EXPECT_THROW_MSG(Open("a\\b"), "dialect: tenant storage resolved outside the tenants root: \"a\\\\b\"");
}

TEST_P(PostgresScopeTest, ANotifyInOneProcessWakesWaitersInBoth) {
  std::unique_ptr<TenantScope> one = Open("shared");
  std::unique_ptr<TenantScope> two = Open("shared");
  std::unique_ptr<TenantScope> stranger = Open("someone-else");
  std::shared_ptr<base::Signal> a1 = one->Notifier("alerts").Wait();
  std::shared_ptr<base::Signal> a2 = two->Notifier("alerts").Wait();
  std::shared_ptr<base::Signal> l2 = two->Notifier("logs").Wait();
  std::shared_ptr<base::Signal> s = stranger->Notifier("alerts").Wait();
  one->Notifier("alerts").Notify();
  EXPECT_TRUE(WokenWithin(a1, kWakeWithin));
  EXPECT_TRUE(WokenWithin(a2, kWakeWithin));
  // Handled everywhere, and it woke only its own stream of its own tenant.
  ASSERT_TRUE(Drained(*two));
  EXPECT_FALSE(l2->IsClosed());
  ASSERT_TRUE(Drained(*stranger));
  EXPECT_FALSE(s->IsClosed());
  // The other way round, on the other stream.
  two->Notifier("logs").Notify();
  EXPECT_TRUE(WokenWithin(l2, kWakeWithin));
  // A stream nobody waits on in a scope is ignored there.
  std::shared_ptr<base::Signal> a1_next = one->Notifier("alerts").Wait();
  two->Notifier("only-here").Notify();
  ASSERT_TRUE(Drained(*one));
  EXPECT_FALSE(a1_next->IsClosed());
  one->Close();
  two->Close();
  stranger->Close();
}

// A scope nobody waits on holds only its pool's connection; the first Wait
// of any stream listens, once, for every stream of the scope.
TEST_P(PostgresScopeTest, AScopeListensFromItsFirstWaitOn) {
  std::unique_ptr<TenantScope> scope = Open("t");
  std::unique_ptr<TenantScope> other = Open("t");
  scope->Notifier("alerts").Notify();
  EXPECT_EQ(Listeners("t").size(), 0u);
  std::vector<std::shared_ptr<base::Signal>> firsts(8);
  {
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      waiters.emplace_back([&, i] { firsts[i] = scope->Notifier(i % 2 == 0 ? "alerts" : "logs").Wait(); });
    }
  }
  ASSERT_EQ(Listeners("t").size(), 1u) << "first waits that came together listen once";
  std::shared_ptr<base::Signal> logs = scope->Notifier("logs").Wait();
  EXPECT_EQ(Listeners("t").size(), 1u);
  // Sent by a scope that does not listen itself.
  other->Notifier("alerts").Notify();
  for (std::size_t i = 0; i < firsts.size(); i += 2) EXPECT_TRUE(WokenWithin(firsts[i], kWakeWithin)) << i;
  other->Notifier("logs").Notify();
  EXPECT_TRUE(WokenWithin(logs, kWakeWithin));
  other->Close();
  scope->Close();
}

// Opening needs only the pool; a first Wait that cannot listen says so, and
// the next one listens once the server takes connections again.
TEST_P(PostgresScopeTest, AFirstWaitThatCannotListenThrowsAndTheNextListens) {
  std::unique_ptr<TenantScope> scope = Open("t");
  scope->DB().Exec("SELECT 1");
  AllowConnections(false);
  EXPECT_THROW((void)scope->Notifier("alerts").Wait(), base::Error);
  EXPECT_EQ(Listeners("t").size(), 0u);
  AllowConnections(true);
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  EXPECT_EQ(Listeners("t").size(), 1u);
  scope->Notifier("alerts").Notify();
  EXPECT_TRUE(WokenWithin(a, kWakeWithin));
  scope->Close();
}

TEST_P(PostgresScopeTest, ALostListeningConnectionComesBackAndWakesEveryStream) {
  std::unique_ptr<TenantScope> scope = Open("t");
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  std::shared_ptr<base::Signal> l = scope->Notifier("logs").Wait();
  std::int64_t pid = ListenerPid(*scope);
  Terminate(pid);
  // No Notify was sent: the re-listen wakes everyone, since notifications
  // sent while disconnected are lost.
  EXPECT_TRUE(WokenWithin(a, kWakeWithin));
  EXPECT_TRUE(WokenWithin(l, kWakeWithin));
  EXPECT_NE(ListenerPid(*scope), pid);
  // Listening again for real: a Notify still arrives.
  std::shared_ptr<base::Signal> next = scope->Notifier("alerts").Wait();
  scope->Notifier("alerts").Notify();
  EXPECT_TRUE(WokenWithin(next, kWakeWithin));
  scope->Close();
}

TEST_P(PostgresScopeTest, ListeningResumesOnceTheServerTakesConnectionsAgain) {
  // Short, so attempts to listen again come quickly; how often they come
  // is not what is tested.
  RelistenPause pause(10ms);
  vn::testing::LogCapture logs;
  std::unique_ptr<TenantScope> scope = Open("t");
  // Makes the notifier before the outage so it is woken after it.
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  AllowConnections(false);
  Terminate(ListenerPid(*scope));
  // The listener keeps trying while the database refuses connections, and
  // wakes nobody before it listens again.
  ASSERT_TRUE(vn::testing::Eventually([&] { return internal::FailedRelistensForTest(*scope) >= 3; }));
  EXPECT_FALSE(a->IsClosed());
  EXPECT_TRUE(HasLogLine(logs, "listening again failed (attempt 1)")) << "a failed attempt was not logged";
  AllowConnections(true);
  EXPECT_TRUE(WokenWithin(a, kWakeWithin));
  // Listening for real: a Notify arrives.
  std::shared_ptr<base::Signal> next = scope->Notifier("alerts").Wait();
  scope->Notifier("alerts").Notify();
  EXPECT_TRUE(WokenWithin(next, kWakeWithin));
  scope->Close();
}

TEST_P(PostgresScopeTest, CloseCutsThePauseBeforeListeningAgainShort) {
  // A pause no test run outlasts: Close returns only if it ends the pause
  // instead of waiting it out.
  RelistenPause pause(std::chrono::hours(1));
  vn::testing::LogCapture logs;
  std::shared_ptr<TenantScope> scope = Open("t");
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  AllowConnections(false);
  Terminate(ListenerPid(*scope));
  // Logged once the receiver has given up the connection, just before it
  // starts to pause.
  ASSERT_TRUE(WaitForLogLine(logs, "listening connection lost, listening again"));
  std::future<void> closed = CloseOnAnotherThread(scope);
  ASSERT_EQ(closed.wait_for(kCloseWithin), std::future_status::ready) << "Close waited for the re-listen pause";
  EXPECT_NO_THROW(closed.get());
  EXPECT_TRUE(a->IsClosed());
  AllowConnections(true);
}

TEST_P(PostgresScopeTest, CloseTwiceRepeatsTheOutcome) {
  std::unique_ptr<TenantScope> scope = Open("t");
  std::shared_ptr<base::Signal> a = scope->Notifier("alerts").Wait();
  EXPECT_NO_THROW(scope->Close());
  EXPECT_TRUE(a->IsClosed());
  EXPECT_NO_THROW(scope->Close());
  // The listener is gone from the server. Other tests run in databases of
  // their own, possibly listening on the same tenant's channel name.
  std::string listen = "LISTEN " + internal::QuoteIdentifier(Dialect()->TenantDir("", "t"));
  EXPECT_TRUE(vn::testing::Eventually([&] {
    return admin_->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND query = ?",
                            {listen})
               .Int(0) == 0;
  }));
  // Notifying a closed tenant fails; its notifiers still answer Wait.
  EXPECT_THROW_IS(scope->Notifier("alerts").Notify(), ErrDatabaseClosed);
  EXPECT_NE(scope->Notifier("alerts").Wait(), nullptr);
}

TEST_P(PostgresScopeTest, StreamNamesMustFitANotification) {
  std::unique_ptr<TenantScope> scope = Open("t");
  const std::string longest(7999, 's');
  std::shared_ptr<base::Signal> s = scope->Notifier(longest).Wait();
  scope->Notifier(longest).Notify();
  EXPECT_TRUE(WokenWithin(s, kWakeWithin));
  EXPECT_THROW_IS(scope->Notifier(std::string(8000, 's')).Notify(), internal::ErrStreamNameTooLong);
  EXPECT_THROW_MSG(scope->Notifier(std::string(9000, 's')).Notify(), "dialect: notification stream name too long");
  scope->Close();
}

TEST_P(PostgresScopeTest, DestroyingAnOpenScopeClosesIt) {
  std::shared_ptr<base::Signal> a;
  {
    std::unique_ptr<TenantScope> scope = Open("t");
    a = scope->Notifier("alerts").Wait();
  }
  EXPECT_TRUE(a->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresScopeTest, ::testing::Values(vn::testing::Engine::kPostgres),
                         vn::testing::EngineName);

}  // namespace postgres_scope_test
}  // namespace vn::dialect
