/*
 * Tests invite creation, listing, revocation and redemption on each engine, at a fixed time of
 * 1000. The helpers create invites in the fixture's tenant, and the owner is the creator unless
 * another is named. Cases cover address normalisation, expiry to the second, refused tokens,
 * creations that must write nothing, the pending-invite cap and the no-demotion rule. They also
 * cover the creator's continued standing for both invites and seat codes, and two concurrent
 * redemptions of one token. Errors are compared as full texts, so any change to a message must be
 * mirrored here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/teams_internal.h"
#include "control/teams_test_fixture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// Invites made here expire at 1000 + 604800 = 605800.
constexpr std::int64_t kNow = 1000;

class InvitesTest : public TeamsTest {
 protected:
  // creator_role is passed as given; creation checks it against the invited role, not against the
  // creator's actual membership.
  std::string Invite(const std::string& email, const Role& role, const Role& creator_role = kRoleOwner,
                     std::string creator = "") {
    return c_->CreateInvite(tenant_, email, role, creator_role, creator.empty() ? owner_ : creator, kNow);
  }
  // Counts every invite row of the tenant, redeemed, revoked and expired included; Pending counts
  // only live invites at kNow.
  std::int64_t Invites() { return Count("SELECT COUNT(*) FROM invites WHERE tenant_id = ?", {tenant_}); }
  std::int64_t Pending() { return static_cast<std::int64_t>(c_->ListPendingInvites(tenant_, kNow).size()); }
};

// Pins the exact texts, which other tests and callers compare as strings.
TEST(InviteErrors, Texts) {
  EXPECT_STREQ(ErrRoleAboveGranter.what(), "control: role is above the granter's own role");
  EXPECT_STREQ(ErrSelfHostedMembership.what(), "control: membership is managed on the tenant's own data plane");
  EXPECT_STREQ(ErrInviteAlreadyRedeemed.what(), "control: invite already redeemed");
  EXPECT_STREQ(ErrInviteRevoked.what(), "control: invite revoked");
  EXPECT_STREQ(ErrInviteExpired.what(), "control: invite expired");
  EXPECT_STREQ(ErrInviteEmailMismatch.what(), "control: invite addressed to a different email");
  EXPECT_STREQ(ErrInviteWouldDemote.what(), "control: invite would lower an existing membership role");
  EXPECT_STREQ(ErrCreatorCannotGrant.what(), "control: the creator can no longer grant this role");
}

TEST_P(InvitesTest, AddressMatchesIgnoringCaseAndBlanks) {
  std::string token = Invite("  Alice@Example.COM ", kRoleMember);
  // 24 random bytes as hex give a 48-character token.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(Text("SELECT email FROM invites"), "alice@example.com");
  EXPECT_EQ(Text("SELECT token_sha256 FROM invites"), credential::hashToken(token));  // never the token itself
  std::vector<PendingInvite> pending = c_->ListPendingInvites(tenant_, kNow);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (PendingInvite{credential::hashToken(token), "alice@example.com", kRoleMember, owner_, kNow,
                                       kNow + 7 * 86400}));

  std::string alice = NewAccount("alice");
  // A different address is refused and leaves the invite pending and the account outside the
  // tenant.
  EXPECT_EQ(ErrorText([&] { c_->RedeemInvite(token, alice, "bob@example.com", kNow); }),
            "control: invite addressed to a different email");
  EXPECT_FALSE(c_->Membership(alice, tenant_));
  EXPECT_EQ(Pending(), 1);

  // Leading blanks and upper case still match after normalisation.
  control::Invite joined = c_->RedeemInvite(token, alice, " ALICE@example.com", kNow);
  EXPECT_EQ(joined, (control::Invite{tenant_, "alice@example.com", kRoleMember, kNow + 7 * 86400}));
  EXPECT_EQ(c_->Membership(alice, tenant_)->Role, kRoleMember);
  EXPECT_EQ(Pending(), 0);
}

TEST_P(InvitesTest, ExpiryCountsToTheSecond) {
  // Both invites are made at kNow and share one expiry; early and late only name which instant
  // each is tried at.
  std::string early = Invite("a@example.com", kRoleViewer);
  std::string late = Invite("a@example.com", kRoleViewer);
  std::string a = NewAccount("a");
  const std::int64_t expires = kNow + kInviteLife;
  // Exactly at the expiry instant the invite is already expired; one second earlier it redeems.
  EXPECT_THROW_IS(c_->RedeemInvite(late, a, "a@example.com", expires), ErrInviteExpired);
  EXPECT_NO_THROW(c_->RedeemInvite(early, a, "a@example.com", expires - 1));
}

TEST_P(InvitesTest, BadTokensAreRefusedAndChangeNothing) {
  std::string redeemed = Invite("a@example.com", kRoleViewer);
  std::string revoked = Invite("a@example.com", kRoleViewer);
  std::string a = NewAccount("a");
  c_->RedeemInvite(redeemed, a, "a@example.com", kNow);
  EXPECT_EQ(c_->RevokeInvite(credential::hashToken(revoked), tenant_, kNow), "a@example.com");
  std::string b = NewAccount("b");
  struct Case {
    std::string token, want;
  };
  // A 48-character string of 'a' has the right length but no row. The empty string fails the shape
  // check. The stored digest given as a token is hashed again and finds nothing.
  const Case cases[] = {
      {redeemed, "control: invite already redeemed"},
      {revoked, "control: invite revoked"},
      {std::string(48, 'a'), "control: not found"},
      {"", "control: not found"},
      {credential::hashToken(redeemed), "control: not found"},  // the stored digest is no token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ErrorText([&] { c_->RedeemInvite(c.token, b, "a@example.com", kNow); }), c.want);
  }
  EXPECT_FALSE(c_->Membership(b, tenant_));
  // Revoking a redeemed invite, or one of another tenant, finds nothing.
  EXPECT_THROW_IS(c_->RevokeInvite(credential::hashToken(redeemed), tenant_, kNow), ErrNotFound);
  std::string other = NewTenant(owner_);
  std::string foreign = c_->CreateInvite(other, "a@example.com", kRoleViewer, kRoleOwner, owner_, kNow);
  EXPECT_THROW_IS(c_->RevokeInvite(credential::hashToken(foreign), tenant_, kNow), ErrNotFound);
  EXPECT_THROW_IS(c_->PendingInviteRole(credential::hashToken(foreign), tenant_), ErrNotFound);
  // The other tenant's invite answers there with its role and creator.
  EXPECT_EQ(c_->PendingInviteRole(credential::hashToken(foreign), other), (InviteStanding{kRoleViewer, owner_}));
}

TEST_P(InvitesTest, CreationRefusalsWriteNothing) {
  std::string admin = NewMember("admin", kRoleAdmin);
  std::string box = NewTenant(owner_, "https://box.example");
  struct Case {
    std::string name;
    std::function<void()> create;
    std::string want;
  };
  const std::vector<ProjectGrant> web_admin = {{"web", kRoleAdmin}};
  // Each case must throw exactly its text; afterwards the table must still be empty.
  const Case cases[] = {
      {"unknown role", [&] { Invite("a@example.com", Role("nope")); },
       "control: invalid role \"nope\": control: unknown role"},
      {"above the granter", [&] { Invite("a@example.com", kRoleOwner, kRoleAdmin, admin); },
       "control: role is above the granter's own role"},
      {"blank address", [&] { Invite("  ", kRoleViewer); }, "control: email must not be empty"},
      {"self-hosted",
       [&] { c_->CreateInvite(box, "a@example.com", kRoleViewer, kRoleOwner, owner_, kNow); },
       "control: membership is managed on the tenant's own data plane"},
      {"grant above the granter",
       [&] {
         // The creator role passed is member, below the admin grant, even though the account is an
         // admin.
         c_->CreateLimitedInvite(tenant_, "a@example.com", kRoleViewer, kRoleMember, admin,
                                 std::vector<ProjectGrant>{{"web", kRoleAdmin}}, kNow);
       },
       "control: role is above the granter's own role"},
      {"grant of an unknown role",
       [&] {
         // A grant's unknown role raises the bare error, unlike the invited role, which is wrapped
         // with its quoted name.
         c_->CreateLimitedInvite(tenant_, "a@example.com", kRoleViewer, kRoleOwner, owner_,
                                 std::vector<ProjectGrant>{{"web", Role("cr_ffffffffffffffff")}}, kNow);
       },
       "control: unknown role"},
      {"limited owner",
       [&] { c_->CreateLimitedInvite(tenant_, "a@example.com", kRoleOwner, kRoleOwner, owner_, web_admin, kNow); },
       "control: an owner cannot be limited to projects"},
      {"empty grant list",
       [&] {
         // An empty but present list is refused instead of being read as unlimited.
         c_->CreateLimitedInvite(tenant_, "a@example.com", kRoleViewer, kRoleOwner, owner_,
                                 std::vector<ProjectGrant>{}, kNow);
       },
       "control: invalid project grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.create), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites"), 0);
  // An admin may invite an admin.
  EXPECT_NO_THROW(Invite("a@example.com", kRoleAdmin, kRoleAdmin, admin));
}

TEST_P(InvitesTest, PendingInviteCap) {
  // 99 live invites here; the row added next expires at kNow and so is not live, and the last
  // invite makes 100.
  for (int i = 0; i < 99; ++i) Invite("a@example.com", kRoleViewer);
  // Expired and revoked invites do not count.
  AddInviteRow("old", "viewer", kNow);
  std::string last = Invite("a@example.com", kRoleViewer);
  try {
    Invite("a@example.com", kRoleViewer);
    ADD_FAILURE() << "the 101st pending invite was accepted";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_pending_invites");
    EXPECT_STREQ(e.what(), "control: a tenant may hold at most 100 pending invites and 100 exist");
  }
  // 100 live invites plus the expired row; the refused one wrote nothing.
  EXPECT_EQ(Invites(), 101);
  c_->RevokeInvite(credential::hashToken(last), tenant_, kNow);
  // Revoking one live invite frees room for another.
  EXPECT_NO_THROW(Invite("a@example.com", kRoleViewer));
}

TEST_P(InvitesTest, AnInviteNeverLowersAMembersRole) {
  std::string admin = NewMember("admin", kRoleAdmin);
  std::string viewer_invite = Invite("admin@example.com", kRoleViewer);
  // Viewer rights do not cover admin rights, so the redemption is refused and the invite stays
  // pending.
  EXPECT_THROW_IS(c_->RedeemInvite(viewer_invite, admin, "admin@example.com", kNow), ErrInviteWouldDemote);
  EXPECT_EQ(c_->Membership(admin, tenant_)->Role, kRoleAdmin);
  EXPECT_EQ(Pending(), 1);  // still redeemable once that changes
  std::string owner_invite = Invite("admin@example.com", kRoleOwner);
  // Owner rights cover admin rights, so this one widens the membership.
  c_->RedeemInvite(owner_invite, admin, "admin@example.com", kNow);
  EXPECT_EQ(c_->Membership(admin, tenant_)->Role, kRoleOwner);
}

TEST_P(InvitesTest, TheCreatorMustStillBeAbleToGrant) {
  std::string admin = NewMember("admin", kRoleAdmin);
  std::string by_admin = Invite("a@example.com", kRoleMember, kRoleAdmin, admin);
  std::string by_admin_2 = Invite("a@example.com", kRoleMember, kRoleAdmin, admin);
  AddInviteRow(credential::hashToken(std::string(48, 'c')), "member", kNow + 100);  // no recorded creator
  std::string a = NewAccount("a");

  // The creator's demotion revokes its pending invites in the tenant.
  c_->AddMembership(admin, tenant_, kRoleMember, kNow);
  EXPECT_THROW_IS(c_->RedeemInvite(by_admin, a, "a@example.com", kNow), ErrInviteRevoked);
  EXPECT_THROW_IS(c_->RedeemInvite(by_admin_2, a, "a@example.com", kNow), ErrInviteRevoked);
  // An invite without a recorded creator still redeems.
  EXPECT_NO_THROW(c_->RedeemInvite(std::string(48, 'c'), a, "x@example.com", kNow));

  // A creator limited to projects can no longer bring anyone in.
  std::string admin2 = NewMember("admin2", kRoleAdmin);
  std::string by_admin2 = Invite("b@example.com", kRoleViewer, kRoleAdmin, admin2);
  // Written straight to the table to make the creator limited to projects without going through
  // the API.
  c_->DB().Exec("UPDATE memberships SET project_limited = 1 WHERE account_id = ?", {admin2});
  std::string b = NewAccount("b");
  EXPECT_EQ(ErrorText([&] { c_->RedeemInvite(by_admin2, b, "b@example.com", kNow); }),
            "control: the creator can no longer grant this role");
  // A creator who left cannot either.
  c_->DB().Exec("UPDATE memberships SET project_limited = 0 WHERE account_id = ?", {admin2});
  std::string by_admin2_again = Invite("b@example.com", kRoleViewer, kRoleAdmin, admin2);
  // Removing the membership row makes the creator a non-member.
  c_->DB().Exec("DELETE FROM memberships WHERE account_id = ?", {admin2});
  EXPECT_THROW_IS(c_->RedeemInvite(by_admin2_again, b, "b@example.com", kNow), ErrCreatorCannotGrant);
  EXPECT_FALSE(c_->Membership(b, tenant_));
}

TEST_P(InvitesTest, SeatCodesShareTheCreatorCheck) {
  std::string admin = NewMember("admin", kRoleAdmin);
  AddPairingCode("seat", "admin", kNow + 100);
  c_->DB().Exec("INSERT INTO pairing_creators (token_sha256, tenant_id, created_by) VALUES ('seat', ?, ?)",
                {tenant_, admin});
  // The seat grants admin, which the creator, still an admin, can grant.
  Pairing seat{tenant_, "", "", kRoleAdmin, kNow + 100};
  dialect::Tx tx = c_->DB().Begin();
  EXPECT_NO_THROW(checkSeatCreator(tx, "seat", seat));
  // A digest with no pairing_creators row skips the check.
  EXPECT_NO_THROW(checkSeatCreator(tx, "unrecorded", seat));
  // Lowered inside the open transaction, so the check reads the change before any commit.
  tx.Exec("UPDATE memberships SET role = 'member' WHERE account_id = ?", {admin});
  EXPECT_THROW_IS(checkSeatCreator(tx, "seat", seat), ErrCreatorCannotGrant);
  seat.GrantRole = Role();  // "member": still needs members:write
  EXPECT_THROW_IS(checkSeatCreator(tx, "seat", seat), ErrCreatorCannotGrant);
  // Rolled back so the demotion never reaches the tenant.
  tx.Rollback();
}

TEST_P(InvitesTest, ConcurrentRedemptionsLetOneThrough) {
  std::string token = Invite("a@example.com", kRoleMember);
  std::string a = NewAccount("a");
  // A second Control on the same data, so each redemption runs on its own handle and transaction.
  auto other = Control::OpenWith(Dialect(), DataDir());
  std::string errors[2];
  std::thread t1([&] { errors[0] = ErrorText([&] { c_->RedeemInvite(token, a, "a@example.com", kNow); }); });
  std::thread t2([&] { errors[1] = ErrorText([&] { other->RedeemInvite(token, a, "a@example.com", kNow); }); });
  t1.join();
  t2.join();
  other->Close();
  // Sorted so the outcome does not depend on which thread won; "<no error>" sorts first because
  // '<' precedes 'c'.
  std::sort(std::begin(errors), std::end(errors));
  EXPECT_EQ(errors[0], "<no error>");
  EXPECT_EQ(errors[1], "control: invite already redeemed");
}

VN_INSTANTIATE_ENGINES(InvitesTest);

}  // namespace
}  // namespace vn::control
