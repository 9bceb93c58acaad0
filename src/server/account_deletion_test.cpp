#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AccountDeletionTest : public IntegrationRoutesTest {
 protected:
  // A member of the team who can prove a password, with an API key there.
  struct Leaver {
    Person person;
    std::string key;
  };
  Leaver NewLeaver(const std::string& name, const std::string& role = "member") {
    Leaver l;
    l.person = NewPerson(name, true);
    Join(tid_, l.person, role);
    l.key = control_->MintAPIKey(l.person.id, tid_, Now()).Token;
    return l;
  }
  // A webhook and a source created by `l`; the webhook's ID.
  std::string CreateObjects(const Leaver& l) {
    vn::testing::Reply hook = Call("POST", "/v1/projects/web/webhooks", R"({"url":"https://hooks.example.com/in"})",
                                   l.key);
    EXPECT_EQ(hook.status, 201) << hook.body;
    EXPECT_EQ(Call("POST", "/v1/projects/web/sources", R"({"name":"edge"})", l.key).status, 201);
    return std::string(Parse(hook).Find("id")->Text());
  }

  vn::testing::Reply Delete(const std::string& email, const std::string& password = kTeamPassword) {
    return SendWith("POST", "/v1/account/delete", {},
                    R"({"email":")" + email + R"(","password":")" + password + R"("})");
  }

  // The tenant's audit entries as "actor action detail", in no set order,
  // leaving out one occurrence of each of `seen`.
  std::vector<std::string> AuditLines(const std::string& tenant, const std::vector<std::string>& seen = {}) {
    std::vector<std::string> out;
    for (const control::AuditEntry& e : control_->ListAudit(tenant, "", "", 100)) {
      out.push_back(e.Actor + " " + e.Action + (e.Detail.empty() ? "" : " " + e.Detail));
    }
    for (const std::string& line : seen) {
      if (auto it = std::find(out.begin(), out.end(), line); it != out.end()) out.erase(it);
    }
    return out;
  }
};

TEST_P(AccountDeletionTest, DeletingAMemberStripsItOnceAndReportsTheDeletion) {
  const Leaver l = NewLeaver("leaver");
  const std::string hook = CreateObjects(l);
  const std::vector<std::string> before = AuditLines(tid_);

  vn::testing::Reply reply = Delete(l.person.email);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"deleted\":true}\n");

  EXPECT_FALSE(control_->Account(l.person.id).has_value());
  EXPECT_FALSE(control_->Membership(l.person.id, tid_).has_value());
  EXPECT_EQ(EndpointText(hook, "enabled"), "0");
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  // Every entry of the deletion names the deleted account as actor, and the
  // source audited by the first pass is not audited again by the second.
  EXPECT_THAT(AuditLines(tid_, before), UnorderedElementsAre(l.person.id + " webhook.disable.cascade web/" + hook + " https://hooks.example.com",
                                 l.person.id + " source.creator.removed web/edge",
                                 l.person.id + " account.delete"));
  // The same credentials no longer prove anything.
  EXPECT_EQ(Delete(l.person.email).body, Error("invalid email or password"));
}

TEST_P(AccountDeletionTest, AnAccountAloneInItsTenantsHasNoPassAndItsTenantGoes) {
  Person solo = NewPerson("solo", true);
  const std::string own = NewTeam(solo, "Own");
  AddProject(own, "web");
  EXPECT_THAT(ServerTestPeer::DepartAccountFirstPass(*server_, solo.id), IsEmpty());

  EXPECT_EQ(Delete(solo.email).status, 200);
  EXPECT_FALSE(control_->Tenant(own).has_value());
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_THROW((void)manager_->Acquire(own), base::Error);
}

TEST_P(AccountDeletionTest, TheLastOwnerOfASharedTenantIsRefusedBeforeAnythingChanges) {
  Person boss = NewPerson("boss", true);
  const std::string team = NewTeam(boss, "Shared");
  AddProject(team, "web");
  Join(team, NewPerson("helper"), "member");
  // Also a member elsewhere, where a pass would otherwise have run.
  Join(tid_, boss, "member");
  const std::string key = control_->MintAPIKey(boss.id, tid_, Now()).Token;
  const std::string hook = Create("web", R"({"type":"apns"})", key);

  EXPECT_THROW(ServerTestPeer::DepartAccountFirstPass(*server_, boss.id), base::Error);
  vn::testing::Reply reply = Delete(boss.email);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, Error("account is the last owner of a tenant"));
  EXPECT_TRUE(control_->Account(boss.id).has_value());
  EXPECT_TRUE(control_->Membership(boss.id, tid_).has_value());
  EXPECT_EQ(EndpointText(hook, "enabled"), "1");
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_EQ(Audits(tid_, "integration.disable.cascade"), 0);
  EXPECT_THAT(AuditLines(team), IsEmpty());
}

