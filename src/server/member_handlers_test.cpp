// The member routes on both engines: the member list with roles and
// project grants, role changes with their rank, last-owner and re-proof
// rules, removal with its report, and project limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/oncall.h"
#include "control/project_access.h"
#include "server/tenant_routes_test_fixture.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// The body of a 400/422 "validation failed" with one field error.
std::string FieldError(const std::string& field, const std::string& rule, const std::string& message) {
  // Builds the exact body, trailing newline included, by plain concatenation with no JSON
  // escaping, so callers must pass field, rule and message text without quotes or backslashes.
  return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":")" + rule +
         R"(","message":")" + message + "\"}]}\n";
}

// Runs once per storage engine. Each test starts with an owner and a fresh tenant. Helpers either
// drive the HTTP routes through Send or write to control_ directly to arrange state.
class MemberHandlersTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    // Returns early so that a skipped engine run creates no owner or team.
    if (IsSkipped()) return;
    // The owner is made the same way as the password-holding actors in RoleChanges, so owner
    // requests that carry kTeamPassword pass the password check.
    owner_ = NewPerson("owner", true);
    tid_ = NewTeam(owner_);
  }
  // An empty aid gives the collection path. For example, Path("ab") is "/v1/tenants/ab/members"
  // and Path("ab", "cd") is "/v1/tenants/ab/members/cd".
  std::string Path(const std::string& tid, const std::string& aid = "") {
    return "/v1/tenants/" + tid + "/members" + (aid.empty() ? "" : "/" + aid);
  }
  // Takes the tenant explicitly because RoleChanges makes a new team per case. SetProjects always
  // targets tid_.
  vn::testing::Reply SetRole(const Person& as, const std::string& tid, const Person& target, const std::string& body) {
    return Send("PUT", Path(tid, target.id), as, body);
  }
  vn::testing::Reply SetProjects(const Person& as, const Person& target, const std::string& body) {
    return Send("PUT", Path(tid_, target.id) + "/projects", as, body);
  }
  // A member object as the routes answer it.
  std::string Member(const std::string& tid, const Person& p, const std::string& role, const std::string& role_name,
                     const std::string& projects = "null") {
    // Key order and the empty tenant_name must match the route's output exactly, because tests
    // compare whole bodies. The default "null" projects is how an unlimited member appears.
    return R"({"tenant_id":")" + tid + R"(","tenant_name":"","account_id":")" + p.id + R"(","role":")" + role +
           R"(","role_name":")" + role_name + R"(","email":")" + p.email + R"(","projects":)" + projects + "}";
  }
  // Joins one second after the previous member, so the list's oldest-first
  // order and the newest audit entry are well defined.
  void JoinLater(const std::string& tid, const Person& p, const std::string& role) {
    clock_.Advance(std::chrono::seconds(1));
    Join(tid, p, role);
  }
  // Answers "(none)" when there is no membership, so removal checks compare plain strings.
  std::string RoleOf(const std::string& tid, const Person& p) {
    std::optional<control::Membership> m = control_->Membership(p.id, tid);
    return m ? m->Role.str() : "(none)";
  }
  // Writes grants straight through control_ rather than the route.
  // ProjectLimitRefusalsChangeNothing expects the "member.projects" audit count to still be zero
  // after using it.
  void Limit(const std::string& tid, const Person& p, std::vector<control::ProjectGrant> grants) {
    control_->SetProjectGrants(p.id, tid, grants, Now());
  }
  // nullopt means the member is not limited and reaches every project, which is what a lift is
  // checked against.
  std::optional<std::vector<control::ProjectGrant>> Grants(const Person& p) {
    return control_->ProjectAccess(p.id, tid_).Projects();
  }

  Person owner_;
  std::string tid_;
};

