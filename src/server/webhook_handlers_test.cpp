/*
 * Tests the plain webhook routes against each storage engine through the shared integration routes
 * fixture. Call sends a request, acting as the project owner unless a member key is given. Create
 * makes integration rows that these routes then list, toggle and delete, while EndpointText,
 * AuditDetail and Audits read stored columns and audit entries back. The cases cover create
 * replies and audit reduction, every 400 and plan refusal, listing by a viewer, enable, disable
 * and delete by a member, and the viewer's 403 on each write route.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/integration_routes_test_fixture.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class WebhookHandlersTest : public IntegrationRoutesTest {
 protected:
  // Builds the exact 400 body the field rules produce, trailing newline included, from an
  // already-encoded list of field entries.
  static std::string Fields(const std::string& list) {
    return R"({"error":"validation failed","fields":[)" + list + "]}\n";
  }
};

TEST_P(WebhookHandlersTest, CreateAnswersAndAudit) {
  // A URL carrying user information, a port, a query token and a fragment, so both the echo in the
  // reply and the audit reduction are exercised.
  vn::testing::Reply generated = Call("POST", "/v1/projects/web/webhooks",
                                      R"({"url":"https://user:pw@hooks.example.com:8443/in?token=t0ps3cret#x"})");
  ASSERT_EQ(generated.status, 201) << generated.body;
  // With no secret sent, the reply carries a 32-hex id and a generated secret of "whsec_" followed
  // by 48 hex digits.
  EXPECT_THAT(Line(generated),
              MatchesRegex(R"(\{"id":"[0-9a-f]{32}","secret":"whsec_[0-9a-f]{48}",)"
                           R"("url":"https://user:pw@hooks.example.com:8443/in\?token=t0ps3cret#x"\})"));
  const std::string id(Parse(generated).Find("id")->Text());
  // The audit log, which every role reads, keeps the URL's scheme and host
  // alone: user information, path and query may each be a credential.
  EXPECT_EQ(AuditDetail(tid_, "webhook.create"), "web: https://hooks.example.com:8443");
  // Call without a key acts as the owner, so the creator stamp is the owner's id.
  EXPECT_EQ(EndpointText(id, "created_by"), owner_.id);
  EXPECT_EQ(EndpointText(id, "type"), "webhook");
  EXPECT_EQ(EndpointText(id, "name"), "");

  vn::testing::Reply supplied = Call("POST", "/v1/projects/web/webhooks",
                                     R"({"url":"https://example.com/h","secret":"mine","events":["alert.opened"]})");
  ASSERT_EQ(supplied.status, 201) << supplied.body;
  // A supplied secret is returned as given rather than replaced.
  EXPECT_THAT(supplied.body, HasSubstr(R"(","secret":"mine","url":"https://example.com/h"})"));
}

TEST_P(WebhookHandlersTest, CreateRefusals) {
  const std::string url2049 = "https://example.com/" + std::string(2049 - 20, 'a');
  const std::string reserved =
      Fields(R"({"field":"secret","rule":"reserved_prefix","message":"secret must not begin with the reserved )"
             R"(\"enc:v1:\" prefix"})");
  // Builds an array of 17 "e" entries, one above the 16 the rules allow.
  std::string events17 = "[";
  for (int i = 0; i < 17; ++i) events17 += std::string(i == 0 ? "" : ",") + "\"e\"";
  events17 += "]";
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"port 0", R"({"url":"http://example.com:0/x"})",
       Fields(R"({"field":"url","rule":"httpurl","message":"url must be an http or https URL"})")},
      {"port 70000", R"({"url":"http://example.com:70000/x"})",
       Fields(R"({"field":"url","rule":"httpurl","message":"url must be an http or https URL"})")},
      {"no url", "{}", Fields(R"({"field":"url","rule":"required","message":"url is required"})")},
      {"url too long", R"({"url":")" + url2049 + "\"}",
       Fields(R"({"field":"url","rule":"max","message":"url must be at most 2048"})")},
      {"17 events", R"({"url":"https://example.com","events":)" + events17 + "}",
       Fields(R"({"field":"events","rule":"max","message":"events must be at most 16"})")},
      {"long event", R"({"url":"https://example.com","events":[")" + std::string(65, 'e') + "\"]}",
       Fields(R"({"field":"events[0]","rule":"max","message":"events[0] must be at most 64"})")},
      {"enc:v1", R"({"url":"https://example.com","secret":"enc:v1:abc"})", reserved},
      {"enc:v2", R"({"url":"https://example.com","secret":"enc:v2:abc"})", reserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r = Call("POST", "/v1/projects/web/webhooks", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // A 201-character project id is refused while the path is addressed, with a field error on "id".
  vn::testing::Reply path = Call("POST", "/v1/projects/" + std::string(201, 'p') + "/webhooks",
                                 R"({"url":"https://example.com"})");
  EXPECT_EQ(path.status, 400);
  EXPECT_THAT(path.body, HasSubstr(R"("field":"id")"));
  // None of the refusals above may leave an audit entry.
  EXPECT_EQ(Audits(tid_, "webhook.create"), 0);

  // Under the "review" plan the create route answers 429 before storing anything.
  control_->SetTenantPlan(tid_, "review");
  vn::testing::Reply plan = Call("POST", "/v1/projects/web/webhooks", R"({"url":"https://example.com"})");
  EXPECT_EQ(plan.status, 429);
  EXPECT_EQ(plan.body, Error("closed_integrations: this plan allows no new webhooks or integrations"));
}

// Lists two rows: one made by the create route and a Slack integration made through Create, read
// back by a viewer.
TEST_P(WebhookHandlersTest, ListEveryRow) {
  vn::testing::Reply hook = Call("POST", "/v1/projects/web/webhooks", R"({"url":"https://example.com/h"})");
  ASSERT_EQ(hook.status, 201);
  const std::string id(Parse(hook).Find("id")->Text());
  const std::int64_t first = Now();
  // Advancing one second gives the two rows different created_at values, each checked in the
  // expected body.
  clock_.Advance(std::chrono::seconds(1));
  const std::string slack = Create("web", R"({"type":"slack","webhook_url":"https://hooks.slack.com/x"})");
  const std::string viewer = MemberKey("view", "viewer");
  vn::testing::Reply list = Call("GET", "/v1/projects/web/webhooks", "", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  // The viewer sees the webhook URL reduced to scheme and host, and an empty url for the Slack
  // row.
  EXPECT_EQ(list.body, R"({"endpoints":[)"
                       R"({"id":")" + id + R"(","project":"web","url":"https://example.com","enabled":true,)"
                       R"("consecutive_failures":0,"created_at":)" + std::to_string(first) + "}," +
                       R"({"id":")" + slack + R"(","project":"web","url":"","enabled":true,)"
                       R"("consecutive_failures":0,"created_at":)" + std::to_string(Now()) + "}]}\n");
  EXPECT_THAT(list.body, Not(HasSubstr("secret")));
  // A project with no endpoint rows lists an empty array, not an error.
  EXPECT_EQ(Call("GET", "/v1/projects/api/webhooks").body, "{\"endpoints\":[]}\n");
}

// A member toggles and deletes a Slack integration row through the webhook routes, showing these
// routes act on any endpoint row.
TEST_P(WebhookHandlersTest, EnableDisableDelete) {
  std::string member_id;
  const std::string member = MemberKey("mem", "member", &member_id);
  const std::string slack = Create("web", R"({"type":"slack","webhook_url":"https://hooks.slack.com/x"})");
  const std::string path = "/v1/projects/web/webhooks/" + slack;

  vn::testing::Reply missing = Call("PATCH", path, "{}", member);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, Error("enabled is required"));
  // An explicit null is refused the same way as a missing field.
  EXPECT_EQ(Call("PATCH", path, R"({"enabled":null})", member).body, Error("enabled is required"));

  vn::testing::Reply off = Call("PATCH", path, R"({"enabled":false})", member);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "{\"enabled\":false}\n");
  EXPECT_EQ(EndpointText(slack, "enabled"), "0");
  // Disabling leaves pointed_by empty; enabling afterwards sets it to the member's id.
  EXPECT_EQ(EndpointText(slack, "pointed_by"), "");
  vn::testing::Reply on = Call("PATCH", path, R"({"enabled":true})", member);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(EndpointText(slack, "pointed_by"), member_id);
  EXPECT_EQ(AuditDetail(tid_, "webhook.update"), "web/" + slack);
  // One audit entry per successful update: one for the disable, one for the enable.
  EXPECT_EQ(Audits(tid_, "webhook.update"), 2);

  // A row of project "api" addressed under "web" must answer 404 for both update and delete.
  const std::string other = Create("api", R"({"type":"apns"})");
  for (auto [method, body] : std::vector<std::pair<std::string, std::string>>{{"PATCH", R"({"enabled":true})"},
                                                                              {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    vn::testing::Reply r = Call(method, "/v1/projects/web/webhooks/" + other, body, member);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Error("unknown endpoint"));
  }
  vn::testing::Reply gone = Call("DELETE", path, "", member);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "webhook.delete"), "web/" + slack);
  // Deleting the same row again answers 404.
  EXPECT_EQ(Call("DELETE", path, "", member).status, 404);
}

// Sends the same body to each write route, so the viewer's 403 cannot come from body validation.
TEST_P(WebhookHandlersTest, Roles) {
  const std::string viewer = MemberKey("view", "viewer");
  const std::string id = Create("web", R"({"type":"apns"})");
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/projects/web/webhooks"},
           {"PATCH", "/v1/projects/web/webhooks/" + id},
           {"DELETE", "/v1/projects/web/webhooks/" + id}}) {
    SCOPED_TRACE(method);
    vn::testing::Reply r = Call(method, target, R"({"url":"https://example.com","enabled":false})", viewer);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Error("member role or above required"));
  }
  // The refused PATCH must not have changed the row, which stays enabled.
  EXPECT_EQ(EndpointText(id, "enabled"), "1");
}

// Runs every test above once per storage engine.
VN_INSTANTIATE_ENGINES(WebhookHandlersTest);

}  // namespace
}  // namespace vn::server
