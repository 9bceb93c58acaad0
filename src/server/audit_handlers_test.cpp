/*
 * Exercises GET /v1/tenants/{tid}/audit through the tenant route fixture. SetUp gives each test a
 * fresh owner and tenant. Put writes rows straight into audit_log, so every test controls IDs,
 * actions, details and times. Ids and Actions read the JSON reply back in the order the handler
 * wrote it. The tests cover query validation, cursor paging newest first, the action list, and
 * what a project-limited member sees, both for a tenant whose store is here and for a self-hosted
 * tenant that has only logged names to go by.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "control/control.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/incidents.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class AuditRouteTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    // When the base fixture skipped the test, no people or tenant are created.
    if (IsSkipped()) return;
    owner_ = NewPerson("owner");
    tid_ = NewTeam(owner_);
  }
  // An entry with a chosen ID, so the order within one second is known.
  void Put(const std::string& id, const std::string& action, const std::string& detail, std::int64_t at = 100) {
    // Bypasses every handler and always records the owner as actor, so hex IDs of equal length
    // decide newest-first order among entries that share a created_at.
    control_->DB().Exec(
        "INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {id, tid_, owner_.id, action, detail, at});
  }
  vn::testing::Reply List(const std::string& query, const Person& as) {
    return Send("GET", "/v1/tenants/" + tid_ + "/audit" + query, as);
  }
  // Expects a 200 reply whose body has an entries array; the IDs keep the reply's order, so tests
  // can compare whole sequences.
  static std::vector<std::string> Ids(const vn::testing::Reply& reply) {
    std::vector<std::string> out;
    const base::JsonValue doc = Parse(reply);
    for (const base::JsonValue& e : doc.Find("entries")->Items()) out.emplace_back(e.Find("id")->Text());
    return out;
  }
  static std::vector<std::string> Actions(const vn::testing::Reply& reply) {
    std::vector<std::string> out;
    const base::JsonValue doc = Parse(reply);
    for (const base::JsonValue& a : doc.Find("actions")->Items()) out.emplace_back(a.Text());
    return out;
  }
  // A member of the tenant limited to `projects` with the member role.
  Person Limited(const std::string& name, const std::vector<std::string>& projects) {
    Person p = NewPerson(name);
    Join(tid_, p, "member");
    std::vector<control::ProjectGrant> grants;
    for (const std::string& project : projects) grants.push_back({project, control::Role("member")});
    control_->SetProjectGrants(p.id, tid_, grants, Now());
    return p;
  }

  Person owner_;
  std::string tid_;
};

TEST_P(AuditRouteTest, QueryChecksAnswerTheFieldAndItsRule) {
  struct Case {
    std::string query;
    std::string field;
    std::string rule;
  };
  // Each bad query must answer 400 with exactly one field error. The range 1..200 for limit and
  // the 64 and 128 caps come from the handler.
  const Case cases[] = {
      {"?limit=0", "limit", "gte"},
      {"?limit=201", "limit", "lte"},
      {"?limit=ten", "limit", "numeric"},
      {"?limit=1.5", "limit", "numeric"},
      {"?before=xyz", "before", "hexadecimal"},
      {"?before=" + std::string(65, 'a'), "before", "max"},
      {"?action=" + std::string(129, 'a'), "action", "max"},
      // limit is judged first.
      {"?limit=0&before=xyz", "limit", "gte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    vn::testing::Reply r = List(c.query, owner_);
    EXPECT_EQ(r.status, 400);
    const base::JsonValue doc = Parse(r);
    EXPECT_EQ(doc.Find("error")->Text(), "validation failed");
    ASSERT_EQ(doc.Find("fields")->size(), 1u);
    EXPECT_EQ(doc.Find("fields")->Items()[0].Find("field")->Text(), c.field);
    EXPECT_EQ(doc.Find("fields")->Items()[0].Find("rule")->Text(), c.rule);
  }
  EXPECT_THAT(List("?limit=ten", owner_).body, HasSubstr(R"("message":"limit must be an integer")"));
  // "xyz" fails the hex ID rule on the path itself.
  EXPECT_EQ(Send("GET", "/v1/tenants/xyz/audit", owner_).status, 400);
  // Membership is checked before any query parameter is read.
  EXPECT_EQ(List("", NewPerson("stranger")).body, Error("not a member of this tenant"));
}

TEST_P(AuditRouteTest, PagesNewestFirstAndListsEveryAction) {
  // Both arrays are present even when the tenant has no entries.
  EXPECT_EQ(List("", owner_).body, "{\"entries\":[],\"actions\":[]}\n");
  ASSERT_EQ(SendOperator("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"pro"})").status, 200);
  vn::testing::Reply first = List("", owner_);
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr(R"("actor":"operator","action":"plan.change","detail":"pro","created_at":)"));

  // Clears the plan change so the tenant holds only the 60 rows below. IDs count down from 1000 as
  // 16 hex digits, so all[0] is the newest entry. created_at drops by one every 7 rows, even rows
  // are invite.create and odd rows member.remove (30 each), and every third detail is empty.
  control_->DB().Exec("DELETE FROM audit_log WHERE tenant_id = ?", {tid_});
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("{:016x}", 1000 - i);
    Put(id, i % 2 == 0 ? "invite.create" : "member.remove", i % 3 == 0 ? "" : "d", 100 - i / 7);
    all.push_back(id);
  }
  // The default page is 50; the cursor pages on without a repeat or a gap.
  EXPECT_EQ(Ids(List("", owner_)).size(), 50u);
  std::vector<std::string> seen;
  std::string before;
  // With limit=7, eight full pages cover 56 entries. The ninth page holds 4, fewer than 7, which
  // ends the loop with no repeat or gap.
  for (;;) {
    std::vector<std::string> page = Ids(List("?limit=7" + (before.empty() ? "" : "&before=" + before), owner_));
    seen.insert(seen.end(), page.begin(), page.end());
    if (page.size() < 7) break;
    before = page.back();
  }
  EXPECT_THAT(seen, ElementsAreArray(all));
  // The action list ignores both the action filter and the limit.
  EXPECT_THAT(Actions(List("?action=member.remove&limit=1", owner_)), ElementsAre("invite.create", "member.remove"));
  EXPECT_EQ(Ids(List("?action=member.remove&limit=200", owner_)).size(), 30u);

  // An unknown action gives no entries, yet the tenant's action list is still returned.
  vn::testing::Reply unknown = List("?before=abcdef&action=nothing.here", owner_);
  EXPECT_EQ(unknown.body, "{\"entries\":[],\"actions\":[\"invite.create\",\"member.remove\"]}\n");
  // An empty detail is left out.
  vn::testing::Reply one = List("?limit=1", owner_);
  EXPECT_EQ(one.body, fmt::format("{{\"entries\":[{{\"id\":\"{}\",\"actor\":\"{}\",\"action\":\"invite.create\","
                                  "\"created_at\":100}}],\"actions\":[\"invite.create\",\"member.remove\"]}}\n",
                                  all[0], owner_.id));
}

TEST_P(AuditRouteTest, ALimitedMemberSeesOnlyEntriesAboutTheirProjects) {
  // Projects in the store: api, api-gateway and web.
  AddProject(tid_, "api");
  AddProject(tid_, "api-gateway");
  AddProject(tid_, "web");
  Put("0000000000000009", "project.create", "api", 109);
  Put("0000000000000008", "project.create", "api-gateway", 108);
  Put("0000000000000007", "rule.create", "api-gateway/errors", 107);
  Put("0000000000000006", "rule.create", "api/errors", 106);
  Put("0000000000000005", "rule.create", "web/errors", 105);
  Put("0000000000000004", "project.rename", "old -> api", 104);
  Put("0000000000000003", "plan.change", "pro", 103);
  Put("0000000000000002", "project.create", "old", 102);
  Put("0000000000000001", "source.create", "api.eu/ingest", 101);

  // Hidden names here are api-gateway, web and old. Entries 8 and 7 name api-gateway, 5 names web,
  // 2 names old, and 4 renames old to api. Entry 3 names no project, and api.eu is not a project
  // name.
  const Person api = Limited("api-only", {"api"});
  // "api-gateway" is a name of its own: its entries are hidden from an
  // "api" member, and "old", a name they never held, hides the renaming.
  EXPECT_THAT(Ids(List("", api)),
              ElementsAre("0000000000000009", "0000000000000006", "0000000000000003", "0000000000000001"));
  const Person gateway = Limited("gateway-only", {"api-gateway"});
  EXPECT_THAT(Ids(List("", gateway)),
              ElementsAre("0000000000000008", "0000000000000007", "0000000000000003", "0000000000000001"));
  // The page refills from older entries until full.
  EXPECT_THAT(Ids(List("?limit=2", api)), ElementsAre("0000000000000009", "0000000000000006"));
  // Reads 5 and 4 (neither shown), then 3 and 2 (3 shown), then the short page holding 1 (shown),
  // which fills the two slots.
  EXPECT_THAT(Ids(List("?limit=2&before=0000000000000006", api)), ElementsAre("0000000000000003", "0000000000000001"));
  // One read returns 2 and 1. That is fewer than 3, so it is the end of the log and the page holds
  // only 1.
  EXPECT_THAT(Ids(List("?limit=3&before=0000000000000003", api)), ElementsAre("0000000000000001"));
  // Every action is listed, also those of hidden entries.
  EXPECT_THAT(Actions(List("", api)),
              ElementsAre("plan.change", "project.create", "project.rename", "rule.create", "source.create"));
  // The owner is not limited and sees all nine entries.
  EXPECT_EQ(Ids(List("", owner_)).size(), 9u);
}

// A self-hosted tenant has no store lease, so hidden names come from the log alone. Here web is
// hidden, and a1 is not a logged project name, so alert.ack stays visible.
TEST_P(AuditRouteTest, ALimitedMemberOfASelfHostedTenantIsFilteredByNamesAlone) {
  tid_ = NewTeam(owner_, "Remote", "https://box.example.com");
  Put("0000000000000003", "project.create", "api", 103);
  Put("0000000000000002", "project.create", "web", 102);
  Put("0000000000000001", "alert.ack", "a1", 101);
  EXPECT_THAT(Ids(List("", Limited("api-only", {"api"}))), ElementsAre("0000000000000003", "0000000000000001"));
}

VN_INSTANTIATE_ENGINES(AuditRouteTest);

}  // namespace
}  // namespace vn::server
