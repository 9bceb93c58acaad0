// The tenant routes through the whole handler on both engines: creation
// under the owned-team cap, listing, renaming and deletion with re-proof.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/tenant_routes_test_fixture.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class TenantHandlersTest : public TenantRoutesTest {
 protected:
  vn::testing::Reply Create(const Person& p, const std::string& body) { return Send("POST", "/v1/tenants", p, body); }
  std::int64_t Tenants() { return control_->DB().QueryRow("SELECT COUNT(*) FROM tenants").Int(0); }
};

TEST_P(TenantHandlersTest, CreateAnswersTheTenantAsItsOwnerAndAuditsIt) {
  Person alice = NewPerson("alice");
  vn::testing::Reply reply = Create(alice, R"({"name":"Ops"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply.body, m,
                               std::regex(R"re(\{"id":"([0-9a-f]{16})","name":"Ops","role":"owner","role_name":"Owner"\}\n)re")))
      << reply.body;
  const std::string id = m[1];
  EXPECT_EQ(control_->Membership(alice.id, id)->Role, control::kRoleOwner);
  EXPECT_EQ(control_->TenantPlan(id).Name, "free");
  EXPECT_EQ(AuditDetail(id, "tenant.create"), "Ops");

  reply = Create(alice, R"({"name":"Edge","data_plane_url":"https://box.example:8443/base"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("role_name":"Owner","data_plane_url":"https://box.example:8443/base"})"));
}

TEST_P(TenantHandlersTest, TheCapCountsOwnershipsHoweverGained) {
  Person alice = NewPerson("alice");
  Person bob = NewPerson("bob");
  ASSERT_EQ(Create(alice, R"({"name":"One"})").status, 201);
  Join(NewTeam(bob), alice, "owner");  // ownership through an invite counts too
  vn::testing::Reply third = Create(alice, R"({"name":"Three"})");
  EXPECT_EQ(third.status, 422);
  EXPECT_EQ(third.body,
            R"({"error":"request could not be processed","errors":["this account already owns 2 teams; the limit )"
            R"(is 2, and raising it is an operator act"]})"
            "\n");
  EXPECT_EQ(Tenants(), 2);

  Person carol = NewPerson("carol");
  control_->SetOwnedTenantCap(carol.id, 0);
  EXPECT_THAT(Create(carol, R"({"name":"X"})").body, HasSubstr("already owns 0 teams; the limit is 0"));
  EXPECT_EQ(Tenants(), 2);
}

TEST_P(TenantHandlersTest, ConcurrentCreationsCannotBothPassTheCap) {
  Person alice = NewPerson("alice");
  ASSERT_EQ(Create(alice, R"({"name":"One"})").status, 201);
  Handler();
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (Create(alice, R"({"name":"Race"})").status == 201) ++created;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(control_->OwnedTenants(alice.id), 2);
}

