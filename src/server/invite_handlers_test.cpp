// The invite routes on both engines: who may invite at which role, project
// limits, re-proof, listing, revocation and every refusal of redemption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "credential/tokens.h"
#include "server/tenant_routes_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Each test starts with a fresh owner, a team they own, and that team's invites path. SetUp
// returns early when the base fixture skipped, so nothing is created then.
class InviteHandlersTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewPerson("owner", true);
    tid_ = NewTeam(owner_);
    path_ = "/v1/tenants/" + tid_ + "/invites";
  }
  vn::testing::Reply Invite(const Person& as, const std::string& body) { return Send("POST", path_, as, body); }
  // An invite made through the route; its token.
  std::string TokenFor(const std::string& body, const Person* as = nullptr) {
    // Invites as the owner unless another person is given.
    vn::testing::Reply reply = Invite(as != nullptr ? *as : owner_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    std::smatch m;
    // Matches the whole body, including the trailing newline, so any extra field fails. On a
    // mismatch it returns an empty token instead of throwing, letting the test go on to report
    // later failures too.
    EXPECT_TRUE(std::regex_match(reply.body, m, std::regex(R"re(\{"token":"([0-9a-f]{48})"\}\n)re"))) << reply.body;
    return m.size() > 1 ? m[1].str() : "";
  }
  vn::testing::Reply Redeem(const Person& as, const std::string& token) {
    return Send("POST", "/v1/invites/" + token + "/redeem", as);
  }
  std::int64_t Invites() {
    // Counts every invite row of the tenant straight from the database. The tests use it to prove
    // refused requests stored nothing.
    return control_->DB().QueryRow("SELECT COUNT(*) FROM invites WHERE tenant_id = ?", {tid_}).Int(0);
  }

  Person owner_;
  std::string tid_;
  std::string path_;
};

// Follows one invite end to end: audit detail as sent, a listing that is lowercased and keyed by
// token hash with a seven-day expiry, redemption, the membership, and the redeemer's audit line.
TEST_P(InviteHandlersTest, AnInviteRedeemedMakesAMemberWithItsRole) {
  std::string token = TokenFor(R"({"email":"Bob@Example.com","role":"responder"})");
  EXPECT_EQ(AuditDetail(tid_, "invite.create"), "Bob@Example.com") << "the address as sent";

  vn::testing::Reply list = Send("GET", path_, owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, R"({"invites":[{"id":")" + credential::hashToken(token) +
                           R"(","email":"bob@example.com","role":"responder","role_name":"Responder","created_by":")" +
                           owner_.id +
                           R"(","created_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-08T00:00:00Z",)"
                           R"("projects":null}]})"
                           "\n");

  Person bob = NewPerson("bob");
  vn::testing::Reply reply = Redeem(bob, token);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"tenant_id":")" + tid_ + R"(","role":"responder"})" "\n");
  // The membership carries the invite's role.
  EXPECT_EQ(control_->Membership(bob.id, tid_)->Role, control::kRoleResponder);
  std::vector<control::AuditEntry> redeemed = control_->ListAudit(tid_, "", "invite.redeem", 1);
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].Actor, bob.id);
  EXPECT_EQ(redeemed[0].Detail, "responder");

  // Redeeming again is refused, and the redeemed invite no longer lists as pending.
  EXPECT_EQ(Redeem(bob, token).body, Error("invite already redeemed"));
  EXPECT_EQ(Send("GET", path_, owner_).body, "{\"invites\":[]}\n");
}

