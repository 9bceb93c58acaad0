// Teams on the real daemon: a signed-up person creates teams up to the cap,
// reads the plan, the operator changes it, an invite brings a second person
// in, an API key minted over HTTP opens the API-key plane, and custom roles
// meet their limit and their replacement on deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace team_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed as --operator-token and later sent as the bearer credential; the plan change it makes is
// audited with actor 'operator'.
constexpr const char* kOperator = "vno_0123456789abcdef0123456789abcdef";

// Each test gets a fresh daemon on its own temporary data directory, so the account emails and
// team counts start from nothing.
class TeamRoutes : public DaemonTest<> {
 protected:
  // The operator token is set at start so the plan routes can be called later.
  void SetUp() override { StartDaemon({"--data-dir", tmp_.Str() + "/data", "--operator-token", kOperator}); }

  // Signs up `email`; the session token.
  std::string SignUp(const std::string& email) {
    // Every account uses the same password; only the email differs.
    std::string reply =
        Send("POST", "/v1/signup", R"({"email":")" + email + R"(","password":"correct-horse"})", "");
    // EXPECT rather than ASSERT, so a failed signup does not stop the test.
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    // Captures the session token: the vns_ prefix followed by 48 hex digits.
    return CaptureInBody(reply, R"re("token":"(vns_[0-9a-f]{48})")re");
  }
  // Reads control.db directly, bypassing HTTP, for facts no route returns, such as audit rows and
  // custom-role counts.
  std::int64_t ControlScalar(const std::string& sql) { return SqliteScalar(tmp_.Str() + "/data/control.db", sql); }

  testing::TempDir tmp_;
};

// Walks the team cap and the plan. Ops and Two succeed, Edge is refused for its URL, and Three
// hits the limit of 2. The plan is then read and the operator switches it to pro.
TEST_F(TeamRoutes, CreateToTheCapReadThePlanAndChangeIt) {
  std::string alice = SignUp("alice@example.com");
  std::string first = Send("POST", "/v1/tenants", R"({"name":"Ops"})", alice);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 201")) << first;
  // regex_match must cover the whole body, trailing newline included, so any extra field fails.
  EXPECT_TRUE(std::regex_match(ReplyBody(first),
                               std::regex(R"(\{"id":"[0-9a-f]{16}","name":"Ops","role":"owner","role_name":"Owner"\}\n)")))
      << first;
  std::string tid = CaptureInBody(first, R"re("id":"([0-9a-f]{16})")re");

  // An http data-plane URL is refused by rule "dataplaneurl". The refused team does not count: Two
  // still succeeds afterwards, and only Three reaches the cap of 2.
  std::string bad_url = Send("POST", "/v1/tenants", R"({"name":"Edge","data_plane_url":"http://box.example"})", alice);
  EXPECT_THAT(bad_url, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(bad_url), HasSubstr(R"("field":"data_plane_url","rule":"dataplaneurl")"));

  EXPECT_THAT(Send("POST", "/v1/tenants", R"({"name":"Two"})", alice), StartsWith("HTTP/1.1 201"));
  std::string third = Send("POST", "/v1/tenants", R"({"name":"Three"})", alice);
  EXPECT_THAT(third, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(third),
            R"({"error":"request could not be processed","errors":["this account already owns 2 teams; the limit )"
            R"(is 2, and raising it is an operator act"]})"
            "\n");

  std::string plan = Send("GET", "/v1/tenants/" + tid + "/plan", "", alice);
  ASSERT_THAT(plan, StartsWith("HTTP/1.1 200")) << plan;
  // The body is checked in two pieces because the resets_at value, which depends on the time of
  // the run, sits between them.
  EXPECT_THAT(ReplyBody(plan), StartsWith(R"({"plan":"free","limits":{"browser_minutes_per_month":100,"closed":[],)"
                                     R"("data_burst":20,"data_rps":10,"ingest_burst":40,"ingest_rps":20,)"
                                     R"("max_alerts":1000,"max_check_sources":3,"max_checks":5,"max_logs":50000,)"
                                     R"("max_projects":5,"min_check_interval_seconds":300},"usage":{"alerts":0,)"
                                     R"("browser_minutes":{"limit":100,"resets_at":)"));
  EXPECT_THAT(ReplyBody(plan), HasSubstr(R"(,"used":0},"checks":0,"logs":0,"projects":0}})"));

  // These calls use the operator token, not alice's session; an unknown plan name gets 422.
  std::string gold = Send("POST", "/v1/tenants/" + tid + "/plan", R"({"plan":"gold"})", kOperator);
  EXPECT_THAT(gold, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(gold), "{\"error\":\"unknown plan\"}\n");
  std::string pro = Send("POST", "/v1/tenants/" + tid + "/plan", R"({"plan":"pro"})", kOperator);
  EXPECT_THAT(pro, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(pro), "{\"plan\":\"pro\"}\n");
  // Exactly one audit row must record the change, tied to this tenant with detail 'pro'.
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM audit_log WHERE tenant_id = '" + tid +
                          "' AND actor = 'operator' AND action = 'plan.change' AND detail = 'pro'"),
            1);
  // The owner's own read now shows the new plan.
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/tenants/" + tid + "/plan", "", alice)), StartsWith(R"({"plan":"pro",)"));
}

