// The stored counts behind the alert cap, the template cap and the log
// quota: the answers at each cap, the counts after every kind of writer,
// a backup copy, and writers on two handles racing at a cap.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/ingest.h"
#include "store/ingest_test_fixture.h"
#include "store/object_cap.h"
#include "store/quota_error.h"
#include "store/row_counts.h"
#include "store/store.h"
#include "testing/errors.h"

namespace vn::store {
namespace row_counts_test {

constexpr const char* kTenant = "00000000c0a47001";

using internal::CountedTable;

struct Table {
  CountedTable counted;
  const char* name;
};
const std::vector<Table> kTables = {
    {CountedTable::kAlerts, "alerts"}, {CountedTable::kTemplates, "templates"}, {CountedTable::kLogs, "logs"}};

class RowCountsTest : public IngestStoreTest {
 protected:
  RowCountsTest() : IngestStoreTest(kTenant) {}

  std::int64_t Count(const std::string& table) { return s_->DB().QueryRow("SELECT COUNT(*) FROM " + table).Int(0); }

  // Every stored count against a count of its table.
  void ExpectCountsExact(Store& s) {
    for (const Table& t : kTables) {
      SCOPED_TRACE(t.name);
      EXPECT_EQ(internal::countedRows(s.DB(), t.counted),
                s.DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + t.name).Int(0));
    }
  }
  void ExpectCountsExact() { ExpectCountsExact(*s_); }

  // `n` firing alerts, templates and log lines of project `project`, written
  // behind ingest's back.
  void Fill(const std::string& project, std::int64_t n, std::int64_t created_at = kIngestNow) {
    dialect::Tx tx = s_->DB().Begin();
    tx.Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT CAST(? AS TEXT) || '-' || i, CAST(? AS TEXT), 'filler', 'sha', 't', CAST(? AS TEXT) || '-' || i, "
        "'firing', 200, 1, 0, 0, 'm', 1, 1, 1, 0 FROM n",
        {n, project, project, project});
    tx.Exec(
        "INSERT INTO templates (project, sha256, template, first_seen, last_seen) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT CAST(? AS TEXT), 'sha-' || i, 't', CAST(? AS BIGINT), CAST(? AS BIGINT) FROM n",
        {n, project, created_at, created_at});
    tx.Exec(
        "INSERT INTO logs (project, source, level, message, created_at) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT CAST(? AS TEXT), 'api', 200, 'm', CAST(? AS BIGINT) FROM n",
        {n, project, created_at});
    tx.Commit();
  }
};

TEST_P(RowCountsTest, EachCapAnswersAsACountWould) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  // Each case fills to one below its cap; the first new event takes the
  // last place and the second is turned away as before.
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    s_->DB().Exec("DELETE FROM alerts");
    s_->DB().Exec("DELETE FROM templates");
    s_->DB().Exec("DELETE FROM logs");
    s_->DB().Exec("DELETE FROM alert_sources");
    const std::int64_t cap = t.counted == CountedTable::kTemplates ? kMaxTemplates : 50;
    s_->SetQuota(t.counted == CountedTable::kAlerts ? cap : 0, t.counted == CountedTable::kLogs ? cap : 0, 0);
    Fill("filler", cap - 1);
    ExpectCountsExact();

    const std::string first = fmt::format("first shape of {}", t.name);
    const std::string second = fmt::format("second shape of {}", t.name);
    IngestResult r = Event(kKeeps, first);
    EXPECT_TRUE(r.Alerted);
    EXPECT_EQ(Count(t.name), cap);
    switch (t.counted) {
      case CountedTable::kAlerts:
        // A new alert past the cap refuses the whole event.
        EXPECT_THROW_IS(Event(kKeeps, second), ErrQuotaExceeded);
        break;
      case CountedTable::kTemplates:
      case CountedTable::kLogs:
        // A new template or line past its cap is left out; the event goes on.
        EXPECT_TRUE(Event(kKeeps, second).Alerted);
        break;
    }
    EXPECT_EQ(Count(t.name), cap);
    ExpectCountsExact();

    // Rows deleted behind ingest's back free room again.
    s_->DB().Exec(std::string("DELETE FROM ") + t.name + " WHERE project = 'filler'");
    ExpectCountsExact();
    EXPECT_TRUE(Event(kKeeps, second).Alerted);
    EXPECT_EQ(Count(t.name), 2);
    ExpectCountsExact();
  }
}

