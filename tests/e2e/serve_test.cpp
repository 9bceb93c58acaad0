// The real daemon serving on loopback and stopping on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"

namespace vn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Starts the daemon on a free port with `extra` flags and waits until it
// accepts connections; the umask is the common 022 for the whole run.
class Served : public DaemonTest<> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    data_dir_ = tmp_.Str() + "/nested/data";
    Start({});
  }
  void TearDown() override {
    DaemonTest::TearDown();
    ::umask(old_umask_);
  }

  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--data-dir", data_dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    StartDaemon(std::move(args));
  }

  testing::TempDir tmp_;
  std::string data_dir_;
  mode_t old_umask_ = 022;
};

TEST_F(Served, CreatesDataDirAndAnswersNotFound) {
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT COUNT(*) FROM schema_migrations"), 41);
  EXPECT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT MAX(version) FROM schema_migrations"), 41);
  EXPECT_THAT(daemon_->Stderr(),
              HasSubstr("vigilnest api-1.1.0 (self-host): listening on 127.0.0.1:" + std::to_string(port_)));

  std::string reply = HttpExchange(port_, "GET /v1/anything HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(reply, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(reply, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n{\"error\":\"not found\"}\n"));

  std::string head = HttpExchange(port_, "HEAD /v1/anything HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(Served, DatabaseFilesArePrivateUnderTheCommonUmask) {
  // The daemon holds control.db open in WAL mode, so all three files exist.
  for (const char* file : {"/control.db", "/control.db-wal", "/control.db-shm"}) {
    EXPECT_EQ(Mode(data_dir_ + file), 0600u) << file;
  }
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("WARNING"))) << "a data dir the daemon made itself is private";
}

TEST_F(Served, AnOpenDataDirIsWarnedAboutAndItsDatabasesStayPrivate) {
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  // As a service manager's state directory, or the "." fallback, would be.
  ASSERT_EQ(::chmod(data_dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data_dir_ + "/control.db").c_str(), 0644), 0);
  Start({});
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("vigilnest: WARNING data dir " + data_dir_ +
                                           " has mode 0755 and is open to other users; chmod 700 it\n"));
  for (const char* file : {"/control.db", "/control.db-wal", "/control.db-shm"}) {
    EXPECT_EQ(Mode(data_dir_ + file), 0600u) << file;
  }
}

TEST_F(Served, DevelopmentOverridesWarnOnlyWhereTheyAct) {
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  Start({"--tick-interval=1s", "--clock-offset=1h", "--delivery-backoff-base=1s", "--delivery-backoff-max=1m",
         "--delivery-stalled-grace=1h", "--telegram-base=http://127.0.0.1:1", "--unsafe-loopback-webhooks",
         "--unsafe-loopback-actions", "--retain-days=3", "--status-host={slug}.status.example"});
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  // The loops follow the tick interval and read the shifted clock, and the
  // deliveries and runbook actions follow their overrides.
  const std::string err = daemon_->Stderr();
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --tick-interval=1s overrides every background tick cadence; "
                             "dev only\n"));
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --clock-offset=1h0m0s shifts every clock this daemon reads; "
                             "dev only\n"));
  std::size_t warnings = 0;
  for (std::size_t at = err.find("WARNING"); at != std::string::npos; at = err.find("WARNING", at + 1)) ++warnings;
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --delivery-stalled-grace=1h0m0s overrides the stalled-delivery "
                             "abandon window; dev only\n"));
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --unsafe-loopback-webhooks is set; the SSRF guard allows loopback "
                             "deliveries; dev only\n"));
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --unsafe-loopback-actions is set; the SSRF guard allows loopback "
                             "action targets; dev only\n"));
  EXPECT_EQ(warnings, 8u) << err;
}

// The lines of standard error up to the listening line, each without its
// date and time.
std::vector<std::string> StartUpLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(at, end - at);
    at = end + 1;
    // "2026/01/02 15:04:05 " comes first.
    std::size_t text = line.find("vigilnest");
    lines.push_back(text == std::string::npos ? line : line.substr(text));
    if (line.find("listening on") != std::string::npos) break;
  }
  return lines;
}

