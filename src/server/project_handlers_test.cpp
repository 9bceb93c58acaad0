// The project and source routes through the whole chain, with API keys of
// members of several roles, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "control/project_access.h"
#include "dialect/database.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the project and source routes through the full chain. Each test starts with one owner, a
// team that owner leads, and an owner API key that Call uses by default.
class ProjectRoutesTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    // When the base setup skipped the test, no person, team or key is created.
    if (IsSkipped()) return;
    owner_ = NewPerson("owner");
    tid_ = NewTeam(owner_);
    key_ = control_->MintAPIKey(owner_.id, tid_, Now()).Token;
  }

  // An empty `key` means the owner's key, so most calls act with full tenant rights.
  vn::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                          const std::string& key = "") {
    return SendWith(method, target, {Bearer(key.empty() ? key_ : key)}, std::move(body));
  }
  // A member with `role` and an API key of it; the key.
  std::string MemberKey(const std::string& name, const std::string& role, std::string* account = nullptr) {
    Person p = NewPerson(name);
    // The member joins the fixture's single team, so every key minted here is scoped to tid_.
    Join(tid_, p, role);
    if (account != nullptr) *account = p.id;
    return control_->MintAPIKey(p.id, tid_, Now()).Token;
  }
  // Gives `account` one grant of `role` for each listed project. The tests below expect a member
  // with grants to see and act only on those projects.
  void Grant(const std::string& account, const std::vector<std::string>& projects, const std::string& role) {
    std::vector<control::ProjectGrant> grants;
    for (const std::string& p : projects) grants.push_back({p, control::Role(role)});
    control_->SetProjectGrants(account, tid_, grants, Now());
  }
  // Reads the grants back from the control plane. The tests use it to check that grants follow
  // renames and deletes.
  std::vector<std::string> GrantedProjects(const std::string& account) {
    std::vector<std::string> out;
    for (const control::ProjectGrant& g : control_->ProjectAccess(account, tid_).Grants) out.push_back(g.Project);
    return out;
  }
  std::int64_t StoreScalar(const std::string& sql) {
    // The lease gives direct database access to the tenant's store. It lasts only for this call,
    // so it is released before the next request.
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Int(0);
  }
  void StoreExec(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    // Used to break the store on purpose, for example by dropping a table that a later delete or
    // rename needs.
    lease.Store().DB().Exec(sql);
  }
  // Makes every update of `table` in `db` that sets `column` to the SQL
  // literal `value` fail, on either engine.
  void RefuseUpdate(dialect::Database& db, const std::string& table, const std::string& column,
                    const std::string& value) {
    // The engine flag is passed on because the two engines need different SQL to refuse an update.
    vn::testing::RefuseUpdate(db, IsPostgres(), table, column, value);
  }

  Person owner_;
  std::string tid_;
  std::string key_;
};

