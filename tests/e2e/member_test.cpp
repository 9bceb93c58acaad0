// Members on the real daemon, on both engines: a role change that hands out
// member management asks for the password, the last owner cannot be
// removed, and removing a member takes them off call, switches off the
// webhook they made and deletes their private view, answering the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Schedules live under the project "web", which the base fixture provides.
constexpr const char* kSchedules = "/v1/projects/web/oncall/schedules";

// Adds a second account, bob, to the tenant as a plain member, through a real invite, signup and
// redeem.
class Members : public IngestDaemon {
 protected:
  // Webhooks to loopback are accepted; nothing is ever delivered here.
  Members() { extra_args_ = {"--unsafe-loopback-webhooks"}; }

  // The owner's session_ and the tenant tid_ come from the base class's SetUp.
  void SetUp() override {
    IngestDaemon::SetUp();
    // If the base skipped this engine or failed, session_ cannot be used, so nothing more is set
    // up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Account IDs are 24 hex characters, read from the owner's own /v1/me.
    owner_id_ = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("account":\{"id":"([0-9a-f]{24})")re");
    ASSERT_FALSE(owner_id_.empty());
    // The invite is made before bob exists and is bound to his email with the role "member".
    const std::string invite = Send("POST", "/v1/tenants/" + tid_ + "/invites",
                                    R"({"email":"bob@example.com","role":"member"})", session_);
    ASSERT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
    // Bob signs up with the invited email. Signup takes no credential, and it returns both his
    // account ID and his session.
    const std::string signup =
        Send("POST", "/v1/signup", R"({"email":"bob@example.com","password":"correct-horse"})", "");
    bob_id_ = CaptureInBody(signup, R"re("account":\{"id":"([0-9a-f]{24})")re");
    bob_session_ = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    // The invite token is 48 bare hex characters, taken from the invite reply. Bob redeems it with
    // his own session.
    ASSERT_THAT(Send("POST", "/v1/invites/" + CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re") + "/redeem",
                     "", bob_session_),
                StartsWith("HTTP/1.1 200"));
  }

  // Path of one member of this tenant, by account ID.
  std::string Member(const std::string& aid) { return "/v1/tenants/" + tid_ + "/members/" + aid; }
  // Runs `sql` on the tenant's store; the daemon must be stopped.
  void StoreExec(const std::string& sql, std::initializer_list<dialect::Value> args) {
    // Opens the tenant's store through the engine's dialect, bypassing the daemon. Close runs
    // before returning so the next Start can open the store.
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    st->DB().Exec(sql, args);
    st->Close();
  }

  std::string owner_id_, bob_id_, bob_session_;
};

// Promotion to Admin hands out member management, so the owner must prove the password again.
TEST_P(Members, MakingAnAdminAsksForTheCurrentPassword) {
  const std::string bare = Send("PUT", Member(bob_id_), R"({"role":"admin"})", session_);
  EXPECT_THAT(bare, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(bare),
            R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required",)"
            R"("message":"granting the Admin role requires your current password"}]})"
            "\n");

  const std::string proven =
      Send("PUT", Member(bob_id_), R"({"role":"admin","current_password":"correct-horse"})", session_);
  ASSERT_THAT(proven, StartsWith("HTTP/1.1 200")) << proven;
  // The exact answer: tenant_name is empty and projects is null for this member.
  EXPECT_EQ(ReplyBody(proven), R"({"tenant_id":")" + tid_ + R"(","tenant_name":"","account_id":")" + bob_id_ +
                                   R"(","role":"admin","role_name":"Admin","email":"bob@example.com",)"
                                   R"("projects":null})"
                                   "\n");
  // Bob lists the members with his own session, now as an admin.
  const std::string listed = Send("GET", "/v1/tenants/" + tid_ + "/members", "", bob_session_);
  ASSERT_THAT(listed, StartsWith("HTTP/1.1 200")) << listed;
  // Both joined within the same second: the list's order is then by account.
  EXPECT_THAT(ReplyBody(listed), StartsWith(R"({"members":[{"tenant_id":")"));
  EXPECT_THAT(ReplyBody(listed), HasSubstr(R"("account_id":")" + owner_id_ + R"(","role":"owner","role_name":"Owner")"));
  EXPECT_THAT(ReplyBody(listed), HasSubstr(R"("account_id":")" + bob_id_ + R"(","role":"admin","role_name":"Admin")"));
}

// The rule holds whether or not a password is given: both bodies get the same 409.
TEST_P(Members, TheLastOwnerCannotBeRemoved) {
  for (const std::string body : {"", R"({"current_password":"correct-horse"})"}) {
    SCOPED_TRACE(body);
    const std::string refused = Send("DELETE", Member(owner_id_), body, session_);
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 409"));
    EXPECT_EQ(ReplyBody(refused), "{\"error\":\"cannot remove the last owner of a tenant\"}\n");
  }
  EXPECT_THAT(Send("GET", "/v1/tenants/" + tid_ + "/members", "", session_), HasSubstr(owner_id_));
}

