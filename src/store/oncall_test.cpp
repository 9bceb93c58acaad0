/*
 * Tests of the store's on-call schedule calls (create, get, list, update and delete), run once per
 * database engine on a store that already holds the projects "web" and "api". Each test drives the
 * store's public calls and then checks the tables directly with SQL through Text and Int, or first
 * seeds rows the store would not write itself through RawSchedule and RuleWithLadder. The rules
 * checked are these: the name lives in its own column and not in the stored definition JSON, and
 * names are unique and capped at 50 per project. Renaming or deleting a schedule that a rule's
 * escalation ladder names is refused, a delete removes the schedule's overrides, and stored JSON
 * that cannot be decoded makes every read throw.
 */
#include "store/oncall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "store/oncall_test_fixture.h"
#include "store/quota_error.h"
#include "store/rules.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class OnCallScheduleTest : public OnCallStoreTest {
 protected:
  // Lists the names in the order ListOnCallSchedules returns them, so tests can assert on that
  // order as well as on membership.
  std::vector<std::string> Names(const std::string& project) {
    std::vector<std::string> out;
    for (const OnCallScheduleInfo& s : store_->ListOnCallSchedules(project)) out.push_back(s.name);
    return out;
  }
};

// Pins the exact error text, so callers that show or match it notice any change.
TEST(OnCallScheduleErrors, ExistsText) { EXPECT_STREQ(ErrScheduleExists.what(), "store: schedule already exists"); }

TEST_P(OnCallScheduleTest, CreateStoresTheDefinitionWithoutItsName) {
  config::OnCallSchedule in = Schedule("primary", {Rotation({"acc_a", "acc_b"}, 1'699'000'000, 720, "day")},
                                       "Europe/Berlin");
  // The restriction fills start_minute, end_minute and days in that order, as the expected JSON
  // below shows.
  in.layers[0].restriction = config::OnCallRestriction{540, 1020, {1, 2}};
  const std::string id = store_->CreateOnCallSchedule("web", in, kOnCallNow);
  // A new ID is 32 lowercase hex characters.
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));

  // Reads the raw stored JSON to show that the name is kept out of it while the timezone is
  // written.
  const std::string stored = Text("SELECT definition_json FROM oncall_schedules WHERE id = ?", {id});
  EXPECT_THAT(stored, Not(HasSubstr("primary")));
  EXPECT_THAT(stored, HasSubstr(R"("timezone":"Europe/Berlin")"));

  std::optional<OnCallScheduleInfo> got = store_->GetOnCallSchedule("web", id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->name, "primary");
  EXPECT_EQ(got->CreatedAt, kOnCallNow);
  EXPECT_EQ(got->UpdatedAt, kOnCallNow);
  // Slicing the info down to its config::OnCallSchedule base and encoding both sides compares the
  // decoded definition with the one that was passed in.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(static_cast<const config::OnCallSchedule&>(*got))),
            base::EncodeJSON(valid::ToJSON(in)));
  // The expected key order is id and name, then the definition's keys, then created_at and
  // updated_at, which both equal kOnCallNow (1700000000) here.
  EXPECT_EQ(base::EncodeJSON(OnCallScheduleInfoJSON(*got)),
            R"({"id":")" + id +
                R"(","name":"primary","timezone":"Europe/Berlin","layers":[{"name":"day","participants":)"
                R"(["acc_a","acc_b"],"rotation_start":1699000000,"shift_minutes":720,"restriction":)"
                R"({"start_minute":540,"end_minute":1020,"days":[1,2]}}],"created_at":1700000000,)"
                R"("updated_at":1700000000})");

  // A project mismatch reads as absent, the same as an unknown ID, rather than as an error.
  EXPECT_FALSE(store_->GetOnCallSchedule("api", id).has_value()) << "another project's schedule is not found";
  EXPECT_FALSE(store_->GetOnCallSchedule("web", "missing").has_value());
}

// With no layers and an empty timezone, the stored JSON is "{}" and the info JSON leaves out both
// keys.
TEST_P(OnCallScheduleTest, EmptyScheduleLeavesOutTimezoneAndLayers) {
  const std::string id = store_->CreateOnCallSchedule("web", Schedule("bare", {}), kOnCallNow);
  EXPECT_EQ(Text("SELECT definition_json FROM oncall_schedules WHERE id = ?", {id}), "{}");
  EXPECT_EQ(base::EncodeJSON(OnCallScheduleInfoJSON(*store_->GetOnCallSchedule("web", id))),
            R"({"id":")" + id + R"(","name":"bare","created_at":1700000000,"updated_at":1700000000})");
}

TEST_P(OnCallScheduleTest, NameInsideTheStoredDefinitionIsIgnored) {
  // The row's name column ("real") wins over the "stale" name inside the stored JSON, for both get
  // and list.
  RawSchedule("s1", "web", "real", R"({"name":"stale","layers":[]})");
  EXPECT_EQ(store_->GetOnCallSchedule("web", "s1")->name, "real");
  EXPECT_THAT(Names("web"), ElementsAre("real"));
}

