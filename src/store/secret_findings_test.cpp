#include "store/secret_findings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/alerts.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {
namespace secret_findings_test {

using ::testing::ElementsAre;
using Peer = StoreTestPeer;
constexpr const char* kTenant = "000000000005ec12";
constexpr std::int64_t kNow = 1'700'000'000;

TEST(SecretFindingErrorsTest, TextIsPinned) {
  EXPECT_STREQ(ErrFindingNotFound.what(), "store: unknown secret finding");
}

TEST(SecretFindingJSONTest, FieldsInOrderWithANullLineWhenNoneIsFlagged) {
  SecretFinding f{7, "web", "api", "jwt", "open", 10, 20, 3, std::nullopt};
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(f)),
            R"({"id":7,"project":"web","source":"api","pattern":"jwt","state":"open","first_seen":10,)"
            R"("last_seen":20,"count":3,"latest_line_id":null})");
  f.LatestLineID = 42;
  EXPECT_THAT(base::EncodeJSON(valid::ToJSON(f)), ::testing::EndsWith(R"("count":3,"latest_line_id":42})"));
}

class SecretFindingsTest : public OpenStoreTest {
 protected:
  SecretFindingsTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("web", kNow);
    s_->CreateProject("shop", kNow);
  }

  // One event's recording, in a transaction of its own holding the
  // sequence row as ingest does.
  bool Record(const std::string& source, const std::string& pattern, std::int64_t now = kNow,
              const std::string& project = "web") {
    dialect::Tx tx = s_->DB().Begin();
    s_->Dialect().LockRow(tx, "seq", "id", dialect::Value(1));
    const bool opened = Peer::recordSecretFinding(*s_, tx, project, source, pattern, now);
    tx.Commit();
    return opened;
  }

  struct Row {
    std::string state;
    std::int64_t first_seen, last_seen, count;
    bool operator==(const Row&) const = default;
  };
  std::optional<Row> Finding(const std::string& source, const std::string& pattern, const std::string& project = "web") {
    for (const dialect::Row& r :
         s_->DB().Query("SELECT state, first_seen, last_seen, count FROM secret_findings "
                        "WHERE project = ? AND source = ? AND pattern = ?",
                        {project, source, pattern})) {
      return Row{r.Text(0), r.Int(1), r.Int(2), r.Int(3)};
    }
    return std::nullopt;
  }
  std::int64_t FindingID(const std::string& source, const std::string& pattern, const std::string& project = "web") {
    return s_->DB()
        .QueryRow("SELECT id FROM secret_findings WHERE project = ? AND source = ? AND pattern = ?",
                  {project, source, pattern})
        .Int(0);
  }
  void SetState(const std::string& source, const std::string& pattern, const std::string& state) {
    s_->DB().Exec("UPDATE secret_findings SET state = ? WHERE project = 'web' AND source = ? AND pattern = ?",
                  {state, source, pattern});
  }
  // The ids of the project's secret-warning alerts of that source and
  // pattern in `state`.
  std::vector<std::string> SecretAlerts(const std::string& source, const std::string& pattern,
                                        const std::string& state, const std::string& project = "web") {
    std::vector<std::string> ids;
    for (const dialect::Row& r :
         s_->DB().Query("SELECT a.id FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                        "WHERE a.project = ? AND a.identity = ? AND o.kind = 'secret_warning' AND a.state = ? "
                        "ORDER BY a.id",
                        {project, secretAlertIdentity(source, pattern), state})) {
      ids.push_back(r.Text(0));
    }
    return ids;
  }
  std::int64_t Count(const std::string& sql) { return s_->DB().QueryRow(sql).Int(0); }
  void InsertFindings(const std::string& project, int n) {
    for (int i = 0; i < n; ++i) {
      s_->DB().Exec(
          "INSERT INTO secret_findings (project, source, pattern, state, first_seen, last_seen, count) "
          "VALUES (?, 'filler', ?, 'open', 1, 1, 1)",
          {project, "key named `k" + std::to_string(i) + "`"});
    }
  }
  // A plain alert of another origin, to fill the plan's alert maximum.
  void OtherAlert(const std::string& id, const std::string& identity, const std::string& kind) {
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "last_message, first_seen, last_seen, last_notified_at, updated_seq) "
        "VALUES (?, 'web', 'secret-warning', '', '', ?, 'firing', 300, 1, 'm', 0, 0, 0, 0)",
        {id, identity});
    s_->DB().Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES (?, 'web', 'r', 'api', ?)",
                  {id, kind});
  }
  void LogLine(const std::string& project, const std::string& source, bool flagged) {
    s_->DB().Exec(
        "INSERT INTO logs (project, source, level, message, created_at, secret_warning) VALUES (?, ?, 200, 'm', ?, ?)",
        {project, source, kNow, flagged ? 1 : 0});
  }
};

