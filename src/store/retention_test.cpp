/*
 * Exercises Store::Prune and Store::ArchiveResolvedAlerts on each engine, against a store opened
 * for a fixed tenant with a fixed clock. Each test inserts raw rows on both sides of a horizon,
 * runs a pass and reads back one column to see which rows remain. Prune always runs with a
 * seven-day log horizon and a thirty-day resolved horizon; only the per-source count and the
 * stalled grace change between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"

namespace vn::store {
namespace retention_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTenant = "000000000a7e4710";
// 2026-06-15 12:00:00 UTC; the tests run with the process in UTC, where a
// calendar day is 86,400 seconds.
constexpr std::int64_t kNow = 1781524800;
constexpr std::int64_t kDay = 86400;

class RetentionTest : public OpenStoreTest {
 protected:
  RetentionTest() : OpenStoreTest(kTenant) {}

  // A zero grace makes Prune fall back to its seven-day default for pending deliveries.
  void Prune(std::int64_t max_per_source = 10000, base::Duration grace = base::Duration::zero()) {
    s_->Prune(kNow, 7, max_per_source, 30, grace);
  }
  void Log(const std::string& source, std::int64_t created_at) {
    s_->DB().Exec("INSERT INTO logs (project, source, level, message, created_at) VALUES ('web', ?, 200, 'm', ?)",
                  {source, created_at});
  }
  // last_seen takes first_seen; the remaining columns are fixed values the prune and archive
  // queries do not filter on.
  void Alert(const std::string& id, const std::string& state, std::int64_t first_seen,
             std::optional<std::int64_t> resolved_at, std::optional<std::int64_t> acked_at = std::nullopt) {
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "escalation_level, investigate, last_message, first_seen, last_seen, acked_at, resolved_at, "
        "last_notified_at, updated_seq) "
        "VALUES (?, 'web', 'errors', 'h', 't', 'h', ?, 3, 1, 0, 0, 'm', ?, ?, ?, ?, 0, 1)",
        {id, state, first_seen, first_seen, acked_at, resolved_at});
  }
  // Both readers take the first column of every row, in the order the query gives.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (const dialect::Row& r : s_->DB().Query(sql)) out.push_back(r.Text(0));
    return out;
  }
  std::vector<std::int64_t> Ints(const std::string& sql) {
    std::vector<std::int64_t> out;
    for (const dialect::Row& r : s_->DB().Query(sql)) out.push_back(r.Int(0));
    return out;
  }
};

TEST_P(RetentionTest, LogLinesGoByAgeAndBeyondThePerSourceCount) {
  Log("api", kNow - 7 * kDay - 1);      // past the seven-day horizon
  Log("api", kNow - 7 * kDay + 3600);   // six days and 23 hours old
  Log("db", kNow - 10);
  Log("db", kNow - 10);
  Log("db", kNow - 10);
  // With a count of 2, the api lines are ids 1 and 2 and the db lines are 3, 4 and 5. Ranked by
  // time, then id descending, 5 and 4 rank 1 and 2, so id 3 goes.
  Prune(2);
  EXPECT_THAT(Ints("SELECT created_at FROM logs WHERE source = 'api'"), ElementsAre(kNow - 7 * kDay + 3600));
  // Three lines in one second: the earliest id is the one beyond the newest two.
  EXPECT_THAT(Ints("SELECT id FROM logs WHERE source = 'db' ORDER BY id"), ElementsAre(4, 5));
}

TEST_P(RetentionTest, ResolvedAlertsLeaveWithTheirSideRows) {
  // 'old' was resolved one second before the thirty-day horizon and goes; 'recent' is a day inside
  // it. 'acked' is older still but not resolved, so age alone never removes it.
  Alert("old", "resolved", kNow - 60 * kDay, kNow - 30 * kDay - 1);
  Alert("recent", "resolved", kNow - 60 * kDay, kNow - 29 * kDay);
  Alert("acked", "acked", kNow - 400 * kDay, std::nullopt, kNow - 399 * kDay);
  // Each alert gets an origin row, a source row and a report pointing at it.
  for (const char* id : {"old", "recent"}) {
    s_->DB().Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES (?, 'web', 'r', 's', 'k')",
                  {id});
    s_->DB().Exec(
        "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
        "VALUES (?, 'web', 's', 1, 1, 1)",
        {id});
    s_->DB().Exec(
        "INSERT INTO reports (id, project, alert_id, title, public_uuid, created_at, updated_at) "
        "VALUES (?, 'web', ?, 't', ?, 1, 1)",
        {std::string("rep-") + id, id, std::string("u-") + id});
  }
  Prune();
  EXPECT_THAT(Column("SELECT id FROM alerts ORDER BY id"), ElementsAre("acked", "recent"));
  EXPECT_THAT(Column("SELECT alert_id FROM alert_origins"), ElementsAre("recent"));
  EXPECT_THAT(Column("SELECT alert_id FROM alert_sources"), ElementsAre("recent"));
  // The report of the pruned alert survives with its alert_id blanked; 'rep-old' sorts first.
  EXPECT_THAT(Column("SELECT alert_id FROM reports ORDER BY id"), ElementsAre("", "recent"));
}

TEST_P(RetentionTest, PendingDeliveriesOfLiveEndpointsAreKept) {
  s_->DB().Exec(
      "INSERT INTO webhook_endpoints (id, project, url, secret, enabled, created_at) VALUES "
      "('live', 'web', 'https://a.example', 's', 1, 1), ('off', 'web', 'https://b.example', 's', 0, 1)");
  struct Row {
    const char* id;
    const char* endpoint;
    const char* status;
    std::int64_t created_at;
  };
  // 'gone' names no endpoint at all, so its pending row counts as stranded exactly like one of a
  // disabled endpoint.
  for (const Row& d : {Row{"live-pending-ancient", "live", "pending", kNow - 300 * kDay},
                       Row{"off-pending-8d", "off", "pending", kNow - 8 * kDay},
                       Row{"off-pending-6d", "off", "pending", kNow - 6 * kDay},
                       Row{"gone-pending-8d", "gone", "pending", kNow - 8 * kDay},
                       Row{"delivered-31d", "live", "delivered", kNow - 31 * kDay},
                       Row{"dropped-31d", "live", "dropped", kNow - 31 * kDay},
                       Row{"delivered-29d", "live", "delivered", kNow - 29 * kDay}}) {
    s_->DB().Exec(
        "INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, next_attempt_at, status, created_at) "
        "VALUES (?, ?, 'a', 'alert.opened', '{}', 0, ?, ?)",
        {d.id, d.endpoint, d.status, d.created_at});
  }
  // With the default seven-day grace, both eight-day-old stranded rows go and the six-day one
  // stays. The ancient pending row of the live endpoint stays, and finished rows go only past
  // thirty days.
  Prune();
  EXPECT_THAT(Column("SELECT id FROM deliveries ORDER BY id"),
              ElementsAre("delivered-29d", "live-pending-ancient", "off-pending-6d"));

  // A shorter grace reaches the younger pending delivery of the disabled endpoint.
  Prune(10000, std::chrono::hours(24));
  // Now off-pending-6d, six days old, is past the one-day grace and its endpoint is disabled.
  EXPECT_THAT(Column("SELECT id FROM deliveries ORDER BY id"), ElementsAre("delivered-29d", "live-pending-ancient"));
}

TEST_P(RetentionTest, ActionExecutionsGoWhenFinishedOrStranded) {
  s_->DB().Exec(
      "INSERT INTO actions (id, project, name, method, url, enabled, created_at) VALUES "
      "('on', 'web', 'a', 'POST', 'https://a.example', 1, 1), ('off', 'web', 'b', 'POST', 'https://b.example', 0, 1)");
  struct Row {
    const char* id;
    const char* action;
    const char* status;
    std::int64_t created_at;
  };
  for (const Row& e : {Row{"ok-31d", "on", "ok", kNow - 31 * kDay}, Row{"failed-29d", "on", "failed", kNow - 29 * kDay},
                       Row{"pending-on-90d", "on", "pending", kNow - 90 * kDay},
                       Row{"pending-off-8d", "off", "pending", kNow - 8 * kDay},
                       Row{"pending-off-6d", "off", "pending", kNow - 6 * kDay}}) {
    s_->DB().Exec(
        "INSERT INTO action_executions (id, action_id, alert_id, event, status, next_attempt_at, created_at) "
        "VALUES (?, ?, 'a', 'alert.opened', ?, 0, ?)",
        {e.id, e.action, e.status, e.created_at});
  }
  Prune();
  // Finished runs go past thirty days and pending runs of a disabled action go past seven. A
  // pending run of an enabled action stays at any age.
  EXPECT_THAT(Column("SELECT id FROM action_executions ORDER BY id"),
              ElementsAre("failed-29d", "pending-off-6d", "pending-on-90d"));
}

TEST_P(RetentionTest, TheLedgerKeepsTheLongestFireAfterWindowAndBucketsTheActivityWindow) {
  // The longest fire-after window is 60 minutes; 'broken' fails to decode and is skipped rather
  // than stopping the pass.
  s_->DB().Exec(
      "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
      "('web', 'short', '{\"match\":{\"min_level\":1},\"fire_after\":{\"count\":2,\"window_minutes\":10}}', 1, 1), "
      "('web', 'long', '{\"match\":{\"min_level\":1},\"fire_after\":{\"count\":2,\"window_minutes\":60}}', 1, 1), "
      "('web', 'broken', 'not json', 1, 1)");
  for (std::int64_t age : {59 * 60, 61 * 60}) {
    s_->DB().Exec(
        "INSERT INTO rule_hits (project, rule, identity, source, created_at) VALUES ('web', 'short', 'i', 's', ?)",
        {kNow - age});
  }
  // current is kNow rounded down to a 300-second bucket. Prune keeps buckets from current - 3300
  // (eleven buckets back) on, so the first two rows stay and current - 3600 goes.
  const std::int64_t current = kNow - kNow % 300;
  for (std::int64_t bucket : {current, current - 3300, current - 3600}) {
    s_->DB().Exec("INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES ('a', 'web', ?, 1)", {bucket});
  }
  Prune();
  // Hits are kept for 60 minutes: the 59-minute hit stays and the 61-minute one goes.
  EXPECT_THAT(Ints("SELECT created_at FROM rule_hits"), ElementsAre(kNow - 59 * 60));
  EXPECT_THAT(Ints("SELECT bucket FROM alert_buckets ORDER BY bucket"), ElementsAre(current - 3300, current));

  // Without any fire-after rule no ledger row outlives its second.
  s_->DB().Exec("DELETE FROM rules");
  // The window is now 0 minutes, so the cutoff is kNow itself and the 59-minute hit falls below
  // it.
  Prune();
  EXPECT_THAT(Ints("SELECT created_at FROM rule_hits"), IsEmpty());
}

TEST_P(RetentionTest, TheArchiveCopiesAlertsAboutToBePrunedOnce) {
  // Only resolved alerts strictly before the cutoff are copied: 'at-cutoff' equals it, and
  // 'firing' is not resolved.
  const std::int64_t cutoff = kNow - 30 * kDay;
  Alert("at-cutoff", "resolved", kNow - 40 * kDay, cutoff);
  Alert("before", "resolved", kNow - 40 * kDay, cutoff - 1, kNow - 39 * kDay);
  Alert("firing", "firing", kNow - 40 * kDay, std::nullopt);
  s_->ArchiveResolvedAlerts(kNow, 30);
  EXPECT_THAT(Column("SELECT id FROM alert_history"), ElementsAre("before"));
  // acked_at is copied along with the other columns.
  EXPECT_THAT(Ints("SELECT acked_at FROM alert_history"), ElementsAre(kNow - 39 * kDay));

  // A second pass copies nothing again, even once the row in alerts changed.
  s_->DB().Exec("UPDATE alerts SET rule = 'renamed' WHERE id = 'before'");
  s_->ArchiveResolvedAlerts(kNow, 30);
  // The existing history row blocks a second copy, so it keeps the rule it had.
  EXPECT_THAT(Column("SELECT rule FROM alert_history"), ElementsAre("errors"));

  // Rows of alerts opened more than 367 days before the pass go.
  s_->DB().Exec(
      "INSERT INTO alert_history (id, project, rule, first_seen, resolved_at) VALUES "
      "('ancient', 'web', 'r', ?, 1), ('kept', 'web', 'r', ?, 1)",
      {kNow - 367 * kDay - 1, kNow - 367 * kDay});
  // The cutoff is kNow - 367 days. 'ancient', one second older, goes; 'kept', exactly on it,
  // stays.
  s_->ArchiveResolvedAlerts(kNow, 30);
  EXPECT_THAT(Column("SELECT id FROM alert_history ORDER BY id"), ElementsAre("before", "kept"));
}

VN_INSTANTIATE_ENGINES(RetentionTest);

}  // namespace retention_test
}  // namespace vn::store
