/*
 * Drives the project rule routes through the tenant-key fixture, once for each storage engine, and
 * checks exact answer bodies, status codes, audit entries and the rows left behind. RuleRoutesTest
 * seeds its tenant's store directly before each test and offers Store() for planting or damaging
 * rows that the routes themselves would never write. The tests cover a create-to-delete round
 * trip, a damaged stored rule, the order of refusals, ladder membership, duplicate names and the
 * per-project cap, oversized bodies, racing creates and role limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "server/tenant_routes_test_fixture.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RuleRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // A skipped engine has no store to seed.
    if (IsSkipped()) return;
    Store([](store::Store& s) {
      // A source row written straight into project 'web', bypassing the routes.
      s.DB().Exec("INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('web', 'db', 'h1', 1)");
    });
  }

  template <class F>
  void Store(F f) {
    // The lease is held while f runs and is released when Store returns.
    control::Lease lease = manager_->Acquire(tid_);
    f(lease.Store());
  }
};

TEST_P(RuleRoutesTest, CreateReadListUpdateDelete) {
  // The unknown "junk" field is dropped from the answer, renotify_minutes appears as 0, and both
  // timestamps equal the fixture's Now().
  vn::testing::Reply created =
      Call("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400},"junk":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body,
            R"({"name":"errors","match":{"min_level":400},"renotify_minutes":0,"created_at":)" +
                std::to_string(Now()) + R"(,"updated_at":)" + std::to_string(Now()) + "}\n");
  EXPECT_EQ(AuditDetail(tid_, "rule.create"), "web/errors");

  Store([&](store::Store& s) {
    // A mute ending 600 seconds after Now() is still active, so both reads report muted_until =
    // Now() + 600.
    s.DB().Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'errors', ?, "
                "'x', 1)",
                {Now() + 600});
  });
  vn::testing::Reply got = Call("GET", "/v1/projects/web/rules/errors");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr(R"("muted_until":)" + std::to_string(Now() + 600)));
  vn::testing::Reply list = Call("GET", "/v1/projects/web/rules");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, StartsWith(R"({"rules":[{"name":"errors",)"));
  EXPECT_THAT(list.body, HasSubstr(R"("muted_until":)"));

  vn::testing::Reply updated = Call("PUT", "/v1/projects/web/rules/errors", R"({"match":{"min_level":500}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_THAT(updated.body, StartsWith(R"({"name":"errors","match":{"min_level":500},)"));
  EXPECT_THAT(updated.body, ::testing::Not(HasSubstr("muted_until"))) << "a write answers the rule without its mute";
  EXPECT_EQ(AuditDetail(tid_, "rule.update"), "web/errors");

  vn::testing::Reply deleted = Call("DELETE", "/v1/projects/web/rules/errors");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "rule.delete"), "web/errors");
  // After the delete, the list is empty.
  EXPECT_EQ(Call("GET", "/v1/projects/web/rules").body, "{\"rules\":[]}\n");
}

TEST_P(RuleRoutesTest, ADamagedRuleIsAStorageFailureToReadAndCanStillBeMuted) {
  ASSERT_EQ(Call("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})").status, 201);
  // The stored definition is truncated JSON. Reading it answers 500, an unknown name still answers
  // 404, and muting the damaged rule still succeeds.
  Store([](store::Store& s) { s.DB().Exec("UPDATE rules SET definition_json = '{\"match\":' WHERE name = 'errors'"); });
  vn::testing::Reply read = Call("GET", "/v1/projects/web/rules/errors");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, Error("storage failure"));
  EXPECT_EQ(Call("GET", "/v1/projects/web/rules/none").status, 404);
  vn::testing::Reply mute = Call("PUT", "/v1/projects/web/rules/errors/mute", R"({"minutes":30})");
  EXPECT_EQ(mute.status, 200) << mute.body;
}

TEST_P(RuleRoutesTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string want;  // the whole body, or a part of it
  };
  // 201 characters, refused on the id field before the project is looked up.
  const std::string long_id(201, 'p');
  // Cases follow the handlers' order of checks: path id, project, body decoding, field validation,
  // accounts, store references, rename, then existence. The out-of-order ladder also names the
  // non-member "x" yet answers 400, because field checks come first. Two steps at 10 and 10
  // minutes are refused, so each step must come after the one before it.
  const std::vector<Case> cases = {
      {"path id too long", "POST", "/v1/projects/" + long_id + "/rules", "{", 400, R"("field":"id")"},
      {"unknown project before the body", "POST", "/v1/projects/nope/rules", "{", 404,
       Error("unknown project")},
      {"malformed", "POST", "/v1/projects/web/rules", R"({"name":)", 400, Error("malformed JSON body")},
      {"trailing data", "POST", "/v1/projects/web/rules", R"({"name":"a","match":{"min_level":1}} x)", 400,
       Error("unexpected data after JSON body")},
      {"empty match", "POST", "/v1/projects/web/rules", R"({"name":"a","match":{}})", 400,
       R"("field":"match","rule":"match_required")"},
      {"ladder out of order", "POST", "/v1/projects/web/rules",
       R"({"name":"a","match":{"min_level":1},"escalations":[{"after_minutes":10,"accounts":["x"]},)"
       R"({"after_minutes":10,"accounts":["x"]}]})",
       400, R"("field":"escalations[1].after_minutes")"},
      {"not a member on the ladder", "POST", "/v1/projects/web/rules",
       R"({"name":"a","match":{"min_level":1},"escalations":[{"after_minutes":10,"accounts":["stranger"]}]})",
       422, R"({"error":"request could not be processed","errors":["account \"stranger\" is not a member of this tenant"]})"},
      {"three unknown references", "POST", "/v1/projects/web/rules",
       R"({"name":"a","match":{"sources":["ghost"]},"actions":["page"],)"
       R"("escalations":[{"after_minutes":5,"schedules":["nightly"]}]})",
       422,
       R"({"error":"request could not be processed","errors":["unknown source \"ghost\"","unknown action \"page\"",)"
       R"("unknown on-call schedule \"nightly\""]})"},
      {"rename by body", "PUT", "/v1/projects/web/rules/a", R"({"name":"b","match":{"min_level":1}})", 400,
       Error("a rule's name is immutable; delete and recreate to rename")},
      {"invalid body for a missing rule", "PUT", "/v1/projects/web/rules/ghost", R"({"match":{}})", 400,
       R"("rule":"match_required")"},
      {"update of a missing rule", "PUT", "/v1/projects/web/rules/ghost", R"({"match":{"min_level":1}})", 404,
       Error("unknown rule")},
      {"read of a missing rule", "GET", "/v1/projects/web/rules/ghost", "", 404, Error("unknown rule")},
      {"delete of a missing rule", "DELETE", "/v1/projects/web/rules/ghost", "", 404, Error("unknown rule")},
      {"delete under a missing project", "DELETE", "/v1/projects/nope/rules/ghost", "", 404,
       Error("unknown project")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A want ending in a newline is a whole Error() body. A 422 body starting with '{' is compared
    // whole after adding the trailing newline. Anything else is matched as a substring.
    if (c.want.back() == '\n') {
      EXPECT_EQ(reply.body, c.want);
    } else if (c.want.front() == '{' && c.status == 422) {
      EXPECT_EQ(reply.body, c.want + "\n");
    } else {
      EXPECT_THAT(reply.body, HasSubstr(c.want));
    }
  }
  // No refused case may have written anything: no create audit and no rule rows.
  EXPECT_EQ(Audits(tid_, "rule.create"), 0);
  Store([](store::Store& s) { EXPECT_EQ(s.DB().QueryRow("SELECT COUNT(*) FROM rules").Int(0), 0); });
}

TEST_P(RuleRoutesTest, LadderAccountsMustBeMembersWhoCanTakeAlerts) {
  std::string responder, viewer;
  // The last argument receives the new member's account id.
  MemberKey("resp", "responder", &responder);
  MemberKey("view", "viewer", &viewer);
  vn::testing::Reply refused = Call(
      "POST", "/v1/projects/web/rules",
      R"({"name":"a","match":{"min_level":1},"escalations":[{"after_minutes":5,"accounts":[")" + viewer + R"(",")" +
          responder + R"("]},{"after_minutes":9,"accounts":["nobody"]}]})");
  // Both problems come back in one 422, in ladder order. The responder alone passes.
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"request could not be processed","errors":["account \")" + viewer +
                              R"(\" is a viewer, and viewers cannot be on call","account \"nobody\" is not a )"
                              R"(member of this tenant"]})" "\n");
  vn::testing::Reply ok =
      Call("POST", "/v1/projects/web/rules",
           R"({"name":"a","match":{"min_level":1},"escalations":[{"after_minutes":5,"accounts":[")" + responder +
               R"("]}]})");
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_P(RuleRoutesTest, DuplicateNameAndCap) {
  ASSERT_EQ(Call("POST", "/v1/projects/web/rules", R"({"name":"a","match":{"min_level":1}})").status, 201);
  vn::testing::Reply dup = Call("POST", "/v1/projects/web/rules", R"({"name":"a","match":{"min_level":2}})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, Error("a rule with that name already exists"));

  Store([](store::Store& s) {
    // Plants rules r1 to r499 with a recursive CTE. Together with "a", that makes 500, which is
    // the cap.
    s.DB().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
                "INSERT INTO rules (project, name, definition_json, created_at, updated_at) "
                "SELECT 'web', 'r' || i, '{\"name\":\"\",\"match\":{\"min_level\":1}}', 0, 0 FROM n");
  });
  vn::testing::Reply capped = Call("POST", "/v1/projects/web/rules", R"({"name":"b","match":{"min_level":1}})");
  EXPECT_EQ(capped.status, 429);
  EXPECT_EQ(capped.body, Error("max_rules_per_project: a project may hold at most 500 rules and 500 exist"));
  // The cap answers 429 without Retry-After. Updating an existing rule adds none, so the update of
  // r9 still succeeds.
  EXPECT_FALSE(capped.header.Get("Retry-After").has_value()) << "a cap is not a rate limit";
  EXPECT_EQ(Call("PUT", "/v1/projects/web/rules/r9", R"({"match":{"min_level":3}})").status, 200);
}

TEST_P(RuleRoutesTest, HostileBodies) {
  std::string tags;
  // 10000 quoted tags, refused by the max rule of the tags field.
  for (int i = 0; i < 10000; ++i) tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  vn::testing::Reply many =
      Call("POST", "/v1/projects/web/rules", R"({"name":"a","match":{"tags":[)" + tags + "]}}");
  EXPECT_EQ(many.status, 400);
  EXPECT_THAT(many.body, HasSubstr(R"("field":"tags","rule":"max")")) << many.body.substr(0, 300);

  // Exactly at the limit the body is read whole; one byte more is refused.
  std::string padded = R"({"name":"a","match":{"min_level":1},"pad":")";
  const std::size_t limit = 262144;
  // at_limit is padded.size() + (262144 − padded.size() − 2) + 2 = 262144 bytes, the 2 being the
  // closing quote and brace. "over" carries one more 'x', so it is 262145 bytes and answers as a
  // malformed body.
  std::string at_limit = padded + std::string(limit - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_EQ(Call("POST", "/v1/projects/web/rules", at_limit).status, 201);
  std::string over = padded + std::string(limit - padded.size() - 1, 'x') + "\"}";
  vn::testing::Reply refused = Call("POST", "/v1/projects/web/rules", over);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error("malformed JSON body"));
}

TEST_P(RuleRoutesTest, ConcurrentCreatesOfOneName) {
  Handler();
  constexpr int kCallers = 4;
  std::latch start(kCallers);
  std::vector<int> statuses(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // Each thread writes only its own slot. The latch releases all four together so that their
    // creates race.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = Call("POST", "/v1/projects/web/rules", R"({"name":"same","match":{"min_level":1}})").status;
    });
  }
  for (std::thread& t : threads) t.join();
  // Exactly one create wins, and the other three see the duplicate-name 409.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kCallers - 1);
}

TEST_P(RuleRoutesTest, RolesAndProjectLimits) {
  const std::string viewer = MemberKey("view", "viewer");
  // A viewer may read the rules.
  EXPECT_EQ(Call("GET", "/v1/projects/web/rules", "", viewer).status, 200);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    vn::testing::Reply r = Call(method,
                                std::string("/v1/projects/web/rules") + (std::string(method) == "POST" ? "" : "/a"),
                                R"({"name":"a","match":{"min_level":1}})", viewer);
    // The role check precedes both the body and the rule's existence, so PUT and DELETE of the
    // missing rule "a" answer 403, not 404.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Error("member role or above required"));
  }
}

VN_INSTANTIATE_ENGINES(RuleRoutesTest);

}  // namespace
}  // namespace vn::server
