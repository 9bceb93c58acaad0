/*
 * Tests the removal of an account from on-call duty. It covers how partial results merge, how the
 * error that carries them behaves, and the strip itself against a store. Store tests check which
 * schedules, rules and unfinished overrides lose the account, and what happens to alerts on
 * changed ladders. Failure tests check that a bad definition met during the scan stops everything
 * before any write, while a failing write reports what was already changed. The last test uses a
 * hook that runs between the scan and the writes, to show that edits committed in that window are
 * kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/rule.h"
#include "store/oncall_test_fixture.h"
#include "store/rules.h"
#include "store/store_test_peer.h"
#include "testing/errors.h"

namespace vn::store {
namespace oncall_strip_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t T = kOnCallNow;

// Merge appends only entries the receiver lacks, so the receiver's order comes first. Repeats
// within the incoming list collapse as well: {"x","x","y"} becomes {"x","y"}.
TEST(OnCallStripMerge, KeepsTheReceiversEntriesFirstAndSkipsDuplicates) {
  struct Case {
    const char* name;
    std::vector<std::string> into, from, want;
  };
  const std::vector<Case> cases = {
      {"overlap", {"a", "b"}, {"b", "c"}, {"a", "b", "c"}},
      {"receiver b, c takes a, b", {"b", "c"}, {"a", "b"}, {"b", "c", "a"}},
      {"empty receiver", {}, {"x", "y"}, {"x", "y"}},
      {"empty other", {"x"}, {}, {"x"}},
      {"repeats in the other", {}, {"x", "x", "y"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same list fills all three fields, so each field's merge is checked by the same case.
    OnCallStrip into{c.into, c.into, c.into};
    into.Merge(OnCallStrip{c.from, c.from, c.from});
    EXPECT_EQ(into.Schedules, c.want);
    EXPECT_EQ(into.Escalations, c.want);
    EXPECT_EQ(into.Overrides, c.want);
  }
  OnCallStrip mixed{{"s"}, {}, {}};
  mixed.Merge(OnCallStrip{{}, {"e"}, {"o"}});
  // Each field merges on its own, and the JSON form names all three lists in this order.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(mixed)), R"({"schedules":["s"],"escalations":["e"],"overrides":["o"]})");
}

// The error keeps the cause's message and error chain (Is still matches the JSON-syntax cause). It
// carries the partial result, which remains reachable through As after further wrapping.
TEST(OnCallStripError, CarriesTheFailureAndWhatWasDone) {
  const base::Error cause = base::Wrap(base::ErrJSONSyntax, "store: schedule web/x");
  OnCallStripError err(cause, OnCallStrip{{"web/a"}, {}, {}});
  EXPECT_STREQ(err.what(), cause.what());
  EXPECT_TRUE(err.Is(base::ErrJSONSyntax));
  EXPECT_THAT(err.Done().Schedules, ElementsAre("web/a"));
  const base::Error wrapped = base::Wrap(err, "remove member");
  ASSERT_NE(wrapped.As<OnCallStripError>(), nullptr);
  EXPECT_THAT(wrapped.As<OnCallStripError>()->Done().Schedules, ElementsAre("web/a"));
}

class OnCallStripTest : public OnCallStoreTest {
 protected:
  std::string Definition(const std::string& project, const std::string& name) {
    return Text("SELECT definition_json FROM rules WHERE project = ? AND name = ?", {project, name});
  }
  // Inserts an alert on project "web" at escalation level 2 that has paged acc_x, so tests can see
  // whether a ladder change resets it.
  void Alert(const std::string& id, const std::string& rule, const std::string& state) {
    Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, escalation_level, "
         "last_message, first_seen, last_seen, last_notified_at, updated_seq, page_accounts) "
         "VALUES (?, 'web', ?, 'h', 't', ?, 3, 1, 2, 'm', 1, 1, 1, 0, '[\"acc_x\"]')",
         {id, rule, state});
  }
  // The strip's failure; fails the test when the strip goes through.
  OnCallStripError StripFailure(const std::string& account) {
    try {
      store_->StripAccountFromOnCall(account, T);
    } catch (const OnCallStripError& e) {
      return e;
    }
    ADD_FAILURE() << "the strip went through";
    // Reached only after the test has already failed; this returns a dummy error so the function
    // has a value.
    return OnCallStripError(base::Error("none"), {});
  }
};

// An empty account returns before any read. A layer listing "" keeps its updated_at of 1, and the
// override for "" stays.
TEST_P(OnCallStripTest, EmptyAccountChangesNothing) {
  const std::string id = store_->CreateOnCallSchedule("web", Schedule("rota", {Rotation({""}, 1, 60)}), 1);
  Override(id, "", T, T + 60);
  OnCallStrip strip = store_->StripAccountFromOnCall("", T);
  EXPECT_THAT(strip.Schedules, IsEmpty());
  EXPECT_THAT(strip.Escalations, IsEmpty());
  EXPECT_THAT(strip.Overrides, IsEmpty());
  EXPECT_EQ(Int("SELECT updated_at FROM oncall_schedules"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 1);
}

// Removing acc_x drops duplicates within "day" and deletes "solo", which becomes empty. The
// restriction and the untouched layer are kept. "emptied" loses every layer but keeps its name and
// zone, and resolves to nobody. "untouched" keeps updated_at 1. Entries come out sorted by
// project, then name.
TEST_P(OnCallStripTest, LayersLoseTheAccount) {
  config::OnCallLayer day = Rotation({"acc_x", "acc_a", "acc_x", "acc_b"}, 100, 720, "day");
  day.restriction = config::OnCallRestriction{540, 1020, {1, 5}};
  const std::string mixed = store_->CreateOnCallSchedule(
      "web", Schedule("mixed", {day, Rotation({"acc_x"}, 200, 60, "solo"), Rotation({"acc_c"}, 300, 30)},
                      "Europe/Berlin"),
      1);
  const std::string emptied = store_->CreateOnCallSchedule(
      "api", Schedule("emptied", {Rotation({"acc_x"}, 1, 60), Rotation({"acc_x", "acc_x"}, 1, 60)}, "Asia/Tokyo"),
      1);
  const std::string untouched = store_->CreateOnCallSchedule("web", Always("untouched", "acc_a"), 1);

  OnCallStrip strip = store_->StripAccountFromOnCall("acc_x", T);
  EXPECT_THAT(strip.Schedules, ElementsAre("api/emptied", "web/mixed"));
  EXPECT_THAT(strip.Escalations, IsEmpty());
  EXPECT_THAT(strip.Overrides, IsEmpty());

  OnCallScheduleInfo m = *store_->GetOnCallSchedule("web", mixed);
  config::OnCallLayer want_day = Rotation({"acc_a", "acc_b"}, 100, 720, "day");
  want_day.restriction = day.restriction;
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(static_cast<const config::OnCallSchedule&>(m))),
            base::EncodeJSON(
                valid::ToJSON(Schedule("mixed", {want_day, Rotation({"acc_c"}, 300, 30)}, "Europe/Berlin"))));
  EXPECT_EQ(m.UpdatedAt, T);

  OnCallScheduleInfo e = *store_->GetOnCallSchedule("api", emptied);
  EXPECT_EQ(e.name, "emptied");
  EXPECT_EQ(e.timezone, "Asia/Tokyo");
  EXPECT_THAT(e.layers, IsEmpty());
  EXPECT_FALSE(store_->ResolveOnCall("api", emptied, T)->OnCall);

  EXPECT_EQ(store_->GetOnCallSchedule("web", untouched)->UpdatedAt, 1);

  // A second run finds nothing more.
  OnCallStrip again = store_->StripAccountFromOnCall("acc_x", T + 1);
  EXPECT_THAT(again.Schedules, IsEmpty());
  EXPECT_EQ(store_->GetOnCallSchedule("web", mixed)->UpdatedAt, T);
}

// Removing acc_x drops a level with no accounts and no schedules left, but keeps a level that
// still pages a schedule, even with no accounts. Repeats inside a level go too. "only-x" ends with
// an empty ladder, and "others" is left byte for byte.
TEST_P(OnCallStripTest, LaddersLoseTheAccount) {
  store_->CreateOnCallSchedule("web", Always("rota"), 1);
  RuleWithLadder("web", "paging",
                 R"([{"after_minutes":1,"accounts":["acc_x"]},)"
                 R"({"after_minutes":5,"schedules":["rota"],"accounts":["acc_x","acc_a","acc_x"],"repeat_minutes":10},)"
                 R"({"after_minutes":9,"schedules":["rota"],"accounts":["acc_x"]}])");
  RuleWithLadder("web", "only-x", R"([{"after_minutes":1,"accounts":["acc_x"]}])");
  RuleWithLadder("web", "others", R"([{"after_minutes":1,"accounts":["acc_a"]}])");
  Alert("firing", "paging", "firing");
  Alert("acked", "paging", "acked");
  Alert("other", "others", "firing");
  const std::string others_before = Definition("web", "others");

  OnCallStrip strip = store_->StripAccountFromOnCall("acc_x", T);
  EXPECT_THAT(strip.Escalations, ElementsAre("web/only-x", "web/paging"));
  EXPECT_THAT(strip.Schedules, IsEmpty());

  config::Rule paging = config::DecodeRule(Definition("web", "paging"));
  ASSERT_EQ(paging.escalations.size(), 2u);
  EXPECT_EQ(paging.escalations[0].after_minutes, 5);
  EXPECT_THAT(paging.escalations[0].accounts, ElementsAre("acc_a"));
  EXPECT_THAT(paging.escalations[0].schedules, ElementsAre("rota"));
  EXPECT_EQ(paging.escalations[0].repeat_minutes, 10);
  EXPECT_EQ(paging.escalations[1].after_minutes, 9);
  EXPECT_THAT(paging.escalations[1].accounts, IsEmpty());
  EXPECT_THAT(paging.escalations[1].schedules, ElementsAre("rota"));
  EXPECT_THAT(config::DecodeRule(Definition("web", "only-x")).escalations, IsEmpty());
  EXPECT_EQ(Definition("web", "others"), others_before);

  // The ladder's shape changed: firing alerts start over, acknowledged
  // ones keep their level.
  EXPECT_EQ(Int("SELECT escalation_level FROM alerts WHERE id = 'firing'"), 0);
  EXPECT_EQ(Text("SELECT page_accounts FROM alerts WHERE id = 'firing'"), "[]");
  EXPECT_EQ(Int("SELECT escalation_level FROM alerts WHERE id = 'acked'"), 2);
  EXPECT_EQ(Int("SELECT escalation_level FROM alerts WHERE id = 'other'"), 2);

  EXPECT_THAT(store_->StripAccountFromOnCall("acc_x", T).Escalations, IsEmpty());
}

// Only overrides ending after T are deleted. The one ending exactly at T and acc_a's override
// remain. Overrides alone never put a schedule into the Schedules list.
TEST_P(OnCallStripTest, UnfinishedOverridesGo) {
  const std::string web = store_->CreateOnCallSchedule("web", Always("rota"), 1);
  const std::string api = store_->CreateOnCallSchedule("api", Always("rota"), 1);
  const std::string ended = Override(web, "acc_x", T - 100, T);
  Override(web, "acc_x", T - 10, T + 10);
  Override(api, "acc_x", T + 100, T + 200, T, "api");
  const std::string kept = Override(api, "acc_a", T, T + 100, T, "api");

  OnCallStrip strip = store_->StripAccountFromOnCall("acc_x", T);
  EXPECT_THAT(strip.Overrides, ElementsAre("api/rota", "web/rota"));
  EXPECT_THAT(strip.Schedules, IsEmpty()) << "an override alone is not a place in a layer";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides WHERE id IN (?, ?)", {ended, kept}), 2);

  EXPECT_THAT(store_->StripAccountFromOnCall("acc_x", T).Overrides, IsEmpty());
}

// Schedule "b" fails to decode during the scan, before any write. So "a", the rule and the
// override all keep the account, and every Done list is empty.
TEST_P(OnCallStripTest, AnUndecodableScheduleStopsEverythingBeforeAWrite) {
  const std::string good = store_->CreateOnCallSchedule("web", Schedule("a", {Rotation({"acc_x", "acc_a"}, 1, 60)}), 1);
  RawSchedule("s_bad", "web", "b", "{\"layers\":");
  RuleWithLadder("web", "paging", R"([{"after_minutes":1,"accounts":["acc_x"]}])");
  Override(good, "acc_x", T, T + 60);

  OnCallStripError err = StripFailure("acc_x");
  EXPECT_TRUE(err.Is(base::ErrJSONSyntax));
  EXPECT_THAT(err.what(), ::testing::StartsWith("store: schedule web/b: "));
  EXPECT_THAT(err.Done().Schedules, IsEmpty());
  EXPECT_THAT(err.Done().Escalations, IsEmpty());
  EXPECT_THAT(err.Done().Overrides, IsEmpty());
  EXPECT_EQ(store_->GetOnCallSchedule("web", good)->UpdatedAt, 1);
  EXPECT_THAT(Definition("web", "paging"), ::testing::HasSubstr("acc_x"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 1);
}

// The rules are handled in name order: "a-first" is written, "b-broken" fails to be written again
// with a RefError, and "c-later" is never reached. The error's Done reports the schedule and
// "a-first". The override step after the ladders does not run.
TEST_P(OnCallStripTest, AFailingRuleWriteReportsWhatWasAlreadyChanged) {
  store_->CreateOnCallSchedule("web", Schedule("rota", {Rotation({"acc_x", "acc_a"}, 1, 60)}), 1);
  RuleWithLadder("web", "a-first", R"([{"after_minutes":1,"accounts":["acc_x","acc_a"]}])");
  // A rule naming a source that is gone cannot be written again.
  Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'b-broken', ?, 1, 1)",
       {R"({"match":{"sources":["ghost"]},"escalations":[{"after_minutes":1,"accounts":["acc_x"]}]})"});
  RuleWithLadder("web", "c-later", R"([{"after_minutes":1,"accounts":["acc_x","acc_a"]}])");
  const std::string sid = Text("SELECT id FROM oncall_schedules");
  Override(sid, "acc_x", T, T + 60);

  OnCallStripError err = StripFailure("acc_x");
  EXPECT_NE(err.As<RefError>(), nullptr) << err.what();
  EXPECT_THAT(err.what(), ::testing::StartsWith("store: strip ladder web/b-broken: "));
  EXPECT_THAT(err.Done().Schedules, ElementsAre("web/rota"));
  EXPECT_THAT(err.Done().Escalations, ElementsAre("web/a-first"));
  EXPECT_THAT(err.Done().Overrides, IsEmpty());
  EXPECT_THAT(Definition("web", "c-later"), ::testing::HasSubstr("acc_x"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 1) << "the override step did not run";
}

// The hook runs once before the schedule writes and once before the rule writes. The edits made
// there survive. The new "night" layer loses acc_x too, the deleted schedule is skipped without an
// entry, and the rule keeps its new min_level while losing the level that named only acc_x.
TEST_P(OnCallStripTest, AnEditCommittedBetweenTheScanAndTheWriteIsKept) {
  const std::string rota = store_->CreateOnCallSchedule("web", Schedule("rota", {Rotation({"acc_x", "acc_a"}, 1, 60)}), 1);
  const std::string gone = store_->CreateOnCallSchedule("web", Schedule("gone", {Rotation({"acc_x"}, 1, 60)}), 1);
  RuleWithLadder("web", "paging", R"([{"after_minutes":1,"accounts":["acc_x"]}])");
  // Someone edits while the strip is between its scans and its writes: a
  // layer added to the schedule, another schedule deleted, a level and a
  // new threshold given to the rule.
  int steps = 0;
  StoreTestPeer::beforeStripWrites(*store_, [&] {
    if (++steps == 1) {
      ASSERT_TRUE(store_->UpdateOnCallSchedule(
          "web", rota,
          Schedule("rota", {Rotation({"acc_x", "acc_a"}, 1, 60), Rotation({"acc_c", "acc_x"}, 1, 30, "night")}), 2));
      ASSERT_TRUE(store_->DeleteOnCallSchedule("web", gone));
      return;
    }
    config::Rule edited = config::DecodeRule(
        R"({"match":{"min_level":300},"escalations":[{"after_minutes":1,"accounts":["acc_x"]},)"
        R"({"after_minutes":9,"accounts":["acc_a"]}]})");
    edited.name = "paging";
    ASSERT_TRUE(store_->UpdateRule("web", edited, 2));
  });

  OnCallStrip strip = store_->StripAccountFromOnCall("acc_x", T);
  // The first hook call edits schedules and the second edits the rule; exactly two calls show the
  // hook ran once per step.
  EXPECT_EQ(steps, 2);
  EXPECT_THAT(strip.Schedules, ElementsAre("web/rota")) << "a schedule deleted meanwhile is not reported";
  EXPECT_THAT(strip.Escalations, ElementsAre("web/paging"));

  OnCallScheduleInfo s = *store_->GetOnCallSchedule("web", rota);
  ASSERT_EQ(s.layers.size(), 2u);
  EXPECT_THAT(s.layers[0].participants, ElementsAre("acc_a"));
  EXPECT_EQ(s.layers[1].name, "night");
  EXPECT_THAT(s.layers[1].participants, ElementsAre("acc_c"));
  EXPECT_FALSE(store_->GetOnCallSchedule("web", gone).has_value());

  config::Rule paging = config::DecodeRule(Definition("web", "paging"));
  EXPECT_EQ(paging.match.min_level, 300);
  ASSERT_EQ(paging.escalations.size(), 1u);
  EXPECT_EQ(paging.escalations[0].after_minutes, 9);
  EXPECT_THAT(paging.escalations[0].accounts, ElementsAre("acc_a"));
}

VN_INSTANTIATE_ENGINES(OnCallStripTest);

}  // namespace oncall_strip_test
}  // namespace vn::store
