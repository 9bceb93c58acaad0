/*
 * Tests the store's plan limits and usage read-out. A new store reads zero limits and no check
 * quota. Each SetCheckQuota publishes a fresh immutable record, so readers holding an older one
 * keep it unchanged, and a reader racing a writer sees one whole record. Usage counts alerts, log
 * lines and projects, and a count that fails reads 0 without stopping the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/engines.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace quota_test {

constexpr const char* kTenant = "000000000000907a";

class QuotaTest : public vn::testing::EngineTest {
 protected:
  std::unique_ptr<Store> Open() { return OpenTestStore(*Dialect(), TenantsRoot(), kTenant); }
};

TEST_P(QuotaTest, LimitsAreSetAndReadAtomically) {
  auto s = Open();
  EXPECT_EQ(s->MaxAlerts(), 0);
  EXPECT_EQ(s->MaxLogs(), 0);
  EXPECT_EQ(s->MaxProjects(), 0);
  EXPECT_EQ(s->CurrentCheckQuota(), nullptr);

  s->SetQuota(1000, 50000, 5);
  EXPECT_EQ(s->MaxAlerts(), 1000);
  EXPECT_EQ(s->MaxLogs(), 50000);
  EXPECT_EQ(s->MaxProjects(), 5);

  s->SetCheckQuota(CheckQuota{5, 3, 300, 3});
  // The record stays held here; the two further writes replace the published pointer rather than
  // modifying the record, which the check on old below confirms.
  std::shared_ptr<const CheckQuota> old = s->CurrentCheckQuota();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, (CheckQuota{5, 3, 300, 3}));
  s->SetCheckQuota(CheckQuota{100, 3, 15, 1200});
  EXPECT_EQ(*s->CurrentCheckQuota(), (CheckQuota{100, 3, 15, 1200}));
  EXPECT_EQ(*old, (CheckQuota{5, 3, 300, 3})) << "a published record never changes";

  // Readers racing a writer always see one whole record.
  s->SetCheckQuota(CheckQuota{});
  std::atomic<bool> stop{false};
  // Each record written has all four fields equal to i, so any unequal field a reader sees would
  // mean two records were mixed.
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) s->SetCheckQuota(CheckQuota{i, i, i, double(i)});
  });
  int torn = 0;
  for (int i = 0; i < 10000; ++i) {
    // The record set just before the writer started guarantees that q is never null.
    std::shared_ptr<const CheckQuota> q = s->CurrentCheckQuota();
    if (q->MaxChecks != q->MaxCheckSources || q->MaxChecks != q->MinIntervalSeconds ||
        double(q->MaxChecks) != q->SlotBudget) {
      ++torn;
    }
  }
  EXPECT_EQ(torn, 0);
  stop = true;
  writer.join();
  s->Close();
}

TEST_P(QuotaTest, UsageCountsAlertsLogsAndProjects) {
  auto s = Open();
  UsageCounts u = s->Usage();
  EXPECT_EQ(u.Alerts, 0);
  EXPECT_EQ(u.Logs, 0);
  EXPECT_EQ(u.Projects, 0);
  s->DB().Exec("INSERT INTO projects (name, version, created_at) VALUES ('a', 1, 0), ('b', 1, 0)");
  s->DB().Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, last_message, "
      "first_seen, last_seen, last_notified_at, updated_seq) VALUES ('x', 'a', 'r', 't', 'tpl', 'firing', 1, 1, 'm', "
      "0, 0, 0, 1)");
  u = s->Usage();
  EXPECT_EQ(u.Alerts, 1);
  EXPECT_EQ(u.Projects, 2);

  // A count that cannot be read is 0; the others are still counted.
  s->DB().Exec("DROP TABLE alerts");
  u = s->Usage();
  EXPECT_EQ(u.Alerts, 0);
  EXPECT_EQ(u.Projects, 2);
  s->Close();
}

VN_INSTANTIATE_ENGINES(QuotaTest);

}  // namespace quota_test
}  // namespace vn::store
