/*
 * Tests for Store::WithReporters, which fills each snapshot's ReportedBy from alert_sources rows,
 * run on every engine the instantiation covers. The fixture inserts source rows directly, then the
 * tests check the order of reporters, repeated and unknown ids, lists with many alerts, and what a
 * closed database does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/alert_engine_test_util.h"
#include "store/alerts.h"
#include "store/store.h"
#include "testing/errors.h"

namespace vn::store {
namespace alert_reporters_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTenant = "00000000a1e27002";

class AlertReportersTest : public AlertEngineTest {
 protected:
  AlertReportersTest() : AlertEngineTest(kTenant) {}

  // Writes one alert_sources row for project web. last_seen is always first_seen + 5, so
  // first_seen 20 gives a reporter spanning {20, 25}.
  void Reporter(const std::string& alert_id, const std::string& source, std::int64_t first_seen,
                std::int64_t count = 1) {
    s_->DB().Exec(
        "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
        "VALUES (?, 'web', ?, ?, ?, ?)",
        {alert_id, source, count, first_seen, first_seen + 5});
  }

  static AlertSnapshot Snap(const std::string& id) {
    AlertSnapshot a;
    a.ID = id;
    return a;
  }
};

TEST_P(AlertReportersTest, FillsEachAlertInFirstReportOrder) {
  Reporter("a1", "web-b", 20, 3);
  Reporter("a1", "db", 10);
  Reporter("a1", "web-a", 20);
  Reporter("a1", "Web_c", 20);
  Reporter("a2", "db", 5);
  // a2 appears twice and a3 has no source rows. a3 starts with a stale reporter, to show that the
  // call replaces the list rather than appending to it.
  std::vector<AlertSnapshot> alerts = {Snap("a2"), Snap("a3"), Snap("a1"), Snap("a2")};
  alerts[1].ReportedBy = {AlertReporter{"stale", 1, 1, 1}};
  s_->WithReporters(alerts);
  EXPECT_THAT(alerts[0].ReportedBy, ElementsAre(AlertReporter{"db", 1, 5, 10}));
  EXPECT_THAT(alerts[1].ReportedBy, IsEmpty());
  // Same first report: by name in byte order on both engines.
  EXPECT_THAT(alerts[2].ReportedBy,
              ElementsAre(AlertReporter{"db", 1, 10, 15}, AlertReporter{"Web_c", 1, 20, 25},
                          AlertReporter{"web-a", 1, 20, 25}, AlertReporter{"web-b", 3, 20, 25}));
  EXPECT_EQ(alerts[3].ReportedBy, alerts[0].ReportedBy);
}

TEST_P(AlertReportersTest, ListsLongerThanOneChunk) {
  std::vector<AlertSnapshot> alerts;
  {
    dialect::Tx tx = s_->DB().Begin();
    // Writes 1201 alerts, one row each, in a single transaction. Row i has count i, so each
    // snapshot's reporter can be matched to its own row.
    for (int i = 0; i < 1201; ++i) {
      const std::string id = "a" + std::to_string(10000 + i);
      tx.Exec(
          "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
          "VALUES (?, 'web', 'api', ?, 1, 2)",
          {id, i});
      alerts.push_back(Snap(id));
    }
    tx.Commit();
  }
  s_->WithReporters(alerts);
  for (int i = 0; i < 1201; ++i) {
    ASSERT_THAT(alerts[i].ReportedBy, ElementsAre(AlertReporter{"api", i, 1, 2})) << i;
  }
}

TEST_P(AlertReportersTest, EmptyListNeedsNoDatabase) {
  // With the database closed, an empty list still returns without error, so no query is made for
  // it.
  s_->Close();
  std::vector<AlertSnapshot> none;
  s_->WithReporters(none);
  EXPECT_THAT(none, IsEmpty());
  s_.reset();
}

TEST_P(AlertReportersTest, ReadFailureLeavesSnapshotsAsTheyWere) {
  std::vector<AlertSnapshot> alerts = {Snap("a1")};
  alerts[0].ReportedBy = {AlertReporter{"kept", 1, 1, 1}};
  s_->Close();
  // The error surfaces, and the earlier ReportedBy stays in place instead of being cleared.
  EXPECT_THROW_IS(s_->WithReporters(alerts), dialect::ErrDatabaseClosed);
  EXPECT_THAT(alerts[0].ReportedBy, ElementsAre(AlertReporter{"kept", 1, 1, 1}));
  s_.reset();
}

VN_INSTANTIATE_ENGINES(AlertReportersTest);

}  // namespace alert_reporters_test
}  // namespace vn::store