// Uniqueness is on project and name only: other participants do not make a new name, and the same
// name in "api" is allowed, which leaves two rows.
TEST_P(OnCallScheduleTest, NamesAreUniquePerProject) {
  store_->CreateOnCallSchedule("web", Always("primary"), kOnCallNow);
  EXPECT_THROW_IS(store_->CreateOnCallSchedule("web", Always("primary", "acc_b"), kOnCallNow), ErrScheduleExists);
  EXPECT_NO_THROW(store_->CreateOnCallSchedule("api", Always("primary"), kOnCallNow));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_schedules"), 2);
}

// The per-project cap of 50 is checked before the name clash, so with 50 present even the taken
// name "s0" gets a QuotaError rather than ErrScheduleExists.
TEST_P(OnCallScheduleTest, FiftyFirstScheduleIsRefusedEvenForATakenName) {
  for (int i = 0; i < 50; ++i) store_->CreateOnCallSchedule("web", Always("s" + std::to_string(i)), kOnCallNow);
  for (const std::string name : {"new", "s0"}) {
    SCOPED_TRACE(name);
    try {
      store_->CreateOnCallSchedule("web", Always(name), kOnCallNow);
      ADD_FAILURE() << "the 51st schedule was stored";
    } catch (const base::Error& e) {
      const QuotaError* q = e.As<QuotaError>();
      ASSERT_NE(q, nullptr) << e.what();
      EXPECT_EQ(q->Limit(), "max_schedules_per_project");
      EXPECT_EQ(q->Message(), "a project may hold at most 50 on-call schedules and 50 exist");
    }
  }
  // Neither refused attempt left a row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_schedules"), 50);
  EXPECT_NO_THROW(store_->CreateOnCallSchedule("api", Always("new"), kOnCallNow)) << "the cap is per project";
}

TEST_P(OnCallScheduleTest, UpdateReplacesNameAndDefinition) {
  const std::string id = store_->CreateOnCallSchedule("web", Always("primary"), kOnCallNow);
  store_->CreateOnCallSchedule("web", Always("secondary"), kOnCallNow);

  // Update answers true when the row is found, keeps CreatedAt and sets UpdatedAt to the time it
  // is given.
  ASSERT_TRUE(store_->UpdateOnCallSchedule("web", id, Always("first", "acc_b"), kOnCallNow + 60));
  OnCallScheduleInfo got = *store_->GetOnCallSchedule("web", id);
  EXPECT_EQ(got.name, "first");
  EXPECT_EQ(got.layers.at(0).participants, std::vector<std::string>{"acc_b"});
  EXPECT_EQ(got.CreatedAt, kOnCallNow);
  EXPECT_EQ(got.UpdatedAt, kOnCallNow + 60);

  // Taking a name that another schedule of the project holds throws and leaves the row as it was.
  EXPECT_THROW_IS(store_->UpdateOnCallSchedule("web", id, Always("secondary"), kOnCallNow), ErrScheduleExists);
  EXPECT_EQ(store_->GetOnCallSchedule("web", id)->name, "first");
  // Names compare exactly: another letter case is another name.
  EXPECT_TRUE(store_->UpdateOnCallSchedule("web", id, Always("Secondary"), kOnCallNow));

  // A wrong project or an unknown ID answers false instead of throwing, and changes nothing.
  EXPECT_FALSE(store_->UpdateOnCallSchedule("api", id, Always("x"), kOnCallNow));
  EXPECT_FALSE(store_->UpdateOnCallSchedule("web", "missing", Always("x"), kOnCallNow));
  EXPECT_EQ(store_->GetOnCallSchedule("web", id)->name, "Secondary");
}

// Seeds a reference in a later rung ("zeta"), one in a list beside another name ("alpha"), a near
// miss ("primaryx", which shows matching is exact and not by substring) and one in another
// project. Only "alpha" and "zeta" are reported, sorted by name even though "zeta" was inserted
// first.
TEST_P(OnCallScheduleTest, RenamingAScheduleRulesNameIsRefused) {
  const std::string id = store_->CreateOnCallSchedule("web", Always("primary"), kOnCallNow);
  RuleWithLadder("web", "zeta",
                 R"([{"after_minutes":5,"accounts":["acc_a"]},{"after_minutes":9,"schedules":["primary"]}])");
  RuleWithLadder("web", "alpha", R"([{"after_minutes":5,"schedules":["other","primary"]}])");
  RuleWithLadder("web", "unrelated", R"([{"after_minutes":5,"schedules":["primaryx"]}])");
  RuleWithLadder("api", "elsewhere", R"([{"after_minutes":5,"schedules":["primary"]}])");

  try {
    store_->UpdateOnCallSchedule("web", id, Always("renamed"), kOnCallNow + 1);
    ADD_FAILURE() << "the rename went through";
  } catch (const base::Error& e) {
    const ReferencedError* ref = e.As<ReferencedError>();
    ASSERT_NE(ref, nullptr) << e.what();
    EXPECT_EQ(ref->Kind(), "oncall_schedule");
    EXPECT_THAT(ref->Rules(), ElementsAre("alpha", "zeta"));
    EXPECT_STREQ(e.what(), "store: oncall_schedule is referenced by rules: alpha, zeta");
  }
  // An unchanged UpdatedAt shows the refused rename wrote nothing.
  EXPECT_EQ(store_->GetOnCallSchedule("web", id)->UpdatedAt, kOnCallNow);

  // Keeping the name runs no reference check.
  ASSERT_TRUE(store_->UpdateOnCallSchedule("web", id, Always("primary", "acc_z"), kOnCallNow + 2));
  EXPECT_EQ(store_->GetOnCallSchedule("web", id)->layers.at(0).participants, std::vector<std::string>{"acc_z"});
}