// Covers a custom whole-tenant role, mixed preset and custom project grants, and a viewer whose
// own limit narrows what it sees of others' grants.
TEST_P(MemberHandlersTest, TheListNamesRolesAndShowsGrantsAsTheViewerSeesThem) {
  AddProject(tid_, "api");
  AddProject(tid_, "web");
  control::RoleDef triage =
      control_->CreateCustomRole(tid_, "Triage", {control::Permission("alerts:write")}, Now());
  Person ann = NewPerson("ann");
  JoinLater(tid_, ann, triage.ID.str());
  Person bob = NewPerson("bob");
  JoinLater(tid_, bob, "member");
  // The grants are given web first, yet the listing shows api first, so grants come back ordered
  // by project.
  Limit(tid_, bob, {{"web", control::kRoleResponder}, {"api", triage.ID}});
  Person vic = NewPerson("vic");
  JoinLater(tid_, vic, "viewer");
  Limit(tid_, vic, {{"web", control::kRoleViewer}});
  Person lim = NewPerson("lim");
  JoinLater(tid_, lim, "member");
  Limit(tid_, lim, {{"api", control::kRoleMember}});

  // The owner is unlimited and sees every grant. Members come oldest first, owner leading, because
  // JoinLater spaced the joins one second apart.
  vn::testing::Reply all = Send("GET", Path(tid_), owner_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body,
            "{\"members\":[" + Member(tid_, owner_, "owner", "Owner") + "," +
                Member(tid_, ann, triage.ID.str(), "Triage") + "," +
                Member(tid_, bob, "member", "Member",
                       R"([{"project":"api","role":")" + triage.ID.str() +
                           R"(","role_name":"Triage"},{"project":"web","role":"responder","role_name":"Responder"}])") +
                "," +
                Member(tid_, vic, "viewer", "Viewer", R"([{"project":"web","role":"viewer","role_name":"Viewer"}])") +
                "," + Member(tid_, lim, "member", "Member", R"([{"project":"api","role":"member","role_name":"Member"}])") +
                "]}\n");

  // A viewer limited to "web" sees only the grants on "web": lim, limited
  // to nothing it sees, shows an empty list, never null.
  vn::testing::Reply narrowed = Send("GET", Path(tid_), vic);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  // The owner's object is unchanged for the narrowed viewer because an unlimited member still
  // shows null, not a filtered list.
  EXPECT_THAT(narrowed.body, HasSubstr(Member(tid_, owner_, "owner", "Owner")));
  EXPECT_THAT(narrowed.body, HasSubstr(Member(tid_, bob, "member", "Member",
                                              R"([{"project":"web","role":"responder","role_name":"Responder"}])")));
  // lim's only grant is on api, which vic cannot see. The result is "[]", which keeps "limited,
  // nothing visible" distinct from null, meaning unlimited.
  EXPECT_THAT(narrowed.body, HasSubstr(Member(tid_, lim, "member", "Member", "[]")));

  Person stranger = NewPerson("stranger");
  // A non-member is refused before any listing.
  EXPECT_EQ(Send("GET", Path(tid_), stranger).body, Error("not a member of this tenant"));
  // A malformed tenant id fails hexadecimal validation on the path parameter.
  EXPECT_THAT(Send("GET", "/v1/tenants/not-hex/members", owner_).body,
              HasSubstr(R"({"error":"validation failed","fields":[{"field":"tid","rule":"hexadecimal")"));
}

