// The tenant role routes on both engines: the listing, creation rules and
// their refusals, updates with re-proof, and deletion with replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/tenant_routes_test_fixture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Each test runs once per engine through TEST_P. SetUp gives every test an owner, a team that
// owner holds, and that team's roles collection path.
class CustomRoleHandlersTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    // A skip in the base SetUp stops the test before its body runs, so the members below are only
    // read when they were set.
    if (IsSkipped()) return;
    owner_ = NewPerson("owner", true);
    tid_ = NewTeam(owner_);
    path_ = "/v1/tenants/" + tid_ + "/roles";
  }
  // Posts `body` to the roles collection as the owner.
  vn::testing::Reply Create(const std::string& body) { return Send("POST", path_, owner_, body); }
  // A custom role made through the route; its ID.
  std::string Made(const std::string& name, const std::string& perms = "[]") {
    // `name` is spliced into the JSON unescaped, so it must hold no quote or backslash. `perms`
    // must be JSON array text.
    vn::testing::Reply reply = Create(R"({"name":")" + name + R"(","permissions":)" + perms + "}");
    // This is an EXPECT and not an ASSERT, so a refused create is reported and the test goes on.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return std::string(Parse(reply).Find("id")->Text());
  }
  // Counts the tenant's rows straight from the database rather than through the routes. This is
  // how the tests show that a refused request stored nothing.
  std::int64_t Roles() {
    return control_->DB().QueryRow("SELECT COUNT(*) FROM custom_roles WHERE tenant_id = ?", {tid_}).Int(0);
  }

  Person owner_;
  std::string tid_;
  std::string path_;
};

// The name is trimmed to "Triage". The three permissions come back as alerts:read, checks:read,
// checks:write: the duplicate is dropped, the list is sorted, and checks:write brings checks:read
// with it.
TEST_P(CustomRoleHandlersTest, CreateStoresTheNormalisedRoleAndAudits) {
  vn::testing::Reply reply = Create(R"({"name":"  Triage ","permissions":["checks:write","alerts:read","alerts:read"]})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  base::JsonValue doc = Parse(reply);
  const std::string id(doc.Find("id")->Text());
  EXPECT_THAT(id, ::testing::MatchesRegex("cr_[0-9a-f]{16}"));
  // Compares the whole body byte for byte, including the trailing newline. A new role starts with
  // zero in all four usage counts.
  EXPECT_EQ(reply.body, R"({"id":")" + id +
                            R"(","name":"Triage","builtin":false,"permissions":["alerts:read","checks:read",)"
                            R"("checks:write"],"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
                            R"("in_use":{"members":0,"grants":0,"invites":0,"pair_codes":0}})"
                            "\n");
  // The audit detail is the ID and the trimmed name.
  EXPECT_EQ(AuditDetail(tid_, "role.create"), id + ": Triage");
}

