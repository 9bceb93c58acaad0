/*
 * Tests project limits through the Control API on each database engine. The cases cover setting
 * and lifting limits, refused edits, revoking a member's invites when its access changes, invites
 * that carry grants, project renames and deletions, and the alert audience with its push devices.
 * ProjectGrantsTest extends the shared TeamsTest fixture with three helpers: one sets a limit at a
 * fixed time, one creates an invite as a given member, and one checks by hashed token whether an
 * invite was revoked.
 */
#include <gtest/gtest.h>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/teams_test_fixture.h"

namespace vn::control {
namespace project_grants_test {

using vn::testing::ErrorText;

// A fixed clock for every write in these tests.
constexpr std::int64_t kNow = 1000;

using Grants = std::vector<ProjectGrant>;

class ProjectGrantsTest : public TeamsTest {
 protected:
  // nullopt lifts the limit; a list replaces it.
  void Limit(const std::string& account, std::optional<Grants> grants) {
    c_->SetProjectGrants(account, tenant_, grants, kNow);
  }
  // A pending invite created by `creator`.
  std::string InviteBy(const std::string& creator) {
    return c_->CreateInvite(tenant_, "x@example.com", kRoleViewer, kRoleAdmin, creator, kNow);
  }
  // Invites are stored by token digest, so the plain token is hashed before the lookup.
  bool Revoked(const std::string& token) {
    return Count("SELECT COUNT(*) FROM invites WHERE token_sha256 = ? AND revoked_at IS NOT NULL",
                 {credential::hashToken(token)}) == 1;
  }
};

TEST_P(ProjectGrantsTest, LimitedMemberSeesOnlyGrantedProjects) {
  std::string m = NewMember("m", kRoleAdmin);
  std::string open = NewMember("open", kRoleMember);
  // Given as web then api; read back below sorted by project.
  Limit(m, Grants{{"web", kRoleMember}, {"api", kRoleViewer}});
  control::ProjectAccess access = c_->ProjectAccess(m, tenant_);
  EXPECT_TRUE(access.Limited);
  EXPECT_EQ(access.Grants, (Grants{{"api", kRoleViewer}, {"web", kRoleMember}}));
  EXPECT_TRUE(access.Sees("web"));
  EXPECT_FALSE(access.Sees("billing"));
  // The grant's role viewer replaces the tenant role admin on api, and a project without a grant
  // gives no role at all.
  EXPECT_EQ(access.RoleOn(kRoleAdmin, "api"), kRoleViewer);
  EXPECT_FALSE(access.RoleOn(kRoleAdmin, "billing"));
  // An unlimited member and a non-member both read as the default access.
  EXPECT_EQ(c_->ProjectAccess(open, tenant_), control::ProjectAccess{});
  EXPECT_EQ(c_->ProjectAccess(NewAccount("stranger"), tenant_), control::ProjectAccess{});

  std::map<std::string, control::ProjectAccess> all = c_->TenantProjectAccess(tenant_);
  // Only limited members appear, so the open member is absent.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at(m), access);
  // m has no grant on billing, so it is the one limited account left out there; on web nobody is
  // left out.
  EXPECT_EQ(c_->LimitedAccountsWithout(tenant_, "billing"), std::set<std::string>{m});
  EXPECT_TRUE(c_->LimitedAccountsWithout(tenant_, "web").empty());

  // Lifting the limit makes the member unrestricted again.
  Limit(m, std::nullopt);
  EXPECT_EQ(c_->ProjectAccess(m, tenant_), control::ProjectAccess{});
  // Lifting the limit deletes the grant rows too, not just the flag.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM membership_project_grants"), 0);
}

TEST_P(ProjectGrantsTest, RefusalsChangeNothing) {
  std::string m = NewMember("m", kRoleMember);
  Limit(m, Grants{{"web", kRoleViewer}});
  const control::ProjectAccess before = c_->ProjectAccess(m, tenant_);
  struct Case {
    std::string name;
    std::string account;
    std::optional<Grants> grants;
    std::string want;
  };
  // The owner and non-member cases fail on the membership, and the rest fail in validation or the
  // role check; none may write.
  const Case cases[] = {
      {"owner", owner_, Grants{{"web", kRoleViewer}}, "control: an owner cannot be limited to projects"},
      {"non-member", NewAccount("x"), Grants{{"web", kRoleViewer}}, "control: not found"},
      {"unknown role", m, Grants{{"api", Role("cr_ffffffffffffffff")}}, "control: unknown role"},
      {"empty list", m, Grants{}, "control: invalid project grant"},
      {"repeated project", m, Grants{{"api", kRoleViewer}, {"api", kRoleMember}}, "control: invalid project grant"},
      {"owner grant", m, Grants{{"api", kRoleOwner}}, "control: invalid project grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText([&] { c_->SetProjectGrants(c.account, tenant_, c.grants, kNow); }), c.want);
  }
  // After every refusal, m still has exactly its web:viewer limit.
  EXPECT_EQ(c_->ProjectAccess(m, tenant_), before);
  // Lifting an owner's (absent) limit is fine.
  EXPECT_NO_THROW(Limit(owner_, std::nullopt));
}

TEST_P(ProjectGrantsTest, OnlyAChangedAccessRevokesWhatTheMemberHandedOut) {
  std::string m = NewMember("m", kRoleAdmin);
  Limit(m, Grants{{"web", kRoleMember}, {"api", kRoleViewer}});
  std::string kept = InviteBy(m);
  // The same grants in another order count as no change, so the earlier invite survives.
  Limit(m, Grants{{"api", kRoleViewer}, {"web", kRoleMember}});  // same grants, other order
  EXPECT_FALSE(Revoked(kept));

  struct Step {
    std::string name;
    std::optional<Grants> grants;
  };
  const Step steps[] = {
      {"a role changes", Grants{{"api", kRoleMember}, {"web", kRoleMember}}},
      {"a project is added", Grants{{"api", kRoleMember}, {"web", kRoleMember}, {"docs", kRoleViewer}}},
      {"a project is removed", Grants{{"api", kRoleMember}}},
      {"the limit is lifted", std::nullopt},
      {"the limit returns", Grants{{"api", kRoleMember}}},
  };
  // Each step makes a fresh invite, because the step before revoked the last one. Every kind of
  // change must revoke, including lifting the limit and adding it back.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string token = InviteBy(m);
    Limit(m, s.grants);
    EXPECT_TRUE(Revoked(token));
  }
}

TEST_P(ProjectGrantsTest, InvitesCarryGrantsIntoTheMembership) {
  // The owner creates an invite that limits whoever redeems it to web as responder.
  std::string token = c_->CreateLimitedInvite(tenant_, "new@example.com", kRoleMember, kRoleOwner, owner_,
                                              Grants{{"web", kRoleResponder}}, kNow);
  EXPECT_EQ(c_->InviteProjects(tenant_).at(credential::hashToken(token)), (Grants{{"web", kRoleResponder}}));
  std::string fresh = NewAccount("new");
  c_->RedeemInvite(token, fresh, "new@example.com", kNow);
  EXPECT_EQ(c_->ProjectAccess(fresh, tenant_), (control::ProjectAccess{true, {{"web", kRoleResponder}}}));

  // An existing unrestricted member keeps its access.
  std::string open = NewMember("open", kRoleViewer);
  std::string for_open = c_->CreateLimitedInvite(tenant_, "open@example.com", kRoleMember, kRoleOwner, owner_,
                                                 Grants{{"web", kRoleResponder}}, kNow);
  // open was already a member, so the invite still changes its tenant role but its grants are
  // ignored.
  c_->RedeemInvite(for_open, open, "open@example.com", kNow);
  EXPECT_EQ(c_->Membership(open, tenant_)->Role, kRoleMember);
  EXPECT_EQ(c_->ProjectAccess(open, tenant_), control::ProjectAccess{});

  // A list emptied by project deletions still makes the member limited.
  std::string emptied = c_->CreateLimitedInvite(tenant_, "e@example.com", kRoleMember, kRoleOwner, owner_,
                                                Grants{{"gone", kRoleViewer}}, kNow);
  // Deleting the only granted project leaves the stored list as "[]" rather than NULL.
  c_->DeleteProjectGrants(tenant_, "gone");
  EXPECT_EQ(Text("SELECT projects FROM invites WHERE token_sha256 = ?", {credential::hashToken(emptied)}), "[]");
  std::string e = NewAccount("e");
  c_->RedeemInvite(emptied, e, "e@example.com", kNow);
  // Redeeming that empty list still limits the new member, now to no projects.
  EXPECT_EQ(c_->ProjectAccess(e, tenant_), (control::ProjectAccess{true, {}}));

  // An owner invite cannot make a limited member an owner.
  std::string owner_invite = c_->CreateInvite(tenant_, "new@example.com", kRoleOwner, kRoleOwner, owner_, kNow);
  // fresh is a limited member, so redeeming an owner invite throws; its role stays member and the
  // invite stays unredeemed.
  EXPECT_THROW_IS(c_->RedeemInvite(owner_invite, fresh, "new@example.com", kNow), ErrOwnerLimited);
  EXPECT_EQ(c_->Membership(fresh, tenant_)->Role, kRoleMember);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE token_sha256 = ? AND redeemed_at IS NULL",
                  {credential::hashToken(owner_invite)}),
            1);
}

