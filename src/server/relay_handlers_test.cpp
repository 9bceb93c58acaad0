/*
 * Tests for the relay configuration endpoint /v1/relay, run through the fixture's Call against a
 * team whose projects are api and web. The fixture's helpers build request bodies and the exact
 * expected validation replies by string concatenation, so each test compares whole reply bodies
 * byte for byte. After a request, the tests check its effects by reading store rows directly
 * through StoreScalar, StoreExec or a store lease. They cover input refusals, what a configured
 * relay reports per project, who may see or change it, and how failures are summarised.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/pairings.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/endpoints.h"

namespace vn::server {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

// Fixture whose helpers all produce raw JSON text and do no escaping, so any value passed in must
// not contain quotes or backslashes.
class RelayRoutesTest : public TeamKeyTest {
 protected:
  vn::testing::Reply Put(const std::string& body, const std::string& key = "") {
    return Call("PUT", "/v1/relay", body, key);
  }
  static std::string Body(const std::string& url, const std::string& secret = kSecret, const std::string& extra = "") {
    return R"({"relay_url":")" + url + R"(","relay_secret":")" + secret + "\"" + extra + "}";
  }
  // One element of the "fields" array of a validation reply, with keys in the order the server
  // writes them.
  static std::string Field(const std::string& field, const std::string& rule, const std::string& message) {
    return R"({"field":")" + field + R"(","rule":")" + rule + R"(","message":")" + message + "\"}";
  }
  // The whole 400 body, including the trailing newline the server appends; several Field strings
  // are joined with commas by the caller.
  static std::string Invalid(const std::string& fields) {
    return R"({"error":"validation failed","fields":[)" + fields + "]}\n";
  }
};

TEST_P(RelayRoutesTest, RefusesBadBodiesAsWritten) {
  const std::string https_rule = "relay_url must be an https URL with no credentials or fragment";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {Body("http://relay.example/r"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body("https://user:pw@relay.example/r"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body("https://relay.example/r#frag"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body("https://relay.example:0/r"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body("https://relay.example:/r"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body("https://relay.example/r?"), Invalid(Field("relay_url", "dataplaneurl", https_rule))},
      {Body(""), Invalid(Field("relay_url", "required", "relay_url is required"))},
      {Body("https://relay.example/" + std::string(2030, 'a')),
       Invalid(Field("relay_url", "max", "relay_url must be at most 2048"))},
      {Body("https://relay.example/r", std::string(31, 'a')),
       Invalid(Field("relay_secret", "min", "relay_secret must be at least 32"))},
      {Body("https://relay.example/r", std::string(31, 'a') + "g"),
       Invalid(Field("relay_secret", "hexadecimal", "relay_secret must be hexadecimal"))},
      // Both field rules are listed together, before the URL is looked at.
      {Body("http://x", std::string(129, 'a'), R"(,"hosted_tenant_id":"zz")"),
       Invalid(Field("relay_secret", "max", "relay_secret must be at most 128") + "," +
               Field("hosted_tenant_id", "hexadecimal", "hosted_tenant_id must be hexadecimal"))},
      {Body("https://relay.example/r", kSecret, R"(,"box_public_url":"http://box.example")"),
       Invalid(Field("box_public_url", "dataplaneurl",
                     "box_public_url must be an https URL with no credentials or fragment"))},
      {"{", "{\"error\":\"malformed JSON body\"}\n"},
      {Body("https://relay.example/r") + "x", "{\"error\":\"unexpected data after JSON body\"}\n"},
  };
  for (const Case& c : cases) {
    // Only the first 120 characters go into the trace, so a failure names its case without
    // printing the 2052-byte URL.
    SCOPED_TRACE(c.body.substr(0, 120));
    vn::testing::Reply reply = Put(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.want);
  }
  // No refused body may leave a relay config row or a webhook endpoint behind.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM relay_config"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM webhook_endpoints"), 0);
}

TEST_P(RelayRoutesTest, ConfiguringReportsEveryProjectEnabled) {
  // Before configuring, every project is listed, disabled and with an empty URL.
  vn::testing::Reply before = Call("GET", "/v1/relay");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body,
            R"({"configured":false,"relay_url":"","name":"vigilnest.com relay","enabled":false,"failing":false,)"
            R"("projects":[)"
            R"({"project":"api","relay_url":"","enabled":false,"consecutive_failures":0},)"
            R"({"project":"web","relay_url":"","enabled":false,"consecutive_failures":0}]})"
            "\n");

  // The 0x-prefixed secret, 34 characters, is accepted and must come back from the store
  // unchanged.
  const std::string secret = "0x" + std::string(kSecret);  // kept exactly as given
  vn::testing::Reply put = Put(Body("https://relay.example/r", secret));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"relay_url\":\"https://relay.example/r\"}\n");
  // The audit detail records the URL only, not the secret.
  EXPECT_EQ(AuditDetail(tid_, "relay.configure"), "https://relay.example/r");
  {
    // The braces end the lease before the next request is made.
    control::Lease lease = manager_->Acquire(tid_);
    EXPECT_EQ(lease.Store().RelayCredential()->Secret, secret);
  }
  vn::testing::Reply after = Call("GET", "/v1/relay");
  EXPECT_EQ(after.body,
            R"({"configured":true,"relay_url":"https://relay.example/r","name":"vigilnest.com relay","enabled":true,)"
            R"("failing":false,"projects":[)"
            R"({"project":"api","relay_url":"https://relay.example/r","enabled":true,"consecutive_failures":0},)"
            R"({"project":"web","relay_url":"https://relay.example/r","enabled":true,"consecutive_failures":0}]})"
            "\n");

  // The reserved row is the relay's: the integrations API may neither
  // delete it nor give its name to another endpoint.
  std::string relay_id;
  {
    control::Lease lease = manager_->Acquire(tid_);
    // Configuring creates one webhook_endpoints row per project; the web row's id is the one used
    // for the integration calls below.
    relay_id = lease.Store().DB().QueryRow("SELECT id FROM webhook_endpoints WHERE project = 'web'").Text(0);
  }
  vn::testing::Reply del = Call("DELETE", "/v1/projects/web/integrations/" + relay_id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body, Error("managed by /v1/relay"));
  // The reserved name is matched without regard to case: the relay's name written in capitals is
  // still refused with 422.
  vn::testing::Reply named = Call("POST", "/v1/projects/web/integrations",
                                  R"({"type":"webhook","name":"VIGILNEST.COM RELAY","url":"https://h.example/x"})");
  EXPECT_EQ(named.status, 422);
  EXPECT_EQ(named.body, "{\"error\":\"request could not be processed\",\"errors\":[\"name is reserved for the relay\"]}\n");
}

// A hosted_tenant_id alone stores no counterpart; one is recorded only once box_public_url is
// given with it.
TEST_P(RelayRoutesTest, TheCounterpartNeedsBothFields) {
  ASSERT_EQ(Put(Body("https://relay.example/r", kSecret, R"(,"hosted_tenant_id":"abc1")")).status, 200);
  EXPECT_EQ(control_->HostedCounterpart(tid_), std::nullopt);
  ASSERT_EQ(Put(Body("https://relay.example/r", kSecret,
                     R"(,"hosted_tenant_id":"abc1","box_public_url":"https://box.example")"))
                .status,
            200);
  EXPECT_EQ(control_->HostedCounterpart(tid_), (control::HostedCounterpart{"abc1", "https://box.example"}));
}

// A project-limited member sees its projects only, and still learns that
// the relay is not whole.
TEST_P(RelayRoutesTest, ALimitedViewerSeesItsProjectsAndTheWholeVerdict) {
  ASSERT_EQ(Put(Body("https://relay.example/r")).status, 200);
  // Only the api row is made to fail and disabled; the web row stays healthy.
  StoreExec("UPDATE webhook_endpoints SET enabled = 0, last_error = 'webhook: endpoint returned 500', "
            "consecutive_failures = 10 WHERE project = 'api'");
  // This viewer's key is limited to the web project.
  const std::string limited = MemberKey("lim", "viewer", {"web"}, "viewer");
  vn::testing::Reply got = Call("GET", "/v1/relay", "", limited);
  ASSERT_EQ(got.status, 200) << got.body;
  const base::JsonValue doc = Parse(got);
  // The top-level enabled is false because of the api row, which this caller cannot see; its own
  // web row is enabled.
  EXPECT_FALSE(doc.Find("enabled")->BoolValue());
  ASSERT_EQ(doc.Find("projects")->Items().size(), 1u);
  EXPECT_EQ(doc.Find("projects")->Items()[0].Find("project")->Text(), "web");
  // The owner sees the failing row with its error.
  EXPECT_NE(Call("GET", "/v1/relay").body.find(
                R"({"project":"api","relay_url":"https://relay.example/r","enabled":false,"last_error":"webhook: endpoint returned 500","consecutive_failures":10})"),
            std::string::npos);
  // A viewer may not configure; a limited admin neither.
  EXPECT_EQ(Put(Body("https://relay.example/r"), limited).status, 403);
  // Admin role alone is not enough either: a project-limited admin is refused with 403.
  EXPECT_EQ(Put(Body("https://relay.example/r"), MemberKey("ladmin", "admin", {"web"}, "admin")).status, 403);
}

// A failing relay stays on and says since when, for each project and as
// a whole (the earliest start over every project, whatever the caller
// sees); the start a healthy row kept from its last streak is not shown.
TEST_P(RelayRoutesTest, AFailingRelayStaysOnAndSaysSinceWhen) {
  ASSERT_EQ(Put(Body("https://relay.example/r")).status, 200);
  // The api row is failing; the web row has no failures but keeps an older failing_since value,
  // which the expected body below leaves out.
  StoreExec("UPDATE webhook_endpoints SET consecutive_failures = 3, failing_since = 1700000100, "
            "last_error = 'webhook: endpoint returned 503' WHERE project = 'api'");
  StoreExec("UPDATE webhook_endpoints SET consecutive_failures = 0, failing_since = 1700000050 WHERE project = 'web'");
  vn::testing::Reply got = Call("GET", "/v1/relay");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body,
            R"({"configured":true,"relay_url":"https://relay.example/r","name":"vigilnest.com relay","enabled":true,)"
            R"("failing":true,"failing_since":1700000100,"projects":[)"
            R"({"project":"api","relay_url":"https://relay.example/r","enabled":true,)"
            R"("last_error":"webhook: endpoint returned 503","consecutive_failures":3,"failing_since":1700000100},)"
            R"({"project":"web","relay_url":"https://relay.example/r","enabled":true,"consecutive_failures":0}]})"
            "\n");

  // Now web fails too, from a start earlier than api's.
  StoreExec("UPDATE webhook_endpoints SET consecutive_failures = 1, failing_since = 1700000050 WHERE project = 'web'");
  // An api-only viewer gets the earliest start over both projects at the top level, while its one
  // project row keeps api's own start; the number is read back through Text().
  const base::JsonValue limited = Parse(Call("GET", "/v1/relay", "", MemberKey("lim", "viewer", {"api"}, "viewer")));
  EXPECT_EQ(limited.Find("failing_since")->Text(), "1700000050");
  ASSERT_EQ(limited.Find("projects")->Items().size(), 1u);
  EXPECT_EQ(limited.Find("projects")->Items()[0].Find("failing_since")->Text(), "1700000100");
}

TEST_P(RelayRoutesTest, TheLoopbackFlagAdmitsPlainHTTP) {
  // With this flag a plain http URL is accepted, but other schemes are still refused, under the
  // httpurl rule rather than dataplaneurl.
  server_->AllowInsecureDataPlaneURL();
  EXPECT_EQ(Put(Body("http://127.0.0.1:9/r")).status, 200);
  vn::testing::Reply bad = Put(Body("ftp://127.0.0.1/r"));
  EXPECT_EQ(bad.body, Invalid(Field("relay_url", "httpurl", "relay_url must be an http or https URL")));
}

// Instantiates the parameterised suite; without an instantiation gtest runs none of the TEST_P
// cases above.
VN_INSTANTIATE_ENGINES(RelayRoutesTest);

}  // namespace
}  // namespace vn::server