TEST_P(SecretFindingsTest, AFirstDetectionRecordsAnOpenFindingAndOpensItsWarning) {
  const std::int64_t seq_before = Count("SELECT value FROM seq WHERE id = 1");
  EXPECT_TRUE(Record("api", "aws access key"));

  EXPECT_EQ(Finding("api", "aws access key"), (Row{"open", kNow, kNow, 1}));
  const std::vector<std::string> ids = SecretAlerts("api", "aws access key", kAlertFiring);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_THAT(ids[0], ::testing::MatchesRegex("[0-9a-f]{32}"));

  const std::optional<AlertSnapshot> a = s_->Alert(ids[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Project, "web");
  EXPECT_EQ(a->Rule, "secret-warning");
  EXPECT_EQ(a->State, "firing");
  EXPECT_EQ(a->Level, 300);
  EXPECT_EQ(a->Count, 1);
  EXPECT_EQ(a->EscalationLevel, 0);
  EXPECT_FALSE(a->Investigate);
  EXPECT_EQ(a->Template, "");
  EXPECT_EQ(a->LastMessage,
            "source api sent something shaped like a aws access key; remove it from the client's code, then mark it "
            "safe or block the value");
  EXPECT_EQ(a->FirstSeen, kNow);
  EXPECT_EQ(a->LastSeen, kNow);
  EXPECT_EQ(a->UpdatedSeq, seq_before + 1);
  EXPECT_EQ(a->Kind, "secret_warning");
  EXPECT_EQ(a->Source, "api");
  EXPECT_EQ(a->PageAccounts, std::vector<std::string>{});

  const std::string finding_id = std::to_string(FindingID("api", "aws access key"));
  const dialect::Row raw =
      s_->DB().QueryRow("SELECT template_sha256, identity, identifiers_json, page_accounts, last_notified_at FROM alerts WHERE id = ?",
                        {ids[0]});
  EXPECT_EQ(raw.Text(0), "");
  EXPECT_EQ(raw.Text(1), "secret:api:aws access key");
  EXPECT_EQ(raw.Text(2), "{\"finding_id\":\"" + finding_id + "\",\"pattern\":\"aws access key\"}");
  EXPECT_TRUE(raw.IsNull(3));
  EXPECT_EQ(raw.Int(4), kNow);
  const dialect::Row origin =
      s_->DB().QueryRow("SELECT project, rule, source, kind FROM alert_origins WHERE alert_id = ?", {ids[0]});
  EXPECT_EQ(origin.Text(0), "web");
  EXPECT_EQ(origin.Text(1), "secret-warning");
  EXPECT_EQ(origin.Text(2), "api");
  EXPECT_EQ(origin.Text(3), "secret_warning");
}

TEST_P(SecretFindingsTest, TheSameShapeAgainCountsOneFindingAndKeepsOneAlert) {
  EXPECT_TRUE(Record("api", "jwt", kNow));
  EXPECT_FALSE(Record("api", "jwt", kNow + 90));
  EXPECT_EQ(Finding("api", "jwt"), (Row{"open", kNow, kNow + 90, 2}));
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertFiring).size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 1);

  // Findings are per source and pattern.
  EXPECT_TRUE(Record("worker", "jwt"));
  EXPECT_TRUE(Record("api", "key named `password`"));
  EXPECT_TRUE(Record("api", "jwt", kNow, "shop"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 4);
}