TEST_P(ProjectRoutesTest, CreateListRenameAndDeleteAreAnsweredAndAudited) {
  vn::testing::Reply created = Call("POST", "/v1/projects", R"({"name":"web"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"name\":\"web\",\"version\":1}\n");
  vn::testing::Reply again = Call("POST", "/v1/projects", R"({"name":"web"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Error("a project with that name already exists"));

  vn::testing::Reply list = Call("GET", "/v1/projects");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"projects\":[{\"name\":\"web\",\"config_version\":1,\"sources\":0,\"rules\":0,"
                       "\"open_alerts\":0,\"created_at\":" + std::to_string(Now()) + "}]}\n");

  // Renaming to the project's own name skips the grant move, since from equals to. The store's
  // refusal then gives 409.
  EXPECT_EQ(Call("POST", "/v1/projects/web/rename", R"({"name":"web"})").body,
            Error("a project with that name already exists"));
  // For an unknown project, the grants are moved to "spirit" and moved back once the store renames
  // nothing, so the answer is 404.
  vn::testing::Reply unknown = Call("POST", "/v1/projects/ghost/rename", R"({"name":"spirit"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Error("unknown project"));
  vn::testing::Reply renamed = Call("POST", "/v1/projects/web/rename", R"({"name":"site"})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, "{\"name\":\"site\"}\n");
  // The audit detail takes the form "old -> new".
  EXPECT_EQ(AuditDetail(tid_, "project.rename"), "web -> site");

  // After the rename, the old name no longer exists.
  EXPECT_EQ(Call("DELETE", "/v1/projects/web").body, Error("unknown project"));
  vn::testing::Reply deleted = Call("DELETE", "/v1/projects/site");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  EXPECT_EQ(Call("GET", "/v1/projects").body, "{\"projects\":[]}\n");
  // The 409 create earlier wrote no audit row, so only one create is counted.
  EXPECT_EQ(Audits(tid_, "project.create"), 1);
  EXPECT_EQ(Audits(tid_, "project.delete"), 1);
  EXPECT_EQ(AuditDetail(tid_, "project.delete"), "site");
}

// Each case must fail validation before the store is touched. The limit must be 1 to 500, after at
// most 200 characters, and a name 1 to 128 characters.
TEST_P(ProjectRoutesTest, BadNamesAndQueriesAreRefusedBeforeAnyChange) {
  struct Case {
    std::string method, target, body, field, rule;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/projects", R"({"name":""})", "name", "required"},
      {"POST", "/v1/projects", R"({"name":")" + std::string(129, 'x') + R"("})", "name", "max"},
      {"GET", "/v1/projects?limit=0", "", "limit", "gte"},
      {"GET", "/v1/projects?limit=501", "", "limit", "lte"},
      {"GET", "/v1/projects?limit=ten", "", "limit", "numeric"},
      {"GET", "/v1/projects?after=" + std::string(201, 'a'), "", "after", "max"},
      {"POST", "/v1/projects/web/rename", R"({"name":""})", "name", "required"},
      {"POST", "/v1/projects/" + std::string(201, 'p') + "/rename", R"({"name":"x"})", "id", "max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    vn::testing::Reply reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, StartsWith(R"({"error":"validation failed","fields":[{"field":")" + c.field +
                                       R"(","rule":")" + c.rule + "\""));
  }
  EXPECT_EQ(Call("POST", "/v1/projects", "{\"name\":").body, Error("malformed JSON body"));
  // Exactly 128 characters is on the boundary and is accepted.
  EXPECT_EQ(Call("POST", "/v1/projects", R"({"name":")" + std::string(128, 'x') + R"("})").status, 201);
  // Only the 128-character project exists, which proves that every refused request changed
  // nothing.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(ProjectRoutesTest, NamesWithSlashesAndControlCharactersAreKeptAsSent) {
  // Only the length is limited; a slash is addressed escaped as %2F.
  vn::testing::Reply created = Call("POST", "/v1/projects", R"({"name":"a/b\u0001"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, "{\"name\":\"a/b\\u0001\",\"version\":1}\n");
  EXPECT_EQ(Call("POST", "/v1/projects/a%2Fb%01/sources", R"({"name":"x/y"})").status, 201);
  EXPECT_THAT(Call("GET", "/v1/projects/a%2Fb%01/sources").body, HasSubstr("\"name\":\"x/y\""));
  EXPECT_EQ(Call("POST", "/v1/projects/a%2Fb%01/rename", R"({"name":"c/d"})").status, 200);
  // The rename carries the project's sources with it under the new name.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM sources WHERE project = 'c/d' AND name = 'x/y'"), 1);
}

TEST_P(ProjectRoutesTest, PagesCarryNextUntilTheLast) {
  // Created out of order; the listing comes back in name order a, b, c.
  for (const char* name : {"c", "a", "b"}) ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":")" + std::string(name) + "\"}").status, 201);
  base::JsonValue first = Parse(Call("GET", "/v1/projects?limit=2"));
  ASSERT_EQ(first.Find("projects")->Items().size(), 2u);
  // next is the name of the last project on the page, and it is used as the `after` of the
  // following request.
  EXPECT_EQ(first.Find("next")->Text(), "b");
  base::JsonValue second = Parse(Call("GET", "/v1/projects?limit=2&after=b"));
  ASSERT_EQ(second.Find("projects")->Items().size(), 1u);
  EXPECT_EQ(second.Find("projects")->Items()[0].Find("name")->Text(), "c");
  // On the last page next is empty, and the omitempty field is left out of the JSON.
  EXPECT_EQ(second.Find("next"), nullptr);
}

TEST_P(ProjectRoutesTest, ThePlanProjectMaximumAnswers429) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"p)" + std::to_string(i) + "\"}").status, 201);
  }
  // This fixture's plan allows five projects, so the sixth create is refused. The refusal has no
  // Retry-After, because waiting does not help.
  vn::testing::Reply refused = Call("POST", "/v1/projects", R"({"name":"p5"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, Error("project quota exceeded"));
  EXPECT_FALSE(refused.header.Has("Retry-After"));
}

