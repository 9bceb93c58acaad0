/*
 * Tests membership writes and reads on every engine that VN_INSTANTIATE_ENGINES lists, starting
 * from a tenant whose sole owner is the fixture's account. Helpers insert relay keys, invites and
 * seat codes directly into the tables, so a test can watch what a role change or removal revokes.
 * The cases cover the last-owner guard and its rollback, custody audit rows for self-hosted
 * tenants, concurrent mutual demotion through two Control handles, revocation on role change, role
 * validation against the tenant, the removal cascade and its counts, and the three read paths with
 * their ordering and filled fields.
 */
#include <gtest/gtest.h>

#include <thread>

#include "testing/errors.h"
#include "testing/refuse_update.h"
#include "control/identity_test_fixture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// After SetUp, owner_ is an owner of tenant_ with created_at 1, as Reads expects.
class MembershipsTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewAccount("owner");
    tenant_ = NewTenant(owner_);
  }
  // A null revoked_at makes the key live, which is what the custody flag counts.
  void AddRelayKey(const std::string& id, std::optional<std::int64_t> revoked_at = std::nullopt) {
    c_->DB().Exec("INSERT INTO relay_keys (id, tenant_id, secret, created_at, revoked_at) VALUES (?, ?, 's', 1, ?)",
                  {id, tenant_, revoked_at});
  }
  // An invite that `creator` made in the tenant, pending.
  void AddInvite(const std::string& digest, const std::string& creator) {
    // The expiry is far in the future so the invite stays pending until something revokes it.
    c_->DB().Exec(
        "INSERT INTO invites (token_sha256, tenant_id, email, role, created_at, expires_at, created_by) "
        "VALUES (?, ?, 'x@example.com', 'viewer', 1, 9999999999, ?)",
        {digest, tenant_, creator});
  }
  // A live seat code that `creator` minted in the tenant.
  void AddSeatCode(const std::string& digest, const std::string& creator) {
    // A seat code is a pairing with no account_id plus a pairing_creators row naming its creator;
    // being ended shows as expires_at set to the call's time.
    c_->DB().Exec("INSERT INTO pairings (token_sha256, tenant_id, created_at, expires_at) VALUES (?, ?, 1, 9999999999)",
                  {digest, tenant_});
    c_->DB().Exec("INSERT INTO pairing_creators (token_sha256, tenant_id, created_by) VALUES (?, ?, ?)",
                  {digest, tenant_, creator});
  }
  std::string owner_;
  std::string tenant_;
};

// The texts are pinned because other tests compare whole messages through ErrorText.
TEST(MembershipErrors, Texts) {
  EXPECT_STREQ(ErrLastOwner.what(), "control: cannot remove the last owner of a tenant");
  EXPECT_STREQ(ErrInvalidRole.what(), "control: unknown role");
}

TEST_P(MembershipsTest, AFailedReadIsThrownNotAnsweredAsNoMembership) {
  const std::string outsider = NewAccount("outsider");
  EXPECT_EQ(c_->Membership(owner_, tenant_)->Role, kRoleOwner);
  EXPECT_FALSE(c_->Membership(outsider, tenant_).has_value());
  // HideTable makes the query fail; a nullopt here would wrongly read as no membership.
  vn::testing::HideTable(c_->DB(), "memberships");
  EXPECT_THROW((void)c_->Membership(owner_, tenant_), base::Error);
  vn::testing::RestoreTable(c_->DB(), "memberships");
}

