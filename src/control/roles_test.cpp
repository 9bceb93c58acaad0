/*
 * Database-free unit tests of TenantRoles and ValidateRoleName. They check the error texts, run a
 * table of names (trimming, length in code points, C0, DEL and C1 controls, malformed UTF-8 and
 * reserved names), check the built-in definitions, and check custom-role lookup, granting and
 * ordering. The custom helper builds RoleDefs with fixed times, and allGrantable supplies the
 * broadest permission list a custom role can hold.
 */
#include "control/roles.h"

#include <gtest/gtest.h>

#include "testing/errors.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// CreatedAt 5 and UpdatedAt 6 are fixed, so equality on returned definitions does not depend on
// the clock.
RoleDef custom(const std::string& id, const std::string& name, std::vector<std::string> perms) {
  RoleDef d;
  d.ID = Role(id);
  d.Name = name;
  for (const std::string& p : perms) d.Permissions.emplace_back(p);
  d.CreatedAt = 5;
  d.UpdatedAt = 6;
  return d;
}

// Every grantable permission: what the broadest custom role can hold.
std::vector<std::string> allGrantable() {
  std::vector<std::string> out;
  // This uses the same Grantable filter the TenantRoles constructor applies, so a role built from
  // this list keeps every entry.
  for (const Permission& p : Catalogue()) {
    if (p.Grantable()) out.push_back(p.str());
  }
  return out;
}

TEST(RoleErrors, Texts) {
  EXPECT_STREQ(ErrRoleName.what(), "control: role name must be 1 to 40 characters");
  EXPECT_STREQ(ErrRoleNameReserved.what(), "control: role name is reserved");
  EXPECT_STREQ(ErrRoleNameTaken.what(), "control: role name taken");
  EXPECT_STREQ(ErrCustomRoleLimit.what(), "control: custom role limit reached");
  EXPECT_STREQ(ErrRoleInUse.what(), "control: role in use");
  EXPECT_STREQ(ErrBuiltinRole.what(), "control: built-in roles cannot be changed");
  EXPECT_STREQ(ErrInvalidReplaceWith.what(), "control: invalid replace_with");
  // The usage 2 + 1 + 1 + 0 gives a Total of 4.
  RoleInUseError e({2, 1, 1, 0});
  EXPECT_STREQ(e.what(), "control: role in use");
  EXPECT_TRUE(e.Is(ErrRoleInUse));
  EXPECT_EQ(e.Usage().Total(), 4);
}

TEST(ValidateRoleName, Table) {
  struct Case {
    std::string in;
    std::string want;  // the trimmed name, or the error text
  };
  std::string accented40;
  // "é" is two bytes in UTF-8, so this string is 80 bytes but exactly 40 code points, right at the
  // limit.
  for (int i = 0; i < 40; ++i) accented40 += "é";
  const Case cases[] = {
      {"  Ops  ", "Ops"},
      {accented40, accented40},                  // 80 bytes, 40 code points
      {"\u3000Ops\u00a0", "Ops"},                // Unicode white space is trimmed too
      {"Owners", "Owners"},
      {accented40 + "x", "control: role name must be 1 to 40 characters"},
      {"", "control: role name must be 1 to 40 characters"},
      {" \t ", "control: role name must be 1 to 40 characters"},
      {"on\tcall", "control: role name must be 1 to 40 characters"},
      {"del\x7f", "control: role name must be 1 to 40 characters"},
      // C1 controls, refused as in display and team names.
      {"x\u0080y", "control: role name must be 1 to 40 characters"},
      {"on\u0085call", "control: role name must be 1 to 40 characters"},  // NEL inside is not trimmed
      {"\u009b31mred", "control: role name must be 1 to 40 characters"},  // a CSI sequence
      {"ops\u009f", "control: role name must be 1 to 40 characters"},
      {"no\u00a0break", "no\u00a0break"},  // the first code point past C1 is a letter-like space
      {"bad\xff", "control: role name must be 1 to 40 characters"},
      {"\xc0\xafx", "control: role name must be 1 to 40 characters"},  // overlong "/"
      {"\xed\xa0\x80", "control: role name must be 1 to 40 characters"},  // a surrogate
      {"Owner", "control: role name is reserved"},
      {"VIEWER", "control: role name is reserved"},
      {"Responder", "control: role name is reserved"},
      {" admin ", "control: role name is reserved"},
      {"RE\u017fPONDER", "control: role name is reserved"},  // long s folds to s
      {"\uff21dmin", "\uff21dmin"},                          // a full-width A is another letter
  };
  // Each case records either the returned name or the thrown error's text and compares that with
  // the same `want` string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    try {
      got = ValidateRoleName(c.in);
    } catch (const base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TenantRoles, BuiltinDefinitions) {
  TenantRoles roles;
  std::optional<RoleDef> admin = roles.Def(kRoleAdmin);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->Builtin);
  EXPECT_EQ(admin->Name, "Admin");
  EXPECT_EQ(admin->Permissions, PresetPerms(kRoleAdmin).List());
  EXPECT_EQ(admin->CreatedAt, 0);
  // The empty role and an unknown custom ID are both reported as missing.
  EXPECT_FALSE(roles.Def(Role()));
  EXPECT_FALSE(roles.Valid(Role("cr_0000000000000000")));
  EXPECT_TRUE(roles.NoCustom());
  std::vector<RoleDef> all = roles.All();
  // Five built-in roles, owner first and viewer last.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().ID, kRoleOwner);
  EXPECT_EQ(all.back().ID, kRoleViewer);
}

