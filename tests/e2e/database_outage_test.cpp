// The daemon on PostgreSQL while the server restarts or refuses
// connections: sessions the server ended are replaced without failing a
// request, requests that cannot reach the server are answered 503
// "database unavailable" with Retry-After, and the outage is logged once
// when it starts and once when it ends, not once per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "e2e/ingest_daemon.h"
#include "testing/engines.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DatabaseOutage : public IngestDaemon {
 protected:
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!IsPostgres()) GTEST_SKIP() << "an outage of the database server is a PostgreSQL matter";
    // The server's own database, so the test's database can refuse
    // connections while this one goes on.
    auto d = dialect::FromURL(vn::testing::TestPostgresURL()).dialect;
    server_ = d->Open(d->DSN("", "public"));
    std::unique_ptr<dialect::Database> own = OpenDB("control");
    database_ = own->QueryRow("SELECT current_database()").Text(0);
  }
  void TearDown() override {
    if (server_) Allow(true);
    IngestDaemon::TearDown();
  }

  // Ends every session of the daemon, as a server restart does.
  void EndSessions() {
    server_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
                  {database_});
    ASSERT_TRUE(vn::testing::Eventually([&] {
      return server_->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = ?", {database_}).Int(0) == 0;
    }));
  }
  // Whether the server accepts connections to the test's database.
  void Allow(bool allow) {
    server_->Exec("ALTER DATABASE \"" + database_ + "\" ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
  }
  // The log search over the last hour.
  static std::string Logs() { return "/v1/logs?since=" + std::to_string(std::time(nullptr) - 3600); }
  int Lines(const std::string& text) {
    const std::string err = daemon_->Stderr();
    int n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<dialect::Database> server_;
  std::string database_;
};

TEST_P(DatabaseOutage, SessionsEndedByTheServerAreReplacedWithoutFailingARequest) {
  ASSERT_THAT(Ingest(R"({"message":"before"})"), StartsWith("HTTP/1.1 202"));
  ASSERT_THAT(Send("GET", "/v1/projects", "", key_), StartsWith("HTTP/1.1 200"));
  EndSessions();
  EXPECT_THAT(Ingest(R"({"message":"after"})"), StartsWith("HTTP/1.1 202")) << daemon_->Stderr();
  EXPECT_THAT(Send("GET", "/v1/projects", "", key_), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Send("GET", Logs(), "", key_), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Lines("storage failure"), 0) << daemon_->Stderr();
}

TEST_P(DatabaseOutage, AnUnreachableServerIsAnsweredUnavailableAndLoggedOnce) {
  ASSERT_THAT(Send("GET", "/v1/projects", "", key_), StartsWith("HTTP/1.1 200"));
  Allow(false);
  EndSessions();
  for (int i = 0; i < 5; ++i) {
    for (const std::string& reply :
         {Send("GET", "/v1/projects", "", key_), Ingest(R"({"message":"lost"})"), Send("GET", Logs(), "", key_)}) {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 503")) << reply;
      EXPECT_THAT(reply, HasSubstr("\r\nRetry-After: 5\r\n"));
      EXPECT_EQ(ReplyBody(reply), "{\"error\":\"database unavailable\"}\n");
    }
  }
  EXPECT_EQ(Lines("WARNING database unavailable ("), 1) << daemon_->Stderr();
  EXPECT_EQ(Lines("database available again"), 0);
  // The requests' own failures are the outage's: none is logged apart.
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("api key: ")));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("lease tenant store: ")));

  Allow(true);
  EXPECT_TRUE(vn::testing::Eventually(
      [&] { return Send("GET", "/v1/projects", "", key_).starts_with("HTTP/1.1 200"); }));
  EXPECT_THAT(Ingest(R"({"message":"back"})"), StartsWith("HTTP/1.1 202"));
  EXPECT_EQ(Lines("database available again after "), 1) << daemon_->Stderr();
}

VN_INSTANTIATE_ENGINES(DatabaseOutage);

}  // namespace
}  // namespace vn::e2e