// "gone" gets a current override and a past one, and "keep" gets one, so the counts show the
// delete removes all of its own overrides and no others.
TEST_P(OnCallScheduleTest, DeleteTakesTheOverridesAlong) {
  const std::string keep = store_->CreateOnCallSchedule("web", Always("keep"), kOnCallNow);
  const std::string gone = store_->CreateOnCallSchedule("web", Always("gone"), kOnCallNow);
  Override(keep, "acc_b", kOnCallNow, kOnCallNow + 60);
  Override(gone, "acc_b", kOnCallNow, kOnCallNow + 60);
  Override(gone, "acc_c", kOnCallNow - 600, kOnCallNow - 60);

  // A wrong project or an unknown ID answers false before the real delete.
  EXPECT_FALSE(store_->DeleteOnCallSchedule("api", gone));
  EXPECT_FALSE(store_->DeleteOnCallSchedule("web", "missing"));
  ASSERT_TRUE(store_->DeleteOnCallSchedule("web", gone));
  EXPECT_FALSE(store_->GetOnCallSchedule("web", gone).has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides WHERE schedule_id = ?", {gone}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides WHERE schedule_id = ?", {keep}), 1);
  EXPECT_FALSE(store_->DeleteOnCallSchedule("web", gone)) << "a second delete finds nothing";
}

// A referenced delete throws ReferencedError and leaves both the schedule and its override in
// place.
TEST_P(OnCallScheduleTest, DeletingAReferencedScheduleChangesNothing) {
  const std::string id = store_->CreateOnCallSchedule("web", Always("primary"), kOnCallNow);
  Override(id, "acc_b", kOnCallNow, kOnCallNow + 60);
  RuleWithLadder("web", "paging", R"([{"after_minutes":5,"schedules":["primary"]}])");

  try {
    store_->DeleteOnCallSchedule("web", id);
    ADD_FAILURE() << "the delete went through";
  } catch (const base::Error& e) {
    const ReferencedError* ref = e.As<ReferencedError>();
    ASSERT_NE(ref, nullptr) << e.what();
    EXPECT_THAT(ref->Rules(), ElementsAre("paging"));
  }
  EXPECT_TRUE(store_->GetOnCallSchedule("web", id).has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides WHERE schedule_id = ?", {id}), 1);
}

// The order "Zulu" before "alpha" shows uppercase sorting first, "beta" comes before "beta2", and
// an unknown project yields an empty list.
TEST_P(OnCallScheduleTest, ListIsInNameOrderPerProject) {
  for (const char* name : {"beta", "Zulu", "alpha", "beta2"}) store_->CreateOnCallSchedule("web", Always(name), 1);
  store_->CreateOnCallSchedule("api", Always("gamma"), 1);
  EXPECT_THAT(Names("web"), ElementsAre("Zulu", "alpha", "beta", "beta2"));
  EXPECT_THAT(Names("api"), ElementsAre("gamma"));
  EXPECT_TRUE(Names("none").empty());
}

// A single bad row fails the whole list rather than being skipped, and the lookups by ID
// (ResolveOnCall) and by name (OnCallForSchedule) throw the same JSON syntax error.
TEST_P(OnCallScheduleTest, UndecodableDefinitionFailsTheReads) {
  store_->CreateOnCallSchedule("web", Always("good"), 1);
  RawSchedule("s_bad", "web", "bad", "{not json");
  EXPECT_THROW_IS(store_->ListOnCallSchedules("web"), base::ErrJSONSyntax);
  EXPECT_THROW_IS(store_->GetOnCallSchedule("web", "s_bad"), base::ErrJSONSyntax);
  EXPECT_THROW_IS(store_->ResolveOnCall("web", "s_bad", kOnCallNow), base::ErrJSONSyntax);
  EXPECT_THROW_IS(store_->OnCallForSchedule("web", "bad", kOnCallNow), base::ErrJSONSyntax);
}

// Runs every TEST_P case above on each engine.
VN_INSTANTIATE_ENGINES(OnCallScheduleTest);

}  // namespace
}  // namespace vn::store
