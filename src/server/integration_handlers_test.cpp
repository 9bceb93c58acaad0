#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "server/integration_routes_test_fixture.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class IntegrationHandlersTest : public IntegrationRoutesTest {
 protected:
  static std::string Problems(const std::string& list) {
    return R"({"error":"request could not be processed","errors":[)" + list + "]}\n";
  }
};

TEST_P(IntegrationHandlersTest, CreateAnswers) {
  vn::testing::Reply generated =
      Call("POST", "/v1/projects/web/integrations", R"({"type":"webhook","url":"https://example.com/hook"})");
  ASSERT_EQ(generated.status, 201) << generated.body;
  EXPECT_THAT(Line(generated), MatchesRegex(R"(\{"id":"[0-9a-f]{32}","type":"webhook","name":"",)"
                                           R"("secret":"whsec_[0-9a-f]{48}"\})"));
  EXPECT_EQ(std::string(Parse(generated).Find("secret")->Text()).size(), 54u);
  EXPECT_EQ(AuditDetail(tid_, "integration.create"), "web: webhook");
  const std::string id(Parse(generated).Find("id")->Text());
  EXPECT_EQ(EndpointText(id, "created_by"), owner_.id);

  vn::testing::Reply supplied = Call("POST", "/v1/projects/web/integrations",
                                     R"({"type":"webhook","name":"ops","url":"https://example.com/h","secret":"mine"})");
  ASSERT_EQ(supplied.status, 201) << supplied.body;
  EXPECT_THAT(supplied.body, HasSubstr(R"("type":"webhook","name":"ops","secret":"mine"})"));

  vn::testing::Reply slack = Call("POST", "/v1/projects/web/integrations",
                                  R"({"type":"slack","webhook_url":"https://hooks.slack.com/services/T/B/x"})");
  ASSERT_EQ(slack.status, 201) << slack.body;
  EXPECT_THAT(Line(slack), MatchesRegex(R"(\{"id":"[0-9a-f]{32}","type":"slack","name":""\})"));
  EXPECT_EQ(Audits(tid_, "integration.create"), 3);
}

TEST_P(IntegrationHandlersTest, CreateRefusals) {
  const std::string url2048 = "https://example.com/" + std::string(2048 - 20, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"email", R"({"type":"email"})", Problems(R"("type must be webhook, telegram, slack, discord, or apns")")},
      {"apns with a token", R"({"type":"apns","token":"t"})", Problems(R"("apns accepts no credential fields")")},
      {"url of 2049 characters", R"({"type":"webhook","url":")" + url2048 + R"(a"})", Problems(R"("url too long")")},
      {"two messages", R"({"type":"webhook","events":["1","2","3","4","5","6","7","8","9","10","11","12","13","14",)"
                       R"("15","16","17"]})",
       Problems(R"("url is required","too many events")")},
      {"enc:v1", R"({"type":"webhook","url":"https://example.com","secret":"enc:v1:x"})",
       Problems(R"("secret must not begin with the reserved \"enc:v1:\" prefix")")},
      {"enc:v2", R"({"type":"webhook","url":"https://example.com","secret":"enc:v2:x"})",
       Problems(R"("secret must not begin with the reserved \"enc:v1:\" prefix")")},
      {"discord port", R"({"type":"discord","webhook_url":"https://discord.com:443/api/webhooks/1/x"})",
       Problems(R"x("webhook_url must be a Discord webhook URL (https://discord.com/api/webhooks/...)")x")},
      {"relay look-alike", R"({"type":"webhook","url":"https://example.com","name":"  VIGILNEST.COM RELAY "})",
       Problems(R"("name is reserved for the relay")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r = Call("POST", "/v1/projects/web/integrations", c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, c.reply);
  }
  vn::testing::Reply bad = Call("POST", "/v1/projects/web/integrations", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Error("malformed JSON body"));
  vn::testing::Reply exact = Call("POST", "/v1/projects/web/integrations", R"({"type":"webhook","url":")" + url2048 + "\"}");
  EXPECT_EQ(exact.status, 201) << exact.body;
  vn::testing::Reply discord =
      Call("POST", "/v1/projects/web/integrations", R"({"type":"discord","webhook_url":"https://discord.com/api/webhooks/"})");
  EXPECT_EQ(discord.status, 201) << discord.body;
  EXPECT_EQ(Audits(tid_, "integration.create"), 2);
}

TEST_P(IntegrationHandlersTest, PortsTheIntegrationCheckDoesNotExamine) {
  for (const char* url : {"http://example.com:0/x", "http://example.com:70000/x"}) {
    SCOPED_TRACE(url);
    vn::testing::Reply r =
        Call("POST", "/v1/projects/web/integrations", std::string(R"({"type":"webhook","url":")") + url + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
  }
}

TEST_P(IntegrationHandlersTest, PlanClosesIntegrations) {
  const std::string id = Create("web", R"({"type":"telegram","token":"1:a","chat_id":"42"})");
  control_->SetTenantPlan(tid_, "review");
  vn::testing::Reply create = Call("POST", "/v1/projects/web/integrations", R"({"type":"apns"})");
  EXPECT_EQ(create.status, 429);
  EXPECT_EQ(create.body, Error("closed_integrations: this plan allows no new webhooks or integrations"));
  EXPECT_FALSE(create.header.Get("Retry-After").has_value());
  // A new token alone does not re-point, yet the plan still refuses it.
  vn::testing::Reply token = Call("PUT", "/v1/projects/web/integrations/" + id, R"({"token":"2:b"})");
  EXPECT_EQ(token.status, 429);
  EXPECT_EQ(token.body, Error("closed_integrations: this plan does not allow an existing integration's "
                              "destination or credentials to change"));
  // A rename is no change of destination or credentials.
  EXPECT_EQ(Call("PUT", "/v1/projects/web/integrations/" + id, R"({"name":"pager"})").status, 200);
  EXPECT_EQ(Call("POST", "/v1/projects/web/integrations/" + id + "/disable").status, 200);
  EXPECT_EQ(Call("POST", "/v1/projects/web/integrations/" + id + "/enable").status, 200);
}

TEST_P(IntegrationHandlersTest, ListAndRead) {
  const std::string hook = Create("web", R"({"type":"webhook","url":"https://example.com/h","secret":"s3cret",)"
                                         R"("events":["alert.opened","alert.resolved"]})");
  const std::string slack = Create("web", R"({"type":"slack","name":"chat","webhook_url":"https://hooks.slack.com/x"})");
  const std::string relay = InsertRelayRow("web");
  Create("api", R"({"type":"apns"})");
  // A row left from before pointers were recorded waits for review.
  StoreExec("UPDATE webhook_endpoints SET pointer_review = 1 WHERE id = '" + slack + "'");

  const std::string viewer = MemberKey("view", "viewer");
  vn::testing::Reply list = Call("GET", "/v1/projects/web/integrations", "", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr(R"({"id":")" + hook + R"(","project":"web","type":"webhook",)"
                                   R"("url":"https://example.com","enabled":true,)"
                                   R"("event_filter":"alert.opened,alert.resolved","consecutive_failures":0,)"
                                   R"("created_at":)" + std::to_string(Now()) + R"(,"pointer_review":false})"));
  EXPECT_THAT(list.body, HasSubstr(R"({"id":")" + slack + R"(","project":"web","type":"slack","name":"chat",)"
                                   R"("enabled":true,"consecutive_failures":0,"created_at":)" +
                                   std::to_string(Now()) + R"(,"pointer_review":true})"));
  EXPECT_THAT(list.body, HasSubstr(R"("id":")" + relay + R"(","project":"web","type":"webhook","name":"vigilnest)"));
  EXPECT_THAT(list.body, Not(HasSubstr("s3cret")));
  EXPECT_THAT(list.body, Not(HasSubstr("hooks.slack.com")));
  EXPECT_THAT(list.body, Not(HasSubstr("relay-secret")));
  EXPECT_THAT(list.body, Not(HasSubstr("apns")));

  vn::testing::Reply one = Call("GET", "/v1/projects/web/integrations/" + slack, "", viewer);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_THAT(one.body, ::testing::StartsWith(R"({"id":")" + slack + R"(","project":"web","type":"slack")"));
  EXPECT_THAT(one.body, HasSubstr(R"("pointer_review":true})"));

  vn::testing::Reply empty = Call("GET", "/v1/projects/api/integrations", "", viewer);
  EXPECT_THAT(empty.body, HasSubstr(R"("type":"apns")"));
  EXPECT_THAT(empty.body, Not(HasSubstr("device_count")));

  // The team-wide list: every project the caller sees.
  vn::testing::Reply team = Call("GET", "/v1/integrations", "", viewer);
  ASSERT_EQ(team.status, 200) << team.body;
  EXPECT_THAT(team.body, HasSubstr(R"("project":"api","type":"apns")"));
  EXPECT_THAT(team.body, HasSubstr(slack));
  const std::string limited = MemberKey("lim", "member", nullptr, {"api"}, "viewer");
  vn::testing::Reply narrowed = Call("GET", "/v1/integrations", "", limited);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  EXPECT_THAT(narrowed.body, HasSubstr(R"("project":"api","type":"apns")"));
  EXPECT_THAT(narrowed.body, Not(HasSubstr(R"("project":"web")")));
}

// A URL may carry a credential in its user information, its path (a chat
// service's incoming-webhook URL) or its query: a project's own list
// answers it in full only to a caller who may point the project's
// endpoints anywhere ("integrations:write" there); everyone else, the
// team-wide list and the audit log get its scheme and host alone.
TEST_P(IntegrationHandlersTest, URLsAreAnsweredInFullOnlyToWriters) {
  struct Hook {
    std::string url, shown;
    std::vector<std::string> hidden;  // never in a redacted answer
  };
  const std::string long_path = "/services/T0/B0/" + std::string(300, 'Z') + "s3cr3t";
  const std::vector<Hook> hooks = {
      {"https://root.example.com/", "https://root.example.com", {}},
      {"https://bare.example.com", "https://bare.example.com", {}},
      {"https://hooks.example.com" + long_path, "https://hooks.example.com", {"/services", "s3cr3t"}},
      {"https://query.example.com:8443/in/box?token=s3cr3t", "https://query.example.com:8443", {"/in", "s3cr3t"}},
      {"https://ops:pa55@user.example.com/in?token=s3cr3t#frag", "https://user.example.com", {"pa55", "/in", "s3cr3t"}},
  };
  // Many reads: past the free plan's request burst.
  control_->SetTenantPlan(tid_, "pro");
  std::vector<std::string> ids;
  for (const Hook& h : hooks) {
    SCOPED_TRACE(h.url);
    vn::testing::Reply created = Call("POST", "/v1/projects/web/webhooks", R"({"url":")" + h.url + R"("})");
    ASSERT_EQ(created.status, 201) << created.body;
    ids.emplace_back(Parse(created).Find("id")->Text());
    EXPECT_EQ(AuditDetail(tid_, "webhook.create"), "web: " + h.shown);
    // The next row is the newest by its time alone.
    clock_.Advance(std::chrono::seconds(1));
  }
  struct Caller {
    std::string name, key;
    bool full;
  };
  const std::vector<Caller> callers = {
      {"owner", key_, true},
      {"member", MemberKey("mem", "member"), true},
      {"viewer", MemberKey("view", "viewer"), false},
      {"limited to web as a viewer", MemberKey("limv", "member", {"web"}, "viewer"), false},
      {"limited to web as a member", MemberKey("limm", "viewer", {"web"}, "member"), true},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      const Hook& h = hooks[i];
      SCOPED_TRACE(h.url);
      for (const std::string& target :
           std::vector<std::string>{"/v1/projects/web/integrations", "/v1/projects/web/integrations/" + ids[i],
                                    "/v1/integrations", "/v1/projects/web/webhooks"}) {
        SCOPED_TRACE(target);
        // The team-wide list answers the redacted form to everyone.
        const bool full = c.full && target != "/v1/integrations";
        vn::testing::Reply r = Call("GET", target, "", c.key);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_THAT(r.body, HasSubstr(R"("url":")" + (full ? h.url : h.shown) + R"(")"));
        if (full) continue;
        for (const std::string& secret : h.hidden) EXPECT_THAT(r.body, Not(HasSubstr(secret)));
      }
    }
  }
}

TEST_P(IntegrationHandlersTest, UpdateSemantics) {
  std::string member_id;
  const std::string member = MemberKey("mem", "member", &member_id);
  const std::string id =
      Create("web", R"({"type":"telegram","name":"pager","token":"1:a","chat_id":"42","events":["alert.opened"]})");
  StoreExec("UPDATE webhook_endpoints SET pointer_review = 1 WHERE id = '" + id + "'");
  const std::string path = "/v1/projects/web/integrations/" + id;

  // An empty body changes nothing visible; a member without members:write
  // leaves the review flag.
  vn::testing::Reply same = Call("PUT", path, "{}", member);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, "{\"updated\":true}\n");
  EXPECT_EQ(EndpointText(id, "name"), "pager");
  EXPECT_EQ(EndpointText(id, "event_filter"), "alert.opened");
  EXPECT_EQ(EndpointText(id, "pointer_review"), "1");
  EXPECT_EQ(AuditDetail(tid_, "integration.update"), "web/" + id);
  // The same by the owner is a review.
  ASSERT_EQ(Call("PUT", path, "{}").status, 200);
  EXPECT_EQ(EndpointText(id, "pointer_review"), "0");
  EXPECT_EQ(EndpointText(id, "pointed_by"), "");

  // A new token alone does not re-point.
  ASSERT_EQ(Call("PUT", path, R"({"token":"2:b"})", member).status, 200);
  EXPECT_EQ(EndpointText(id, "pointed_by"), "");
  // A new chat does.
  ASSERT_EQ(Call("PUT", path, R"({"chat_id":"43"})", member).status, 200);
  EXPECT_EQ(EndpointText(id, "pointed_by"), member_id);
  // The same chat again does not.
  ASSERT_EQ(Call("PUT", path, R"({"chat_id":"43"})").status, 200);
  EXPECT_EQ(EndpointText(id, "pointed_by"), member_id);

  ASSERT_EQ(Call("PUT", path, R"({"name":"","events":[]})").status, 200);
  EXPECT_EQ(EndpointText(id, "name"), "");
  EXPECT_EQ(EndpointText(id, "event_filter"), "");

  vn::testing::Reply bad = Call("PUT", path, R"({"type":"webhook","token":"no spaces"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, Problems(R"("token has an invalid format")"));
  vn::testing::Reply reserved = Call("PUT", path, R"({"name":"Vigilnest.com Relay"})");
  EXPECT_EQ(reserved.status, 422);
  EXPECT_EQ(reserved.body, Problems(R"("name is reserved for the relay")"));
}

TEST_P(IntegrationHandlersTest, EnableStampsThePointer) {
  std::string member_id;
  const std::string member = MemberKey("mem", "member", &member_id);
  const std::string id = Create("web", R"({"type":"apns"})");
  StoreExec("UPDATE webhook_endpoints SET pointer_review = 1 WHERE id = '" + id + "'");
  vn::testing::Reply off = Call("POST", "/v1/projects/web/integrations/" + id + "/disable", "", member);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "{\"enabled\":false}\n");
  EXPECT_EQ(EndpointText(id, "enabled"), "0");
  EXPECT_EQ(EndpointText(id, "pointed_by"), "");
  vn::testing::Reply on = Call("POST", "/v1/projects/web/integrations/" + id + "/enable", "", member);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "{\"enabled\":true}\n");
  EXPECT_EQ(EndpointText(id, "enabled"), "1");
  EXPECT_EQ(EndpointText(id, "pointed_by"), member_id);
  EXPECT_EQ(EndpointText(id, "pointer_review"), "0");
  EXPECT_EQ(Audits(tid_, "integration.update"), 2);

  vn::testing::Reply gone = Call("DELETE", "/v1/projects/web/integrations/" + id, "", member);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "integration.delete"), "web/" + id);
}

TEST_P(IntegrationHandlersTest, RelayRowIsManagedElsewhere) {
  const std::string relay = InsertRelayRow("web");
  const std::string base = "/v1/projects/web/integrations/" + relay;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"PUT", base, R"({"name":"x"})"},
      {"DELETE", base, ""},
      {"POST", base + "/enable", ""},
      {"POST", base + "/disable", ""},
      {"PATCH", "/v1/projects/web/webhooks/" + relay, R"({"enabled":false})"},
      {"DELETE", "/v1/projects/web/webhooks/" + relay, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    vn::testing::Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, Error("managed by /v1/relay"));
  }
  EXPECT_EQ(EndpointText(relay, "enabled"), "1");
  EXPECT_EQ(StoreInt("SELECT COUNT(*) FROM webhook_endpoints"), 1);
}

TEST_P(IntegrationHandlersTest, NotFound) {
  const std::string other = Create("api", R"({"type":"apns"})");
  for (const std::string& id : {std::string("nope"), other}) {
    const std::string base = "/v1/projects/web/integrations/" + id;
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", base}, {"PUT", base}, {"DELETE", base}, {"POST", base + "/enable"},
             {"POST", base + "/disable"}, {"GET", base + "/deliveries"}}) {
      SCOPED_TRACE(method + " " + target);
      vn::testing::Reply r = Call(method, target, method == "PUT" ? "{}" : "");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, Error("unknown integration"));
    }
  }
  vn::testing::Reply project = Call("GET", "/v1/projects/nope/integrations");
  EXPECT_EQ(project.status, 404);
  EXPECT_EQ(project.body, Error("unknown project"));
}

TEST_P(IntegrationHandlersTest, RolesAndProjectLimits) {
  const std::string id = Create("web", R"({"type":"apns"})");
  const std::string viewer = MemberKey("view", "viewer");
  const std::string base = "/v1/projects/web/integrations";
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", base}, {"PUT", base + "/" + id}, {"DELETE", base + "/" + id},
           {"POST", base + "/" + id + "/enable"}, {"POST", base + "/" + id + "/disable"},
           {"POST", base + "/" + id + "/test"}}) {
    SCOPED_TRACE(method + " " + target);
    vn::testing::Reply r = Call(method, target, "{}", viewer);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Error("member role or above required"));
  }
  const std::string limited = MemberKey("lim", "member", nullptr, {"api"}, "member");
  vn::testing::Reply hidden = Call("GET", base + "/" + id, "", limited);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, Error("unknown project"));
  EXPECT_EQ(Call("POST", "/v1/projects/api/integrations", R"({"type":"apns"})", limited).status, 201);
}

VN_INSTANTIATE_ENGINES(IntegrationHandlersTest);

}  // namespace
}  // namespace vn::server