// With a single owner, demotions and removal must fail and change nothing: the role, the owner's
// API key and the pending invite all survive the rolled-back transaction.
TEST_P(MembershipsTest, LastOwnerCannotBeDemotedOrRemoved) {
  std::string member = NewAccount("member");
  c_->AddMembership(member, tenant_, kRoleMember, 5);
  AddInvite("inv", owner_);
  MintedAPIKey key = c_->MintAPIKey(owner_, tenant_, 5);
  for (const Role& to : {kRoleAdmin, kRoleViewer}) {
    SCOPED_TRACE(to.str());
    EXPECT_EQ(ErrorText([&] { c_->AddMembership(owner_, tenant_, to, 6); }),
              "control: cannot remove the last owner of a tenant");
  }
  EXPECT_THROW_IS(c_->RemoveMembership(owner_, tenant_, 6), ErrLastOwner);
  EXPECT_EQ(c_->Membership(owner_, tenant_)->Role, kRoleOwner);
  EXPECT_TRUE(c_->APIKeyIdentity(key.Token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE revoked_at IS NULL"), 1);
}

// The second tenant has a data plane URL, so it is self-hosted. Two of its three relay keys are
// live, and demoting one of two owners writes one audit row per live key.
TEST_P(MembershipsTest, SecondOwnerLetsGoAndFlagsLiveRelayKeys) {
  std::string box_tenant = NewTenant(owner_, "https://box.example");
  tenant_ = box_tenant;
  AddRelayKey("rk_aaaaaaaaaaaaaaaa");
  AddRelayKey("rk_bbbbbbbbbbbbbbbb");
  AddRelayKey("rk_cccccccccccccccc", 3);
  std::string second = NewAccount("second");
  c_->AddMembership(second, tenant_, kRoleOwner, 5);
  c_->AddMembership(owner_, tenant_, kRoleAdmin, 6);
  EXPECT_EQ(c_->Membership(owner_, tenant_)->Role, kRoleAdmin);
  std::vector<AuditEntry> entries = c_->ListAudit(tenant_, "", "member.demote.relay-key-live", 10);
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> details;
  for (const AuditEntry& e : entries) {
    EXPECT_EQ(e.Actor, owner_);
    EXPECT_EQ(e.CreatedAt, 6);
    // A 32-character random prefix plus the 16 characters after rk_.
    EXPECT_EQ(e.ID.size(), 32u + 16u);
    details.push_back(e.Detail);
  }
  // Sorted, since the test does not rely on the audit listing's order.
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"rk_aaaaaaaaaaaaaaaa", "rk_bbbbbbbbbbbbbbbb"}));
  // Now the second owner is the last one.
  EXPECT_THROW_IS(c_->RemoveMembership(second, tenant_, 7), ErrLastOwner);
}

// tenant_ has no data plane URL, so even with a live relay key, removing a non-last owner writes
// no audit row.
TEST_P(MembershipsTest, HostedTenantGetsNoCustodyFlag) {
  AddRelayKey("rk_aaaaaaaaaaaaaaaa");
  std::string second = NewAccount("second");
  c_->AddMembership(second, tenant_, kRoleOwner, 5);
  c_->RemoveMembership(owner_, tenant_, 6);
  EXPECT_TRUE(c_->ListAudit(tenant_, "", "", 10).empty());
}

// Two Control handles demote the two owners at once; the tenant row lock serializes them, so the
// later one counts one owner and gets ErrLastOwner. <no error> is ErrorText's text for a call that
// did not throw.
TEST_P(MembershipsTest, ConcurrentMutualDemotionLeavesAnOwner) {
  std::string second = NewAccount("second");
  c_->AddMembership(second, tenant_, kRoleOwner, 5);
  auto other = Control::OpenWith(Dialect(), DataDir());
  std::string errors[2];
  std::thread a([&] { errors[0] = ErrorText([&] { c_->AddMembership(owner_, tenant_, kRoleAdmin, 6); }); });
  std::thread b([&] { errors[1] = ErrorText([&] { other->AddMembership(second, tenant_, kRoleAdmin, 6); }); });
  a.join();
  b.join();
  other->Close();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE tenant_id = ? AND role = 'owner'", {tenant_}), 1);
  EXPECT_TRUE(errors[0] == "<no error>" || errors[1] == "<no error>") << errors[0] << " / " << errors[1];
}

