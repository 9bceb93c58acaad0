/*
 * Tests the UTC month key that browser run time is filed under, and the store's two plan figures:
 * the count of checks and the month's metered run time. Rows are written straight into the tables
 * by SQL, so no check validation or quota is involved in the setup.
 */
#include <gtest/gtest.h>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"

namespace vn::store {
namespace check_usage_test {

constexpr const char* kTenant = "00000000000c0e0c";

class CheckUsageTest : public vn::testing::EngineTest {};

TEST(BrowserUsageMonth, IsTheUTCMonth) {
  EXPECT_EQ(BrowserUsageMonth(0), "1970-01");
  // The last second of December still maps to December, and the next second maps to January.
  EXPECT_EQ(BrowserUsageMonth(1798761599), "2026-12");  // 2026-12-31 23:59:59 UTC
  EXPECT_EQ(BrowserUsageMonth(1798761600), "2027-01");
}

TEST_P(CheckUsageTest, CountsEveryCheckAndReadsTheMonthsRunTime) {
  std::unique_ptr<Store> s = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  EXPECT_EQ(s->CheckCount(), 0);
  // A month with no browser_usage row reads as zero.
  EXPECT_EQ(s->BrowserUsage(1798761599), 0);
  for (const char* project : {"api", "web"}) {
    // Writes one check named "home" into each project; the one in "web" is disabled (enabled is
    // 0).
    s->DB().Exec(
        "INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, enabled, "
        "created_at, updated_at) VALUES (?, 'home', 'http', '{}', 60, '[]', ?, 1, 1)",
        {std::string(project), std::string(project) == "web" ? 0 : 1});
  }
  // Both checks are counted, since CheckCount counts every row of checks across all projects,
  // whatever their enabled value.
  EXPECT_EQ(s->CheckCount(), 2) << "disabled checks count too";
  s->DB().Exec("INSERT INTO browser_usage (month, run_ms) VALUES ('2026-12', 60001), ('2027-01', 5)");
  EXPECT_EQ(s->BrowserUsage(1798761599), 60001);
  EXPECT_EQ(s->BrowserUsage(1798761600), 5);
  // Any second inside December reads December's row, including the month's first second.
  EXPECT_EQ(s->BrowserUsage(1796083200), 60001) << "the month's first second";
  EXPECT_EQ(s->BrowserUsage(1794700800), 0) << "November has none";
  // The store is closed explicitly at the end of the test.
  s->Close();
}

VN_INSTANTIATE_ENGINES(CheckUsageTest);

}  // namespace check_usage_test
}  // namespace vn::store