TEST_P(ProjectGrantsTest, GrantsFollowProjectRenamesAndDeletions) {
  std::string m = NewMember("m", kRoleMember);
  Limit(m, Grants{{"web", kRoleMember}, {"api", kRoleViewer}});
  std::string pending = c_->CreateLimitedInvite(tenant_, "p@example.com", kRoleViewer, kRoleOwner, owner_,
                                                Grants{{"web", kRoleViewer}, {"docs", kRoleViewer}}, kNow);
  // A redeemed invite's list is rewritten as well; InviteProjects keys it as "redeemed".
  AddInviteRow("redeemed", "viewer", kNow + 1, "", R"([{"project":"web","role":"member"}])", kNow);
  c_->DB().Exec("INSERT INTO fleet_reservations (tenant_id, project, name, pool, region, cost, free_tier, reserved_at) "
                "VALUES (?, 'web', 'c', 'default', 'eu', 1, 0, 1)",
                {tenant_});

  // One rename moves the member grants, both invite lists and the reservation from web to shop.
  c_->RenameProjectGrants(tenant_, "web", "shop");
  EXPECT_EQ(c_->ProjectAccess(m, tenant_).Grants, (Grants{{"api", kRoleViewer}, {"shop", kRoleMember}}));
  // The pending list is re-sorted, so shop now follows docs.
  EXPECT_EQ(c_->InviteProjects(tenant_).at(credential::hashToken(pending)),
            (Grants{{"docs", kRoleViewer}, {"shop", kRoleViewer}}));
  EXPECT_EQ(c_->InviteProjects(tenant_).at("redeemed"), (Grants{{"shop", kRoleMember}}));
  EXPECT_EQ(Text("SELECT project FROM fleet_reservations"), "shop");
  // The swapped call undoes it.
  c_->RenameProjectGrants(tenant_, "shop", "web");
  EXPECT_EQ(c_->ProjectAccess(m, tenant_).Grants, (Grants{{"api", kRoleViewer}, {"web", kRoleMember}}));
  EXPECT_EQ(Text("SELECT project FROM fleet_reservations"), "web");

  c_->DeleteProjectGrants(tenant_, "web");
  EXPECT_EQ(c_->ProjectAccess(m, tenant_), (control::ProjectAccess{true, {{"api", kRoleViewer}}}));
  EXPECT_EQ(c_->InviteProjects(tenant_).at(credential::hashToken(pending)), (Grants{{"docs", kRoleViewer}}));
  // Deleting the last granted project leaves m limited with no grants, not unlimited.
  c_->DeleteProjectGrants(tenant_, "api");
  EXPECT_EQ(c_->ProjectAccess(m, tenant_), (control::ProjectAccess{true, {}}));

  // A list that does not decode stops the rewrite and changes nothing.
  AddInviteRow("broken", "viewer", kNow + 1, "", "{not json");
  // rfind(..., 0) == 0 checks a prefix. The rewrite's error starts "invite projects: ", and
  // InviteProjects adds "control: " in front.
  EXPECT_EQ(ErrorText([&] { c_->DeleteProjectGrants(tenant_, "docs"); }).rfind("invite projects: ", 0), 0u);
  EXPECT_EQ(ErrorText([&] { c_->InviteProjects(tenant_); }).rfind("control: invite projects: ", 0), 0u);
  // docs is still in pending's list, so the failed deletion changed nothing.
  EXPECT_EQ(Text("SELECT projects FROM invites WHERE token_sha256 = ?", {credential::hashToken(pending)}),
            R"([{"project":"docs","role":"viewer"}])");
}

