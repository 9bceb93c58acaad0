/*
 * Tests of the maintenance window store, run once per database engine. Each test creates windows
 * through the store at the fixture clock kMaintNow, then checks two things: the returned
 * MaintenanceWindow with its JSON encoding, and the stored rows, read directly with SQL through
 * the fixture's Int and Rows helpers. An edit or delete of a window with a past leaves an archived
 * copy, marked by deleted_at, that keeps the old occurrences. That is why several tests count rows
 * in maintenance_windows instead of asking the store, which never answers for archived copies.
 */
#include "store/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/maintenance_test_fixture.h"
#include "store/quota_error.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Seconds in a day; the 400-day horizon and the day offsets below are built from it.
constexpr std::int64_t kDay = 86400;
// 22:00 UTC of kMaintNow's day.
constexpr std::int64_t k2200 = 1'699'999'200;

// Encodes a window as JSON text so tests can match fields, and their absence, by substring.
std::string Encoded(const MaintenanceWindow& w) { return base::EncodeJSON(valid::ToJSON(w)); }

class MaintenanceTest : public MaintenanceStoreTest {};

// A weekly schedule is filled up to exactly 400 days past the create. Those 400 days hold 57 whole
// weeks and one spare day, so the row count is 57 or 58 depending on where the Monday occurrences
// fall against the horizon.
TEST_P(MaintenanceTest, WeeklyWindowFillsFourHundredDays) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY"), "acc1", kMaintNow);
  EXPECT_THAT(Rows(w.id), ::testing::AllOf(::testing::Ge(57), ::testing::Le(58)));
  EXPECT_EQ(Int("SELECT filled_until FROM maintenance_windows WHERE id = ?", {w.id}), kMaintNow + 400 * kDay);
  EXPECT_THAT(w.id, ::testing::MatchesRegex("mw_[0-9a-f]{16}"));
  // kMaintNow is Tuesday 22:13:20 UTC, so the Monday 02:00 occurrence is not running and the
  // window is inactive, with five upcoming occurrences reported.
  EXPECT_FALSE(w.active);
  ASSERT_EQ(w.next_occurrences.size(), 5u);
  EXPECT_EQ(w.next_occurrences[0].start, 1'700'445'600);  // Monday 2023-11-20 02:00 UTC
  const std::string json = Encoded(w);
  // An untouched scope encodes as project-wide with empty lists. A recurring window has no ends_at
  // in its encoding.
  EXPECT_THAT(json, HasSubstr(R"("exdates":[],"scope":{"project":true,"checks":[],"sources":[],"rules":[]})"));
  EXPECT_THAT(json, Not(HasSubstr("ends_at")));
  EXPECT_THAT(json, HasSubstr(R"("created_by":"acc1")"));
  EXPECT_THAT(json, HasSubstr(R"("active":false,"current":null,"next_occurrences":[{"start":1700445600,)"));
}

// At 24 occurrences a day, 400 days would need about 9600 rows, so the fill stops at 2000 rows.
// filled_until is then one second past the last start, which marks where a later refill resumes.
TEST_P(MaintenanceTest, HourlyWindowStopsAtTwoThousandRows) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-14T00:00", 30, "FREQ=HOURLY"), "", kMaintNow);
  EXPECT_EQ(Rows(w.id), 2000);
  const std::int64_t last = Int("SELECT MAX(occ_start) FROM maintenance_occurrences WHERE window_id = ?", {w.id});
  EXPECT_EQ(Int("SELECT filled_until FROM maintenance_windows WHERE id = ?", {w.id}), last + 1);
  // The occurrence running at the create is covered from that instant.
  EXPECT_EQ(Int("SELECT MIN(occ_start) FROM maintenance_occurrences WHERE window_id = ?", {w.id}), kMaintNow);
  // An empty creator is left out of the JSON rather than encoded as an empty string.
  EXPECT_THAT(Encoded(w), Not(HasSubstr("created_by")));
}