TEST_P(CustomRoleHandlersTest, BadRolesAreRefusedAndNothingIsStored) {
  // The one stored role. The case-folding clash below needs it, and it is why one row and one
  // audit remain at the end.
  Made("Straße");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // Each rule is tested on its own. " Admin " is refused after trimming. Forty-one characters
  // breaks the 40 limit. Spaces only are blank after trimming. 201 characters trips a separate
  // field validator, whose body is checked below. "STRASSE" folds to the same name as "Straße" and
  // gets 409.
  const Case cases[] = {
      {"reserved", R"({"name":" Admin "})", 400, Error("role name is reserved")},
      {"41 characters", R"({"name":")" + std::string(41, 'r') + R"("})", 400,
       Error("role name must be 1 to 40 characters")},
      {"blank", R"({"name":"   "})", 400, Error("role name must be 1 to 40 characters")},
      {"control character", R"({"name":"a\u0001b"})", 400, Error("role name must be 1 to 40 characters")},
      {"201 characters", R"({"name":")" + std::string(201, 'r') + R"("})", 400, ""},
      {"ownership", R"({"name":"Boss","permissions":["ownership:write"]})", 400,
       Error("ownership permissions cannot be granted")},
      {"unknown permission", R"({"name":"Odd","permissions":["alerts:read","logs:fly"]})", 400,
       Error("unknown permission: logs:fly")},
      {"same name after case folding", R"({"name":"STRASSE"})", 409, Error("role name taken")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Create(c.body);
    EXPECT_EQ(reply.status, c.status);
    // An empty answer means only the status is checked for that case.
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  // Past 200 characters the reply is the generic validation body with rule "max", not the
  // 40-character message.
  EXPECT_THAT(Create(R"({"name":")" + std::string(201, 'r') + R"("})").body,
              HasSubstr(R"({"error":"validation failed","fields":[{"field":"name","rule":"max")"));
  EXPECT_EQ(Roles(), 1);
  EXPECT_EQ(Audits(tid_, "role.create"), 1);
}

// Twenty custom roles fill a tenant. The twenty-first is answered 409 with the limit, and nothing
// is added.
TEST_P(CustomRoleHandlersTest, TheTwentyFirstRoleIsRefused) {
  for (int i = 0; i < 20; ++i) Made("Role " + std::to_string(i));
  vn::testing::Reply reply = Create(R"({"name":"One too many"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "{\"error\":\"custom role limit reached\",\"limit\":20}\n");
  EXPECT_EQ(Roles(), 20);
}

// An admin member may list roles but may not create them.
TEST_P(CustomRoleHandlersTest, OnlyOwnersChangeRolesAndNotOnASelfHostedTenant) {
  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  EXPECT_EQ(Send("POST", path_, admin, R"({"name":"X"})").body, Error("owner role required"));
  EXPECT_EQ(Send("GET", path_, admin).status, 200);

  // A team made with a data-plane address refuses every write with the data-plane message. This
  // holds even for a role ID that does not exist, so that refusal comes before any lookup. Reading
  // still works.
  std::string edge = NewTeam(owner_, "Edge", "https://box.example");
  const std::string edge_path = "/v1/tenants/" + edge + "/roles";
  EXPECT_EQ(Send("POST", edge_path, owner_, R"({"name":"X"})").body,
            Error("membership is managed on the data plane"));
  EXPECT_EQ(Send("PUT", edge_path + "/cr_0000000000000000", owner_, R"({"name":"X"})").body,
            Error("membership is managed on the data plane"));
  EXPECT_EQ(Send("DELETE", edge_path + "/cr_0000000000000000", owner_).body,
            Error("membership is managed on the data plane"));
  EXPECT_EQ(Send("GET", edge_path, owner_).status, 200);
  // Roles() counts only tid_, so this shows the admin's refused create stored nothing.
  EXPECT_EQ(Roles(), 0);
}

// A member holding the custom role can read the listing.
TEST_P(CustomRoleHandlersTest, ListingShowsUsageAndTheCatalogue) {
  std::string id = Made("Triage", R"(["alerts:write"])");
  Person bob = NewPerson("bob");
  Join(tid_, bob, id);
  vn::testing::Reply reply = Send("GET", path_, bob);
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue doc = Parse(reply);
  const base::JsonValue& roles = *doc.Find("roles");
  // Six entries: the built-ins first, then the one custom role at index 5.
  ASSERT_EQ(roles.size(), 6u);
  EXPECT_EQ(roles.Items()[0].Find("in_use"), nullptr) << "built-ins carry no usage";
  EXPECT_EQ(roles.Items()[0].Find("created_at"), nullptr);
  EXPECT_EQ(roles.Items()[5].Find("id")->Text(), id);
  EXPECT_THAT(reply.body, HasSubstr(R"("in_use":{"members":1,"grants":0,"invites":0,"pair_codes":0}})"));
  const base::JsonValue& perms = *doc.Find("permissions");
  // Every catalogue permission is listed, ownership:write among them but marked not grantable.
  EXPECT_EQ(perms.size(), control::Catalogue().size());
  EXPECT_THAT(reply.body, HasSubstr(R"({"id":"ownership:write","area":"ownership","level":"write","grantable":false})"));
  EXPECT_THAT(reply.body, HasSubstr(R"({"id":"alerts:read","area":"alerts","level":"read","grantable":true})"));
  EXPECT_EQ(doc.Find("limit")->Text(), "20");
}

// Adding members:write needs the current password. A missing password gets 400 validation, a wrong
// one 401, and the right one 200.
TEST_P(CustomRoleHandlersTest, UpdatesAskThePasswordOnlyToAddMembersWrite) {
  std::string id = Made("Triage", R"(["alerts:write"])");
  const std::string path = path_ + "/" + id;
  vn::testing::Reply missing = Send("PUT", path, owner_, R"({"name":"Lead","permissions":["members:write"]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required",)"
            R"("message":"giving a role members:write requires your current password"}]})"
            "\n");
  EXPECT_EQ(Send("PUT", path, owner_, R"({"name":"Lead","permissions":["members:write"],"current_password":"no"})")
                .status,
            401);
  vn::testing::Reply ok = Send(
      "PUT", path, owner_, R"({"name":"Lead","permissions":["members:write"],"current_password":"correct-horse"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The PUT replaces the whole list. alerts:write is gone, and members:write brings members:read.
  EXPECT_THAT(ok.body, HasSubstr(R"("name":"Lead","builtin":false,"permissions":["members:read","members:write"])"));
  EXPECT_THAT(ok.body, HasSubstr(R"("in_use":{"members":0,"grants":0,"invites":0,"pair_codes":0}})"));
  EXPECT_EQ(AuditDetail(tid_, "role.update"), id + ": Lead");
  // It holds members:write now: keeping it asks nothing; a new case of the
  // same name is no clash with itself.
  EXPECT_EQ(Send("PUT", path, owner_, R"({"name":"LEAD","permissions":["members:write"]})").status, 200);

  // A built-in ID is refused as unchangeable. An absent custom ID is refused as unknown.
  EXPECT_EQ(Send("PUT", path_ + "/admin", owner_, R"({"name":"X"})").body, Error("built-in roles cannot be changed"));
  EXPECT_EQ(Send("PUT", path_ + "/cr_00000000000000ff", owner_, R"({"name":"X"})").body, Error("unknown role"));
}

// With pairings hidden the usage read fails. The update is still kept, audited and answered 200,
// just without in_use.
TEST_P(CustomRoleHandlersTest, ACommittedUpdateIsAuditedAndAnsweredEvenWhenUsageCannotBeRead) {
  std::string id = Made("Triage");
  // The usage read counts seat codes; nothing else on this path reads them.
  vn::testing::HideTable(control_->DB(), "pairings");
  vn::testing::Reply reply = Send("PUT", path_ + "/" + id, owner_, R"({"name":"Renamed"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("name":"Renamed")"));
  EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("in_use"))) << "no usage is claimed that was not read";
  EXPECT_EQ(AuditDetail(tid_, "role.update"), id + ": Renamed");
  EXPECT_EQ(control_->TenantRoles(tid_).Name(control::Role(id)), "Renamed");
}