TEST_P(ProjectGrantsTest, AudienceLeavesOutMembersWhoCannotSeeOrReadAlerts) {
  std::string web = NewMember("web", kRoleMember);
  std::string api = NewMember("api", kRoleMember);
  Limit(web, Grants{{"web", kRoleResponder}});
  Limit(api, Grants{{"api", kRoleResponder}});
  // api is limited to another project, so only the owner and web hear of web, in TenantMembers
  // order.
  EXPECT_EQ(c_->ProjectAudience(tenant_, "web"), (std::vector<std::string>{owner_, web}));

  RoleDef blind = c_->CreateCustomRole(tenant_, "Blind", {Permission("checks:read")}, kNow);
  // An unlimited member whose tenant role is the custom role; that role lacks alerts:read, so this
  // member is in no audience.
  std::string plain_blind = NewMember("blind", blind.ID);
  // web's grant on web now uses a role that cannot read alerts, which leaves only the owner.
  Limit(web, Grants{{"web", blind.ID}});
  EXPECT_EQ(c_->ProjectAudience(tenant_, "web"), (std::vector<std::string>{owner_}));
  EXPECT_EQ(c_->ProjectAudience(tenant_, "api"), (std::vector<std::string>{owner_, api}));

  // Push devices follow the audience.
  c_->DB().Exec("INSERT INTO device_tokens (token, account_id, platform, created_at, last_seen_at) VALUES "
                "('d-owner', ?, 'ios', 1, 1), ('d-api', ?, 'android', 2, 2), ('d-blind', ?, 'ios', 3, 3)",
                {owner_, api, plain_blind});
  auto tokens = [](const std::vector<PushDevice>& devices) {
    std::vector<std::string> out;
    for (const PushDevice& d : devices) out.push_back(d.Token);
    return out;
  };
  // The api audience is owner and api, fewer than all members, so the per-account read is used and
  // d-blind is left out; the order is oldest registration first.
  EXPECT_EQ(tokens(c_->ProjectDeviceTokens(tenant_, "api")), (std::vector<std::string>{"d-owner", "d-api"}));
  EXPECT_EQ(tokens(c_->ProjectDeviceTokens(tenant_, "web")), (std::vector<std::string>{"d-owner"}));
  // The tenant-wide read includes d-blind, so it is the audience filter that removed it above.
  EXPECT_EQ(tokens(c_->TenantDeviceTokens(tenant_)), (std::vector<std::string>{"d-owner", "d-api", "d-blind"}));
  // An empty account list returns no devices.
  EXPECT_TRUE(c_->PageAccountDeviceTokens(tenant_, {}).empty());
}

VN_INSTANTIATE_ENGINES(ProjectGrantsTest);

}  // namespace project_grants_test
}  // namespace vn::control
