// Secret detection inside Store::Ingest: what an event carrying a credential
// leaves behind (a flagged line, a finding, one warning, a wake-up), and
// that a refused event leaves none of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/signal.h"
#include "dialect/database.h"
#include "store/quota_error.h"
#include "store/secret_findings.h"
#include "store/store.h"
#include "store/ingest_test_fixture.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {
namespace secret_findings_ingest_test {

constexpr const char* kTenant = "000000000005ec13";
constexpr std::int64_t kNow = kIngestNow;
constexpr char kKeyMessage[] = "deploy signed with AKIAIOSFODNN7EXAMPLE";

class SecretIngestTest : public IngestStoreTest {
 protected:
  SecretIngestTest() : IngestStoreTest(kTenant) {}
  std::int64_t SecretAlerts(const std::string& source) {
    return s_->DB()
        .QueryRow("SELECT COUNT(*) FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                  "WHERE o.kind = 'secret_warning' AND o.source = ? AND a.state = 'firing'",
                  {source})
        .Int(0);
  }
};

TEST_P(SecretIngestTest, AnEventCarryingAKeyFlagsItsLineRecordsAFindingAndWakesTheFeed) {
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();
  const IngestResult r = Event(kKeeps, kKeyMessage, {{"db_password", ""}, {"user", "alice"}});
  EXPECT_FALSE(r.Alerted);  // no rule alerted
  EXPECT_EQ(Count("SELECT secret_warning FROM logs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE project = 'web' AND source = 'api' AND state = 'open' "
                  "AND pattern IN ('aws access key', 'key named `db_password`')"),
            2);
  EXPECT_EQ(SecretAlerts("api"), 2);
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));

  Event(kKeeps, kKeyMessage, {}, kNow + 60);
  Event(kKeeps, "deploy finished", {}, kNow + 61);
  EXPECT_EQ(Count("SELECT count FROM secret_findings WHERE pattern = 'aws access key'"), 2);
  EXPECT_EQ(Count("SELECT last_seen FROM secret_findings WHERE pattern = 'aws access key'"), kNow + 60);
  EXPECT_EQ(SecretAlerts("api"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE secret_warning = 1"), 2);
  EXPECT_EQ(Count("SELECT secret_warning FROM logs ORDER BY id DESC LIMIT 1"), 0);
}

TEST_P(SecretIngestTest, ASourceThatKeepsNoLinesStillRecordsItsFindings) {
  Event(kDrops, kKeyMessage);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE source = 'cron'"), 1);
  EXPECT_EQ(SecretAlerts("cron"), 1);
}

TEST_P(SecretIngestTest, AnEventRefusedAtTheAlertCapLeavesNoFindingOrWarning) {
  // The warning takes the last free alert; the rule's alert then passes the
  // cap and the whole event is refused.
  s_->SetQuota(/*max_alerts=*/1, 0, 0);
  s_->DB().Exec(
      "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'all', ?, 0, 0)",
      {R"({"match":{"min_level":100}})"});
  EXPECT_THROW_IS(Event(kKeeps, kKeyMessage), ErrQuotaExceeded);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
}

VN_INSTANTIATE_ENGINES(SecretIngestTest);

}  // namespace secret_findings_ingest_test
}  // namespace vn::store
