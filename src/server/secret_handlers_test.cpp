// The secret routes: findings listed and dismissed, blocks listed, created
// (with the rewrite's counts) and deleted, and every refusal as written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/secret_blocks.h"
#include "store/store.h"

namespace vn::server {
namespace secret_handlers_test {

// Each test gets a team key from the base fixture and, in SetUp, a source "app" in project "web";
// the routes below address that project and source.
class SecretRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the base fixture has skipped the test, there is no store to write to.
    if (IsSkipped()) return;
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().CreateSource("web", "app", true, Now());
  }
  // Writes a line straight through the tenant's store, not over HTTP, so findings exist before any
  // route is called.
  void Ingest(const std::string& message) {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().Ingest(store::SourceIdentity{"web", "app", true}, message, 200, {}, {}, Now());
  }
  // Moves the fixture clock one second before each call, so successive requests get distinct
  // timestamps.
  vn::testing::Reply Req(const std::string& method, const std::string& target, std::string body = "",
                         const std::string& key = "") {
    clock_.Advance(std::chrono::seconds(1));
    return Call(method, target, std::move(body), key);
  }
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  int status;
  // The reply comparison adds the newline the writer appends.
  std::string reply;  // exact, without the trailing newline; empty: not compared
};

// Two identical ingests give "web" its findings; "api" answers an empty list, and every refusal is
// checked in a single pass over the table, in order.
TEST_P(SecretRoutesTest, AnswersAsWritten) {
  Ingest("Authorization: Bearer abcdefgh12");
  Ingest("Authorization: Bearer abcdefgh12");
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/projects/api/secret-findings", "", 200, R"j({"findings":[]})j"},
      {"GET", "/v1/projects/nope/secret-findings", "", 404, R"j({"error":"unknown project"})j"},
      {"POST", "/v1/projects/web/secret-findings/abc/dismiss", "", 404, R"j({"error":"unknown secret finding"})j"},
      {"POST", "/v1/projects/web/secret-findings/0/dismiss", "", 404, R"j({"error":"unknown secret finding"})j"},
      {"POST", "/v1/projects/web/secret-findings/999/dismiss", "", 404, R"j({"error":"unknown secret finding"})j"},
      {"POST", "/v1/projects/web/secret-blocks", R"j({"value":"short"})j", 422,
       R"j({"error":"value must be 8-512 bytes, one token, with no spaces or = : , ; \" ' \u0026 ? / { } [ ] ( ) \u003c \u003e"})j"},
      {"POST", "/v1/projects/web/secret-blocks", R"j({"value":"abc def gh"})j", 422, ""},
      {"POST", "/v1/projects/web/secret-blocks", R"j({"value":")j" + std::string(513, 'a') + R"j("})j", 400, ""},
      {"POST", "/v1/projects/web/secret-blocks", R"j({})j", 400, ""},
      {"POST", "/v1/projects/web/secret-blocks", R"j({"value":"abcdefgh12"} x)j", 400,
       R"j({"error":"unexpected data after JSON body"})j"},
      {"POST", "/v1/projects/web/secret-blocks", R"j({"value":"abcdefgh12","source":"nope"})j", 404,
       R"j({"error":"unknown source"})j"},
      {"POST", "/v1/projects/nope/secret-blocks", R"j({"value":"abcdefgh12"})j", 404,
       R"j({"error":"unknown project"})j"},
      {"DELETE", "/v1/projects/web/secret-blocks/nope", "", 404, R"j({"error":"unknown blocked value"})j"},
      {"GET", "/v1/projects/web/secret-blocks", "", 200, R"j({"blocks":[]})j"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    vn::testing::Reply reply = Req(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply + "\n");
    }
  }
}

