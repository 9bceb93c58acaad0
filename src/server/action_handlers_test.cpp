/*
 * Tests of the action routes, run once per storage engine through VN_INSTANTIATE_ENGINES. Each
 * test drives the handlers with the fixture's Call helper and compares statuses and exact reply
 * bodies. SetUp installs a guarded executor, which refuses a loopback target, and keeps a loopback
 * executor that tests switch to when they need a local StubServer to answer. The tests cover
 * validation and cap refusals, the hiding of header values, bodies and URL credentials, the
 * re-supply rule on a changed destination, rule references, closed plans, test calls, manual runs
 * and the execution log limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "action/executor.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "testing/alert_rows.h"
#include "testing/engines.h"
#include "testing/stub_server.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vn::testing::StubRequest;
using vn::testing::StubResponse;
using vn::testing::StubServer;

class ActionHandlersTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the engine is unavailable the base fixture skips, and no executor is built.
    if (IsSkipped()) return;
    guarded_ = action::Executor::New(std::chrono::seconds(10));
    loopback_ = action::Executor::NewLoopbackForTests(std::chrono::seconds(10));
    // The guarded executor is the default. Tests that need a reachable target swap in loopback_
    // with SetActionExecutor.
    server_->SetActionExecutor(guarded_.get());
  }

  // Returns the new ID, or "" when the reply has none. EXPECT rather than ASSERT lets the calling
  // test go on to show later failures.
  std::string Create(const std::string& body, const std::string& project = "web") {
    vn::testing::Reply r = Call("POST", "/v1/projects/" + project + "/actions", body);
    EXPECT_EQ(r.status, 201) << r.body;
    const base::JsonValue doc = Parse(r);
    const base::JsonValue* id = doc.Find("id");
    return id == nullptr ? "" : std::string(id->Text());
  }
  static std::string Def(const std::string& name, const std::string& url, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","method":"POST","url":")" + url + "\"" + extra + "}";
  }
  // The exact body of a 400 validation reply, trailing newline included.
  static std::string Fields(const std::string& list) {
    return R"({"error":"validation failed","fields":[)" + list + "]}\n";
  }
  std::string Path(const std::string& id, const std::string& rest = "") {
    return "/v1/projects/web/actions/" + id + rest;
  }

  std::unique_ptr<action::Executor> guarded_;
  std::unique_ptr<action::Executor> loopback_;
};

TEST_P(ActionHandlersTest, CreateRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // empty: only the status is checked
  };
  // Header cases fail the printascii rule. The 64 KB body exceeds the 8192 limit, and 61 and -1
  // fall outside the 0 to 60 timeout range.
  const Case cases[] = {
      {"reserved body prefix", Def("a", "https://ops.example.com/x", R"(,"body":"enc:v2:x")"), 400,
       Fields(R"({"field":"body","rule":"reserved_prefix","message":"body must not begin with the reserved )"
              R"(\"enc:v1:\" prefix"})")},
      {"timeout 61", Def("a", "https://ops.example.com/x", R"(,"timeout_seconds":61)"), 400, ""},
      {"negative timeout", Def("a", "https://ops.example.com/x", R"(,"timeout_seconds":-1)"), 400, ""},
      {"method HEAD", R"({"name":"a","method":"HEAD","url":"https://ops.example.com/x"})", 400, ""},
      {"ftp url", Def("a", "ftp://ops.example.com/x"), 400, ""},
      {"no name", R"({"method":"POST","url":"https://ops.example.com/x"})", 400, ""},
      {"CR LF in a header value", Def("a", "https://ops.example.com/x", R"(,"headers":{"X-A":"v\r\nX-B: injected"})"),
       400, ""},
      {"CR LF in a header name", Def("a", "https://ops.example.com/x", R"(,"headers":{"X-A\r\nX-B":"v"})"), 400, ""},
      {"empty header name", Def("a", "https://ops.example.com/x", R"(,"headers":{"":"v"})"), 400, ""},
      {"64 KB body", Def("a", "https://ops.example.com/x", R"(,"body":")" + std::string(65536, 'x') + "\""), 400,
       ""},
      {"unknown event", Def("a", "https://ops.example.com/x", R"(,"events":["alert.resolved"])"), 400, ""},
      {"unknown project", Def("a", "https://ops.example.com/x"), 404, Error("unknown project")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the unknown-project case addresses a different project.
    const std::string project = std::string(c.name) == "unknown project" ? "nope" : "web";
    vn::testing::Reply r = Call("POST", "/v1/projects/" + project + "/actions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // No refused create may have left a row behind.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM actions"), 0);
}

TEST_P(ActionHandlersTest, TheFiftyFirstActionAndADuplicateNameAreRefused) {
  // A plan without a request rate, so fifty creates in a row are served.
  control_->SetTenantPlan(tid_, "enterprise");
  for (int i = 0; i < 50; ++i) Create(Def("a" + std::to_string(i), "https://ops.example.com/x"));
  vn::testing::Reply full = Call("POST", "/v1/projects/web/actions", Def("more", "https://ops.example.com/x"));
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body, Error("action limit reached"));
  // The cap and the name check are per project: a0 is accepted in api although web already has
  // one.
  Create(Def("a0", "https://ops.example.com/x"), "api");
  vn::testing::Reply dup = Call("POST", "/v1/projects/api/actions", Def("a0", "https://ops.example.com/y"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, Error("an action with that name already exists"));
}

TEST_P(ActionHandlersTest, ReadsShowHeaderNamesButNeverValuesOrTheBody) {
  const std::string id = Create(Def("restart", "https://ops.example.com/restart?token=t0ps3cret",
                                    R"(,"headers":{"X-Token":"hdr-s3cret","Accept":"x"},"body":"body-s3cret",)"
                                    R"("events":["alert.escalated","alert.opened"])"));
  EXPECT_EQ(AuditDetail(tid_, "action.create"), "web/restart");
  vn::testing::Reply got = Call("GET", Path(id));
  ASSERT_EQ(got.status, 200) << got.body;
  // Header names come back as Accept before X-Token, not in request order, while events keep
  // request order. The owner key sees the URL with its query.
  EXPECT_EQ(got.body, R"({"id":")" + id +
                          R"(","project":"web","name":"restart","method":"POST",)"
                          R"("url":"https://ops.example.com/restart?token=t0ps3cret","header_keys":["Accept","X-Token"],)"
                          R"("has_body":true,"timeout_seconds":10,"event_filter":"alert.escalated,alert.opened",)"
                          R"("enabled":true,"created_at":)" +
                          std::to_string(Now()) + R"(,"pointer_review":false})" + "\n");
  vn::testing::Reply list = Call("GET", "/v1/projects/web/actions");
  ASSERT_EQ(list.status, 200);
  for (const char* secret : {"hdr-s3cret", "body-s3cret"}) {
    EXPECT_THAT(got.body, Not(HasSubstr(secret)));
    EXPECT_THAT(list.body, Not(HasSubstr(secret)));
  }
  // A viewer reads the action, but not the credential in its URL.
  const std::string viewer = MemberKey("viewer", "viewer");
  vn::testing::Reply seen = Call("GET", Path(id), "", viewer);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_THAT(seen.body, HasSubstr(R"("url":"https://ops.example.com")"));
  EXPECT_THAT(seen.body, Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(Call("GET", "/v1/projects/web/actions", "", viewer).body, Not(HasSubstr("t0ps3cret")));

  // A timeout of 0 is stored as 10. With no headers or body, both omitempty keys are absent.
  const std::string plain = Create(Def("plain", "https://ops.example.com/x", R"(,"timeout_seconds":0)"));
  vn::testing::Reply p = Call("GET", Path(plain));
  EXPECT_THAT(p.body, Not(HasSubstr("header_keys")));
  EXPECT_THAT(p.body, Not(HasSubstr("has_body")));
  EXPECT_THAT(p.body, HasSubstr(R"("timeout_seconds":10,"event_filter":"alert.opened")"));
  EXPECT_EQ(Call("GET", Path("00ff")).body, Error("unknown action"));
  // A non-hex ID fails the path rule with 400 before any lookup.
  EXPECT_EQ(Call("GET", Path("not-hex")).status, 400);
}

TEST_P(ActionHandlersTest, SealedValuesAreNotCarriedToANewDestination) {
  const std::string id = Create(Def("restart", "https://ops.example.com/a",
                                    R"(,"headers":{"X-Token":"t"},"body":"b","timeout_seconds":30)"));
  const std::string msg =
      " must be re-supplied when the url or method changes; the stored value is sealed and is not sent to a new "
      "destination";
  // The destination changed and neither headers nor body was given, so both are reported.
  vn::testing::Reply moved = Call("PUT", Path(id), Def("restart", "https://elsewhere.example.com/a"));
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, Fields(R"({"field":"headers","rule":"required_on_redirect","message":"headers)" + msg +
                               R"("},{"field":"body","rule":"required_on_redirect","message":"body)" + msg + "\"}"));
  vn::testing::Reply cleared =
      Call("PUT", Path(id), Def("restart", "https://elsewhere.example.com/a", R"(,"headers":{},"body":"")"));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "{\"updated\":true}\n");
  vn::testing::Reply got = Call("GET", Path(id));
  EXPECT_THAT(got.body, Not(HasSubstr("header_keys")));
  EXPECT_THAT(got.body, HasSubstr(R"("timeout_seconds":10)")) << "an omitted timeout resets";

  // The same destination keeps what is omitted.
  Call("PUT", Path(id), Def("restart", "https://elsewhere.example.com/a", R"(,"headers":{"X-A":"1"},"body":"b")"));
  // Same destination, so the rename keeps the headers and body it omits.
  ASSERT_EQ(Call("PUT", Path(id), Def("renamed", "https://elsewhere.example.com/a")).status, 200);
  EXPECT_THAT(Call("GET", Path(id)).body, HasSubstr(R"("header_keys":["X-A"],"has_body":true)"));
}

TEST_P(ActionHandlersTest, ReferencedActionsAreNotRenamedOrDeleted) {
  const std::string id = Create(Def("restart", "https://ops.example.com/a"));
  // The rule row is written directly and names the action by name, which is what makes renaming it
  // a conflict.
  StoreExec(R"(INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES )"
            R"(('web', 'errors', '{"name":"errors","actions":["restart"]}', 1, 1))");
  vn::testing::Reply rename = Call("PUT", Path(id), Def("renamed", "https://ops.example.com/a"));
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(rename.body, R"({"error":"store: action is referenced by rules: errors","rules":["errors"]})" "\n");
  EXPECT_EQ(Call("DELETE", Path(id)).status, 409);
  StoreExec("DELETE FROM rules");
  EXPECT_EQ(Call("DELETE", Path(id)).body, "{\"deleted\":true}\n");
  // A second delete finds nothing and answers 404.
  EXPECT_EQ(Call("DELETE", Path(id)).body, Error("unknown action"));
}

TEST_P(ActionHandlersTest, APlanThatClosesActionsAllowsOnlyRenames) {
  const std::string id = Create(Def("restart", "https://ops.example.com/a"));
  control_->SetTenantPlan(tid_, "review");
  // The plan refusal comes before decoding, so even a body that is not JSON gets 429.
  vn::testing::Reply create = Call("POST", "/v1/projects/web/actions", "not even json");
  EXPECT_EQ(create.status, 429);
  EXPECT_EQ(create.body, Error("closed_actions: this plan allows no new actions"));
  vn::testing::Reply moved = Call("PUT", Path(id), Def("restart", "https://ops.example.com/b"));
  EXPECT_EQ(moved.status, 429);
  EXPECT_EQ(moved.body,
            Error("closed_actions: this plan does not allow an existing action's method, url, headers or body to "
                  "change"));
  // A rename with an unchanged method and URL is not repointing and passes the closed plan.
  EXPECT_EQ(Call("PUT", Path(id), Def("renamed", "https://ops.example.com/a")).status, 200);
}

TEST_P(ActionHandlersTest, ATestCallIsAnsweredAndLoggedWithoutTheURLsSecrets) {
  // The guarded executor refuses 127.0.0.1. The answer shows status 0 and the URL cut to its host,
  // without the query token.
  const std::string id = Create(Def("probe", "http://127.0.0.1:9/x?token=t0ps3cret"));
  vn::testing::Reply refused = Call("POST", Path(id, "/test"));
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body,
            R"({"ok":false,"status_code":0,"error":"Post \"http://127.0.0.1:9/…\": webhook: refusing to connect: )"
            R"(the host does not resolve, or resolves to a blocked address"})"
            "\n");
  vn::testing::Reply log = Call("GET", Path(id, "/executions"));
  ASSERT_EQ(log.status, 200);
  // A test call is logged with alert_id "test", event alert.test and trigger test.
  EXPECT_THAT(log.body, HasSubstr(R"("alert_id":"test","event":"alert.test","status":"failed")"));
  EXPECT_THAT(log.body, HasSubstr(R"("trigger":"test")"));
  EXPECT_THAT(log.body, Not(HasSubstr("t0ps3cret")));
  EXPECT_EQ(AuditDetail(tid_, "action.fire"), "web/" + id);

  // Through the loopback executor the target answers.
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 500, .body = "boom"}; });
  server_->SetActionExecutor(loopback_.get());
  const std::string target = Create(Def("target", stub.URL() + "/hook"));
  // A 500 from the target is a failure with its status. A 204 succeeds and the reply carries no
  // error field.
  EXPECT_EQ(Call("POST", Path(target, "/test")).body,
            R"({"ok":false,"status_code":500,"error":"action: target returned 500"})" "\n");
  stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 204}; });
  EXPECT_EQ(Call("POST", Path(target, "/test")).body, R"({"ok":true,"status_code":204})" "\n");
  EXPECT_EQ(stub.RequestCount(), 2u);

  Call("PUT", Path(target), Def("target", stub.URL() + "/hook", R"(,"enabled":false)"));
  // The disabled check runs only while an executor is configured. After the executor is removed
  // the same disabled action answers 503.
  EXPECT_EQ(Call("POST", Path(target, "/test")).body, Error("action is disabled"));
  server_->SetActionExecutor(nullptr);
  EXPECT_EQ(Call("POST", Path(target, "/test")).body, Error("action executor not configured"));
}

TEST_P(ActionHandlersTest, AManualRunNeedsAnAlertOfTheProject) {
  StubServer stub;
  server_->SetActionExecutor(loopback_.get());
  std::string account;
  const std::string member = MemberKey("member", "member", &account);
  const std::string id = Create(Def("restart", stub.URL() + "/run"));
  {
    control::Lease lease = manager_->Acquire(tid_);
    // alert-web is resolved, yet a run against it still succeeds, since the handler does not check
    // the state.
    vn::testing::InsertAlert(lease.Store().DB(), {.id = "alert-web", .project = "web", .state = "resolved"});
    vn::testing::InsertAlert(lease.Store().DB(), {.id = "alert-api", .project = "api"});
  }
  EXPECT_EQ(Call("POST", Path(id, "/run"), R"({"alert_id":"alert-api"})").body, Error("unknown alert"));
  EXPECT_EQ(Call("POST", Path(id, "/run"), R"({"alert_id":"missing"})").body, Error("unknown alert"));
  EXPECT_EQ(Call("POST", Path(id, "/run"), R"({})").status, 400);
  // None of the refused runs reached the target.
  EXPECT_EQ(stub.RequestCount(), 0u);
  vn::testing::Reply run = Call("POST", Path(id, "/run"), R"({"alert_id":"alert-web"})", member);
  EXPECT_EQ(run.body, R"({"ok":true,"status_code":200})" "\n");
  EXPECT_EQ(stub.RequestCount(), 1u);
  EXPECT_THAT(Call("GET", Path(id, "/executions")).body,
              HasSubstr(R"("alert_id":"alert-web","event":"alert.manual","status":"ok")"));
  EXPECT_THAT(Call("GET", Path(id, "/executions")).body,
              HasSubstr(R"("trigger":"manual","run_by":")" + account + "\""));
  EXPECT_EQ(AuditDetail(tid_, "action.run"), "web/" + id + " alert=alert-web");
}

TEST_P(ActionHandlersTest, TheExecutionLogLimit) {
  const std::string id = Create(Def("restart", "https://ops.example.com/a"));
  // 0 and 501 fall outside 1 to 500, and x is not a number.
  for (const char* bad : {"0", "501", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call("GET", Path(id, "/executions?limit=" + std::string(bad))).status, 400);
  }
  EXPECT_EQ(Call("GET", Path(id, "/executions?limit=500")).body, "{\"executions\":[]}\n");
  // The action exists in web, so addressing it under api answers 404.
  EXPECT_EQ(Call("GET", "/v1/projects/api/actions/" + id + "/executions").body, Error("unknown action"));
}

// Registers every TEST_P above once for each storage engine.
VN_INSTANTIATE_ENGINES(ActionHandlersTest);

}  // namespace
}  // namespace vn::server