// kMaintNow, 22:13:20 UTC, falls inside the 22:00–23:00 one-off. The stored row therefore starts
// at the create instant, while current still reports the nominal 22:00 start and the 23:00 end.
TEST_P(MaintenanceTest, CreatedDuringItsOccurrence) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-14T22:00", "2023-11-14T23:00"), "", kMaintNow);
  EXPECT_EQ(Rows(w.id), 1);
  EXPECT_EQ(Int("SELECT occ_start FROM maintenance_occurrences WHERE window_id = ?", {w.id}), kMaintNow);
  EXPECT_TRUE(w.active);
  ASSERT_TRUE(w.current.has_value());
  EXPECT_EQ(w.current->start, k2200);
  EXPECT_EQ(w.current->end, k2200 + 3600);
  EXPECT_TRUE(w.next_occurrences.empty());
  EXPECT_THAT(Encoded(w), HasSubstr(R"("ends_at":"2023-11-14T23:00",)"));
  // A one-off encodes ends_at and omits duration_minutes, the reverse of the recurring case.
  EXPECT_THAT(Encoded(w), Not(HasSubstr("duration_minutes")));
}

// An edit of a running window leaves no gap: the archived copy keeps the
// old definition and the past up to the edit, the live window goes on.
TEST_P(MaintenanceTest, EditArchivesThePast) {
  // The window is created 100 seconds before kMaintNow, so its occurrence row starts there. The
  // edit at kMaintNow splits that row into an archived past part and a live part.
  MaintenanceInput in = OneOff("2023-11-14T22:00", "2023-11-14T23:00");
  in.scope.project = false;
  in.scope.sources = {"db"};
  MaintenanceWindow w = store_->CreateMaintenanceWindow("web", in, "acc1", kMaintNow - 100);
  in.name = "renamed";
  std::optional<MaintenanceWindow> edited = store_->UpdateMaintenanceWindow("web", w.id, in, kMaintNow);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->id, w.id);
  EXPECT_EQ(edited->name, "renamed");
  EXPECT_EQ(edited->created_by, "acc1");
  EXPECT_EQ(edited->updated_at, kMaintNow);

  // The copy gets a new id, the old name and deleted_at equal to the edit time, and its scope rows
  // are copied with it.
  dialect::Row copy = store_->DB().QueryRow(
      "SELECT id, name, deleted_at FROM maintenance_windows WHERE deleted_at IS NOT NULL");
  const std::string old_id = copy.Text(0);
  EXPECT_NE(old_id, w.id);
  EXPECT_EQ(copy.Text(1), "upgrade");
  EXPECT_EQ(copy.Int(2), kMaintNow);
  dialect::Row past =
      store_->DB().QueryRow("SELECT occ_start, occ_end FROM maintenance_occurrences WHERE window_id = ?", {old_id});
  // The archived row runs from the original start up to the edit. The live row resumes at the edit
  // and keeps the 23:00 end.
  EXPECT_EQ(past.Int(0), kMaintNow - 100);
  EXPECT_EQ(past.Int(1), kMaintNow);
  dialect::Row live =
      store_->DB().QueryRow("SELECT occ_start, occ_end FROM maintenance_occurrences WHERE window_id = ?", {w.id});
  EXPECT_EQ(live.Int(0), kMaintNow);
  EXPECT_EQ(live.Int(1), k2200 + 3600);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_scope WHERE window_id = ? AND kind = 'source' AND target = 'db'",
                {old_id}),
            1);
  // The archived copy is never answered.
  EXPECT_FALSE(store_->GetMaintenanceWindow("web", old_id, kMaintNow).has_value());
  // Only the live window is listed; the copy stays hidden.
  EXPECT_EQ(store_->MaintenanceWindows("web", kMaintNow).size(), 1u);
}