// The same header ingested twice yields two findings, each with count 2: one for the bearer token
// and one for the credential assignment.
TEST_P(SecretRoutesTest, FindingsThenABlockThatRewritesAndClearsThem) {
  Ingest("Authorization: Bearer abcdefgh12");
  Ingest("Authorization: Bearer abcdefgh12");
  vn::testing::Reply reply = Req("GET", "/v1/projects/web/secret-findings");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue v = base::ParseJSONDocument(reply.body);
  ASSERT_EQ(v.Find("findings")->size(), 2u) << reply.body;
  for (const base::JsonValue& f : v.Find("findings")->Items()) {
    EXPECT_EQ(f.Find("count")->Text(), "2");
    EXPECT_EQ(f.Find("state")->Text(), "open");
  }
  // The tenant-wide route returns the same body, since only "web" holds findings.
  EXPECT_EQ(Req("GET", "/v1/secret-findings").body, reply.body);

  reply = Req("POST", "/v1/projects/web/secret-blocks", R"j({"value":"abcdefgh12"})j");
  ASSERT_EQ(reply.status, 201) << reply.body;
  v = base::ParseJSONDocument(reply.body);
  EXPECT_EQ(v.Members()[0].Key(), "block");
  // Both stored lines held the value, so 2 lines are rewritten; only the bearer-token finding
  // resolves, so 1.
  EXPECT_EQ(v.Find("lines_rewritten")->Text(), "2");
  EXPECT_EQ(v.Find("findings_resolved")->Text(), "1");
  EXPECT_EQ(v.Find("notice")->Text(),
            "Notifications, webhooks and issue-tracker posts already sent cannot be recalled.");
  const std::string id(v.Find("block")->Find("id")->Text());
  // The body names no source, so the detail has no "/source" part.
  EXPECT_EQ(AuditDetail(tid_, "secret_block.create"), "web " + id + " lines=2");
  EXPECT_EQ(Req("POST", "/v1/projects/web/secret-blocks", R"j({"value":"abcdefgh12"})j").body,
            "{\"error\":\"that value is already blocked\"}\n");
  reply = Req("GET", "/v1/projects/web/secret-findings");
  // The header still reads as a credential assignment once the token is
  // gone: that finding stays open, the bearer token's is blocked.
  v = base::ParseJSONDocument(reply.body);
  for (const base::JsonValue& f : v.Find("findings")->Items()) {
    EXPECT_EQ(f.Find("state")->Text(), f.Find("pattern")->Text() == "bearer token" ? "blocked" : "open");
  }
  {
    control::Lease lease = manager_->Acquire(tid_);
    // After the rewrite, no stored message still contains the blocked value.
    EXPECT_EQ(lease.Store().DB().QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE '%abcdefgh12%'").Int(0), 0);
  }
  const std::string fid(base::ParseJSONDocument(reply.body).Find("findings")->Items()[0].Find("id")->Text());
  // The "+" prefix checks that a signed decimal id is accepted.
  reply = Req("POST", "/v1/projects/web/secret-findings/+" + fid + "/dismiss");
  EXPECT_EQ(reply.body, "{\"dismissed\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "secret_finding.dismiss"), "web/" + fid);

  reply = Req("GET", "/v1/projects/web/secret-blocks");
  EXPECT_EQ(base::ParseJSONDocument(reply.body).Find("blocks")->size(), 1u);
  // Deleting the block answers 204 and is audited as "web <id>".
  EXPECT_EQ(Req("DELETE", "/v1/projects/web/secret-blocks/" + id).status, 204);
  EXPECT_EQ(AuditDetail(tid_, "secret_block.delete"), "web " + id);
}

TEST_P(SecretRoutesTest, The201stBlockIsRefusedWithoutRetryAfter) {
  {
    control::Lease lease = manager_->Acquire(tid_);
    // Fills the table to the cap directly; each digest is 60 'a's and a four-digit number from
    // 1000 up, so all are 64 characters and distinct.
    for (int i = 0; i < store::kMaxBlocksPerProject; ++i) {
      lease.Store().DB().Exec(
          "INSERT INTO secret_blocks (id, project, source, digest, length, created_at, created_by) "
          "VALUES (?, 'web', '', ?, 8, 1, 'x')",
          {"b" + std::to_string(i), std::string(60, 'a') + std::to_string(1000 + i)});
    }
  }
  // Even with a source that exists, the cap refusal comes back as 429 with no Retry-After.
  vn::testing::Reply reply = Req("POST", "/v1/projects/web/secret-blocks", R"j({"value":"abcdefgh12","source":"app"})j");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, "{\"error\":\"a project may hold at most 200 blocked values\"}\n");
  EXPECT_FALSE(reply.header.Get("Retry-After").has_value());
}

// Instantiates the parameterised suite, so each TEST_P above runs once for every parameter the
// macro supplies.
VN_INSTANTIATE_ENGINES(SecretRoutesTest);

}  // namespace secret_handlers_test
}  // namespace vn::server