TEST_P(InviteHandlersTest, RedemptionRefusals) {
  Person bob = NewPerson("bob");
  std::string revoked = TokenFor(R"({"email":"bob@example.com"})");
  // The revoke path uses the token's hash, the same value the listing gives as id.
  ASSERT_EQ(Send("DELETE", path_ + "/" + credential::hashToken(revoked), owner_).status, 204);
  EXPECT_EQ(AuditDetail(tid_, "invite.revoke"), "bob@example.com");
  vn::testing::Reply gone = Redeem(bob, revoked);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, Error("invite revoked"));

  std::string other = TokenFor(R"({"email":"carol@example.com"})");
  EXPECT_EQ(Redeem(bob, other).body, Error("invite was addressed to a different email"));
  // A well-formed token that was never issued gets 404. One over the length limit fails the path
  // rule instead.
  EXPECT_EQ(Redeem(bob, std::string(48, 'a')).body, Error("unknown invite"));
  EXPECT_THAT(Redeem(bob, std::string(257, 'a')).body, HasSubstr(R"("field":"token","rule":"max")"));

  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  std::string lower = TokenFor(R"({"email":"admin@example.com","role":"member"})");
  // The admin is already a member at a higher role, so a member invite would demote them.
  EXPECT_EQ(Redeem(admin, lower).body, Error("invite would lower your existing role in this tenant"));

  std::string late = TokenFor(R"({"email":"bob@example.com"})");
  // Advancing exactly seven days makes the invite expired: the moment of expiry already counts as
  // expired.
  clock_.Advance(std::chrono::hours(24 * 7));
  vn::testing::Reply expired = Redeem(bob, late);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, Error("invite expired"));
  // An expired redemption leaves no membership behind.
  EXPECT_EQ(control_->Membership(bob.id, tid_), std::nullopt);
}

TEST_P(InviteHandlersTest, WhoMayInviteAtWhichRole) {
  Person admin = NewPerson("admin");
  Person member = NewPerson("member");
  Join(tid_, admin, "admin");
  Join(tid_, member, "member");
  // A member may not invite at all.
  EXPECT_EQ(Invite(member, R"({"email":"x@example.com"})").body, Error("owner or admin role required"));
  EXPECT_EQ(Invite(admin, R"({"email":"x@example.com","role":"owner"})").body,
            Error("cannot invite at a role above your own"));
  // Role names not in the tenant's set give 400 unknown role.
  EXPECT_EQ(Invite(owner_, R"({"email":"x@example.com","role":"chief"})").body, Error("unknown role"));
  EXPECT_EQ(Invite(owner_, R"({"email":"x@example.com","role":"owner","projects":[]})").body,
            Error("an owner cannot be limited to projects"));
  // An owner inviting an admin must re-prove; the message names the role by its display name.
  vn::testing::Reply missing = Invite(owner_, R"({"email":"x@example.com","role":"admin"})");
  EXPECT_EQ(missing.body, R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required",)"
                          R"("message":"granting the Admin role requires your current password"}]})"
                          "\n");
  EXPECT_THAT(Invite(owner_, R"({"email":"not-an-address"})").body, HasSubstr(R"("field":"email","rule":"email")"));
  EXPECT_THAT(Invite(owner_, R"({"email":"x@example.com","role":")" + std::string(65, 'r') + R"("})").body,
              HasSubstr(R"("field":"role","rule":"max")"));
  // None of the refused attempts stored an invite.
  EXPECT_EQ(Invites(), 0);

  // An admin may invite a member without a password; an admin invite goes through with one.
  TokenFor(R"({"email":"x@example.com"})", &admin);
  TokenFor(R"({"email":"y@example.com","role":"admin","current_password":"correct-horse"})");
  EXPECT_EQ(Invites(), 2);
}