TEST_P(ProjectRoutesTest, AViewerKeyIsRefusedOnEveryWrite) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  const std::string viewer = MemberKey("viewer", "viewer");
  struct Case {
    std::string method, target, body, error;
  };
  // The error text names the role that each write needs: member for creating projects and sources
  // or updating a source, owner or admin for deleting, renaming and rotating.
  for (const Case& c : std::vector<Case>{
           {"POST", "/v1/projects", R"({"name":"api"})", "member role or above required"},
           {"DELETE", "/v1/projects/web", "", "owner or admin role required"},
           {"POST", "/v1/projects/web/rename", R"({"name":"x"})", "owner or admin role required"},
           {"POST", "/v1/projects/web/sources", R"({"name":"s"})", "member role or above required"},
           {"PUT", "/v1/projects/web/sources/s", R"({"retain_logs":true})", "member role or above required"},
           {"POST", "/v1/projects/web/sources/s/rotate-token", "", "owner or admin role required"},
           {"DELETE", "/v1/projects/web/sources/s", "", "owner or admin role required"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    vn::testing::Reply reply = Call(c.method, c.target, c.body, viewer);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, Error(c.error));
  }
  // Reading is still allowed, and the refused writes left just the one project.
  EXPECT_EQ(Call("GET", "/v1/projects", "", viewer).status, 200);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM projects"), 1);
}

// grantedProjectPage filters the store's pages by the caller's grants. With limit=1 and grants on
// b and d, one store scan yields b and d. Two is more than the limit, so the result is cut to b
// with next "b". After b, the scan yields only d; with no more store pages and no overflow, next
// stays empty.
TEST_P(ProjectRoutesTest, AProjectLimitedMemberSeesOnlyItsGrantedProjects) {
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":")" + std::string(name) + "\"}").status, 201);
  }
  std::string account;
  const std::string limited = MemberKey("limited", "member", &account);
  Grant(account, {"b", "d"}, "viewer");

  EXPECT_EQ(Parse(Call("GET", "/v1/projects?limit=1", "", limited)).Find("next")->Text(), "b");
  // The same request is sent again to check its body, since the first call was only parsed for
  // next.
  vn::testing::Reply first = Call("GET", "/v1/projects?limit=1", "", limited);
  EXPECT_THAT(first.body, StartsWith(R"({"projects":[{"name":"b",)"));
  vn::testing::Reply second = Call("GET", "/v1/projects?limit=1&after=b", "", limited);
  EXPECT_THAT(second.body, StartsWith(R"({"projects":[{"name":"d",)"));
  EXPECT_EQ(Parse(second).Find("next"), nullptr);

  // A project outside the grants is answered as unknown, just like a missing one.
  vn::testing::Reply hidden = Call("GET", "/v1/projects/a/sources", "", limited);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, Error("unknown project"));
  EXPECT_EQ(Call("GET", "/v1/projects/b/sources", "", limited).status, 200);
  // The grant's role, not the tenant role, decides writes on the project.
  EXPECT_EQ(Call("POST", "/v1/projects/b/sources", R"({"name":"s"})", limited).body,
            Error("member role or above required"));
  // A project-limited member cannot create projects, whatever its tenant role.
  EXPECT_EQ(Call("POST", "/v1/projects", R"({"name":"e"})", limited).body,
            Error("not available to project-limited members"));
}