// Bob joins through an invite, with no other grant, then mints an API key with his responder role.
TEST_F(TeamRoutes, AnInviteBringsASecondPersonInAndAKeyOpensTheAPI) {
  std::string alice = SignUp("alice@example.com");
  std::string tid =
      CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", alice), R"re("id":"([0-9a-f]{16})")re");
  ASSERT_FALSE(tid.empty());

  // The invite names the built-in responder role; its token is 48 hex digits with no prefix.
  std::string invite =
      Send("POST", "/v1/tenants/" + tid + "/invites", R"({"email":"bob@example.com","role":"responder"})", alice);
  ASSERT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
  std::string token = CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re");
  std::string bob = SignUp("bob@example.com");
  // Bob redeems with his own session, so the membership lands on his account.
  std::string redeemed = Send("POST", "/v1/invites/" + token + "/redeem", "", bob);
  EXPECT_THAT(redeemed, StartsWith("HTTP/1.1 200")) << redeemed;
  EXPECT_EQ(ReplyBody(redeemed), R"({"tenant_id":")" + tid + R"(","role":"responder"})" "\n");
  // Bob's team list must show both the team's name and his role with its display name.
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/tenants", "", bob)),
              HasSubstr(R"("tenant_id":")" + tid + R"(","tenant_name":"Ops",)"));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/tenants", "", bob)),
              HasSubstr(R"("role":"responder","role_name":"Responder")"));

  // The minting session is bob's, so the key carries the responder role.
  std::string minted = Send("POST", "/v1/tenants/" + tid + "/keys", "", bob);
  ASSERT_THAT(minted, StartsWith("HTTP/1.1 201")) << minted;
  std::string key = CaptureInBody(minted, R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  // The key alone is the credential here, and /v1/roles answers with the role it carries.
  std::string roles = Send("GET", "/v1/roles", "", key);
  EXPECT_THAT(roles, StartsWith("HTTP/1.1 200")) << roles;
  EXPECT_THAT(ReplyBody(roles), StartsWith(R"({"role":"responder","role_name":"Responder",)"));
}

// Creates 20 custom roles, sees the 21st refused, then deletes the first while a member holds it.
TEST_F(TeamRoutes, CustomRolesMeetTheirLimitAndTheirReplacement) {
  std::string alice = SignUp("alice@example.com");
  std::string tid =
      CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", alice), R"re("id":"([0-9a-f]{16})")re");
  const std::string roles = "/v1/tenants/" + tid + "/roles";
  std::string first_id;
  for (int i = 0; i < 20; ++i) {
    std::string made = Send("POST", roles, R"({"name":"Role )" + std::to_string(i) + R"(","permissions":[]})", alice);
    ASSERT_THAT(made, StartsWith("HTTP/1.1 201")) << made;
    // Only the first role's id is kept; it has the cr_ prefix and 16 hex digits.
    if (i == 0) first_id = CaptureInBody(made, R"re("id":"(cr_[0-9a-f]{16})")re");
  }
  std::string refused = Send("POST", roles, R"({"name":"Role 20"})", alice);
  // The refusal is a 409 whose body names the limit of 20.
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(refused), "{\"error\":\"custom role limit reached\",\"limit\":20}\n");

  // The invite uses the custom role's id in place of a built-in role name.
  std::string invite = Send("POST", "/v1/tenants/" + tid + "/invites",
                            R"({"email":"bob@example.com","role":")" + first_id + R"("})", alice);
  std::string token = CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re");
  std::string bob = SignUp("bob@example.com");
  ASSERT_THAT(Send("POST", "/v1/invites/" + token + "/redeem", "", bob), StartsWith("HTTP/1.1 200"));

  // The plain delete is refused because bob holds the role. in_use counts each kind of holder: one
  // member and nothing else.
  std::string in_use = Send("DELETE", roles + "/" + first_id, "", alice);
  EXPECT_THAT(in_use, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(in_use), R"({"error":"role in use","in_use":{"members":1,"grants":0,"invites":0,"pair_codes":0}})"
                          "\n");
  // With replace_with=viewer, holders move to viewer and the delete answers 204.
  std::string moved = Send("DELETE", roles + "/" + first_id + "?replace_with=viewer", "", alice);
  EXPECT_THAT(moved, StartsWith("HTTP/1.1 204")) << moved;
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/tenants", "", bob)), HasSubstr(R"("role":"viewer","role_name":"Viewer")"));
  // 20 created minus the one deleted leaves 19 custom roles for this tenant.
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM custom_roles WHERE tenant_id = '" + tid + "'"), 19);
}

}  // namespace team_test
}  // namespace vn::e2e