TEST_P(MembershipsTest, RoleChangeRevokesWhatTheMemberHandedOut) {
  std::string m = NewAccount("m");
  c_->AddMembership(m, tenant_, kRoleAdmin, 5);
  AddInvite("inv1", m);
  AddSeatCode("seat1", m);
  // The same role again changes nothing.
  c_->AddMembership(m, tenant_, kRoleAdmin, 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT expires_at FROM pairings WHERE token_sha256 = 'seat1'"), 9999999999);

  // Admin to member at time 7 revokes the invite (revoked_at 7) and ends the seat code (expires_at
  // 7).
  c_->AddMembership(m, tenant_, kRoleMember, 7);
  EXPECT_EQ(Count("SELECT revoked_at FROM invites WHERE token_sha256 = 'inv1'"), 7);
  EXPECT_EQ(Count("SELECT expires_at FROM pairings WHERE token_sha256 = 'seat1'"), 7);
  EXPECT_EQ(c_->Membership(m, tenant_)->CreatedAt, 5) << "a role change keeps the first insert time";

  // A promotion counts as a change too.
  AddInvite("inv2", m);
  c_->AddMembership(m, tenant_, kRoleAdmin, 8);
  EXPECT_EQ(Count("SELECT revoked_at FROM invites WHERE token_sha256 = 'inv2'"), 8);
}

// ChangeMemberRole sets must_exist, so it refuses both an account that never joined and one that
// was removed.
TEST_P(MembershipsTest, ARoleChangeNeverAddsAMember) {
  std::string m = NewAccount("m");
  EXPECT_THROW_IS(c_->ChangeMemberRole(m, tenant_, kRoleAdmin, 5), ErrNotFound);
  EXPECT_FALSE(c_->Membership(m, tenant_).has_value());
  c_->AddMembership(m, tenant_, kRoleMember, 5);
  c_->ChangeMemberRole(m, tenant_, kRoleAdmin, 6);
  EXPECT_EQ(c_->Membership(m, tenant_)->Role, kRoleAdmin);
  c_->RemoveMembership(m, tenant_, 7);
  EXPECT_THROW_IS(c_->ChangeMemberRole(m, tenant_, kRoleViewer, 8), ErrNotFound);
  EXPECT_FALSE(c_->Membership(m, tenant_).has_value());
}

// The empty role fails before the transaction; an undefined custom role ID and a wrongly cased
// built-in name fail the tenant's role check. Once custom_roles holds the ID, only that tenant
// accepts it.
TEST_P(MembershipsTest, RolesTheTenantDoesNotDefineAreRefused) {
  std::string m = NewAccount("m");
  EXPECT_EQ(ErrorText([&] { c_->AddMembership(m, tenant_, Role(""), 5); }),
            "control: invalid role \"\": control: unknown role");
  EXPECT_THROW_IS(c_->AddMembership(m, tenant_, Role(""), 5), ErrInvalidRole);
  EXPECT_THROW_IS(c_->AddMembership(m, tenant_, Role("cr_0123456789abcdef"), 5), ErrInvalidRole);
  EXPECT_THROW_IS(c_->AddMembership(m, tenant_, Role("Admin"), 5), ErrInvalidRole);
  EXPECT_FALSE(c_->Membership(m, tenant_));

  c_->DB().Exec(
      "INSERT INTO custom_roles (tenant_id, id, name, name_key, permissions, created_at, updated_at) "
      "VALUES (?, 'cr_0123456789abcdef', 'Ops', 'ops', '[]', 1, 1)",
      {tenant_});
  c_->AddMembership(m, tenant_, Role("cr_0123456789abcdef"), 5);
  EXPECT_EQ(c_->Membership(m, tenant_)->Role, Role("cr_0123456789abcdef"));
  // Another tenant does not know that custom role.
  EXPECT_THROW_IS(c_->AddMembership(m, NewTenant(owner_), Role("cr_0123456789abcdef"), 5), ErrInvalidRole);
}

// Removal at time 50 must end everything the member holds in tenant_ and nothing elsewhere. The
// counts {1, 1, 2} are the invite inv1, the one box pairing, and the codes own1 plus seat1. The
// consumed pairing keeps its expiry, and the key and OAuth grant in other_tenant stay live.
TEST_P(MembershipsTest, RemovalEndsTheMembersCredentialsInTheTenant) {
  std::string m = NewAccount("m");
  std::string other_tenant = NewTenant(owner_);
  c_->AddMembership(m, tenant_, kRoleMember, 5);
  c_->AddMembership(m, other_tenant, kRoleMember, 5);
  MintedAPIKey key = c_->MintAPIKey(m, tenant_, 5);
  MintedAPIKey paired = c_->MintPairingAPIKey(m, tenant_, true, 5);
  MintedAPIKey elsewhere = c_->MintAPIKey(m, other_tenant, 5);
  std::string session = c_->CreateSession(m, 5);
  AddInvite("inv1", m);
  AddSeatCode("seat1", m);
  c_->DB().Exec(
      "INSERT INTO pairings (token_sha256, tenant_id, account_id, created_at, expires_at) "
      "VALUES ('own1', ?, ?, 1, 9999999999), ('used', ?, ?, 1, 9999999999)",
      {tenant_, m, tenant_, m});
  c_->DB().Exec("UPDATE pairings SET consumed_at = 2 WHERE token_sha256 = 'used'");
  c_->DB().Exec(
      "INSERT INTO box_pairings (tenant_id, account_id, box_account_id, created_at) VALUES (?, ?, 'box1', 1)",
      {tenant_, m});
  c_->DB().Exec(
      "INSERT INTO oauth_grants (id, account_id, tenant_id, client_id, scopes, resource, created_at, last_used_at) "
      "VALUES ('g1', ?, ?, 'c', 's', 'r', 1, 1), ('g2', ?, ?, 'c', 's', 'r', 1, 1)",
      {m, tenant_, m, other_tenant});
  c_->DB().Exec(
      "INSERT INTO membership_project_grants (tenant_id, account_id, project, role, created_at) "
      "VALUES (?, ?, 'web', 'viewer', 1)",
      {tenant_, m});

  MembershipRemoval r = c_->RemoveMembership(m, tenant_, 50);
  EXPECT_EQ(r, (MembershipRemoval{1, 1, 2}));
  EXPECT_FALSE(c_->Membership(m, tenant_));
  EXPECT_FALSE(c_->APIKeyIdentity(key.Token));
  EXPECT_FALSE(c_->APIKeyIdentity(paired.Token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys WHERE tenant_id = ? AND revoked_at = 50", {tenant_}), 2);
  EXPECT_TRUE(c_->APIKeyIdentity(elsewhere.Token));
  EXPECT_EQ(Count("SELECT revoked_at FROM oauth_grants WHERE id = 'g1'"), 50);
  EXPECT_TRUE(c_->DB().QueryRow("SELECT revoked_at FROM oauth_grants WHERE id = 'g2'").IsNull(0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM membership_project_grants"), 0);
  EXPECT_EQ(Count("SELECT expires_at FROM pairings WHERE token_sha256 = 'used'"), 9999999999);
  // The sign-in session belongs to the account, which still has other
  // tenants; it no longer reaches this one.
  EXPECT_TRUE(c_->SessionAccount(session, 50));

  // The row is gone, so a second removal finds no role.
  EXPECT_THROW_IS(c_->RemoveMembership(m, tenant_, 51), ErrNotFound);
}

// Checks each read's filled fields and ordering. The tenant created at 1 comes before the box
// created at 2, and the owner, who joined at 1, is listed before m, who joined at 10.
TEST_P(MembershipsTest, Reads) {
  std::string m = NewAccount("m");
  std::string box = c_->CreateTenantAt("Box", owner_, "https://box.example", 2).ID;
  c_->DB().Exec("UPDATE accounts SET display_name = 'Em' WHERE id = ?", {m});
  c_->AddMembership(m, tenant_, kRoleResponder, 10);
  EXPECT_EQ(c_->Membership(m, tenant_),
            (Membership{m, "", "", tenant_, "", "", kRoleResponder, 10}));
  EXPECT_FALSE(c_->Membership(m, box));

  std::vector<Membership> mine = c_->Memberships(owner_);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], (Membership{owner_, "", "", tenant_, "Team", "", kRoleOwner, 1}));
  EXPECT_EQ(mine[1], (Membership{owner_, "", "", box, "Box", "https://box.example", kRoleOwner, 2}));

  std::vector<Membership> members = c_->TenantMembers(tenant_);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], (Membership{owner_, "owner@example.com", "", tenant_, "", "", kRoleOwner, 1}));
  EXPECT_EQ(members[1], (Membership{m, "m@example.com", "Em", tenant_, "", "", kRoleResponder, 10}));
}

// Runs every MembershipsTest case once per engine.
VN_INSTANTIATE_ENGINES(MembershipsTest);

}  // namespace
}  // namespace vn::control