TEST_P(TenantHandlersTest, BadBodiesAnswerTheirRefusalAndStoreNothing) {
  Person alice = NewPerson("alice");
  const std::string url_error =
      R"({"field":"data_plane_url","rule":"dataplaneurl","message":"data_plane_url must be an https URL with no )"
      R"(credentials or fragment"})";
  struct Case {
    const char* name;
    std::string body;
    std::string contains;
  };
  const Case cases[] = {
      {"empty name", R"({"name":""})", R"("field":"name","rule":"required")"},
      {"no name", R"({})", R"("field":"name","rule":"required")"},
      {"201 characters", R"({"name":")" + std::string(201, 'n') + R"("})", R"("field":"name","rule":"max")"},
      {"control character", R"({"name":"Ops\u0007"})",
       R"({"field":"name","rule":"visible_text","message":"name must not contain control or invisible formatting )"
       R"(characters"})"},
      {"only format characters", R"({"name":"\u200b\u200d"})", R"("field":"name","rule":"visible_text")"},
      {"a direction override", R"({"name":"\u202eOps"})", R"("field":"name","rule":"visible_text")"},
      {"http", R"({"name":"Ops","data_plane_url":"http://box.example"})", url_error},
      {"port 0", R"({"name":"Ops","data_plane_url":"https://box.example:0"})", url_error},
      {"credentials", R"({"name":"Ops","data_plane_url":"https://u:p@box.example"})", url_error},
      {"fragment", R"({"name":"Ops","data_plane_url":"https://box.example/#x"})", url_error},
      {"bare query mark", R"({"name":"Ops","data_plane_url":"https://box.example/?"})", url_error},
      {"too long", R"({"name":"Ops","data_plane_url":"https://box.example/)" + std::string(2040, 'a') + R"("})",
       R"("field":"data_plane_url","rule":"max")"},
      {"malformed", R"({"name":)", R"({"error":"malformed JSON body"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Create(alice, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, HasSubstr(c.contains));
  }
  EXPECT_EQ(Tenants(), 0);
  EXPECT_EQ(Create(alice, R"({"name":"Zwölf 🚀"})").status, 201) << "letters and symbols of any script";
}

TEST_P(TenantHandlersTest, TheLoopbackFlagAcceptsHTTPDataPlanes) {
  server_->AllowInsecureDataPlaneURL();
  Person alice = NewPerson("alice");
  EXPECT_EQ(Create(alice, R"({"name":"Ops","data_plane_url":"http://127.0.0.1:9000"})").status, 201);
  EXPECT_THAT(Create(alice, R"({"name":"Ops","data_plane_url":"ftp://box"})").body,
              HasSubstr(R"({"field":"data_plane_url","rule":"httpurl","message":"data_plane_url must be an http or https URL"})"));
}

TEST_P(TenantHandlersTest, ListShowsTheCallersTeamsOldestFirst) {
  Person alice = NewPerson("alice");
  EXPECT_EQ(Send("GET", "/v1/tenants", alice).body, "{\"tenants\":[]}\n");
  std::string ops = NewTeam(alice, "Ops");
  clock_.Advance(std::chrono::seconds(1));
  Person bob = NewPerson("bob");
  std::string web = NewTeam(bob, "Web", "https://box.example");
  Join(web, alice, "viewer");
  EXPECT_EQ(Send("GET", "/v1/tenants", alice).body,
            R"({"tenants":[{"tenant_id":")" + ops + R"(","tenant_name":"Ops","account_id":")" + alice.id +
                R"(","role":"owner","role_name":"Owner"},{"tenant_id":")" + web + R"(","tenant_name":"Web",)"
                R"("account_id":")" + alice.id + R"(","role":"viewer","role_name":"Viewer",)"
                R"("data_plane_url":"https://box.example"}]})" "\n");
}

TEST_P(TenantHandlersTest, RenameNeedsTeamSettingsAndAudits) {
  Person alice = NewPerson("alice");
  Person bob = NewPerson("bob");
  Person eve = NewPerson("eve");
  std::string tid = NewTeam(alice, "Ops");
  Join(tid, bob, "member");
  const std::string path = "/v1/tenants/" + tid + "/rename";
  EXPECT_EQ(Send("POST", path, eve, R"({"name":"Mine"})").body, Error("not a member of this tenant"));
  EXPECT_EQ(Send("POST", path, bob, R"({"name":"Mine"})").body, Error("owner or admin role required"));
  EXPECT_THAT(Send("POST", "/v1/tenants/xyz/rename", alice, R"({"name":"Mine"})").body,
              HasSubstr(R"("field":"tid","rule":"hexadecimal")"));
  EXPECT_EQ(control_->Tenant(tid)->Name, "Ops");

  vn::testing::Reply reply = Send("POST", path, alice, R"({"name":"Platform"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":")" + tid + R"(","name":"Platform"})" "\n");
  EXPECT_EQ(control_->Tenant(tid)->Name, "Platform");
  EXPECT_EQ(AuditDetail(tid, "tenant.rename"), "Platform");
}

TEST_P(TenantHandlersTest, DeleteProvesThePasswordThenErasesEverything) {
  Person alice = NewPerson("alice", true);
  Person bob = NewPerson("bob");
  Person admin = NewPerson("admin");
  std::string tid = NewTeam(alice, "Ops");
  Join(tid, bob, "owner");
  Join(tid, admin, "admin");
  control_->MintAPIKey(bob.id, tid, Now());
  { control::Lease lease = manager_->Acquire(tid); }  // the store exists on disk
  const std::string path = "/v1/tenants/" + tid + "/delete";

  EXPECT_EQ(Send("POST", path, admin, R"({"email":"admin@example.com","current_password":"x"})").body,
            Error("owner role required"));
  EXPECT_THAT(Send("POST", path, alice, R"({"current_password":"correct-horse"})").body,
              HasSubstr(R"("field":"email","rule":"required")"));
  vn::testing::Reply wrong = Send("POST", path, alice, R"({"email":"alice@example.com","current_password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Error("invalid password"));
  EXPECT_TRUE(control_->TenantExists(tid));

  vn::testing::LogCapture logs;
  // The address is checked for its form only.
  vn::testing::Reply reply =
      Send("POST", path, alice, R"({"email":"someone@else.example","current_password":"correct-horse"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"deleted\":true}\n");
  EXPECT_FALSE(control_->TenantExists(tid));
  EXPECT_EQ(control_->Membership(bob.id, tid), std::nullopt);
  EXPECT_TRUE(control_->ListAPIKeys(tid).empty());
  EXPECT_THAT(logs.Lines(), ::testing::Contains("vigilnest: audit: tenant.delete tenant=" + tid + " by=" + alice.id +
                                                " co_owners=" + bob.id));
  EXPECT_THROW_IS((void)manager_->Acquire(tid), control::ErrTenantGone);
  EXPECT_EQ(Send("GET", "/v1/tenants/" + tid + "/plan", bob).body, Error("not a member of this tenant"));
}

TEST_P(TenantHandlersTest, WrongPasswordsSpendTheReverifyBudget) {
  Person alice = NewPerson("alice", true);
  std::string tid = NewTeam(alice, "Ops");
  const std::string path = "/v1/tenants/" + tid + "/delete";
  const std::string right = R"({"email":"alice@example.com","current_password":"correct-horse"})";
  const std::string wrong = R"({"email":"alice@example.com","current_password":"wrong-horse"})";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send("POST", path, alice, wrong).status, 401) << i;
  vn::testing::Reply spent = Send("POST", path, alice, right);
  EXPECT_EQ(spent.status, 429);
  EXPECT_TRUE(control_->TenantExists(tid));
}

VN_INSTANTIATE_ENGINES(TenantHandlersTest);

}  // namespace
}  // namespace vn::server
