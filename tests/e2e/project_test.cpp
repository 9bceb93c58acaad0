// Projects and sources on the real daemon, driven with API keys minted over
// HTTP: the owner creates, lists, renames and re-keys; a viewer is refused
// on writes; a member invited with project grants sees only those projects.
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
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// SetUp leaves alice's session, the tenant id and an owner API key. Key and Invite build paths
// from tid_, so they need SetUp to have run first.
class ProjectRoutes : public DaemonTest<> {
 protected:
  // The order matters: the session creates the tenant, and the key is minted in that tenant.
  void SetUp() override {
    StartDaemon({"--data-dir", tmp_.Str() + "/data"});
    alice_ = SignUp("alice@example.com");
    // Empty when creation fails or the id is not 16 hex digits; the next line stops the test in
    // that case.
    tid_ = CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", alice_), R"re("id":"([0-9a-f]{16})")re");
    ASSERT_FALSE(tid_.empty());
    owner_key_ = Key(alice_);
    ASSERT_FALSE(owner_key_.empty());
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. It returns an empty token when signup fails.
  std::string SignUp(const std::string& email) {
    std::string reply =
        Send("POST", "/v1/signup", R"({"email":")" + email + R"(","password":"correct-horse"})", "");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    return CaptureInBody(reply, R"re("token":"(vns_[0-9a-f]{48})")re");
  }
  // An API key of the session's account in the tenant.
  std::string Key(const std::string& session) {
    // Returns an empty string when the reply holds no key of the form vnk_<16 hex>_<48 hex>.
    return CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session),
                   R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  }
  // Invites `email` with the invite body's extra members, signs the person
  // up and redeems; an API key of the new member.
  std::string Invite(const std::string& email, const std::string& extra) {
    std::string invite =
        Send("POST", "/v1/tenants/" + tid_ + "/invites", R"({"email":")" + email + "\"," + extra + "}", alice_);
    EXPECT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
    std::string token = CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re");
    // The invitee signs up after the invite, with the invited email, and redeems it with the new
    // session.
    std::string session = SignUp(email);
    EXPECT_THAT(Send("POST", "/v1/invites/" + token + "/redeem", "", session), StartsWith("HTTP/1.1 200"));
    return Key(session);
  }

  testing::TempDir tmp_;
  std::string alice_, tid_, owner_key_;
};

TEST_F(ProjectRoutes, TheOwnerCreatesProjectsAndSources) {
  std::string created = Send("POST", "/v1/projects", R"({"name":"web"})", owner_key_);
  EXPECT_THAT(created, StartsWith("HTTP/1.1 201"));
  // A new project starts at version 1.
  EXPECT_EQ(ReplyBody(created), "{\"name\":\"web\",\"version\":1}\n");
  std::string again = Send("POST", "/v1/projects", R"({"name":"web"})", owner_key_);
  EXPECT_THAT(again, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(again), "{\"error\":\"a project with that name already exists\"}\n");

  std::string source = Send("POST", "/v1/projects/web/sources", R"({"name":"api"})", owner_key_);
  EXPECT_THAT(source, StartsWith("HTTP/1.1 201"));
  // The source token embeds the tenant id: "vni_" + tid_ + "_" + 48 hex digits.
  EXPECT_TRUE(std::regex_match(ReplyBody(source), std::regex("\\{\"name\":\"api\",\"token\":\"vni_" + tid_ +
                                                          "_[0-9a-f]{48}\"\\}\n")))
      << source;

  // Renaming a project to its own name counts as a conflict.
  std::string own_name = Send("POST", "/v1/projects/web/rename", R"({"name":"web"})", owner_key_);
  EXPECT_THAT(own_name, StartsWith("HTTP/1.1 409"));
  // limit=0 is refused with a field error that names limit.
  std::string zero = Send("GET", "/v1/projects?limit=0", "", owner_key_);
  EXPECT_THAT(zero, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(zero), HasSubstr(R"("fields":[{"field":"limit",)"));

  std::string list = Send("GET", "/v1/projects", "", owner_key_);
  EXPECT_THAT(list, StartsWith("HTTP/1.1 200"));
  // By the time of the list the version is 2, one above creation's 1, with one source and no
  // rules.
  EXPECT_THAT(ReplyBody(list), StartsWith(R"({"projects":[{"name":"web","config_version":2,"sources":1,"rules":0,)"));
}

TEST_F(ProjectRoutes, AViewerKeyIsRefusedOnWrites) {
  ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})", owner_key_), StartsWith("HTTP/1.1 201"));
  std::string viewer = Invite("vera@example.com", R"("role":"viewer")");
  ASSERT_FALSE(viewer.empty());
  std::string create = Send("POST", "/v1/projects", R"({"name":"api"})", viewer);
  EXPECT_THAT(create, StartsWith("HTTP/1.1 403"));
  // Creating a project needs the member role or higher, while deleting one needs owner or admin.
  // The viewer is refused on both but can still list.
  EXPECT_EQ(ReplyBody(create), "{\"error\":\"member role or above required\"}\n");
  std::string remove = Send("DELETE", "/v1/projects/web", "", viewer);
  EXPECT_THAT(remove, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(remove), "{\"error\":\"owner or admin role required\"}\n");
  EXPECT_THAT(Send("GET", "/v1/projects", "", viewer), StartsWith("HTTP/1.1 200"));
}

TEST_F(ProjectRoutes, AProjectLimitedMemberSeesOnlyGrantedProjects) {
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":")" + std::string(name) + "\"}", owner_key_),
                StartsWith("HTTP/1.1 201"));
  }
  // Grants are checked against the tenant's real projects.
  std::string unknown = Send("POST", "/v1/tenants/" + tid_ + "/invites",
                             R"({"email":"x@example.com","role":"member","projects":[{"project":"zzz","role":"member"}]})",
                             alice_);
  // A grant naming a project the tenant lacks makes the invite fail with 422 and the
  // unknown_project rule.
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 422"));
  EXPECT_THAT(ReplyBody(unknown), HasSubstr(R"("rule":"unknown_project","message":"unknown project zzz")"));

  std::string limited = Invite("lim@example.com", R"("role":"member","projects":[{"project":"b","role":"member"}])");
  ASSERT_FALSE(limited.empty());
  std::string list = Send("GET", "/v1/projects", "", limited);
  EXPECT_THAT(list, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(list), StartsWith(R"({"projects":[{"name":"b",)"));
  EXPECT_THAT(ReplyBody(list), Not(HasSubstr(R"("name":"a")")));
  std::string hidden = Send("GET", "/v1/projects/a/sources", "", limited);
  // A project outside the grant answers as though it did not exist (404), not 403.
  EXPECT_THAT(hidden, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(hidden), "{\"error\":\"unknown project\"}\n");
  // The project grant is enough to add sources to b.
  EXPECT_THAT(Send("POST", "/v1/projects/b/sources", R"({"name":"s"})", limited), StartsWith("HTTP/1.1 201"));

  // The grant follows the project through a rename.
  ASSERT_THAT(Send("POST", "/v1/projects/b/rename", R"({"name":"bee"})", owner_key_), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Send("GET", "/v1/projects/bee/sources", "", limited), StartsWith("HTTP/1.1 200"));
  // The old name is gone for everyone, so it answers 404.
  EXPECT_THAT(Send("GET", "/v1/projects/b/sources", "", limited), StartsWith("HTTP/1.1 404"));
}

}  // namespace
}  // namespace vn::e2e
