// The API-key plane of the real daemon: GET /v1/roles refuses a missing,
// malformed or unknown key with its exact answer, and serves a live key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace api_key_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// kTenant is the tenant id embedded in the key. kKey has the shape "vnk_" + tenant + "_" + 48
// characters, here 48 sevens.
constexpr const char* kTenant = "0123456789abcdef";
const std::string kKey = std::string("vnk_") + kTenant + "_" + std::string(48, '7');


// Sends a bodiless GET. Each header in extra_headers must end with its own CRLF, because the last
// "\r\n" only closes the head.
std::string GetRoles(int port, const std::string& extra_headers) {
  return HttpExchange(port, "GET /v1/roles HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

// Each test starts its own daemon on a data directory inside the temporary directory tmp_.
class APIKeyRoutes : public DaemonTest<> {
 protected:
  void Start() { StartDaemon({"--data-dir", tmp_.Str() + "/data"}); }

  testing::TempDir tmp_;
};

TEST_F(APIKeyRoutes, RefusalsCarryTheirExactAnswerAndHeaders) {
  Start();
  struct Case {
    const char* name;
    std::string headers;
    const char* body;
  };
  // A missing header, a lower-case "bearer" scheme and a "vns_" credential all read as malformed.
  // A well-shaped key that is not stored, and even a "vnk_" key with a short secret, read as
  // unknown.
  const Case cases[] = {
      {"missing", "", "{\"error\":\"missing or invalid api key\"}\n"},
      {"lower-case scheme", "Authorization: bearer " + kKey + "\r\n", "{\"error\":\"missing or invalid api key\"}\n"},
      {"another credential", "Authorization: Bearer vns_" + std::string(48, 'a') + "\r\n",
       "{\"error\":\"missing or invalid api key\"}\n"},
      {"unknown", "Authorization: Bearer " + kKey + "\r\n", "{\"error\":\"unknown api key\"}\n"},
      {"right prefix, wrong length", "Authorization: Bearer vnk_" + std::string(kTenant) + "_abc\r\n",
       "{\"error\":\"unknown api key\"}\n"},
  };
  // Every refusal, whatever its body, shares status 401 and the same three headers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = GetRoles(port_, c.headers);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401"));
    EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_EQ(ReplyBody(reply), c.body);
  }
  Stop();
}

TEST_F(APIKeyRoutes, LiveKeyIsServed) {
  // The control database is made by a first start; the key goes in while
  // the daemon is stopped.
  Start();
  Stop();
  // The first start created control.db. The rows written now are an account, the tenant whose id
  // is kTenant, a viewer membership, and the key stored only as its SHA-256 hex, so the daemon
  // must hash the presented key to find it.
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
  // The second start reads the rows inserted while it was down.
  Start();
  std::string reply = GetRoles(port_, "Authorization: Bearer " + kKey + "\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyHead(reply), HasSubstr("\r\nCache-Control: no-store\r\n"));
  // The role comes from the membership row, so the key acts with the viewer role.
  EXPECT_THAT(ReplyBody(reply), StartsWith("{\"role\":\"viewer\",\"role_name\":\"Viewer\",\"permissions\":["));
  EXPECT_THAT(ReplyBody(reply), HasSubstr("\"projects\":null,\"roles\":[\"owner\",\"admin\",\"member\",\"responder\","
                                     "\"viewer\"]"));
  // The store of the key's tenant was opened for the request.
  EXPECT_EQ(SqliteScalar(tmp_.Str() + "/data/tenants/" + kTenant + "/vigilnest.db", "SELECT COUNT(*) FROM projects"),
            0);
  Stop();
}

}  // namespace api_key_test
}  // namespace vn::e2e
