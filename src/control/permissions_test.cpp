/*
 * Tests the permission vocabulary through its public functions only: the catalogue's size and
 * order, each built-in role's preset set, role ranking and display names, how a permission text
 * splits into area and level, the normal form of custom-role permission lists and which error
 * wins, and the PermSet operations. The two helpers convert between string literals and Permission
 * values, so expectations are written as plain text and compared as vectors of strings.
 */
#include "control/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/errors.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// Builds Permission values in the given order with duplicates kept, so a case can pass
// NormalizePermissions exactly what a request would.
std::vector<Permission> perms(std::initializer_list<const char*> texts) {
  std::vector<Permission> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// Keeps the order, so gtest failure output prints readable strings rather than Permission objects.
std::vector<std::string> texts(const std::vector<Permission>& ps) {
  std::vector<std::string> out;
  for (const Permission& p : ps) out.push_back(p.str());
  return out;
}

TEST(Permissions, CatalogueHas48InAreaOrder) {
  const std::vector<Permission>& c = Catalogue();
  ASSERT_EQ(c.size(), 48u);
  EXPECT_EQ(Areas().size(), 27u);
  EXPECT_EQ(c[0].str(), "alerts:read");
  EXPECT_EQ(c[1].str(), "alerts:write");
  EXPECT_EQ(c[2].str(), "incidents:read");
  // Entries 46 and 47 belong to different areas: billing has no write after its read, and
  // ownership has no read before its write.
  EXPECT_EQ(c[46].str(), "billing:read");
  EXPECT_EQ(c[47].str(), "ownership:write");
  // 27 areas with two levels each would give 54 entries; 48 entries with 24 reads means three
  // areas have no read and three have no write.
  auto reads = std::count_if(c.begin(), c.end(), [](const Permission& p) { return p.Level() == "read"; });
  EXPECT_EQ(reads, 24);
}

// The write permissions each built-in role holds; every role reads every
// readable area.
TEST(Permissions, PresetsGrantExactlyTheirSets) {
  // Each role's writes are built by extending the rank below, so the lists also state that presets
  // nest: responder inside member inside admin inside owner.
  const std::vector<std::string> responder = {"alerts:write", "incidents:write", "mutes:write",
                                              "oncall_overrides:write"};
  std::vector<std::string> member = responder;
  for (const char* w : {"incident_publishing:write", "oncall:write", "projects:write", "sources:write", "rules:write",
                        "maintenance:write", "checks:write", "views:write", "webhooks:write", "integrations:write",
                        "actions:write", "reports:write"}) {
    member.push_back(w);
  }
  std::vector<std::string> admin = member;
  for (const char* w : {"project_admin:write", "logs:write", "secrets:write", "status_pages:write",
                        "incident_settings:write", "team_settings:write", "members:write"}) {
    admin.push_back(w);
  }
  std::vector<std::string> owner = admin;
  owner.push_back("ownership:write");

  std::vector<std::string> reads;
  for (const Permission& p : Catalogue()) {
    if (p.Level() == "read") reads.push_back(p.str());
  }
  struct Case {
    Role role;
    std::vector<std::string> writes;
    std::size_t size;
  } cases[] = {
      {kRoleOwner, owner, 48}, {kRoleAdmin, admin, 47},   {kRoleMember, member, 40},
      {kRoleResponder, responder, 28}, {kRoleViewer, {}, 24},
  };
  // The expected size is 24 reads plus the role's writes: responder 24 + 4 = 28, member 24 + 16 =
  // 40, admin 24 + 23 = 47, owner 24 + 24 = 48.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.str());
    std::vector<std::string> want = reads;
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    // List returns members in byte order, so the expected texts are sorted the same way before
    // comparing.
    std::sort(want.begin(), want.end());
    PermSet got = PresetPerms(c.role);
    EXPECT_EQ(texts(got.List()), want);
    EXPECT_EQ(got.size(), c.size);
  }
  // A custom role ID and the empty role both get the empty set from PresetPerms.
  EXPECT_TRUE(PresetPerms(Role("cr_0123456789abcdef")).empty());
  EXPECT_TRUE(PresetPerms(Role("")).empty());
  PermSet viewer = PresetPerms(kRoleViewer);
  EXPECT_TRUE(viewer.Has(Permission("audit:read")));
  EXPECT_TRUE(viewer.Has(Permission("billing:read")));
  EXPECT_TRUE(viewer.Has(Permission("members:read")));
  // Viewer lacks responder's four writes, so it does not cover the responder preset.
  EXPECT_FALSE(viewer.Covers(PresetPerms(kRoleResponder)));
  // A copy: changing it leaves the preset alone.
  viewer.Add(Permission("alerts:write"));
  // A second call is checked rather than the modified copy, since only a fresh result shows the
  // preset table is unchanged.
  EXPECT_FALSE(PresetPerms(kRoleViewer).Has(Permission("alerts:write")));
}