// The push fields appear only once the registry is enabled, and a failed device read fails the
// whole listing.
TEST_P(MemberHandlersTest, WithThePushRegistryMembersCarryTheirDevices) {
  Person ann = NewPerson("ann");
  JoinLater(tid_, ann, "member");
  Person outsider = NewPerson("outsider");
  // The fourth argument drives critical_alerts: the owner's true phone makes the owner's flag true
  // even though the tablet carries false.
  control_->RegisterDevice(owner_.id, "phone", "ios", true, 1);
  control_->RegisterDevice(owner_.id, "tablet", "ios", false, 2);
  control_->RegisterDevice(ann.id, "ann-phone", "ios", false, 3);
  control_->RegisterDevice(ann.id, "shared", "ios", true, 3);
  // Registering "shared" again for the outsider takes it away from ann, leaving her one device and
  // critical_alerts false.
  control_->RegisterDevice(outsider.id, "shared", "ios", true, 4);  // the phone moved to the outsider

  // Without the registry the keys are absent.
  vn::testing::Reply plain = Send("GET", Path(tid_), owner_);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_THAT(plain.body, Not(HasSubstr("device_count")));

  // Devices were registered before the registry was enabled, so counts are read from storage at
  // request time.
  server_->EnablePushRegistry();
  Person bob = NewPerson("bob");
  // bob has no devices. His keys still appear, with 0 and false.
  JoinLater(tid_, bob, "member");
  vn::testing::Reply got = Send("GET", Path(tid_), owner_);
  ASSERT_EQ(got.status, 200) << got.body;
  // Drops Member's closing brace and appends the push keys, which come last in the output.
  auto member = [&](const Person& p, const std::string& role, const std::string& role_name, const std::string& push) {
    std::string m = Member(tid_, p, role, role_name);
    return m.substr(0, m.size() - 1) + "," + push + "}";
  };
  EXPECT_EQ(got.body, "{\"members\":[" +
                          member(owner_, "owner", "Owner",
                                 R"("device_count":2,"push_eligible":true,"critical_alerts":true)") +
                          "," +
                          member(ann, "member", "Member",
                                 R"("device_count":1,"push_eligible":true,"critical_alerts":false)") +
                          "," +
                          member(bob, "member", "Member",
                                 R"("device_count":0,"push_eligible":false,"critical_alerts":false)") +
                          "]}\n");

  // A registry that cannot be read fails the list.
  vn::testing::HideTable(control_->DB(), "device_tokens");
  // The table is restored right after the request, before any check, so later steps see it again.
  vn::testing::Reply broken = Send("GET", Path(tid_), owner_);
  vn::testing::RestoreTable(control_->DB(), "device_tokens");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, Error("storage failure"));
}

// A failed membership read must answer 500, not a "not a member" refusal, and the tenant gate logs
// it.
TEST_P(MemberHandlersTest, AnUnreadableMembershipIsAStorageFailureNotARefusal) {
  vn::testing::HideTable(control_->DB(), "memberships");
  // Capture starts before the request so the gate's log line is recorded.
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Send("GET", Path(tid_), owner_);
  vn::testing::RestoreTable(control_->DB(), "memberships");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("vigilnest: tenant gate: ")));
  // After the table is restored the same request succeeds, so the failure left no lasting state.
  EXPECT_EQ(Send("GET", Path(tid_), owner_).status, 200);
}