TEST_P(AccountDeletionTest, ASelfHostedTenantGetsNoPassNoDebtAndNoReport) {
  const std::string box = NewTeam(owner_, "Box", "https://box.example.com");
  Person leaver = NewPerson("leaver", true);
  Join(box, leaver, "member");
  EXPECT_THAT(ServerTestPeer::DepartAccountFirstPass(*server_, leaver.id), IsEmpty());

  EXPECT_EQ(Delete(leaver.email).status, 200);
  EXPECT_FALSE(control_->Membership(leaver.id, box).has_value());
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_THAT(AuditLines(box), IsEmpty());
}

TEST_P(AccountDeletionTest, AStoreThatCannotBeLeasedLeavesOneDebtThatTheRetrySettles) {
  const Leaver l = NewLeaver("leaver");
  const std::string hook = CreateObjects(l);
  const std::int64_t failed_at = Now();
  {
    // One store may be open, and another tenant's is held: the team's store
    // cannot be opened.
    manager_->SetScopeCeiling(1);
    const std::string other = NewTeam(NewPerson("other"), "Other");
    control::Lease hold = manager_->Acquire(other);
    vn::testing::LogCapture logs;
    vn::testing::Reply reply = Delete(l.person.email);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: strip deleting account " + l.person.id + " from tenant " +
                                                 tid_ + " (owed, retried hourly): ")));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: second strip pass for deleted account " + l.person.id +
                                                 " in tenant " + tid_ + " (owed, retried hourly): ")));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: acquire tenant " + tid_ + " after account delete: ")));
  }
  EXPECT_FALSE(control_->Account(l.person.id).has_value());
  EXPECT_THAT(control_->OwedDepartures(), ElementsAre(control::OwedDeparture{tid_, l.person.id, failed_at}));
  EXPECT_EQ(EndpointText(hook, "enabled"), "1");
  EXPECT_EQ(Audits(tid_, "account.delete"), 0);

  clock_.Advance(std::chrono::hours(1));
  server_->RetryOwedDepartures();
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_EQ(EndpointText(hook, "enabled"), "0");
  for (const control::AuditEntry& e : control_->ListAudit(tid_, "", "", 100)) {
    if (e.Action.ends_with(".cascade") || e.Action == "source.creator.removed") {
      EXPECT_EQ(e.Actor, l.person.id) << e.Action;
    }
  }
  EXPECT_EQ(Audits(tid_, "webhook.disable.cascade"), 1);
  EXPECT_EQ(Audits(tid_, "source.creator.removed"), 1);
}

TEST_P(AccountDeletionTest, TheSecondPassAuditsASourceOnlyWhenTheFirstDidNot) {
  const Leaver l = NewLeaver("leaver");
  CreateObjects(l);
  std::map<std::string, departures::MemberRemovalReport> first = ServerTestPeer::DepartAccountFirstPass(*server_, l.person.id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at(tid_).sources.size(), 1u);
  ServerTestPeer::DepartAccountSecondPass(*server_, tid_, l.person.id, first.at(tid_));
  EXPECT_EQ(Audits(tid_, "source.creator.removed"), 1);
  // Without the first report (a retry), the source is audited again.
  ServerTestPeer::DepartAccountSecondPass(*server_, tid_, l.person.id, std::nullopt);
  EXPECT_EQ(Audits(tid_, "source.creator.removed"), 2);
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
}

TEST_P(AccountDeletionTest, TheRetrySettlesDebtsOfGoneAndSelfHostedTenantsWithoutAPass) {
  const std::string box = NewTeam(owner_, "Box", "https://box.example.com");
  const std::string gone = NewTeam(NewPerson("gone"), "Gone");
  control_->OweDeparture(gone, "acct-a", Now());
  control_->OweDeparture(box, "acct-b", Now());
  control_->DeleteTenant(gone);
  server_->RetryOwedDepartures();
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_THAT(AuditLines(box), IsEmpty());
}

TEST_P(AccountDeletionTest, ASettlementThatFailsIsLoggedAndTheDebtKept) {
  const std::string gone = NewTeam(NewPerson("gone"), "Gone");
  control_->OweDeparture(gone, "acct-a", Now());
  control_->DeleteTenant(gone);
  vn::testing::RefuseDelete(control_->DB(), IsPostgres(), "departures_owed");
  vn::testing::LogCapture logs;
  server_->RetryOwedDepartures();
  EXPECT_THAT(logs.Lines(),
              Contains(HasSubstr("vigilnest: settle owed departure acct-a in tenant " + gone + ": ")));
  EXPECT_THAT(control_->OwedDepartures(), ElementsAre(control::OwedDeparture{gone, "acct-a", Now()}));
}

TEST_P(AccountDeletionTest, AnUnreadableTenantKeepsItsDebt) {
  const Leaver l = NewLeaver("leaver");
  const std::string hook = CreateObjects(l);
  control_->RemoveMembership(l.person.id, tid_, Now());
  control_->OweDeparture(tid_, l.person.id, Now());
  vn::testing::HideTable(control_->DB(), "tenants");
  vn::testing::LogCapture logs;
  server_->RetryOwedDepartures();
  vn::testing::RestoreTable(control_->DB(), "tenants");
  EXPECT_THAT(control_->OwedDepartures(), ElementsAre(control::OwedDeparture{tid_, l.person.id, Now()}));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: owed departure " + l.person.id + " in tenant " + tid_ +
                                               " still fails: ")));
  EXPECT_EQ(EndpointText(hook, "enabled"), "1");

  // Readable again: the next retry runs the pass and settles.
  server_->RetryOwedDepartures();
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
  EXPECT_EQ(EndpointText(hook, "enabled"), "0");
}