TEST_P(RowCountsTest, CountsFollowEveryWriter) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  ExpectCountsExact();
  for (int i = 0; i < 5; ++i) Event(kKeeps, fmt::format("shape {}", std::string(i + 1, 'x')));
  Fill("web", 20, kIngestNow - 400 * 86400);
  s_->CreateProject("gone", kIngestNow);
  Fill("gone", 7);
  ExpectCountsExact();

  // A batch whose middle event is refused keeps nothing of that event.
  s_->SetQuota(Count("alerts") + 1, 0, 0);
  std::vector<IngestItem> batch = {{"batch one", 300, {}, {}, {}}, {"batch two", 300, {}, {}, {}}};
  std::vector<IngestOutcome> got = s_->IngestBatch(kKeeps, batch, kIngestNow);
  ASSERT_TRUE(got[1].Err);
  ExpectCountsExact();
  s_->SetQuota(0, 0, 0);

  // Resolved alerts, lines and templates older than the horizons go.
  s_->DB().Exec("UPDATE alerts SET state = 'resolved', resolved_at = ? WHERE project = 'web' AND rule = 'filler'",
                {kIngestNow - 400 * 86400});
  s_->Prune(kIngestNow, 30, 1000, 30, {});
  EXPECT_LT(Count("logs"), 40);
  ExpectCountsExact();

  s_->DeleteSourceLogs("web", "api", 0, kIngestNow + 1);
  ExpectCountsExact();
  ASSERT_TRUE(s_->DeleteProject("gone"));
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM alerts WHERE project = 'gone'").Int(0), 0);
  ExpectCountsExact();
  // A later pass folds what the deletes left aside and changes no count.
  s_->Prune(kIngestNow, 30, 1000, 30, {});
  ExpectCountsExact();

  UsageCounts u = s_->Usage();
  EXPECT_EQ(u.Alerts, Count("alerts"));
  EXPECT_EQ(u.Logs, Count("logs"));
}

// Each source's stored number of open alerts against a count of them.
TEST_P(RowCountsTest, SourceOpenAlertCountsFollowEveryChange) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  auto expect_exact = [&](const char* step) {
    SCOPED_TRACE(step);
    std::map<std::pair<std::string, std::string>, std::int64_t> want, got;
    for (const dialect::Row& r : s_->DB().Query(
             "SELECT s.project, s.source, COUNT(*) FROM alert_sources s JOIN alerts a ON a.id = s.alert_id "
             "WHERE a.state IN ('firing', 'acked') GROUP BY s.project, s.source")) {
      want[{r.Text(0), r.Text(1)}] = r.Int(2);
    }
    for (const dialect::Row& r :
         s_->DB().Query("SELECT project, source, open_alerts FROM source_open_alerts WHERE open_alerts <> 0")) {
      got[{r.Text(0), r.Text(1)}] = r.Int(2);
    }
    EXPECT_EQ(got, want);
  };
  for (int i = 0; i < 4; ++i) Event(kKeeps, fmt::format("shape {}", std::string(i + 1, 'x')));
  Event(kDrops, "shape x");  // a second reporter of an open alert
  Event(kDrops, "cron only");
  expect_exact("opened");
  const std::string first = s_->DB().QueryRow("SELECT MIN(id) FROM alerts").Text(0);
  s_->DB().Exec("UPDATE alerts SET state = 'acked' WHERE id = ?", {first});
  expect_exact("acknowledged");
  s_->DB().Exec("UPDATE alerts SET state = 'resolved', resolved_at = 1 WHERE id = ?", {first});
  expect_exact("resolved");
  s_->DB().Exec("UPDATE alerts SET state = 'firing' WHERE id = ?", {first});
  expect_exact("reopened");
  s_->DB().Exec("DELETE FROM alert_sources WHERE source = 'cron'");
  expect_exact("reporters removed");
  ASSERT_TRUE(s_->RenameProject("web", "shop"));
  expect_exact("project renamed");
  s_->DB().Exec("DELETE FROM alerts WHERE id = ?", {first});
  expect_exact("alert deleted");
  s_->CreateProject("web", kIngestNow);
  Event(kKeeps, "in the new web");
  ASSERT_TRUE(s_->DeleteProject("shop"));
  expect_exact("project deleted");
}

