// The API-key plane of the real daemon: GET /v1/roles refuses a missing,
// malformed or unknown key with its exact answer, and serves a live key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "e2e/daemon_process.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace api_key_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kTenant = "0123456789abcdef";
const std::string kKey = std::string("vnk_") + kTenant + "_" + std::string(48, '7');

std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

std::string GetRoles(int port, const std::string& extra_headers) {
  return HttpExchange(port, "GET /v1/roles HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

// Runs `sql` on the SQLite file at `path`; false when it fails.
bool SqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

class APIKeyRoutes : public ::testing::Test {
 protected:
  void Start() {
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", tmp_.Str() + "/data"});
    ASSERT_TRUE(daemon_->WaitForLog("listening on")) << daemon_->Stderr();
    ASSERT_TRUE(WaitForListener(port_)) << daemon_->Stderr();
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  }

  testing::TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(APIKeyRoutes, RefusalsCarryTheirExactAnswerAndHeaders) {
  Start();
  struct Case {
    const char* name;
    std::string headers;
    const char* body;
  };
  const Case cases[] = {
      {"missing", "", "{\"error\":\"missing or invalid api key\"}\n"},
      {"lower-case scheme", "Authorization: bearer " + kKey + "\r\n", "{\"error\":\"missing or invalid api key\"}\n"},
      {"another credential", "Authorization: Bearer vns_" + std::string(48, 'a') + "\r\n",
       "{\"error\":\"missing or invalid api key\"}\n"},
      {"unknown", "Authorization: Bearer " + kKey + "\r\n", "{\"error\":\"unknown api key\"}\n"},
      {"right prefix, wrong length", "Authorization: Bearer vnk_" + std::string(kTenant) + "_abc\r\n",
       "{\"error\":\"unknown api key\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = GetRoles(port_, c.headers);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401"));
    EXPECT_THAT(Head(reply), HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(Head(reply), HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(Head(reply), HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_EQ(Body(reply), c.body);
  }
  Stop();
}

TEST_F(APIKeyRoutes, LiveKeyIsServed) {
  // The control database is made by a first start; the key goes in while
  // the daemon is stopped.
  Start();
  Stop();
  std::string control = tmp_.Str() + "/data/control.db";
  ASSERT_TRUE(SqliteExec(control,
                         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                         "('a00000000000000000000001', 'v@example.com', 'x', 1);"
                         "INSERT INTO tenants (id, name, created_at) VALUES ('" +
                             std::string(kTenant) +
                             "', 'Team', 1);"
                             "INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES "
                             "('a00000000000000000000001', '" +
                             kTenant +
                             "', 'viewer', 1);"
                             "INSERT INTO api_keys (id, key_sha256, account_id, tenant_id, created_at) VALUES "
                             "('k000000000000001', '" +
                             base::Sha256Hex(kKey) + "', 'a00000000000000000000001', '" + kTenant + "', 1);"));
  Start();
  std::string reply = GetRoles(port_, "Authorization: Bearer " + kKey + "\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Head(reply), HasSubstr("\r\nCache-Control: no-store\r\n"));
  EXPECT_THAT(Body(reply), StartsWith("{\"role\":\"viewer\",\"role_name\":\"Viewer\",\"permissions\":["));
  EXPECT_THAT(Body(reply), HasSubstr("\"projects\":null,\"roles\":[\"owner\",\"admin\",\"member\",\"responder\","
                                     "\"viewer\"]"));
  // The store of the key's tenant was opened for the request.
  EXPECT_EQ(SqliteScalar(tmp_.Str() + "/data/tenants/" + kTenant + "/vigilnest.db", "SELECT COUNT(*) FROM projects"),
            0);
  Stop();
}

}  // namespace api_key_test
}  // namespace vn::e2e
