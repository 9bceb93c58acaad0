#include <gtest/gtest.h>

#include <string>

#include "config/recurrence.h"
#include "store/maintenance.h"
#include "store/maintenance_test_fixture.h"

namespace vn::store {
namespace maintenance_passes_test {

constexpr std::int64_t kDay = 86400;

class MaintenancePassesTest : public MaintenanceStoreTest {
 protected:
  std::int64_t FilledUntil(const std::string& id) {
    return Int("SELECT filled_until FROM maintenance_windows WHERE id = ?", {id});
  }
  // A stored schedule that no longer parses (a zone this build does not know).
  void Break(const std::string& id) {
    Exec("UPDATE maintenance_windows SET timezone = 'Mars/Olympus' WHERE id = ?", {id});
  }
};

TEST_P(MaintenancePassesTest, RefillExtendsWindowsNearTheirHorizon) {
  MaintenanceWindow hourly =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-14T00:00", 30, "FREQ=HOURLY"), "", kMaintNow);
  MaintenanceWindow weekly =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY"), "", kMaintNow);
  const std::int64_t first_horizon = FilledUntil(hourly.id);
  const std::int64_t weekly_rows = Rows(weekly.id);

  // Not yet within 30 days of the hourly horizon: nothing to do.
  store_->RefillMaintenance(kMaintNow);
  EXPECT_EQ(Rows(hourly.id), 2000);

  const std::int64_t later = first_horizon - 10 * kDay;
  store_->RefillMaintenance(later);
  EXPECT_GT(FilledUntil(hourly.id), first_horizon);
  // The rows go on without a repeat or a gap at the old horizon.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_occurrences WHERE window_id = ? AND occ_start = ?",
                {hourly.id, first_horizon - 1}),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_occurrences WHERE window_id = ? AND occ_start = ?",
                {hourly.id, first_horizon - 1 + 3600}),
            1);
  EXPECT_EQ(Rows(weekly.id), weekly_rows);  // its horizon is 400 days out
}

// One window whose schedule no longer parses does not hold back the
// windows after it; the pass still reports the failure.
TEST_P(MaintenancePassesTest, RefillGoesOnPastABrokenWindow) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(
        store_->CreateMaintenanceWindow("web", Recurring("2023-11-14T00:00", 30, "FREQ=HOURLY"), "", kMaintNow).id);
  }
  std::sort(ids.begin(), ids.end());
  Break(ids[0]);
  const std::int64_t horizon = FilledUntil(ids[1]);
  try {
    store_->RefillMaintenance(horizon - 10 * kDay);
    ADD_FAILURE() << "the pass reported no failure";
  } catch (const base::Error& e) {
    EXPECT_NE(e.As<config::WindowFieldError>(), nullptr) << e.what();
    EXPECT_NE(std::string(e.what()).find("refill maintenance window " + ids[0] + ": "), std::string::npos) << e.what();
  }
  EXPECT_GT(FilledUntil(ids[1]), horizon);
  EXPECT_GT(FilledUntil(ids[2]), horizon);
}

TEST_P(MaintenancePassesTest, PruneRemovesWhatEndedLongAgo) {
  MaintenanceWindow old_one =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
  MaintenanceWindow recent =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
  MaintenanceWindow running =
      store_->CreateMaintenanceWindow("web", Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY"), "", kMaintNow);
  const std::int64_t end = Int("SELECT occ_end FROM maintenance_occurrences WHERE window_id = ?", {old_one.id});
  // Ninety-six days after the end; the "recent" one ended two days later.
  const std::int64_t now = end + 96 * kDay;
  Exec("UPDATE maintenance_occurrences SET occ_start = occ_start + ?, occ_end = occ_end + ? WHERE window_id = ?",
       {2 * kDay, 2 * kDay, recent.id});
  Exec("UPDATE maintenance_windows SET starts_at = '2023-11-17T00:00', ends_at = '2023-11-17T01:00' WHERE id = ?",
       {recent.id});
  // An archived copy whose rows are all old goes with them.
  ASSERT_TRUE(store_->UpdateMaintenanceWindow("web", running.id, Recurring("2023-11-13T02:00", 60, "FREQ=WEEKLY"),
                                              kMaintNow + 8 * kDay));
  store_->PruneMaintenance(now + 200 * kDay);  // everything of the copy is far past now
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE id = ?", {old_one.id}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE id = ?", {running.id}), 1);  // more to come
}

TEST_P(MaintenancePassesTest, PruneKeepsWhatEndedNinetyFourDaysAgo) {
  MaintenanceWindow w =
      store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow);
  const std::int64_t end = Int("SELECT occ_end FROM maintenance_occurrences WHERE window_id = ?", {w.id});
  store_->PruneMaintenance(end + 94 * kDay);
  EXPECT_EQ(Rows(w.id), 1);
  store_->PruneMaintenance(end + 96 * kDay);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE id = ?", {w.id}), 0);
  EXPECT_EQ(Rows(w.id), 0);
}

TEST_P(MaintenancePassesTest, PruneGoesOnPastABrokenWindow) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(
        store_->CreateMaintenanceWindow("web", OneOff("2023-11-15T00:00", "2023-11-15T01:00"), "", kMaintNow).id);
  }
  std::sort(ids.begin(), ids.end());
  Break(ids[0]);
  const std::int64_t end = Int("SELECT occ_end FROM maintenance_occurrences WHERE window_id = ?", {ids[1]});
  try {
    store_->PruneMaintenance(end + 96 * kDay);
    ADD_FAILURE() << "the pass reported no failure";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("prune maintenance window " + ids[0] + ": "), std::string::npos) << e.what();
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_windows WHERE id = ?", {ids[1]}), 0);
  // The old rows went all the same, the broken window's too.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_occurrences"), 0);
}

VN_INSTANTIATE_ENGINES(MaintenancePassesTest);

}  // namespace maintenance_passes_test
}  // namespace vn::store