TEST_P(SecretFindingsTest, ADetectionMovesTheStateAndWarnsOnlyForABlockedFinding) {
  const struct {
    std::string name;
    std::string state;         // before the detection
    std::string alert_state;   // of the finding's existing alert; "" for none
    std::string want_state;
    bool want_opened;
  } cases[] = {
      {"open, alert still firing", "open", "firing", "open", false},
      {"open, alert resolved by hand", "open", "resolved", "open", false},
      {"dismissed", "dismissed", "", "dismissed", false},
      {"dismissed, alert acked", "dismissed", "acked", "dismissed", false},
      {"blocked, alert resolved", "blocked", "resolved", "open", true},
      {"blocked, no alert", "blocked", "", "open", true},
      {"blocked, alert still acked", "blocked", "acked", "open", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "src" + std::to_string(n++);
    ASSERT_TRUE(Record(source, "jwt", kNow));
    const std::string first = SecretAlerts(source, "jwt", kAlertFiring).at(0);
    if (c.alert_state.empty()) {
      s_->DB().Exec("DELETE FROM alerts WHERE id = ?", {first});
    } else {
      s_->DB().Exec("UPDATE alerts SET state = ? WHERE id = ?", {c.alert_state, first});
    }
    SetState(source, "jwt", c.state);

    EXPECT_EQ(Record(source, "jwt", kNow + 60), c.want_opened);
    EXPECT_EQ(Finding(source, "jwt"), (Row{c.want_state, kNow, kNow + 60, 2}));
    const std::int64_t open_alerts = Count(
        "SELECT COUNT(*) FROM alerts a JOIN alert_origins o ON o.alert_id = a.id WHERE a.identity = 'secret:" + source +
        ":jwt' AND a.state IN ('firing', 'acked')");
    EXPECT_EQ(open_alerts, (c.alert_state == "firing" || c.alert_state == "acked" || c.want_opened) ? 1 : 0);
  }
}

TEST_P(SecretFindingsTest, AProjectAtTwoHundredFindingsKeepsCountingThemButRecordsNoNewPattern) {
  InsertFindings("web", 199);
  InsertFindings("shop", 200);  // another project's findings do not count
  EXPECT_TRUE(Record("api", "jwt", kNow));  // the 200th
  EXPECT_FALSE(Record("api", "url credentials", kNow, "shop"));
  SetState("filler", "key named `k0`", "blocked");
  SetState("filler", "key named `k1`", "dismissed");

  EXPECT_FALSE(Record("api", "bearer token", kNow + 60));
  EXPECT_EQ(Finding("api", "bearer token"), std::nullopt);
  EXPECT_TRUE(SecretAlerts("api", "bearer token", kAlertFiring).empty());

  EXPECT_FALSE(Record("api", "jwt", kNow + 60));
  EXPECT_EQ(Finding("api", "jwt"), (Row{"open", kNow, kNow + 60, 2}));
  EXPECT_FALSE(Record("filler", "key named `k1`", kNow + 60));
  EXPECT_EQ(Finding("filler", "key named `k1`"), (Row{"dismissed", 1, kNow + 60, 2}));
  EXPECT_TRUE(Record("filler", "key named `k0`", kNow + 60));  // a blocked finding warns again at the cap
  EXPECT_EQ(Finding("filler", "key named `k0`"), (Row{"open", 1, kNow + 60, 2}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE project = 'web'"), 200);
}

TEST_P(SecretFindingsTest, AtThePlansAlertMaximumTheFindingIsKeptWithoutItsWarning) {
  s_->SetQuota(/*max_alerts=*/1, 0, 0);
  OtherAlert("0000000000000000000000000000000a", "x", "event");
  EXPECT_FALSE(Record("api", "jwt"));
  EXPECT_EQ(Finding("api", "jwt"), (Row{"open", kNow, kNow, 1}));
  EXPECT_TRUE(SecretAlerts("api", "jwt", kAlertFiring).empty());
}

TEST_P(SecretFindingsTest, ResolvingTakesOnlyTheOpenWarningsOfThePairsUnderOneChangeNumber) {
  ASSERT_TRUE(Record("api", "jwt"));
  ASSERT_TRUE(Record("api", "aws access key"));
  ASSERT_TRUE(Record("worker", "jwt"));
  ASSERT_TRUE(Record("api", "jwt", kNow, "shop"));
  const std::string acked = SecretAlerts("api", "aws access key", kAlertFiring).at(0);
  s_->DB().Exec("UPDATE alerts SET state = 'acked' WHERE id = ?", {acked});
  OtherAlert("0000000000000000000000000000000e", "secret:api:jwt", "event");  // same identity, another origin

  std::int64_t n = 0;
  {
    dialect::Tx tx = s_->DB().Begin();
    n = Peer::resolveSecretAlerts(*s_, tx, "web",
                                  {SourcePattern{"api", "jwt"}, SourcePattern{"api", "aws access key"},
                                   SourcePattern{"api", "bearer token"}},
                                  kNow + 5);
    tx.Commit();
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertResolved).size(), 1u);
  EXPECT_THAT(SecretAlerts("api", "aws access key", kAlertResolved), ElementsAre(acked));
  EXPECT_EQ(SecretAlerts("worker", "jwt", kAlertFiring).size(), 1u);
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertFiring, "shop").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE id = '0000000000000000000000000000000e' AND state = 'firing'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT updated_seq) FROM alerts WHERE state = 'resolved'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE state = 'resolved' AND resolved_at = " + std::to_string(kNow + 5)),
            2);

  dialect::Tx tx = s_->DB().Begin();
  EXPECT_EQ(Peer::resolveSecretAlerts(*s_, tx, "web", {SourcePattern{"api", "jwt"}}, kNow + 6), 0);
}

