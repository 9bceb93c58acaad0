#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "config/oncall.h"
#include "control/control.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/endpoints.h"
#include "store/integration_config.h"
#include "store/store.h"
#include "testing/beside_writer.h"

namespace vn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The owner's tenant with "web" and "api": the routes' own rows are read
// through the store, so these tests pin what the lists add (the project,
// the chosen projects, the instant, the redacted URL).
class TeamListsTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    // Many reads: past the free plan's request burst.
    control_->SetTenantPlan(tid_, "pro");
  }
  template <class Fn>
  auto WithStore(Fn fn) {
    control::Lease lease = manager_->Acquire(tid_);
    return fn(lease.Store());
  }
  // The `key` of every row of `list` in the answer, in order.
  static std::vector<std::string> Column(const vn::testing::Reply& reply, const std::string& list,
                                         const std::string& key) {
    std::vector<std::string> out;
    const base::JsonValue doc = Parse(reply);
    for (const base::JsonValue& row : doc.Find(list)->Items()) out.emplace_back(row.Find(key)->Text());
    return out;
  }
};

TEST_P(TeamListsTest, SourcesAcrossTheCallersProjects) {
  WithStore([&](store::Store& st) {
    st.CreateSource("web", "db", true, Now());
    st.CreateSource("web", "app", false, Now());
    return st.CreateSource("api", "edge", true, Now());
  });
  vn::testing::Reply all = Call("GET", "/v1/sources");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_THAT(Column(all, "sources", "project"), ElementsAre("api", "web", "web"));
  EXPECT_THAT(all.body, HasSubstr(R"({"project":"api","name":"edge","retain_logs":true,"created_at":)"));
  EXPECT_THAT(Column(Call("GET", "/v1/sources?project=web&project=api&project=web"), "sources", "project"),
              ElementsAre("web", "web", "api"));
  EXPECT_EQ(Call("GET", "/v1/sources?project=web&project=nope").body, Error("unknown project"));
  EXPECT_EQ(Call("GET", "/v1/sources", "", MemberKey("lim", "member", {"api"}, "viewer")).status, 200);
  EXPECT_THAT(Column(Call("GET", "/v1/sources", "", MemberKey("lim2", "member", {"api"}, "viewer")), "sources",
                     "project"),
              ElementsAre("api"));
}

TEST_P(TeamListsTest, OnCallSchedulesWithWhoIsOnCallNow) {
  std::string account;
  MemberKey("pager", "member", &account);
  const auto [bare, rota] = WithStore([&](store::Store& st) {
    config::OnCallSchedule nobody;
    nobody.name = "nobody";
    config::OnCallSchedule always;
    always.name = "always";
    config::OnCallLayer layer;
    layer.participants = {account};
    layer.rotation_start = Now() - 60;
    layer.shift_minutes = 1440;
    always.layers = {layer};
    return std::pair{st.CreateOnCallSchedule("web", nobody, Now()), st.CreateOnCallSchedule("api", always, Now())};
  });
  vn::testing::Reply r = Call("GET", "/v1/oncall/schedules");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Column(r, "schedules", "project"), ElementsAre("api", "web"));
  EXPECT_THAT(r.body, HasSubstr(R"({"project":"web","id":")" + bare + R"(","name":"nobody",)"));
  EXPECT_THAT(r.body, HasSubstr(R"("on_call_now":{"on_call":false}})"));
  EXPECT_THAT(r.body, HasSubstr(R"("on_call_now":{"on_call":true,"account_id":")" + account + R"(","via":)"));
  EXPECT_EQ(Call("GET", "/v1/oncall/schedules?project=web").body.find(rota), std::string::npos);
}

// Each read of the server's clock here moves it by a day: rows resolved at
// different instants would name different people.
TEST_P(TeamListsTest, EveryScheduleIsResolvedAtTheSameInstant) {
  WithStore([&](store::Store& st) {
    config::OnCallLayer layer;
    layer.participants = {"acc_a", "acc_b"};
    layer.rotation_start = Now() - 60;
    layer.shift_minutes = 1440;
    for (const char* name : {"first", "second", "third"}) {
      config::OnCallSchedule s;
      s.name = name;
      s.layers = {layer};
      st.CreateOnCallSchedule("web", s, Now());
    }
    return 0;
  });
  bool ticking = false;
  server_ = Server::New(*control_, *manager_, version_, "self-host", [this, &ticking] {
    if (ticking) clock_.Advance(std::chrono::hours(24));
    return clock_.Now();
  });
  Handler();
  ticking = true;
  vn::testing::Reply r = Call("GET", "/v1/oncall/schedules?project=web");
  ticking = false;
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> who;
  const base::JsonValue doc = Parse(r);
  for (const base::JsonValue& row : doc.Find("schedules")->Items()) {
    who.emplace_back(row.Find("on_call_now")->Find("account_id")->Text());
  }
  ASSERT_EQ(who.size(), 3u);
  EXPECT_EQ(who[0], who[1]);
  EXPECT_EQ(who[1], who[2]);
}

