#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/beside_writer.h"
#include "testing/engines.h"
#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

using ::testing::ElementsAre;

class AuditTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
  }
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  // Entries with chosen IDs, so the order within one second is known.
  void Put(const std::string& id, const std::string& tenant, const std::string& action, std::int64_t at,
           const std::string& detail = "") {
    c_->DB().Exec("INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) VALUES (?, ?, 'a1', ?, ?, ?)",
                  {id, tenant, action, detail, at});
  }
  std::vector<std::string> Ids(const std::vector<AuditEntry>& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.push_back(e.ID);
    return out;
  }
  std::unique_ptr<Control> c_;
};

TEST_P(AuditTest, PagesNewestFirstByCursor) {
  Put("aaaa", "t1", "invite.create", 100);
  Put("bbbb", "t1", "member.remove", 100);
  Put("cccc", "t1", "invite.create", 100);
  Put("0000", "t1", "plan.change", 99);
  Put("zzzz", "t2", "plan.change", 100);
  EXPECT_THAT(Ids(c_->ListAudit("t1", "", "", 2)), ElementsAre("cccc", "bbbb"));
  EXPECT_THAT(Ids(c_->ListAudit("t1", "bbbb", "", 2)), ElementsAre("aaaa", "0000"));
  EXPECT_THAT(Ids(c_->ListAudit("t1", "0000", "", 2)), ElementsAre());
  EXPECT_THAT(Ids(c_->ListAudit("t1", "zzzz", "", 2)), ElementsAre()) << "another tenant's cursor";
  EXPECT_THAT(Ids(c_->ListAudit("t1", "", "member.remove", 50)), ElementsAre("bbbb"));
  EXPECT_THAT(c_->DistinctAuditActions("t1"), ElementsAre("invite.create", "member.remove", "plan.change"));
}

// The log is read on a reader of the control database: a page and the
// action list are answered while a write holds its own connection, from
// what was committed.
TEST_P(AuditTest, PagesReadBesideAWriter) {
  Put("aaaa", "t1", "invite.create", 100);
  Put("bbbb", "t1", "member.remove", 101);
  std::vector<std::string> ids;
  std::vector<std::string> actions;
  EXPECT_TRUE(vn::testing::ReadsBesideAWriter(
      c_->DB(),
      [&] {
        ids = Ids(c_->ListAudit("t1", "", "", 50));
        actions = c_->DistinctAuditActions("t1");
      },
      "INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) "
      "VALUES ('cccc', 't1', 'a1', 'plan.change', '', 102)"))
      << "the audit read waited for the writer's connection";
  EXPECT_THAT(ids, ElementsAre("bbbb", "aaaa"));
  EXPECT_THAT(actions, ElementsAre("invite.create", "member.remove"));
}

TEST_P(AuditTest, AuditWritesFreshEntries) {
  c_->Audit("t1", "operator", "plan.change", "free -> team", 1234);
  c_->Audit("t1", "a1", "invite.create", "", 1235);
  std::vector<AuditEntry> page = c_->ListAudit("t1", "", "", 50);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Action, "invite.create");
  EXPECT_EQ(page[0].Detail, "");
  EXPECT_EQ(page[1].Actor, "operator");
  EXPECT_EQ(page[1].Detail, "free -> team");
  EXPECT_EQ(page[1].CreatedAt, 1234);
  EXPECT_EQ(page[1].ID.size(), 16u);
}

TEST_P(AuditTest, OwedDeparturesKeepTheFirstDebt) {
  c_->OweDeparture("t1", "a1", 500);
  c_->OweDeparture("t1", "a1", 900);
  c_->OweDeparture("t2", "a9", 100);
  EXPECT_THAT(c_->OwedDepartures(),
              ElementsAre(OwedDeparture{"t2", "a9", 100}, OwedDeparture{"t1", "a1", 500}));
  c_->SettleDeparture("t1", "a1");
  c_->SettleDeparture("t1", "a1");
  EXPECT_THAT(c_->OwedDepartures(), ElementsAre(OwedDeparture{"t2", "a9", 100}));
}

VN_INSTANTIATE_ENGINES(AuditTest);

}  // namespace
}  // namespace vn::control