TEST(TenantRoles, CustomRolesAndGranting) {
  // The "owner" entry is dropped by the constructor, so the built-in owner keeps its preset and
  // its name.
  TenantRoles roles({
      custom("cr_00000000000000aa", "ops", {"checks:read", "checks:write"}),
      custom("cr_00000000000000bb", "Everything", allGrantable()),
      // A stored list never yields ownership or a permission outside the catalogue.
      custom("cr_00000000000000cc", "Audit", {"audit:read", "ownership:write", "gone:read"}),
      custom("owner", "Impostor", {}),
  });
  const Role ops("cr_00000000000000aa"), everything("cr_00000000000000bb"), audit("cr_00000000000000cc");
  const Role deleted("cr_00000000000000dd");
  EXPECT_TRUE(roles.Valid(ops));
  EXPECT_EQ(roles.Name(ops), "ops");
  // An unknown custom ID gets the fallback name and, on the next lines, no permissions.
  EXPECT_EQ(roles.Name(deleted), "Custom role");
  EXPECT_EQ(roles.Name(kRoleOwner), "Owner");
  EXPECT_TRUE(roles.Perms(deleted).empty());
  // Only audit:read survives: ownership:write is not grantable, and gone:read is outside the
  // catalogue.
  EXPECT_EQ(roles.Perms(audit).List(), std::vector<Permission>{Permission("audit:read")});
  EXPECT_TRUE(roles.Has(ops, Permission("checks:write")));
  EXPECT_FALSE(roles.Has(ops, Permission("alerts:read")));

  struct Case {
    Role granter, other;
    bool want;
  };
  // Reasons for each expectation: everything covers admin's preset but may not grant owner;
  // member's preset covers ops's checks permissions; ops lacks viewer's permissions; a deleted or
  // empty role on either side fails.
  const Case cases[] = {
      {kRoleAdmin, kRoleOwner, false},  {kRoleOwner, kRoleOwner, true},   {kRoleAdmin, kRoleAdmin, true},
      {kRoleAdmin, kRoleViewer, true},  {kRoleViewer, kRoleAdmin, false}, {everything, kRoleAdmin, true},
      {everything, kRoleOwner, false},  {kRoleMember, ops, true},         {ops, kRoleViewer, false},
      {ops, ops, true},                 {kRoleOwner, deleted, false},     {deleted, kRoleViewer, false},
      {kRoleAdmin, Role(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granter.str() + " grants " + c.other.str());
    EXPECT_EQ(roles.CanGrant(c.granter, c.other), c.want);
    // Outranks must agree with CanGrant in every case.
    EXPECT_EQ(roles.Outranks(c.granter, c.other), c.want);
  }

  // The viewer member holds an admin grant on "web". Member cannot grant admin, so it does not
  // outrank this member; admin can, so it does.
  ProjectAccess limited{true, {{"api", kRoleViewer}, {"web", kRoleAdmin}}};
  EXPECT_TRUE(roles.OutranksMember(kRoleAdmin, kRoleViewer, limited));
  EXPECT_FALSE(roles.OutranksMember(kRoleMember, kRoleViewer, limited));
  // An empty ProjectAccess has no grants, so only the membership roles are compared.
  EXPECT_TRUE(roles.OutranksMember(kRoleMember, kRoleViewer, ProjectAccess{}));

  std::vector<RoleDef> mine = roles.Custom();
  ASSERT_EQ(mine.size(), 3u);  // the impostor is ignored
  // Sorted by folded name: "audit", "everything", "ops".
  EXPECT_EQ(mine[0].Name, "Audit");
  EXPECT_EQ(mine[1].Name, "Everything");
  EXPECT_EQ(mine[2].Name, "ops");
  // Five built-in roles plus three custom ones.
  EXPECT_EQ(roles.All().size(), 8u);
}

}  // namespace
}  // namespace vn::control