TEST_P(Members, RemovalTakesTheMemberOffCallAndSwitchesOffWhatTheyMade) {
  // Bob's own key, so the webhook below counts as made by him.
  const std::string bob_key = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", bob_session_),
                                            R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  ASSERT_FALSE(bob_key.empty());
  // Bob and the owner share one layer with daily shifts (1440 minutes), so removing bob must leave
  // the owner in it.
  const std::string schedule =
      Send("POST", kSchedules,
           R"({"name":"primary","layers":[{"participants":[")" + bob_id_ + R"(",")" + owner_id_ +
               R"("],"rotation_start":1700000000,"shift_minutes":1440}]})",
           key_);
  ASSERT_THAT(schedule, StartsWith("HTTP/1.1 201")) << schedule;
  const std::string sid = CaptureInBody(schedule, R"re("id":"([0-9a-f]{32})")re");
  // A loopback URL is accepted only because the constructor passes the loopback flag. Port 9 is
  // never contacted here.
  const std::string hook = Send("POST", "/v1/projects/web/webhooks", R"({"url":"http://127.0.0.1:9/hook"})", bob_key);
  ASSERT_THAT(hook, StartsWith("HTTP/1.1 201")) << hook;
  const std::string wid = CaptureInBody(hook, R"re("id":"([^"]+)")re");
  ASSERT_FALSE(wid.empty()) << hook;

  // StoreExec needs the daemon stopped.
  Stop();
  // No route makes views yet: one private and one shared view of bob's.
  for (const auto& [id, shared] : std::vector<std::pair<std::string, std::int64_t>>{{"v1", 0}, {"v2", 1}}) {
    StoreExec(
        "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
        "updated_at) VALUES (?, ?, '', '{}', '1h', '[]', ?, ?, 1, 1)",
        {id, "view " + id, bob_id_, shared});
  }
  Start();

  // The owner removes bob without giving a password.
  const std::string removed = Send("DELETE", Member(bob_id_), "", session_);
  ASSERT_THAT(removed, StartsWith("HTTP/1.1 200")) << removed;
  EXPECT_EQ(ReplyBody(removed), R"({"removed":")" + bob_id_ +
                                    R"(","schedules":["web/primary"],"escalations":[],"overrides":[],)"
                                    R"("disabled":[{"kind":"webhook","project":"web","id":")" + wid +
                                    // The report names the endpoint by scheme and host: its
                                    // path may be the credential.
                                    R"(","type":"webhook","url":"http://127.0.0.1:9"}],"sources":[]})"
                                    "\n");
  // Parsing the body confirms that every report list is a JSON array, even when it is empty.
  base::JsonValue report = base::ParseJSONDocument(ReplyBody(removed));
  for (const char* list : {"schedules", "escalations", "overrides", "disabled", "sources"}) {
    SCOPED_TRACE(list);
    ASSERT_NE(report.Find(list), nullptr);
    EXPECT_EQ(report.Find(list)->kind(), base::JsonValue::Kind::kArray);
  }

  // The schedule survives the removal, with bob gone and the owner still in it.
  const std::string after = Send("GET", std::string(kSchedules) + "/" + sid, "", key_);
  ASSERT_THAT(after, StartsWith("HTTP/1.1 200")) << after;
  EXPECT_THAT(ReplyBody(after), Not(HasSubstr(bob_id_)));
  EXPECT_THAT(ReplyBody(after), HasSubstr(owner_id_));
  // The webhook is kept but switched off. No endpoint remains enabled.
  const std::string hooks = Send("GET", "/v1/projects/web/webhooks", "", key_);
  ASSERT_THAT(hooks, StartsWith("HTTP/1.1 200")) << hooks;
  EXPECT_THAT(ReplyBody(hooks), HasSubstr(R"("id":")" + wid + "\""));
  EXPECT_THAT(ReplyBody(hooks), HasSubstr(R"("enabled":false)"));
  EXPECT_THAT(ReplyBody(hooks), Not(HasSubstr(R"("enabled":true)")));
  EXPECT_THAT(Send("GET", "/v1/tenants/" + tid_ + "/members", "", session_), Not(HasSubstr(bob_id_)));

  // StoreCount reads the store after the daemon has stopped.
  Stop();
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM views WHERE id = 'v1'"), 0) << "the private view goes";
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM views WHERE id = 'v2'"), 1) << "the shared view stays";
}

// Runs every Members test once on each engine.
VN_INSTANTIATE_ENGINES(Members);

}  // namespace
}  // namespace vn::e2e
