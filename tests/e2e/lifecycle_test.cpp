// The daemon's background loops and its graceful shutdown, on the real
// binary and on the same daemon with its test hooks (a parking route and a
// test drain; see testhooks_main.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace lifecycle_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vn::testing::Eventually;

constexpr const char* kToken = "vno_0123456789abcdef0123456789abcdef";
constexpr const char* kTenant = "0123456789abcdef";

std::string Metrics(int port) {
  return HttpExchange(
      port, std::string("GET /metrics HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n");
}

// The value of the sample `name` (with its labels, as printed) in a
// /metrics reply; -1 when absent.
long long Sample(const std::string& metrics, const std::string& name) {
  std::size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(metrics.substr(at + name.size() + 2));
}

void SendRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class Lifecycle : public DaemonTest<> {
 protected:
  void SetUp() override { data_dir_ = tmp_.Str() + "/data"; }

  // Creates and migrates the control database (a one-shot backup does
  // exactly that, and exits), then writes `sql` into it.
  void Seed(const std::string& sql) {
    RunResult r = RunDaemon({"--data-dir", data_dir_, "--backup", tmp_.Str() + "/seed-backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(SqliteExec(data_dir_ + "/control.db", sql));
  }

  void Start(std::vector<std::string> extra, std::string binary = kDaemonBinary,
             std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--data-dir", data_dir_, "--operator-token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    StartDaemon(std::move(args), std::move(env), std::move(binary));
  }

  testing::TempDir tmp_;
  std::string data_dir_;
};

TEST_F(Lifecycle, TickIntervalMakesTheLoopsRun) {
  // An account with a session that expired long ago: the prune loop's
  // work.
  Seed(
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('acct1', 'a@example.com', 'h', 1);"
      "INSERT INTO sessions (token_sha256, account_id, created_at, expires_at) VALUES ('00', 'acct1', 1, 2);");
  ASSERT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT COUNT(*) FROM sessions"), 1);

  Start({"--tick-interval", "200ms"});
  EXPECT_THAT(
      daemon_->Stderr(),
      HasSubstr("vigilnest: WARNING --tick-interval=200ms overrides every background tick cadence; dev only\n"));

  // Each loop has run more than once (the first run comes one interval
  // after start, the next on the grid).
  std::string metrics;
  ASSERT_TRUE(Eventually([&] {
    metrics = Metrics(port_);
    for (const char* loop : {"escalation", "prune", "evict"}) {
      if (Sample(metrics, std::string("vigilnest_tick_duration_seconds_count{tick=\"") + loop + "\"}") < 2) {
        return false;
      }
    }
    return true;
  })) << metrics;
  EXPECT_THAT(metrics, Not(HasSubstr("tick=\"backup\""))) << "no backup loop without --backup-dir";
  EXPECT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT COUNT(*) FROM sessions"), 0);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
}

TEST_F(Lifecycle, SigtermWithAnIdleKeepAliveAndAParkedPollAnswersThePollAndExitsZero) {
  Start({}, kTestHooksBinary);

  int poll = Connect(port_);
  ASSERT_GE(poll, 0);
  SendRaw(poll, "GET /test/park HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return Sample(Metrics(port_), "vigilnest_longpoll_parked") == 1; }));
  int idle = Connect(port_);
  ASSERT_GE(idle, 0);
  EXPECT_THAT(Exchange(idle, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  int silent = Connect(port_);  // accepted, never sends a request
  ASSERT_GE(silent, 0);

  // The poll's client reads its answer as it comes and then hangs up, as a
  // real one does (the daemon holds a closing connection open briefly for
  // a client that does not).
  std::string reply;
  std::thread client([&] {
    reply = ReadReply(poll);
    ::close(poll);
  });
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  client.join();
  // None of the connections held the shutdown until its budget ran out
  // (which the daemon logs).
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("vigilnest: shutting down\n"));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("exhausted")));

  // The parked poll was answered, as drained.
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n{\"outcome\":2}\n"));
  ::close(idle);
  ::close(silent);
}

TEST_F(Lifecycle, SigtermWaitsForTheTestPassInProgressAndClosesCleanly) {
  Seed(std::string("INSERT INTO tenants (id, name, created_at) VALUES ('") + kTenant + "', 'one', 1);");
  Start({"--tick-interval", "200ms"}, kTestHooksBinary, {{"VIGILNEST_TEST_DRAIN_PASS", "yield"}});
  const std::string started = std::string("vigilnest: test drain: pass started (tenant ") + kTenant + ")";
  ASSERT_TRUE(daemon_->WaitForLog(started)) << daemon_->Stderr();
  // Its loop runs under its own label, every 200 ms, while the pass goes on.
  ASSERT_TRUE(Eventually(
      [&] { return Sample(Metrics(port_), "vigilnest_tick_duration_seconds_count{tick=\"test drain\"}") >= 2; }));

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  const std::string err = daemon_->Stderr();
  // The pass was asked to yield at the shutdown, read its store once more
  // (still open) and ended before the stores closed; nothing was cut off.
  const std::size_t down = err.find("vigilnest: shutting down\n");
  const std::size_t finished = err.find(std::string("vigilnest: test drain: pass finished (tenant ") + kTenant + ")");
  ASSERT_NE(down, std::string::npos) << err;
  ASSERT_NE(finished, std::string::npos) << err;
  EXPECT_LT(down, finished);
  EXPECT_THAT(err, Not(HasSubstr("pass failed")));
  EXPECT_THAT(err, Not(HasSubstr("cancel")));
  EXPECT_THAT(err, Not(HasSubstr("exhausted")));
}

TEST_F(Lifecycle, PassPastTheShutdownBudgetIsCancelledAndStillEndsBeforeTheStoresClose) {
  Seed(std::string("INSERT INTO tenants (id, name, created_at) VALUES ('") + kTenant + "', 'one', 1);");
  Start({"--tick-interval", "200ms"}, kTestHooksBinary, {{"VIGILNEST_TEST_DRAIN_PASS", "ignore"}});
  ASSERT_TRUE(daemon_->WaitForLog("vigilnest: test drain: pass started")) << daemon_->Stderr();

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  const std::string err = daemon_->Stderr();
  EXPECT_THAT(err,
              HasSubstr("vigilnest: test drain: 1 passes still running at the shutdown deadline; cancelling them\n"));
  const std::size_t cancelled = err.find(std::string("vigilnest: test drain: pass cancelled (tenant ") + kTenant + ")");
  const std::size_t finished = err.find(std::string("vigilnest: test drain: pass finished (tenant ") + kTenant + ")");
  ASSERT_NE(cancelled, std::string::npos) << err;
  ASSERT_NE(finished, std::string::npos) << err;
  EXPECT_LT(cancelled, finished);
  EXPECT_THAT(err, Not(HasSubstr("pass failed")));
}

}  // namespace lifecycle_test
}  // namespace vn::e2e
