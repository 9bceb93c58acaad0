/*
 * Drives the rule-mute routes of project web over HTTP: a mute by minutes or by end instant, the
 * list of live mutes, an unmute and a repeated unmute, the validation and range refusals with the
 * 90-day edge, and the role gate. SetUp creates the rules "errors" and "db". MuteRows counts
 * rule_mutes rows straight from the store, so a case can show that a refused request stored
 * nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "control/control.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class MuteRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Call("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})").status, 201);
    ASSERT_EQ(Call("POST", "/v1/projects/web/rules", R"({"name":"db","match":{"min_level":400}})").status, 201);
  }

  std::int64_t MuteRows() { return StoreScalar("SELECT COUNT(*) FROM rule_mutes"); }
};

TEST_P(MuteRoutesTest, MuteListUnmute) {
  std::string responder_id;
  const std::string responder = MemberKey("resp", "responder", &responder_id);
  // Ninety minutes is 5400 seconds, so until is Now() + 5400 and created_at is Now(); the exact
  // body holds only while Now() matches the server's clock.
  vn::testing::Reply muted = Call("PUT", "/v1/projects/web/rules/errors/mute", R"({"minutes":90})", responder);
  ASSERT_EQ(muted.status, 200) << muted.body;
  const std::string errors_mute = R"({"rule":"errors","until":)" + std::to_string(Now() + 5400) +
                                  R"(,"created_by":")" + responder_id + R"(","created_at":)" + std::to_string(Now()) +
                                  "}";
  EXPECT_EQ(muted.body, errors_mute + "\n");
  EXPECT_EQ(AuditDetail(tid_, "rule.mute"), "web/errors");

  vn::testing::Reply db = Call("PUT", "/v1/projects/web/rules/db/mute",
                               R"({"until":)" + std::to_string(Now() + 60) + "}");
  ASSERT_EQ(db.status, 200) << db.body;

  const std::string viewer = MemberKey("view", "viewer");
  vn::testing::Reply list = Call("GET", "/v1/projects/web/mutes", "", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  // Live mutes come from a map keyed by rule name, so "db" comes before "errors".
  EXPECT_THAT(list.body, ::testing::StartsWith(R"({"mutes":[{"rule":"db",)"));
  EXPECT_THAT(list.body, HasSubstr("," + errors_mute + "]}"));

  vn::testing::Reply unmuted = Call("DELETE", "/v1/projects/web/rules/errors/mute", "", responder);
  ASSERT_EQ(unmuted.status, 200) << unmuted.body;
  EXPECT_EQ(unmuted.body, "{\"unmuted\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "rule.unmute"), "web/errors");
  // Once cleared there is no mute left, so the second unmute answers 404 and writes no audit
  // entry.
  vn::testing::Reply again = Call("DELETE", "/v1/projects/web/rules/errors/mute", "", responder);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, Error("rule is not muted"));
  EXPECT_EQ(Audits(tid_, "rule.unmute"), 1);
}

TEST_P(MuteRoutesTest, Refusals) {
  struct Case {
    std::string name, target, body;
    int status;
    std::string reply;
  };
  const std::string range =
      R"({"error":"validation failed","fields":[{"field":"until","rule":"range","message":"store: mute must end )"
      R"(in the future and within 90 days"}]})"
      "\n";
  const std::string one_of =
      R"({"error":"validation failed","fields":[{"field":"until","rule":"one_of","message":"give exactly one of )"
      R"(until or minutes"}]})"
      "\n";
  // "now" fails the store's range because a mute must end after now; zero for both or neither
  // field gives the one_of error, and so does setting both, since exactly one must be non-zero.
  const Case cases[] = {
      {"now", "/v1/projects/web/rules/errors/mute", R"({"until":)" + std::to_string(Now()) + "}", 400, range},
      {"90 days and a second", "/v1/projects/web/rules/errors/mute",
       R"({"until":)" + std::to_string(Now() + 90 * 86400 + 1) + "}", 400, range},
      {"neither", "/v1/projects/web/rules/errors/mute", "{}", 400, one_of},
      {"zero minutes", "/v1/projects/web/rules/errors/mute", R"({"minutes":0,"until":0})", 400, one_of},
      {"both", "/v1/projects/web/rules/errors/mute", R"({"minutes":5,"until":)" + std::to_string(Now() + 60) + "}",
       400, one_of},
      {"unknown rule", "/v1/projects/web/rules/nope/mute", R"({"minutes":5})", 404, Error("unknown rule")},
      {"unknown project", "/v1/projects/nope/rules/errors/mute", R"({"minutes":5})", 404, Error("unknown project")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Exactly 90 days ahead is the longest mute.
  vn::testing::Reply longest = Call("PUT", "/v1/projects/web/rules/db/mute", R"({"minutes":129600})");
  ASSERT_EQ(longest.status, 200) << longest.body;
  EXPECT_THAT(longest.body, HasSubstr(R"("until":)" + std::to_string(Now() + 90 * 86400) + ","));
  EXPECT_EQ(Call("PUT", "/v1/projects/web/rules/db/mute", R"({"minutes":129601})").status, 400);
  // Only the longest mute succeeded, so one audit entry and one row.
  EXPECT_EQ(Audits(tid_, "rule.mute"), 1);
  EXPECT_EQ(MuteRows(), 1);
}

TEST_P(MuteRoutesTest, Roles) {
  const std::string viewer = MemberKey("view", "viewer");
  EXPECT_EQ(Call("GET", "/v1/projects/web/mutes", "", viewer).status, 200);
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The body is sent with DELETE as well; the role check refuses before it matters.
    vn::testing::Reply r = Call(method, "/v1/projects/web/rules/errors/mute", R"({"minutes":5})", viewer);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Error("responder role or above required"));
  }
  EXPECT_EQ(MuteRows(), 0);
}

VN_INSTANTIATE_ENGINES(MuteRoutesTest);

}  // namespace
}  // namespace vn::server
