/*
 * Tests how the store resolves who is on call when one-off overrides sit on top of a rotation, and
 * how overrides are scoped, capped, listed and deleted. Each test starts from a schedule "primary"
 * in project "web" created in SetUp, in which acc_a is always on call. Overrides are added through
 * the fixture's Override helper, so the order of creation decides the change numbers. Resolution
 * is checked both through ResolveOnCall by schedule id and through OnCallForSchedule by schedule
 * name. Every test is parameterized and instantiated at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/oncall_test_fixture.h"
#include "store/quota_error.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;

// Fixture that adds one schedule to the base store fixture and two helpers. Who and Listed turn a
// missing result into a test failure and then hand back an empty value, so the caller's own
// assertions still run.
class OnCallOverrideTest : public OnCallStoreTest {
 protected:
  void SetUp() override {
    OnCallStoreTest::SetUp();
    // A skipped test returns here before it creates a schedule.
    if (IsSkipped()) return;
    // acc_a is on call around the clock unless an override says otherwise.
    sid_ = store_->CreateOnCallSchedule("web", Always("primary", "acc_a"), 1);
  }

  // Resolves the schedule from SetUp at instant `at`. A default OnCallStatus stands in when the
  // store reports no schedule.
  OnCallStatus Who(std::int64_t at) {
    std::optional<OnCallStatus> s = store_->ResolveOnCall("web", sid_, at);
    EXPECT_TRUE(s.has_value());
    return s.value_or(OnCallStatus{});
  }
  // Collects only the account IDs of the listed overrides, in the order the store returns them, so
  // ordering can be checked with ElementsAre.
  std::vector<std::string> Listed(std::int64_t now) {
    std::vector<std::string> out;
    std::optional<std::vector<OnCallOverride>> list = store_->ListOnCallOverrides("web", sid_, now);
    EXPECT_TRUE(list.has_value());
    for (const OnCallOverride& o : list.value_or(std::vector<OnCallOverride>{})) out.push_back(o.AccountID);
    return out;
  }

  // Id of the schedule created in SetUp. Every helper in this fixture reads it.
  std::string sid_;
};

// One override to create: the account, the span from starts to ends, and the creation time handed
// to Override.
struct Made {
  const char* account;
  std::int64_t starts, ends, created;
};

// One resolution scenario. All of its overrides are created, then the schedule is resolved at
// `at`.
struct ResolutionCase {
  const char* name;
  std::vector<Made> overrides;  // created in this order
  std::int64_t at;
  const char* want;  // account on call
  // Expected Via: "layer 1" when the rotation answers, "override" when an override does.
  const char* via;
};

// T is kOnCallNow; overrides are created through the store in list order,
// so later entries draw larger change numbers.
constexpr std::int64_t T = kOnCallNow;

// The cases fix the rules for choosing an override. It is active when starts <= at < ends. Among
// active overrides the latest created time wins, and a tie falls to the larger change number. For
// example, acc_b created at T-10 beats acc_c created at T-20, even though acc_c was created second
// and so holds the larger change number.
TEST_P(OnCallOverrideTest, NewestActiveOverrideWins) {
  const std::vector<ResolutionCase> cases = {
      {"no override: the rotation", {}, T, "acc_a", "layer 1"},
      {"one active override", {{"acc_b", T - 10, T + 10, T}}, T, "acc_b", "override"},
      {"starts at the instant: active", {{"acc_b", T, T + 10, T}}, T, "acc_b", "override"},
      {"ends at the instant: over", {{"acc_b", T - 10, T, T}}, T, "acc_a", "layer 1"},
      {"not started yet", {{"acc_b", T + 1, T + 10, T}}, T, "acc_a", "layer 1"},
      {"created later wins though it starts earlier",
       {{"acc_b", T - 5, T + 10, T - 100}, {"acc_c", T - 50, T + 10, T - 50}}, T, "acc_c", "override"},
      {"the later creation time wins over a larger change number",
       {{"acc_b", T - 5, T + 10, T - 10}, {"acc_c", T - 50, T + 10, T - 20}}, T, "acc_b", "override"},
      {"same second: the larger change number wins",
       {{"acc_b", T - 5, T + 10, T - 10}, {"acc_c", T - 50, T + 10, T - 10}, {"acc_d", T - 1, T + 1, T - 10}}, T,
       "acc_d", "override"},
      {"a newer override that is over does not hide an older one",
       {{"acc_b", T - 50, T + 10, T - 100}, {"acc_c", T - 20, T - 1, T - 30}}, T, "acc_b", "override"},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the overrides left by the previous case. The schedule from SetUp stays.
    Exec("DELETE FROM oncall_overrides");
    for (const Made& m : c.overrides) Override(sid_, m.account, m.starts, m.ends, m.created);
    OnCallStatus s = Who(c.at);
    EXPECT_TRUE(s.OnCall);
    EXPECT_EQ(s.AccountID, c.want);
    EXPECT_EQ(s.Via, c.via);
    // Resolving the schedule by name must give the same account as resolving it by id.
    EXPECT_EQ(store_->OnCallForSchedule("web", "primary", c.at), std::optional<std::string>(c.want));
  }
}

// Covers the case where nobody is on call. The schedule's only rotation starts an hour after T, so
// at T nobody is on call. The JSON form then carries only on_call, with no account_id and no via.
TEST_P(OnCallOverrideTest, NobodyOnCall) {
  config::OnCallSchedule later = Schedule("later", {Rotation({"acc_a"}, T + 3600, 60)});
  const std::string id = store_->CreateOnCallSchedule("web", later, 1);
  OnCallStatus s = store_->ResolveOnCall("web", id, T).value();
  EXPECT_FALSE(s.OnCall);
  EXPECT_EQ(s.AccountID, "");
  EXPECT_EQ(s.Via, "");
  // An off-call status encodes with no empty account_id or via keys.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(s)), R"({"on_call":false})");
  EXPECT_EQ(store_->OnCallForSchedule("web", "later", T), std::nullopt);

  // An override alone puts someone on call, even though no rotation layer has started yet.
  Override(id, "acc_b", T, T + 60);
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(*store_->ResolveOnCall("web", id, T))),
            R"({"on_call":true,"account_id":"acc_b","via":"override"})");
}

// A wrong project or an unknown schedule id makes every read return nullopt. Schedule names match
// case-sensitively: "Primary" does not find "primary".
TEST_P(OnCallOverrideTest, UnknownScheduleOrProject) {
  EXPECT_EQ(store_->ResolveOnCall("api", sid_, T), std::nullopt);
  EXPECT_EQ(store_->ResolveOnCall("web", "missing", T), std::nullopt);
  EXPECT_EQ(store_->OnCallForSchedule("api", "primary", T), std::nullopt);
  EXPECT_EQ(store_->OnCallForSchedule("web", "Primary", T), std::nullopt);
  EXPECT_EQ(store_->ListOnCallOverrides("api", sid_, T), std::nullopt);
  EXPECT_EQ(store_->ListOnCallOverrides("web", "missing", T), std::nullopt);

  // A refused create must leave no row behind and must not advance the store's change counter.
  const std::int64_t seq = store_->CurrentSeq();
  EXPECT_EQ(store_->CreateOnCallOverride("api", sid_, "acc_b", T, T + 60, "acc_x", T), std::nullopt);
  EXPECT_EQ(store_->CreateOnCallOverride("web", "missing", "acc_b", T, T + 60, "acc_x", T), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 0);
  EXPECT_EQ(store_->CurrentSeq(), seq) << "a refused override keeps no change number";
}

// Checks that the store accepts overrides as given: one in the past, overlapping ones, and
// accounts outside the layers. The first override takes the next change number (seq + 1), gets a
// 32-character lowercase hex id, and records the creator the fixture helper passes.
TEST_P(OnCallOverrideTest, OverridesAreStoredAsGiven) {
  const std::int64_t seq = store_->CurrentSeq();
  // Past, overlapping and for accounts outside the layers: all accepted.
  const std::string id = Override(sid_, "acc_outsider", T - 7200, T - 3600, T);
  Override(sid_, "acc_b", T - 10, T + 10, T);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(Int("SELECT created_seq FROM oncall_overrides WHERE id = ?", {id}), seq + 1);
  EXPECT_EQ(Text("SELECT created_by FROM oncall_overrides WHERE id = ?", {id}), "acc_creator");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 2);
}

// Checks what the list holds: only overrides whose end is after `now`, ordered by start. At T,
// "expired" and "ends_now" (which ends exactly at T) drop out. At T-150 all four are listed, in
// start order T-200, T-100, T-50, T+100.
TEST_P(OnCallOverrideTest, ListHoldsCurrentAndUpcomingByStart) {
  Override(sid_, "upcoming", T + 100, T + 200);
  Override(sid_, "expired", T - 200, T - 100);
  Override(sid_, "ends_now", T - 100, T);
  Override(sid_, "current", T - 50, T + 50);
  EXPECT_THAT(Listed(T), ElementsAre("current", "upcoming"));
  EXPECT_THAT(Listed(T - 150), ElementsAre("expired", "ends_now", "current", "upcoming"));

  // Created directly with an empty creator, so it shows how an override without created_by
  // encodes.
  store_->CreateOnCallOverride("web", sid_, "anonymous", T + 100, T + 300, "", T);
  std::vector<OnCallOverride> all = *store_->ListOnCallOverrides("web", sid_, T);
  // The three overrides are current, upcoming and anonymous. The last two both start at T+100.
  ASSERT_EQ(all.size(), 3u);
  // Equal starts are ordered by ID.
  EXPECT_LT(all[1].ID, all[2].ID);
  for (const OnCallOverride& o : all) {
    if (o.AccountID != "anonymous") continue;
    // The expected JSON has no created_by key for the empty creator. Its three numbers are T+100,
    // T+300 and T written out.
    EXPECT_EQ(base::EncodeJSON(valid::ToJSON(o)), R"({"id":")" + o.ID +
                                                      R"(","account_id":"anonymous","starts_at":1700000100,)"
                                                      R"("ends_at":1700000300,"created_at":1700000000})");
  }
  // all[0] is "current", which the fixture helper created with creator acc_creator at time T.
  EXPECT_EQ(all[0].CreatedBy, "acc_creator");
  EXPECT_EQ(all[0].CreatedAt, T);
}

// Checks the cap of 500 live overrides per schedule. The 500 rows go in through direct SQL, ending
// at T+1, T+2 and so on up to T+500. At T all 500 count, so the create is refused. At T+1 the row
// ending at T+1 no longer ends after now, which leaves 499 live overrides and lets the create
// succeed.
TEST_P(OnCallOverrideTest, FiveHundredFirstLiveOverrideIsRefused) {
  // Expired overrides never count against the cap.
  for (int i = 0; i < 20; ++i) Override(sid_, "old", T - 100, T - 1);
  for (int i = 0; i < 500; ++i) {
    // Inserted directly rather than through CreateOnCallOverride, so filling the schedule to the
    // cap does not depend on the create path being tested.
    Exec("INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at) "
         "VALUES (?, ?, 'acc_b', ?, ?, ?)",
         {"live" + std::to_string(i), sid_, T, T + 1 + i, T});
  }
  try {
    store_->CreateOnCallOverride("web", sid_, "acc_c", T, T + 60, "acc_c", T);
    ADD_FAILURE() << "the 501st override was stored";
  } catch (const base::Error& e) {
    // The refusal must carry a QuotaError that names the limit and gives the counts in its
    // message.
    const QuotaError* q = e.As<QuotaError>();
    ASSERT_NE(q, nullptr) << e.what();
    EXPECT_EQ(q->Limit(), "max_overrides_per_schedule");
    EXPECT_EQ(q->Message(), "a schedule may hold at most 500 current or upcoming overrides and 500 exist");
  }
  // The refused create left no row for acc_c.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides WHERE account_id = 'acc_c'"), 0);
  // One second later the first live one has expired, which frees a place.
  EXPECT_TRUE(store_->CreateOnCallOverride("web", sid_, "acc_c", T, T + 60, "acc_c", T + 1).has_value());
}

// Checks scoping. Looking up and deleting an override both need the right project and the right
// schedule together. Deletion works whatever the override's time span, and a second delete of the
// same id reports false.
TEST_P(OnCallOverrideTest, OverrideAccountAndDeleteStayWithinTheSchedule) {
  const std::string other = store_->CreateOnCallSchedule("web", Always("other"), 1);
  const std::string theirs = store_->CreateOnCallSchedule("api", Always("theirs"), 1);
  const std::string id = Override(sid_, "acc_b", T - 200, T - 100);
  // The last argument places this override under project "api", which owns the schedule `theirs`.
  const std::string their_override = Override(theirs, "acc_b", T, T + 60, T, "api");

  EXPECT_EQ(store_->OnCallOverrideAccount("web", sid_, id), std::optional<std::string>("acc_b"));
  EXPECT_EQ(store_->OnCallOverrideAccount("web", other, id), std::nullopt);
  EXPECT_EQ(store_->OnCallOverrideAccount("api", sid_, id), std::nullopt);
  EXPECT_EQ(store_->OnCallOverrideAccount("web", sid_, "missing"), std::nullopt);
  // Fails because `theirs` belongs to "api", not "web", even though the override id is real.
  EXPECT_EQ(store_->OnCallOverrideAccount("web", theirs, their_override), std::nullopt);

  EXPECT_FALSE(store_->DeleteOnCallOverride("web", other, id));
  EXPECT_FALSE(store_->DeleteOnCallOverride("api", sid_, id));
  EXPECT_FALSE(store_->DeleteOnCallOverride("web", theirs, their_override));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 2);
  EXPECT_TRUE(store_->DeleteOnCallOverride("web", sid_, id)) << "an expired override can still be deleted";
  // Already deleted, so nothing matches and the call reports false.
  EXPECT_FALSE(store_->DeleteOnCallOverride("web", sid_, id));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oncall_overrides"), 1);
}

// Rotations hand over at the local time of day across daylight-saving
// changes, while overrides are plain spans of Unix seconds: the two meet in
// the store's answer.
struct DstProbe {
  // Instant at which to resolve, given in Unix seconds.
  std::int64_t at;
  const char* want;
  const char* via;
};
// One time zone and one transition. The rotation hands over daily at 09:00 local time, and the
// overrides are fixed UTC spans.
struct DstCase {
  const char* name;
  const char* zone;
  std::int64_t rotation_start;  // a Friday 09:00 local
  std::vector<Made> overrides;
  std::vector<DstProbe> probes;
};

// Each rotation cycles acc_a, acc_b, acc_c, handing over at 09:00 local time. For example, in New
// York the Friday start is 14:00 UTC (09:00 EST), Saturday is acc_b, and the Sunday hand-over to
// acc_c comes at 13:00 UTC (09:00 EDT). In the Berlin spring case both overrides share creation
// time T, so acc_q, created second with the larger change number, wins inside acc_p's span.
TEST_P(OnCallOverrideTest, ResolutionAcrossDaylightSavingChanges) {
  const std::vector<DstCase> cases = {
      {"New York, spring forward on Sunday 2026-03-08",
       "America/New_York",
       UtcAt(2026, 3, 6, 14, 0),
       {{"acc_x", UtcAt(2026, 3, 8, 6, 0), UtcAt(2026, 3, 8, 8, 0), T},  // 01:00 EST to 04:00 EDT
        {"acc_y", UtcAt(2026, 3, 8, 12, 0), UtcAt(2026, 3, 8, 13, 0), T}},  // up to the hand-over
       {{UtcAt(2026, 3, 8, 6, 59), "acc_x", "override"},
        {UtcAt(2026, 3, 8, 7, 0), "acc_x", "override"},
        {UtcAt(2026, 3, 8, 8, 0), "acc_b", "layer 1"},
        {UtcAt(2026, 3, 8, 11, 59), "acc_b", "layer 1"},
        {UtcAt(2026, 3, 8, 12, 30), "acc_y", "override"},
        {UtcAt(2026, 3, 8, 13, 0), "acc_c", "layer 1"},  // 09:00 EDT
        {UtcAt(2026, 3, 8, 13, 30), "acc_c", "layer 1"}}},
      {"New York, fall back on Sunday 2026-11-01",
       "America/New_York",
       UtcAt(2026, 10, 30, 13, 0),
       {{"acc_z", UtcAt(2026, 11, 1, 14, 0), UtcAt(2026, 11, 1, 14, 30), T}},
       {{UtcAt(2026, 10, 31, 12, 59), "acc_a", "layer 1"},
        {UtcAt(2026, 10, 31, 13, 0), "acc_b", "layer 1"},
        {UtcAt(2026, 11, 1, 13, 30), "acc_b", "layer 1"},  // 08:30 EST
        {UtcAt(2026, 11, 1, 14, 0), "acc_z", "override"},
        {UtcAt(2026, 11, 1, 14, 30), "acc_c", "layer 1"}}},
      {"Berlin, spring forward on Sunday 2026-03-29, overlapping overrides",
       "Europe/Berlin",
       UtcAt(2026, 3, 27, 8, 0),
       {{"acc_p", UtcAt(2026, 3, 29, 0, 30), UtcAt(2026, 3, 29, 2, 0), T},  // 01:30 CET to 04:00 CEST
        {"acc_q", UtcAt(2026, 3, 29, 1, 0), UtcAt(2026, 3, 29, 1, 30), T}},  // 03:00 to 03:30 CEST
       {{UtcAt(2026, 3, 29, 0, 59), "acc_p", "override"},
        {UtcAt(2026, 3, 29, 1, 0), "acc_q", "override"},
        {UtcAt(2026, 3, 29, 1, 30), "acc_p", "override"},
        {UtcAt(2026, 3, 29, 2, 0), "acc_b", "layer 1"},
        {UtcAt(2026, 3, 29, 6, 59), "acc_b", "layer 1"},
        {UtcAt(2026, 3, 29, 7, 0), "acc_c", "layer 1"}}},  // 09:00 CEST
      {"Berlin, fall back on Sunday 2026-10-25, override over the repeated hour",
       "Europe/Berlin",
       UtcAt(2026, 10, 23, 7, 0),
       {{"acc_r", UtcAt(2026, 10, 25, 0, 0), UtcAt(2026, 10, 25, 1, 0), T}},  // 02:00 CEST to 02:00 CET
       {{UtcAt(2026, 10, 25, 0, 30), "acc_r", "override"},
        {UtcAt(2026, 10, 25, 1, 0), "acc_b", "layer 1"},
        {UtcAt(2026, 10, 25, 7, 30), "acc_b", "layer 1"},  // 08:30 CET
        {UtcAt(2026, 10, 25, 8, 0), "acc_c", "layer 1"}}},
  };
  for (const DstCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case creates its own schedule with its own zone, so the schedules from earlier cases
    // are deleted too.
    Exec("DELETE FROM oncall_overrides");
    Exec("DELETE FROM oncall_schedules");
    const std::string id = store_->CreateOnCallSchedule(
        "web", Schedule("rota", {Rotation({"acc_a", "acc_b", "acc_c"}, c.rotation_start, 1440)}, c.zone), T);
    for (const Made& m : c.overrides) Override(id, m.account, m.starts, m.ends, m.created);
    for (const DstProbe& p : c.probes) {
      SCOPED_TRACE(p.at);
      // value() throws if the store finds no schedule, which ends the case.
      OnCallStatus s = store_->ResolveOnCall("web", id, p.at).value();
      EXPECT_TRUE(s.OnCall);
      EXPECT_EQ(s.AccountID, p.want);
      EXPECT_EQ(s.Via, p.via);
    }
  }
}

// Instantiates the parameterized suite. Each TEST_P above runs once for every parameter the macro
// supplies.
VN_INSTANTIATE_ENGINES(OnCallOverrideTest);

}  // namespace
}  // namespace vn::store