// A one-off that has not started has no past to keep. The edit therefore rewrites its occurrence
// in place, leaves no copy, and the row count stays at one.
TEST_P(MaintenanceTest, EditOfAWindowWithNoPastArchivesNothing) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", OneOff("2023-12-01T00:00", "2023-12-01T01:00"), "", kMaintNow);
  ASSERT_TRUE(store_->UpdateMaintenanceWindow("web", w.id, OneOff("2023-12-02T00:00", "2023-12-02T01:00"),
                                              kMaintNow + 10));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows"), 1);
  EXPECT_EQ(Int("SELECT occ_start FROM maintenance_occurrences WHERE window_id = ?", {w.id}), 1'701'475'200);
}

// Deleting the running window at kMaintNow archives its past up to that instant. The future
// one-off has no past, so it leaves nothing. A second delete of the same id returns false.
TEST_P(MaintenanceTest, DeleteArchivesTheRunningPast) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-14T22:00", "2023-11-14T23:00"), "", kMaintNow - 100);
  MaintenanceWindow never =
      store_->CreateMaintenanceWindow("web", OneOff("2023-12-01T00:00", "2023-12-01T01:00"), "", kMaintNow - 100);
  ASSERT_TRUE(store_->DeleteMaintenanceWindow("web", w.id, kMaintNow));
  ASSERT_TRUE(store_->DeleteMaintenanceWindow("web", never.id, kMaintNow));
  EXPECT_FALSE(store_->DeleteMaintenanceWindow("web", w.id, kMaintNow));
  EXPECT_FALSE(store_->GetMaintenanceWindow("web", w.id, kMaintNow).has_value());

  // Only the running one left a copy, and its occurrence ends at the delete.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows"), 1);
  EXPECT_EQ(Int("SELECT deleted_at FROM maintenance_windows"), kMaintNow);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_occurrences"), 1);
  EXPECT_EQ(Int("SELECT occ_end FROM maintenance_occurrences"), kMaintNow);
  // The archived row ends at kMaintNow and still counts for coverage. The end is exclusive: the
  // rule is no longer covered at kMaintNow but is covered one second earlier.
  EXPECT_FALSE(store_->ruleInMaintenance(store_->DB(), "web", "errors", kMaintNow));
  EXPECT_TRUE(store_->ruleInMaintenance(store_->DB(), "web", "errors", kMaintNow - 1));
}