TEST_P(MemberHandlersTest, RoleChanges) {
  struct Case {
    const char* name;
    const char* actor;   // "owner": the tenant's owner; else a new member with this role and a password
    const char* target;  // the target's role; "self" is the actor
    bool co_owner;       // a second owner joins first
    bool limited;        // the target is limited to "web"
    std::string body;
    int status;
    std::string answer;  // exact body; "member" for the target's object with `after`
    const char* after;   // the target's role afterwards
    int role_audits;     // "member.role" entries written
  };
  // A JSON fragment that starts with a comma, appended just before a body's closing brace.
  const std::string pw = std::string(",\"current_password\":\"") + kTeamPassword + "\"";
  // In every refused case `after` equals the target's starting role, so refusals change nothing.
  // An admin may grant admin, its own rank, but not owner. The cr_ id names no existing role.
  const Case cases[] = {
      {"admin needs the password", "owner", "member", false, false, R"({"role":"admin"})", 400,
       FieldError("current_password", "required", "granting the Admin role requires your current password"), "member",
       0},
      {"admin with the password", "owner", "member", false, false, R"({"role":"admin")" + pw + "}", 200, "member",
       "admin", 1},
      {"wrong password", "owner", "member", false, false, R"({"role":"admin","current_password":"nope"})", 401,
       Error("invalid password"), "member", 0},
      {"viewer needs none", "owner", "member", false, false, R"({"role":"viewer"})", 200, "member", "viewer", 1},
      {"the same role again", "owner", "member", false, false, R"({"role":"member"})", 200, "member", "member", 0},
      {"the only owner demoting themself", "owner", "self", false, false, R"({"role":"admin"})", 409,
       Error("cannot demote the last owner of a tenant"), "owner", 0},
      {"one of two owners without password", "owner", "owner", true, false, R"({"role":"admin"})", 400,
       FieldError("current_password", "required", "demoting an owner requires your current password"), "owner", 0},
      {"one of two owners with password", "owner", "owner", true, false, R"({"role":"member")" + pw + "}", 200,
       "member", "member", 1},
      {"an admin changing an owner", "admin", "owner", true, false, R"({"role":"member")" + pw + "}", 403,
       Error("cannot change the role of a member with a higher role"), "owner", 0},
      {"an admin granting owner", "admin", "member", false, false, R"({"role":"owner")" + pw + "}", 403,
       Error("cannot grant a role above your own"), "member", 0},
      {"an admin granting admin", "admin", "viewer", false, false, R"({"role":"admin")" + pw + "}", 200, "member",
       "admin", 1},
      {"unknown role", "owner", "member", false, false, R"({"role":"cr_0000000000000000")" + pw + "}", 400,
       Error("unknown role"), "member", 0},
      {"a limited member made owner", "owner", "member", false, true, R"({"role":"owner")" + pw + "}", 409,
       Error("clear the member's projects before making them owner"), "member", 0},
      {"no role", "owner", "member", false, false, R"({})", 400,
       FieldError("role", "required", "role is required"), "member", 0},
  };
  // Numbers the cases so each one's people get distinct names.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n);
    // A new team per case lets "member.role" be counted absolutely. "owner.demote" is taken as a
    // difference from the count read before the request.
    const std::string tid = NewTeam(owner_);
    AddProject(tid, "web");
    Person actor = owner_;
    if (std::string(c.actor) != "owner") {
      actor = NewPerson(std::string(c.actor) + "-actor" + k, true);
      Join(tid, actor, c.actor);
    }
    // Skipped when the target is itself an owner, since that target already makes the second
    // owner.
    if (c.co_owner && std::string(c.target) != "owner") Join(tid, NewPerson("co" + k), "owner");
    // For "self" the target stays the actor, as in the only owner demoting themself.
    Person target = actor;
    if (std::string(c.target) != "self") {
      target = NewPerson("target" + k);
      Join(tid, target, c.target);
    }
    if (c.limited) Limit(tid, target, {{"web", control::kRoleMember}});
    const std::int64_t demotes_before = Audits(tid, "owner.demote");

    vn::testing::Reply reply = SetRole(actor, tid, target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // "member" means the answer is the target's full object with the `after` role and its preset
    // name, so `after` must be a preset role.
    if (c.answer == "member") {
      EXPECT_EQ(reply.body, Member(tid, target, c.after, control::PresetName(control::Role(c.after))) + "\n");
    } else {
      EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(RoleOf(tid, target), c.after);
    EXPECT_EQ(Audits(tid, "member.role"), c.role_audits);
    // For example, "one of two owners with password" goes owner -> member, so one "owner.demote"
    // entry is expected.
    const bool demoted = std::string(c.target) == "owner" && std::string(c.after) != "owner";
    EXPECT_EQ(Audits(tid, "owner.demote") - demotes_before, demoted ? 1 : 0);
    if (c.role_audits == 1) {
      // The detail reads "<target id>: <before> -> <after>", for example "...: member -> admin".
      EXPECT_EQ(AuditDetail(tid, "member.role"), target.id + ": " + c.target + " -> " + c.after);
    }
    if (demoted) {
      EXPECT_EQ(AuditDetail(tid, "owner.demote"), target.id);
    }
  }
}

TEST_P(MemberHandlersTest, RoleChangeRefusalsOfThePathAndTheTenant) {
  Person bob = NewPerson("bob");
  Join(tid_, bob, "member");
  Person gone = NewPerson("gone");
  // gone never joined this tenant.
  EXPECT_EQ(SetRole(owner_, tid_, gone, R"({"role":"viewer"})").body, Error("not a member of this tenant"));
  // A non-hexadecimal member id fails validation on the aid path parameter.
  EXPECT_THAT(Send("PUT", Path(tid_, "xyz"), owner_, R"({"role":"viewer"})").body,
              HasSubstr(R"({"error":"validation failed","fields":[{"field":"aid","rule":"hexadecimal")"));
  // A plain member may not change roles at all, whoever the target is.
  EXPECT_EQ(SetRole(bob, tid_, owner_, R"({"role":"viewer"})").body, Error("owner or admin role required"));

  // A team made with a data plane URL refuses role changes, while listing and removal still work.
  const std::string edge = NewTeam(owner_, "Edge", "https://box.example");
  Join(edge, bob, "member");
  EXPECT_EQ(SetRole(owner_, edge, bob, R"({"role":"viewer"})").body, Error("membership is managed on the data plane"));
  EXPECT_EQ(RoleOf(edge, bob), "member");
  EXPECT_EQ(Send("GET", Path(edge), owner_).status, 200);
  EXPECT_EQ(Send("DELETE", Path(edge, bob.id), owner_).status, 204) << "removal still works on a self-hosted tenant";
  EXPECT_EQ(RoleOf(edge, bob), "(none)");
}

TEST_P(MemberHandlersTest, RemovingAMemberWithNothingAnswers204) {
  Person bob = NewPerson("bob");
  Join(tid_, bob, "member");
  // A body of only whitespace counts as no body and is accepted.
  vn::testing::Reply reply = Send("DELETE", Path(tid_, bob.id), owner_, "  \n ");
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(RoleOf(tid_, bob), "(none)");
  // Checks that the removal detail starts with bob's id.
  EXPECT_EQ(AuditDetail(tid_, "member.remove").rfind(bob.id, 0), 0u);
  // bob was no owner, so no owner-removal entry is written.
  EXPECT_EQ(Audits(tid_, "owner.remove"), 0);
  // Removing the same member again finds no membership.
  EXPECT_EQ(Send("DELETE", Path(tid_, bob.id), owner_).body, Error("not a member of this tenant"));
}

// When the removed member appears on on-call configuration, the route answers 200 with a report of
// what it touched, instead of 204.
TEST_P(MemberHandlersTest, RemovingAMemberOnAScheduleAnswersTheReport) {
  AddProject(tid_, "web");
  Person bob = NewPerson("bob");
  Join(tid_, bob, "responder");
  {
    // The lease is scoped by the block, so it is released before the DELETE request runs.
    control::Lease lease = manager_->Acquire(tid_);
    config::OnCallSchedule s;
    s.name = "primary";
    config::OnCallLayer layer;
    layer.participants = {bob.id, owner_.id};
    layer.rotation_start = 1'600'000'000;
    layer.shift_minutes = 1440;
    s.layers = {layer};
    lease.Store().CreateOnCallSchedule("web", s, Now());
  }
  // The schedule is reported as "<project>/<name>", and the report's other lists are empty.
  vn::testing::Reply reply = Send("DELETE", Path(tid_, bob.id), owner_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"removed":")" + bob.id +
                            R"(","schedules":["web/primary"],"escalations":[],"overrides":[],"disabled":[],)"
                            R"("sources":[]})"
                            "\n");
  EXPECT_EQ(RoleOf(tid_, bob), "(none)");
}