TEST(Permissions, RolesRankAndNames) {
  struct Case {
    const char* role;
    const char* min;
    bool at_least;
  } cases[] = {
      {"admin", "member", true},
      {"member", "admin", false},
      {"owner", "owner", true},
      {"viewer", "viewer", true},
      {"cr_0123456789abcdef", "viewer", false},
      {"owner", "cr_0123456789abcdef", false},
      {"", "viewer", false},
      {"Owner", "viewer", false},
  };
  // AtLeast is false whenever either side is custom, empty or differs in case ("Owner"); equal
  // built-in roles give true.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " >= " + c.min);
    EXPECT_EQ(Role(c.role).AtLeast(Role(c.min)), c.at_least);
  }
  std::vector<std::string> names;
  // Roles() is highest first, so ElementsAre also pins the ranking order, and each display name is
  // the capitalized role name.
  for (const Role& r : Roles()) {
    EXPECT_TRUE(r.Valid());
    names.push_back(r.str() + "=" + PresetName(r));
  }
  EXPECT_THAT(names, ::testing::ElementsAre("owner=Owner", "admin=Admin", "member=Member", "responder=Responder",
                                            "viewer=Viewer"));
  // Validity is byte-exact, so upper case fails.
  EXPECT_FALSE(Role("OWNER").Valid());
  EXPECT_EQ(PresetName(Role("cr_0123456789abcdef")), "");
}

TEST(Permissions, PermissionParts) {
  struct Case {
    const char* text;
    const char* area;
    const char* level;
    bool known;
    bool grantable;
  } cases[] = {
      {"alerts:read", "alerts", "read", true, true},
      {"Alerts:read", "Alerts", "read", false, false},
      {"ownership:write", "ownership", "write", true, false},
      {"ownership:read", "ownership", "read", false, false},
      {"sla:write", "sla", "write", false, false},
      {"bogus", "bogus", "", false, false},
      {"a:b:c", "a", "b:c", false, false},
  };
  // The split is at the first colon only ("a:b:c" gives level "b:c") and works on unknown texts
  // too; Grantable requires Known, so ownership:write is known but not grantable and
  // ownership:read is not even known.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Permission p(c.text);
    EXPECT_EQ(p.Area(), c.area);
    EXPECT_EQ(p.Level(), c.level);
    EXPECT_EQ(p.Known(), c.known);
    EXPECT_EQ(p.Grantable(), c.grantable);
  }
}

TEST(Permissions, NormalizePermissions) {
  struct Case {
    std::vector<Permission> in;
    std::vector<std::string> want;
    std::string error;  // empty when none
  } cases[] = {
      {perms({"alerts:write"}), {"alerts:read", "alerts:write"}, ""},
      {perms({"incident_publishing:write"}), {"incident_publishing:write"}, ""},
      {perms({"views:read", "views:read"}), {"views:read"}, ""},
      {perms({}), {}, ""},
      {perms({"views:write", "alerts:read"}), {"alerts:read", "views:read", "views:write"}, ""},
      {perms({"bogus", "ownership:write"}), {}, "unknown permission: bogus"},
      {perms({"ownership:write", "bogus"}), {}, "control: ownership permissions cannot be granted"},
      {perms({"alerts:read", "sla:write"}), {}, "unknown permission: sla:write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(texts(c.in)));
    // On success each write brings its area's read (alerts:write adds alerts:read;
    // incident_publishing:write adds nothing, that area having no read), duplicates drop and the
    // result is byte-sorted.
    if (c.error.empty()) {
      EXPECT_EQ(texts(NormalizePermissions(c.in)), c.want);
    } else {
      // Elements are checked in input order and the first bad one decides: bogus before
      // ownership:write reports unknown, the reverse reports ownership, and a valid read before
      // sla:write does not prevent the error.
      EXPECT_EQ(ErrorText([&] { NormalizePermissions(c.in); }), c.error);
    }
  }
  // The thrown error must carry the offending Permission through As<InvalidPermissionError>; case
  // matters, so "Alerts:read" is unknown.
  try {
    NormalizePermissions(perms({"Alerts:read"}));
    FAIL() << "no error";
  } catch (const base::Error& e) {
    ASSERT_NE(e.As<InvalidPermissionError>(), nullptr);
    EXPECT_EQ(e.As<InvalidPermissionError>()->Permission().str(), "Alerts:read");
  }
  // ownership:write alone must match the ErrOwnershipPermission sentinel itself, not only its
  // text.
  EXPECT_THROW_IS(NormalizePermissions(perms({"ownership:write"})), ErrOwnershipPermission);
}

TEST(Permissions, SetOperations) {
  PermSet s;
  EXPECT_TRUE(s.List().empty());
  EXPECT_TRUE(s.Add(Permission("views:write")));
  EXPECT_TRUE(s.Add(Permission("alerts:read")));
  // Add refuses a text outside the catalogue and leaves the set unchanged, so List still shows two
  // members.
  EXPECT_FALSE(s.Add(Permission("bogus:read")));
  EXPECT_EQ(texts(s.List()), (std::vector<std::string>{"alerts:read", "views:write"}));
  // Any set, empty or not, covers the empty set, while the empty set covers no non-empty set.
  EXPECT_TRUE(s.Covers(PermSet()));
  EXPECT_TRUE(PermSet().Covers(PermSet()));
  EXPECT_FALSE(PermSet().Covers(s));
  // The owner preset holds all 48 entries, so it covers any set.
  EXPECT_TRUE(PresetPerms(kRoleOwner).Covers(s));
}

}  // namespace
}  // namespace vn::control