TEST_P(RowCountsTest, ABackupCopyKeepsItsCounts) {
  if (IsPostgres()) GTEST_SKIP() << "PostgreSQL backups are taken by the server's own tools";
  StoreRule("all", R"({"match":{"min_level":100}})");
  Fill("web", 12);
  Event(kKeeps, "before the backup");
  const std::string copy_root = Scratch().Str() + "/restored";
  std::filesystem::create_directories(copy_root + "/" + kTenant);
  s_->BackupTo(copy_root + "/" + kTenant + "/vigilnest.db");
  Event(kKeeps, "after the backup");

  std::unique_ptr<Store> restored = OpenTestStore(*Dialect(), copy_root, kTenant);
  ExpectCountsExact(*restored);
  EXPECT_EQ(restored->DB().QueryRow("SELECT COUNT(*) FROM alerts").Int(0), 13);
  restored->DB().Exec("DELETE FROM logs WHERE id IN (SELECT id FROM logs ORDER BY id LIMIT 5)");
  restored->Ingest(kKeeps, "into the copy", 200, {}, {}, kIngestNow);
  ExpectCountsExact(*restored);
  restored->Close();
}

// Two handles on one tenant (two daemons), each ingesting new message
// shapes as fast as it can, stop with the table exactly at its cap.
TEST_P(RowCountsTest, WritersRacingAtACapLeaveExactlyTheCap) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  std::unique_ptr<Store> other = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    s_->DB().Exec("DELETE FROM alerts");
    s_->DB().Exec("DELETE FROM templates");
    s_->DB().Exec("DELETE FROM logs");
    const std::int64_t cap = t.counted == CountedTable::kTemplates ? kMaxTemplates : 60;
    // Close to the cap, so the writers reach it within a few batches, but
    // not so close that one source's share of the alert cap (a quarter)
    // could stop them first.
    Fill("filler", cap - 20);
    const std::int64_t alerts = t.counted == CountedTable::kAlerts ? cap : 0;
    const std::int64_t logs = t.counted == CountedTable::kLogs ? cap : 0;
    s_->SetQuota(alerts, logs, 0);
    other->SetQuota(alerts, logs, 0);
    auto writer = [&](Store& s, const SourceIdentity& source, const std::string& name) {
      for (int round = 0; round < 8; ++round) {
        std::vector<std::string> messages;
        for (int i = 0; i < 10; ++i) {
          messages.push_back(fmt::format("{} {} round {} {}", t.name, name, std::string(round + 1, 'r'),
                                         std::string(i + 1, 'i')));
        }
        std::vector<IngestItem> items;
        for (const std::string& m : messages) items.push_back({m, 300, {}, {}, {}});
        s.IngestBatch(source, items, kIngestNow);
      }
    };
    // Lines are kept only by one source.
    const SourceIdentity& second = t.counted == CountedTable::kLogs ? kKeeps : kDrops;
    std::thread a([&] { writer(*s_, kKeeps, "a"); });
    std::thread b([&] { writer(*other, second, "b"); });
    a.join();
    b.join();
    EXPECT_EQ(Count(t.name), cap);
    ExpectCountsExact();
  }
  other->Close();
}

VN_INSTANTIATE_ENGINES(RowCountsTest);

}  // namespace row_counts_test
}  // namespace vn::store