TEST_P(MemberHandlersTest, RemovalRefusals) {
  Person admin = NewPerson("admin", true);
  Join(tid_, admin, "admin");
  Person bob = NewPerson("bob");
  Join(tid_, bob, "member");

  // The only owner cannot be removed, even by themself.
  vn::testing::Reply last = Send("DELETE", Path(tid_, owner_.id), owner_);
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, Error("cannot remove the last owner of a tenant"));

  Person co = NewPerson("co");
  Join(tid_, co, "owner");
  // Rank is refused before any password is judged: an admin cannot remove an owner even when it
  // sends one.
  EXPECT_EQ(Send("DELETE", Path(tid_, co.id), admin, R"({"current_password":"correct-horse"})").body,
            Error("cannot remove a member with a higher role"));
  // Removing an owner requires a password, even when the actor is an owner.
  EXPECT_EQ(Send("DELETE", Path(tid_, co.id), owner_).body,
            FieldError("current_password", "required", "removing an owner requires your current password"));
  EXPECT_EQ(Send("DELETE", Path(tid_, co.id), owner_, R"({"current_password":"wrong"})").body,
            Error("invalid password"));
  // Whitespace alone answered 204 in RemovingAMemberWithNothingAnswers204, so this refusal comes
  // from the body's length.
  EXPECT_EQ(Send("DELETE", Path(tid_, bob.id), owner_, std::string(262145, ' ')).body, Error("malformed JSON body"));
  // An unterminated object is a 400.
  EXPECT_EQ(Send("DELETE", Path(tid_, bob.id), owner_, "{").status, 400);
  // A member cannot remove anyone, itself included.
  EXPECT_EQ(Send("DELETE", Path(tid_, bob.id), bob).body, Error("owner or admin role required"));
  // None of the refusals above removed anyone or wrote a removal audit.
  EXPECT_EQ(RoleOf(tid_, co), "owner");
  EXPECT_EQ(RoleOf(tid_, bob), "member");
  EXPECT_EQ(Audits(tid_, "member.remove"), 0);

  vn::testing::Reply removed =
      Send("DELETE", Path(tid_, co.id), owner_, std::string(R"({"current_password":")") + kTeamPassword + "\"}");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(RoleOf(tid_, co), "(none)");
  // An owner removal records only the removed id as its detail.
  EXPECT_EQ(AuditDetail(tid_, "owner.remove"), co.id);

  // An admin removes its peer and its inferiors without a password.
  EXPECT_EQ(Send("DELETE", Path(tid_, bob.id), admin).status, 204);
}