// Each case starts from a valid project-wide one-off and changes one thing. Create and preview
// must both throw the same field-prefixed message, and no rows may be left behind.
TEST_P(MaintenanceTest, ValidationFailures) {
  struct Case {
    std::string name;
    std::function<void(MaintenanceInput&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"project-wide naming a rule", [](MaintenanceInput& in) { in.scope.rules = {"errors"}; },
       "scope: a project-wide window names no checks, sources or rules"},
      {"nothing covered", [](MaintenanceInput& in) { in.scope.project = false; },
       "scope: cover the whole project or name at least one check, source or rule"},
      {"unknown rule",
       [](MaintenanceInput& in) {
         in.scope.project = false;
         in.scope.rules = {"errors", "nope"};
       },
       "scope.rules[1]: no rule named \"nope\" in this project"},
      {"unknown check",
       [](MaintenanceInput& in) {
         in.scope.project = false;
         in.scope.checks = {"ping"};
       },
       "scope.checks[0]: no check named \"ping\" in this project"},
      {"source of another project",
       [](MaintenanceInput& in) {
         in.scope.project = false;
         in.scope.sources = {"db", "other"};
       },
       "scope.sources[1]: no source named \"other\" in this project"},
      {"ended one-off",
       [](MaintenanceInput& in) {
         // This window ends at 22:10, before kMaintNow's 22:13:20, so it has no occurrence ending
         // after now.
         in.starts_at = "2023-11-14T21:00";
         in.ends_at = "2023-11-14T22:10";
       },
       "ends_at: the window has no occurrence ending after now"},
      {"rule that ended",
       [](MaintenanceInput& in) {
         in.ends_at.clear();
         // Three daily runs from Nov 1 all end by Nov 3, well before now.
         in.starts_at = "2023-11-01T00:00";
         in.duration_minutes = 60;
         in.rrule = "FREQ=DAILY;COUNT=3";
       },
       "rrule: the window has no occurrence ending after now"},
      {"shown on pages without picks", [](MaintenanceInput& in) { in.status_page = true; },
       "components: pick at least one status page component to show the window on"},
      {"unknown component", [](MaintenanceInput& in) { in.components = {"cmp_1"}; },
       "components[0]: no status page component \"cmp_1\""},
      {"schedule first",
       [](MaintenanceInput& in) {
         // The scope is also invalid here, yet the rrule error is the one expected, so the
         // schedule is checked before the scope.
         in.ends_at.clear();
         in.duration_minutes = 5;
         in.rrule = "FREQ=MINUTELY";
         in.scope.project = false;
       },
       "rrule: FREQ=MINUTELY is not supported; the finest is HOURLY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceInput in = OneOff("2023-11-15T00:00", "2023-11-15T01:00");
    c.change(in);
    EXPECT_THROW_MSG(store_->CreateMaintenanceWindow("web", in, "", kMaintNow), c.want);
    EXPECT_THROW_MSG(store_->PreviewMaintenance("web", in, 3, kMaintNow), c.want);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_occurrences"), 0);
}

TEST_P(MaintenanceTest, ScopeListsAreUniqueAndSorted) {
  // Adds a second source to "web" so the scope holds two distinct names.
  Exec("INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('web', 'Zeta', 'h9', 1)");
  MaintenanceInput in = OneOff("2023-11-15T00:00", "2023-11-15T01:00");
  in.scope.project = false;
  in.scope.sources = {"db", "Zeta", "db"};
  MaintenanceWindow w = store_->CreateMaintenanceWindow("web", in, "", kMaintNow);
  // The duplicate "db" is dropped and the list is sorted by byte order, so uppercase "Zeta" comes
  // before "db". One scope row is stored per distinct name.
  EXPECT_THAT(w.scope.sources, ElementsAre("Zeta", "db"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_scope WHERE window_id = ?", {w.id}), 2);
}

// The edit fails on an empty scope before anything changes: no copy is made, and the occurrence
// keeps its original start. An unknown id gives nullopt rather than an error.
TEST_P(MaintenanceTest, FailedEditChangesNothing) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-14T22:00", "2023-11-14T23:00"), "", kMaintNow - 100);
  MaintenanceInput bad = OneOff("2023-11-14T22:00", "2023-11-14T23:00");
  bad.scope.project = false;
  EXPECT_THROW(store_->UpdateMaintenanceWindow("web", w.id, bad, kMaintNow), config::WindowFieldError);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows"), 1);
  EXPECT_EQ(Int("SELECT occ_start FROM maintenance_occurrences WHERE window_id = ?", {w.id}), kMaintNow - 100);
  EXPECT_FALSE(store_->UpdateMaintenanceWindow("web", "mw_0000000000000000", bad, kMaintNow).has_value());
}

TEST_P(MaintenanceTest, UnknownProject) {
  EXPECT_THROW_IS(store_->CreateMaintenanceWindow("nope", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "",
                                                  kMaintNow),
                  ErrUnknownProject);
}

// Only windows with an occurrence still ahead count toward the limit of 100 per project. The 101st
// create throws a QuotaError that names the limit and both counts.
TEST_P(MaintenanceTest, CapCountsUpcomingWindows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(
        store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow).id);
  }
  try {
    store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
    ADD_FAILURE() << "the 101st window was stored";
  } catch (const base::Error& e) {
    const auto* q = e.As<QuotaError>();
    ASSERT_NE(q, nullptr) << e.what();
    EXPECT_EQ(q->Limit(), "max_maintenance_windows_per_project");
    EXPECT_EQ(q->Message(), "a project may hold at most 100 upcoming maintenance windows and 100 exist");
  }
  // Another project has its own cap.
  store_->CreateMaintenanceWindow("api", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
  // A window whose every occurrence has ended no longer counts.
  Exec("UPDATE maintenance_occurrences SET occ_start = 1, occ_end = 2 WHERE window_id = ?", {ids[0]});
  // Moving the only occurrence of ids[0] into the far past drops the count to 99, so this create
  // succeeds.
  store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
}

// Running windows come first, then the rest in order of their next start. Both weekly windows
// start next Monday, so the tie falls to the name: a-weekly comes before b-weekly, though it was
// created later.
TEST_P(MaintenanceTest, ListPutsRunningAndSoonestFirst) {
  store_->CreateMaintenanceWindow("web", [] {
    MaintenanceInput in = Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY");
    in.name = "b-weekly";
    return in;
  }(), "", kMaintNow);
  store_->CreateMaintenanceWindow("web", [] {
    MaintenanceInput in = OneOff("2023-11-14T22:00", "2023-11-14T23:00");
    in.name = "z-running";
    return in;
  }(), "", kMaintNow);
  store_->CreateMaintenanceWindow("web", [] {
    MaintenanceInput in = Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY");
    in.name = "a-weekly";
    return in;
  }(), "", kMaintNow);
  std::vector<std::string> names;
  for (const MaintenanceWindow& w : store_->MaintenanceWindows("web", kMaintNow)) names.push_back(w.name);
  EXPECT_THAT(names, ElementsAre("z-running", "a-weekly", "b-weekly"));
  // A project with no windows lists nothing.
  EXPECT_TRUE(store_->MaintenanceWindows("api", kMaintNow).empty());
}

// The occurrences are computed from the stored schedule: the stored row of the running occurrence
// starts at the create instant, yet the list reports its nominal 22:00 start.
TEST_P(MaintenanceTest, OccurrencesFollowTheStoredSchedule) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-14T22:00", 60, "FREQ=DAILY"), "", kMaintNow);
  std::optional<std::vector<config::Occurrence>> next = store_->MaintenanceOccurrences("web", w.id, 2, kMaintNow);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[0].start, k2200);  // the running one first, at its nominal start
  EXPECT_EQ((*next)[1].start, k2200 + kDay);
  // An unknown id, or a real id asked for under another project, gives nullopt.
  EXPECT_FALSE(store_->MaintenanceOccurrences("web", "mw_0000000000000000", 2, kMaintNow).has_value());
  EXPECT_FALSE(store_->MaintenanceOccurrences("api", w.id, 2, kMaintNow).has_value());
}

