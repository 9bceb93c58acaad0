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
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    data_dir_ = tmp_.Str() + "/nested/data";
    Start({});
  }
  void TearDown() override { ::umask(old_umask_); }

  void Start(std::vector<std::string> extra) {
    port_ = FreePort();
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", data_dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<DaemonProcess>(args);
    ASSERT_TRUE(daemon_->WaitForLog("listening on")) << daemon_->Stderr();
    ASSERT_TRUE(WaitForListener(port_)) << daemon_->Stderr();
  }

  testing::TempDir tmp_;
  std::string data_dir_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  mode_t old_umask_ = 022;
};

TEST_F(Served, CreatesDataDirAndAnswersNotFound) {
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT COUNT(*) FROM schema_migrations"), 37);
  EXPECT_EQ(SqliteScalar(data_dir_ + "/control.db", "SELECT MAX(version) FROM schema_migrations"), 37);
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
  // deliveries follow their overrides; the runbook override tunes outbound
  // work that is not built.
  const std::string err = daemon_->Stderr();
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --tick-interval=1s overrides every background tick cadence; "
                             "dev only\n"));
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --clock-offset=1h0m0s shifts every clock this daemon reads; "
                             "dev only\n"));
  std::size_t warnings = 0;
  for (std::size_t at = err.find("WARNING"); at != std::string::npos; at = err.find("WARNING", at + 1)) ++warnings;
  EXPECT_THAT(err, HasSubstr("vigilnest: WARNING --unsafe-loopback-webhooks is set; the SSRF guard allows loopback "
                             "deliveries; dev only\n"));
  EXPECT_EQ(warnings, 6u) << err;
}

TEST_F(Served, SigtermWithIdleKeepAliveExitsZeroWithinASecond) {
  int idle = Connect(port_);
  ASSERT_GE(idle, 0);
  EXPECT_THAT(Exchange(idle, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), StartsWith("HTTP/1.1 404"));
  int silent = Connect(port_);  // accepted, never sends a request
  ASSERT_GE(silent, 0);

  auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("vigilnest: shutting down\n"));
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
  DaemonProcess first({"--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", tmp.Str() + "/a"});
  ASSERT_TRUE(first.WaitForLog("listening on"));
  ASSERT_TRUE(WaitForListener(port)) << first.Stderr();
  RunResult second = RunDaemon({"--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", tmp.Str() + "/b"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("vigilnest: listener: "));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace vn::e2e