TEST_F(Served, StartUpLinesComeInTheOrderTheDaemonIsConfigured) {
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  Start({"--tick-interval=1s", "--clock-offset=1h", "--delivery-backoff-base=1s", "--delivery-backoff-max=1m",
         "--delivery-stalled-grace=1h", "--max-open-tenants=3", "--secret-key=twenty-characters-ok",
         "--portal-origin=http://127.0.0.1:8391", "--dev-insecure-cookies", "--telegram-base=http://127.0.0.1:1",
         "--unsafe-loopback-webhooks"});
  EXPECT_THAT(
      StartUpLines(daemon_->Stderr()),
      ::testing::ElementsAre(
          "vigilnest: WARNING --tick-interval=1s overrides every background tick cadence; dev only",
          "vigilnest: WARNING --clock-offset=1h0m0s shifts every clock this daemon reads; dev only",
          "vigilnest: WARNING --delivery-backoff-base=1s overrides the webhook retry base delay; dev only",
          "vigilnest: WARNING --delivery-backoff-max=1m0s overrides the webhook retry delay cap; dev only",
          "vigilnest: WARNING --delivery-stalled-grace=1h0m0s overrides the stalled-delivery abandon window; dev only",
          "vigilnest: at most 3 tenants open at once (--max-open-tenants)",
          "vigilnest: WARNING: --secret-key is 20 characters; use 32 or more random characters",
          "vigilnest: no --operator-token is set; operator-plane routes (plan changes) are refused",
          "vigilnest: reset tokens are written to this log for the operator to relay (--log-reset-tokens=false to "
          "withhold them)",
          "vigilnest: serving the web portal on http://127.0.0.1:8391",
          "vigilnest: WARNING --dev-insecure-cookies is set; portal cookies are not Secure; dev only",
          "vigilnest: no --client-ip-header is set; credential rate limits key on the TCP peer, and a loopback peer "
          "(a local reverse proxy) gets no per-client limit",
          "vigilnest: WARNING --telegram-base is set; telegram sends go to a non-Telegram host; dev only",
          "vigilnest: WARNING --unsafe-loopback-webhooks is set; the SSRF guard allows loopback deliveries; dev only",
          "vigilnest api-1.1.0 (self-host): listening on 127.0.0.1:" + std::to_string(port_)))
      << daemon_->Stderr();
}

TEST_F(Served, SigtermReleasesIdleConnectionsWithoutWaitingOutTheBudget) {
  int idle = Connect(port_);
  ASSERT_GE(idle, 0);
  EXPECT_THAT(Exchange(idle, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), StartsWith("HTTP/1.1 404"));
  int silent = Connect(port_);  // accepted, never sends a request
  ASSERT_GE(silent, 0);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  // Neither connection held the shutdown: the server stopped without
  // running out its budget, which it would log.
  const std::string err = daemon_->Stderr();
  EXPECT_THAT(err, HasSubstr("vigilnest: shutting down\n"));
  EXPECT_THAT(err, Not(HasSubstr("exhausted")));
  ::close(idle);
  ::close(silent);
}

TEST_F(Served, SecondSignalDuringShutdownIsSwallowed) {
  daemon_->Signal(SIGINT);
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
}

TEST(Startup, UnopenableControlDatabaseExitsOne) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Str() + "/control.db");  // a directory where the file belongs
  RunResult r = RunDaemon({"--listen", "127.0.0.1:0", "--data-dir", tmp.Str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: open control db: "));
}

TEST(Listen, AddressInUseExitsOne) {
  testing::TempDir tmp;
  int port = FreePort();
  std::unique_ptr<DaemonProcess> first;
  ASSERT_NO_FATAL_FAILURE(StartListening(&first, port, {"--data-dir", tmp.Str() + "/a"}));
  RunResult second = RunDaemon({"--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", tmp.Str() + "/b"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("vigilnest: listener: "));
  StopExpectingZero(*first);
}

}  // namespace
}  // namespace vn::e2e