TEST_P(MemberHandlersTest, ProjectLimitsAreSetSortedAndLifted) {
  AddProject(tid_, "api");
  AddProject(tid_, "web");
  Person bob = NewPerson("bob");
  Join(tid_, bob, "member");

  // Sent web first. The answer and the audit both list api first, because grants are stored sorted
  // by project.
  vn::testing::Reply set = SetProjects(
      owner_, bob, R"({"projects":[{"project":"web","role":"viewer"},{"project":"api","role":"responder"}]})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, Member(tid_, bob, "member", "Member",
                             R"([{"project":"api","role":"responder","role_name":"Responder"},)"
                             R"({"project":"web","role":"viewer","role_name":"Viewer"}])") +
                          "\n");
  // The detail format is "<id>: project:role, ...", matching describeGrants.
  EXPECT_EQ(AuditDetail(tid_, "member.projects"), bob.id + ": api:responder, web:viewer");
  EXPECT_EQ(Grants(bob), (std::vector<control::ProjectGrant>{{"api", control::kRoleResponder},
                                                             {"web", control::kRoleViewer}}));

  // Both a null and an absent "projects" lift the limit.
  for (const std::string body : {R"({"projects":null})", R"({})"}) {
    SCOPED_TRACE(body);
    // Re-limits before each lift so every pass is a real change. The clock advance makes the
    // newest audit entry belong to this pass.
    Limit(tid_, bob, {{"web", control::kRoleViewer}});
    clock_.Advance(std::chrono::seconds(1));
    vn::testing::Reply lifted = SetProjects(owner_, bob, body);
    ASSERT_EQ(lifted.status, 200) << lifted.body;
    EXPECT_EQ(lifted.body, Member(tid_, bob, "member", "Member") + "\n");
    EXPECT_EQ(AuditDetail(tid_, "member.projects"), bob.id + ": all projects");
    EXPECT_EQ(Grants(bob), std::nullopt);
  }

  // An admin may limit itself: its role can grant its own role.
  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  // Granting on a project is checked against the granter's own role, and admin covers admin.
  vn::testing::Reply own = SetProjects(admin, admin, R"({"projects":[{"project":"web","role":"admin"}]})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body,
            Member(tid_, admin, "admin", "Admin", R"([{"project":"web","role":"admin","role_name":"Admin"}])") + "\n");
}

