/*
 * Tests tenant custom roles against each database engine: creation with trimmed names and widened
 * permissions, the cap of twenty roles per tenant, name clashes and reserved names, refusals that
 * leave the stored role untouched, and deletion of a role still in use. Each case starts from the
 * TeamsTest fixture's control handle `c_` and tenant `tenant_`. It checks results both through the
 * Control API and by reading the tables directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "testing/errors.h"
#include "control/teams_test_fixture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class CustomRolesTest : public TeamsTest {
 protected:
  // Turns each string into a Permission and creates the role at time 10, which is why later cases
  // expect CreatedAt 10. The default "checks:write" reads back as two permissions, because
  // creation adds "checks:read".
  Role Create(const std::string& name, std::vector<std::string> perms = {"checks:write"}) {
    std::vector<Permission> p;
    for (const std::string& s : perms) p.emplace_back(s);
    return c_->CreateCustomRole(tenant_, name, p, 10).ID;
  }
  // Counts only this tenant's rows, so roles made in another tenant do not change it.
  std::int64_t Roles() { return Count("SELECT COUNT(*) FROM custom_roles WHERE tenant_id = ?", {tenant_}); }
};

TEST_P(CustomRolesTest, CreateNormalisesAndReadsBack) {
  RoleDef def = c_->CreateCustomRole(tenant_, "  Ops  ", {Permission("checks:write")}, 10);
  EXPECT_EQ(def.Name, "Ops");
  EXPECT_FALSE(def.Builtin);
  EXPECT_EQ(def.ID.str().substr(0, 3), "cr_");
  // The "cr_" prefix plus sixteen more characters gives nineteen.
  EXPECT_EQ(def.ID.str().size(), 19u);
  // Asking for write alone stores the implied read as well, sorted, and the JSON column keeps that
  // same list.
  EXPECT_EQ(def.Permissions, (std::vector<Permission>{Permission("checks:read"), Permission("checks:write")}));
  EXPECT_EQ(def.CreatedAt, 10);
  EXPECT_EQ(def.UpdatedAt, 10);
  EXPECT_EQ(Text("SELECT permissions FROM custom_roles WHERE id = ?", {def.ID.str()}),
            "[\"checks:read\",\"checks:write\"]");
  RoleDef empty = c_->CreateCustomRole(tenant_, "Nothing", {}, 11);
  EXPECT_TRUE(empty.Permissions.empty());

  TenantRoles roles = c_->TenantRoles(tenant_);
  EXPECT_EQ(roles.Def(def.ID), def);
  EXPECT_TRUE(roles.Valid(empty.ID));
  EXPECT_TRUE(roles.Perms(empty.ID).empty());
  // A custom role is now a role like any other.
  std::string m = NewAccount("m");
  c_->AddMembership(m, tenant_, def.ID, 12);
  EXPECT_EQ(c_->Membership(m, tenant_)->Role, def.ID);
  EXPECT_EQ(c_->CustomRoleUsage(tenant_, 12).at(def.ID.str()).Members, 1);
}

// Twenty roles fill the cap, and the twenty-first is refused without a row. Deleting one frees a
// slot, so the same create then succeeds and the count returns to twenty.
TEST_P(CustomRolesTest, TwentyFirstRoleIsRefusedUntilOneGoes) {
  std::vector<Role> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Create("role " + std::to_string(i)));
  EXPECT_THROW_IS(Create("one too many"), ErrCustomRoleLimit);
  EXPECT_EQ(Roles(), 20);
  c_->DeleteCustomRole(tenant_, ids[3], Role(), 11);
  EXPECT_NO_THROW(Create("one too many"));
  EXPECT_EQ(Roles(), 20);
}

// " Ops " is stored trimmed as "Ops", so "OPS" and "ops" clash with it. "STRASSE" clashes with
// "Straße" because the comparison folds ß to "ss".
TEST_P(CustomRolesTest, NamesThatCollideAfterCaseFoldingAreRefused) {
  Role ops = Create(" Ops ");
  Role street = Create("Straße");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"OPS", "control: role name taken"},
      {"ops", "control: role name taken"},
      {"STRASSE", "control: role name taken"},
      {"Owner", "control: role name is reserved"},
      {"VIEWER", "control: role name is reserved"},
      {"Responder", "control: role name is reserved"},
      {"on\tcall", "control: role name must be 1 to 40 characters"},
      {"   ", "control: role name must be 1 to 40 characters"},
  };
  // Every refusal is checked by its exact message, so changing the wording breaks these
  // expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText([&] { Create(c.name); }), c.want);
  }
  // Only the two first creates stored a row. "Owners" passes because only the exact built-in names
  // are reserved, compared without case.
  EXPECT_EQ(Roles(), 2);
  EXPECT_NO_THROW(Create("Owners"));

  // Another tenant may use the name.
  std::string other = NewTenant(owner_);
  EXPECT_NO_THROW(c_->CreateCustomRole(other, "ops", {}, 12));

  // Renaming to its own name in another case is fine, to a taken one not.
  RoleDef renamed = c_->UpdateCustomRole(tenant_, ops, "OPS", {Permission("alerts:write")}, 13);
  EXPECT_EQ(renamed.Name, "OPS");
  EXPECT_EQ(renamed.CreatedAt, 10);
  EXPECT_EQ(renamed.UpdatedAt, 13);
  EXPECT_EQ(c_->TenantRoles(tenant_).Def(ops), renamed);
  // "strasse" folds to the same key as "Straße", so the rename is refused and the name stays
  // "OPS".
  EXPECT_THROW_IS(c_->UpdateCustomRole(tenant_, ops, "strasse", {}, 14), ErrRoleNameTaken);
  EXPECT_EQ(c_->TenantRoles(tenant_).Name(ops), "OPS");
  EXPECT_EQ(c_->TenantRoles(tenant_).Name(street), "Straße");
}

TEST_P(CustomRolesTest, RefusalsChangeNothing) {
  Role ops = Create("Ops");
  EXPECT_THROW(Create("Bad", {"nope:read"}), InvalidPermissionError);
  EXPECT_THROW_IS(Create("Bad", {"ownership:write"}), ErrOwnershipPermission);
  EXPECT_THROW_IS(c_->UpdateCustomRole(tenant_, kRoleAdmin, "x", {}, 11), ErrBuiltinRole);
  EXPECT_THROW_IS(c_->UpdateCustomRole(tenant_, Role("cr_ffffffffffffffff"), "x", {}, 11), ErrNotFound);
  EXPECT_THROW_IS(c_->DeleteCustomRole(tenant_, kRoleViewer, Role(), 11), ErrBuiltinRole);
  EXPECT_THROW_IS(c_->DeleteCustomRole(tenant_, Role("cr_ffffffffffffffff"), Role(), 11), ErrNotFound);
  // A bad replacement is refused even for a role nothing uses.
  for (const Role& bad : {ops, kRoleOwner, Role("cr_ffffffffffffffff")}) {
    SCOPED_TRACE(bad.str());
    EXPECT_THROW_IS(c_->DeleteCustomRole(tenant_, ops, bad, 11), ErrInvalidReplaceWith);
  }
  // The role still has its two permissions from Create, so none of the failed calls touched it.
  EXPECT_EQ(Roles(), 1);
  EXPECT_EQ(c_->TenantRoles(tenant_).Def(ops)->Permissions.size(), 2u);
}

TEST_P(CustomRolesTest, DeletingARoleInUseReportsAndReplacesItsUses) {
  Role ops = Create("Ops", {"alerts:read"});
  NewMember("m1", ops);
  NewMember("m2", ops);
  std::string limited = NewMember("l", kRoleMember);
  c_->SetProjectGrants(limited, tenant_, std::vector<ProjectGrant>{{"web", ops}}, 3);
  AddInviteRow("live", ops.str(), 100);
  AddInviteRow("expired", ops.str(), 50);
  AddInviteRow("redeemed", ops.str(), 100, "", std::nullopt, 20);
  AddPairingCode("spent", ops.str(), 100, 30);

  // At time 60, the invite that expired at 50, the redeemed invite and the spent pairing code are
  // left out of these counts.
  RoleUsage want{2, 1, 1, 0};
  try {
    c_->DeleteCustomRole(tenant_, ops, Role(), 60);
    ADD_FAILURE() << "deleted a role in use";
  } catch (const RoleInUseError& e) {
    EXPECT_TRUE(e.Is(ErrRoleInUse));
    EXPECT_EQ(e.Usage(), want);
  }
  EXPECT_EQ(Roles(), 1);
  EXPECT_EQ(c_->CustomRoleUsage(tenant_, 60).at(ops.str()), want);

  // A live code and an invite naming the role in its project list count too.
  AddPairingCode("code", ops.str(), 100);
  // This invite grants "viewer" itself but names ops in its project list. Together with the live
  // code, it raises each of the last two counts by one.
  AddInviteRow("grants", "viewer", 100, "", R"([{"project":"api","role":")" + ops.str() + R"("}])");
  EXPECT_EQ(c_->CustomRoleUsage(tenant_, 60).at(ops.str()), (RoleUsage{2, 1, 2, 1}));

  // With a valid replacement, the delete returns the usage it rewrote and moves every live use
  // onto viewer.
  EXPECT_EQ(c_->DeleteCustomRole(tenant_, ops, kRoleViewer, 60), (RoleUsage{2, 1, 2, 1}));
  EXPECT_EQ(Roles(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE tenant_id = ? AND role = 'viewer'", {tenant_}), 2);
  EXPECT_EQ(c_->ProjectAccess(limited, tenant_).Grants, (std::vector<ProjectGrant>{{"web", kRoleViewer}}));
  EXPECT_EQ(Text("SELECT role FROM invites WHERE token_sha256 = 'live'"), "viewer");
  EXPECT_EQ(Text("SELECT projects FROM invites WHERE token_sha256 = 'grants'"),
            R"([{"project":"api","role":"viewer"}])");
  EXPECT_EQ(Text("SELECT grant_role FROM pairings WHERE token_sha256 = 'code'"), "viewer");
  // What is no longer live keeps the old ID, which now reads as a bare name.
  EXPECT_EQ(Text("SELECT role FROM invites WHERE token_sha256 = 'expired'"), ops.str());
  EXPECT_EQ(Text("SELECT role FROM invites WHERE token_sha256 = 'redeemed'"), ops.str());
  EXPECT_EQ(Text("SELECT grant_role FROM pairings WHERE token_sha256 = 'spent'"), ops.str());
  // A dangling custom ID is given the generic name rather than an error.
  EXPECT_EQ(c_->TenantRoles(tenant_).Name(ops), "Custom role");
}

// Eighteen existing roles leave two free slots for four concurrent creates.
TEST_P(CustomRolesTest, ConcurrentCreatesHoldTheCap) {
  for (int i = 0; i < 18; ++i) Create("role " + std::to_string(i));
  auto other = Control::OpenWith(Dialect(), DataDir());
  std::string errors[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use `c_` and odd threads a second handle, so the cap must hold across
      // connections and not only within one handle.
      Control& c = i % 2 == 0 ? *c_ : *other;
      errors[i] = ErrorText([&] { c.CreateCustomRole(tenant_, "racer " + std::to_string(i), {}, 20); });
    });
  }
  for (std::thread& t : threads) t.join();
  other->Close();
  EXPECT_EQ(Roles(), 20);
  int refused = 0;
  // Exactly two creates must fail, leaving the tenant at twenty roles.
  for (const std::string& e : errors) refused += e == "control: custom role limit reached";
  EXPECT_EQ(refused, 2);
}

VN_INSTANTIATE_ENGINES(CustomRolesTest);

}  // namespace
}  // namespace vn::control