TEST_P(TeamListsTest, ProjectChoiceAndItsRefusals) {
  std::string many;
  for (int i = 0; i < 65; ++i) many += (i == 0 ? "?" : "&") + std::string("project=p") + std::to_string(i);
  for (const std::string& path : {std::string("/v1/sources"), std::string("/v1/oncall/schedules"),
                                  std::string("/v1/integrations")}) {
    SCOPED_TRACE(path);
    vn::testing::Reply over = Call("GET", path + many);
    EXPECT_EQ(over.status, 400);
    EXPECT_THAT(over.body, HasSubstr(R"({"field":"project","rule":"max","message":"project names at most 64 projects"})"));
    EXPECT_THAT(Call("GET", path + "?project=").body, HasSubstr(R"("field":"project","rule":"required")"));
    EXPECT_EQ(Call("GET", path + "?project=" + std::string(201, 'p')).status, 400);
    EXPECT_EQ(Call("GET", path + "?project=gone").body, Error("unknown project"));
    // A caller who sees no project gets empty lists.
    const std::string list = path == "/v1/sources" ? "sources" : path == "/v1/integrations" ? "integrations"
                                                                                             : "schedules";
    EXPECT_EQ(Call("GET", path, "", MemberKey("none" + list, "member", {"nothere"}, "viewer")).body,
              "{\"" + list + "\":[]}\n");
  }
}

// A limited caller's grants count only where their role may read the area.
TEST_P(TeamListsTest, GrantsWithoutTheAreasReadPermissionAreLeftOut) {
  WithStore([&](store::Store& st) {
    st.CreateSource("web", "db", true, Now());
    return st.CreateSource("api", "edge", true, Now());
  });
  control::RoleDef blind = control_->CreateCustomRole(tid_, "Blind", {control::Permission("alerts:read")}, Now());
  std::string account;
  const std::string key = MemberKey("lim", "member", &account);
  control_->SetProjectGrants(account, tid_,
                             std::vector<control::ProjectGrant>{{"api", blind.ID}, {"web", control::kRoleViewer}}, Now());
  vn::testing::Reply r = Call("GET", "/v1/sources", "", key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Column(r, "sources", "project"), ElementsAre("web"));
  EXPECT_EQ(Call("GET", "/v1/sources?project=api", "", key).body, Error("unknown project"));
  EXPECT_EQ(Call("GET", "/v1/oncall/schedules?project=api", "", key).body, Error("unknown project"));
  EXPECT_EQ(Call("GET", "/v1/integrations?project=api", "", key).body, Error("unknown project"));
}

// The team-wide list goes to more eyes than a project's own: its URLs are
// always redacted, while each row keeps its own review flag.
TEST_P(TeamListsTest, IntegrationsAnswerRedactedURLsAndTheirReviewFlags) {
  const std::string url = "https://ops:pa55@hooks.example.com/in?token=s3cr3t#frag";
  const auto [hook, chat] = WithStore([&](store::Store& st) {
    store::IntegrationConfig cfg;
    cfg.URL = url;
    cfg.Secret = "whsec_x";
    const std::string hook = st.CreateIntegration("web", "webhook", "", cfg, "", Now());
    store::IntegrationConfig apns;
    const std::string chat = st.CreateIntegration("api", "apns", "", apns, "", Now());
    st.DB().Exec("UPDATE webhook_endpoints SET pointer_review = 1 WHERE id = ?", {hook});
    return std::pair{hook, chat};
  });
  vn::testing::Reply team = Call("GET", "/v1/integrations");
  ASSERT_EQ(team.status, 200) << team.body;
  EXPECT_THAT(Column(team, "integrations", "project"), ElementsAre("api", "web"));
  EXPECT_THAT(team.body, HasSubstr(R"("id":")" + hook + R"(","project":"web","type":"webhook",)"
                                   R"("url":"https://hooks.example.com",)"));
  EXPECT_THAT(team.body, HasSubstr(R"("pointer_review":true})"));
  EXPECT_THAT(team.body, HasSubstr(R"("id":")" + chat + R"(","project":"api","type":"apns","enabled":true,)"));
  EXPECT_THAT(team.body, Not(HasSubstr("device_count")));
  EXPECT_THAT(team.body, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(team.body, Not(HasSubstr("pa55")));
  // The project's own list keeps the full URL for a caller who may write.
  EXPECT_THAT(Call("GET", "/v1/projects/web/integrations").body, HasSubstr(R"("url":")" + url + R"(")"));
}

// The lists across projects (and the incident and finding lists) read on
// the store's readers: each answers while a write holds the store's own
// connection, with what was committed.
TEST_P(TeamListsTest, ListsAnswerWhileAWriterHoldsTheStore) {
  WithStore([&](store::Store& st) {
    config::OnCallSchedule rota;
    rota.name = "rota";
    st.CreateOnCallSchedule("web", rota, Now());
    st.CreateIntegration("api", "webhook", "hook", {"https://a.example.com/h", "", "", "", ""}, "", Now());
    st.CreateIncident({.Project = "web", .Title = "db down", .PublicUUID = "9b2e4c55-6a61-4f0e-8d0a-3c1f5e2d7b10"},
                      Now());
    st.DB().Exec(
        "INSERT INTO secret_findings (project, source, pattern, first_seen, last_seen, count) "
        "VALUES ('api', 'edge', 'aws', ?, ?, 1)",
        {Now(), Now()});
    return st.CreateSource("web", "db", true, Now());
  });
  control::Lease lease = manager_->Acquire(tid_);
  for (const auto& [path, list, first] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/v1/sources", "sources", "web"},
           {"/v1/oncall/schedules", "schedules", "web"},
           {"/v1/integrations", "integrations", "api"},
           {"/v1/sources?project=web", "sources", "web"},
           {"/v1/incidents", "incidents", "web"},
           {"/v1/secret-findings", "findings", "api"},
       }) {
    SCOPED_TRACE(path);
    vn::testing::Reply reply;
    EXPECT_TRUE(vn::testing::ReadsBesideAWriter(lease.Store().DB(), [&] { reply = Call("GET", path); },
                                                "DELETE FROM sources"))
        << "the list waited for the writer's connection";
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(Column(reply, list, "project"), ElementsAre(first));
  }
}

VN_INSTANTIATE_ENGINES(TeamListsTest);

}  // namespace
}  // namespace vn::server