TEST_P(ProjectRoutesTest, AFailedStoreDeleteKeepsTheGrants) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  std::string account;
  MemberKey("limited", "member", &account);
  Grant(account, {"web"}, "member");
  // With this table gone, the store's project delete fails, and the handler answers 500.
  StoreExec("DROP TABLE incident_alerts");

  vn::testing::LogCapture logs;
  vn::testing::Reply failed = Call("DELETE", "/v1/projects/web");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Error("storage failure"));
  // Because the store delete runs first and failed, the grants are never dropped, so the member
  // keeps access to the project that still exists.
  EXPECT_THAT(GrantedProjects(account), ElementsAre("web"));
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM projects WHERE name = 'web'"), 1);
  // No audit is written for a delete that did not happen.
  EXPECT_EQ(Audits(tid_, "project.delete"), 0);
}

TEST_P(ProjectRoutesTest, DeletingAnUnknownProjectStillDropsItsGrants) {
  std::string account;
  MemberKey("limited", "member", &account);
  Grant(account, {"ghost", "kept"}, "member");
  // DeleteProjectGrants runs even when the store found nothing, so a stale grant on "ghost" is
  // cleaned up. The reply is still 404, and the grant on "kept" is untouched.
  EXPECT_EQ(Call("DELETE", "/v1/projects/ghost").body, Error("unknown project"));
  EXPECT_THAT(GrantedProjects(account), ElementsAre("kept"));
}

TEST_P(ProjectRoutesTest, RenamingAnUnknownProjectLeavesTheGrantsAsTheyWere) {
  std::string account;
  MemberKey("limited", "member", &account);
  Grant(account, {"ghost"}, "member");
  // The grants move from ghost to spirit and back again when the store renames nothing, so they
  // end up as before.
  EXPECT_EQ(Call("POST", "/v1/projects/ghost/rename", R"({"name":"spirit"})").status, 404);
  EXPECT_THAT(GrantedProjects(account), ElementsAre("ghost"));
}

TEST_P(ProjectRoutesTest, AFailedStoreRenameMovesTheGrantsBack) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  std::string account;
  MemberKey("limited", "member", &account);
  Grant(account, {"web"}, "member");
  StoreExec("DROP TABLE incident_alerts");
  // The store rename fails after the grants have moved to "site". The handler moves them back
  // before answering 500, and the project keeps its old name.
  EXPECT_EQ(Call("POST", "/v1/projects/web/rename", R"({"name":"site"})").body, Error("storage failure"));
  EXPECT_THAT(GrantedProjects(account), ElementsAre("web"));
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM projects WHERE name = 'web'"), 1);
}

TEST_P(ProjectRoutesTest, AFailedMoveBackAnswers500AndSaysSoInTheLog) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  std::string account;
  MemberKey("limited", "member", &account);
  Grant(account, {"web"}, "member");
  StoreExec("DROP TABLE incident_alerts");
  // Setting the grants' project back to 'web' now fails, so the move-back itself throws after the
  // failed store rename.
  RefuseUpdate(control_->DB(), "membership_project_grants", "project", "'web'");

  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Call("POST", "/v1/projects/web/rename", R"({"name":"site"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  bool logged = false;
  // The test looks for the restore-grants line, which tells an operator that the grants now name a
  // project that does not exist.
  for (const std::string& line : logs.Lines()) {
    logged = logged || line.find("vigilnest: restore grants on \"web\" after a failed rename: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // A rename that failed is never audited, even though its grants moved.
  EXPECT_EQ(Audits(tid_, "project.rename"), 0);
}

TEST_P(ProjectRoutesTest, ConcurrentCreatesOfOneNameGiveOne201AndOne409) {
  // The handler is built once, before the threads, and both threads then serve through it.
  Handler();
  // The latch releases both threads together, so the two creates race on the store.
  std::latch start(2);
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = Serve("POST", "/v1/projects", {Bearer(key_)}, R"({"name":"web"})").status;
    });
  }
  for (std::thread& t : threads) t.join();
  // Sorting removes thread order, so the test only checks that exactly one create won.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_THAT(statuses, ElementsAre(201, 409));
}

