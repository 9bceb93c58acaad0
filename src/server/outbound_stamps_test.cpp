/*
 * Tests disableIfDeparted, called through a test peer for endpoints in project "web". While the
 * account is a member, nothing changes. After removal, every endpoint the account created or last
 * enabled is switched off and audited with the account as actor and the URL cut down to scheme and
 * host; the owner's untouched endpoint stays on. When memberships cannot be read, nothing is
 * disabled, no cascade is audited, and the failed check is logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "server/integration_routes_test_fixture.h"
#include "server/server_test_peer.h"
#include "testing/engines.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class OutboundStampsTest : public IntegrationRoutesTest {
 protected:
  // The tenant's ".disable.cascade" audit entries.
  std::vector<control::AuditEntry> Cascades() {
    std::vector<control::AuditEntry> out;
    // Reads at most 100 audit entries of the tenant and keeps those whose action ends in
    // ".disable.cascade".
    for (const control::AuditEntry& e : control_->ListAudit(tid_, "", "", 100)) {
      if (e.Action.ends_with(".disable.cascade")) out.push_back(e);
    }
    return out;
  }
  void DisableIfDeparted(const std::string& account, const std::string& id) {
    control::Lease lease = manager_->Acquire(tid_);
    // Always passes kind "endpoint" and project "web"; only the account and object id vary.
    ServerTestPeer::DisableIfDeparted(*server_, lease.Store(), tid_, account, "endpoint", "web", id);
  }
};

TEST_P(OutboundStampsTest, DepartedMemberLosesEndpointsWithRedactedAudit) {
  std::string member_id;
  const std::string member = MemberKey("mem", "member", &member_id);
  vn::testing::Reply hook = Call("POST", "/v1/projects/web/webhooks",
                                 R"({"url":"https://u:p@hooks.example.com/in?token=t0ps3cret"})", member);
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string hook_id(Parse(hook).Find("id")->Text());
  // Created by the owner, last enabled by the member.
  const std::string slack = Create("api", R"({"type":"slack","webhook_url":"https://hooks.slack.com/s3cret"})");
  ASSERT_EQ(Call("POST", "/v1/projects/api/integrations/" + slack + "/enable", "", member).status, 200);
  const std::string kept = Create("web", R"({"type":"apns"})");

  // Still a member: nothing happens.
  DisableIfDeparted(member_id, hook_id);
  // While the account is still a member, the membership read finds it and disableIfDeparted
  // returns before disabling anything.
  EXPECT_EQ(EndpointText(hook_id, "enabled"), "1");
  EXPECT_TRUE(Cascades().empty());

  control_->RemoveMembership(member_id, tid_, Now());
  DisableIfDeparted(member_id, hook_id);
  EXPECT_EQ(EndpointText(hook_id, "enabled"), "0");
  EXPECT_EQ(EndpointText(slack, "enabled"), "0");
  // "kept" was created by the owner and never enabled by the member, so it stays on.
  EXPECT_EQ(EndpointText(kept, "enabled"), "1");
  std::vector<std::string> entries;
  for (const control::AuditEntry& e : Cascades()) {
    EXPECT_EQ(e.Actor, member_id);
    entries.push_back(e.Action + " " + e.Detail);
  }
  // Order is not asserted. The slack integration's detail names only project and id, while the
  // webhook's adds the cut-down URL.
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(
                           "integration.disable.cascade api/" + slack,
                           "webhook.disable.cascade web/" + hook_id + " https://hooks.example.com"));
}

TEST_P(OutboundStampsTest, UnreadableMembershipDisablesNothing) {
  std::string member_id;
  MemberKey("mem", "member", &member_id);
  const std::string id = Create("web", R"({"type":"apns"})");
  // Sets created_by on every webhook_endpoints row, making the member the creator without going
  // through a route.
  StoreExec("UPDATE webhook_endpoints SET created_by = '" + member_id + "'");
  // With the memberships table hidden, the membership read fails. The table is restored before the
  // assertions so later reads in the test work again.
  vn::testing::HideTable(control_->DB(), "memberships");
  vn::testing::LogCapture logs;
  DisableIfDeparted(member_id, id);
  vn::testing::RestoreTable(control_->DB(), "memberships");
  EXPECT_EQ(EndpointText(id, "enabled"), "1");
  EXPECT_TRUE(Cascades().empty());
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("vigilnest: check membership of " + member_id)));
}

VN_INSTANTIATE_ENGINES(OutboundStampsTest);

}  // namespace
}  // namespace vn::server