TEST_P(AccountDeletionTest, ADebtOfAnAccountThatIsStillAMemberWaits) {
  // A deletion that failed after its first pass leaves a debt behind while
  // the person stays in the team.
  const Leaver l = NewLeaver("stayer");
  const std::string hook = CreateObjects(l);
  control_->OweDeparture(tid_, l.person.id, Now());
  server_->RetryOwedDepartures();
  EXPECT_EQ(EndpointText(hook, "enabled"), "1");
  EXPECT_EQ(control_->OwedDepartures().size(), 1u);

  // Once the account has left, the retry runs its pass and settles.
  control_->RemoveMembership(l.person.id, tid_, Now());
  server_->RetryOwedDepartures();
  EXPECT_EQ(EndpointText(hook, "enabled"), "0");
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
}

TEST_P(AccountDeletionTest, LadderReferencesThatCouldNotBeStrippedAreReported) {
  const Leaver l = NewLeaver("leaver");
  vn::testing::Reply rule = Call("POST", "/v1/projects/web/rules",
                                 R"({"name":"errors","match":{"min_level":1},"escalations":[{"after_minutes":5,)"
                                 R"("accounts":[")" + l.person.id + R"("]}]})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  // Rules can no longer be rewritten, so the ladder keeps the account.
  {
    control::Lease lease = manager_->Acquire(tid_);
    vn::testing::RefuseUpdate(lease.Store().DB(), IsPostgres(), "rules");
  }

  EXPECT_EQ(Delete(l.person.email).status, 200);
  EXPECT_EQ(AuditDetail(tid_, "account.delete.dangling_refs"), "schedules= escalations=web/errors");
  EXPECT_EQ(Audits(tid_, "account.delete"), 1);
  EXPECT_THAT(control_->OwedDepartures(), ElementsAre(control::OwedDeparture{tid_, l.person.id, Now()}));
}

TEST_P(AccountDeletionTest, ADebtThatCannotBeRecordedStopsTheDeletion) {
  const Leaver l = NewLeaver("leaver");
  manager_->SetScopeCeiling(1);
  const std::string other = NewTeam(NewPerson("other"), "Other");
  control::Lease hold = manager_->Acquire(other);
  vn::testing::HideTable(control_->DB(), "departures_owed");
  vn::testing::Reply reply = Delete(l.person.email);
  vn::testing::RestoreTable(control_->DB(), "departures_owed");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  EXPECT_TRUE(control_->Account(l.person.id).has_value());
  EXPECT_TRUE(control_->Membership(l.person.id, tid_).has_value());
}

TEST_P(AccountDeletionTest, RefusalsOfTheRoute) {
  const Leaver l = NewLeaver("leaver");
  EXPECT_EQ(Delete("not-an-address").body, Error("invalid email or password"));
  EXPECT_EQ(Delete(l.person.email, "wrong-password").body, Error("invalid email or password"));
  EXPECT_EQ(Delete("nobody@example.com").body, Error("invalid email or password"));

  control_->SuspendAccount(l.person.id, "abuse", Now());
  vn::testing::Reply suspended = Delete(l.person.email);
  EXPECT_EQ(suspended.status, 403);
  EXPECT_EQ(suspended.body, Error("account suspended"));
  EXPECT_TRUE(control_->Account(l.person.id).has_value());

  // Quick attempts for one address from one client: the deletion limiter's
  // burst of five is spent after three more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Delete(l.person.email, "wrong-password").status, 401);
  vn::testing::Reply throttled = Delete(l.person.email);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_TRUE(throttled.header.Get("Retry-After").has_value());
  EXPECT_TRUE(control_->Account(l.person.id).has_value());
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
}

TEST_P(AccountDeletionTest, TwoDeletionsAtOnceDeleteOnce) {
  const Leaver l = NewLeaver("leaver");
  CreateObjects(l);
  Handler();
  vn::testing::Reply a;
  vn::testing::Reply b;
  std::thread ta([&] { a = Delete(l.person.email); });
  std::thread tb([&] { b = Delete(l.person.email); });
  ta.join();
  tb.join();
  EXPECT_THAT((std::vector<int>{a.status, b.status}), UnorderedElementsAre(200, 401));
  EXPECT_FALSE(control_->Account(l.person.id).has_value());
  EXPECT_EQ(Audits(tid_, "account.delete"), 1);
  EXPECT_EQ(Audits(tid_, "webhook.disable.cascade"), 1);
  EXPECT_EQ(Audits(tid_, "source.creator.removed"), 1);
  EXPECT_THAT(control_->OwedDepartures(), IsEmpty());
}

VN_INSTANTIATE_ENGINES(AccountDeletionTest);

}  // namespace
}  // namespace vn::server
