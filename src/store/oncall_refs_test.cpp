/*
 * Tests the three reads that find where an account is referenced: schedule layers, escalation
 * ladders, and overrides that have not ended. It also tests the delete that removes all of an
 * account's overrides. Expected entries are "project/name" strings. The schedule and override
 * reads return them sorted by byte order, while the rule read is compared without regard to order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/oncall_test_fixture.h"
#include "testing/errors.h"

namespace vn::store {
namespace oncall_refs_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class OnCallRefsTest : public OnCallStoreTest {};

constexpr std::int64_t T = kOnCallNow;

// Duplicates within a layer or across layers give one entry. "Ops" sorts before "api" because the
// sort compares bytes, and uppercase letters come first.
TEST_P(OnCallRefsTest, SchedulesListingTheAccountInTheirLayers) {
  // Twice in one layer and again in another: listed once.
  store_->CreateOnCallSchedule(
      "web", Schedule("b-rota", {Rotation({"acc_x", "acc_a", "acc_x"}, 1, 60), Rotation({"acc_x"}, 1, 60)}), T);
  store_->CreateOnCallSchedule("web", Schedule("a-rota", {Rotation({"acc_a"}, 1, 60), Rotation({"acc_x"}, 1, 60)}),
                               T);
  store_->CreateOnCallSchedule("api", Schedule("z-rota", {Rotation({"acc_x"}, 1, 60)}), T);
  store_->CreateOnCallSchedule("Ops", Schedule("rota", {Rotation({"acc_x"}, 1, 60)}), T);
  // Only an override: not a reference of this kind.
  const std::string only = store_->CreateOnCallSchedule("web", Schedule("c-rota", {Rotation({"acc_a"}, 1, 60)}), T);
  Override(only, "acc_x", T, T + 60);

  EXPECT_THAT(store_->OnCallSchedulesReferencingAccount("acc_x"),
              ElementsAre("Ops/rota", "api/z-rota", "web/a-rota", "web/b-rota"));
  EXPECT_THAT(store_->OnCallSchedulesReferencingAccount("acc_nobody"), IsEmpty());
}

// A schedule stored with broken JSON makes the whole read fail. The error keeps its JSON-syntax
// cause and is prefixed with the schedule's project and name.
TEST_P(OnCallRefsTest, UndecodableScheduleFailsTheReferenceRead) {
  RawSchedule("s_bad", "web", "broken", "[1,");
  EXPECT_THROW_IS(store_->OnCallSchedulesReferencingAccount("acc_x"), base::ErrJSONSyntax);
  EXPECT_THAT(testing::ErrorText([&] { store_->OnCallSchedulesReferencingAccount("acc_x"); }),
              ::testing::StartsWith("store: schedule web/broken: "));
}

// Only accounts named directly in a ladder count. A rule that pages through a schedule containing
// the account is not listed, and "twice" appears once.
TEST_P(OnCallRefsTest, RulesListingTheAccountInTheirLadders) {
  RuleWithLadder("web", "direct",
                 R"([{"after_minutes":1,"accounts":["acc_b"]},{"after_minutes":5,"accounts":["acc_x"]}])");
  RuleWithLadder("api", "twice", R"([{"after_minutes":1,"accounts":["acc_x","acc_x"]}])");
  // A schedule the account is on is not followed.
  store_->CreateOnCallSchedule("web", Schedule("rota", {Rotation({"acc_x"}, 1, 60)}), T);
  RuleWithLadder("web", "via-schedule", R"([{"after_minutes":1,"schedules":["rota"]}])");
  RuleWithLadder("web", "no-ladder", "[]");

  EXPECT_THAT(store_->EscalationAccountRefs("acc_x"), UnorderedElementsAre("web/direct", "api/twice"));
  EXPECT_THAT(store_->EscalationAccountRefs("acc_nobody"), IsEmpty());

  // Inserted directly with invalid JSON, so that decoding it during the read fails.
  Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'bad', '{', 1, 1)");
  EXPECT_THROW_IS(store_->EscalationAccountRefs("acc_x"), base::ErrJSONSyntax);
  EXPECT_THAT(testing::ErrorText([&] { store_->EscalationAccountRefs("acc_x"); }),
              ::testing::StartsWith("store: rule web/bad: "));
}

// Cutoffs follow ends_at > now. At T, "ended" (T-100 to T) is excluded. At T-1 it is included. At
// T+200 every acc_x override has ended, since web_b's latest ends exactly at T+200. acc_other's
// override never makes "ended" count for acc_x.
TEST_P(OnCallRefsTest, SchedulesHoldingUnfinishedOverrides) {
  const std::string web_b = store_->CreateOnCallSchedule("web", Always("b"), T);
  const std::string web_a = store_->CreateOnCallSchedule("web", Always("a"), T);
  const std::string api_z = store_->CreateOnCallSchedule("api", Always("z"), T);
  const std::string ended = store_->CreateOnCallSchedule("web", Always("ended"), T);
  Override(web_b, "acc_x", T - 10, T + 10);
  Override(web_b, "acc_x", T + 100, T + 200);
  Override(web_a, "acc_x", T + 100, T + 200);
  Override(api_z, "acc_x", T - 100, T + 1, T, "api");
  Override(ended, "acc_x", T - 100, T);
  Override(ended, "acc_other", T, T + 100);

  EXPECT_THAT(store_->OnCallOverridesReferencingAccount("acc_x", T), ElementsAre("api/z", "web/a", "web/b"));
  EXPECT_THAT(store_->OnCallOverridesReferencingAccount("acc_x", T - 1),
              ElementsAre("api/z", "web/a", "web/b", "web/ended"));
  EXPECT_THAT(store_->OnCallOverridesReferencingAccount("acc_x", T + 200), IsEmpty());
}

// Unlike the read above, the delete ignores end times. All three acc_x overrides go, including the
// one that ended at T-50, and a second call finds nothing.
TEST_P(OnCallRefsTest, DeletingAnAccountsOverridesTakesEndedOnesToo) {
  const std::string a = store_->CreateOnCallSchedule("web", Always("a"), T);
  const std::string z = store_->CreateOnCallSchedule("api", Always("z"), T);
  Override(a, "acc_x", T - 100, T - 50);
  Override(a, "acc_x", T, T + 50);
  Override(z, "acc_x", T + 50, T + 100, T, "api");
  Override(a, "acc_keep", T, T + 50);

  EXPECT_EQ(store_->DeleteOnCallOverridesForAccount("acc_x"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 1);
  EXPECT_EQ(Text("SELECT account_id FROM oncall_overrides"), "acc_keep");
  EXPECT_EQ(store_->DeleteOnCallOverridesForAccount("acc_x"), 0);
}

VN_INSTANTIATE_ENGINES(OnCallRefsTest);

}  // namespace oncall_refs_test
}  // namespace vn::store