// projectMoveMu_ serializes rename and delete. If the rename runs first, the delete then finds no
// "web" and answers 404. If the delete runs first, the rename's grant move finds nothing, the
// store rename returns false, and the answer is 404. Four rounds give both orders a chance to
// occur.
TEST_P(ProjectRoutesTest, ConcurrentRenameAndDeleteLeaveOneConsistentOutcome) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
    ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"s"})").status, 201);
    std::string account;
    // A fresh member each round, so grants from an earlier round cannot satisfy this round's
    // checks.
    MemberKey("limited" + std::to_string(round), "member", &account);
    Grant(account, {"web"}, "member");
    std::latch start(2);
    int renamed = 0, deleted = 0;
    std::thread rename([&] {
      start.arrive_and_wait();
      renamed = Serve("POST", "/v1/projects/web/rename", {Bearer(key_)}, R"({"name":"site"})").status;
    });
    std::thread remove([&] {
      start.arrive_and_wait();
      deleted = Serve("DELETE", "/v1/projects/web", {Bearer(key_)}).status;
    });
    rename.join();
    remove.join();
    const std::int64_t site = StoreScalar("SELECT COUNT(*) FROM projects WHERE name = 'site'");
    // In either order, no project is left under the old name.
    EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM projects WHERE name = 'web'"), 0);
    if (renamed == 200) {
      EXPECT_EQ(deleted, 404);
      EXPECT_EQ(site, 1);
      EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM sources WHERE project = 'site'"), 1);
      // Rename won: the delete's grant drop targeted "web", after the grants had already moved to
      // "site", so they survive.
      EXPECT_THAT(GrantedProjects(account), ElementsAre("site"));
    } else {
      EXPECT_EQ(renamed, 404);
      EXPECT_EQ(deleted, 200);
      EXPECT_EQ(site, 0);
      EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM sources"), 0);
      EXPECT_TRUE(GrantedProjects(account).empty());
    }
    // Clears the renamed project so that the next round can create "web" again. When the delete
    // won, there is no "site", and the 404 is ignored.
    Call("DELETE", "/v1/projects/site");
  }
}

TEST_P(ProjectRoutesTest, SourcesAreCreatedListedRotatedAndUpdated) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  vn::testing::Reply created = Call("POST", "/v1/projects/web/sources", R"({"name":"api"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::smatch m;
  // A token is vni_, the tenant ID, an underscore and 48 hex digits.
  ASSERT_TRUE(std::regex_match(created.body, m,
                               std::regex("\\{\"name\":\"api\",\"token\":\"(vni_" + tid_ + "_[0-9a-f]{48})\"\\}\n")))
      << created.body;
  const std::string token = m[1].str();
  EXPECT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"api"})").body,
            Error("a source with that name already exists"));
  EXPECT_EQ(Call("POST", "/v1/projects/nope/sources", R"({"name":"api"})").body, Error("unknown project"));
  // created_by records the account behind the key that made the source.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM sources WHERE created_by = '" + owner_.id + "'"), 1);

  vn::testing::Reply list = Call("GET", "/v1/projects/web/sources");
  EXPECT_EQ(list.body, "{\"sources\":[{\"name\":\"api\",\"retain_logs\":true,\"created_at\":" + std::to_string(Now()) +
                           ",\"single_placement\":false,\"addons\":[],\"open_secret_findings\":0,"
                           "\"oldest_kept_at\":null}]}\n");

  vn::testing::Reply rotated = Call("POST", "/v1/projects/web/sources/api/rotate-token");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_THAT(rotated.body, StartsWith("{\"name\":\"api\",\"token\":\"vni_" + tid_ + "_"));
  {
    control::Lease lease = manager_->Acquire(tid_);
    // After rotation the old token resolves to no source.
    EXPECT_EQ(lease.Store().SourceByToken(token), std::nullopt);
  }
  EXPECT_EQ(Call("POST", "/v1/projects/web/sources/gone/rotate-token").body, Error("unknown source"));

  EXPECT_EQ(Call("PUT", "/v1/projects/web/sources/api", R"({"monitoring_acknowledged":true})").body,
            Error("retain_logs is required"));
  vn::testing::Reply updated =
      Call("PUT", "/v1/projects/web/sources/api", R"({"retain_logs":false,"monitoring_acknowledged":true})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "{\"name\":\"api\",\"retain_logs\":false}\n");
  EXPECT_EQ(Call("PUT", "/v1/projects/web/sources/gone", R"({"retain_logs":true})").body, Error("unknown source"));
  vn::testing::Reply placed = Call("PUT", "/v1/projects/web/sources/api", R"({"retain_logs":false,"single_placement":true})");
  EXPECT_EQ(placed.body, "{\"name\":\"api\",\"retain_logs\":false,\"single_placement\":true}\n");

  EXPECT_EQ(Audits(tid_, "source.create"), 1);
  EXPECT_EQ(Audits(tid_, "source.rotate_token"), 1);
  // Two successful PUTs give two source.update rows. The acknowledgement and the placement change
  // are each audited separately.
  EXPECT_EQ(Audits(tid_, "source.update"), 2);
  EXPECT_EQ(Audits(tid_, "source.monitoring_ack"), 1);
  EXPECT_EQ(AuditDetail(tid_, "source.single_placement"), "web/api=true");
}