TEST_P(InviteHandlersTest, ProjectListsAreCheckedAgainstTheTenantsProjects) {
  AddProject(tid_, "web");
  AddProject(tid_, "api");
  struct Case {
    const char* name;
    std::string projects;
    int status;
    std::string contains;
  };
  std::string many = "[";
  // Builds 501 entries, one over the field's max=500. The decoder answers 400 before any project
  // is looked up.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"({"project":"p)" + std::to_string(i) + R"(","role":"viewer"})";
  many += "]";
  // Decoder rule failures answer 400 and the grant checks answer 422, except an unknown role,
  // which is 400.
  const Case cases[] = {
      {"empty", "[]", 422,
       R"({"field":"projects","rule":"required","message":"list at least one project, or send null for every project"})"},
      {"twice", R"([{"project":"web","role":"viewer"},{"project":"web","role":"member"}])", 422,
       R"({"field":"projects","rule":"invalid","message":"each project once, with a role other than owner"})"},
      {"owner grant", R"([{"project":"web","role":"owner"}])", 422, R"("rule":"invalid")"},
      {"unknown role", R"([{"project":"web","role":"chief"}])", 400, Error("unknown role")},
      {"unknown project", R"([{"project":"web","role":"viewer"},{"project":"zzz","role":"viewer"}])", 422,
       R"({"field":"projects","rule":"unknown_project","message":"unknown project zzz"})"},
      {"more than 500", many, 400, R"("field":"projects","rule":"max")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Invite(owner_, R"({"email":"x@example.com","projects":)" + c.projects + "}");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.contains));
  }
  // No refused case stored an invite.
  EXPECT_EQ(Invites(), 0);

  std::string token = TokenFor(
      R"({"email":"bob@example.com","projects":[{"project":"web","role":"member"},{"project":"api","role":"viewer"}]})");
  // The listing answers api before web, though the request named web first.
  EXPECT_THAT(Send("GET", path_, owner_).body,
              HasSubstr(R"("projects":[{"project":"api","role":"viewer","role_name":"Viewer"},)"
                        R"({"project":"web","role":"member","role_name":"Member"}]})"));
  Person bob = NewPerson("bob");
  ASSERT_EQ(Redeem(bob, token).status, 200);
  // A limited invite makes a limited member with both grants.
  control::ProjectAccess access = control_->ProjectAccess(bob.id, tid_);
  EXPECT_TRUE(access.Limited);
  EXPECT_EQ(access.Grants.size(), 2u);
}

TEST_P(InviteHandlersTest, RevocationRespectsRank) {
  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  // The owner invite needs the owner's password.
  std::string owners = TokenFor(R"({"email":"o@example.com","role":"owner","current_password":"correct-horse"})");
  std::string admins = TokenFor(R"({"email":"a@example.com","role":"member"})", &admin);
  EXPECT_EQ(Send("DELETE", path_ + "/" + credential::hashToken(owners), admin).body,
            Error("cannot revoke an invite for a role above your own"));
  // The creator may revoke even though the admin role does not outrank member invites made by
  // others.
  EXPECT_EQ(Send("DELETE", path_ + "/" + credential::hashToken(admins), admin).status, 204) << "its creator";
  // A second revoke of the same id gives 404.
  EXPECT_EQ(Send("DELETE", path_ + "/" + credential::hashToken(admins), admin).body, Error("unknown invite"));
  EXPECT_EQ(Send("DELETE", path_ + "/" + credential::hashToken(owners), owner_).status, 204);
}

TEST_P(InviteHandlersTest, LimitedMembersSelfHostedTenantsAndClosedPlans) {
  Person limited = NewPerson("limited");
  Join(tid_, limited, "admin");
  AddProject(tid_, "web");
  control_->SetProjectGrants(limited.id, tid_, std::vector<control::ProjectGrant>{{"web", control::kRoleAdmin}}, Now());
  // A project-limited member is refused on both create and list.
  EXPECT_EQ(Invite(limited, R"({"email":"x@example.com"})").body, Error("not available to project-limited members"));
  EXPECT_EQ(Send("GET", path_, limited).body, Error("not available to project-limited members"));

  // The third argument makes a tenant whose membership lives on the data plane. Creating an invite
  // is refused, but listing still answers 200.
  std::string edge = NewTeam(owner_, "Edge", "https://box.example");
  EXPECT_EQ(Send("POST", "/v1/tenants/" + edge + "/invites", owner_, R"({"email":"x@example.com"})").body,
            Error("membership is managed on the data plane"));
  EXPECT_EQ(Send("GET", "/v1/tenants/" + edge + "/invites", owner_).status, 200);

  // Switching to a plan that closes invites refuses creation with 429 and no row.
  control_->SetTenantPlan(tid_, "review");
  vn::testing::Reply closed = Invite(owner_, R"({"email":"x@example.com"})");
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.body, Error("closed_invites: this plan allows no invites"));
  EXPECT_EQ(Invites(), 0);
}

TEST_P(InviteHandlersTest, TheHundredAndFirstPendingInviteIsRefused) {
  for (int i = 0; i < 100; ++i) {
    // Fills the tenant to its cap through control directly, bypassing the route's checks.
    control_->CreateInvite(tid_, "p" + std::to_string(i) + "@example.com", control::kRoleMember,
                           control::kRoleOwner, owner_.id, Now());
  }
  vn::testing::Reply reply = Invite(owner_, R"({"email":"x@example.com"})");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body,
            Error("max_pending_invites: a tenant may hold at most 100 pending invites and 100 exist"));
}

// Runs every test once per storage engine.
VN_INSTANTIATE_ENGINES(InviteHandlersTest);

}  // namespace
}  // namespace vn::server