TEST_P(SecretFindingsTest, TheListingIsNewestFirstWithTheLatestFlaggedLineOfTheSource) {
  EXPECT_TRUE(s_->SecretFindings({}).empty());
  Record("api", "jwt", kNow);
  Record("api", "aws access key", kNow + 10);
  Record("worker", "jwt", kNow + 10);
  Record("api", "jwt", kNow + 5, "shop");
  Record("api", "jwt", kNow + 20, "other");
  LogLine("web", "api", true);
  LogLine("web", "api", true);
  LogLine("web", "api", false);    // newer but not flagged
  LogLine("web", "worker", false);
  LogLine("shop", "api", true);    // another project
  const std::int64_t api_line =
      s_->DB().QueryRow("SELECT MAX(id) FROM logs WHERE project = 'web' AND source = 'api' AND secret_warning = 1").Int(0);
  const std::int64_t shop_line = s_->DB().QueryRow("SELECT MAX(id) FROM logs WHERE project = 'shop'").Int(0);

  const std::vector<SecretFinding> got = s_->SecretFindings({"web", "shop"});
  ASSERT_EQ(got.size(), 4u);
  // Same last_seen: the higher id first.
  EXPECT_EQ(got[0], (SecretFinding{FindingID("worker", "jwt"), "web", "worker", "jwt", "open", kNow + 10, kNow + 10, 1,
                                   std::nullopt}));
  EXPECT_EQ(got[1], (SecretFinding{FindingID("api", "aws access key"), "web", "api", "aws access key", "open",
                                   kNow + 10, kNow + 10, 1, api_line}));
  EXPECT_EQ(got[2], (SecretFinding{FindingID("api", "jwt", "shop"), "shop", "api", "jwt", "open", kNow + 5, kNow + 5,
                                   1, shop_line}));
  EXPECT_EQ(got[3].ID, FindingID("api", "jwt"));
  EXPECT_EQ(got[3].LatestLineID, api_line);

  EXPECT_EQ(s_->SecretFindings({"nobody"}).size(), 0u);
}

TEST_P(SecretFindingsTest, DismissingResolvesTheWarningAndWakesTheFeed) {
  ASSERT_TRUE(Record("api", "jwt"));
  ASSERT_TRUE(Record("api", "jwt", kNow, "shop"));
  const std::int64_t id = FindingID("api", "jwt");
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();

  s_->DismissSecretFinding("web", id, kNow + 30);
  EXPECT_EQ(Finding("api", "jwt")->state, "dismissed");
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertResolved).size(), 1u);
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertFiring, "shop").size(), 1u);
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));

  // Again: still dismissed, nothing left to resolve. A detection keeps it so.
  s_->DismissSecretFinding("web", id, kNow + 40);
  EXPECT_FALSE(Record("api", "jwt", kNow + 50));
  EXPECT_EQ(Finding("api", "jwt"), (Row{"dismissed", kNow, kNow + 50, 2}));
  EXPECT_TRUE(SecretAlerts("api", "jwt", kAlertFiring).empty());
}

TEST_P(SecretFindingsTest, DismissingAnotherProjectsOrAMissingFindingChangesNothing) {
  ASSERT_TRUE(Record("api", "jwt", kNow, "shop"));
  const std::int64_t shop_id = FindingID("api", "jwt", "shop");
  for (std::int64_t id : {shop_id, shop_id + 1000, std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(id);
    EXPECT_THROW_IS(s_->DismissSecretFinding("web", id, kNow), ErrFindingNotFound);
  }
  EXPECT_EQ(Finding("api", "jwt", "shop")->state, "open");
  EXPECT_EQ(SecretAlerts("api", "jwt", kAlertFiring, "shop").size(), 1u);
}

TEST_P(SecretFindingsTest, DeletingTheSourceOrProjectTakesItsFindings) {
  s_->CreateSource("web", "api", true, kNow);
  s_->CreateSource("web", "worker", true, kNow);
  ASSERT_TRUE(Record("api", "jwt"));
  ASSERT_TRUE(Record("worker", "jwt"));
  ASSERT_TRUE(Record("api", "jwt", kNow, "shop"));
  EXPECT_TRUE(s_->DeleteSource("web", "api"));
  EXPECT_EQ(Finding("api", "jwt"), std::nullopt);
  EXPECT_TRUE(Finding("worker", "jwt"));
  EXPECT_TRUE(s_->DeleteProject("shop"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE project = 'shop'"), 0);
}

VN_INSTANTIATE_ENGINES(SecretFindingsTest);

}  // namespace secret_findings_test
}  // namespace vn::store
