// The owner checks: password re-proof with its limiter, whether a grant
// needs it, the owner lists and the optional-body test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpx/context.h"
#include "server/server_internal.h"
#include "server/server_test_fixture.h"
#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::ElementsAre;

// Each test starts with one account, password "correct-horse", and one session whose token every
// request carries; the re-proof limiter is handed that token together with the account.
class ReproveTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // A skipped parameterisation stops here, before the control plane is touched.
    if (IsSkipped()) return;
    account_ = control_->CreateAccount("owner@example.com", "correct-horse", 1).ID;
    token_ = control_->CreateSession(account_, 1);
  }
  http::Request Req(const std::string& body = "") {
    http::Request r;
    r.SetMethod("POST");
    EXPECT_TRUE(r.SetTarget("/x"));
    r.MutableHeader().Add("Authorization", "Bearer " + token_);
    r.SetBody(body);
    return r;
  }
  // Runs one re-proof; the answer when it refused, status 0 when it passed.
  vn::testing::Reply Reprove(const std::string& password) {
    http::Request r = Req();
    vn::testing::Recorder w;
    // The recorder is read only on refusal; a pass returns the status-0 sentinel.
    if (internalsOf(*server_).reproveOwnerRemoval(w, r, password, account_)) return {0, {}, ""};
    return w.Take();
  }

  std::string account_;
  std::string token_;
};

// An empty password is answered 400 before the limiter is asked, with the message that
// reproveOwnerRemoval passes in.
TEST_P(ReproveTest, MissingPasswordNamesTheAct) {
  vn::testing::Reply reply = Reprove("");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required",)"
            R"("message":"removing an owner requires your current password"}]})" "\n");
}

// Right passwords settle true and spend nothing, so six pass. Each wrong one settles false; after
// five of them the limiter refuses the sixth with 429 and Retry-After before the password is
// checked, even though it is right.
TEST_P(ReproveTest, WrongPasswordsSpendTheBurstRightOnesNothing) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Reprove("correct-horse").status, 0) << i;
  for (int i = 0; i < 5; ++i) {
    vn::testing::Reply wrong = Reprove("wrong-password");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "{\"error\":\"invalid password\"}\n");
  }
  vn::testing::Reply sixth = Reprove("correct-horse");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_TRUE(sixth.header.Get("Retry-After").has_value());
}

// Member and Reader lack members:write and are not owner, so no password is needed. Admin, Owner
// and the custom Team lead need one, and the empty password gets a 400 naming the role by its
// display name.
TEST_P(ReproveTest, GrantsThatCanTakeTheTenantOverNeedThePassword) {
  std::string tenant = control_->CreateTenant("Ops", account_, 1).ID;
  control::RoleDef lead = control_->CreateCustomRole(tenant, "Team lead", {control::Permission("members:write")}, 1);
  control::RoleDef reader = control_->CreateCustomRole(tenant, "Reader", {}, 1);
  struct Case {
    control::Role role;
    int status;  // 0: passes without a password
    std::string message;
  };
  const Case cases[] = {
      {control::Role("member"), 0, ""},
      {reader.ID, 0, ""},
      {control::Role("admin"), 400, "granting the Admin role requires your current password"},
      {control::Role("owner"), 400, "granting the Owner role requires your current password"},
      {lead.ID, 400, "granting the Team lead role requires your current password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.str());
    http::Request r = Req();
    // reproveGrant reads the roles from the request context; without this the custom roles would
    // be unknown.
    httpx::SetTenantRoles(r, control_->TenantRoles(tenant));
    vn::testing::Recorder w;
    bool ok = internalsOf(*server_).reproveGrant(w, r, account_, c.role, "");
    EXPECT_EQ(ok, c.status == 0);
    if (c.status == 0) continue;
    vn::testing::Reply reply = w.Take();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, ::testing::HasSubstr("\"message\":\"" + c.message + "\""));
  }
  // With the right password, the admin grant passes the re-proof.
  http::Request r = Req();
  httpx::SetTenantRoles(r, control_->TenantRoles(tenant));
  vn::testing::Recorder w;
  EXPECT_TRUE(internalsOf(*server_).reproveGrant(w, r, account_, control::Role("admin"), "correct-horse"));
}

TEST_P(ReproveTest, OwnersAndTheCoOwnerLogLine) {
  std::string tenant = control_->CreateTenant("Ops", account_, 1).ID;
  // Creating the tenant makes account_ its only owner.
  EXPECT_TRUE(internalsOf(*server_).soleOwner(tenant));
  EXPECT_TRUE(internalsOf(*server_).coOwners(tenant, account_).empty());
  std::string second = control_->CreateAccount("second@example.com", "correct-horse", 1).ID;
  control_->AddMembership(second, tenant, control::Role("owner"), 2);
  EXPECT_FALSE(internalsOf(*server_).soleOwner(tenant));
  EXPECT_THAT(internalsOf(*server_).coOwners(tenant, account_), ElementsAre(second));
  // An unknown tenant yields an empty owner list, whether the read fails or finds no members, so
  // size 0 is not sole.
  EXPECT_FALSE(internalsOf(*server_).soleOwner("ffffffffffffffff"));

  vn::testing::LogCapture logs;
  // An empty co-owner list logs nothing; the second call logs one line with the ids joined by
  // commas.
  internalsOf(*server_).logTenantDeletedOverCoOwners(tenant, account_, {});
  internalsOf(*server_).logTenantDeletedOverCoOwners(tenant, account_, {second, "x"});
  EXPECT_THAT(logs.Lines(), ElementsAre("vigilnest: audit: tenant.delete tenant=" + tenant + " by=" + account_ +
                                        " co_owners=" + second + ",x"));
}

TEST_P(ReproveTest, BodyPresent) {
  struct Case {
    std::string body;
    bool present;
    bool go_on;
  };
  const Case cases[] = {
      {"", false, true},
      {" \r\n\t ", false, true},
      {"{}", true, true},
      {std::string(262145, ' '), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    http::Request r = Req(c.body);
    vn::testing::Recorder w;
    auto [present, go_on] = internalsOf(*server_).bodyPresent(w, r);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(go_on, c.go_on);
    if (!go_on) {
      EXPECT_EQ(w.Take().body, "{\"error\":\"malformed JSON body\"}\n");
    }
    // bodyPresent only reads the body, so a later decode still sees it.
    EXPECT_EQ(r.Body(), c.body) << "the body stays for decoding";
  }
}

VN_INSTANTIATE_ENGINES(ReproveTest);

}  // namespace
}  // namespace vn::server
