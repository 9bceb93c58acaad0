/*
 * Exercises member removal through the test peer: the report it returns, the store rows it
 * changes, the audit trail it leaves and the membership it deletes. The fixture adds one member
 * with its own key to the tenant. Helpers run either the whole removal or a single strip pass into
 * a report the caller holds, read the audit log, and write views and webhooks as raw rows created
 * by the member. Cases cover a full removal, an empty one, a failing first pass, refusals by the
 * control plane, a self-hosted tenant, and repeated or concurrent passes that must each report an
 * object once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "control/control.h"
#include "control/manager.h"
#include "departures/removal_report.h"
#include "server/integration_routes_test_fixture.h"
#include "server/server_test_peer.h"
#include "testing/engines.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

class MemberRemovalTest : public IntegrationRoutesTest {
 protected:
  void SetUp() override {
    IntegrationRoutesTest::SetUp();
    // When the base fixture skipped the test, no member is created.
    if (IsSkipped()) return;
    // member_ receives the new account's ID and member_key_ its key, which the tests pass to Call
    // to act as the member.
    member_key_ = MemberKey("mem", "member", &member_);
  }

  // The whole removal with the owner as actor; it throws whatever the removal throws.
  departures::MemberRemovalReport Remove() { return ServerTestPeer::RemoveMember(*server_, tid_, member_, owner_.id); }
  // One strip pass only, with the membership left in place, so a test can repeat passes or run
  // them side by side on reports it owns.
  void Pass(departures::MemberRemovalReport& report) {
    ServerTestPeer::RemoveMemberArtifacts(*server_, tid_, member_, owner_.id, report);
  }
  // The tenant's audit entries as "<actor> <action> <detail>", oldest first.
  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    for (const control::AuditEntry& e : control_->ListAudit(tid_, "", "", 500)) {
      // Inserting at the front reverses the order ListAudit returns; only the 500 entries it
      // returns are seen.
      out.insert(out.begin(), e.Actor + " " + e.Action + " " + e.Detail);
    }
    return out;
  }
  void InsertView(const std::string& id, bool shared) {
    // The row names member_ as its creator; a private view is deleted by removal and a shared one
    // kept, as the first test checks.
    StoreExec("INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, "
              "created_at, updated_at) VALUES ('" + id + "', 'v', '', '{}', '', '[]', '" + member_ + "', " +
              (shared ? "1" : "0") + ", 1, 1)");
  }
  // `n` webhooks of the member written as rows; their IDs.
  std::vector<std::string> InsertHooks(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back("hook" + std::to_string(i));
      // Each hook gets its index as created_at, so the rows have distinct creation times.
      StoreExec("INSERT INTO webhook_endpoints (id, project, url, secret, created_at, created_by) VALUES ('" +
                ids.back() + "', 'web', 'https://hooks.example.com/" + ids.back() + "', 's', " + std::to_string(i) +
                ", '" + member_ + "')");
    }
    return ids;
  }

  std::string member_;
  std::string member_key_;
};

TEST_P(MemberRemovalTest, RemovalStripsDisablesDeletesAndLists) {
  // The member and the owner share one layer, so the strip takes the member out and reports the
  // schedule as "web/primary".
  vn::testing::Reply schedule = Call("POST", "/v1/projects/web/oncall/schedules",
                                     R"({"name":"primary","layers":[{"participants":[")" + member_ + R"(",")" +
                                         owner_.id + R"("],"rotation_start":1700000000,"shift_minutes":1440}]})");
  ASSERT_EQ(schedule.status, 201) << schedule.body;
  // The URL carries credentials: the report keeps it whole while the audit entry shows only scheme
  // and host.
  vn::testing::Reply hook =
      Call("POST", "/v1/projects/web/webhooks", R"({"url":"https://u:p@hooks.example.com/in?t=s3cret"})", member_key_);
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string hook_id(Parse(hook).Find("id")->Text());
  // The owner's integration, last switched on by the member.
  const std::string slack = Create("api", R"({"type":"slack","webhook_url":"https://hooks.slack.com/x"})");
  ASSERT_EQ(Call("POST", "/v1/projects/api/integrations/" + slack + "/enable", "", member_key_).status, 200);
  // The member's source survives removal (the count stays 1); it is only listed in the report and
  // audited as losing its creator.
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"app"})", member_key_).status, 201);
  InsertView("private1", false);
  InsertView("shared1", true);

  const departures::MemberRemovalReport report = Remove();
  EXPECT_EQ(report.removed, member_);
  EXPECT_THAT(report.schedules, ElementsAre("web/primary"));
  EXPECT_TRUE(report.escalations.empty());
  EXPECT_TRUE(report.overrides.empty());
  // Integration before webhook follows the order in which the pass handles them.
  EXPECT_EQ(report.disabled,
            (std::vector<store::CreatedObject>{
                {"integration", "api", slack, "", "slack", ""},
                {"webhook", "web", hook_id, "", "webhook", "https://u:p@hooks.example.com/in?t=s3cret"}}));
  EXPECT_EQ(report.sources, (std::vector<store::CreatedObject>{{"source", "web", "", "app", "", ""}}));

  EXPECT_FALSE(control_->Membership(member_, tid_).has_value());
  EXPECT_EQ(EndpointText(hook_id, "enabled"), "0");
  EXPECT_EQ(EndpointText(slack, "enabled"), "0");
  EXPECT_EQ(StoreInt("SELECT COUNT(*) FROM views WHERE id = 'private1'"), 0);
  EXPECT_EQ(StoreInt("SELECT COUNT(*) FROM views WHERE id = 'shared1'"), 1);
  EXPECT_EQ(StoreInt("SELECT COUNT(*) FROM sources WHERE name = 'app'"), 1);

  // Each cascade entry once (the second pass found nothing new), in pass
  // order, the URL without its credentials.
  const std::string by = owner_.id + " ";
  // A superset, since the setup calls above write audit entries of their own.
  EXPECT_THAT(Audit(), IsSupersetOf({
                           by + "oncall.schedule.strip web/primary " + member_,
                           by + "integration.disable.cascade api/" + slack,
                           by + "webhook.disable.cascade web/" + hook_id + " https://hooks.example.com",
                           by + "view.delete.cascade " + member_ + " 1",
                           by + "source.creator.removed web/app",
                           by + "member.remove " + member_,
                       }));
  const std::vector<std::string> audit = Audit();
  // Had the second pass, run after the membership is gone, found these objects again, each action
  // would appear twice.
  for (const std::string action : {"source.creator.removed", "webhook.disable.cascade", "view.delete.cascade"}) {
    EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                            [&](const std::string& e) { return e.find(action) != std::string::npos; }),
              1)
        << action;
  }
}

TEST_P(MemberRemovalTest, EmptyReportWritesEmptyLists) {
  const departures::MemberRemovalReport report = Remove();
  EXPECT_TRUE(report.empty());
  // Even with nothing found, every list is written as an empty array rather than left out.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(report)),
            R"({"removed":")" + member_ +
                R"(","schedules":[],"escalations":[],"overrides":[],"disabled":[],"sources":[]})");
  EXPECT_FALSE(control_->Membership(member_, tid_).has_value());
}

TEST_P(MemberRemovalTest, FailedFirstPassKeepsTheMember) {
  InsertHooks(1);
  // With the views table hidden the pass throws after the webhook step, before the membership is
  // removed.
  StoreExec(vn::testing::HideTableSQL("views"));
  vn::testing::LogCapture logs;
  EXPECT_THROW(Remove(), base::Error);
  // Restored before the checks so the store reads below work again.
  StoreExec(vn::testing::RestoreTableSQL("views"));
  EXPECT_TRUE(control_->Membership(member_, tid_).has_value());
  EXPECT_THAT(logs.Lines(),
              Contains(HasSubstr("vigilnest: strip removed member " + member_ + " from tenant " + tid_)));
  // What the pass did before the failure stays done and audited.
  EXPECT_EQ(EndpointText("hook0", "enabled"), "0");
  EXPECT_THAT(Audit(), IsSupersetOf({owner_.id + " webhook.disable.cascade web/hook0 https://hooks.example.com"}));
}

TEST_P(MemberRemovalTest, LastOwnerAndStrangerAreRefusedByTheControlPlane) {
  try {
    ServerTestPeer::RemoveMember(*server_, tid_, owner_.id, owner_.id);
    ADD_FAILURE() << "removed the last owner";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(control::ErrLastOwner)) << e.what();
  }
  try {
    // An account that never joined the tenant.
    ServerTestPeer::RemoveMember(*server_, tid_, "0123456789abcdef01234567", owner_.id);
    ADD_FAILURE() << "removed a stranger";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(control::ErrNotFound)) << e.what();
  }
}

TEST_P(MemberRemovalTest, SelfHostedTenantRunsNoPass) {
  // Created with a data-plane URL, the tenant is self-hosted: both strip passes are skipped, so
  // the report stays empty while the membership still goes.
  const std::string box = NewTeam(owner_, "Box", "https://box.example");
  Person p = NewPerson("boxed");
  Join(box, p, "member");
  const departures::MemberRemovalReport report = ServerTestPeer::RemoveMember(*server_, box, p.id, owner_.id);
  EXPECT_TRUE(report.empty());
  EXPECT_FALSE(control_->Membership(p.id, box).has_value());
}

TEST_P(MemberRemovalTest, SidebySidePassesReportEachObjectOnce) {
  // Forty hooks give the two passes room to overlap.
  std::vector<std::string> want = InsertHooks(40);
  departures::MemberRemovalReport first = departures::newMemberRemovalReport(member_);
  departures::MemberRemovalReport second = departures::newMemberRemovalReport(member_);
  std::thread a([&] { Pass(first); });
  std::thread b([&] { Pass(second); });
  a.join();
  b.join();
  std::vector<std::string> got;
  for (const departures::MemberRemovalReport* r : {&first, &second}) {
    for (const store::CreatedObject& o : r->disabled) got.push_back(o.ID);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // Sorting both sides makes this fail on a hook missed by both passes or reported by both, since
  // a duplicate changes the size.
  EXPECT_EQ(got, want);
  const std::vector<std::string> audit = Audit();
  EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                          [](const std::string& e) { return e.find(".disable.cascade") != std::string::npos; }),
            40);
}

TEST_P(MemberRemovalTest, AnotherPassListsSourcesOnlyOnce) {
  ASSERT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"app"})", member_key_).status, 201);
  departures::MemberRemovalReport report = departures::newMemberRemovalReport(member_);
  // Two passes into one report: the second finds the source already listed and adds neither a
  // report entry nor an audit entry.
  Pass(report);
  Pass(report);
  EXPECT_EQ(report.sources.size(), 1u);
  const std::vector<std::string> audit = Audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), owner_.id + " source.creator.removed web/app"), 1);
}

VN_INSTANTIATE_ENGINES(MemberRemovalTest);

}  // namespace
}  // namespace vn::server