TEST_P(ProjectRoutesTest, OnlyAnAdminMaySetSinglePlacement) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"api"})").status, 201);
  const std::string member = MemberKey("member", "member");
  vn::testing::Reply refused =
      Call("PUT", "/v1/projects/web/sources/api", R"({"retain_logs":false,"single_placement":true})", member);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Error("owner or admin role required"));
  // retain_logs starts at 1 and single_placement at 0, so a sum of 1 shows that the refused PUT
  // changed neither field.
  EXPECT_EQ(StoreScalar("SELECT retain_logs + single_placement FROM sources WHERE name = 'api'"), 1);
  // A member may still change retention alone, so only the placement field needs an admin.
  EXPECT_EQ(Call("PUT", "/v1/projects/web/sources/api", R"({"retain_logs":false})", member).status, 200);
}

TEST_P(ProjectRoutesTest, AFailedPlacementWriteAnswers500AndKeepsTheCommittedRetentionChange) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"api"})").status, 201);
  {
    control::Lease lease = manager_->Acquire(tid_);
    RefuseUpdate(lease.Store().DB(), "sources", "single_placement", "1");
  }
  vn::testing::Reply reply =
      Call("PUT", "/v1/projects/web/sources/api", R"({"retain_logs":false,"single_placement":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  // Retention was committed before the placement write failed, and it stays changed even though
  // the reply is 500.
  EXPECT_EQ(StoreScalar("SELECT retain_logs FROM sources WHERE name = 'api'"), 0);
  EXPECT_EQ(StoreScalar("SELECT single_placement FROM sources WHERE name = 'api'"), 0);
  EXPECT_EQ(Audits(tid_, "source.update"), 1);
  // Only the committed retention change is audited.
  EXPECT_EQ(Audits(tid_, "source.single_placement"), 0);
}

TEST_P(ProjectRoutesTest, ASourceThatARuleNamesIsKeptWithTheRulesNamed) {
  ASSERT_EQ(Call("POST", "/v1/projects", R"({"name":"web"})").status, 201);
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"api"})").status, 201);
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"db"})").status, 201);
  // The rule's match names source "api", which ties that source to the rule.
  StoreExec(R"(INSERT INTO rules (project, name, definition_json, created_at, updated_at) )"
            R"(VALUES ('web', 'errors', '{"match":{"sources":["api"]}}', 0, 0))");
  vn::testing::Reply refused = Call("DELETE", "/v1/projects/web/sources/api");
  EXPECT_EQ(refused.status, 409);
  // The 409 lists the rules that name the source, so the caller knows what to change first.
  EXPECT_EQ(refused.body, "{\"error\":\"store: source is referenced by rules: errors\",\"rules\":[\"errors\"]}\n");
  vn::testing::Reply deleted = Call("DELETE", "/v1/projects/web/sources/db");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  // A second delete finds nothing, and an unknown project is reported ahead of the source.
  EXPECT_EQ(Call("DELETE", "/v1/projects/web/sources/db").body, Error("unknown source"));
  EXPECT_EQ(Call("DELETE", "/v1/projects/nope/sources/db").body, Error("unknown project"));
  EXPECT_EQ(AuditDetail(tid_, "source.delete"), "web/db");
  EXPECT_EQ(Audits(tid_, "source.delete"), 1);
}

// Every test runs once for each storage engine.
VN_INSTANTIATE_ENGINES(ProjectRoutesTest);

}  // namespace
}  // namespace vn::server
