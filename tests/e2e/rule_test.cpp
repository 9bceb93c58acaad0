// Alert rules on the real daemon with an owner's API key: a rule is created,
// read back, updated and deleted; bad rules are refused with the field or
// the references at fault; a viewer's key only reads; a source a rule names
// cannot be deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace rule_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;


class RuleRoutes : public DaemonTest<> {
 protected:
  void SetUp() override {
    StartDaemon({"--data-dir", tmp_.Str() + "/data"});
    const std::string owner = SignUp("owner@example.com");
    tid_ = CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", owner), R"re("id":"([0-9a-f]{16})")re");
    ASSERT_FALSE(tid_.empty());
    key_ = Key(owner);
    ASSERT_FALSE(key_.empty());
    ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})", key_), StartsWith("HTTP/1.1 201"));
    ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"db"})", key_), StartsWith("HTTP/1.1 201"));

    std::string invite = Send("POST", "/v1/tenants/" + tid_ + "/invites",
                              R"({"email":"viewer@example.com","role":"viewer"})", owner);
    ASSERT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
    const std::string viewer = SignUp("viewer@example.com");
    ASSERT_THAT(Send("POST", "/v1/invites/" + CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re") + "/redeem",
                     "", viewer),
                StartsWith("HTTP/1.1 200"));
    viewer_key_ = Key(viewer);
    ASSERT_FALSE(viewer_key_.empty());
  }
  std::string SignUp(const std::string& email) {
    std::string reply =
        Send("POST", "/v1/signup", R"({"email":")" + email + R"(","password":"correct-horse"})", "");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    return CaptureInBody(reply, R"re("token":"(vns_[0-9a-f]{48})")re");
  }
  std::string Key(const std::string& session) {
    return CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session),
                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  }

  testing::TempDir tmp_;
  std::string tid_, key_, viewer_key_;
};

TEST_F(RuleRoutes, WriteReadAndDelete) {
  std::string created = Send("POST", "/v1/projects/web/rules",
                             R"({"name":"errors","match":{"min_level":400,"sources":["db"]}})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  EXPECT_THAT(ReplyBody(created), StartsWith(R"({"name":"errors","match":{"min_level":400,"sources":["db"]},)"));
  EXPECT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":1}})", key_),
              StartsWith("HTTP/1.1 409"));
  std::string listed = Send("GET", "/v1/projects/web/rules", "", viewer_key_);
  EXPECT_THAT(listed, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(listed), StartsWith(R"({"rules":[{"name":"errors",)"));
  EXPECT_THAT(Send("PUT", "/v1/projects/web/rules/errors", R"({"match":{"min_level":500}})", key_),
              StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/rules/errors", "", key_)),
              StartsWith(R"({"name":"errors","match":{"min_level":500},)"));
  EXPECT_EQ(ReplyBody(Send("DELETE", "/v1/projects/web/rules/errors", "", key_)), "{\"deleted\":true}\n");
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/rules", "", key_)), "{\"rules\":[]}\n");
  EXPECT_EQ(SqliteScalar(tmp_.Str() + "/data/control.db",
                         "SELECT COUNT(*) FROM audit_log WHERE action IN ('rule.create', 'rule.update', 'rule.delete')"),
            3);
}

TEST_F(RuleRoutes, BadRulesAreRefusedWithTheirCause) {
  std::string empty_match = Send("POST", "/v1/projects/web/rules", R"({"name":"a","match":{}})", key_);
  EXPECT_THAT(empty_match, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(empty_match), HasSubstr(R"("field":"match","rule":"match_required")"));

  std::string ladder = Send("POST", "/v1/projects/web/rules",
                            R"({"name":"a","match":{"min_level":1},"escalations":[{"after_minutes":10,)"
                            R"("schedules":["s"]},{"after_minutes":10,"schedules":["s"]}]})",
                            key_);
  EXPECT_THAT(ladder, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(ladder), HasSubstr(R"("field":"escalations[1].after_minutes")"));

  std::string refs = Send("POST", "/v1/projects/web/rules",
                          R"({"name":"a","match":{"sources":["ghost"]},"actions":["page"],)"
                          R"("escalations":[{"after_minutes":5,"schedules":["nightly"]}]})",
                          key_);
  EXPECT_THAT(refs, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(refs), R"({"error":"request could not be processed","errors":["unknown source \"ghost\"",)"
                        R"("unknown action \"page\"","unknown on-call schedule \"nightly\""]})"
                        "\n");
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/rules", "", key_)), "{\"rules\":[]}\n");
}

TEST_F(RuleRoutes, AViewerKeyOnlyReads) {
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"a","match":{"min_level":1}})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string refused = "{\"error\":\"member role or above required\"}\n";
  std::string post = Send("POST", "/v1/projects/web/rules", R"({"name":"b","match":{"min_level":1}})", viewer_key_);
  EXPECT_THAT(post, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(post), refused);
  std::string put = Send("PUT", "/v1/projects/web/rules/a", R"({"match":{"min_level":2}})", viewer_key_);
  EXPECT_THAT(put, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(put), refused);
  std::string del = Send("DELETE", "/v1/projects/web/rules/a", "", viewer_key_);
  EXPECT_THAT(del, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(del), refused);
  EXPECT_THAT(Send("GET", "/v1/projects/web/rules/a", "", viewer_key_), StartsWith("HTTP/1.1 200"));
}

TEST_F(RuleRoutes, ASourceNamedByARuleIsNotDeleted) {
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"db-errors","match":{"sources":["db"]}})", key_),
              StartsWith("HTTP/1.1 201"));
  std::string refused = Send("DELETE", "/v1/projects/web/sources/db", "", key_);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(ReplyBody(refused), HasSubstr(R"("rules":["db-errors"])"));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/sources", "", key_)), HasSubstr(R"("name":"db")"));

  ASSERT_EQ(ReplyBody(Send("DELETE", "/v1/projects/web/rules/db-errors", "", key_)), "{\"deleted\":true}\n");
  EXPECT_EQ(ReplyBody(Send("DELETE", "/v1/projects/web/sources/db", "", key_)), "{\"deleted\":true}\n");
}

}  // namespace rule_test
}  // namespace vn::e2e