// Bob holds the role, so a bare delete is refused with the usage counts.
TEST_P(CustomRoleHandlersTest, DeletingARoleInUseNeedsAReplacement) {
  std::string id = Made("Triage");
  Person bob = NewPerson("bob");
  Join(tid_, bob, id);
  const std::string path = path_ + "/" + id;

  vn::testing::Reply in_use = Send("DELETE", path, owner_);
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.body,
            R"({"error":"role in use","in_use":{"members":1,"grants":0,"invites":0,"pair_codes":0}})" "\n");
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::string answer;
  };
  // The owner role is never a valid replacement. Asking for it first demands the password, then is
  // refused even with the password. replace_with is capped at 64 characters.
  const Case cases[] = {
      {"itself", "?replace_with=" + id, "", Error("invalid replace_with")},
      {"missing role", "?replace_with=cr_00000000000000ff", "", Error("invalid replace_with")},
      {"owner without a password", "?replace_with=owner", "",
       R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required",)"
       R"("message":"granting the Owner role requires your current password"}]})" "\n"},
      {"owner after the password", "?replace_with=owner", R"({"current_password":"correct-horse"})",
       Error("invalid replace_with")},
      {"too long", "?replace_with=" + std::string(65, 'r'), "",
       R"({"error":"validation failed","fields":[{"field":"replace_with","rule":"max",)"
       R"("message":"replace_with must be at most 64"}]})" "\n"},
      {"built-in", "", "", Error("built-in roles cannot be changed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The built-in case deletes viewer with no query. Every other case targets the custom role.
    std::string target = std::string(c.name) == "built-in" ? path_ + "/viewer" : path + c.query;
    EXPECT_EQ(Send("DELETE", target, owner_, c.body).body, c.answer);
  }
  // No refused case removed the role or wrote a delete audit.
  EXPECT_EQ(Roles(), 1);
  EXPECT_EQ(Audits(tid_, "role.delete"), 0);

  // The delete succeeds once a valid replacement is given. Bob moves to the member role, and the
  // audit records the target.
  vn::testing::Reply moved = Send("DELETE", path + "?replace_with=member", owner_);
  EXPECT_EQ(moved.status, 204);
  EXPECT_EQ(moved.body, "");
  EXPECT_EQ(control_->Membership(bob.id, tid_)->Role, control::kRoleMember);
  EXPECT_EQ(AuditDetail(tid_, "role.delete"), id + " -> member");
  EXPECT_EQ(Roles(), 0);
}

// With nobody moved, the audit holds only the ID, even though replace_with was given. A second
// delete finds no role.
TEST_P(CustomRoleHandlersTest, DeletingAnUnusedRoleAuditsJustItsID) {
  std::string id = Made("Spare");
  EXPECT_EQ(Send("DELETE", path_ + "/" + id + "?replace_with=viewer", owner_).status, 204);
  EXPECT_EQ(AuditDetail(tid_, "role.delete"), id);
  EXPECT_EQ(Send("DELETE", path_ + "/" + id, owner_).body, Error("unknown role"));
}

VN_INSTANTIATE_ENGINES(CustomRoleHandlersTest);

}  // namespace
}  // namespace vn::server