// Each refusal is checked, then the state is shown unchanged, then the narrow cases that do
// succeed.
TEST_P(MemberHandlersTest, ProjectLimitRefusalsChangeNothing) {
  AddProject(tid_, "web");
  control::RoleDef lead = control_->CreateCustomRole(
      tid_, "Lead", {control::Permission("members:write"), control::Permission("alerts:read")}, Now());
  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  Person co = NewPerson("co");
  Join(tid_, co, "owner");
  Person leader = NewPerson("leader");
  Join(tid_, leader, lead.ID.str());
  Person peer = NewPerson("peer");
  Join(tid_, peer, lead.ID.str());
  Person bob = NewPerson("bob");
  Join(tid_, bob, "member");
  // bob's web-viewer limit is what every refusal must leave untouched.
  Limit(tid_, bob, {{"web", control::kRoleViewer}});

  std::string many = R"({"projects":[)";
  // Builds 501 entries named p0 to p500, one over the limit. None of these projects exist, yet the
  // answer is the size error, so size is checked before project names.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"({"project":"p)" + std::to_string(i) + R"(","role":"viewer"})";
  many += "]}";
  struct Case {
    const char* name;
    const Person* as;
    const Person* target;
    std::string body;
    int status;
    std::string answer;
  };
  // "a lead targeting a member" shows preset member outranks this custom role. "a role above the
  // granter" fails because member holds more than Lead does. "malformed" checks only the status.
  const Case cases[] = {
      {"501 entries", &owner_, &bob, many, 400, FieldError("projects", "max", "projects must be at most 500")},
      {"an empty list", &owner_, &bob, R"({"projects":[]})", 422,
       FieldError("projects", "required", "list at least one project, or send null for every project")},
      {"a repeated project", &owner_, &bob,
       R"({"projects":[{"project":"web","role":"viewer"},{"project":"web","role":"member"}]})", 422,
       FieldError("projects", "invalid", "each project once, with a role other than owner")},
      {"an owner target", &owner_, &co, R"({"projects":null})", 409, Error("an owner cannot be limited to projects")},
      {"an admin targeting an owner", &admin, &co, R"({"projects":null})", 403,
       Error("cannot change the projects of a member with a higher role")},
      {"a lead targeting a member", &leader, &bob, R"({"projects":null})", 403,
       Error("cannot change the projects of a member with a higher role")},
      {"an unknown project", &owner_, &bob, R"({"projects":[{"project":"nope","role":"viewer"}]})", 422,
       FieldError("projects", "unknown_project", "unknown project nope")},
      {"an unknown role", &owner_, &bob, R"({"projects":[{"project":"web","role":"cr_0000000000000000"}]})", 400,
       Error("unknown role")},
      {"a role above the granter", &leader, &peer, R"({"projects":[{"project":"web","role":"member"}]})", 403,
       Error("cannot grant a role above your own")},
      {"malformed", &owner_, &bob, R"({"projects":)", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = SetProjects(*c.as, *c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  // After all the refusals, bob keeps his grant, and peer and co are still unlimited.
  EXPECT_EQ(Grants(bob), (std::vector<control::ProjectGrant>{{"web", control::kRoleViewer}}));
  EXPECT_EQ(Grants(peer), std::nullopt);
  EXPECT_EQ(Grants(co), std::nullopt);
  // No refusal wrote a "member.projects" entry.
  EXPECT_EQ(Audits(tid_, "member.projects"), 0);

  // A lead may limit a peer of its own role to a role it holds wholly.
  control::RoleDef reader = control_->CreateCustomRole(tid_, "Reader", {control::Permission("alerts:read")}, Now());
  vn::testing::Reply ok =
      SetProjects(leader, peer, R"({"projects":[{"project":"web","role":")" + reader.ID.str() + R"("}]})");
  EXPECT_EQ(ok.status, 200) << ok.body;

  const std::string edge = NewTeam(owner_, "Edge", "https://box.example");
  Join(edge, bob, "member");
  // A tenant with a data plane URL refuses project limits as it refuses role changes.
  EXPECT_EQ(Send("PUT", Path(edge, bob.id) + "/projects", owner_, R"({"projects":null})").body,
            Error("membership is managed on the data plane"));
  // The target is someone who never joined the tenant.
  EXPECT_EQ(Send("PUT", Path(tid_, NewPerson("gone").id) + "/projects", owner_, R"({"projects":null})").body,
            Error("not a member of this tenant"));
  Person limited_admin = NewPerson("ladmin");
  Join(tid_, limited_admin, "admin");
  Limit(tid_, limited_admin, {{"web", control::kRoleAdmin}});
  // A limited admin is refused outright, even on a target of lower rank.
  EXPECT_EQ(SetProjects(limited_admin, bob, R"({"projects":null})").body,
            Error("not available to project-limited members"));
}

VN_INSTANTIATE_ENGINES(MemberHandlersTest);

}  // namespace
}  // namespace vn::server