// A window in a zone with daylight saving keeps its wall-clock time.
TEST_P(MaintenanceTest, BerlinWindowKeepsItsWallTimeAcrossTheChange) {
  MaintenanceInput in = Recurring("2024-03-29T02:30", 30, "FREQ=DAILY");
  in.timezone = "Europe/Berlin";
  // The preview runs from midnight UTC on 03-29. The first three starts are 86400 seconds apart,
  // because the skipped 02:30 on 03-31 becomes 03:30 CEST, the same UTC time of day. The fourth
  // start comes only 82800 seconds later.
  std::vector<config::Occurrence> next = store_->PreviewMaintenance("web", in, 4, 1'711'670'400);  // 03-29 00:00Z
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0].start, 1'711'675'800);  // 03-29 02:30 CET = 01:30Z
  EXPECT_EQ(next[1].start, 1'711'762'200);  // 03-30 02:30 CET
  EXPECT_EQ(next[2].start, 1'711'848'600);  // 03-31: 02:30 is skipped, 03:30 CEST = 01:30Z
  EXPECT_EQ(next[3].start, 1'711'931'400);  // 04-01 02:30 CEST = 00:30Z
}

// Runs each test above once per database engine.
VN_INSTANTIATE_ENGINES(MaintenanceTest);

}  // namespace
}  // namespace vn::store
